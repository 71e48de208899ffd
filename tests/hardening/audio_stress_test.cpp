// SPDX-License-Identifier: MIT
// Capture and playback streams on the virtual ALSA card opened, started, stopped and closed again
// and again in changing orders while their callbacks run, while a host thread changes channel
// masks and maps and another keeps writing playback audio; the echo canceller is created by the
// echo-cancelling capture stream's Open and dropped by whichever stream closes next, under the
// running callbacks of the others. Run under ThreadSanitizer (label "threaded").
//
// PortAudio's own front end keeps its list of open streams without a lock; the library makes
// every open, start, stop and close under one host-side lock, so the last test drives each
// stream's lifecycle from a host thread of its own.
#include "audio/audio_test_support.h"

#include <qv/media/qv_audio_input.h>
#include <qv/media/qv_audio_output.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using namespace qv::media;
using qv::test::card;
using qv::test::interleaved;
using qv::test::make_pcm;
using qv::test::make_property;
using qv::test::test_sample;

namespace {

// Whether `s` holds 160 consecutive samples of one input channel of the test signal, or
// silence (what the card returns once its capture file has been read to the end).
bool is_one_channel_run(const short* s) {
    bool silent = true;
    for (unsigned j = 0; j < 160; ++j) silent = silent && s[j] == 0;
    if (silent) return true;
    for (unsigned c = 0; c < 2; ++c) {
        // test_sample(k, c) = ((k % 4000) + 1) * (c even ? 1 : -1) + 8c
        const int first = (c == 0 ? s[0] : -(s[0] - 8)) - 1;
        if (first < 0 || first >= 4000) continue;
        bool ok = true;
        for (unsigned j = 0; j < 160 && ok; ++j) ok = s[j] == test_sample(unsigned(first) + j, c);
        if (ok) return true;
    }
    return false;
}

struct capture_counts {
    std::atomic<unsigned> frames{0};
    std::atomic<unsigned> bad{0};
};

}  // namespace

TEST(AudioStress, StreamsCycleUnderRoutingChangesEchoChurnAndWriters) {
    ASSERT_TRUE(card().ok());
    card().set_capture(interleaved(8000 * 4, 2));
    auto executor = std::make_shared<qv_executor>();
    ASSERT_TRUE(executor->StartThreads(2));

    // Mono capture with echo cancellation: its Open makes the library-wide canceller.
    capture_counts mono, stereo;
    auto monoParam = std::make_shared<qv_ai_param>(
        executor, make_property(1), [&mono](int, std::shared_ptr<qv_ai_frame> f, void*) {
            mono.frames.fetch_add(1);
            if (f->m_spFrame->m_nLength != 320) mono.bad.fetch_add(1);
            return 0;
        }, 0xFFFFFFFFu, nullptr);
    ASSERT_TRUE(monoParam->SetupEchoCancellation(true, 3));
    auto monoDev = std::make_shared<qv_ai_device>(monoParam, 1, card().capture_device());

    // Stereo capture without echo cancellation: its frames are checked sample by sample.
    auto stereoParam = std::make_shared<qv_ai_param>(
        executor, make_property(2), [&stereo](int, std::shared_ptr<qv_ai_frame> f, void*) {
            stereo.frames.fetch_add(1);
            const auto& p = *f->m_spFrame;
            if (p.m_nLength != 320 || f->m_spInfo->v_Channel > 31 ||
                !is_one_channel_run(reinterpret_cast<const short*>(p.m_spBuffer.get()))) {
                stereo.bad.fetch_add(1);
            }
            return 0;
        }, 0x3u, nullptr);
    auto stereoDev = std::make_shared<qv_ai_device>(stereoParam, 2, card().capture_device());

    std::atomic<unsigned> drained{0};
    auto aoParam = std::make_shared<qv_ao_param>(executor, make_pcm(8000, 1), make_property(1),
                                                 [&drained](int, std::shared_ptr<qv_ao_frame>, void*) {
                                                     drained.fetch_add(1);
                                                     return 0;
                                                 });
    auto ao = std::make_shared<qv_ao_ctx>(aoParam, 3, card().playback_device());

    std::atomic<bool> stop{false};
    // Host thread: routing changes on both capture streams, through Ioctl and the parameters.
    std::thread routing([&] {
        unsigned i = 0;
        while (!stop.load()) {
            const uintptr_t ch = i % 6;
            stereoDev->Ioctl(i % 2 ? 0 : 1, reinterpret_cast<void*>(ch));
            monoDev->Ioctl(3, reinterpret_cast<void*>((uintptr_t(0) << 8) | ch | ((i % 3 == 0) ? 0x10000u : 0u)));
            if (i % 7 == 0) {
                auto map = std::make_shared<t_qv_ch_map>();
                map->emplace(0u, 1u + i % 3);
                map->emplace(1u, 0u);
                stereoParam->SetChMap(i % 14 == 0 ? nullptr : map);
            }
            if (i % 5 == 0) monoParam->m_nChMask.store(i % 10 == 0 ? 0u : 0xFFFFFFFFu);
            ++i;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    // Host thread: playback audio, whether or not the stream is open.
    std::thread writer([&] {
        const std::vector<short> pcm = interleaved(800, 1);
        while (!stop.load()) {
            ao->Write(pcm.data(), unsigned(pcm.size() * 2), nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    // This thread: the lifecycles, in an order that changes from cycle to cycle.
    for (unsigned cycle = 0; cycle < 24; ++cycle) {
        SCOPED_TRACE(cycle);
        auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(3)); };
        switch (cycle % 4) {
        case 0:  // everything up, then down in opening order
            ASSERT_EQ(ao->Open(), 1);
            ASSERT_EQ(monoDev->Open(), 1);
            ASSERT_EQ(stereoDev->Open(), 1);
            pause();
            EXPECT_EQ(ao->Close(false), 1);  // drops the canceller under the capture callbacks
            pause();
            EXPECT_EQ(monoDev->Close(false), 1);
            EXPECT_EQ(stereoDev->Close(false), 1);
            break;
        case 1:  // capture first; the stereo stream's Close drops the canceller
            ASSERT_EQ(monoDev->Open(), 1);
            ASSERT_EQ(ao->Open(), 1);
            pause();
            ASSERT_EQ(stereoDev->Open(), 1);
            pause();
            EXPECT_EQ(stereoDev->Close(false), 1);
            pause();
            EXPECT_EQ(monoDev->Close(false), 1);
            EXPECT_EQ(ao->Close(false), 1);
            break;
        case 2:  // stop and start the running streams, reopen the echo stream while open
            ASSERT_EQ(ao->Open(), 1);
            ASSERT_EQ(monoDev->Open(), 1);
            pause();
            EXPECT_EQ(monoDev->m_spAudioHw->Stop(), 1);
            EXPECT_EQ(ao->m_spAudioHw->Stop(), 1);
            EXPECT_EQ(monoDev->m_spAudioHw->Start(), 1);
            EXPECT_EQ(ao->m_spAudioHw->Start(), 1);
            pause();
            ASSERT_EQ(monoDev->Open(), 1);  // a new canceller replaces the old one
            pause();
            EXPECT_EQ(monoDev->Close(false), 1);
            EXPECT_EQ(ao->Close(false), 1);
            break;
        default:  // playback alone, then capture alone
            ASSERT_EQ(ao->Open(), 1);
            pause();
            EXPECT_EQ(ao->Close(false), 1);
            ASSERT_EQ(stereoDev->Open(), 1);
            ASSERT_EQ(monoDev->Open(), 1);
            pause();
            EXPECT_EQ(monoDev->Close(false), 1);
            EXPECT_EQ(stereoDev->Close(false), 1);
            break;
        }
    }
    stop.store(true);
    routing.join();
    writer.join();
    executor->StopThreads();

    EXPECT_GT(mono.frames.load(), 0u);
    EXPECT_GT(stereo.frames.load(), 0u);
    EXPECT_EQ(mono.bad.load(), 0u);
    EXPECT_EQ(stereo.bad.load(), 0u);
    EXPECT_FALSE(qv_audio_hw::m_aec);  // the last Close dropped it
}

TEST(AudioStress, StreamsOpenedAndClosedOnTheirOwnHostThreadsAtOnce) {
    ASSERT_TRUE(card().ok());
    card().set_capture(interleaved(8000 * 4, 1));
    auto executor = std::make_shared<qv_executor>();
    ASSERT_TRUE(executor->StartThreads(1));

    std::atomic<unsigned> captured{0};
    auto aiParam = std::make_shared<qv_ai_param>(
        executor, make_property(1), [&captured](int, std::shared_ptr<qv_ai_frame>, void*) {
            captured.fetch_add(1);
            return 0;
        }, 0xFFFFFFFFu, nullptr);
    ASSERT_TRUE(aiParam->SetupEchoCancellation(true, 3));
    auto aoParam = std::make_shared<qv_ao_param>(executor, make_pcm(8000, 1), make_property(1),
                                                 [](int, std::shared_ptr<qv_ao_frame>, void*) { return 0; });

    // Each thread owns one component and cycles it; the cycles of the two overlap freely.
    std::atomic<unsigned> failures{0};
    auto cycle_capture = [&] {
        auto dev = std::make_shared<qv_ai_device>(aiParam, 1, card().capture_device());
        for (int i = 0; i < 20; ++i) {
            if (dev->Open() != 1) failures.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (dev->Close(false) != 1) failures.fetch_add(1);
        }
    };
    auto cycle_playback = [&] {
        auto ao = std::make_shared<qv_ao_ctx>(aoParam, 2, card().playback_device());
        const std::vector<short> pcm = interleaved(800, 1);
        for (int i = 0; i < 20; ++i) {
            ao->Write(pcm.data(), unsigned(pcm.size() * 2), nullptr);
            if (ao->Open() != 1) failures.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (ao->Close(false) != 1) failures.fetch_add(1);
        }
    };
    std::thread a(cycle_capture), b(cycle_playback), c(cycle_capture);
    a.join();
    b.join();
    c.join();
    executor->StopThreads();

    EXPECT_EQ(failures.load(), 0u);
    EXPECT_GT(captured.load(), 0u);
    EXPECT_FALSE(qv_audio_hw::m_aec);
}
