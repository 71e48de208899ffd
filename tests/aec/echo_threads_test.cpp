// SPDX-License-Identifier: MIT
// The echo path across threads: the playback and capture callbacks run on threads of their own
// while a host thread replaces the shared canceller (a capture Open) and drops it (a playback
// Close). First with the callback bodies driven by test threads, then with real PortAudio streams
// on the virtual ALSA card. Run under ThreadSanitizer.
#include "aec/echo_rig.h"
#include "audio/audio_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace qv::media;
using namespace qv::test;
using qv::test::card;

namespace {

std::vector<int16_t> buzz(std::size_t samples, int amplitude) {
    std::vector<int16_t> v(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        v[i] = static_cast<int16_t>(((i * 29) % 97) * amplitude / 97 - amplitude / 2);
    }
    return v;
}

}  // namespace

TEST(EchoPathThreads, CallbacksRaceTheCaptureOpenAndThePlaybackClose) {
    reset_echo_state();
    capture_rig capture;
    playback_rig playback;
    ASSERT_TRUE(capture.executor->StartThreads(1));
    ASSERT_TRUE(playback.executor->StartThreads(1));

    std::atomic<bool> stop{false};
    std::atomic<unsigned> cleaned{0};    // capture callbacks that handed on cleaned audio
    std::atomic<unsigned> captures{0};

    // The playback callback thread: mostly plays queued audio, every seventh callback runs dry.
    std::thread playbackThread([&] {
        const std::vector<int16_t> pcm = buzz(kBufferFrames, 8000);
        std::vector<int16_t> out(kBufferFrames);
        PaStreamCallbackTimeInfo time{};
        for (unsigned i = 0; !stop.load(); ++i) {
            if (i % 7 != 6) playback.hw->Write(pcm.data(), static_cast<unsigned>(pcm.size() * 2));
            playback.hw->OnEvent(nullptr, out.data(), kBufferFrames, &time, 0);
            std::this_thread::yield();
        }
    });
    // The capture callback thread.
    std::thread captureThread([&] {
        const std::vector<int16_t> mic = buzz(kBufferFrames, 3000);
        PaStreamCallbackTimeInfo time{};
        while (!stop.load()) {
            time.inputBufferAdcTime = static_cast<double>(qv::osal::get_tick_us64()) / 1e6;
            capture.hw->OnEvent(mic.data(), nullptr, kBufferFrames, &time, 0);
            if (capture.hw->m_nAecResult == 0) cleaned.fetch_add(1);
            captures.fetch_add(1);
            std::this_thread::yield();
        }
    });

    // The host thread: capture Opens and playback Closes, racing the callbacks.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    unsigned cycles = 0;
    while (cycles < 60 || (cleaned.load() < 20 && std::chrono::steady_clock::now() < deadline)) {
        capture.hw->SetupEcho();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (cycles % 3 == 2) playback.hw->Close();
        ++cycles;
    }
    stop.store(true);
    playbackThread.join();
    captureThread.join();
    capture.executor->StopThreads();
    playback.executor->StopThreads();

    EXPECT_GT(captures.load(), 0u);
    EXPECT_GT(cleaned.load(), 0u);
    EXPECT_GT(capture.received->size(), 0u);
    reset_echo_state();
}

TEST(EchoPathThreads, RealStreamsWithCaptureOpenAndPlaybackCloseRacingTheirCallbacks) {
    ASSERT_TRUE(card().ok());
    card().set_capture(buzz(8000, 3000));
    reset_echo_state();
    auto executor = std::make_shared<qv_executor>();
    ASSERT_TRUE(executor->StartThreads(1));
    ai_sink captured;
    captured.keep = 0;  // count only
    ao_sink drained;
    auto aiParam = std::make_shared<qv_ai_param>(executor, make_property(1), captured.callback(), 1u,
                                                 nullptr);
    ASSERT_TRUE(aiParam->SetupEchoCancellation(true, 3));
    auto aoParam = std::make_shared<qv_ao_param>(executor, make_pcm(8000, 1), make_property(1),
                                                 drained.callback());
    auto capture = std::make_shared<qv_audio_hw>(1, aiParam, card().capture_device());
    auto playback = std::make_shared<qv_audio_hw>(2, aoParam, card().playback_device());
    ASSERT_EQ(capture->Open(), 1);
    ASSERT_NE(qv_audio_hw::m_aec, nullptr);
    ASSERT_EQ(playback->Open(), 1);

    // A host thread keeps the far end playing, with gaps.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        const std::vector<int16_t> pcm = buzz(kBufferFrames, 8000);
        while (!stop.load()) {
            playback->Write(pcm.data(), static_cast<unsigned>(pcm.size() * 2));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    // The host: reopen the capture stream (a new canceller) and close and reopen playback (the
    // canceller dropped when playback had become its far end), while both streams' callbacks run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (unsigned cycle = 0;
         cycle < 12 || (captured.count.load() < 100 && std::chrono::steady_clock::now() < deadline);
         ++cycle) {
        EXPECT_EQ(capture->Open(), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        EXPECT_EQ(playback->Close(), 1);
        EXPECT_EQ(playback->Open(), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop.store(true);
    writer.join();
    EXPECT_EQ(capture->Close(), 1);
    EXPECT_EQ(playback->Close(), 1);
    executor->Shutdown();
    EXPECT_GT(captured.count.load(), 0u);
    reset_echo_state();
}
