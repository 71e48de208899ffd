// SPDX-License-Identifier: MIT
// The echo canceller engine: lifecycle, block cutting, pairing, results and failure handling,
// run against the real AECM.
#include <qv/media/qv_audio_aec.h>
#include <qv/media/qv_platform.h>

#include "aec/aecm_api.h"
#include "aec/audio_aec_queues.h"
#include "aec/apm_engine.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace qv::media;
using qv::test::log_capture;

namespace {

// Reads the canceller's state.
class aec_probe : public qv_audio_aec {
public:
    using qv_audio_aec::qv_audio_aec;

    bool running() const { return m_bRunning; }
    bool has_instance() const { return m_spAecm != nullptr || m_spApm != nullptr; }
    uint32_t frame_bytes() const { return m_nFrameBytes; }
    std::shared_ptr<qv_frame> out_frame() const { return m_spOutFrame; }

    // Bytes waiting for the rest of a block.
    std::size_t byte_count(bool bAi) {
        if (bAi) return m_upQueues->m_bNearReset.load() ? 0 : m_upQueues->m_nearStaging.m_nBytes;
        return m_upQueues->m_bFarStagingReset.load() ? 0 : m_upQueues->m_farStaging.m_nBytes;
    }
    // A block with the given samples and time of its first sample.
    void plant_block(bool bAi, const std::vector<int16_t>& samples, uint64_t firstUs) {
        std::vector<int16_t> copy = samples;
        ASSERT_EQ(PushFrameSamplesData(bAi, copy.data(), static_cast<unsigned>(copy.size() * 2), firstUs), 0);
    }
};

// Deterministic test audio: a ramp plus an offset, so every byte position is recognisable.
std::vector<int16_t> ramp(std::size_t samples, int16_t start = 0) {
    std::vector<int16_t> v(samples);
    for (std::size_t i = 0; i < samples; ++i) v[i] = static_cast<int16_t>(start + 7 * i);
    return v;
}

// A noise-like block, so that AECM has something to work on.
std::vector<int16_t> noise_block(std::size_t samples, uint32_t seed) {
    std::vector<int16_t> v(samples);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& s : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s = static_cast<int16_t>(static_cast<int32_t>(x % 8001) - 4000);
    }
    return v;
}

int push(qv_audio_aec& aec, bool bAi, std::vector<int16_t> samples) {
    return aec.PushFrameSamplesData(bAi, samples.data(), static_cast<unsigned>(samples.size() * 2));
}

// Pushes `blocks` whole blocks of ramp audio on one side.
void push_blocks(qv_audio_aec& aec, bool bAi, unsigned blocks, unsigned blockSamples) {
    ASSERT_EQ(push(aec, bAi, ramp(blocks * blockSamples)), 0);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Lifecycle

TEST(AecOpen, RefusesWhatTheEngineCannotDo) {
    struct refusal {
        unsigned short rate;
        short mode;
        e_echo_canceller kind;
        const char* message;
    };
    const refusal cases[] = {
        {44100, 3, ECHO_CANCELLER_AECM, "qv_aec aec param error!sampleRate:44100 ->8k or 16k"},
        {0, 3, ECHO_CANCELLER_AECM, "qv_aec aec param error!sampleRate:0 ->8k or 16k"},
        {8000, 5, ECHO_CANCELLER_AECM, "qv_aec Vad_set_mode failed!"},
        {16000, -1, ECHO_CANCELLER_AECM, "qv_aec Vad_set_mode failed!"},
        {32000, 3, ECHO_CANCELLER_APM, "qv_aec aec param error!sampleRate:32000 ->8k or 16k"},
        {8000, 5, ECHO_CANCELLER_APM, "qv_aec audio processing failed: -6 bad parameter"},
        {8000, 3, static_cast<e_echo_canceller>(7), "qv_aec canceller 7 unknown"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, mode " + std::to_string(c.mode) + ", engine " +
                     std::to_string(c.kind));
        log_capture log;
        aec_probe aec(c.rate, c.mode, c.kind);
        EXPECT_EQ(aec.Open(), 0);
        EXPECT_EQ(log.count(QV_LOG_LEVEL_ERROR, "Open", c.message), 1u);
        EXPECT_FALSE(aec.has_instance());
        EXPECT_FALSE(aec.running());
        EXPECT_EQ(aec.out_frame(), nullptr);
        // The entry points refuse without an instance.
        std::vector<int16_t> pcm = ramp(80);
        std::shared_ptr<qv_frame> out;
        EXPECT_EQ(aec.DealEcho_BufferFarend(pcm.data(), 160), -1);
        EXPECT_EQ(aec.DealEcho_AiProcess(out, pcm.data(), 160), -2);
        // The constructor stored the values unvalidated.
        EXPECT_EQ(aec.GetSampleRate(), c.rate);
        EXPECT_EQ(aec.GetEchoMode(), c.mode);
    }
}

TEST(AecOpen, SetsBlockSizeAndOutputFrameByRate) {
    struct rate_case {
        unsigned short rate;
        uint32_t blockBytes;
        uint32_t outBytes;
        const char* opened;
    };
    const rate_case cases[] = {
        {8000, 160, 4800, "qv_aec open suc,mode:3[0,4] sampleRate:8000(8k or 16k) samples:160"},
        {16000, 320, 9600, "qv_aec open suc,mode:3[0,4] sampleRate:16000(8k or 16k) samples:320"},
    };
    for (e_echo_canceller kind : {ECHO_CANCELLER_AECM, ECHO_CANCELLER_APM}) {
        for (const rate_case& c : cases) {
            SCOPED_TRACE(std::to_string(c.rate) + " Hz, engine " + std::to_string(kind));
            log_capture log;
            aec_probe aec(c.rate, 3, kind);
            EXPECT_EQ(aec.GetCanceller(), kind);
            EXPECT_EQ(log.count(QV_LOG_LEVEL_INFO, "qv_audio_aec",
                                "qv_aec cfg:sampleRate:" + std::to_string(c.rate) + ",echoMode:3"),
                      1u);
            EXPECT_EQ(aec.frame_bytes(), 0u);
            ASSERT_EQ(aec.Open(), 1);
            EXPECT_EQ(log.count(QV_LOG_LEVEL_INFO, "Open", c.opened), 1u);
            EXPECT_TRUE(aec.has_instance());
            EXPECT_TRUE(aec.running());
            EXPECT_EQ(aec.frame_bytes(), c.blockBytes);
            ASSERT_NE(aec.out_frame(), nullptr);
            EXPECT_EQ(aec.out_frame()->m_nSize, c.outBytes);
            EXPECT_EQ(aec.out_frame()->m_nLength, 0u);
        }
    }
}

TEST(AecOpen, ReopenReplacesInstanceAndOutputFrameAndEmptiesQueues) {
    aec_probe aec(8000, 3);
    ASSERT_EQ(aec.Open(), 1);
    push_blocks(aec, true, 2, 80);
    push_blocks(aec, false, 1, 80);
    ASSERT_EQ(push(aec, true, ramp(25)), 0);  // 50 bytes short of a block
    std::shared_ptr<qv_frame> firstOut = aec.out_frame();

    ASSERT_EQ(aec.Open(), 1);
    EXPECT_NE(aec.out_frame(), firstOut);
    EXPECT_EQ(firstOut.use_count(), 1);  // only this test holds the old frame now
    EXPECT_TRUE(aec.has_instance());
    EXPECT_EQ(aec.GetQueueFrameSamplesNum(true), 0u);
    EXPECT_EQ(aec.GetQueueFrameSamplesNum(false), 0u);
    EXPECT_EQ(aec.byte_count(true), 0u);
}

TEST(AecClose, AlwaysSucceedsAndKeepsBlockSizeAndOutputFrame) {
    aec_probe never(8000, 3);
    EXPECT_EQ(never.Close(), 1);
    EXPECT_EQ(never.Close(), 1);
    EXPECT_EQ(never.out_frame(), nullptr);

    aec_probe aec(8000, 3);
    ASSERT_EQ(aec.Open(), 1);
    push_blocks(aec, true, 3, 80);
    push_blocks(aec, false, 2, 80);
    ASSERT_EQ(push(aec, false, ramp(15)), 0);
    EXPECT_EQ(aec.byte_count(false), 30u);
    std::shared_ptr<qv_frame> out = aec.out_frame();
    EXPECT_EQ(aec.Close(), 1);
    EXPECT_FALSE(aec.has_instance());
    EXPECT_FALSE(aec.running());
    EXPECT_EQ(aec.GetQueueFrameSamplesNum(true), 0u);
    EXPECT_EQ(aec.GetQueueFrameSamplesNum(false), 0u);
    EXPECT_EQ(aec.byte_count(false), 0u);
    EXPECT_EQ(aec.frame_bytes(), 160u);
    EXPECT_EQ(aec.out_frame(), out);
    EXPECT_EQ(aec.Close(), 1);

    // Without an instance the entry points refuse and pairing does not reach the engine.
    std::vector<int16_t> pcm = ramp(160);
    std::shared_ptr<qv_frame> got;
    EXPECT_EQ(aec.DealEcho_BufferFarend(pcm.data(), 320), -1);
    EXPECT_EQ(aec.DealEcho_AiProcess(got, pcm.data(), 320), -2);
    push_blocks(aec, true, 1, 80);
    push_blocks(aec, false, 1, 80);
    EXPECT_EQ(aec.DealEchoAoAiFrameData(got), -2);
    EXPECT_EQ(got, nullptr);
}

TEST(AecLifecycle, StartAndStopOnlyToggleTheRunningFlag) {
    aec_probe aec(8000, 2);
    EXPECT_EQ(aec.Start(), 1);
    EXPECT_TRUE(aec.running());
    EXPECT_FALSE(aec.has_instance());
    EXPECT_EQ(aec.Stop(), 1);
    EXPECT_FALSE(aec.running());
    ASSERT_EQ(aec.Open(), 1);
    push_blocks(aec, true, 2, 80);
    EXPECT_EQ(aec.Stop(), 1);
    EXPECT_FALSE(aec.running());
    EXPECT_TRUE(aec.has_instance());
    EXPECT_EQ(aec.GetQueueFrameSamplesNum(true), 2u);
    EXPECT_EQ(aec.Start(), 1);
    EXPECT_TRUE(aec.running());
    EXPECT_EQ(aec.GetEchoMode(), 2);
    EXPECT_EQ(aec.GetSampleRate(), 8000);
}

// ---------------------------------------------------------------------------------------------
// Queues and block cutting

TEST(AecQueues, PushCutsEveryWholeBlockAndKeepsTheRest) {
    struct count_case {
        unsigned bytes;
        unsigned blocks;
        unsigned staged;
    };
    const count_case cases[] = {{0, 0, 0}, {1, 0, 1}, {159, 0, 159}, {160, 1, 0}, {479, 2, 159}, {480, 3, 0}};
    for (bool bAi : {true, false}) {
        for (const count_case& c : cases) {
            SCOPED_TRACE(std::string(bAi ? "near " : "far ") + std::to_string(c.bytes));
            aec_probe aec(8000, 3);
            std::vector<int16_t> pcm = ramp(240);
            EXPECT_EQ(aec.PushFrameSamplesData(bAi, pcm.data(), c.bytes), 0);  // before Open: kept nowhere
            EXPECT_EQ(aec.GetQueueFrameSamplesNum(bAi), 0u);
            ASSERT_EQ(aec.Open(), 1);
            EXPECT_EQ(aec.PushFrameSamplesData(bAi, pcm.data(), c.bytes), 0);
            EXPECT_EQ(aec.GetQueueFrameSamplesNum(bAi), c.blocks);
            EXPECT_EQ(aec.byte_count(bAi), c.staged);
            EXPECT_EQ(aec.GetFrameSamplesNum(bAi), 0u);  // no whole block ever waits as bytes
            EXPECT_EQ(aec.GetQueueFrameSamplesNum(!bAi), 0u);
        }
    }
}

TEST(AecQueues, BlocksCarryTheTimeOfTheirFirstSample) {
    for (bool bAi : {true, false}) {
        SCOPED_TRACE(bAi ? "near end" : "far end");
        aec_probe aec(8000, 3);
        ASSERT_EQ(aec.Open(), 1);
        const uint64_t t = 7'000'000;

        // 100 bytes cut nothing; 60 more (an odd split of samples included) make one block of
        // exactly those 160 bytes, stamped with the time of the first of them.
        std::vector<int16_t> pcm = ramp(80, 3);
        auto* bytes = reinterpret_cast<uint8_t*>(pcm.data());
        EXPECT_EQ(aec.PushFrameSamplesData(bAi, pcm.data(), 99, t), 0);
        EXPECT_EQ(aec.GetQueueFrameSamplesNum(bAi), 0u);
        EXPECT_EQ(aec.byte_count(bAi), 99u);
        std::vector<uint8_t> rest(bytes + 99, bytes + 160);
        EXPECT_EQ(aec.PushFrameSamplesData(bAi, reinterpret_cast<short*>(rest.data()), 61, t + 99'999), 0);
        EXPECT_EQ(aec.GetQueueFrameSamplesNum(bAi), 1u);
        EXPECT_EQ(aec.byte_count(bAi), 0u);
        std::shared_ptr<qv_media_frame> block = aec.PopFrameSamplesData(bAi);
        ASSERT_NE(block, nullptr);
        ASSERT_NE(block->m_spFrame, nullptr);
        ASSERT_NE(block->m_spInfo, nullptr);
        EXPECT_EQ(block->m_spFrame->m_nLength, 160u);
        EXPECT_EQ(block->m_spFrame->m_nSize, 160u);
        EXPECT_EQ(std::memcmp(block->m_spFrame->m_spBuffer.get(), pcm.data(), 160), 0);
        EXPECT_EQ(block->m_spInfo->v_Size, 80u);
        EXPECT_EQ(block->m_spInfo->v_TimeStamp, t);

        // 480 bytes: three blocks in order, 10 ms apart (a time far from where the last push
        // ended starts afresh from it).
        const uint64_t t2 = t + 5'000'000;
        std::vector<int16_t> three = ramp(240, 11);
        EXPECT_EQ(aec.PushFrameSamplesData(bAi, three.data(), 480, t2), 0);
        EXPECT_EQ(aec.GetQueueFrameSamplesNum(bAi), 3u);
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            block = aec.PopFrameSamplesData(bAi);
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(std::memcmp(block->m_spFrame->m_spBuffer.get(), three.data() + 80 * i, 160), 0);
            EXPECT_EQ(block->m_spInfo->v_TimeStamp, t2 + 10'000u * i);
        }

        // A push that begins close to where the last ended continues it: the card's samples
        // follow each other. A time 1.6 ms later than the line: a played buffer never plays
        // before its time (the far end takes it whole), a captured buffer was never captured
        // after it (the near end keeps the earlier line).
        std::vector<int16_t> one = ramp(80, 5);
        EXPECT_EQ(aec.PushFrameSamplesData(bAi, one.data(), 160, t2 + 30'000 + 1'600), 0);
        block = aec.PopFrameSamplesData(bAi);
        ASSERT_NE(block, nullptr);
        EXPECT_NEAR(static_cast<double>(block->m_spInfo->v_TimeStamp), static_cast<double>(t2 + 30'000 + (bAi ? 0 : 1'600)), 2.0);

        // Without a time the moment of the push stands for the first sample.
        const uint64_t before = qv::osal::get_tick_us64();
        push_blocks(aec, bAi, 1, 80);
        block = aec.PopFrameSamplesData(bAi);
        ASSERT_NE(block, nullptr);
        EXPECT_GE(block->m_spInfo->v_TimeStamp, before);
        EXPECT_LE(block->m_spInfo->v_TimeStamp, qv::osal::get_tick_us64());
    }
}

// Cards whose callbacks come in bursts: playback callbacks that fill several buffers at one
// moment (their times microseconds apart), capture callbacks that wait and then come together.
// A played buffer never plays before its time and a captured one was never captured after it,
// so every block is timed on the line through the first callback of each playback burst (the
// latest the times allow) and the earliest capture times; after the first second no block is
// more than 0.1 ms off it, where a line through the middle of the bursts is half a burst off.
TEST(AecQueues, BurstsOfCallbacksKeepEveryBlockOnTheEnvelopeOfTheirTimes) {
    struct burst_case {
        const char* name;
        bool bAi;
        unsigned frames;  // per callback
        unsigned burst;   // callbacks that come together
    };
    const burst_case cases[] = {
        {"playback, 12 x 160 frames at one moment every 240 ms", false, 160, 12},
        {"playback, 2 x 800 frames at one moment every 200 ms", false, 800, 2},
        {"capture, 5 x 320 frames waiting up to 160 ms", true, 320, 5},
        {"capture, regular 800 frames", true, 800, 1},
    };
    for (const burst_case& c : cases) {
        SCOPED_TRACE(c.name);
        aec_probe aec(8000, 3);
        ASSERT_EQ(aec.Open(), 1);
        const uint64_t t0 = 9'000'000;
        const std::vector<int16_t> pcm = ramp(c.frames, 7);
        uint64_t frame = 0, block = 0;
        double worstUs = 0.0;
        for (unsigned call = 0; frame < 4 * 8000; ++call) {
            const unsigned inBurst = call % c.burst;
            const uint64_t burstStart = frame - static_cast<uint64_t>(inBurst) * c.frames;
            // Playback: every callback of a burst at the moment the burst starts (+5 us each).
            // Capture: every callback of a burst at the time the last of them was captured.
            const uint64_t at = c.bAi ? t0 + (burstStart + static_cast<uint64_t>(c.burst - 1) * c.frames) * 125 +
                                            static_cast<uint64_t>(inBurst) * 5
                                      : t0 + burstStart * 125 + static_cast<uint64_t>(inBurst) * 5;
            ASSERT_EQ(aec.PushFrameSamplesData(c.bAi, const_cast<int16_t*>(pcm.data()), c.frames * 2, at), 0);
            frame += c.frames;
            while (aec.GetQueueFrameSamplesNum(c.bAi) > 0) {
                std::shared_ptr<qv_media_frame> b = aec.PopFrameSamplesData(c.bAi);
                ASSERT_NE(b, nullptr);
                const double expected = static_cast<double>(t0 + block * 10'000);
                if (block >= 100) worstUs = std::max(worstUs, std::fabs(static_cast<double>(b->m_spInfo->v_TimeStamp) - expected));
                ++block;
            }
        }
        EXPECT_GE(block, 390u);
        EXPECT_LE(worstUs, 100.0);
    }
}

TEST(AecQueues, PushOfNothingAndOfNoSamples) {
    log_capture log;
    aec_probe aec(16000, 3);
    ASSERT_EQ(aec.Open(), 1);
    short dummy = 0;
    EXPECT_EQ(aec.PushFrameSamplesData(true, &dummy, 0), 0);
    EXPECT_EQ(aec.PushFrameSamplesData(false, nullptr, 0), 0);
    // Null samples cannot be queued: reported as a failed enqueue, nothing changes.
    ASSERT_EQ(push(aec, true, ramp(165)), 0);
    EXPECT_EQ(aec.PushFrameSamplesData(true, nullptr, 64), -3);
    EXPECT_EQ(log.count(QV_LOG_LEVEL_ERROR, "PushFrameSamplesData",
                        "qv_aec: m_AiDataQueue enqueue_bulk Failed"),
              1u);
    EXPECT_EQ(aec.GetQueueFrameSamplesNum(true), 1u);
    EXPECT_EQ(aec.byte_count(true), 10u);
    EXPECT_EQ(aec.PushFrameSamplesData(false, nullptr, 2), -3);
    EXPECT_EQ(log.count(QV_LOG_LEVEL_ERROR, "PushFrameSamplesData",
                        "qv_aec: m_AoDataQueue enqueue_bulk Failed"),
              1u);
}

TEST(AecQueues, PopFromAnEmptyQueue) {
    log_capture log;
    aec_probe aec(8000, 3);
    EXPECT_EQ(aec.PopFrameSamplesData(true), nullptr);
    EXPECT_EQ(aec.PopFrameSamplesData(false), nullptr);
    EXPECT_EQ(log.count(QV_LOG_LEVEL_ERROR, "PopFrameSamplesData",
                        "qv_aec: mm_AiFrameQueue try_dequeue_bulk Failed"),
              1u);
    EXPECT_EQ(log.count(QV_LOG_LEVEL_ERROR, "PopFrameSamplesData",
                        "qv_aec: mm_AoFrameQueue try_dequeue_bulk Failed"),
              1u);
}

TEST(AecQueues, DataResetEmptiesAllFourQueues) {
    aec_probe aec(8000, 3);
    ASSERT_EQ(aec.Open(), 1);
    push_blocks(aec, true, 4, 80);
    push_blocks(aec, false, 3, 80);
    ASSERT_EQ(push(aec, true, ramp(70)), 0);
    ASSERT_EQ(push(aec, false, ramp(3)), 0);
    EXPECT_EQ(aec.DataReset(), 0);
    EXPECT_EQ(aec.GetQueueFrameSamplesNum(true), 0u);
    EXPECT_EQ(aec.GetQueueFrameSamplesNum(false), 0u);
    EXPECT_EQ(aec.byte_count(true), 0u);
    EXPECT_EQ(aec.byte_count(false), 0u);
    EXPECT_EQ(aec.GetPendingNearBytes(), 0u);
    EXPECT_EQ(aec.DataReset(), 0);
    // What comes after the reset is kept.
    push_blocks(aec, true, 1, 80);
    push_blocks(aec, false, 2, 80);
    EXPECT_EQ(aec.GetQueueFrameSamplesNum(true), 1u);
    EXPECT_EQ(aec.GetQueueFrameSamplesNum(false), 2u);

    // The far end alone (the playback side starting again after silence).
    aec.ResetFarEnd();
    EXPECT_EQ(aec.GetQueueFrameSamplesNum(false), 0u);
    EXPECT_EQ(aec.GetQueueFrameSamplesNum(true), 1u);
}

// Both sides keep at most 500 ms; the oldest beyond go and are counted.
TEST(AecQueues, BothSidesAreBoundedTo500Ms) {
    log_capture log;
    aec_probe aec(8000, 3);
    ASSERT_EQ(aec.Open(), 1);
    const uint64_t t = 1'000'000;
    // 120 s of playback while the capture side does not run: at most 500 ms wait, the oldest
    // go (counted, logged once a second at most).
    std::vector<int16_t> buffer = ramp(800);
    for (unsigned k = 0; k < 1200; ++k) {
        ASSERT_EQ(aec.DealEcho_BufferFarend(buffer.data(), 1600, t + k * 100'000ull), 0);
        ASSERT_LE(aec.GetQueueFrameSamplesNum(false), 50u);
    }
    EXPECT_EQ(aec.GetQueueFrameSamplesNum(false), 50u);
    EXPECT_EQ(aec.GetStats().v_FarDropped, 12000u - 50u);
    EXPECT_EQ(log.count(QV_LOG_LEVEL_WARN, "PushFrameSamplesData",
                        "qv_aec: far end beyond 500 ms, oldest block dropped (1 so far)"),
              1u);
    // The newest 500 ms are the ones kept.
    std::shared_ptr<qv_media_frame> newest = aec.PopFrameSamplesData(false);
    ASSERT_NE(newest, nullptr);
    EXPECT_NEAR(static_cast<double>(newest->m_spInfo->v_TimeStamp), static_cast<double>(t + 1195 * 100'000ull), 2.0);
    EXPECT_EQ(aec.GetQueueFrameSamplesNum(false), 49u);

    // Near-end blocks beyond 500 ms (pushed without pairing) drop the oldest, counted, and the
    // capture path learns how many of its 20 ms frames went.
    for (unsigned k = 0; k < 6; ++k) {
        ASSERT_EQ(aec.PushFrameSamplesData(true, buffer.data(), 1600, t + k * 100'000ull), 0);
    }
    EXPECT_EQ(aec.GetQueueFrameSamplesNum(true), 50u);
    EXPECT_EQ(aec.GetStats().v_NearDropped, 10u);
    EXPECT_EQ(aec.TakeDroppedNearFrames(160), 5u);
    EXPECT_EQ(aec.TakeDroppedNearFrames(160), 0u);
    EXPECT_EQ(log.count(QV_LOG_LEVEL_WARN, "PushFrameSamplesData",
                        "qv_aec: near end beyond 500 ms, oldest block dropped (1 so far)"),
              1u);

    // The next pairing trims the far end to the newest 500 ms.
    std::shared_ptr<qv_frame> out;
    ASSERT_EQ(aec.DealEchoAoAiFrameData(out), 0);
    EXPECT_LE(aec.GetQueueFrameSamplesNum(false), 50u);
    EXPECT_EQ(aec.GetStats().v_FarDropped, 12000u - 50u);
}

// ---------------------------------------------------------------------------------------------
// Pairing

TEST(AecPairing, DelayIsTheTimeDifferenceInWholeMillisecondsClamped) {
    struct delay_case {
        uint64_t nearUs;
        uint64_t farUs;
        int16_t delay;
    };
    const uint64_t t = 10'000'000;
    const delay_case cases[] = {
        {t + 30'900, t, 30},  {t, t, 0},           {t + 999, t, 0},       {t, t + 999, 0},
        {t, t + 1'000, -1},   {t, t + 30'900, -30}, {t + 500'999, t, 500}, {t + 501'000, t, 500},
        {t - 2'000'000, t, -500}, {t + 2'000'000, t, 500}, {t, t + 500'000, -500},
    };
    for (const delay_case& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int64_t>(c.nearUs - c.farUs)) + " us");
        EXPECT_EQ(aec_pair_delay_ms(c.nearUs, c.farUs), c.delay);
    }
}

TEST(AecPairing, NoNearEndBlockReturns2) {
    log_capture log;
    aec_probe aec(8000, 3);
    ASSERT_EQ(aec.Open(), 1);
    std::vector<int16_t> pcm = ramp(50);
    std::shared_ptr<qv_frame> out;
    EXPECT_EQ(aec.DealEcho_AiProcess(out, pcm.data(), 100), 2);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(log.count(QV_LOG_LEVEL_ERROR, "DealEchoAoAiFrameData", "qv_aec:vl_AiSamplesNum:0 error!"),
              1u);
    EXPECT_EQ(aec.byte_count(true), 100u);  // waits for the next push
    EXPECT_EQ(aec.GetPendingNearBytes(), 100u);
}

TEST(AecPairing, AtMostTenBlocksPerCall) {
    aec_probe aec(16000, 3);
    ASSERT_EQ(aec.Open(), 1);
    push_blocks(aec, false, 12, 160);
    push_blocks(aec, true, 12, 160);
    std::shared_ptr<qv_frame> out;
    ASSERT_EQ(aec.DealEchoAoAiFrameData(out), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->m_nLength, 3200u);
    EXPECT_EQ(out->m_nSize, 9600u);
    EXPECT_EQ(aec.GetQueueFrameSamplesNum(true), 2u);
    EXPECT_EQ(aec.GetQueueFrameSamplesNum(false), 2u);
    ASSERT_EQ(aec.DealEchoAoAiFrameData(out), 0);
    EXPECT_EQ(out->m_nLength, 640u);
    EXPECT_EQ(aec.GetQueueFrameSamplesNum(true), 0u);
    EXPECT_EQ(aec.GetQueueFrameSamplesNum(false), 0u);
    EXPECT_EQ(aec.GetStats().v_Paired, 12u);
    EXPECT_EQ(aec.GetStats().v_Unpaired, 0u);
}

// The cleaned audio is the engine's own output for the aligned pairs, in order: each near-end
// block goes with the far-end block that was playing when it was captured, that far-end block
// handed over just before it, the delay hint taken from the two times; a near-end block
// captured before the far end began is processed against silence, far-end blocks that played
// before the near end began are never used.
TEST(AecPairing, OutputIsTheEnginesOutputForTheAlignedPairs) {
    const unsigned calls = 40;  // 4 s of audio, long enough for the engine to adapt
    const unsigned blocks = calls * 10;
    const uint64_t t = 50'000'000;
    // The capture clock's grid against the playback clock's: constant through a run, as the
    // two clocks of a card are.
    const int64_t offsetsUs[] = {0, 3'700, 9'999};
    const unsigned farLead = 7;    // far-end blocks that played before the near end began
    const unsigned nearLead = 13;  // near-end blocks captured before the far end began
    for (e_echo_canceller kind : {ECHO_CANCELLER_AECM, ECHO_CANCELLER_APM}) {
        for (unsigned short rate : {8000, 16000}) {
          for (int64_t offsetUs : offsetsUs) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, engine " + std::to_string(kind) + ", offset " +
                         std::to_string(offsetUs) + " us");
            const unsigned n = rate / 100;
            // Far end: noise. Near end: the far end three blocks later at half level, plus noise.
            std::vector<std::vector<int16_t>> far, near;
            for (unsigned i = 0; i < blocks + farLead; ++i) far.push_back(noise_block(n, 10 + i));
            for (unsigned i = 0; i < blocks; ++i) {
                near.push_back(noise_block(n, 100000 + i));
                for (std::size_t k = 0; k < n; ++k) {
                    const int echo = i >= 3 + nearLead ? far[i + farLead - nearLead - 3][k] / 2 : 0;
                    near[i][k] = static_cast<int16_t>(near[i][k] / 64 + echo);
                }
            }
            // The first farLead far-end blocks played a second before the near end began; the
            // rest play from t + nearLead x 10 ms. Near block i is captured at t + i x 10 ms +
            // offset: near block i >= nearLead pairs with far block i - nearLead + farLead.
            auto farUs = [&](unsigned j) {
                return j < farLead ? t - 1'000'000 + j * 10'000ull
                                   : t + (nearLead + j - farLead) * 10'000ull;
            };
            auto nearUs = [&](unsigned i) { return t + i * 10'000ull + static_cast<uint64_t>(offsetUs); };

            aec_probe aec(rate, 3, kind);
            ASSERT_EQ(aec.Open(), 1);
            std::vector<int16_t> cleaned;
            unsigned nextFar = 0;
            for (unsigned c = 0; c < calls; ++c) {
                // The far end arrives ahead of its playing, as from a playback callback.
                while (nextFar < far.size() && farUs(nextFar) < nearUs(c * 10 + 9) + 30'000) {
                    aec.plant_block(false, far[nextFar], farUs(nextFar));
                    ++nextFar;
                }
                for (unsigned i = c * 10; i < c * 10 + 10; ++i) aec.plant_block(true, near[i], nearUs(i));
                std::shared_ptr<qv_frame> out;
                ASSERT_EQ(aec.DealEchoAoAiFrameData(out), 0);
                ASSERT_NE(out, nullptr);
                ASSERT_EQ(out->m_nLength, 10 * n * 2);
                const auto* samples = reinterpret_cast<const int16_t*>(out->m_spBuffer.get());
                cleaned.insert(cleaned.end(), samples, samples + 10 * n);
            }
            EXPECT_EQ(aec.GetStats().v_Unpaired, nearLead);
            EXPECT_EQ(aec.GetStats().v_Paired, blocks - nearLead);

            // The engine driven directly with the same pairs and hints.
            std::vector<int16_t> expected(blocks * n);
            const std::vector<int16_t> silence(n, 0);
            std::shared_ptr<void> aecm;
            apm_engine apm;
            if (kind == ECHO_CANCELLER_AECM) {
                aecm = std::shared_ptr<void>(WebRtcAecm_Create(), WebRtcAecm_Free);
                ASSERT_EQ(WebRtcAecm_Init(aecm.get(), rate), 0);
                ASSERT_EQ(WebRtcAecm_set_config(aecm.get(), AecmConfig{1, 3}), 0);
            } else {
                ASSERT_EQ(apm_create(rate, 3, apm), 0);
            }
            for (unsigned i = 0; i < blocks; ++i) {
                const bool paired = i >= nearLead;
                const int16_t* f = paired ? far[i - nearLead + farLead].data() : silence.data();
                const int16_t delay = paired ? static_cast<int16_t>(offsetUs / 1000) : 0;
                if (kind == ECHO_CANCELLER_AECM) {
                    ASSERT_EQ(WebRtcAecm_BufferFarend(aecm.get(), f, n), 0);
                    WebRtcAecm_Process(aecm.get(), near[i].data(), nullptr, expected.data() + i * n, n,
                                       delay);
                } else {
                    ASSERT_EQ(apm_process(apm, f, near[i].data(), expected.data() + i * n, n, rate, delay), 0);
                }
            }
            EXPECT_TRUE(cleaned == expected);
          }
        }
    }
}

TEST(AecEntryPoints, FarEndThenNearEndHandsOutEveryNearEndBlock) {
    aec_probe aec(8000, 3);
    std::vector<int16_t> pcm = ramp(800);
    std::shared_ptr<qv_frame> out;
    EXPECT_EQ(aec.DealEcho_BufferFarend(pcm.data(), 1600), -1);  // before Open
    EXPECT_EQ(aec.DealEcho_AiProcess(out, pcm.data(), 1600), -2);
    ASSERT_EQ(aec.Open(), 1);
    EXPECT_EQ(aec.DealEcho_BufferFarend(nullptr, 1600), -1);
    EXPECT_EQ(aec.DealEcho_AiProcess(out, nullptr, 1600), -2);

    // Six far-end blocks played from t; ten near-end blocks captured from t: six pair, four
    // are processed against silence, and all ten come out.
    const uint64_t t = 3'000'000;
    EXPECT_EQ(aec.DealEcho_BufferFarend(pcm.data(), 1000, t), 0);
    EXPECT_EQ(aec.GetQueueFrameSamplesNum(false), 6u);
    EXPECT_EQ(aec.DealEcho_AiProcess(out, pcm.data(), 1600, t + 2'000), 0);
    ASSERT_EQ(out, aec.out_frame());
    EXPECT_EQ(out->m_nLength, 1600u);
    EXPECT_EQ(aec.GetQueueFrameSamplesNum(true), 0u);
    EXPECT_EQ(aec.GetQueueFrameSamplesNum(false), 0u);
    EXPECT_EQ(aec.GetStats().v_Paired, 6u);
    EXPECT_EQ(aec.GetStats().v_Unpaired, 4u);

    // Far-end audio that played before the near end was captured is never used.
    EXPECT_EQ(aec.DealEcho_BufferFarend(pcm.data(), 1600, t + 1'000'000), 0);
    EXPECT_EQ(aec.DealEcho_AiProcess(out, pcm.data(), 800, t + 1'050'000), 0);
    EXPECT_EQ(out->m_nLength, 800u);
    EXPECT_EQ(aec.GetStats().v_Paired, 11u);
    EXPECT_EQ(aec.GetQueueFrameSamplesNum(false), 0u);
}
