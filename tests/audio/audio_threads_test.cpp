// SPDX-License-Identifier: MIT
// Threads: host threads changing the mask and map, writing, and opening and closing streams
// while callbacks run. Run under ThreadSanitizer (label "threaded").
#include "audio_test_support.h"

#include <qv/media/qv_audio_input.h>
#include <qv/media/qv_audio_output.h>

#include "audio/audio_hw_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace qv::media;
using qv::test::adc_time;
using qv::test::ai_sink;
using qv::test::ao_sink;
using qv::test::card;
using qv::test::interleaved;
using qv::test::make_pcm;
using qv::test::make_property;

namespace {

// Changes the mask and the map from a host thread until `stop` is set. Outputs 0 and 1 stay
// enabled, outputs 2 to 5 come and go.
void churn_channels(const std::shared_ptr<qv_ai_param>& param, qv_ai_device* dev,
                    const std::atomic<bool>& stop) {
    unsigned i = 0;
    while (!stop.load()) {
        const int out = 2 + static_cast<int>(i % 4);
        if (dev != nullptr) {
            dev->Ioctl(3, reinterpret_cast<void*>(static_cast<intptr_t>((1 << 8) | out)));
            dev->Ioctl(0, reinterpret_cast<void*>(static_cast<intptr_t>(out)));
            dev->Ioctl(3, reinterpret_cast<void*>(static_cast<intptr_t>((1 << 16) | (1 << 8) | out)));
            dev->Ioctl(1, reinterpret_cast<void*>(static_cast<intptr_t>(out)));
        } else {
            param->SetupMap(0, out, false);
            param->EnableCh(out);
            param->SetupMap(0, out, true);
            param->DisableCh(out);
        }
        if (i % 8 == 0) param->SetChMap(nullptr);
        ++i;
    }
}

}  // namespace

TEST(AudioThreads, MaskAndMapChangesDuringCapture) {
    // The callback is driven by one thread, the host changes the routing on another. Every
    // frame must still hold one input channel's samples of its own block.
    ai_sink sink;
    sink.keep = 3000;
    auto executor = std::make_shared<qv_executor>();
    executor->StartThreads(2);
    auto param = std::make_shared<qv_ai_param>(executor, make_property(2), sink.callback(), 0x3u, nullptr);
    qv_audio_hw hw(1, param, 0);
    std::atomic<bool> stop{false};
    std::thread host([&] { churn_channels(param, nullptr, stop); });
    const std::vector<short> buf = interleaved(800, 2);
    for (int i = 0; i < 400; ++i) {
        PaStreamCallbackTimeInfo t = adc_time(1.0 + i * 0.1);
        ASSERT_EQ(hw.OnEvent(buf.data(), nullptr, 800, &t, 0), 0);
    }
    stop = true;
    host.join();
    executor->StopThreads();
    EXPECT_EQ(hw.m_nFrameSeq, 2000u);
    auto got = sink.snapshot();
    ASSERT_FALSE(got.empty());
    for (const auto& e : got) {
        const unsigned block = (e.frame->m_spInfo->v_Sequence - 1) % 5;  // every buffer is the same
        const std::vector<short> samples = qv::test::samples_of(*e.frame);
        bool fromAnInput = false;
        for (unsigned in = 0; in < 2 && !fromAnInput; ++in) {
            std::vector<short> want(160);
            for (unsigned k = 0; k < 160; ++k) want[k] = qv::test::test_sample(block * 160 + k, in);
            fromAnInput = samples == want;
        }
        ASSERT_TRUE(fromAnInput) << "sequence " << e.frame->m_spInfo->v_Sequence;
        ASSERT_LE(e.frame->m_spInfo->v_Channel, 5u);
    }
}

TEST(AudioThreads, MapSnapshotsOutliveTheirReaders) {
    // A reader walks the map snapshot it acquired while a host thread publishes new ones and
    // frees the old: each snapshot it sees is whole (input 0 to output 0, and at most one of 2
    // to 5) until it releases it. A snapshot freed under a reader crashes here or breaks that.
    auto executor = std::make_shared<qv_executor>();
    auto base = std::make_shared<t_qv_ch_map>();
    base->emplace(0u, 0u);
    auto param = std::make_shared<qv_ai_param>(executor, make_property(2), nullptr, 0x3u, base);
    std::atomic<bool> stop{false};
    std::atomic<unsigned> broken{0};
    std::thread reader([&] {
        while (!stop.load()) {
            const t_qv_ch_map* map = param->AcquireChMap();
            unsigned toZero = 0, others = 0;
            for (const auto& e : *map) {
                if (e.first == 0 && e.second == 0) {
                    ++toZero;
                } else if (e.first == 0 && e.second >= 2 && e.second <= 5) {
                    ++others;
                } else {
                    ++broken;
                }
            }
            if (toZero != 1 || others > 1) ++broken;
            param->ReleaseChMap();
        }
    });
    for (int i = 0; i < 100000; ++i) {
        const int out = 2 + i % 4;
        param->SetupMap(0, out, false);
        param->SetupMap(0, out, true);
    }
    stop = true;
    reader.join();
    EXPECT_EQ(broken.load(), 0u);
}

TEST(AudioThreads, EachWritersBytesKeepTheirOrder) {
    // Two host threads write tagged sequences while a third plays them.
    auto executor = std::make_shared<qv_executor>();
    auto param = std::make_shared<qv_ao_param>(executor, make_pcm(8000, 1), make_property(1), nullptr);
    qv_audio_hw hw(1, param, 0);
    constexpr int kWrites = 300;
    constexpr int kSamples = 40;
    constexpr int kTagStep = 16384;  // tag 0: 1 .. 12000, tag 1: 16385 .. 28384; never silence
    std::atomic<int> writersDone{0};
    auto writer = [&](int tag) {
        for (int w = 0; w < kWrites; ++w) {
            short pcm[kSamples];
            for (int i = 0; i < kSamples; ++i) pcm[i] = static_cast<short>(tag * kTagStep + 1 + w * kSamples + i);
            EXPECT_EQ(hw.Write(pcm, sizeof(pcm)), static_cast<int>(sizeof(pcm)));
        }
        writersDone.fetch_add(1);
    };
    std::vector<short> played;
    std::thread player([&] {
        std::vector<short> out(160);
        for (;;) {
            const bool last = writersDone.load() == 2;
            hw.OnEvent(nullptr, out.data(), 160, nullptr, 0);
            for (short s : out) {
                if (s != 0) played.push_back(s);
            }
            if (last && hw.m_aoQueue->Size() == 0) break;
        }
    });
    std::thread a(writer, 0), b(writer, 1);
    a.join();
    b.join();
    player.join();
    executor->Shutdown();  // end-of-playback events of the gaps were posted but never run
    int next[2] = {1, kTagStep + 1};
    for (short s : played) {
        const int tag = s > kTagStep ? 1 : 0;
        ASSERT_EQ(s, next[tag]);
        ++next[tag];
    }
    EXPECT_EQ(next[0], 1 + kWrites * kSamples);
    EXPECT_EQ(next[1], kTagStep + 1 + kWrites * kSamples);
}

TEST(AudioThreads, EveryPlayedWriteEndsInAnEvent) {
    // The callback runs without pause on its own thread, so it often plays a write's bytes the
    // moment they are queued, while Write has not yet returned. Each write must still end in
    // one end-of-playback event once its bytes have played.
    ao_sink events;
    auto executor = std::make_shared<qv_executor>();
    executor->StartThreads(1);
    auto param = std::make_shared<qv_ao_param>(executor, make_pcm(8000, 1), make_property(1), events.callback());
    qv_audio_hw hw(1, param, 0);
    std::atomic<bool> stop{false};
    std::thread player([&] {
        std::vector<short> out(160);
        while (!stop.load()) hw.OnEvent(nullptr, out.data(), 160, nullptr, 0);
    });
    const std::vector<short> pcm = interleaved(160, 1);
    int lost = -1;
    for (int w = 0; w < 2000 && lost < 0; ++w) {
        const std::size_t before = events.count.load();
        ASSERT_EQ(hw.Write(pcm.data(), 320), 320);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (events.count.load() == before && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        if (events.count.load() == before) lost = w;
    }
    stop = true;
    player.join();
    executor->StopThreads();
    EXPECT_EQ(lost, -1) << "write " << lost << " played and no end-of-playback event followed";
}

TEST(AudioThreads, CaptureCyclesWhileCallbacksRun) {
    ASSERT_TRUE(card().ok());
    card().set_capture(interleaved(8000, 2));
    ai_sink sink;
    sink.keep = 0;
    auto executor = std::make_shared<qv_executor>();
    executor->StartThreads(2);
    auto param = std::make_shared<qv_ai_param>(executor, make_property(2), sink.callback(), 0x3u, nullptr);
    auto dev = std::make_shared<qv_ai_device>(param, 1, card().capture_device());
    std::atomic<bool> stop{false};
    std::thread host([&] { churn_channels(param, dev.get(), stop); });
    for (int cycle = 0; cycle < 15; ++cycle) {
        ASSERT_EQ(dev->Open(), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(dev->m_spAudioHw->Stop(), 1);
        EXPECT_EQ(dev->m_spAudioHw->Start(), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(dev->Close(false), 1);
    }
    stop = true;
    host.join();
    executor->StopThreads();
    EXPECT_GT(sink.count.load(), 0u);
}

TEST(AudioThreads, PlaybackCyclesWhileHostsWrite) {
    ASSERT_TRUE(card().ok());
    ao_sink events;
    auto executor = std::make_shared<qv_executor>();
    executor->StartThreads(1);
    auto param = std::make_shared<qv_ao_param>(executor, make_pcm(8000, 1), make_property(1), events.callback());
    auto ao = std::make_shared<qv_ao_ctx>(param, 1, card().playback_device());
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        const std::vector<short> pcm = interleaved(160, 1);
        unsigned i = 0;
        while (!stop.load()) {
            ao->Write(pcm.data(), 320, nullptr);
            if (++i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int cycle = 0; cycle < 15; ++cycle) {
        ASSERT_EQ(ao->Open(), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(ao->m_spAudioHw->Stop(), 1);
        EXPECT_EQ(ao->m_spAudioHw->Start(), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(ao->Close(false), 1);
    }
    stop = true;
    writer.join();
    // Closed: writes are refused. Open again, queue some more and let it run dry: the event
    // arrives on the executor. The writer may have filled the queue to its bound while the
    // stream was open; then the tail is refused whole and what is queued plays.
    const std::size_t before = events.count.load();
    const std::vector<short> tail = interleaved(160, 1);
    EXPECT_EQ(ao->Write(tail.data(), 320, nullptr), -1);
    ASSERT_EQ(ao->Open(), 1);
    if (ao->Write(tail.data(), 320, nullptr) != 320) {
        const t_audio_hw_stats st = ao->m_spAudioHw->GetStats();
        ASSERT_GT(st.v_PlaybackQueuedBytes + 320u, st.v_PlaybackBoundBytes);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (events.count.load() == before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(ao->Close(false), 1);
    executor->StopThreads();
    EXPECT_GT(events.count.load(), before);
}
