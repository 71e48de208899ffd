// SPDX-License-Identifier: MIT
// The echo path allocates nothing in steady state: the playback hook and the capture hook, with
// either engine, run through seconds of audio without one call to operator new or malloc once
// the canceller is open. This binary replaces the global allocation functions to count them.
#include "aec/apm_engine.h"
#include "aec/echo_rig.h"
#include "aec/echo_scene.h"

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

// The audio processing module runs its long filter with its own delay estimate until the echo
// delay is known, and moves to the short filter at the first block given the measured delay:
// that move allocates nothing on the capture thread, and the echo stays down in every second
// after it (the module keeps its state; nothing of the near end is lost).
TEST(EchoAllocations, ModuleMovesToItsFilterForAKnownDelayWithoutAllocating) {
    const echo_scene scene = echo_scene::make(8.0, {}, -60.0);
    constexpr std::size_t kBlock = 80, kKnownFrom = 3 * 8000;
    // The switch to the short filter without delay-agnostic mode (an option; the default keeps
    // the long filter).
    apm_settings settings = apm_default_settings(3);
    settings.knownDelayExtendedFilter = false;
    settings.knownDelayAgnostic = false;
    apm_engine apm;
    ASSERT_EQ(apm_create(8000, settings, apm), 0);
    ASSERT_TRUE(apm.m_bAwaitingDelay);
    std::vector<int16_t> out(scene.mic.size());
    unsigned long during = 0;
    for (std::size_t i = 0; i + kBlock <= scene.mic.size(); i += kBlock) {
        const bool measure = i >= 8000;  // after the module's first blocks
        g_counting.store(measure);
        const unsigned long before = g_allocations.load();
        const int r = apm_process(apm, scene.far.data() + i, scene.mic.data() + i, out.data() + i, kBlock, 8000, 3,
                                  i >= kKnownFrom);
        const unsigned long after = g_allocations.load();
        g_counting.store(false);
        ASSERT_EQ(r, 0);
        if (measure) during += after - before;
    }
    EXPECT_FALSE(apm.m_bAwaitingDelay);
    EXPECT_EQ(during, 0u);
    for (std::size_t s = 2; s < 8; ++s) {
        const double erle = energy_ratio_db(scene.echo, out, s * 8000, (s + 1) * 8000, &scene.farOnly);
        EXPECT_GE(erle, 30.0) << "second " << s + 1;
    }
}
