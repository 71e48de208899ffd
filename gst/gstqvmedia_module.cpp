// SPDX-License-Identifier: MIT
// The plugin module's entry point.
#include "gstqvmedia.h"

#define PACKAGE "qv_media"

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, qvmedia,
                  "libqv_media overlay and echo cancellation", qv_gst_plugin_init, QV_GST_VERSION, "MIT",
                  "libqv_media", "libqv_media")
