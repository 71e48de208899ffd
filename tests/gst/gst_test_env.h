// SPDX-License-Identifier: MIT
// Shared set-up of the GStreamer element tests: GStreamer initialised once per process with only
// the plugins the tests use (a directory of links made by the build), and the qvmedia elements
// registered statically from the objects the plugin module is made of.
#pragma once

#include <gst/gst.h>

#include <string>

namespace qv_gst_test {

// Runs `description` with gst_parse_launch to its end. Returns "" on EOS, otherwise the error
// (or warning, with `warnings_fail`) text of the first such bus message, or "timeout".
std::string run_pipeline(const std::string& description, bool warnings_fail = true, int timeout_s = 30);

}  // namespace qv_gst_test
