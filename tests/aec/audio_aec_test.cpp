// The echo canceller engine: lifecycle, block cutting, pairing, results and failure handling,
// run against the real AECM.
#include <qv/media/qv_audio_aec.h>
#include <qv/media/qv_platform.h>

#include "aec/aecm_api.h"
#include "aec/audio_aec_queues.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace qv::media;
using qv::test::log_capture;

namespace {

// Reads the canceller's state and plants queue contents that public calls cannot produce.
class aec_probe : public qv_audio_aec {
public:
    using qv_audio_aec::qv_audio_aec;

    bool running() const { return m_bRunning; }
    bool has_instance() const { return m_spAecm != nullptr; }
    uint32_t frame_bytes() const { return m_nFrameBytes; }
    std::shared_ptr<qv_frame> out_frame() const { return m_spOutFrame; }

    std::size_t byte_count(bool bAi) {
        return (bAi ? m_upQueues->m_AiDataQueue : m_upQueues->m_AoDataQueue).size_approx();
    }
    // Bytes straight into a byte queue, without cutting.
    void plant_bytes(bool bAi, std::size_t n) {
        std::vector<uint8_t> bytes(n, 0x11);
        (bAi ? m_upQueues->m_AiDataQueue : m_upQueues->m_AoDataQueue).enqueue_bulk(bytes.data(), n);
    }
    // A block straight into a block queue, with the given samples and cut time.
    void plant_block(bool bAi, const std::vector<int16_t>& samples, uint64_t cutUs) {
        auto block = std::make_shared<qv_media_frame>();
        block->m_spFrame = std::make_shared<qv_frame>();
        const unsigned bytes = static_cast<unsigned>(samples.size() * 2);
        block->m_spFrame->Resize(bytes);
        std::memcpy(block->m_spFrame->m_spBuffer.get(), samples.data(), bytes);
        block->m_spFrame->m_nLength = bytes;
        block->m_spInfo = std::make_shared<t_media_frame_info>();
        block->m_spInfo->v_TimeStamp = cutUs;
        blocks(bAi).enqueue(std::move(block));
    }
    void plant_missing_block(bool bAi) { blocks(bAi).enqueue(nullptr); }

private:
    moodycamel::ConcurrentQueue<std::shared_ptr<qv_media_frame>>& blocks(bool bAi) {
        return bAi ? m_upQueues->mm_AiFrameQueue : m_upQueues->mm_AoFrameQueue;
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

TEST(AecOpen, RefusesWhatAecmCannotDo) {
    struct refusal {
        unsigned short rate;
        short mode;
        const char* message;
    };
    const refusal cases[] = {
        {44100, 3, "qv_aec aec param error!sampleRate:44100 ->8k or 16k"},
        {0, 3, "qv_aec aec param error!sampleRate:0 ->8k or 16k"},
        {8000, 5, "qv_aec Vad_set_mode failed!"},
        {16000, -1, "qv_aec Vad_set_mode failed!"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, mode " + std::to_string(c.mode));
        log_capture log;
        aec_probe aec(c.rate, c.mode);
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
    for (const rate_case& c : cases) {
        SCOPED_TRACE(c.rate);
        log_capture log;
        aec_probe aec(c.rate, 3);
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

TEST(AecOpen, ReopenReplacesInstanceAndOutputFrameAndEmptiesQueues) {
    aec_probe aec(8000, 3);
    ASSERT_EQ(aec.Open(), 1);
    push_blocks(aec, true, 2, 80);
    push_blocks(aec, false, 1, 80);
    aec.plant_bytes(true, 50);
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
    aec.plant_bytes(false, 30);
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

    // Without an instance the entry points refuse and pairing does not reach AECM.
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

TEST(AecQueues, WholeBlocksWaitingAsBytes) {
    struct count_case {
        std::size_t bytes;
        unsigned blocks;
    };
    const count_case cases[] = {{0, 0}, {159, 0}, {160, 1}, {479, 2}, {480, 3}};
    for (bool bAi : {true, false}) {
        for (const count_case& c : cases) {
            SCOPED_TRACE(std::string(bAi ? "near " : "far ") + std::to_string(c.bytes));
            aec_probe aec(8000, 3);
            aec.plant_bytes(bAi, c.bytes);
            EXPECT_EQ(aec.GetFrameSamplesNum(bAi), 0u);  // no block size before Open
            ASSERT_EQ(aec.Open(), 1);                    // Open empties the queues
            aec.plant_bytes(bAi, c.bytes);
            EXPECT_EQ(aec.GetFrameSamplesNum(bAi), c.blocks);
            EXPECT_EQ(aec.GetFrameSamplesNum(!bAi), 0u);
        }
    }
}

TEST(AecQueues, PushCutsWholeBlocksStampedWhenCut) {
    for (bool bAi : {true, false}) {
        SCOPED_TRACE(bAi ? "near end" : "far end");
        aec_probe aec(8000, 3);
        ASSERT_EQ(aec.Open(), 1);

        // 100 bytes cut nothing; 60 more make one block of exactly those 160 bytes.
        std::vector<int16_t> pcm = ramp(80, 3);
        EXPECT_EQ(aec.PushFrameSamplesData(bAi, pcm.data(), 100), 0);
        EXPECT_EQ(aec.GetQueueFrameSamplesNum(bAi), 0u);
        EXPECT_EQ(aec.byte_count(bAi), 100u);
        const uint64_t before = qv::osal::get_tick_us64();
        EXPECT_EQ(aec.PushFrameSamplesData(bAi, pcm.data() + 50, 60), 0);
        const uint64_t after = qv::osal::get_tick_us64();
        EXPECT_EQ(aec.GetQueueFrameSamplesNum(bAi), 1u);
        EXPECT_EQ(aec.GetQueueFrameSamplesNum(!bAi), 0u);
        EXPECT_EQ(aec.byte_count(bAi), 0u);
        std::shared_ptr<qv_media_frame> block = aec.PopFrameSamplesData(bAi);
        ASSERT_NE(block, nullptr);
        ASSERT_NE(block->m_spFrame, nullptr);
        ASSERT_NE(block->m_spInfo, nullptr);
        EXPECT_EQ(block->m_spFrame->m_nLength, 160u);
        EXPECT_EQ(block->m_spFrame->m_nSize, 160u);
        EXPECT_EQ(std::memcmp(block->m_spFrame->m_spBuffer.get(), pcm.data(), 160), 0);
        EXPECT_EQ(block->m_spInfo->v_Size, 80u);
        EXPECT_GE(block->m_spInfo->v_TimeStamp, before);
        EXPECT_LE(block->m_spInfo->v_TimeStamp, after);
        const t_media_frame_info defaults;
        EXPECT_EQ(block->m_spInfo->v_Width, defaults.v_Width);
        EXPECT_EQ(block->m_spInfo->v_Channel, defaults.v_Channel);
        EXPECT_EQ(block->m_spInfo->v_Command, defaults.v_Command);

        // 480 bytes: three blocks in order, each stamped as it was cut.
        std::vector<int16_t> three = ramp(240, 11);
        const uint64_t t0 = qv::osal::get_tick_us64();
        EXPECT_EQ(aec.PushFrameSamplesData(bAi, three.data(), 480), 0);
        const uint64_t t1 = qv::osal::get_tick_us64();
        EXPECT_EQ(aec.GetQueueFrameSamplesNum(bAi), 3u);
        uint64_t previous = t0;
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            block = aec.PopFrameSamplesData(bAi);
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(std::memcmp(block->m_spFrame->m_spBuffer.get(), three.data() + 80 * i, 160), 0);
            EXPECT_GE(block->m_spInfo->v_TimeStamp, previous);
            EXPECT_LE(block->m_spInfo->v_TimeStamp, t1);
            previous = block->m_spInfo->v_TimeStamp;
        }
    }
}

TEST(AecQueues, PushOfNothingAndOfNoSamples) {
    log_capture log;
    aec_probe aec(16000, 3);
    ASSERT_EQ(aec.Open(), 1);
    short dummy = 0;
    EXPECT_EQ(aec.PushFrameSamplesData(true, &dummy, 0), 0);
    EXPECT_EQ(aec.PushFrameSamplesData(false, nullptr, 0), 0);
    // Null samples cannot be queued: reported like a failed enqueue, the waiting block still cut.
    aec.plant_bytes(true, 330);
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
    aec.plant_bytes(true, 1000);  // more than the discard buffer holds at once
    aec.plant_bytes(false, 7);
    EXPECT_EQ(aec.DataReset(), 0);
    EXPECT_EQ(aec.GetQueueFrameSamplesNum(true), 0u);
    EXPECT_EQ(aec.GetQueueFrameSamplesNum(false), 0u);
    EXPECT_EQ(aec.byte_count(true), 0u);
    EXPECT_EQ(aec.byte_count(false), 0u);
    EXPECT_EQ(aec.DataReset(), 0);
}

// ---------------------------------------------------------------------------------------------
// Pairing

TEST(AecPairing, DelayIsTheCutTimeDifferenceInWholeMillisecondsClamped) {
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
}

TEST(AecPairing, NoFarEndBlockReturns3AndKeepsTheNearEndBlocks) {
    aec_probe aec(8000, 3);
    ASSERT_EQ(aec.Open(), 1);
    std::shared_ptr<qv_frame> out;
    std::vector<int16_t> pcm = ramp(800);
    // 250 bytes: one block cut, the other 90 bytes dropped.
    EXPECT_EQ(aec.DealEcho_AiProcess(out, pcm.data(), 250), 3);
    EXPECT_EQ(aec.GetQueueFrameSamplesNum(true), 1u);
    EXPECT_EQ(aec.byte_count(true), 0u);
    for (int call = 0; call < 3; ++call) {
        SCOPED_TRACE(call);
        EXPECT_EQ(aec.DealEcho_AiProcess(out, pcm.data(), 1600), 3);
        EXPECT_EQ(aec.GetQueueFrameSamplesNum(true), 1u + 10u * (call + 1));
    }
    EXPECT_EQ(out, nullptr);
}

TEST(AecPairing, SurplusNearEndBytesAreDroppedBeforePairing) {
    struct surplus_case {
        unsigned nearBlocks;
        unsigned farBlocks;
        std::size_t uncut;
        std::size_t uncutLeft;  // (near - far - 2) x 2 x 160 bytes are dropped
    };
    const surplus_case cases[] = {
        {5, 2, 400, 80},  // 320 dropped
        {4, 2, 100, 100},
        {8, 2, 2000, 720},  // 1280 dropped
        {5, 2, 100, 0},
    };
    for (const surplus_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.nearBlocks) + " near, " + std::to_string(c.farBlocks) + " far");
        aec_probe aec(8000, 3);
        ASSERT_EQ(aec.Open(), 1);
        push_blocks(aec, true, c.nearBlocks, 80);
        push_blocks(aec, false, c.farBlocks, 80);
        aec.plant_bytes(true, c.uncut);
        std::shared_ptr<qv_frame> out;
        ASSERT_EQ(aec.DealEchoAoAiFrameData(out), 0);
        ASSERT_EQ(out, aec.out_frame());
        EXPECT_EQ(out->m_nLength, c.farBlocks * 160u);
        EXPECT_EQ(out->m_nSize, 4800u);
        EXPECT_EQ(aec.GetQueueFrameSamplesNum(true), c.nearBlocks - c.farBlocks);
        EXPECT_EQ(aec.GetQueueFrameSamplesNum(false), 0u);
        EXPECT_EQ(aec.byte_count(true), c.uncutLeft);
    }
}

TEST(AecPairing, AtMostTenPairsPerCall) {
    aec_probe aec(16000, 3);
    ASSERT_EQ(aec.Open(), 1);
    push_blocks(aec, true, 12, 160);
    push_blocks(aec, false, 12, 160);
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
}

// The cleaned audio is AECM's own output for the pairs in order, each far-end block handed over
// just before its near-end partner, with the delay taken from the cut times.
TEST(AecPairing, OutputIsAecmsOutputForThePairsInOrder) {
    const unsigned calls = 40;  // 4 s of audio, long enough for AECM to adapt
    const unsigned blocks = calls * 10;
    const uint64_t t = 50'000'000;
    const int64_t offsetsUs[] = {30'900, 400, -7'999, 2'000'000, -2'000'000, 12'001};
    const int16_t delays[] = {30, 0, -7, 500, -500, 12};
    for (unsigned short rate : {8000, 16000}) {
        SCOPED_TRACE(rate);
        const unsigned n = rate / 100;
        // Far end: noise. Near end: the far end three blocks later at half level, plus noise.
        std::vector<std::vector<int16_t>> far, near;
        for (unsigned i = 0; i < blocks; ++i) {
            far.push_back(noise_block(n, 10 + i));
            near.push_back(noise_block(n, 100000 + i));
            for (std::size_t k = 0; k < n; ++k) {
                const int echo = i >= 3 ? far[i - 3][k] / 2 : 0;
                near[i][k] = static_cast<int16_t>(near[i][k] / 64 + echo);
            }
        }

        aec_probe aec(rate, 3);
        ASSERT_EQ(aec.Open(), 1);
        std::vector<int16_t> cleaned;
        for (unsigned c = 0; c < calls; ++c) {
            for (unsigned i = c * 10; i < c * 10 + 10; ++i) {
                aec.plant_block(false, far[i], t + i * 10'000);
                aec.plant_block(true, near[i], t + i * 10'000 + offsetsUs[i % 6]);
            }
            std::shared_ptr<qv_frame> out;
            ASSERT_EQ(aec.DealEchoAoAiFrameData(out), 0);
            ASSERT_NE(out, nullptr);
            ASSERT_EQ(out->m_nLength, 10 * n * 2);
            const auto* samples = reinterpret_cast<const int16_t*>(out->m_spBuffer.get());
            cleaned.insert(cleaned.end(), samples, samples + 10 * n);
        }

        std::shared_ptr<void> direct(WebRtcAecm_Create(), WebRtcAecm_Free);
        ASSERT_EQ(WebRtcAecm_Init(direct.get(), rate), 0);
        ASSERT_EQ(WebRtcAecm_set_config(direct.get(), AecmConfig{1, 3}), 0);
        std::vector<int16_t> expected(blocks * n);
        for (unsigned i = 0; i < blocks; ++i) {
            ASSERT_EQ(WebRtcAecm_BufferFarend(direct.get(), far[i].data(), n), 0);
            WebRtcAecm_Process(direct.get(), near[i].data(), nullptr, expected.data() + i * n, n,
                               delays[i % 6]);
        }
        EXPECT_TRUE(cleaned == expected);
    }
}

TEST(AecPairing, MissingBlockFailsWithMinus2AndEmptiesTheQueues) {
    for (bool missingFar : {true, false}) {
        SCOPED_TRACE(missingFar ? "far block missing" : "near block missing");
        log_capture log;
        aec_probe aec(8000, 3);
        ASSERT_EQ(aec.Open(), 1);
        // A first success leaves cleaned bytes in the output frame.
        push_blocks(aec, true, 1, 80);
        push_blocks(aec, false, 1, 80);
        std::shared_ptr<qv_frame> first;
        ASSERT_EQ(aec.DealEchoAoAiFrameData(first), 0);
        ASSERT_EQ(first->m_nLength, 160u);

        if (missingFar) {
            aec.plant_missing_block(false);
            push_blocks(aec, true, 2, 80);
        } else {
            aec.plant_missing_block(true);
            push_blocks(aec, false, 2, 80);
            push_blocks(aec, true, 1, 80);
        }
        aec.plant_bytes(true, 20);
        aec.plant_bytes(false, 20);
        std::shared_ptr<qv_frame> out;
        EXPECT_EQ(aec.DealEchoAoAiFrameData(out), -2);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(first->m_nLength, 0u);
        EXPECT_EQ(log.count(QV_LOG_LEVEL_ERROR, "DealEchoAoAiFrameData", "qv_aec: deal error:-2"), 1u);
        EXPECT_EQ(aec.GetQueueFrameSamplesNum(true), 0u);
        EXPECT_EQ(aec.GetQueueFrameSamplesNum(false), 0u);
        EXPECT_EQ(aec.byte_count(true), 0u);
        EXPECT_EQ(aec.byte_count(false), 0u);
    }
}

TEST(AecPairing, RefusedFarEndBlockReturnsAecmsCodeAndEmptiesTheQueues) {
    // What AECM says to a far-end block of 50 samples.
    std::shared_ptr<void> direct(WebRtcAecm_Create(), WebRtcAecm_Free);
    ASSERT_EQ(WebRtcAecm_Init(direct.get(), 8000), 0);
    const std::vector<int16_t> odd = ramp(50);
    const int32_t refusal = WebRtcAecm_BufferFarend(direct.get(), odd.data(), odd.size());
    ASSERT_NE(refusal, 0);

    log_capture log;
    aec_probe aec(8000, 3);
    ASSERT_EQ(aec.Open(), 1);
    push_blocks(aec, true, 1, 80);
    push_blocks(aec, false, 1, 80);
    std::shared_ptr<qv_frame> first;
    ASSERT_EQ(aec.DealEchoAoAiFrameData(first), 0);

    aec.plant_block(false, odd, qv::osal::get_tick_us64());
    push_blocks(aec, false, 2, 80);
    push_blocks(aec, true, 3, 80);
    std::shared_ptr<qv_frame> out;
    EXPECT_EQ(aec.DealEchoAoAiFrameData(out), refusal);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(first->m_nLength, 0u);
    EXPECT_EQ(log.count(QV_LOG_LEVEL_ERROR, "DealEchoAoAiFrameData",
                        "qv_aec: deal error:" + std::to_string(refusal)),
              1u);
    EXPECT_EQ(aec.GetQueueFrameSamplesNum(true), 0u);
    EXPECT_EQ(aec.GetQueueFrameSamplesNum(false), 0u);
}

TEST(AecEntryPoints, FarEndThenNearEndPairsAndHandsOutCleanedAudio) {
    aec_probe aec(8000, 3);
    std::vector<int16_t> pcm = ramp(800);
    std::shared_ptr<qv_frame> out;
    EXPECT_EQ(aec.DealEcho_BufferFarend(pcm.data(), 1600), -1);  // before Open
    EXPECT_EQ(aec.DealEcho_AiProcess(out, pcm.data(), 1600), -2);
    ASSERT_EQ(aec.Open(), 1);
    EXPECT_EQ(aec.DealEcho_BufferFarend(nullptr, 1600), -1);
    EXPECT_EQ(aec.DealEcho_AiProcess(out, nullptr, 1600), -2);

    EXPECT_EQ(aec.DealEcho_BufferFarend(pcm.data(), 1000), 0);
    EXPECT_EQ(aec.GetQueueFrameSamplesNum(false), 6u);
    EXPECT_EQ(aec.DealEcho_AiProcess(out, pcm.data(), 1600), 0);
    ASSERT_EQ(out, aec.out_frame());
    EXPECT_EQ(out->m_nLength, 960u);  // as many bytes as near-end blocks were paired
    EXPECT_EQ(aec.GetQueueFrameSamplesNum(true), 4u);
    EXPECT_EQ(aec.GetQueueFrameSamplesNum(false), 0u);
}
