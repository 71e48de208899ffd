// The echo canceller: lifecycle, the two rings, block cutting, aligned pairing and the engine
// calls (AECM or the audio processing module).
#include <qv/media/qv_audio_aec.h>
#include <qv/media/qv_platform.h>

#include "aec/aecm_api.h"
#include "aec/apm_engine.h"
#include "aec/audio_aec_queues.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace qv {
namespace media {

namespace {

constexpr unsigned kMaxPairsPerCall = 10;
constexpr unsigned kOutFrameBlocks = 30;
constexpr uint32_t kStatsPeriodTicks = 500;  // ticks of 10 ms: 5 s
constexpr uint32_t kRateLimitTicks = 100;    // 1 s

// True once per `period` ticks of 10 ms (the first call included).
bool due(uint32_t& lastTick, uint32_t period) {
    const uint32_t tick = qv::osal::get_tickcount32(10);
    if (lastTick != 0 && tick - lastTick < period) return false;
    lastTick = tick == 0 ? 1 : tick;
    return true;
}

}  // namespace

qv_audio_aec::qv_audio_aec(unsigned short sampleRate, short echoMode)
    : qv_audio_aec(sampleRate, echoMode, ECHO_CANCELLER_AECM) {}

qv_audio_aec::qv_audio_aec(unsigned short sampleRate, short echoMode, e_echo_canceller kind)
    : m_bRunning(false),
      m_nSampleBytes(2),
      m_nSampleRate(sampleRate),
      m_stAecmConfig{1, echoMode},
      m_nFrameBytes(0),
      m_upQueues(new t_queues()),
      m_eCanceller(kind) {
    QV_LOG_AS(QV_LOG_LEVEL_INFO, "qv_audio_aec", "qv_aec cfg:sampleRate:%u,echoMode:%d",
              static_cast<unsigned>(sampleRate), static_cast<int>(echoMode));
}

qv_audio_aec::~qv_audio_aec() {
    m_spAecm.reset();
    m_spApm.reset();
    m_spOutFrame.reset();
    // the rings go with m_upQueues
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

int qv_audio_aec::Open() {
    DataReset();
    if (m_nSampleRate != 16000 && m_nSampleRate != 8000) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "Open", "qv_aec aec param error!sampleRate:%u ->8k or 16k",
                  static_cast<unsigned>(m_nSampleRate));
        return 0;
    }
    if (m_eCanceller != ECHO_CANCELLER_AECM && m_eCanceller != ECHO_CANCELLER_APM) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "Open", "qv_aec canceller %d unknown",
                  static_cast<int>(m_eCanceller));
        return 0;
    }
    m_spAecm.reset();
    m_spApm.reset();
    m_upQueues->m_apm = apm_engine();
    const int opened = m_eCanceller == ECHO_CANCELLER_APM ? OpenApm() : OpenAecm();
    if (opened == 0) return 0;

    m_bRunning = true;
    m_nFrameBytes = m_nSampleBytes * std::min<uint32_t>(m_nSampleRate / 100u, 160u);
    QV_LOG_AS(QV_LOG_LEVEL_INFO, "Open",
              "qv_aec open suc,mode:%d[0,4] sampleRate:%u(8k or 16k) samples:%zu",
              static_cast<int>(m_stAecmConfig.echoMode), static_cast<unsigned>(m_nSampleRate),
              static_cast<std::size_t>(m_nFrameBytes));

    // Everything the audio path uses is made here, once: rings, staging, silence, output.
    const unsigned blockSamples = m_nFrameBytes / m_nSampleBytes;
    t_queues& q = *m_upQueues;
    q.m_far.Allocate(t_queues::kFarStorageBlocks, blockSamples);
    q.m_near.Allocate(t_queues::kBoundBlocks, blockSamples);
    q.m_farStaging.m_vecBytes.assign(m_nFrameBytes, 0);
    q.m_nearStaging.m_vecBytes.assign(m_nFrameBytes, 0);
    q.m_farStaging.m_nBytes = 0;
    q.m_nearStaging.m_nBytes = 0;
    q.m_farStaging.m_nNextUs = 0;
    q.m_nearStaging.m_nNextUs = 0;
    q.m_vecSilence.assign(blockSamples, 0);
    q.m_vecFarCopy.assign(blockSamples, 0);
    q.m_nFarWrite.store(0);
    q.m_nFarRead.store(0);
    q.m_nFarDiscardTo.store(0);
    q.m_bFarStagingReset.store(false);
    q.m_nNearRead = q.m_nNearWrite = 0;
    q.m_nNearCount.store(0);
    q.m_bNearReset.store(false);
    q.m_nFarDropped.store(0);
    q.m_nNearDropped.store(0);
    q.m_nPaired.store(0);
    q.m_nUnpaired.store(0);
    q.m_nErrors.store(0);
    q.m_nNearDroppedSamples = 0;

    auto outFrame = std::make_shared<qv_frame>();
    outFrame->Resize(kOutFrameBlocks * m_nFrameBytes);
    m_spOutFrame = std::move(outFrame);
    return 1;
}

int qv_audio_aec::OpenAecm() {
    void* instance = WebRtcAecm_Create();
    if (instance == nullptr) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "Open", "qv_aec Aecm_Create failed!");
        return 0;
    }
    m_spAecm = std::shared_ptr<void>(instance, WebRtcAecm_Free);
    if (WebRtcAecm_Init(instance, m_nSampleRate) != 0) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "Open", "qv_aec Vad_Init failed!");
        m_spAecm.reset();
        return 0;
    }
    const AecmConfig config{m_stAecmConfig.cngMode, m_stAecmConfig.echoMode};
    if (WebRtcAecm_set_config(instance, config) != 0) {  // AECM accepts echo modes 0 to 4
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "Open", "qv_aec Vad_set_mode failed!");
        m_spAecm.reset();
        return 0;
    }
    return 1;
}

int qv_audio_aec::OpenApm() {
    apm_engine engine;
    const int err = apm_create(m_nSampleRate, m_stAecmConfig.echoMode, engine);
    if (err != 0) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "Open", "qv_aec audio processing failed: %d %s", err,
                  apm_error_text(err));
        return 0;
    }
    m_spApm = engine.m_spModule;
    m_upQueues->m_apm = std::move(engine);
    return 1;
}

int qv_audio_aec::Close() {
    m_bRunning = false;
    m_spAecm.reset();
    m_spApm.reset();
    m_upQueues->m_apm = apm_engine();
    DataReset();
    return 1;
}

int qv_audio_aec::Start() {
    m_bRunning = true;
    return 1;
}

int qv_audio_aec::Stop() {
    m_bRunning = false;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Queue state

unsigned qv_audio_aec::GetFrameSamplesNum(bool) {
    // A push cuts every whole block at once: fewer than one block's bytes ever wait as bytes.
    return 0;
}

unsigned qv_audio_aec::GetQueueFrameSamplesNum(bool bAi) {
    t_queues& q = *m_upQueues;
    if (bAi) return q.m_bNearReset.load() ? 0u : q.m_nNearCount.load(std::memory_order_relaxed);
    const uint32_t write = q.m_nFarWrite.load(std::memory_order_acquire);
    uint32_t read = q.m_nFarRead.load(std::memory_order_acquire);
    const uint32_t discardTo = q.m_nFarDiscardTo.load(std::memory_order_acquire);
    if (aec_index_before(read, discardTo)) read = discardTo;
    return aec_index_before(read, write) ? write - read : 0u;
}

unsigned qv_audio_aec::GetPendingNearBytes() const {
    const t_queues& q = *m_upQueues;
    return q.m_bNearReset.load() ? 0u : q.m_nearStaging.m_nBytes;
}

int qv_audio_aec::DataReset() {
    t_queues& q = *m_upQueues;
    q.m_nFarDiscardTo.store(q.m_nFarWrite.load(std::memory_order_acquire), std::memory_order_release);
    q.m_bFarStagingReset.store(true);
    q.m_bNearReset.store(true);
    return 0;
}

void qv_audio_aec::ResetFarEnd() {
    t_queues& q = *m_upQueues;
    q.m_nFarDiscardTo.store(q.m_nFarWrite.load(std::memory_order_relaxed), std::memory_order_release);
    q.m_farStaging.m_nBytes = 0;
    q.m_farStaging.m_nNextUs = 0;
    q.m_bFarStagingReset.store(false);
}

// Capture thread: empties the near end when asked, and drops far-end blocks asked to go.
void qv_audio_aec::HonourResets() {
    t_queues& q = *m_upQueues;
    if (q.m_bNearReset.exchange(false)) {
        q.m_nNearRead = q.m_nNearWrite;
        q.m_nNearCount.store(0, std::memory_order_relaxed);
        q.m_nearStaging.m_nBytes = 0;
        q.m_nearStaging.m_nNextUs = 0;
    }
    const uint32_t discardTo = q.m_nFarDiscardTo.load(std::memory_order_acquire);
    const uint32_t read = q.m_nFarRead.load(std::memory_order_relaxed);
    if (aec_index_before(read, discardTo)) q.m_nFarRead.store(discardTo, std::memory_order_release);
}

t_aec_stats qv_audio_aec::GetStats() const {
    const t_queues& q = *m_upQueues;
    t_aec_stats s{};
    s.v_FarDropped = q.m_nFarDropped.load(std::memory_order_relaxed);
    s.v_NearDropped = q.m_nNearDropped.load(std::memory_order_relaxed);
    s.v_Paired = q.m_nPaired.load(std::memory_order_relaxed);
    s.v_Unpaired = q.m_nUnpaired.load(std::memory_order_relaxed);
    s.v_Errors = q.m_nErrors.load(std::memory_order_relaxed);
    return s;
}

unsigned qv_audio_aec::TakeDroppedNearFrames(unsigned frameSamples) {
    if (frameSamples == 0) return 0;
    uint32_t& dropped = m_upQueues->m_nNearDroppedSamples;
    const unsigned frames = dropped / frameSamples;
    dropped -= frames * frameSamples;
    return frames;
}

void qv_audio_aec::LogStatsIfDue() {
    t_queues& q = *m_upQueues;
    if (q.m_nLastStatsTick == 0) {
        q.m_nLastStatsTick = qv::osal::get_tickcount32(10) | 1u;
        return;
    }
    if (!due(q.m_nLastStatsTick, kStatsPeriodTicks)) return;
    const t_aec_stats s = GetStats();
    QV_LOG_AS(QV_LOG_LEVEL_WARN, "LogStatsIfDue",
              "AEC %s FAR DROP:%u NEAR DROP:%u PAIRED:%u UNPAIRED:%u ERR:%u",
              m_eCanceller == ECHO_CANCELLER_APM ? "APM" : "AECM", s.v_FarDropped, s.v_NearDropped,
              s.v_Paired, s.v_Unpaired, s.v_Errors);
}

// ---------------------------------------------------------------------------------------------
// Bytes in, blocks out

// One whole block into its ring. Far end: producer side; a full store refuses the block. Near
// end: the oldest beyond the bound goes.
void qv_audio_aec::PushBlock(bool bAi, const int16_t* samples, uint64_t stampUs) {
    t_queues& q = *m_upQueues;
    const std::size_t bytes = m_nFrameBytes;
    if (!bAi) {
        const uint32_t write = q.m_nFarWrite.load(std::memory_order_relaxed);
        const uint32_t read = q.m_nFarRead.load(std::memory_order_acquire);
        if (write - read >= q.m_far.m_nBlocks) {
            q.m_nFarDropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        std::memcpy(q.m_far.Samples(write), samples, bytes);
        q.m_far.Stamp(write) = stampUs;
        q.m_nFarWrite.store(write + 1, std::memory_order_release);
        return;
    }
    if (q.m_nNearWrite - q.m_nNearRead >= q.m_near.m_nBlocks) {
        ++q.m_nNearRead;
        q.m_nNearDropped.fetch_add(1, std::memory_order_relaxed);
        q.m_nNearDroppedSamples += q.m_near.m_nBlockSamples;
        if (due(q.m_nLastDropLogTick, kRateLimitTicks)) {
            QV_LOG_AS(QV_LOG_LEVEL_WARN, "PushFrameSamplesData",
                      "qv_aec: near end beyond 500 ms, oldest block dropped (%u so far)",
                      q.m_nNearDropped.load(std::memory_order_relaxed));
        }
    }
    std::memcpy(q.m_near.Samples(q.m_nNearWrite), samples, bytes);
    q.m_near.Stamp(q.m_nNearWrite) = stampUs;
    ++q.m_nNearWrite;
    q.m_nNearCount.store(q.m_nNearWrite - q.m_nNearRead, std::memory_order_relaxed);
}

int qv_audio_aec::PushFrameSamplesData(bool bAi, short* samples, unsigned byteCount) {
    return PushFrameSamplesData(bAi, samples, byteCount, qv::osal::get_tick_us64());
}

int qv_audio_aec::PushFrameSamplesData(bool bAi, short* samples, unsigned byteCount,
                                       uint64_t firstSampleUs) {
    const char* name = bAi ? "m_AiDataQueue" : "m_AoDataQueue";
    if (byteCount > 0 && samples == nullptr) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "PushFrameSamplesData", "qv_aec: %s enqueue_bulk Failed", name);
        return -3;
    }
    if (m_nFrameBytes == 0 || byteCount == 0) return 0;  // not open: nothing is kept
    t_queues& q = *m_upQueues;
    if (bAi) {
        HonourResets();
    } else if (q.m_bFarStagingReset.exchange(false)) {
        q.m_farStaging.m_nBytes = 0;
        q.m_farStaging.m_nNextUs = 0;
    }
    aec_staging& staging = bAi ? q.m_nearStaging : q.m_farStaging;
    const auto* in = reinterpret_cast<const uint8_t*>(samples);
    const double usPerByte = 1e6 / (static_cast<double>(m_nSampleRate) * m_nSampleBytes);
    // A sound card's samples follow each other without gaps, while the times its callbacks
    // report jitter: a push that begins within one push's length and 100 ms of where the last
    // one ended continues from there, moved a sixteenth of the way towards the time given (so
    // that a steady offset is followed and jitter is not); a larger jump (a restart, an overrun)
    // starts afresh from the time given.
    const uint64_t expected = staging.m_nNextUs;
    const uint64_t tolerance = static_cast<uint64_t>(byteCount * usPerByte) + 100000u;
    if (expected != 0 && firstSampleUs + tolerance >= expected && firstSampleUs <= expected + tolerance) {
        const int64_t error = static_cast<int64_t>(firstSampleUs - expected);
        firstSampleUs = expected + static_cast<uint64_t>(error / 16);
    }
    staging.m_nNextUs = firstSampleUs + static_cast<uint64_t>(byteCount * usPerByte);
    unsigned done = 0;
    while (done < byteCount) {
        if (staging.m_nBytes == 0) {
            staging.m_nFirstUs = firstSampleUs + static_cast<uint64_t>((done / m_nSampleBytes) *
                                                                      m_nSampleBytes * usPerByte);
        }
        const unsigned take = std::min(byteCount - done, m_nFrameBytes - staging.m_nBytes);
        const bool whole = staging.m_nBytes == 0 && take == m_nFrameBytes;
        if (whole && (reinterpret_cast<uintptr_t>(in + done) & 1u) == 0) {
            PushBlock(bAi, reinterpret_cast<const int16_t*>(in + done), staging.m_nFirstUs);
        } else {
            std::memcpy(staging.m_vecBytes.data() + staging.m_nBytes, in + done, take);
            staging.m_nBytes += take;
            if (staging.m_nBytes == m_nFrameBytes) {
                PushBlock(bAi, reinterpret_cast<const int16_t*>(staging.m_vecBytes.data()),
                          staging.m_nFirstUs);
                staging.m_nBytes = 0;
            }
        }
        done += take;
    }
    return 0;
}

std::shared_ptr<qv_media_frame> qv_audio_aec::PopFrameSamplesData(bool bAi) {
    t_queues& q = *m_upQueues;
    HonourResets();
    auto fail = [bAi]() -> std::shared_ptr<qv_media_frame> {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "PopFrameSamplesData",
                  bAi ? "qv_aec: mm_AiFrameQueue try_dequeue_bulk Failed"
                      : "qv_aec: mm_AoFrameQueue try_dequeue_bulk Failed");
        return nullptr;
    };
    if (m_nFrameBytes == 0 || GetQueueFrameSamplesNum(bAi) == 0) return fail();
    auto block = std::make_shared<qv_media_frame>();
    block->m_spFrame = std::make_shared<qv_frame>();
    block->m_spFrame->Resize(m_nFrameBytes);
    block->m_spFrame->m_nLength = m_nFrameBytes;
    block->m_spInfo = std::make_shared<t_media_frame_info>();
    block->m_spInfo->v_Size = 80;
    if (bAi) {
        std::memcpy(block->m_spFrame->m_spBuffer.get(), q.m_near.Samples(q.m_nNearRead), m_nFrameBytes);
        block->m_spInfo->v_TimeStamp = q.m_near.Stamp(q.m_nNearRead);
        ++q.m_nNearRead;
        q.m_nNearCount.store(q.m_nNearWrite - q.m_nNearRead, std::memory_order_relaxed);
    } else {
        const uint32_t read = q.m_nFarRead.load(std::memory_order_relaxed);
        std::memcpy(block->m_spFrame->m_spBuffer.get(), q.m_far.Samples(read), m_nFrameBytes);
        block->m_spInfo->v_TimeStamp = q.m_far.Stamp(read);
        q.m_nFarRead.store(read + 1, std::memory_order_release);
    }
    return block;
}

// ---------------------------------------------------------------------------------------------
// Pairing

// One block through the engine. 0, or the engine's code (then `out` holds the near end as it
// came).
int qv_audio_aec::ProcessBlock(const int16_t* far, const int16_t* near, int16_t* out,
                               int16_t delayMs) {
    const unsigned samples = m_nFrameBytes / m_nSampleBytes;
    if (m_spApm) {
        const int err = apm_process(m_upQueues->m_apm, far, near, out, samples, m_nSampleRate, delayMs);
        if (err != 0) std::memcpy(out, near, m_nFrameBytes);
        return err;
    }
    void* instance = m_spAecm.get();
    const int32_t r = WebRtcAecm_BufferFarend(instance, far, samples);
    if (r != 0) {
        std::memcpy(out, near, m_nFrameBytes);
        return r;
    }
    // A delay AECM finds out of range makes it report -1, yet it still processes the block.
    (void)WebRtcAecm_Process(instance, near, nullptr, out, samples, delayMs);
    return 0;
}

int qv_audio_aec::DealEchoAoAiFrameData(std::shared_ptr<qv_frame>& out) {
    // Without an instance (never opened, or closed) there is nothing to run the blocks through.
    if (!HasEngine() || !m_spOutFrame) return -2;
    HonourResets();
    t_queues& q = *m_upQueues;

    const unsigned ai = q.m_nNearWrite - q.m_nNearRead;
    if (ai == 0) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "DealEchoAoAiFrameData", "qv_aec:vl_AiSamplesNum:%zu error!",
                  static_cast<std::size_t>(0));
        return 2;
    }

    // The far-end bound: at most 500 ms wait; the oldest beyond go.
    const uint32_t write = q.m_nFarWrite.load(std::memory_order_acquire);
    uint32_t read = q.m_nFarRead.load(std::memory_order_relaxed);
    if (write - read > t_queues::kBoundBlocks) {
        const uint32_t excess = write - read - t_queues::kBoundBlocks;
        q.m_nFarDropped.fetch_add(excess, std::memory_order_relaxed);
        read += excess;
    }

    const unsigned pairs = std::min(ai, kMaxPairsPerCall);
    const uint64_t blockUs = 10000;
    auto* outSamples = reinterpret_cast<int16_t*>(m_spOutFrame->m_spBuffer.get());
    const unsigned blockSamples = m_nFrameBytes / m_nSampleBytes;
    uint32_t filled = 0;
    for (unsigned i = 0; i < pairs; ++i) {
        const int16_t* near = q.m_near.Samples(q.m_nNearRead);
        const uint64_t nearUs = q.m_near.Stamp(q.m_nNearRead);
        // Far-end blocks that ended before this near-end block began are past.
        while (read != write && q.m_far.Stamp(read) + blockUs <= nearUs) ++read;
        const int16_t* far = q.m_vecSilence.data();
        int16_t delay = 0;
        if (read != write && q.m_far.Stamp(read) <= nearUs) {
            // Copied out, so that the producer may reuse the slot as soon as the read index moves.
            std::memcpy(q.m_vecFarCopy.data(), q.m_far.Samples(read), m_nFrameBytes);
            far = q.m_vecFarCopy.data();
            delay = aec_pair_delay_ms(nearUs, q.m_far.Stamp(read));
            ++read;
            q.m_nPaired.fetch_add(1, std::memory_order_relaxed);
        } else {
            q.m_nUnpaired.fetch_add(1, std::memory_order_relaxed);
        }
        q.m_nFarRead.store(read, std::memory_order_release);

        const int err = ProcessBlock(far, near, outSamples + filled / m_nSampleBytes, delay);
        if (err != 0) {
            q.m_nErrors.fetch_add(1, std::memory_order_relaxed);
            if (due(q.m_nLastErrorTick, kRateLimitTicks)) {
                QV_LOG_AS(QV_LOG_LEVEL_ERROR, "DealEchoAoAiFrameData", "qv_aec: deal error:%d", err);
            }
            // The far end starts again; this block went on as it was captured.
            read = write;
            q.m_nFarRead.store(read, std::memory_order_release);
        }
        filled += blockSamples * m_nSampleBytes;
        ++q.m_nNearRead;
    }
    q.m_nNearCount.store(q.m_nNearWrite - q.m_nNearRead, std::memory_order_relaxed);
    m_spOutFrame->m_nLength = filled;
    out = m_spOutFrame;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Entry points

int qv_audio_aec::DealEcho_BufferFarend(short* samples, unsigned byteCount) {
    return DealEcho_BufferFarend(samples, byteCount, qv::osal::get_tick_us64());
}

int qv_audio_aec::DealEcho_BufferFarend(short* samples, unsigned byteCount, uint64_t dacUs) {
    if (!HasEngine() || samples == nullptr) return -1;
    return PushFrameSamplesData(false, samples, byteCount, dacUs);
}

int qv_audio_aec::DealEcho_AiProcess(std::shared_ptr<qv_frame>& out, short* samples,
                                     unsigned byteCount) {
    return DealEcho_AiProcess(out, samples, byteCount, qv::osal::get_tick_us64());
}

int qv_audio_aec::DealEcho_AiProcess(std::shared_ptr<qv_frame>& out, short* samples,
                                     unsigned byteCount, uint64_t adcUs) {
    if (!HasEngine() || samples == nullptr) return -2;
    const int pushed = PushFrameSamplesData(true, samples, byteCount, adcUs);
    if (pushed != 0) return pushed;
    return DealEchoAoAiFrameData(out);
}

}  // namespace media
}  // namespace qv
