// SPDX-License-Identifier: MIT
// qvoverlay: draws a text and a clock into NV12/NV21 video frames in place with libqv_media's
// overlay component (qv_overlay_ctx).
//
// Threads:
//  - The application thread sets properties (set_property), at any time. Every property lives
//    in the element's settings record under the object lock; a change bumps its generation.
//  - The streaming thread runs start/stop (state changes READY <-> PAUSED), set_info and
//    transform_frame_ip. At the start of each frame it copies the settings once when their
//    generation moved, and only it touches the overlay component, its regions and the layout.
//    So a change made while PLAYING shows on the next frame, and no frame is drawn with half
//    of a change.
#pragma once

#include <gst/gst.h>
#include <gst/video/gstvideofilter.h>

G_BEGIN_DECLS

#define GST_TYPE_QV_OVERLAY (gst_qv_overlay_get_type())
G_DECLARE_FINAL_TYPE(GstQvOverlay, gst_qv_overlay, GST, QV_OVERLAY, GstVideoFilter)

// Registers the element with the plugin.
gboolean gst_qv_overlay_register(GstPlugin* plugin);

G_END_DECLS
