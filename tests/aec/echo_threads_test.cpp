// The echo path across threads: the playback and capture callback bodies run on threads of
// their own, as PortAudio's would, while a host thread replaces the shared canceller (the capture
// Open's echo step) and drops it (a playback Close). Run under ThreadSanitizer.
#include "aec/echo_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace qv::media;
using namespace qv::test;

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
