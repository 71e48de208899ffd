// SPDX-License-Identifier: MIT
// The qvmedia plugin: libqv_media's overlay and echo canceller as GStreamer elements.
#include "gstqvmedia.h"

#include "gstqvoverlay.h"

gboolean qv_gst_plugin_init(GstPlugin* plugin) {
    gboolean ok = gst_qv_overlay_register(plugin);
    return ok;
}
