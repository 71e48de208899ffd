// SPDX-License-Identifier: MIT
// The playback side of the audio hardware stream: Write (host threads) appends whole frames to the
// bounded playback ring; the callback drains it, fills silence, copies the mono samples into every
// channel of a multi-channel buffer, and posts the end-of-playback event when the queue has run
// dry. The callback never blocks, locks or allocates; the event leaves only as a handler posted to
// the executor.
//
// The queue holds one channel of 16-bit samples (the callback copies it into every channel of
// PortAudio's buffer), so a playback frame is one sample: a write that is not a whole number of
// samples is refused whole, and nothing already queued can ever be shifted by half a sample.
#include <qv/media/qv_audio_hw.h>
#include <qv/media/qv_media_dev_base.h>
#include <qv/media/qv_platform.h>

#include "audio/audio_hw_queue.h"
#include "overlay/rate_limit.h"

#include <portaudio.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

namespace qv {
namespace media {

namespace {

constexpr unsigned long kOutputFlagsLogged = paOutputUnderflow | paOutputOverflow | paPrimingOutput;
constexpr uint32_t kIdleCallbacksBeforeEvent = 4;  // the event comes on the fifth
// The largest ring a playback bound can ask for: well beyond any sensible bound, short of an
// allocation that could take the device's memory.
constexpr uint64_t kMaxRingBytes = 64ull << 20;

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

// ---------------------------------------------------------------------------------------------
// Playback ring (host threads)

unsigned qv_audio_hw::PlaybackFrameBytes() const { return m_nSampleBytes; }

// Bytes of the playback bound: m_nPlaybackBoundMs of the stream's rate, whole frames, at least one.
std::size_t qv_audio_hw::PlaybackBoundBytes() const {
    const uint64_t frameBytes = PlaybackFrameBytes();
    uint64_t frames = 0;
    if (m_spAoParam) {
        frames = uint64_t(m_spAoParam->m_stPcmParam.v_SampleRate) * m_spAoParam->m_nPlaybackBoundMs / 1000u;
    }
    const uint64_t bytes = std::min(std::max<uint64_t>(frames, 1u) * frameBytes, kMaxRingBytes / frameBytes * frameBytes);
    return static_cast<std::size_t>(bytes);
}

// With the writer lock held (or before the stream runs): makes the ring on first use.
bool qv_audio_hw::EnsurePlaybackRing() {
    qv_audio_hw_ring& ring = m_aoQueue->m_ring;
    if (ring.IsAllocated()) return true;
    const std::size_t bytes = PlaybackBoundBytes();
    if (ring.Allocate(bytes)) return true;
    QV_LOG_AS(QV_LOG_LEVEL_ERROR, "Write", "Error: no memory for a playback queue of %zu bytes", bytes);
    return false;
}

int qv_audio_hw::Write(const void* data, unsigned len) {
    if (!m_spAoParam) {
        QV_LOG_LIMITED(QV_LOG_LEVEL_ERROR, "Write", "NOT SUPPORTED");
        return -1;
    }
    if ((data == nullptr && len > 0) || len > static_cast<unsigned>(INT_MAX)) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "Error: refused %u bytes at %p", len, data);
        return -1;
    }
    qv_audio_hw_queue& q = *m_aoQueue;
    const unsigned frameBytes = PlaybackFrameBytes();
    if (len % frameBytes != 0) {
        // Refused whole: a part of a sample would shift every later sample by one byte.
        q.m_nRefusedWrites.fetch_add(1, std::memory_order_relaxed);
        q.m_nRefusedBytes.fetch_add(len, std::memory_order_relaxed);
        if (q.m_partialLog.Allow()) {
            QV_LOG(QV_LOG_LEVEL_ERROR, "Error: refused %u bytes: not a whole number of %u-byte frames",
                   len, frameBytes);
        }
        return -1;
    }
    {
        std::lock_guard<std::mutex> writers(q.m_writerLock);
        if (!EnsurePlaybackRing()) return -1;
        // The write returns the stream to idle before its bytes are queued: cleared after the
        // push, the flag could erase a callback's record of having just played them, and their
        // end-of-playback event would never come. A refused write changes nothing. Meanwhile the
        // callback only makes room, so bytes that fit now are queued whole.
        const bool fits = len <= q.m_ring.Capacity() - q.m_ring.Size();
        if (fits) m_bPlaying.store(false, std::memory_order_relaxed);
        if (len > 0 && (!fits || !q.m_ring.Push(static_cast<const uint8_t*>(data), len))) {
            // Refused whole, so that a host learns to pace itself; what is queued stays intact.
            q.m_nRefusedWrites.fetch_add(1, std::memory_order_relaxed);
            q.m_nRefusedBytes.fetch_add(len, std::memory_order_relaxed);
            if (q.m_fullLog.Allow()) {
                QV_LOG(QV_LOG_LEVEL_ERROR,
                       "Error: playback queue full: refused %u bytes (%zu of %zu queued, %llu writes refused)",
                       len, q.m_ring.Size(), q.m_ring.Capacity(),
                       static_cast<unsigned long long>(q.m_nRefusedWrites.load(std::memory_order_relaxed)));
            }
            return -1;
        }
    }
    return static_cast<int>(len);
}

int qv_audio_hw::OnPlayback(void* output, unsigned long frameCount,
                            const PaStreamCallbackTimeInfo* timeInfo, unsigned long statusFlags) {
    // Phase 1: drain the queue, silence for the rest of the mono samples.
    const std::size_t want = frameCount * m_nSampleBytes;
    uint8_t* out = static_cast<uint8_t*>(output);
    const std::size_t got = m_aoQueue->m_ring.Pop(out, want);
    if (got < want) std::memset(out + got, 0, want - got);

    // Phase 2: PortAudio's output flags.
    if ((statusFlags & kOutputFlagsLogged) != 0) {
        QV_LOG_AS(QV_LOG_LEVEL_WARN, "OnEvent", "AO Flag 0x%02X", static_cast<unsigned>(statusFlags));
    }

    // Phase 3: played data goes to the echo canceller as the far end; an empty callback counts
    // towards the end-of-playback event and tells the canceller that the far end is silent.
    if (got > 0) {
        m_bPlaying.store(true, std::memory_order_relaxed);
        DealEcho_AoBuffer(reinterpret_cast<short*>(out), static_cast<unsigned>(want), timeInfo, statusFlags);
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
    // A stalled executor does not collect events without end: beyond kMaxPendingEvents waiting,
    // the event is dropped, counted and logged at most once per second (the stream stays idle).
    qv_audio_hw_queue& q = *m_aoQueue;
    if (q.m_spEventPool->Outstanding() >= qv_audio_hw_queue::kMaxPendingEvents) {
        const uint64_t dropped = q.m_nDroppedEvents.fetch_add(1, std::memory_order_relaxed) + 1;
        if (q.m_eventLog.Allow()) {
            QV_LOG_AS(QV_LOG_LEVEL_WARN, "OnEvent", "AO executor stalled: end-of-playback event dropped (%llu dropped)",
                      static_cast<unsigned long long>(dropped));
        }
        m_bPlaying.store(false, std::memory_order_relaxed);
        return;
    }
    auto handler = [spParam = m_spAoParam, spFrame = m_spEndFrame, id = m_nId]() {
        qv_invoke_guarded("OnEvent", "exception %s", spParam->m_fnCallback, id, spFrame, spParam->m_pUser);
    };
    ::asio::post(m_spAoParam->m_spExecutor->GetIoContext(),
                 qv_make_pooled_handler(std::move(handler), m_aoQueue->m_spEventPool));
    m_bPlaying.store(false, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------------
// qv_audio_hw_ring, qv_rate_gate

bool qv_audio_hw_ring::Allocate(std::size_t capacity) {
    if (IsAllocated()) return true;
    if (capacity == 0) return false;
    m_upBytes.reset(new (std::nothrow) uint8_t[capacity]);
    if (!m_upBytes) return false;
    m_nCapacity.store(capacity, std::memory_order_release);
    return true;
}

bool qv_audio_hw_ring::Push(const uint8_t* data, std::size_t n) {
    const std::size_t capacity = m_nCapacity.load(std::memory_order_acquire);
    const uint64_t w = m_nWritePos.load(std::memory_order_relaxed);
    const uint64_t r = m_nReadPos.load(std::memory_order_acquire);
    if (capacity == 0 || n > capacity - static_cast<std::size_t>(w - r)) return false;
    const std::size_t at = static_cast<std::size_t>(w % capacity);
    const std::size_t first = std::min(n, capacity - at);
    std::memcpy(m_upBytes.get() + at, data, first);
    if (n > first) std::memcpy(m_upBytes.get(), data + first, n - first);
    m_nWritePos.store(w + n, std::memory_order_release);
    return true;
}

std::size_t qv_audio_hw_ring::Pop(uint8_t* out, std::size_t max) {
    const std::size_t capacity = m_nCapacity.load(std::memory_order_acquire);
    if (capacity == 0) return 0;
    const uint64_t r = m_nReadPos.load(std::memory_order_relaxed);
    const uint64_t w = m_nWritePos.load(std::memory_order_acquire);
    const std::size_t n = std::min(static_cast<std::size_t>(w - r), max);
    if (n == 0) return 0;
    const std::size_t at = static_cast<std::size_t>(r % capacity);
    const std::size_t first = std::min(n, capacity - at);
    std::memcpy(out, m_upBytes.get() + at, first);
    if (n > first) std::memcpy(out + first, m_upBytes.get(), n - first);
    m_nReadPos.store(r + n, std::memory_order_release);
    return n;
}

bool qv_rate_gate::Allow() {
    const uint64_t now = qv::osal::get_tick_us64();
    uint64_t next = m_nNextUs.load(std::memory_order_relaxed);
    if (now < next) return false;
    return m_nNextUs.compare_exchange_strong(next, now + m_nPeriodUs, std::memory_order_relaxed);
}

}  // namespace media
}  // namespace qv
