// Echo processing in the audio path: the library-wide canceller qv_audio_hw::m_aec, the playback
// hook that hands every played buffer to it and the capture hooks that push every captured mono
// buffer through it. Everything that touches m_aec lives in this file.
//
// Threads and hand-offs:
//  - host threads: SetupEcho (capture Open) and ReleaseEcho (every Close) replace m_aec. They are
//    serialised among themselves by s_aecPublishLock, which no callback ever takes.
//  - the playback callback thread: DealEcho_AoBuffer (and through it DataReset and the far-end
//    pushes) and the store to m_bDealAoEchoFlag.
//  - the capture callback thread: GetAecData, DealEcho_AiBuffer, the near-end pushes, the pairing
//    and every AECM call; m_nAecResult and m_nAecPrevResult.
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

#include <atomic>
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

// Host thread: makes `next` (may be empty) the canceller of the process.
void publish_aec(std::shared_ptr<qv_audio_aec> next) {
    std::shared_ptr<qv_audio_aec> previous, previousLive;
    {
        std::lock_guard<std::mutex> lock(s_aecPublishLock);
        s_pLiveAec.store(nullptr, std::memory_order_seq_cst);
        while (s_nAecUsers.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
        previous = std::move(qv_audio_hw::m_aec);
        previousLive = std::move(s_spLiveAec);
        qv_audio_hw::m_aec = next;
        s_spLiveAec = std::move(next);
        s_pLiveAec.store(s_spLiveAec.get(), std::memory_order_seq_cst);
    }
    // The old canceller and its AECM instance go here, on the host thread.
    previous.reset();
    previousLive.reset();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Host side

void qv_audio_hw::SetupEcho() {
    if (!m_spAiParam) return;
    auto aec = std::make_shared<qv_audio_aec>(m_spAiParam->m_stPcmParam.v_SampleRate,
                                              m_spAiParam->m_nEchoMode);
    (void)aec->Open();  // a canceller that failed to open refuses every call
    publish_aec(std::move(aec));
}

void qv_audio_hw::ReleaseEcho() {
    publish_aec(nullptr);
    // A closed playback stream plays nothing: without this a flag left set by its last played
    // buffer would make a capture stream opened later drop every buffer while its near-end blocks
    // pile up waiting for far-end audio that never comes. Its callback has ended (Close stopped
    // the stream first), so nothing sets the flag again behind this store.
    if (m_spAoParam) m_bDealAoEchoFlag.store(false, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------------
// Playback side

void qv_audio_hw::DealEcho_AoBuffer(short* samples, unsigned bytes) {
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
    // The first played buffer after silence starts from empty queues.
    if (!m_bDealAoEchoFlag.load(std::memory_order_relaxed)) aec->DataReset();
    m_bDealAoEchoFlag.store(true, std::memory_order_relaxed);
    // Far-end audio is kept only while near-end blocks wait for it.
    if (aec->GetQueueFrameSamplesNum(true) == 0) return;
    (void)aec->DealEcho_BufferFarend(samples, bytes);
}

// ---------------------------------------------------------------------------------------------
// Capture side

int qv_audio_hw::DealEcho_AiBuffer(std::shared_ptr<qv_frame>& out, short* samples, unsigned bytes) {
    if (!m_spAiParam || samples == nullptr || bytes == 0) return -2;
    live_aec aec;
    if (!aec) return -2;
    const unsigned aiRate = m_spAiParam->m_stPcmParam.v_SampleRate;
    if (aec->GetSampleRate() != aiRate) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "DealEcho_AiBuffer", "qv_aec aec cfg SampleRate:%u != ai BitRate:%u",
                  static_cast<unsigned>(aec->GetSampleRate()), aiRate);
        return -2;
    }
    return aec->DealEcho_AiProcess(out, samples, bytes);
}

int qv_audio_hw::GetAecData(std::shared_ptr<qv_frame>& out, unsigned channels, const void* samples,
                            unsigned long frameCount) {
    if (channels != 1 || !m_spAiParam || s_pLiveAec.load(std::memory_order_seq_cst) == nullptr ||
        !m_bDealAoEchoFlag.load(std::memory_order_relaxed)) {
        return -1;
    }
    m_nAecPrevResult = m_nAecResult;

    const unsigned bytes = static_cast<unsigned>(frameCount * m_nSampleBytes);
    out = std::make_shared<qv_frame>();
    out->Resize(bytes);
    // The canceller only reads the captured samples.
    const int c = DealEcho_AiBuffer(out, static_cast<short*>(const_cast<void*>(samples)), bytes);

    int r;
    if (!out) {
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
    } else if (c == 3) {
        m_nAecResult = 3;
        return 3;
    } else {
        m_nAecResult = c;
        r = c;
    }
    // The first failure after a success drops the buffer; failures in a row report themselves.
    return m_nAecPrevResult == 0 ? -5 : r;
}

}  // namespace media
}  // namespace qv
