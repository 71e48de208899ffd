// SPDX-License-Identifier: MIT
// The echo canceller: one echo-cancelling engine (WebRTC's mobile echo canceller, AECM, by
// default; or WebRTC's audio processing module with its echo canceller, noise suppression and
// gain control) and the queues in which played (far-end, "Ao") and captured (near-end, "Ai")
// audio wait until they are paired.
//
// Audio is signed 16-bit mono PCM at 8000 or 16000 Hz. Every length passed in is a byte count.
// A block is 10 ms: 160 bytes at 8000 Hz, 320 bytes at 16000 Hz. Every block carries the time of
// its first sample in microseconds: when it played (far end) or was captured (near end), as the
// caller states it, or the moment it was pushed when the caller gives no time.
//
// Pairing. Calls that carry times (the forms with a time argument, which the audio path uses) are
// paired by time; calls without times are paired in order.
//  - Order: the oldest near-end block goes with the oldest far-end block; near-end blocks wait
//    for far-end blocks (result 3 while none has come), at most 400 ms: beyond that the oldest
//    is processed against silence, so that no captured audio is lost. The delay hint is the
//    near-end push time minus the far-end push time.
//  - Time: each side's block times come from a clock of its own (the samples it has moved,
//    anchored to the times given: a rate fitted over seconds, and an offset on the latest
//    times the far end's recent pushes allow and the earliest the near end's, since a buffer
//    never plays before its time and was never captured after it), so that bursts of equal or
//    nearly equal times or jitter do not move them; a clock re-anchors only on a real break (a jump
//    of the times, MarkStreamBreak, the far end starting again after silence). A near-end block
//    is first paired with the far-end block that was playing when it was captured; from then on
//    the pairing keeps a fixed block offset, and moves only by a measured change: one block when
//    the two fitted clocks drift apart by a block, or when the measured echo delay moves, or
//    afresh after a break. A near-end block that has no partner (the far end was silent, not yet
//    playing, or stopped) is processed against a silent far-end block, so that every captured
//    block leaves the canceller, in order, and the engine's state runs on without a seam.
//  - Delay (time pairing with SetDelayTracking on, as the audio path sets it): the echo delay
//    is measured by cross-correlation on far-end speech (a first estimate within about a
//    second), then tracked. Once measured, the engine is told the measured remaining delay with
//    every block; for AECM the pairing moves so that the far-end block goes about 20 ms ahead of
//    its echo (when the lead leaves 5-60 ms; AECM then starts afresh, which re-converges
//    faster than re-finding the echo), for the audio processing module only when it
//    leaves 0-250 ms (the module delays the far end itself; it runs its extended filter with
//    its delay-agnostic mode on).
//    Before that, and without tracking, the hint is the near-end time minus the far-end time.
// At most 10 near-end blocks are processed per call (more when over 20 wait, up to 30).
// A block the engine refuses is passed on as it was captured, and the call returns the engine's
// code (the output frame still holds every processed block).
//
// Bounds: the far-end and the near-end block queues are fixed rings made at Open; at most 500 ms
// of blocks wait on each side, the oldest beyond are dropped and counted (GetStats), and the
// periodic echo statistics line shows the counts and the measured delay. Nothing on the audio
// path allocates after Open; the delay measurement costs a fixed amount per block.
//
// Threads:
//  - the thread that opens and closes the audio streams (a host thread): construction, Open,
//    Close, Start, Stop, destruction. None of these may overlap a running echo call below; the
//    audio stream publishes a canceller to its callbacks only once it is open (qv_audio_hw.h).
//  - the playback callback thread (the one producer of far-end audio): DealEcho_BufferFarend,
//    PushFrameSamplesData(false, ...), ResetFarEnd, MarkStreamBreak(false).
//  - the capture callback thread (the one consumer of far-end blocks and the only user of the
//    near end and the engine): DealEcho_AiProcess, PushFrameSamplesData(true, ...),
//    DealEchoAoAiFrameData, PopFrameSamplesData, TakeDroppedNearSamples, LogStatsIfDue,
//    MarkStreamBreak(true). The far-end history, the pairing and the delay measurement are
//    capture-thread state.
//  - any thread: the getters, GetStats and DataReset (which asks each side to empty itself; the
//    counts read as empty at once).
//  - hand-off between the two callback threads: only the far-end ring (single producer, single
//    consumer; its write index is published with release order after the block is written; a
//    full ring drops its oldest block by compare-and-swap on the read index, and the producer
//    never writes the slot the consumer has announced it is copying) and relaxed atomic counters.
#pragma once

#include <qv/media/qv_export.h>
#include <qv/media/qv_frame.h>

#include <cstdint>
#include <memory>

namespace qv {
namespace media {

// AECM's configuration record, field for field.
struct t_aecm_config {
    int16_t cngMode;   // 1: comfort noise on
    int16_t echoMode;  // 0 to 4
};

// The engine that removes the echo.
enum e_echo_canceller : int16_t {
    ECHO_CANCELLER_AECM = 0,  // WebRTC's mobile echo canceller (the default)
    ECHO_CANCELLER_APM = 1,   // WebRTC's audio processing module: echo canceller (extended
                              // filter and delay-agnostic mode), noise suppression, gain control
};

// What the bounds and the pairing did since Open (monotonic counts of 10 ms blocks), and what the
// delay measurement found.
struct t_aec_stats {
    uint32_t v_FarDropped;   // far-end blocks dropped by the 500 ms bound
    uint32_t v_NearDropped;  // near-end blocks dropped by the 500 ms bound
    uint32_t v_Paired;       // near-end blocks processed with their far-end partner
    uint32_t v_Unpaired;     // near-end blocks processed against silence (no partner)
    uint32_t v_Errors;       // blocks the engine refused (passed on unprocessed)
    // The measured echo delay: from the moment a far-end sample played (its stamp) to the moment
    // its echo was captured (the near-end stamp), milliseconds; -1 until measured (and always -1
    // without delay tracking, see SetDelayTracking).
    int32_t v_MeasuredDelayMs;
    int32_t v_EngineDelayMs;  // the delay given to the engine with the last paired block, ms
    int32_t v_DriftPpm;       // the far-end sample rate against the near end's, ppm: along the
                              // echo path once measured for 12 s (samples, not times), before
                              // that from the two streams' times (0 until they span 10 s)
    uint32_t v_PairMoves;     // times the pairing offset moved (measured delay, drift, restarts)
};

class QV_MEDIA_API qv_audio_aec {
public:
    // Stores the rate and the echo mode (not validated here; Open refuses what the engine cannot
    // do). The first form chooses AECM.
    qv_audio_aec(unsigned short sampleRate, short echoMode);
    qv_audio_aec(unsigned short sampleRate, short echoMode, e_echo_canceller kind);
    virtual ~qv_audio_aec();
    qv_audio_aec(const qv_audio_aec&) = delete;
    qv_audio_aec& operator=(const qv_audio_aec&) = delete;

    // Empties the queues, makes, initialises and configures a new engine, the rings and a new
    // output frame of 30 blocks. 1 on success, 0 on failure (logged).
    int Open();
    // Releases the engine and empties the queues. The block size and the output frame stay.
    // Always 1.
    int Close();
    int Start();  // sets the running flag; always 1
    int Stop();   // clears the running flag; always 1

    short GetEchoMode() const { return m_stAecmConfig.echoMode; }
    unsigned short GetSampleRate() const { return m_nSampleRate; }
    e_echo_canceller GetCanceller() const { return m_eCanceller; }
    // Whole blocks waiting as bytes not yet cut: always 0, since a push cuts every whole block.
    unsigned GetFrameSamplesNum(bool bAi);
    // Blocks waiting in the near-end (bAi) or far-end block queue.
    unsigned GetQueueFrameSamplesNum(bool bAi);
    // Near-end bytes that wait for the rest of a block (capture thread).
    unsigned GetPendingNearBytes() const;
    // Asks both sides to empty their queues (see the threads above). Always 0.
    int DataReset();
    // Playback thread: empties the far end only (the far end starts again after silence).
    void ResetFarEnd();
    // The next push on that side follows a break of its stream (an underflow or overflow, a
    // restart): its clock starts afresh there. Far end: any thread; near end: capture thread.
    void MarkStreamBreak(bool bAi);
    // Time pairing measures the echo delay and gives it to the engine (see Pairing). Off by
    // default; the audio path turns it on. Host thread, before the audio runs.
    void SetDelayTracking(bool bOn);

    // Queues byteCount bytes and cuts every whole block now complete. `firstSampleUs` is the
    // time of the first pushed sample (played or captured); the form without it takes the
    // moment of the push. 0, or -3 when the bytes could not be queued (null samples).
    int PushFrameSamplesData(bool bAi, short* samples, unsigned byteCount);
    int PushFrameSamplesData(bool bAi, short* samples, unsigned byteCount, uint64_t firstSampleUs);
    // A copy of the oldest block of the near-end (bAi) or far-end block queue, taken out of it,
    // or an empty pointer. Allocates: not for the audio callbacks.
    std::shared_ptr<qv_media_frame> PopFrameSamplesData(bool bAi);
    // Processes up to 10 near-end blocks, each with its far-end partner or against silence.
    // 0: `out` shares the output frame, whose m_nLength is the number of bytes processed;
    // 2: no near-end block waiting; 3: order pairing, the near-end blocks wait for far-end
    // blocks; -2: no engine; the engine's code when it refused a block (`out` as for 0).
    // `out` changes only on 0 and on an engine's code.
    int DealEchoAoAiFrameData(std::shared_ptr<qv_frame>& out);
    // Far-end entry point: -1 without an engine or samples, else PushFrameSamplesData.
    int DealEcho_BufferFarend(short* samples, unsigned byteCount);
    int DealEcho_BufferFarend(short* samples, unsigned byteCount, uint64_t dacUs);
    // Near-end entry point: -2 without an engine or samples; else a failing push's result, or
    // the result of DealEchoAoAiFrameData.
    int DealEcho_AiProcess(std::shared_ptr<qv_frame>& out, short* samples, unsigned byteCount);
    int DealEcho_AiProcess(std::shared_ptr<qv_frame>& out, short* samples, unsigned byteCount,
                           uint64_t adcUs);

    // The counts since Open. Any thread.
    t_aec_stats GetStats() const;
    // Capture thread: whole capture frames of `frameSamples` samples that the near-end bound
    // dropped since the last call (the rest is kept for the next call); the capture path turns
    // them into a gap in its sequence numbers.
    unsigned TakeDroppedNearFrames(unsigned frameSamples);
    // Capture thread: logs the echo statistics line (severity 400) at most every 5 s.
    void LogStatsIfDue();

protected:
    struct t_queues;  // the rings and the engine's working state (private to the library)

    bool m_bRunning;                   // host thread only; nothing reads it
    uint32_t m_nSampleBytes;           // always 2
    uint16_t m_nSampleRate;            // from the constructor
    t_aecm_config m_stAecmConfig;      // cngMode 1, echoMode from the constructor
    std::shared_ptr<void> m_spAecm;    // AECM instance: written by Open/Close (host); capture thread
    uint32_t m_nFrameBytes;            // written by Open (host); read by both callbacks
    std::unique_ptr<t_queues> m_upQueues;  // rings: see the threads above
    std::shared_ptr<qv_frame> m_spOutFrame;  // made by Open (host); filled on the capture thread
    e_echo_canceller m_eCanceller = ECHO_CANCELLER_AECM;  // from the constructor
    std::shared_ptr<void> m_spApm;     // audio processing module: as m_spAecm

private:
    bool HasEngine() const { return m_spAecm != nullptr || m_spApm != nullptr; }
    int OpenAecm();
    int OpenApm();
    void PushBlock(bool bAi, const int16_t* samples, uint64_t stampUs);
    int ProcessBlock(const int16_t* far, const int16_t* near, int16_t* out, int16_t delayMs);
    void HonourResets();
    int Push(bool bAi, short* samples, unsigned byteCount, uint64_t firstSampleUs, bool bTimed);
    void DrainFar();
    void PublishFarWaiting();
    bool FindTimedPartner(uint64_t nearUs, uint64_t& index);
    void LogClockEvents(bool bAi, unsigned events);
};

}  // namespace media
}  // namespace qv
