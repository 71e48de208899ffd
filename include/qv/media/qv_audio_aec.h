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
// Pairing: each near-end block is paired with the far-end block that was playing when its first
// sample was captured (the far-end block whose 10 ms contain that moment); the delay hint handed
// to the engine is the near-end time minus the far-end time in whole milliseconds. Far-end
// blocks older than the near-end block are dropped; a near-end block that has no partner (the far
// end was silent or not yet playing) is processed against a silent far-end block, so that every
// captured block leaves the canceller, in order, and the engine's output and state run on without
// a seam. At most 10 near-end blocks are processed per call.
//
// Bounds: the far-end and the near-end block queues are fixed rings made at Open; at most 500 ms
// of blocks wait on each side, the oldest beyond are dropped and counted (GetStats), and the
// periodic echo statistics line shows the counts. Nothing on the audio path allocates after Open.
//
// Threads:
//  - the thread that opens and closes the audio streams (a host thread): construction, Open,
//    Close, Start, Stop, destruction. None of these may overlap a running echo call below; the
//    audio stream publishes a canceller to its callbacks only once it is open (qv_audio_hw.h).
//  - the playback callback thread (the one producer of far-end audio): DealEcho_BufferFarend,
//    PushFrameSamplesData(false, ...), ResetFarEnd.
//  - the capture callback thread (the one consumer of far-end blocks and the only user of the
//    near end and the engine): DealEcho_AiProcess, PushFrameSamplesData(true, ...),
//    DealEchoAoAiFrameData, PopFrameSamplesData, TakeDroppedNearSamples, LogStatsIfDue.
//  - any thread: the getters, GetStats and DataReset (which asks each side to empty itself; the
//    counts read as empty at once).
//  - hand-off between the two callback threads: only the far-end ring (single producer, single
//    consumer; its write index is published with release order after the block is written, its
//    read index with release order after the block was read) and relaxed atomic counters.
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
    ECHO_CANCELLER_APM = 1,   // WebRTC's audio processing module: echo canceller with extended
                              // filter and delay-agnostic mode, noise suppression, gain control
};

// What the bounds and the pairing did since Open (monotonic counts of 10 ms blocks).
struct t_aec_stats {
    uint32_t v_FarDropped;   // far-end blocks dropped by the 500 ms bound
    uint32_t v_NearDropped;  // near-end blocks dropped by the 500 ms bound
    uint32_t v_Paired;       // near-end blocks processed with their far-end partner
    uint32_t v_Unpaired;     // near-end blocks processed against silence (no partner)
    uint32_t v_Errors;       // blocks the engine refused (passed on unprocessed)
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
    // 2: no near-end block waiting; -2: no engine. `out` changes only on 0.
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
};

}  // namespace media
}  // namespace qv
