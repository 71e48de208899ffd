// The playback side of the audio hardware stream: Write (host threads) appends bytes to the
// lock-free queue; the callback drains it, fills silence, copies the mono samples into every
// channel of a multi-channel buffer, and posts the end-of-playback event when the queue has run
// dry. The callback never blocks or locks; the event leaves only as a handler posted to the
// executor.
#include <qv/media/qv_audio_hw.h>
#include <qv/media/qv_media_dev_base.h>
#include <qv/media/qv_platform.h>

#include "audio/audio_hw_queue.h"

#include <portaudio.h>

#include <climits>
#include <cstring>

namespace qv {
namespace media {

namespace {

constexpr unsigned long kOutputFlagsLogged = paOutputUnderflow | paOutputOverflow | paPrimingOutput;
constexpr uint32_t kIdleCallbacksBeforeEvent = 4;  // the event comes on the fifth

// Spreads `frames` mono samples at the start of `out` over `channels` interleaved channels, in
// place, from the last frame backwards so that no sample is overwritten before it is read.
void SpreadMono(short* out, unsigned long frames, unsigned channels) {
    if (channels <= 1) return;
    for (unsigned long k = frames; k-- > 0;) {
        const short s = out[k];
        short* frame = out + k * channels;
        for (unsigned c = 0; c < channels; ++c) frame[c] = s;
    }
}

}  // namespace

int qv_audio_hw::Write(const void* data, unsigned len) {
    if (!m_spAoParam) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "NOT SUPPORTED");
        return -1;
    }
    if ((data == nullptr && len > 0) || len > static_cast<unsigned>(INT_MAX)) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "Error: refused %u bytes at %p", len, data);
        return -1;
    }
    const bool bQueued =
        len == 0 || m_aoQueue->m_queue.enqueue_bulk(static_cast<const uint8_t*>(data), len);
    m_bPlaying.store(false, std::memory_order_relaxed);
    return bQueued ? static_cast<int>(len) : -1;
}

int qv_audio_hw::OnPlayback(void* output, unsigned long frameCount,
                            const PaStreamCallbackTimeInfo* timeInfo, unsigned long statusFlags) {
    // Phase 1: drain the queue, silence for the rest of the mono samples.
    const std::size_t want = frameCount * m_nSampleBytes;
    uint8_t* out = static_cast<uint8_t*>(output);
    const std::size_t got = m_aoQueue->m_queue.try_dequeue_bulk(out, want);
    if (got < want) std::memset(out + got, 0, want - got);

    // Phase 2: PortAudio's output flags.
    if ((statusFlags & kOutputFlagsLogged) != 0) {
        QV_LOG_AS(QV_LOG_LEVEL_WARN, "OnEvent", "AO Flag 0x%02X", static_cast<unsigned>(statusFlags));
    }

    // Phase 3: played data goes to the echo canceller as the far end; an empty callback counts
    // towards the end-of-playback event and tells the canceller that the far end is silent.
    if (got > 0) {
        m_bPlaying.store(true, std::memory_order_relaxed);
        DealEcho_AoBuffer(reinterpret_cast<short*>(out), static_cast<unsigned>(want), timeInfo);
    } else {
        if (m_bPlaying.load(std::memory_order_relaxed)) {
            if (m_nIdleCount + 1 <= kIdleCallbacksBeforeEvent) {
                ++m_nIdleCount;
            } else {
                m_nIdleCount = 0;
                PostEndOfPlayback();
            }
        }
        DealEcho_AoIdle();
    }

    // Phase 4: the whole PortAudio buffer is written, whatever its channel count.
    SpreadMono(reinterpret_cast<short*>(out), frameCount, PlaybackChannels());
    return 0;
}

void qv_audio_hw::PostEndOfPlayback() {
    if (!m_spAoParam || !m_spAoParam->m_spExecutor) return;
    if (!m_spEndFrame) {
        try {
            m_spEndFrame = std::make_shared<qv_ao_frame>(MEDIA_FRAME_COMMAND_DRAINED);
        } catch (const std::bad_alloc&) {
            return;  // still playing: the next empty callbacks try again
        }
    }
    ::asio::post(m_spAoParam->m_spExecutor->GetIoContext(),
                 [spParam = m_spAoParam, spFrame = m_spEndFrame, id = m_nId]() {
                     qv_invoke_guarded("OnEvent", "exception %s", spParam->m_fnCallback, id,
                                       spFrame, spParam->m_pUser);
                 });
    m_bPlaying.store(false, std::memory_order_relaxed);
}

}  // namespace media
}  // namespace qv
