// SPDX-License-Identifier: MIT
// DTMF: a detector component that finds the sixteen DTMF digits in 16-bit PCM frames and hands
// each digit's start and end to the host, and a generator that makes digit tones for a playback
// stream. Both carry the fields of an RFC 4733 telephone event (event code, volume, duration), so
// a host can send or receive the digits as telephone events as well as in band. spandsp's
// dtmf_rx and dtmf_tx do the signal work at 8000 Hz; 16000 Hz frames are resampled to and from
// 8000 Hz with speexdsp's resampler.
//
// Threads:
//  - qv_dtmf_ctx: host threads construct it and call Open, Close and WriteFrame. WriteFrame scans
//    the frame on the caller's thread under the component's own lock (held while one frame is
//    scanned; Open and Close take it too), so frames written from several threads are scanned
//    one at a time. Typical callers are the executor thread that receives capture frames
//    (qv_ai_param's callback) or the decoder's callback.
//  - qv_dtmf_ctx -> executor: every event (digit started, digit ended) is posted to the io
//    context of the parameter object's executor, where the host's callback receives (id, event
//    frame, user pointer). At most kMaxPendingEvents events wait for the executor; further
//    ones are dropped, counted in GetStats and logged at most once per second.
//  - qv_dtmf_generator has no lock and posts nothing: one host thread uses it at a time.
#pragma once

#include <qv/media/qv_export.h>

#include <qv/media/qv_frame.h>
#include <qv/media/qv_media_dev_base.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace qv {
namespace media {

class qv_ao_frame;

// One DTMF digit, as an RFC 4733 telephone event (section 2.3) plus the digit's character and
// the time of its start.
struct t_dtmf_event {
    char v_Digit = 0;              // '0'-'9', '*', '#', 'A'-'D'; 0 in a gap or when idle
    uint8_t v_EventCode = 0;       // RFC 4733 event code: 0-9, 10 '*', 11 '#', 12-15 'A'-'D'
    uint8_t v_Volume = 0;          // RFC 4733 volume: power of the tone pair in -dBm0, 0 to 63
    uint8_t v_End = 0;             // 1 when the digit has ended and v_Duration is final
    uint32_t v_Duration = 0;       // RFC 4733 duration: samples at v_SampleRate since the start
    uint32_t v_SampleRate = 8000;  // rate of the audio the digit was found in or made for
    uint64_t v_TimeStamp = 0;      // microseconds: start of the tone, on the frames' clock
};

// The RFC 4733 event code of a digit character, or -1 when it is not a DTMF digit ('a'-'d' are
// taken as 'A'-'D').
QV_MEDIA_API int qv_dtmf_event_code(char digit);

// The event a detector hands to the host: no payload; m_spInfo->v_TimeStamp is the event's
// v_TimeStamp and v_Command is MEDIA_FRAME_COMMAND_DATA.
class QV_MEDIA_API qv_dtmf_frame : public qv_media_frame {
public:
    t_dtmf_event m_stEvent;
};

// Detector parameters.
class QV_MEDIA_API qv_dtmf_param : public qv_asio_media_mgr_param {
public:
    using callback_t = std::function<int(int, std::shared_ptr<qv_dtmf_frame>, void*)>;
    qv_dtmf_param(std::shared_ptr<qv_executor> spExecutor, callback_t callback,
                  unsigned sampleRate = 8000);

    callback_t m_fnCallback;  // called on the executor with each event
    unsigned m_nSampleRate;   // 8000 or 16000 (samples per second of the frames); read by Open
};

// Counters of a detector, read at any time from any thread.
struct t_dtmf_stats {
    uint32_t v_Digits = 0;         // digits whose start was reported
    uint32_t v_EventsDropped = 0;  // events dropped because the executor had too many waiting
    uint32_t v_FramesRefused = 0;  // frames WriteFrame refused
};

// Detector component: the frames written are 16-bit native-endian mono PCM at the parameters'
// rate, of any length (20 ms is the usual one). Each digit produces two events: one when its
// tone is confirmed (v_End 0, v_Duration 0) and one when it stops (v_End 1, v_Duration its
// length). The start time is the frame's v_TimeStamp (the time of its first sample) plus the
// offset of the tone in the stream, estimated to within one detector block (12.75 ms); frames
// without a record or with a zero time stamp continue the clock of the previous frame.
// Threads: WriteFrame scans on the caller's thread and queues the events it finds (at most
// kMaxPendingEvents wait; more are dropped, counted and logged); the callback runs on the
// executor, one event at a time, in the order the events were found, however many threads the
// executor has.
class QV_MEDIA_API qv_dtmf_ctx : public qv_media_dev_base {
public:
    static constexpr unsigned kMaxPendingEvents = 32;

    qv_dtmf_ctx(std::shared_ptr<qv_asio_param_base> spParam, int id, int channel);
    ~qv_dtmf_ctx() override;

    // 1 when the detector is ready; 0 (logged) for parameters of another class, no executor or a
    // rate other than 8000/16000. Open again after Close starts a new detector (the clock and any
    // digit in progress are forgotten). The detector keeps spandsp's own level threshold and twist
    // limits: spandsp's fixed-point build (Debian's armhf one) mis-scales a threshold set by hand
    // and then detects nothing.
    int Open() override;
    int Close(bool bForce) override;  // 1; later frames are refused until the next Open
    // The frame's m_nLength when scanned; -1 (logged at most once per second) when not open,
    // closed, or for a frame without payload, with an odd length or a length above its size.
    int WriteFrame(std::shared_ptr<qv_media_frame> spFrame) override;
    int Write(const void* data, unsigned length, void* context) override;  // "NOT SUPPORTED", -1

    t_dtmf_stats GetStats() const;

private:
    struct t_detector;  // spandsp's receiver, the resampler and the clock (private)
    // Called by spandsp inside dtmf_rx, on the thread that scans.
    static void OnTone(void* user, int code, int level, int delay);
    void PostEvent(const t_dtmf_event& event);
    void Deliver(std::shared_ptr<qv_dtmf_frame> spFrame);

    std::shared_ptr<qv_dtmf_param> m_spParam;  // set at construction, then only read
    std::mutex m_lock;                         // Open, Close, WriteFrame (host threads)
    std::unique_ptr<t_detector> m_upDetector;  // under m_lock; null while not open
    // Events found and not yet delivered, oldest first. The scanning thread appends (with
    // m_lock held, then m_eventLock); one drain posted to the executor at a time takes them in
    // order and calls the host without any lock held, so that on an executor of several threads
    // a digit's end never overtakes its start or the digits before it.
    std::mutex m_eventLock;
    std::array<std::shared_ptr<qv_dtmf_frame>, kMaxPendingEvents> m_arrEvents;  // under m_eventLock
    unsigned m_nEventHead = 0;                 // under m_eventLock
    bool m_bDrainPosted = false;               // under m_eventLock
    std::atomic<unsigned> m_nPending{0};       // events queued and not yet delivered
    std::atomic<uint32_t> m_nDigits{0};
    std::atomic<uint32_t> m_nDropped{0};
    std::atomic<uint32_t> m_nRefused{0};
};

// Generator of DTMF tones: queue digits with Put, take the audio with Generate or NextFrame and
// write it to a playback stream (qv_ao_ctx::WriteFrame). Each digit is its tone followed by a
// gap of silence. 8000 or 16000 samples per second.
class QV_MEDIA_API qv_dtmf_generator {
public:
    static constexpr unsigned kMaxQueuedDigits = 64;

    explicit qv_dtmf_generator(unsigned sampleRate = 8000);
    ~qv_dtmf_generator();
    qv_dtmf_generator(const qv_dtmf_generator&) = delete;
    qv_dtmf_generator& operator=(const qv_dtmf_generator&) = delete;

    // False (logged at construction) for a rate other than 8000/16000: nothing is generated.
    bool IsValid() const;
    unsigned GetSampleRate() const { return m_nRate; }

    // Queues the digits of `digits` ('0'-'9', '*', '#', 'A'-'D', 'a'-'d'), each a tone of
    // `onMs` (40 to 10000) followed by `offMs` of silence (40 to 10000), the low tone at
    // `levelDbm0` (-50 to 0) and the high tone 2 dB above (the usual twist). Returns the number of
    // digits queued; -1 (logged, nothing queued) for an invalid generator, a null or empty
    // string, a character that is not a digit, a duration or level out of range, or more digits
    // than fit (kMaxQueuedDigits wait at most).
    int Put(const char* digits, unsigned onMs = 100, unsigned offMs = 100, int levelDbm0 = -10);

    // Writes `samples` samples to `out`: the queued tones and gaps, silence after them. Returns
    // how many of them belong to digits (tones or their gaps); 0 when idle. `event`, when not
    // null, receives the RFC 4733 fields of the digit whose tone sounds in this block: v_Duration
    // counts its samples up to the end of the block, v_End is 1 in the block where its tone
    // ends; v_Digit is 0 when no tone sounds in the block. -1 for an invalid generator or a null
    // `out` with `samples` above 0.
    int Generate(int16_t* out, unsigned samples, t_dtmf_event* event = nullptr);

    // A 20 ms playback frame made with Generate, or null when nothing is queued.
    std::shared_ptr<qv_ao_frame> NextFrame(t_dtmf_event* event = nullptr);

    // Samples of queued digits not yet generated (tones and gaps).
    uint64_t PendingSamples() const;

private:
    struct t_tone {
        char digit;
        unsigned onSamples;   // at the output rate
        unsigned offSamples;  // at the output rate
        int level;
    };
    struct t_impl;  // spandsp's generator and the resampler (private)

    unsigned m_nRate;
    std::unique_ptr<t_impl> m_upImpl;  // null for an invalid generator
    std::deque<t_tone> m_tones;        // the digit being generated first
    unsigned m_nPos = 0;               // samples of m_tones.front() already generated
};

}  // namespace media
}  // namespace qv
