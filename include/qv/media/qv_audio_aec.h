// The echo canceller: one WebRTC mobile echo canceller (AECM) instance and the queues in which
// played (far-end, "Ao") and captured (near-end, "Ai") audio wait until they are paired.
//
// Audio is signed 16-bit mono PCM at 8000 or 16000 Hz. Every length passed in is a byte count.
// A block is 10 ms: 160 bytes at 8000 Hz, 320 bytes at 16000 Hz.
//
// Threads:
//  - the thread that opens and closes the audio streams (a host thread): construction, Open,
//    Close, Start, Stop, destruction. None of these may overlap a running echo call below; the
//    audio stream publishes a canceller to its callbacks only once it is open (qv_audio_hw.h).
//  - the playback callback thread: DealEcho_BufferFarend (far-end pushes), DataReset,
//    GetQueueFrameSamplesNum, GetSampleRate.
//  - the capture callback thread: DealEcho_AiProcess (near-end pushes, pairing, every AECM call),
//    DataReset after a pairing failure, the getters.
//  - hand-off between the two callback threads: only the four lock-free queues (bytes and
//    blocks, first in first out per producing thread). AECM and the output frame are used on the
//    capture thread alone. No operation takes a lock or blocks; bytes or blocks enqueued by one
//    thread while the other runs DataReset may survive it.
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

class QV_MEDIA_API qv_audio_aec {
public:
    // Stores the rate and the echo mode (not validated here; Open refuses what AECM cannot do).
    qv_audio_aec(unsigned short sampleRate, short echoMode);
    virtual ~qv_audio_aec();
    qv_audio_aec(const qv_audio_aec&) = delete;
    qv_audio_aec& operator=(const qv_audio_aec&) = delete;

    // Empties the queues, makes, initialises and configures a new AECM instance and a new output
    // frame of 30 blocks. 1 on success, 0 on failure (logged).
    int Open();
    // Releases the AECM instance and empties the queues. The block size and the output frame
    // stay. Always 1.
    int Close();
    int Start();  // sets the running flag; always 1
    int Stop();   // clears the running flag; always 1

    short GetEchoMode() const { return m_stAecmConfig.echoMode; }
    unsigned short GetSampleRate() const { return m_nSampleRate; }
    // Whole blocks waiting as bytes in the near-end (bAi) or far-end byte queue; 0 before Open.
    unsigned GetFrameSamplesNum(bool bAi);
    // Blocks waiting in the near-end (bAi) or far-end block queue.
    unsigned GetQueueFrameSamplesNum(bool bAi);
    // Empties all four queues. Always 0.
    int DataReset();

    // Queues byteCount bytes and cuts every whole block now waiting, each stamped when cut.
    // 0, or -3 when the bytes could not be queued.
    int PushFrameSamplesData(bool bAi, short* samples, unsigned byteCount);
    // The oldest block of the near-end (bAi) or far-end block queue, or an empty pointer.
    std::shared_ptr<qv_media_frame> PopFrameSamplesData(bool bAi);
    // Pairs up to 10 blocks and runs them through AECM. 0: `out` shares the output frame, whose
    // m_nLength is the number of cleaned bytes; 2: no near-end block; 3: no far-end block (the
    // near-end bytes not yet cut are dropped); -1: nothing to pair; -2: a block was missing or
    // there is no AECM instance; another value: AECM refused a far-end block. After -2 and a
    // refusal the queues are emptied. `out` changes only on 0.
    int DealEchoAoAiFrameData(std::shared_ptr<qv_frame>& out);
    // Far-end entry point: -1 without an AECM instance or samples, else PushFrameSamplesData.
    int DealEcho_BufferFarend(short* samples, unsigned byteCount);
    // Near-end entry point: -2 without an AECM instance or samples; else a failing push's
    // result, or the result of DealEchoAoAiFrameData.
    int DealEcho_AiProcess(std::shared_ptr<qv_frame>& out, short* samples, unsigned byteCount);

protected:
    struct t_queues;  // the four lock-free queues (private to the library)

    bool m_bRunning;                   // host thread only; nothing reads it
    uint32_t m_nSampleBytes;           // always 2
    uint16_t m_nSampleRate;            // from the constructor
    t_aecm_config m_stAecmConfig;      // cngMode 1, echoMode from the constructor
    std::shared_ptr<void> m_spAecm;    // written by Open/Close (host); read by both callbacks
    uint32_t m_nFrameBytes;            // written by Open (host); read by both callbacks
    std::unique_ptr<t_queues> m_upQueues;  // shared by both callback threads (lock-free)
    std::shared_ptr<qv_frame> m_spOutFrame;  // made by Open (host); filled on the capture thread

private:
    int ProcessPairs(unsigned pairs, uint32_t& filled);
};

}  // namespace media
}  // namespace qv
