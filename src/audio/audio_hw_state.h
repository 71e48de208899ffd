// SPDX-License-Identifier: MIT
// Private state of an audio hardware stream: the capture frame pools and the bound on capture
// frames in flight, the per-stream host lock, and the context the PortAudio callback is
// registered with (which lets a Close give up waiting for a stalled stream).
//
// Threads:
//  - m_hostLock: host threads only (Open, Close, Start, Stop, IsActive swap or read the stream
//    handle under it). Never held while PortAudio stops a stream, never taken by a callback.
//  - the pools: made by the host at Open before the stream starts; then
//    the capture callback allocates from them and posts, and the executor's threads return
//    blocks (the handler pool's blocks in use are the frames in flight).
//  - qv_pa_stream_ctx: the callback enters and leaves it with two atomic updates; a host thread
//    that detaches it waits (without a lock) until no callback is inside. PortAudio's
//    stream-finished callback enters it the same way. Its stop job is host-side (m_stopLock).
//  - the device-error event: its frame and its handler's memory are made at Open; the callback
//    thread (stream finished) or a host thread (IsActive) posts it at most once per Open.
#pragma once

#include <qv/media/qv_audio_param.h>

#include "audio/audio_hw_queue.h"
#include "core/frame_pool.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace qv {
namespace media {

class qv_audio_hw;

constexpr unsigned kInFlightBlocks = 100;        // capture blocks in flight at most: 2 s of 20 ms
constexpr std::size_t kHandlerBlockBytes = 256;  // room for one posted capture handler
constexpr unsigned kMaxPooledFramesPerBlock = 8;  // pools are sized for at most this many outputs

// Capture runs at 8000 Hz (the default) or 16000 Hz; a block is 20 ms at either rate: 160 or 320
// frames.
inline bool IsCaptureSampleRate(unsigned rate) { return rate == 8000 || rate == 16000; }
inline unsigned CaptureBlockFrames(unsigned rate) { return rate == 16000 ? 320u : 160u; }

// Capture frames built in pools: the frame object, its payload object and its record with the
// samples, three blocks that go back to their pools when their last owner lets go (the record
// may outlive the frame: a codec's output frame shares it).
class qv_ai_frame_pool {
public:
    // Room for `frames` frames of up to `pooledBytes` of samples each: kPooledBytes (one 20 ms
    // block of one channel at 8000 Hz) or kWidePooledBytes (at 16000 Hz).
    explicit qv_ai_frame_pool(std::size_t frames, unsigned pooledBytes = kPooledBytes);
    static constexpr unsigned kPooledBytes = 320;
    static constexpr unsigned kWidePooledBytes = 640;

    // A capture frame as qv_ai_frame's constructor makes it. Larger payloads come from the heap.
    std::shared_ptr<qv_ai_frame> Make(unsigned size, unsigned value, unsigned channel, unsigned seq,
                                      unsigned long long& pts, const t_pcm_raw_param* pcm);
    uint64_t Misses() const;

private:
    std::shared_ptr<qv_block_pool> m_spFrames;    // qv_ai_frame objects
    std::shared_ptr<qv_block_pool> m_spPayloads;  // qv_frame objects
    std::shared_ptr<qv_block_pool> m_spRecords;   // metadata record + samples
    unsigned m_nPooledBytes;                      // samples a record holds
};

// The capture side's private state. Made at construction; the pools are replaced at Open.
struct qv_audio_hw_capture {
    std::shared_ptr<qv_ai_frame_pool> m_spFramePool;   // host makes at Open, callback uses
    // Memory of the posted handlers, one block per frame from its post until the executor starts
    // it (or destroys it unrun): its outstanding blocks are the frames in flight.
    std::shared_ptr<qv_block_pool> m_spHandlerPool;    // host makes at Open, callback uses
    uint32_t m_nFramesPerBlock = 1;               // host sets at Open: pool sizing
    uint32_t m_nBlockFrames = 160;                // host sets at Open (20 ms), callback reads
    std::atomic<uint64_t> m_nDroppedFrames{0};    // callback counts, anyone reads
    std::atomic<uint64_t> m_nDroppedBlocks{0};    // callback counts, anyone reads
    qv_rate_gate m_dropLog;                       // callback only
};

struct qv_stop_job;  // one stop of a stream on a thread of its own (audio_hw.cpp)

// What PortAudio's callback is registered with. A Close that gives up waiting for a stalled
// stream detaches it: from then on a late callback touches nothing of the stream object and asks
// PortAudio to end the stream.
struct qv_pa_stream_ctx {
    explicit qv_pa_stream_ctx(qv_audio_hw* hw) : m_pTarget(hw) {}
    std::atomic<qv_audio_hw*> m_pTarget;      // host sets at Open, clears on detach; callback reads
    std::atomic<unsigned> m_nInside{0};       // callbacks currently inside the target
    std::atomic<uint64_t> m_nLastCallbackUs{0};  // callback stores, host reads: stall detection
    uint32_t m_nPeriodUs = 100000;            // host sets at Open: one callback buffer

    // The stream's end. A stream that ends while the host has asked for no stop (device lost,
    // the host API gave up, a callback result other than continue) is reported to the host once.
    std::atomic<bool> m_bStopRequested{false};  // host: set before any stop, abort or close
    std::atomic<bool> m_bStarted{false};        // host: the last start succeeded
    std::atomic<bool> m_bReported{false};       // whoever reports the end first sets it
    std::atomic<int> m_nEndResult{0};           // callback: its last result other than continue
    std::shared_ptr<qv_ai_frame> m_spAiError;   // host makes at Open (capture): the error frame
    std::shared_ptr<qv_ao_frame> m_spAoError;   // host makes at Open (playback): the error frame
    std::shared_ptr<qv_block_pool> m_spEventPool;  // host makes at Open: the error handler's memory

    // A stop that did not finish within its deadline and still runs on its own thread: the next
    // Stop or Close waits for it again instead of starting a second one. Host threads only.
    std::mutex m_stopLock;
    std::shared_ptr<qv_stop_job> m_spStop;
};

}  // namespace media
}  // namespace qv
