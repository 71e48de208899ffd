// SPDX-License-Identifier: MIT
// Rate-limited log lines for the overlay: a warning that a bad frame, a bad position or a full
// glyph cache raises on every frame is logged at most once per second, with the number of times
// it happened since the last line.
//
// Threads: a rate_limit is a pair of atomic words; any number of drawing threads may count on
// one at once (two threads may then both log in the same second, which is harmless).
#pragma once

#include "overlay/font_cache_internal.h"

#include <qv/media/qv_platform.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace qv {
namespace media {
namespace detail {

class rate_limit {
public:
    // Counts `n` events. Returns how many to report now (these included) when a line is due,
    // that is when none was logged in the current second of the glyph cache's clock; else 0.
    uint32_t Hit(uint32_t n = 1) {
        m_nPending.fetch_add(n);
        const uint64_t now = font_cache_ticks(1000) + 1;  // 0 stays "never logged"
        uint64_t last = m_nSecond.load();
        if (last == now || !m_nSecond.compare_exchange_strong(last, now)) {
            return 0;
        }
        return m_nPending.exchange(0);
    }

private:
    std::atomic<uint64_t> m_nSecond{0};   // second of the last line, +1
    std::atomic<uint32_t> m_nPending{0};  // events not yet reported
};

}  // namespace detail
}  // namespace media
}  // namespace qv

// Logs like QV_LOG_AS, at most once per second per call site; a line that stands for more than
// one event ends with "(<n> times since the last report)".
#define QV_LOG_LIMITED(level, func, ...)                                                         \
    do {                                                                                         \
        static ::qv::media::detail::rate_limit qv_limit_;                                        \
        const uint32_t qv_n_ = qv_limit_.Hit();                                                  \
        if (qv_n_ != 0) {                                                                        \
            char qv_text_[256];                                                                  \
            std::snprintf(qv_text_, sizeof qv_text_, __VA_ARGS__);                               \
            if (qv_n_ == 1) {                                                                    \
                QV_LOG_AS((level), (func), "%s", qv_text_);                                      \
            } else {                                                                             \
                QV_LOG_AS((level), (func), "%s (%u times since the last report)", qv_text_, qv_n_); \
            }                                                                                    \
        }                                                                                        \
    } while (0)
