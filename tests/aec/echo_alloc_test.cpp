// SPDX-License-Identifier: MIT
// The echo path allocates nothing in steady state: the playback hook and the capture hook, with
// either engine, run through seconds of audio without one call to operator new or malloc once
// the canceller is open. This binary replaces the global allocation functions to count them.
#include "aec/echo_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> g_counting{false};
std::atomic<unsigned long> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

using namespace qv::media;
using namespace qv::test;

TEST(EchoAllocations, HooksAllocateNothingInSteadyState) {
    for (e_echo_canceller kind : {ECHO_CANCELLER_AECM, ECHO_CANCELLER_APM}) {
        SCOPED_TRACE(kind);
        reset_echo_state();
        capture_rig capture;
        ASSERT_TRUE(capture.param->SetupEchoCancellation(true, 3, kind));
        capture.hw->SetupEcho();
        playback_rig playback;
        std::vector<int16_t> far(800), mic(800);
        for (std::size_t i = 0; i < far.size(); ++i) {
            far[i] = static_cast<int16_t>((i * 37) % 6000 - 3000);
            mic[i] = static_cast<int16_t>(far[i] / 3 + (i % 7) * 5);
        }
        PaStreamCallbackTimeInfo playTime{}, captureTime{};
        unsigned long during = 0;
        for (int k = 0; k < 100; ++k) {  // 10 s of audio
            playTime.outputBufferDacTime = 1000.0 + k * 0.1;
            const double adc = 1000.0 + k * 0.1 + 0.003;
            std::shared_ptr<qv_frame> out;
            const bool measure = k >= 5;  // after the engines' first blocks
            g_counting.store(measure);
            const unsigned long before = g_allocations.load();
            playback.hw->DealEcho_AoBuffer(far.data(), 1600, &playTime);
            const int r = capture.hw->GetAecData(out, 1, mic.data(), 800,
                                                 static_cast<uint64_t>(adc * 1e6));
            const unsigned long after = g_allocations.load();
            g_counting.store(false);
            ASSERT_EQ(r, 0);
            if (measure) during += after - before;
        }
        (void)captureTime;
        EXPECT_EQ(during, 0u);
        reset_echo_state();
    }
}
