// SPDX-License-Identifier: MIT
// Rate limit of a component's refusal lines: the first refusal after the limit was reset (by
// Open or Close) is logged at once, later ones at most once a second, each line counting the
// refusals it stands for.
//
// Threads: two atomic words; any number of host or executor threads may count on one limit at
// once (two threads may then both log in the same second, which is harmless).
#pragma once

#include <qv/media/qv_platform.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace qv {
namespace media {
namespace detail {

class refusal_limit {
public:
    // Counts one refusal. Returns how many to report now (this one included) when a line is
    // due, else 0.
    uint32_t Hit() {
        m_nPending.fetch_add(1, std::memory_order_relaxed);
        const uint64_t now = qv::osal::get_tick_us64();
        uint64_t next = m_nNextUs.load(std::memory_order_relaxed);
        if (now < next || !m_nNextUs.compare_exchange_strong(next, now + 1000000u)) return 0;
        return m_nPending.exchange(0, std::memory_order_relaxed);
    }
    // The next refusal is logged at once.
    void Reset() { m_nNextUs.store(0, std::memory_order_relaxed); }

    // Logs `format` at level 300 under `func` when a line is due.
    template <class... Args>
    void Log(const char* func, const char* format, Args... args) {
        const uint32_t n = Hit();
        if (n == 0) return;
        char text[224];
        if constexpr (sizeof...(Args) == 0) {
            std::snprintf(text, sizeof text, "%s", format);
        } else {
            std::snprintf(text, sizeof text, format, args...);
        }
        if (n == 1) {
            QV_LOG_AS(QV_LOG_LEVEL_ERROR, func, "%s", text);
        } else {
            QV_LOG_AS(QV_LOG_LEVEL_ERROR, func, "%s (%u times since the last report)", text, n);
        }
    }

private:
    std::atomic<uint64_t> m_nNextUs{0};   // earliest time of the next line
    std::atomic<uint32_t> m_nPending{0};  // refusals not yet reported
};

}  // namespace detail
}  // namespace media
}  // namespace qv
