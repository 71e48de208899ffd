// SPDX-License-Identifier: MIT
// The open state of a codec component: which frames WriteFrame accepts, which queued frames the
// drain drops because Close came after them, and the rate-limited lines that say why.
//
// Threads:
//  - Opened / Closed: host threads (Open, Close).
//  - Admit / Refuse: host threads (WriteFrame), any number at once.
//  - DiscardNext / Dropped: the component's drain only (one at a time, see frame_queue).
//  Every word is atomic. Close passes the count of frames the queue has taken so far (read under
//  the queue's push lock); the drain counts the frames it takes off. A frame written while
//  another thread calls Close may be coded or dropped.
#pragma once

#include <qv/media/qv_frame.h>
#include <qv/media/qv_platform.h>

#include "core/refusal_limit.h"

#include <atomic>
#include <cstdint>

namespace qv {
namespace media {
namespace codec_detail {

class codec_gate {
public:
    enum e_state : int { NOT_OPENED = 0, OPENED = 1, OPEN_FAILED = 2, CLOSED = 3 };

    // Open's outcome: a working codec opens the gate (again after Close), a failure shuts it.
    void Opened(bool ok) { SetState(ok ? OPENED : OPEN_FAILED); }
    // Close, with the number of frames the queue has taken so far: those are dropped by the
    // drain, even after a later Open.
    void Closed(uint64_t pushed) {
        m_nDiscardBelow.store(pushed, std::memory_order_release);
        SetState(CLOSED);
    }
    e_state State() const { return static_cast<e_state>(m_nState.load(std::memory_order_acquire)); }

    // The PCM rate of the open codec (an encoder's input, 0 without a codec): Open writes it, and
    // WriteFrame refuses PCM frames whose record names another rate.
    void SetPcmRate(unsigned rate) { m_nPcmRate.store(rate, std::memory_order_release); }
    unsigned PcmRate() const { return m_nPcmRate.load(std::memory_order_acquire); }

    // WriteFrame: true when the component takes frames; otherwise logs why (rate-limited) under
    // `func` and returns false.
    bool Admit(const char* func, unsigned length) {
        switch (State()) {
        case OPENED:
            return true;
        case NOT_OPENED:
            Refuse(func, REASON_NOT_OPENED, "frame of %u bytes refused: not opened", length);
            return false;
        case OPEN_FAILED:
            Refuse(func, REASON_OPEN_FAILED, "frame of %u bytes refused: Open failed", length);
            return false;
        default:
            Refuse(func, REASON_CLOSED, "frame of %u bytes refused: closed", length);
            return false;
        }
    }

    // Drain, once for every frame it takes off the queue: true when the frame was accepted before
    // the last Close and must be dropped.
    bool DiscardNext() {
        const uint64_t index = m_nDrained++;
        return index < m_nDiscardBelow.load(std::memory_order_acquire);
    }

    // Why a frame was not coded; each reason has its own line.
    enum e_reason : int {
        REASON_NOT_OPENED = 0,
        REASON_OPEN_FAILED,
        REASON_CLOSED,
        REASON_NO_FRAME,
        REASON_NO_PAYLOAD,
        REASON_LENGTH,
        REASON_NO_CODEC,
        REASON_NOT_CODED,
        REASON_DISCARDED,
        REASON_RATE,
        REASON_COUNT
    };

    // Logs at level 300 under `func`: the first line of each reason after Open or Close, then at
    // most one a second per reason, counting the lines left out.
    template <class... Args>
    void Refuse(const char* func, e_reason reason, const char* format, Args... args) {
        m_limits[reason].Log(func, format, args...);
    }

private:
    void SetState(e_state state) {
        m_nState.store(state, std::memory_order_release);
        for (detail::refusal_limit& limit : m_limits) limit.Reset();
    }

    std::atomic<int> m_nState{NOT_OPENED};      // host threads write, all read
    std::atomic<uint64_t> m_nDiscardBelow{0};   // Close writes, the drain reads
    std::atomic<unsigned> m_nPcmRate{0};        // Open writes, WriteFrame reads
    uint64_t m_nDrained = 0;                    // the drain only
    detail::refusal_limit m_limits[REASON_COUNT];
};

// WriteFrame's checks: the gate, then the frame (one there, a payload, a length within its size;
// a lost frame may come without a payload). False, with a rate-limited line, when the frame is
// refused.
inline bool admit_frame(codec_gate& gate, const qv_media_frame* frame) {
    const char* func = "WriteFrame";
    const qv_frame* payload = frame != nullptr ? frame->m_spFrame.get() : nullptr;
    if (!gate.Admit(func, payload != nullptr ? payload->m_nLength : 0u)) return false;
    if (frame == nullptr) {
        gate.Refuse(func, codec_gate::REASON_NO_FRAME, "no frame: refused");
        return false;
    }
    if (payload == nullptr && frame->m_spInfo != nullptr && frame->m_spInfo->v_Command == MEDIA_FRAME_COMMAND_LOST)
        return true;
    if (payload == nullptr || (payload->m_spBuffer == nullptr && payload->m_nLength != 0)) {
        gate.Refuse(func, codec_gate::REASON_NO_PAYLOAD, "frame without payload: refused");
        return false;
    }
    if (payload->m_nLength > payload->m_nSize) {
        gate.Refuse(func, codec_gate::REASON_LENGTH,
                    "frame length %u exceeds its size %u: refused", payload->m_nLength, payload->m_nSize);
        return false;
    }
    return true;
}

// An encoder's WriteFrame check after admit_frame: a PCM frame whose record names a rate (see
// pcm_record_rate) other than the one the open codec codes is refused with a rate-limited line;
// frames without a record pass.
inline bool admit_rate(codec_gate& gate, unsigned recordRate, unsigned length) {
    const unsigned codecRate = gate.PcmRate();
    if (recordRate == 0 || codecRate == 0 || recordRate == codecRate) return true;
    gate.Refuse("WriteFrame", codec_gate::REASON_RATE,
                "frame of %u bytes refused: its PCM record says %u Hz, the codec codes %u Hz", length, recordRate,
                codecRate);
    return false;
}

// The drain's first step for every frame it takes: true (logged, rate-limited) when the frame
// was written before the last Close and is dropped.
inline bool drop_before_coding(codec_gate& gate, const qv_media_frame* frame) {
    if (!gate.DiscardNext()) return false;
    const qv_frame* payload = frame != nullptr ? frame->m_spFrame.get() : nullptr;
    gate.Refuse("DoCodec", codec_gate::REASON_DISCARDED, "frame of %u bytes written before Close dropped",
                payload != nullptr ? payload->m_nLength : 0u);
    return true;
}

}  // namespace codec_detail
}  // namespace media
}  // namespace qv
