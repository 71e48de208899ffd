// SPDX-License-Identifier: MIT
// Set-up shared by the fuzz targets.
#pragma once

#include <qv/media/qv_platform.h>

namespace qv {
namespace fuzz {

// Every message is still formatted (its arguments are part of what is fuzzed) but not printed:
// a target may log thousands of lines per second.
inline void quiet_sink(QV_LOG_SEVERITY_LEVEL, const char*, int, const char*, void*) {}

inline void quiet_log() {
    static const bool once = [] {
        x_log_set_sink(&quiet_sink, nullptr);
        return true;
    }();
    (void)once;
}

}  // namespace fuzz
}  // namespace qv
