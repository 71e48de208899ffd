// SPDX-License-Identifier: MIT
// The echo canceller: lifecycle, the two rings, block cutting, aligned pairing and the engine
// calls (AECM or the audio processing module).
#include <qv/media/qv_audio_aec.h>
#include <qv/media/qv_platform.h>

#include "aec/aecm_api.h"
#include "aec/apm_engine.h"
#include "aec/audio_aec_queues.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace qv {
namespace media {

namespace {

constexpr unsigned kMaxPairsPerCall = 10;
constexpr unsigned kOutFrameBlocks = 30;
constexpr uint32_t kStatsPeriodTicks = 500;  // ticks of 10 ms: 5 s
constexpr uint32_t kRateLimitTicks = 100;    // 1 s
// Order pairing: near-end blocks wait for far-end blocks at most this long (400 ms).
constexpr unsigned kOrderWaitBlocks = 40;
// Time pairing with a measured delay: the far-end block goes this far ahead of its echo (the
// pairing moves when the measured lead leaves the range).
constexpr double kTargetLeadMs = 20.0;
constexpr double kMinLeadMs = 5.0;
constexpr double kMaxLeadMs = 60.0;
// The audio processing module delays the far end itself by the delay it is given: the pairing
// moves for it only beyond 250 ms, so that the first measurement is usually one change of the
// delay it is told, not also a jump of the far-end signal.
constexpr double kMaxLeadApmMs = 250.0;
// With the delay measured, a partner further than this off its stamp is a break of the streams.
constexpr int64_t kTrackedBreakUs = 250000;

// True once per `period` ticks of 10 ms (the first call included).
bool due(uint32_t& lastTick, uint32_t period) {
    const uint32_t tick = qv::osal::get_tickcount32(10);
    if (lastTick != 0 && tick - lastTick < period) return false;
    lastTick = tick == 0 ? 1 : tick;
    return true;
}

// Starts an AECM instance afresh with its settings (no allocation: the instance keeps its
// storage). Its codes are not needed: the instance was set up with the same values at Open.
void restart_aecm(void* instance, unsigned sampleRate, short cngMode, short echoMode) {
    (void)WebRtcAecm_Init(instance, static_cast<int32_t>(sampleRate));
    const AecmConfig config{cngMode, echoMode};
    (void)WebRtcAecm_set_config(instance, config);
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
    q.m_far.Allocate(t_queues::kBoundBlocks, blockSamples);
    q.m_vecFarEpoch.assign(t_queues::kBoundBlocks, 0);
    q.m_farHistory.Allocate(t_queues::kFarHistoryBlocks, blockSamples);
    q.m_vecHistoryEpoch.assign(t_queues::kFarHistoryBlocks, 0);
    q.m_near.Allocate(t_queues::kBoundBlocks, blockSamples);
    q.m_farStaging.m_vecBytes.assign(m_nFrameBytes, 0);
    q.m_nearStaging.m_vecBytes.assign(m_nFrameBytes, 0);
    q.m_farStaging.m_nBytes = 0;
    q.m_nearStaging.m_nBytes = 0;
    q.m_farStaging.m_nNextUs = 0;
    q.m_nearStaging.m_nNextUs = 0;
    q.m_farClock.Reset();
    q.m_nearClock.Reset();
    q.m_vecSilence.assign(blockSamples, 0);
    q.m_vecFarCopy.assign(blockSamples, 0);
    q.m_nFarWrite.store(0);
    q.m_nFarRead.store(0);
    q.m_nFarReading.store(t_queues::kNotReading);
    q.m_nFarDiscardTo.store(0);
    q.m_nFarEpoch.store(0);
    q.m_bFarStagingReset.store(false);
    q.m_bFarBreak.store(false);
    q.m_bFarTimed.store(true);  // until a push without a time says otherwise
    q.m_nFarEventsLogged = 0;
    q.m_nHistoryWrite = 0;
    q.m_nHistoryEpoch = 0;
    q.m_nHistoryGeneration = 0;
    q.m_nFarGeneration = 0;
    q.m_farStaging.m_nCarry = 0;
    q.m_nearStaging.m_nCarry = 0;
    q.m_nOrderCursor = 0;
    q.m_nNextTimed = 0;
    q.m_nHistoryWaiting.store(0);
    q.m_nHistoryWaitingEpoch.store(0);
    q.m_nNearRead = q.m_nNearWrite = 0;
    q.m_nNearCount.store(0);
    q.m_bNearReset.store(false);
    q.m_bNearBreak.store(false);
    q.m_bNearTimed = false;
    q.m_nNearEventsLogged = 0;
    q.m_bLocked = false;
    q.m_nPairOffset = 0;
    q.m_nPairShiftUs = 0;
    q.m_nNearIndex = 0;
    q.m_meter.Allocate(blockSamples);
    q.m_nFarDropped.store(0);
    q.m_nNearDropped.store(0);
    q.m_nPaired.store(0);
    q.m_nUnpaired.store(0);
    q.m_nErrors.store(0);
    q.m_nPairMoves.store(0);
    q.m_nMeasuredDelayUs.store(-1);
    q.m_nEngineDelayMs.store(0);
    q.m_nDriftPpm.store(0);
    q.m_nNearSkewPpm.store(0);
    q.m_echoDrift.Reset();
    q.m_stampGap.Reset();
    q.m_bEchoDriftKnown.store(false);
    q.m_nEchoDriftPpm.store(0);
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

void qv_audio_aec::SetDelayTracking(bool bOn) { m_upQueues->m_bDelayTracking = bOn; }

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
    const unsigned inRing = aec_index_before(read, write) ? write - read : 0u;
    // Blocks already taken off the ring by the capture side and not yet paired, unless a reset
    // came since.
    const bool current = q.m_nHistoryWaitingEpoch.load(std::memory_order_acquire) ==
                         q.m_nFarEpoch.load(std::memory_order_acquire);
    return inRing + (current ? q.m_nHistoryWaiting.load(std::memory_order_relaxed) : 0u);
}

unsigned qv_audio_aec::GetPendingNearBytes() const {
    const t_queues& q = *m_upQueues;
    return q.m_bNearReset.load() ? 0u : q.m_nearStaging.m_nBytes;
}

int qv_audio_aec::DataReset() {
    t_queues& q = *m_upQueues;
    q.m_nFarEpoch.fetch_add(1, std::memory_order_acq_rel);
    q.m_nFarDiscardTo.store(q.m_nFarWrite.load(std::memory_order_acquire), std::memory_order_release);
    q.m_bFarStagingReset.store(true);
    q.m_bNearReset.store(true);
    return 0;
}

void qv_audio_aec::ResetFarEnd() {
    t_queues& q = *m_upQueues;
    q.m_nFarEpoch.fetch_add(1, std::memory_order_acq_rel);
    q.m_nFarDiscardTo.store(q.m_nFarWrite.load(std::memory_order_relaxed), std::memory_order_release);
    q.m_farStaging.m_nBytes = 0;
    q.m_farStaging.m_nNextUs = 0;
    q.m_farStaging.m_nCarry = 0;
    q.m_farClock.Reset();
    ++q.m_nFarGeneration;
    q.m_bFarStagingReset.store(false);
}

void qv_audio_aec::MarkStreamBreak(bool bAi) {
    t_queues& q = *m_upQueues;
    (bAi ? q.m_bNearBreak : q.m_bFarBreak).store(true);
}

// Capture thread: empties the near end when asked, and drops far-end blocks asked to go.
void qv_audio_aec::HonourResets() {
    t_queues& q = *m_upQueues;
    if (q.m_bNearReset.exchange(false)) {
        q.m_nNearRead = q.m_nNearWrite;
        q.m_nNearCount.store(0, std::memory_order_relaxed);
        q.m_nearStaging.m_nBytes = 0;
        q.m_nearStaging.m_nNextUs = 0;
        q.m_nearStaging.m_nCarry = 0;
        q.m_nearClock.Reset();
        q.m_bLocked = false;
    }
}

// Capture thread: takes every far-end block off the hand-off ring into the far history.
void qv_audio_aec::DrainFar() {
    t_queues& q = *m_upQueues;
    if (q.m_far.m_nBlocks == 0) return;
    const uint32_t epoch = q.m_nFarEpoch.load(std::memory_order_acquire);
    if (epoch != q.m_nHistoryEpoch) {
        // A reset since the last drain: what the history holds is not to be paired any more.
        q.m_nHistoryEpoch = epoch;
        q.m_nOrderCursor = q.m_nHistoryWrite;
        q.m_nNextTimed = q.m_nHistoryWrite;
        q.m_bLocked = false;
    }
    for (unsigned guard = 0; guard < 4 * t_queues::kBoundBlocks; ++guard) {
        uint32_t read = q.m_nFarRead.load(std::memory_order_seq_cst);
        const uint32_t discardTo = q.m_nFarDiscardTo.load(std::memory_order_acquire);
        if (aec_index_before(read, discardTo)) {
            (void)q.m_nFarRead.compare_exchange_strong(read, discardTo, std::memory_order_seq_cst);
            continue;
        }
        const uint32_t write = q.m_nFarWrite.load(std::memory_order_acquire);
        if (read == write) break;
        // Announce the slot, then make sure the producer has not dropped it meanwhile. An
        // exchange, so that the read index's load cannot pass the announcement.
        (void)q.m_nFarReading.exchange(read, std::memory_order_seq_cst);
        if (q.m_nFarRead.load(std::memory_order_seq_cst) != read) {
            q.m_nFarReading.store(t_queues::kNotReading, std::memory_order_seq_cst);
            continue;
        }
        const uint64_t h = q.m_nHistoryWrite;
        const uint32_t slotEpoch = q.m_vecFarEpoch[read % q.m_far.m_nBlocks];
        std::memcpy(q.m_farHistory.Samples(static_cast<uint32_t>(h % t_queues::kFarHistoryBlocks)),
                    q.m_far.Samples(read), m_nFrameBytes);
        const uint64_t stamp = q.m_far.Stamp(read);
        uint32_t expected = read;
        const bool taken = q.m_nFarRead.compare_exchange_strong(expected, read + 1, std::memory_order_seq_cst);
        q.m_nFarReading.store(t_queues::kNotReading, std::memory_order_seq_cst);
        if (!taken) continue;  // dropped by the producer while copied: counted there
        const uint32_t slot = static_cast<uint32_t>(h % t_queues::kFarHistoryBlocks);
        q.m_farHistory.Stamp(slot) = stamp;
        q.m_vecHistoryEpoch[slot] = slotEpoch;
        if (slotEpoch != q.m_nHistoryGeneration) {
            q.m_nHistoryGeneration = slotEpoch;
            q.m_bLocked = false;  // the far end's clock started again: pair afresh by time
        }
        q.m_nHistoryWrite = h + 1;
        if (q.m_bDelayTracking) q.m_meter.AddFar(h, q.m_farHistory.Samples(slot));
    }
    // Order pairing: at most 500 ms of far-end blocks wait; the oldest beyond go.
    if (q.m_nHistoryWrite - q.m_nOrderCursor > t_queues::kBoundBlocks) {
        const uint64_t excess = q.m_nHistoryWrite - q.m_nOrderCursor - t_queues::kBoundBlocks;
        if (!q.m_bNearTimed || !q.m_bFarTimed.load(std::memory_order_relaxed)) {
            q.m_nFarDropped.fetch_add(static_cast<uint32_t>(excess), std::memory_order_relaxed);
        }
        q.m_nOrderCursor += excess;
    }
    if (q.m_nHistoryWrite - q.m_nNextTimed > t_queues::kBoundBlocks) {
        q.m_nNextTimed = q.m_nHistoryWrite - t_queues::kBoundBlocks;
    }
    PublishFarWaiting();
}

// Capture thread: the far-end blocks of the history not yet paired, for the getters.
void qv_audio_aec::PublishFarWaiting() {
    t_queues& q = *m_upQueues;
    const bool timed = q.m_bNearTimed && q.m_bFarTimed.load(std::memory_order_relaxed);
    const uint64_t next = timed ? q.m_nNextTimed : q.m_nOrderCursor;
    const uint64_t hw = q.m_nHistoryWrite;
    q.m_nHistoryWaiting.store(static_cast<uint32_t>(hw > next ? std::min<uint64_t>(hw - next, t_queues::kBoundBlocks) : 0),
                              std::memory_order_relaxed);
    q.m_nHistoryWaitingEpoch.store(q.m_nHistoryEpoch, std::memory_order_release);
}

t_aec_stats qv_audio_aec::GetStats() const {
    const t_queues& q = *m_upQueues;
    t_aec_stats s{};
    s.v_FarDropped = q.m_nFarDropped.load(std::memory_order_relaxed);
    s.v_NearDropped = q.m_nNearDropped.load(std::memory_order_relaxed);
    s.v_Paired = q.m_nPaired.load(std::memory_order_relaxed);
    s.v_Unpaired = q.m_nUnpaired.load(std::memory_order_relaxed);
    s.v_Errors = q.m_nErrors.load(std::memory_order_relaxed);
    const int32_t us = q.m_nMeasuredDelayUs.load(std::memory_order_relaxed);
    s.v_MeasuredDelayMs = us < 0 ? -1 : (us + 500) / 1000;
    s.v_EngineDelayMs = q.m_nEngineDelayMs.load(std::memory_order_relaxed);
    // Once the echo has shown it, the drift along the echo path (it counts samples, so it holds
    // whatever clock a card's times follow); before, the clocks' fitted rates (a clock whose
    // times advance less per sample runs at a higher sample rate).
    s.v_DriftPpm = q.m_bEchoDriftKnown.load(std::memory_order_relaxed)
                       ? q.m_nEchoDriftPpm.load(std::memory_order_relaxed)
                       : q.m_nNearSkewPpm.load(std::memory_order_relaxed) - q.m_nDriftPpm.load(std::memory_order_relaxed);
    s.v_PairMoves = q.m_nPairMoves.load(std::memory_order_relaxed);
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
              "AEC %s FAR DROP:%u NEAR DROP:%u PAIRED:%u UNPAIRED:%u ERR:%u DELAY:%d ms ENGINE:%d ms "
              "DRIFT:%d ppm MOVES:%u",
              m_eCanceller == ECHO_CANCELLER_APM ? "APM" : "AECM", s.v_FarDropped, s.v_NearDropped,
              s.v_Paired, s.v_Unpaired, s.v_Errors, static_cast<int>(s.v_MeasuredDelayMs),
              static_cast<int>(s.v_EngineDelayMs), static_cast<int>(s.v_DriftPpm), s.v_PairMoves);
}

// ---------------------------------------------------------------------------------------------
// Bytes in, blocks out

// One whole block into its ring. Far end: producer side; a full ring drops its oldest block.
// Near end: the oldest beyond the bound goes.
void qv_audio_aec::PushBlock(bool bAi, const int16_t* samples, uint64_t stampUs) {
    t_queues& q = *m_upQueues;
    const std::size_t bytes = m_nFrameBytes;
    if (!bAi) {
        const uint32_t write = q.m_nFarWrite.load(std::memory_order_relaxed);
        const uint32_t size = q.m_far.m_nBlocks;
        uint32_t read = q.m_nFarRead.load(std::memory_order_seq_cst);
        for (;;) {
            const uint32_t discardTo = q.m_nFarDiscardTo.load(std::memory_order_acquire);
            if (aec_index_before(read, discardTo)) {
                if (q.m_nFarRead.compare_exchange_weak(read, discardTo, std::memory_order_seq_cst)) read = discardTo;
                continue;
            }
            if (write - read < size) break;
            // Full: the oldest block goes (the capture side has not run for 500 ms).
            if (q.m_nFarRead.compare_exchange_weak(read, read + 1, std::memory_order_seq_cst)) {
                ++read;
                const uint32_t dropped = q.m_nFarDropped.fetch_add(1, std::memory_order_relaxed) + 1;
                uint32_t last = q.m_nLastFarDropLogTick.load(std::memory_order_relaxed);
                if (due(last, kRateLimitTicks)) {
                    q.m_nLastFarDropLogTick.store(last, std::memory_order_relaxed);
                    QV_LOG_AS(QV_LOG_LEVEL_WARN, "PushFrameSamplesData",
                              "qv_aec: far end beyond 500 ms, oldest block dropped (%u so far)", dropped);
                }
            }
        }
        // Never the slot the capture side is copying (it announced it before checking the read
        // index): this block is refused instead, which happens only in that instant.
        const uint32_t reading = q.m_nFarReading.load(std::memory_order_seq_cst);
        if (reading != t_queues::kNotReading && reading % size == write % size) {
            q.m_nFarDropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        std::memcpy(q.m_far.Samples(write), samples, bytes);
        q.m_far.Stamp(write) = stampUs;
        q.m_vecFarEpoch[write % size] = q.m_nFarGeneration;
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

void qv_audio_aec::LogClockEvents(bool bAi, unsigned events) {
    t_queues& q = *m_upQueues;
    unsigned& logged = bAi ? q.m_nNearEventsLogged : q.m_nFarEventsLogged;
    const unsigned fresh = events & ~logged;
    if (fresh == 0) return;
    logged |= fresh;
    const char* side = bAi ? "near end" : "far end";
    struct text { unsigned bit; const char* what; };
    static const text texts[] = {
        {aec_stream_clock::EVENT_JUMP, "jumped: its clock starts again there"},
        {aec_stream_clock::EVENT_BACKWARDS, "ran backwards: ignored, the sample count carries on"},
        {aec_stream_clock::EVENT_STOPPED, "stopped: ignored, the sample count carries on"},
        {aec_stream_clock::EVENT_BREAK, "broke (stream restart or under/overflow): its clock starts again"},
        {16u, "was 0: the moment of the push stands for it"},
    };
    for (const text& t : texts) {
        if ((fresh & t.bit) != 0) {
            QV_LOG_AS(QV_LOG_LEVEL_WARN, "PushFrameSamplesData", "qv_aec: %s time %s", side, t.what);
        }
    }
}

int qv_audio_aec::PushFrameSamplesData(bool bAi, short* samples, unsigned byteCount) {
    return Push(bAi, samples, byteCount, qv::osal::get_tick_us64(), false);
}

int qv_audio_aec::PushFrameSamplesData(bool bAi, short* samples, unsigned byteCount,
                                       uint64_t firstSampleUs) {
    return Push(bAi, samples, byteCount, firstSampleUs, true);
}

int qv_audio_aec::Push(bool bAi, short* samples, unsigned byteCount, uint64_t firstSampleUs,
                       bool bTimed) {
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
        q.m_farStaging.m_nCarry = 0;
        q.m_farClock.Reset();
        ++q.m_nFarGeneration;
    }
    aec_staging& staging = bAi ? q.m_nearStaging : q.m_farStaging;
    aec_stream_clock& clock = bAi ? q.m_nearClock : q.m_farClock;
    const bool bBreak = (bAi ? q.m_bNearBreak : q.m_bFarBreak).exchange(false);
    if (bAi) {
        if (q.m_bNearTimed != bTimed) q.m_bLocked = false;
        q.m_bNearTimed = bTimed;
    } else {
        q.m_bFarTimed.store(bTimed, std::memory_order_relaxed);
    }
    const auto* in = reinterpret_cast<const uint8_t*>(samples);
    const double usPerByte = 1e6 / (static_cast<double>(m_nSampleRate) * m_nSampleBytes);

    // The time of the first sample of this push and of every sample after it: from the clock
    // when the caller gives times, else the moment of the push and the nominal rate.
    uint64_t firstUs = firstSampleUs;
    uint64_t firstFrame = 0;
    if (bTimed) {
        unsigned events = 0;
        if (firstUs == 0) {
            events |= 16u;
            firstUs = qv::osal::get_tick_us64();
        }
        const unsigned bytes = staging.m_nCarry + byteCount;
        staging.m_nCarry = bytes % m_nSampleBytes;
        unsigned clockEvents = 0;
        (void)clock.Push(bytes / m_nSampleBytes, firstUs, m_nSampleRate, bBreak, clockEvents, (events & 16u) != 0);
        firstFrame = clock.Frames() - bytes / m_nSampleBytes;
        events |= clockEvents;
        if (events != 0) LogClockEvents(bAi, events);
        const bool restarted = (clockEvents & (aec_stream_clock::EVENT_JUMP | aec_stream_clock::EVENT_BREAK)) != 0;
        if (restarted && !bAi) ++q.m_nFarGeneration;  // the capture side pairs afresh
        if (restarted && bAi) q.m_bLocked = false;
        (bAi ? q.m_nNearSkewPpm : q.m_nDriftPpm).store(static_cast<int32_t>(std::lround(clock.SkewPpm())),
                                                      std::memory_order_relaxed);
    } else {
        clock.Reset();
        staging.m_nCarry = 0;
    }

    unsigned done = 0;
    while (done < byteCount) {
        if (staging.m_nBytes == 0) {
            const uint64_t offset = done / m_nSampleBytes;
            staging.m_nFirstUs = bTimed ? clock.TimeAt(firstFrame + offset)
                                        : firstUs + static_cast<uint64_t>(offset * m_nSampleBytes * usPerByte);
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
    if (m_nFrameBytes == 0) return fail();
    if (!bAi) DrainFar();
    if (GetQueueFrameSamplesNum(bAi) == 0) return fail();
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
        // The oldest far-end block not yet paired.
        const uint64_t h = std::max(q.m_nOrderCursor, q.m_nNextTimed);
        const uint32_t slot = static_cast<uint32_t>(h % t_queues::kFarHistoryBlocks);
        std::memcpy(block->m_spFrame->m_spBuffer.get(), q.m_farHistory.Samples(slot), m_nFrameBytes);
        block->m_spInfo->v_TimeStamp = q.m_farHistory.Stamp(slot);
        q.m_nOrderCursor = q.m_nNextTimed = h + 1;
        PublishFarWaiting();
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

// Capture thread: the far-end block of the history that was playing at `targetUs` (its 10 ms
// contain that moment). False when none was: before the history, after it, or in a gap.
bool qv_audio_aec::FindTimedPartner(uint64_t targetUs, uint64_t& index) {
    t_queues& q = *m_upQueues;
    const uint64_t newest = q.m_nHistoryWrite;
    const uint64_t oldest = newest > t_queues::kFarHistoryBlocks ? newest - t_queues::kFarHistoryBlocks : 0;
    const uint64_t from = std::max(oldest, q.m_nNextTimed > 0 ? q.m_nNextTimed - 1 : 0);
    const uint64_t blockUs = 10000;
    for (uint64_t h = newest; h > from;) {
        --h;
        const uint64_t farUs = q.m_farHistory.Stamp(static_cast<uint32_t>(h % t_queues::kFarHistoryBlocks));
        if (farUs <= targetUs) {
            if (targetUs < farUs + blockUs) {
                index = h;
                return true;
            }
            return false;
        }
    }
    return false;
}

int qv_audio_aec::DealEchoAoAiFrameData(std::shared_ptr<qv_frame>& out) {
    // Without an instance (never opened, or closed) there is nothing to run the blocks through.
    if (!HasEngine() || !m_spOutFrame) return -2;
    HonourResets();
    DrainFar();
    t_queues& q = *m_upQueues;

    const unsigned ai = q.m_nNearWrite - q.m_nNearRead;
    if (ai == 0) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "DealEchoAoAiFrameData", "qv_aec:vl_AiSamplesNum:%zu error!",
                  static_cast<std::size_t>(0));
        return 2;
    }

    const bool timed = q.m_bNearTimed && q.m_bFarTimed.load(std::memory_order_relaxed);
    const bool tracking = timed && q.m_bDelayTracking;
    // Up to 10 blocks a call; a backlog beyond 20 (after a wait, or a long callback) is worked
    // off faster, within the output frame.
    unsigned pairs = std::min(ai, kMaxPairsPerCall + (ai > 2 * kMaxPairsPerCall ? ai - 2 * kMaxPairsPerCall : 0));
    pairs = std::min(pairs, kOutFrameBlocks);
    const int64_t blockUs = 10000;
    auto* outSamples = reinterpret_cast<int16_t*>(m_spOutFrame->m_spBuffer.get());
    const unsigned blockSamples = m_nFrameBytes / m_nSampleBytes;
    const uint64_t hw = q.m_nHistoryWrite;
    uint32_t filled = 0;
    int result = 0;
    unsigned processed = 0;
    for (unsigned i = 0; i < pairs; ++i) {
        const int16_t* near = q.m_near.Samples(q.m_nNearRead);
        const uint64_t nearUs = q.m_near.Stamp(q.m_nNearRead);
        bool paired = false;
        uint64_t k = 0;
        int16_t delay = 0;
        if (!timed) {
            // Order: the oldest far-end block not yet paired; near-end blocks wait for it, at
            // most 400 ms.
            if (q.m_nOrderCursor < hw) {
                k = q.m_nOrderCursor++;
                paired = true;
                delay = aec_pair_delay_ms(nearUs, q.m_farHistory.Stamp(static_cast<uint32_t>(k % t_queues::kFarHistoryBlocks)));
            } else if (ai - i <= kOrderWaitBlocks) {
                break;
            }
        } else {
            const uint64_t targetUs = nearUs - static_cast<uint64_t>(q.m_nPairShiftUs);
            if (q.m_bLocked) {
                int64_t kk = static_cast<int64_t>(q.m_nNearIndex) - q.m_nPairOffset;
                const int64_t oldest = static_cast<int64_t>(hw) - static_cast<int64_t>(t_queues::kFarHistoryBlocks);
                auto farAt = [&q](int64_t h) {
                    return q.m_farHistory.Stamp(static_cast<uint32_t>(static_cast<uint64_t>(h) % t_queues::kFarHistoryBlocks));
                };
                if (kk >= 0 && kk >= oldest && kk < static_cast<int64_t>(hw)) {
                    int64_t d = static_cast<int64_t>(targetUs - farAt(kk));
                    if (tracking) {
                        // With the delay measured, the pairing moves only when the measured
                        // delay does (below), not with the stamps' fit (which follows a card's
                        // start-up bursts for seconds); only a gross break starts it afresh.
                        if (d > -kTrackedBreakUs && d < kTrackedBreakUs) {
                            k = static_cast<uint64_t>(kk);
                            paired = true;
                        } else {
                            q.m_bLocked = false;
                        }
                    } else {
                        // The two clocks drift apart: one block on when the partner is more
                        // than a quarter block off its place.
                        int slip = 0;
                        if (d >= blockUs + blockUs / 4 && kk + 1 < static_cast<int64_t>(hw)) slip = -1;
                        if (d < -blockUs / 4 && kk - 1 >= std::max<int64_t>(0, oldest)) slip = 1;
                        if (slip != 0) {
                            q.m_nPairOffset += slip;
                            q.m_meter.ShiftPairing(slip);
                            q.m_nPairMoves.fetch_add(1, std::memory_order_relaxed);
                            kk -= slip;
                            d = static_cast<int64_t>(targetUs - farAt(kk));
                        }
                        if (d > -3 * blockUs && d < 4 * blockUs) {
                            k = static_cast<uint64_t>(kk);
                            paired = true;
                        } else {
                            q.m_bLocked = false;  // not a drift: the streams moved; pair afresh
                        }
                    }
                } else if (kk < oldest || kk < 0) {
                    q.m_bLocked = false;
                }
                // A partner not yet arrived: this block goes against silence, the lock stays.
            }
            if (!q.m_bLocked && FindTimedPartner(targetUs, k)) {
                q.m_bLocked = true;
                q.m_nPairOffset = static_cast<int64_t>(q.m_nNearIndex) - static_cast<int64_t>(k);
                paired = true;
                if (tracking) {
                    q.m_meter.Reset();  // it measures against this pairing afresh
                    q.m_echoDrift.Reset();
                    q.m_stampGap.Reset();
                }
            }
            if (paired) {
                const uint64_t farUs = q.m_farHistory.Stamp(static_cast<uint32_t>(k % t_queues::kFarHistoryBlocks));
                if (tracking && q.m_meter.Locked()) {
                    const int64_t ms = std::llround(q.m_meter.DelayMs());
                    delay = static_cast<int16_t>(std::max<int64_t>(0, std::min<int64_t>(500, ms)));
                } else if (tracking && q.m_bPathDelayKnown) {
                    const int64_t remainingUs = q.m_nPathDelayUs - static_cast<int64_t>(nearUs - farUs);
                    int64_t ms = remainingUs / 1000;
                    delay = static_cast<int16_t>(std::max<int64_t>(0, std::min<int64_t>(500, ms)));
                } else {
                    delay = aec_pair_delay_ms(targetUs, farUs);
                }
                if (k + 1 > q.m_nNextTimed) q.m_nNextTimed = k + 1;
            }
        }
        const int16_t* far = q.m_vecSilence.data();
        if (paired) {
            // Copied out of the history, so that the engine gets a block of its own.
            std::memcpy(q.m_vecFarCopy.data(),
                        q.m_farHistory.Samples(static_cast<uint32_t>(k % t_queues::kFarHistoryBlocks)),
                        m_nFrameBytes);
            far = q.m_vecFarCopy.data();
            q.m_nPaired.fetch_add(1, std::memory_order_relaxed);
            q.m_nEngineDelayMs.store(delay, std::memory_order_relaxed);
        } else {
            delay = 0;
            q.m_nUnpaired.fetch_add(1, std::memory_order_relaxed);
        }

        const int err = ProcessBlock(far, near, outSamples + filled / m_nSampleBytes, delay);
        if (err != 0) {
            q.m_nErrors.fetch_add(1, std::memory_order_relaxed);
            if (due(q.m_nLastErrorTick, kRateLimitTicks)) {
                QV_LOG_AS(QV_LOG_LEVEL_ERROR, "DealEchoAoAiFrameData", "qv_aec: deal error:%d", err);
            }
            if (result == 0) result = err;
        }
        const bool moved = tracking && paired && q.m_meter.AddNear(near, k, hw - 1);
        double candidateMs = 0.0;
        if (tracking && paired && q.m_meter.TakeCandidateMs(candidateMs)) {
            // Near block j pairs with far block j - offset, whose echo lags it by the candidate:
            // the echo at near-end moment t comes from far-end position t - offset - lag.
            const double t = static_cast<double>(q.m_nNearIndex) * 0.01;
            q.m_echoDrift.Add(t, -0.01 * static_cast<double>(q.m_nPairOffset) - candidateMs / 1000.0);
            double ppm = 0.0;
            if (q.m_echoDrift.Ppm(ppm)) {
                q.m_nEchoDriftPpm.store(static_cast<int32_t>(std::lround(std::max(-1e6, std::min(1e6, ppm)))),
                                        std::memory_order_relaxed);
                q.m_bEchoDriftKnown.store(true, std::memory_order_relaxed);
            }
        }
        if (tracking && paired && q.m_meter.Locked() && !moved) {
            // The echo delay in stream time follows the clocks between moves of the measurement:
            // averaged over a second for the first 3 s (the clocks settle from the streams'
            // start), then over 10 s (the envelopes step with late or early callbacks).
            const uint64_t farUs = q.m_farHistory.Stamp(static_cast<uint32_t>(k % t_queues::kFarHistoryBlocks));
            const int64_t nowUs = static_cast<int64_t>(std::llround(q.m_meter.DelayMs() * 1000.0)) +
                                  static_cast<int64_t>(nearUs - farUs);
            q.m_nPathDelayUs += (nowUs - q.m_nPathDelayUs) / (q.m_nPathDelayBlocks < 300 ? 100 : 1000);
            ++q.m_nPathDelayBlocks;
        }
        if (tracking && paired && q.m_meter.Locked()) {
            // The reported delay: the echo's lag behind its paired block, from the line fitted
            // to the measurement once it spans seconds (it follows a drift of the echo path
            // where an average would trail it by the drift over its length), plus the stamp gap
            // of the pairs (aec_stamp_gap).
            const uint64_t farUs = q.m_farHistory.Stamp(static_cast<uint32_t>(k % t_queues::kFarHistoryBlocks));
            q.m_stampGap.Add(static_cast<int64_t>(nearUs - farUs));
            if (q.m_nNearIndex % 10 == 0 || moved) {
                const int64_t gapUs = q.m_stampGap.Gap();
                double lagMs = q.m_meter.DelayMs();
                double p = 0.0;
                if (q.m_echoDrift.At(static_cast<double>(q.m_nNearIndex) * 0.01, p)) {
                    lagMs = (-p - 0.01 * static_cast<double>(q.m_nPairOffset)) * 1000.0;
                }
                const int64_t us = static_cast<int64_t>(std::llround(lagMs * 1000.0)) + gapUs;
                q.m_nMeasuredDelayUs.store(static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(INT32_MAX, us))),
                                           std::memory_order_relaxed);
            }
        }
        if (moved) {
            // A first or a moved measurement of the echo delay: keep it in stream time, and move
            // the pairing so that the far-end block goes about 20 ms ahead of its echo.
            const uint64_t farUs = q.m_farHistory.Stamp(static_cast<uint32_t>(k % t_queues::kFarHistoryBlocks));
            const double lagMs = q.m_meter.DelayMs();
            q.m_nPathDelayUs = static_cast<int64_t>(std::llround(lagMs * 1000.0)) + static_cast<int64_t>(nearUs - farUs);
            q.m_bPathDelayKnown = true;
            q.m_nPathDelayBlocks = 0;
            int shift = 0;
            const double maxLeadMs = m_spApm ? kMaxLeadApmMs : kMaxLeadMs;
            if (lagMs < kMinLeadMs || lagMs > maxLeadMs) {
                shift = static_cast<int>(std::lround((lagMs - kTargetLeadMs) / 10.0));
            }
            if (shift != 0) {
                q.m_nPairOffset += shift;
                q.m_nPairShiftUs += shift * blockUs;
                q.m_meter.ShiftPairing(shift);
                q.m_nPairMoves.fetch_add(1, std::memory_order_relaxed);
                // AECM has adapted to the echo where the old pairing put it, and would take seconds
                // to find it again at the new place (its own delay estimate holds on to the old
                // one): it starts afresh instead, which converges within a second. The module
                // is told the delay and keeps its state.
                if (m_spAecm) restart_aecm(m_spAecm.get(), m_nSampleRate, m_stAecmConfig.cngMode, m_stAecmConfig.echoMode);
            }
            if ((shift != 0 || q.m_nPairMoves.load() == 0) && due(q.m_nLastMoveLogTick, kRateLimitTicks)) {
                QV_LOG_AS(QV_LOG_LEVEL_INFO, "DealEchoAoAiFrameData",
                          "qv_aec: echo delay %d ms measured, pairing moved by %d blocks",
                          static_cast<int>(q.m_nPathDelayUs / 1000), shift);
            }
        }
        filled += blockSamples * m_nSampleBytes;
        ++q.m_nNearRead;
        ++q.m_nNearIndex;
        ++processed;
    }
    q.m_nNearCount.store(q.m_nNearWrite - q.m_nNearRead, std::memory_order_relaxed);
    PublishFarWaiting();
    if (processed == 0) return 3;  // order pairing: the near end waits for the far end
    m_spOutFrame->m_nLength = filled;
    out = m_spOutFrame;
    return result;
}

// ---------------------------------------------------------------------------------------------
// Entry points

int qv_audio_aec::DealEcho_BufferFarend(short* samples, unsigned byteCount) {
    if (!HasEngine() || samples == nullptr) return -1;
    return Push(false, samples, byteCount, qv::osal::get_tick_us64(), false);
}

int qv_audio_aec::DealEcho_BufferFarend(short* samples, unsigned byteCount, uint64_t dacUs) {
    if (!HasEngine() || samples == nullptr) return -1;
    return Push(false, samples, byteCount, dacUs, true);
}

int qv_audio_aec::DealEcho_AiProcess(std::shared_ptr<qv_frame>& out, short* samples,
                                     unsigned byteCount) {
    if (!HasEngine() || samples == nullptr) return -2;
    const int pushed = Push(true, samples, byteCount, qv::osal::get_tick_us64(), false);
    if (pushed != 0) return pushed;
    return DealEchoAoAiFrameData(out);
}

int qv_audio_aec::DealEcho_AiProcess(std::shared_ptr<qv_frame>& out, short* samples,
                                     unsigned byteCount, uint64_t adcUs) {
    if (!HasEngine() || samples == nullptr) return -2;
    const int pushed = Push(true, samples, byteCount, adcUs, true);
    if (pushed != 0) return pushed;
    return DealEchoAoAiFrameData(out);
}

}  // namespace media
}  // namespace qv
