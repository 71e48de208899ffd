// SPDX-License-Identifier: MIT
// The qvmedia plugin: libqv_media's overlay and echo canceller as GStreamer elements.
#include "gstqvmedia.h"

#include "gstqvecho.h"
#include "gstqvoverlay.h"

gboolean qv_gst_plugin_init(GstPlugin* plugin) {
    return gst_qv_overlay_register(plugin) && gst_qv_echo_register(plugin);
}
