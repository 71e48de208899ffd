// SPDX-License-Identifier: MIT
// Monotonic clocks.
#include <qv/media/qv_platform.h>

#include <time.h>

namespace qv {
namespace osal {

namespace {
// Scales a CLOCK_MONOTONIC reading down to microseconds or caller-sized ticks, so setting the wall
// clock doesn't move the results.
uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}
}  // namespace

uint64_t get_tick_us64() { return monotonic_ns() / 1000ull; }

uint64_t get_tickcount64(unsigned tick_ms) {
    // Zero counts as 1 ms, which keeps the division below defined.
    const uint64_t tick_ns = static_cast<uint64_t>(tick_ms == 0 ? 1 : tick_ms) * 1000000ull;
    return monotonic_ns() / tick_ns;
}

uint32_t get_tickcount32(unsigned tick_ms) {
    // Wraps after 2^32 ticks, about 49.7 days at 1 ms.
    return static_cast<uint32_t>(get_tickcount64(tick_ms));
}

}  // namespace osal
}  // namespace qv
