// SPDX-License-Identifier: MIT
// The capture side of the audio hardware stream: callback statistics, the echo hook, cutting
// PortAudio's buffers into 20 ms blocks (160 frames at 8000 Hz, 320 at 16000 Hz) through the staging buffer, and splitting each
// block into per-channel frames through the channel map and mask. Runs on PortAudio's callback
// thread: nothing here blocks or locks; frames leave only as handlers posted to the executor.
// Frames and handlers come from the pools made at Open, so that steady capture allocates nothing;
// at most 2 s of frames wait on the executor, beyond which whole blocks are dropped and counted.
#include <qv/media/qv_audio_hw.h>
#include <qv/media/qv_media_dev_base.h>
#include <qv/media/qv_platform.h>

#include "audio/audio_hw_state.h"

#include <portaudio.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qv {
namespace media {

namespace {

constexpr uint64_t kBlockDurationUs = 20000;   // one block: 160 frames at 8000 Hz, 320 at 16000 Hz
constexpr uint32_t kStatsPeriodTicks = 500;    // ticks of 10 ms: 5 s

// Seconds of PortAudio's clock as whole microseconds; 0 for a clock that reads nothing usable.
uint64_t SecondsToUs(double seconds) {
    const double us = seconds * 1000000.0;
    if (!(us >= 1.0)) return 0;  // also NaN
    if (us >= 18446744073709549568.0) return UINT64_MAX;
    return static_cast<uint64_t>(us);
}

// Holds the channel map snapshot for the length of one block.
class ch_map_reader {
public:
    explicit ch_map_reader(const qv_ai_param& param) : m_param(param), m_pMap(param.AcquireChMap()) {}
    ~ch_map_reader() { m_param.ReleaseChMap(); }
    ch_map_reader(const ch_map_reader&) = delete;
    ch_map_reader& operator=(const ch_map_reader&) = delete;
    const t_qv_ch_map* get() const { return m_pMap; }

private:
    const qv_ai_param& m_param;
    const t_qv_ch_map* m_pMap;
};

}  // namespace


int qv_audio_hw::OnCapture(const short* input, unsigned long frameCount,
                           const PaStreamCallbackTimeInfo* timeInfo, unsigned long statusFlags) {
    // Phase 1: statistics of the callback size and the interval between callbacks.
    const uint64_t nowUs = timeInfo != nullptr ? SecondsToUs(timeInfo->inputBufferAdcTime) : 0;
    UpdateCallbackStats(frameCount, nowUs);
    if ((reinterpret_cast<uintptr_t>(input) & 1u) != 0) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "OnEvent", "PA data buffer error %p",
                  static_cast<const void*>(input));
        return -1;
    }
    if (!m_spAiParam) return 0;
    const unsigned ch = CaptureChannels();
    const unsigned long blockFrames = m_upCapture->m_nBlockFrames;  // fixed at Open

    // The echo canceller gets long buffers in pieces of at most 100 ms, so that what it hands
    // back for each piece fits its output at once (a callback may bring up to 4096 frames).
    const unsigned rate = m_spAiParam->m_stPcmParam.v_SampleRate != 0 ? m_spAiParam->m_stPcmParam.v_SampleRate : 8000u;
    const unsigned long chunkFrames = ch == 1 ? std::max<unsigned long>(rate / 10, 1) : frameCount;
    // The time the canceller pairs by: a host API that gives the callback's own time as the
    // ADC time leaves out the input latency (the buffer was captured that much earlier).
    uint64_t echoUs = nowUs;
    if (timeInfo != nullptr && echoUs > m_nStreamLatencyUs && timeInfo->currentTime > 0.0 &&
        std::fabs(timeInfo->inputBufferAdcTime - timeInfo->currentTime) < 1e-4) {
        echoUs -= m_nStreamLatencyUs;
    }
    // Phases 2 to 4 for one piece of the buffer.
    auto piece = [&](const short* in, unsigned long count, uint64_t pieceUs, uint64_t pieceEchoUs,
                     unsigned long flags) {
        // Phase 2: the echo hook of a mono stream (it answers -1 when there is no canceller or
        // the far end is silent, which leaves the input as it is; 3 when the canceller holds the
        // samples for a later buffer).
        std::shared_ptr<qv_frame> spCleaned;
        if (ch == 1) {
            const int r = GetAecData(spCleaned, 1, in, count, pieceEchoUs, flags);
            if (r == 3) return;
            if (r == 0 && spCleaned && spCleaned->m_nLength > 0 && spCleaned->m_spBuffer) {
                in = reinterpret_cast<const short*>(spCleaned->m_spBuffer.get());
                count = spCleaned->m_nLength / m_nSampleBytes;
            }
        }

        // Phase 3: complete the block waiting in the staging buffer.
        if (m_nPending > 0) {
            const unsigned long need = blockFrames - m_nPending;
            if (count < need) {
                StageFrames(in, count, m_nPending);
                m_nPending += static_cast<uint32_t>(count);
                m_nFramePts = pieceUs;
                return;
            }
            StageFrames(in, need, m_nPending);
            unsigned long long pts = m_nFramePts;
            CrackOneFrame(reinterpret_cast<const short*>(m_spStaging.get()), blockFrames, pts);
            m_nPending = 0;
            in += need * ch;
            count -= need;
        }

        // Phase 4: whole blocks straight from the buffer; the rest waits in the staging buffer.
        m_nFramePts = pieceUs;
        for (unsigned long off = 0; off < count; off += blockFrames) {
            if (count - off < blockFrames) {
                StageFrames(in + off * ch, count - off, 0);
                m_nPending = static_cast<uint32_t>(count - off);
                break;
            }
            unsigned long long pts = m_nFramePts;
            CrackOneFrame(in + off * ch, blockFrames, pts);
            m_nFramePts += kBlockDurationUs;
        }
    };
    unsigned long done = 0;
    do {
        const unsigned long count = std::min(chunkFrames, frameCount - done);
        const uint64_t later = done * 1000000ull / rate;
        piece(input + done * ch, count, nowUs == 0 ? 0 : nowUs + later, echoUs == 0 ? 0 : echoUs + later,
              done == 0 ? statusFlags : 0);
        done += count;
    } while (done < frameCount);

    // Phase 5: status flags and the periodic statistics line.
    CountCaptureFlags(statusFlags);
    LogStatsIfDue();
    return 0;
}

void qv_audio_hw::UpdateCallbackStats(unsigned long frameCount, uint64_t nowUs) {
    const uint32_t frames = static_cast<uint32_t>(frameCount);
    if (frames > m_nMaxFrames) m_nMaxFrames = frames;
    if (m_nMinFrames == 0 || frames < m_nMinFrames) m_nMinFrames = frames;
    if (m_nLastAdcTimeUs != 0) {
        const uint32_t interval = static_cast<uint32_t>(nowUs - m_nLastAdcTimeUs);
        if (interval > m_nMaxIntervalUs) m_nMaxIntervalUs = interval;
        if (m_nMinIntervalUs == 0 || interval < m_nMinIntervalUs) m_nMinIntervalUs = interval;
    }
    m_nLastAdcTimeUs = nowUs;
}

// Copies `frames` interleaved frames to the staging buffer at frame `atFrame`. The copy never
// runs past the buffer, even if the channel count changed since the buffer was made.
void qv_audio_hw::StageFrames(const short* input, unsigned long frames, uint32_t atFrame) {
    const std::size_t frameBytes = static_cast<std::size_t>(CaptureChannels()) * m_nSampleBytes;
    const std::size_t offset = atFrame * frameBytes;
    const std::size_t bytes = frames * frameBytes;
    const std::size_t capacity = m_nStagingBytes > 0 ? static_cast<std::size_t>(m_nStagingBytes) : 0u;
    if (bytes == 0 || !m_spStaging || offset > capacity || bytes > capacity - offset) return;
    std::memcpy(m_spStaging.get() + offset, input, bytes);
}

void qv_audio_hw::CountCaptureFlags(unsigned long statusFlags) {
    if ((statusFlags & paInputOverflow) != 0) ++m_nOverflowCount;
    if ((statusFlags & paInputUnderflow) != 0) ++m_nUnderflowCount;
}

void qv_audio_hw::LogStatsIfDue() {
    const uint32_t tick = qv::osal::get_tickcount32(10);
    if (m_nLastStatsTick == 0) {
        m_nLastStatsTick = tick;
        return;
    }
    if (tick - m_nLastStatsTick < kStatsPeriodTicks) return;
    m_nLastStatsTick = tick;
    QV_LOG_AS(QV_LOG_LEVEL_WARN, "OnEvent", "AFRAME CH.%02d MAX:%u/%u MIN:%u/%u OF:%u UF:%u",
              static_cast<int>(m_nChannelNo), m_nMaxFrames, m_nMaxIntervalUs, m_nMinFrames,
              m_nMinIntervalUs, m_nOverflowCount, m_nUnderflowCount);
}

namespace {

// One channel of `count` interleaved frames of `Step` channels; a constant stride, and buffers
// that never overlap (a frame's own payload and PortAudio's or the staging buffer), let the
// compiler unroll and vectorise the copy.
template <unsigned Step>
void DeinterleaveBy(short* __restrict dst, const short* __restrict src, unsigned long count) {
    for (unsigned long k = 0; k < count; ++k) dst[k] = src[k * Step];
}

// Channel `in` (already added to `src`) of `count` interleaved frames of `step` channels.
void Deinterleave(short* __restrict dst, const short* __restrict src, unsigned step, unsigned long count) {
    switch (step) {
    case 1: std::memcpy(dst, src, count * sizeof(short)); return;
    case 2: DeinterleaveBy<2>(dst, src, count); return;
    case 3: DeinterleaveBy<3>(dst, src, count); return;
    case 4: DeinterleaveBy<4>(dst, src, count); return;
    case 5: DeinterleaveBy<5>(dst, src, count); return;
    case 6: DeinterleaveBy<6>(dst, src, count); return;
    case 7: DeinterleaveBy<7>(dst, src, count); return;
    default:
        for (unsigned long k = 0; k < count; ++k) dst[k] = src[k * step];
        return;
    }
}

// Frames one block posts through this map and mask.
unsigned CountRoutes(const t_qv_ch_map* routes, unsigned channels, const qv_ai_param& param) {
    unsigned frames = 0;
    for (unsigned i = 0; i < channels; ++i) {
        auto range = routes != nullptr ? routes->equal_range(i)
                                       : std::make_pair(t_qv_ch_map::const_iterator(),
                                                        t_qv_ch_map::const_iterator());
        if (routes != nullptr && range.first != range.second) {
            for (auto it = range.first; it != range.second; ++it) frames += param.IsChEnabled(it->second) ? 1u : 0u;
        } else {
            frames += param.IsChEnabled(i) ? 1u : 0u;
        }
    }
    return frames;
}

}  // namespace

unsigned qv_audio_hw::FramesPerBlock() const {
    if (!m_spAiParam) return 0;
    ch_map_reader map(*m_spAiParam);
    return CountRoutes(map.get(), CaptureChannels(), *m_spAiParam);
}

// Callback thread: whether a block of `frames` frames may be posted, or the executor already
// holds 2 s of this stream's frames. A dropped block is counted and logged once per second.
bool qv_audio_hw::AdmitBlock(unsigned frames) {
    qv_audio_hw_capture& cap = *m_upCapture;
    const uint32_t inFlight = static_cast<uint32_t>(cap.m_spHandlerPool ? cap.m_spHandlerPool->Outstanding() : 0u);
    if (uint64_t(inFlight) + frames <= uint64_t(kInFlightBlocks) * frames) return true;
    const uint64_t dropped = cap.m_nDroppedFrames.fetch_add(frames, std::memory_order_relaxed) + frames;
    cap.m_nDroppedBlocks.fetch_add(1, std::memory_order_relaxed);
    if (cap.m_dropLog.Allow()) {
        QV_LOG_AS(QV_LOG_LEVEL_WARN, "OnEvent",
                  "AFRAME CH.%02d executor stalled: %u frames in flight, block %u dropped (%llu frames dropped)",
                  static_cast<int>(m_nChannelNo), inFlight, m_nFrameSeq,
                  static_cast<unsigned long long>(dropped));
    }
    return false;
}

void qv_audio_hw::CrackOneFrame(const short* block, unsigned long count, unsigned long long& pts) {
    StepIndex();
    if (!m_spAiParam || block == nullptr) return;
    const unsigned ch = CaptureChannels();
    ch_map_reader map(*m_spAiParam);
    const t_qv_ch_map* routes = map.get();
    // The whole block or nothing, so that the frames of one sequence number stay together.
    const unsigned frames = CountRoutes(routes, ch, *m_spAiParam);
    if (frames == 0 || !AdmitBlock(frames)) return;
    for (unsigned i = 0; i < ch; ++i) {
        auto range = routes != nullptr ? routes->equal_range(i)
                                       : std::make_pair(t_qv_ch_map::const_iterator(),
                                                        t_qv_ch_map::const_iterator());
        if (routes != nullptr && range.first != range.second) {
            for (auto it = range.first; it != range.second; ++it) {
                if (m_spAiParam->IsChEnabled(it->second)) PostFrame(i, it->second, ch, block, count, pts);
            }
        } else if (m_spAiParam->IsChEnabled(i)) {
            PostFrame(i, i, ch, block, count, pts);
        }
    }
}

void qv_audio_hw::PostFrame(unsigned int in, unsigned int out, unsigned int step,
                            const short* block, unsigned long count, unsigned long long& pts) {
    if (!m_spAiParam || !m_spAiParam->m_spExecutor) return;
    qv_audio_hw_capture& cap = *m_upCapture;
    // Phase 1: the frame, from the pools, and the de-interleaving copy.
    const unsigned size = static_cast<unsigned>(count * m_nSampleBytes);
    std::shared_ptr<qv_ai_frame> spFrame =
        cap.m_spFramePool
            ? cap.m_spFramePool->Make(size, 0u, out, m_nFrameSeq, pts, &m_spAiParam->m_stPcmParam)
            : std::make_shared<qv_ai_frame>(size, 0u, out, m_nFrameSeq, pts, &m_spAiParam->m_stPcmParam);
    Deinterleave(reinterpret_cast<short*>(spFrame->m_spFrame->m_spBuffer.get()), block + in, step, count);

    // Phase 2: hand it to the host's executor; the handler owns the parameters and the frame and
    // lives in the handler pool, whose blocks in use are the frames in flight.
    auto handler = [spParam = m_spAiParam, spFrame = std::move(spFrame), id = m_nId]() mutable {
        qv_invoke_guarded("PostFrame", "exception %s", spParam->m_fnCallback, id, std::move(spFrame),
                          spParam->m_pUser);
    };
    ::asio::io_context& io = m_spAiParam->m_spExecutor->GetIoContext();
    if (cap.m_spHandlerPool) {
        ::asio::post(io, qv_make_pooled_handler(std::move(handler), cap.m_spHandlerPool));
    } else {
        ::asio::post(io, std::move(handler));
    }
}

}  // namespace media
}  // namespace qv
