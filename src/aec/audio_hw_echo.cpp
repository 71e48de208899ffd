// SPDX-License-Identifier: MIT
// Echo processing in the audio path: the library-wide canceller qv_audio_hw::m_aec, the playback
// hook that hands every played buffer to it and the capture hooks that push every captured mono
// buffer through it. Everything that touches m_aec lives in this file.
//
// One call, one canceller: the canceller belongs to the capture stream whose Open made it (only
// that stream's capture is cancelled; another mono capture stream passes unchanged), and takes
// its far end from one playback stream, the first that plays into it at its rate. Only closing
// one of those two ends it; other playback streams (a chime, a ringtone) neither feed it nor end
// it, nor touch the far-end flag.
//
// Times: every far-end buffer is stamped with the time its first sample reaches the DAC, every
// near-end buffer with the time its first sample left the ADC, both as PortAudio's callback
// reports them (outputBufferDacTime, inputBufferAdcTime). Where a host API reports no time, the
// stamp is the monotonic clock (PortAudio's clock on Linux) plus (playback) or minus (capture)
// the latency that Pa_GetStreamInfo reported at Open, the capture side also minus the buffer.
//
// Threads and hand-offs:
//  - host threads: SetupEcho (capture Open) and ReleaseEcho (Close) replace m_aec. They are
//    serialised among themselves by s_aecPublishLock, which no callback ever takes.
//  - the playback callback thread: DealEcho_AoBuffer (and through it the far-end pushes),
//    DealEcho_AoIdle, the stores to m_bDealAoEchoFlag and the binding of the far-end source
//    (s_pFarSource, an atomic compare-and-swap).
//  - the capture callback thread: GetAecData, DealEcho_AiBuffer, the near-end pushes, the
//    pairing and every engine call; m_nAecResult and m_nAecPrevResult.
//  - the callbacks never read m_aec itself. They see the canceller through s_pLiveAec, an atomic
//    pointer, between entering and leaving s_nAecUsers (two atomic counter updates, no lock, no
//    wait): that is each hook's own reference for the length of its call. A host thread that
//    replaces or drops the canceller first clears s_pLiveAec, then waits until no hook is inside,
//    and only then changes m_aec and lets the old canceller go, on the host thread. A canceller
//    is published only after its Open has finished, so no callback sees one half-opened.
//  - m_bDealAoEchoFlag is an atomic boolean, relaxed: it only gates work.
#include <qv/media/qv_audio_aec.h>
#include <qv/media/qv_audio_hw.h>
#include <qv/media/qv_platform.h>

#include "audio/audio_hw_state.h"

#include <portaudio.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <mutex>
#include <thread>

namespace qv {
namespace media {

namespace {

std::atomic<qv_audio_aec*> s_pLiveAec{nullptr};  // host publishes, callbacks load
std::atomic<unsigned> s_nAecUsers{0};            // hooks currently using s_pLiveAec
std::mutex s_aecPublishLock;                     // host threads only
// Owns what s_pLiveAec points to (as m_aec does), so that the callbacks' canceller stays alive
// even if a host assigns m_aec directly; changed only with s_aecPublishLock held.
std::shared_ptr<qv_audio_aec> s_spLiveAec;
// The capture stream whose Open made the canceller: the only stream whose capture hook uses it
// (the engine is not made for two capture threads at once). Host threads change it under
// s_aecPublishLock while no hook is inside; the capture hook loads it.
std::atomic<const qv_audio_hw*> s_pEchoOwner{nullptr};
// The playback stream the canceller takes its far end from: bound by the first playback
// callback that plays into the canceller (compare-and-swap), cleared when a canceller is
// published. Host threads read it in ReleaseEcho.
std::atomic<const qv_audio_hw*> s_pFarSource{nullptr};
// The playback stream that last set the far-end flag. It outlives the canceller's far-end
// binding: when the capture stream closes first, the flag is still that stream's to clear at
// its own Close. Written by the playback callback, read by host threads.
std::atomic<const qv_audio_hw*> s_pFlagSource{nullptr};

// A hook's reference to the live canceller for the length of its call.
class live_aec {
public:
    live_aec() {
        s_nAecUsers.fetch_add(1, std::memory_order_seq_cst);
        m_pAec = s_pLiveAec.load(std::memory_order_seq_cst);
    }
    ~live_aec() { s_nAecUsers.fetch_sub(1, std::memory_order_seq_cst); }
    live_aec(const live_aec&) = delete;
    live_aec& operator=(const live_aec&) = delete;

    qv_audio_aec* operator->() const { return m_pAec; }
    explicit operator bool() const { return m_pAec != nullptr; }

private:
    qv_audio_aec* m_pAec;
};

// Host thread, with s_aecPublishLock held: makes `next` (may be empty) the canceller of the
// process; returns the previous ones for the caller to release after the lock.
void publish_locked(std::shared_ptr<qv_audio_aec> next, const qv_audio_hw* owner,
                    std::shared_ptr<qv_audio_aec>& previous, std::shared_ptr<qv_audio_aec>& previousLive) {
    (void)s_pLiveAec.exchange(nullptr, std::memory_order_seq_cst);  // the users' load stays after it
    while (s_nAecUsers.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    previous = std::move(qv_audio_hw::m_aec);
    previousLive = std::move(s_spLiveAec);
    s_pFarSource.store(nullptr, std::memory_order_seq_cst);
    s_pEchoOwner.store(owner, std::memory_order_seq_cst);
    qv_audio_hw::m_aec = next;
    s_spLiveAec = std::move(next);
    s_pLiveAec.store(s_spLiveAec.get(), std::memory_order_seq_cst);
}

// Two PortAudio times that are the same moment (within 0.1 ms).
bool same_moment(double a, double b) { return a > 0.0 && b > 0.0 && std::fabs(a - b) < 1e-4; }

uint64_t seconds_to_us(double seconds) {
    const double us = seconds * 1000000.0;
    if (!(us >= 1.0)) return 0;  // also NaN
    if (us >= 18446744073709549568.0) return UINT64_MAX;
    return static_cast<uint64_t>(us);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Host side

void qv_audio_hw::SetupEcho() {
    if (!m_spAiParam) return;
    const unsigned channels = m_spAiParam->m_stPcmParam.v_Channels;
    if (channels != 1) {
        // Only a mono capture is ever cancelled; its audio passes unchanged.
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "SetupEcho", "qv_aec: echo not support channel:%u", channels);
        return;
    }
    auto aec = std::make_shared<qv_audio_aec>(m_spAiParam->m_stPcmParam.v_SampleRate,
                                              m_spAiParam->m_nEchoMode,
                                              m_spAiParam->m_eEchoCanceller);
    // The audio path's streams carry their DAC and ADC times: the echo delay is measured.
    aec->SetDelayTracking(true);
    (void)aec->Open();  // a canceller that failed to open refuses every call
    std::shared_ptr<qv_audio_aec> previous, previousLive;
    {
        std::lock_guard<std::mutex> lock(s_aecPublishLock);
        publish_locked(std::move(aec), this, previous, previousLive);
    }
    // The old canceller and its engine go here, on the host thread.
}

void qv_audio_hw::ReleaseEcho() {
    std::shared_ptr<qv_audio_aec> previous, previousLive;
    {
        std::lock_guard<std::mutex> lock(s_aecPublishLock);
        const bool bOwner = m_spAiParam && s_pEchoOwner.load() == this;
        const bool bFarSource = m_spAoParam && s_pFarSource.load() == this;
        if (!bOwner && !bFarSource) {
            // A chime's or another capture's Close: the call goes on. The far end of a call
            // whose capture stream closed first still takes its flag with it, so that the next
            // call's capture passes its audio until a far end plays into that call.
            const qv_audio_hw* self = this;
            if (m_spAoParam && s_pFlagSource.compare_exchange_strong(self, nullptr)) {
                m_bDealAoEchoFlag.store(false, std::memory_order_relaxed);
            }
            return;
        }
        publish_locked(nullptr, nullptr, previous, previousLive);
    }
    // A closed far-end stream plays nothing: without this a flag left set by its last played
    // buffer would keep the capture hook running for far-end audio that never comes. Its
    // callback has ended (Close stopped the stream first), so nothing sets the flag again.
    if (m_spAoParam) {
        m_bDealAoEchoFlag.store(false, std::memory_order_relaxed);
        const qv_audio_hw* self = this;
        s_pFlagSource.compare_exchange_strong(self, nullptr);
    }
}

void qv_audio_hw::ForgetEcho() {
    // A capture stream that goes without Close ends its call's canceller as Close would; a
    // far-end stream that goes lets the next playback stream become the far end.
    std::shared_ptr<qv_audio_aec> previous, previousLive;
    {
        std::lock_guard<std::mutex> lock(s_aecPublishLock);
        if (m_spAiParam && s_pEchoOwner.load() == this) publish_locked(nullptr, nullptr, previous, previousLive);
        const qv_audio_hw* self = this;
        const bool farSource = s_pFarSource.compare_exchange_strong(self, nullptr);
        self = this;
        const bool flagSource = s_pFlagSource.compare_exchange_strong(self, nullptr);
        if (farSource || flagSource) m_bDealAoEchoFlag.store(false, std::memory_order_relaxed);
    }
}

// ---------------------------------------------------------------------------------------------
// Playback side

void qv_audio_hw::DealEcho_AoBuffer(short* samples, unsigned bytes) {
    DealEcho_AoBuffer(samples, bytes, nullptr);
}

void qv_audio_hw::DealEcho_AoBuffer(short* samples, unsigned bytes,
                                    const PaStreamCallbackTimeInfo* timeInfo) {
    DealEcho_AoBuffer(samples, bytes, timeInfo, 0);
}

void qv_audio_hw::DealEcho_AoBuffer(short* samples, unsigned bytes,
                                    const PaStreamCallbackTimeInfo* timeInfo, unsigned long statusFlags) {
    if (!m_spAoParam || samples == nullptr || bytes == 0) return;
    live_aec aec;
    if (!aec) return;
    const unsigned aoRate = m_spAoParam->m_stPcmParam.v_SampleRate;
    if (aec->GetSampleRate() != aoRate) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "DealEcho_AoBuffer",
                  "qv_aec aec cfg SampleRate:%u != ao BitRate:%u vp_nrOfSamples:%zu",
                  static_cast<unsigned>(aec->GetSampleRate()), aoRate, static_cast<std::size_t>(bytes));
        return;
    }
    // The first playback stream that plays into the canceller is its far end; others are not.
    const qv_audio_hw* source = nullptr;
    if (!s_pFarSource.compare_exchange_strong(source, this) && source != this) return;

    // The first played buffer after silence starts the far end afresh, and is kept.
    if (!m_bDealAoEchoFlag.load(std::memory_order_relaxed)) aec->ResetFarEnd();
    m_bDealAoEchoFlag.store(true, std::memory_order_relaxed);
    s_pFlagSource.store(this, std::memory_order_relaxed);
    if ((statusFlags & (paOutputUnderflow | paPrimingOutput)) != 0) aec->MarkStreamBreak(false);
    uint64_t dacUs = timeInfo != nullptr ? seconds_to_us(timeInfo->outputBufferDacTime) : 0;
    // A host API that gives the callback's own time as the DAC time leaves out the output
    // latency: the buffer plays that much later.
    if (dacUs != 0 && same_moment(timeInfo->outputBufferDacTime, timeInfo->currentTime)) {
        dacUs += m_nStreamLatencyUs;
    }
    if (dacUs == 0) dacUs = qv::osal::get_tick_us64() + m_nStreamLatencyUs;
    (void)aec->DealEcho_BufferFarend(samples, bytes, dacUs);
}

void qv_audio_hw::DealEcho_AoIdle() {
    if (!m_spAoParam) return;
    const qv_audio_hw* source = s_pFarSource.load(std::memory_order_relaxed);
    if (source == nullptr || source == this) m_bDealAoEchoFlag.store(false, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------------
// Capture side

int qv_audio_hw::DealEcho_AiBuffer(std::shared_ptr<qv_frame>& out, short* samples, unsigned bytes) {
    return DealEcho_AiBuffer(out, samples, bytes, 0);
}

int qv_audio_hw::DealEcho_AiBuffer(std::shared_ptr<qv_frame>& out, short* samples, unsigned bytes,
                                   uint64_t adcUs) {
    if (!m_spAiParam || samples == nullptr || bytes == 0) return -2;
    live_aec aec;
    if (!aec || s_pEchoOwner.load(std::memory_order_seq_cst) != this) return -2;
    const unsigned aiRate = m_spAiParam->m_stPcmParam.v_SampleRate;
    if (aec->GetSampleRate() != aiRate) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "DealEcho_AiBuffer", "qv_aec aec cfg SampleRate:%u != ai BitRate:%u",
                  static_cast<unsigned>(aec->GetSampleRate()), aiRate);
        return -2;
    }
    if (adcUs == 0) {
        // No capture time reported: now, less the buffer and the stream's input latency.
        const uint64_t now = qv::osal::get_tick_us64();
        const uint64_t back = static_cast<uint64_t>(bytes / m_nSampleBytes) * 1000000u /
                                  (aiRate != 0 ? aiRate : 8000u) + m_nStreamLatencyUs;
        adcUs = now > back ? now - back : 1;
    }
    const int r = aec->DealEcho_AiProcess(out, samples, bytes, adcUs);
    // Near-end audio that the bound dropped leaves a gap in the sequence numbers.
    m_nFrameSeq += aec->TakeDroppedNearFrames(m_upCapture->m_nBlockFrames);  // 20 ms blocks
    aec->LogStatsIfDue();
    return r;
}

int qv_audio_hw::GetAecData(std::shared_ptr<qv_frame>& out, unsigned channels, const void* samples,
                            unsigned long frameCount) {
    return GetAecData(out, channels, samples, frameCount, 0);
}

int qv_audio_hw::GetAecData(std::shared_ptr<qv_frame>& out, unsigned channels, const void* samples,
                            unsigned long frameCount, uint64_t adcUs) {
    return GetAecData(out, channels, samples, frameCount, adcUs, 0);
}

int qv_audio_hw::GetAecData(std::shared_ptr<qv_frame>& out, unsigned channels, const void* samples,
                            unsigned long frameCount, uint64_t adcUs, unsigned long statusFlags) {
    if (channels != 1 || !m_spAiParam) return -1;
    {
        // The hook runs while the far end plays, and after it until the canceller has handed
        // back every near-end sample it holds (so that nothing is lost or reordered).
        live_aec aec;
        if (!aec || s_pEchoOwner.load(std::memory_order_seq_cst) != this) return -1;
        if (!m_bDealAoEchoFlag.load(std::memory_order_relaxed) && aec->GetPendingNearBytes() == 0 &&
            aec->GetQueueFrameSamplesNum(true) == 0) {
            return -1;
        }
        if ((statusFlags & (paInputOverflow | paInputUnderflow)) != 0) aec->MarkStreamBreak(true);
    }
    m_nAecPrevResult = m_nAecResult;

    const unsigned bytes = static_cast<unsigned>(frameCount * m_nSampleBytes);
    // The canceller only reads the captured samples; `out` comes back sharing its output frame
    // (no allocation here).
    const int c = DealEcho_AiBuffer(out, static_cast<short*>(const_cast<void*>(samples)), bytes, adcUs);

    int r;
    if (c == 0 && !out) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "GetAecData", "qv_aec:ai DealEcho vp_spoutBuffer error!");
        m_nAecResult = -2;
        r = -2;
    } else if (c == 0 && out->m_nLength > 0) {
        m_nAecResult = 0;
        return 0;
    } else if (c == 0) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "GetAecData", "qv_aec:ai DealEcho error! len:%zu",
                  static_cast<std::size_t>(0));
        m_nAecResult = -1;
        r = -1;
    } else if (c != 3 && c != -2 && out && out->m_nLength > 0 && out->m_spBuffer) {
        // The engine refused a block: it went on as captured, with the others cleaned.
        m_nAecResult = c;
        return 0;
    } else if (c == 2 || c == 3) {
        // The canceller took the samples but holds them (less than a block, or blocks waiting
        // for their far end): they come out with a later buffer, so this one is held back (3),
        // not passed on twice.
        m_nAecResult = 3;
        return 3;
    } else {
        m_nAecResult = c;
        r = c;
    }
    // The first failure after a success is reported as -5; failures in a row report themselves.
    // Either way the canceller did not take the buffer, and the capture path passes it on.
    return m_nAecPrevResult == 0 ? -5 : r;
}

}  // namespace media
}  // namespace qv
