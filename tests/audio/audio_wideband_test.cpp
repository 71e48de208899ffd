// SPDX-License-Identifier: MIT
// Capture at 16000 Hz: the rate and buffer settings a host may give and what is refused, the
// staging of partial buffers at 320-frame blocks (driven through OnEvent), and real PortAudio
// streams on the virtual ALSA card (tests/audio/qv_test_asound.conf) at every buffer size.
#include "audio_test_support.h"
#include "support/log_capture.h"

#include <qv/media/qv_audio_input.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

using namespace qv::media;
using qv::test::adc_time;
using qv::test::ai_sink;
using qv::test::card;
using qv::test::interleaved;
using qv::test::log_capture;
using qv::test::make_property;
using qv::test::samples_of;
using qv::test::test_sample;

namespace {

constexpr auto kWait = std::chrono::seconds(20);

std::shared_ptr<qv_ai_param> make_param(const std::shared_ptr<qv_executor>& executor, unsigned channels,
                                        ai_sink& sink, uint32_t mask = 0xFFFFFFFFu,
                                        std::shared_ptr<t_qv_ch_map> map = nullptr) {
    return std::make_shared<qv_ai_param>(executor, make_property(channels), sink.callback(), mask, std::move(map));
}

std::vector<short> channel_of(unsigned first, unsigned frames, unsigned channel) {
    std::vector<short> v(frames);
    for (unsigned k = 0; k < frames; ++k) v[k] = test_sample(first + k, channel);
    return v;
}

// The sample rate and frames per buffer a frame carries in v_FormatParam word 0.
std::pair<unsigned, unsigned> rate_and_buffer_of(const qv_media_frame& f) {
    uint16_t halves[2];
    std::memcpy(halves, &f.m_spInfo->v_FormatParam[0], sizeof halves);
    return {halves[0], halves[1]};
}

}  // namespace

// The rate a host may choose, what the buffer becomes, and what is refused.
TEST(AudioWideband, SampleRateAndBufferSettings) {
    auto executor = std::make_shared<qv_executor>();
    ai_sink sink;
    struct rate_case {
        unsigned rate;
        bool accepted;
    };
    const rate_case rates[] = {{16000, true}, {8000, true}, {0, false}, {11025, false},
                               {32000, false}, {44100, false}, {48000, false}, {65535, false}};
    for (const rate_case& c : rates) {
        SCOPED_TRACE(c.rate);
        log_capture log;
        auto param = make_param(executor, 1, sink);
        EXPECT_EQ(param->SetSampleRate(c.rate), c.accepted);
        EXPECT_EQ(param->m_stPcmParam.v_SampleRate, c.accepted ? c.rate : 8000u);
        // The 100 ms buffer keeps its duration.
        EXPECT_EQ(param->m_stPcmParam.v_FramesPerBuffer, c.accepted ? c.rate / 10 : 800u);
        EXPECT_EQ(log.count(QV_LOG_LEVEL_ERROR, "SetSampleRate",
                            "capture sample rate " + std::to_string(c.rate) + " not supported (8000 or 16000)"),
                  c.accepted ? 0u : 1u);
    }

    // Buffers of 20, 40 and 100 ms at the rate set, whichever is set first.
    struct buffer_case {
        unsigned frames;
        bool accepted;
        unsigned at16k;  // after SetSampleRate(16000) follows
    };
    const buffer_case buffers[] = {{160, true, 320}, {320, true, 640}, {800, true, 1600}, {640, false, 1600}};
    for (const buffer_case& c : buffers) {
        SCOPED_TRACE(c.frames);
        auto param = make_param(executor, 1, sink);
        EXPECT_EQ(param->SetFramesPerBuffer(c.frames), c.accepted);
        ASSERT_TRUE(param->SetSampleRate(16000));
        EXPECT_EQ(param->m_stPcmParam.v_FramesPerBuffer, c.at16k);
        ASSERT_TRUE(param->SetSampleRate(8000));
        EXPECT_EQ(param->m_stPcmParam.v_FramesPerBuffer, c.at16k / 2);
    }
    const struct {
        unsigned frames;
        bool accepted;
    } wide[] = {{320, true}, {640, true}, {1600, true}, {160, false}, {800, false}, {0, false}, {3200, false}};
    for (const auto& c : wide) {
        SCOPED_TRACE(c.frames);
        log_capture log;
        auto param = make_param(executor, 1, sink);
        ASSERT_TRUE(param->SetSampleRate(16000));
        EXPECT_EQ(param->SetFramesPerBuffer(c.frames), c.accepted);
        EXPECT_EQ(param->m_stPcmParam.v_FramesPerBuffer, c.accepted ? c.frames : 1600u);
        EXPECT_EQ(log.count(QV_LOG_LEVEL_ERROR, "SetFramesPerBuffer",
                            "frames per buffer " + std::to_string(c.frames) + " not supported (320, 640 or 1600)"),
                  c.accepted ? 0u : 1u);
    }
}

// Partial buffers at 16000 Hz: blocks of 320 frames, the staged block stamped with the last
// append, whole blocks 20 ms apart, and frames of 640 bytes from the pools.
TEST(AudioWideband, PartialBuffersMakeBlocksOf320Frames) {
    auto executor = std::make_shared<qv_executor>();
    ai_sink sink;
    auto param = make_param(executor, 2, sink, 0x3u);
    ASSERT_TRUE(param->SetSampleRate(16000));
    qv_audio_hw hw(17, param, 0);
    auto feed = [&](unsigned frames, double seconds, unsigned first) {
        std::vector<short> buf = interleaved(frames, 2, first);
        PaStreamCallbackTimeInfo t = adc_time(seconds);
        return hw.OnEvent(buf.data(), nullptr, frames, &t, 0);
    };
    ASSERT_EQ(feed(200, 1.0, 0), 0);
    EXPECT_EQ(hw.m_nPending, 200u);
    ASSERT_EQ(feed(100, 2.0, 200), 0);
    EXPECT_EQ(hw.m_nPending, 300u);
    executor->Drain();
    EXPECT_TRUE(sink.snapshot().empty());
    // 20 frames complete the staged block (stamped 2.0 s), then four whole blocks from 3.0 s on
    // and 100 frames staged.
    ASSERT_EQ(feed(20 + 4 * 320 + 100, 3.0, 300), 0);
    EXPECT_EQ(hw.m_nPending, 100u);
    executor->Drain();
    const auto got = sink.snapshot();
    ASSERT_EQ(got.size(), 10u);
    const uint64_t stamps[] = {2000000, 3000000, 3020000, 3040000, 3060000};
    for (unsigned b = 0; b < 5; ++b) {
        for (unsigned c = 0; c < 2; ++c) {
            SCOPED_TRACE(testing::Message() << "block " << b << " channel " << c);
            const qv_ai_frame& f = *got[b * 2 + c].frame;
            EXPECT_EQ(f.m_spInfo->v_TimeStamp, stamps[b]);
            EXPECT_EQ(f.m_spInfo->v_Sequence, b + 1);
            EXPECT_EQ(f.m_spInfo->v_Channel, c);
            EXPECT_EQ(f.m_spFrame->m_nLength, 640u);
            EXPECT_EQ(f.m_spFrame->m_nSize, 640u);
            EXPECT_EQ(rate_and_buffer_of(f), std::make_pair(16000u, 1600u));
            EXPECT_EQ(f.m_spInfo->v_FormatParam[2] & 0x7u, 2u);
            EXPECT_EQ(samples_of(f), channel_of(b * 320, 320, c));
        }
    }
    EXPECT_EQ(hw.GetStats().v_PoolMisses, 0u);
}

// Real streams at 16000 Hz and every buffer size: two channels through map {0->2, 0->5} and a
// mask of outputs 1, 2 and 5, 640-byte frames with gapless sequence numbers and stamps 20 ms
// apart within a callback. (The card runs faster than real time, so later blocks meet the
// in-flight bound and the pools run short while the sink holds its frames: the pools are
// checked where the test sets the pace, above and in audio_alloc_test.cpp.)
TEST(AudioWideband, CaptureOnTheVirtualCardAtEveryBufferSize) {
    ASSERT_TRUE(card().ok());
    constexpr unsigned kBlocks = 40;
    card().set_capture(interleaved(kBlocks * 320, 2));
    for (unsigned framesPerBuffer : {1600u, 640u, 320u}) {
        SCOPED_TRACE(std::to_string(framesPerBuffer) + " frames per buffer");
        ai_sink sink;
        sink.keep = kBlocks * 3;
        auto executor = std::make_shared<qv_executor>();
        auto map = std::make_shared<t_qv_ch_map>();
        map->emplace(0u, 2u);
        map->emplace(0u, 5u);
        auto param = make_param(executor, 2, sink, (1u << 1) | (1u << 2) | (1u << 5), map);
        ASSERT_TRUE(param->SetSampleRate(16000));
        ASSERT_TRUE(param->SetFramesPerBuffer(framesPerBuffer));
        auto dev = std::make_shared<qv_ai_device>(param, 12, card().capture_device());
        ASSERT_EQ(dev->Open(), 1);
        const bool enough = executor->RunUntil([&] { return sink.count.load() >= kBlocks * 3; }, kWait);
        EXPECT_EQ(dev->Close(false), 1);
        executor->Shutdown();
        ASSERT_TRUE(enough);

        const auto got = sink.snapshot();
        ASSERT_EQ(got.size(), kBlocks * 3);
        const unsigned outputs[] = {2, 5, 1};
        const unsigned inputs[] = {0, 0, 1};
        const unsigned perCallback = framesPerBuffer / 320;
        for (unsigned b = 0; b < kBlocks; ++b) {
            for (unsigned j = 0; j < 3; ++j) {
                SCOPED_TRACE(testing::Message() << "block " << b << " frame " << j);
                const qv_ai_frame& f = *got[b * 3 + j].frame;
                EXPECT_EQ(f.m_spInfo->v_Sequence, b + 1);
                EXPECT_EQ(f.m_spInfo->v_Channel, outputs[j]);
                EXPECT_EQ(f.m_spInfo->v_TimeStamp, got[b * 3].frame->m_spInfo->v_TimeStamp);
                EXPECT_EQ(rate_and_buffer_of(f), std::make_pair(16000u, framesPerBuffer));
                ASSERT_EQ(f.m_spFrame->m_nLength, 640u);
                ASSERT_EQ(samples_of(f), channel_of(b * 320, 320, inputs[j]));
            }
            if (b % perCallback != 0) {
                EXPECT_EQ(got[b * 3].frame->m_spInfo->v_TimeStamp, got[(b - 1) * 3].frame->m_spInfo->v_TimeStamp + 20000)
                    << "block " << b;
            }
        }
    }
}

// A rate the host wrote into the PCM record itself is refused at Open, with a line; the stream
// stays closed. The same record at 16000 Hz with a buffer size of the other rate opens with the
// 100 ms buffer.
TEST(AudioWideband, UnsupportedRatesAreRefusedAtOpen) {
    ASSERT_TRUE(card().ok());
    auto executor = std::make_shared<qv_executor>();
    ai_sink sink;
    for (unsigned rate : {0u, 11025u, 44100u, 48000u}) {
        SCOPED_TRACE(rate);
        log_capture log;
        auto param = make_param(executor, 1, sink);
        param->m_stPcmParam.v_SampleRate = static_cast<uint16_t>(rate);
        qv_audio_hw hw(1, param, card().capture_device());
        EXPECT_EQ(hw.Open(), 0);
        EXPECT_EQ(hw.IsActive(), 0);
        EXPECT_EQ(log.count(QV_LOG_LEVEL_ERROR, "Open",
                            "Error: capture sample rate " + std::to_string(rate) + " not supported (8000 or 16000)."),
                  1u);
        EXPECT_EQ(hw.Close(), 0);
    }
    log_capture log;
    auto param = make_param(executor, 1, sink);
    ASSERT_TRUE(param->SetSampleRate(16000));
    param->m_stPcmParam.v_FramesPerBuffer = 800;
    qv_audio_hw hw(1, param, card().capture_device());
    EXPECT_EQ(hw.Open(), 1);
    EXPECT_EQ(log.count(QV_LOG_LEVEL_ERROR, "Open", "Error: 800 frames per buffer, opened with 1600"), 1u);
    EXPECT_EQ(hw.Close(), 1);
    executor->Shutdown();
}
