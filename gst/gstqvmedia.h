// SPDX-License-Identifier: MIT
// Registration of the qvmedia plugin's elements, shared by the plugin module and by the tests,
// which register the same elements statically.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

gboolean qv_gst_plugin_init(GstPlugin* plugin);

G_END_DECLS
