// SPDX-License-Identifier: MIT
// The audio output component: plays the PCM that the host writes.
//
// Threads:
//  - host threads construct it and call Open, Close, Start, Stop, Write and WriteFrame; Write
//    and WriteFrame work on the caller's thread (they append to the playback stream's lock-free
//    queue) and may be called from several threads at once, each thread's bytes keeping order.
//  - the playback stream's PortAudio callback thread drains the queue; the end-of-playback event
//    reaches the qv_ao_param's callback on that parameter object's executor (qv_audio_hw.h).
//  - m_bStarted and m_nState are written and read by host threads; they are atomic.
//  - the rate converter of WriteFrame (frames at another rate than the stream's) is used under
//    the component's own m_convertLock, a host-side lock held while one frame is converted and
//    queued; frames of one rate written from several threads are converted one at a time.
#pragma once

#include <qv/media/qv_export.h>

#include <qv/media/qv_audio_hw.h>
#include <qv/media/qv_audio_param.h>
#include <qv/media/qv_media_dev_base.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace qv {
namespace media {
namespace detail {
class refusal_limit;
}

class QV_MEDIA_API qv_ao_ctx : public qv_media_dev_base {
public:
    // `channel` is the PortAudio device index of the playback stream.
    qv_ao_ctx(std::shared_ptr<qv_asio_param_base> spParam, int id, int channel);
    ~qv_ao_ctx() override;

    int Open() override;              // started, opens and starts playback: 1, or 0
    int Close(bool bForce) override;  // stops and closes playback; 1
    // While started: queues `length` bytes of 16-bit mono PCM. Returns the bytes queued, or -1
    // when stopped, refused or not queued. After Close, and after an Open that failed, every
    // write is refused (-1, a rate-limited line) until an Open succeeds; before the first Open
    // bytes are queued and play once it has run.
    int Write(const void* data, unsigned length, void* context) override;
    // As Write with the frame's payload; -1 for an empty frame or one without payload.
    // A frame that carries a PCM record (v_MediaType 4, v_FrameFormat AUDIO_FRAME_FORMAT_PCM and
    // a t_pcm_raw_param in v_FormatParam words 0 to 2, as captured frames carry it) whose rate
    // differs from the stream's is converted to the stream's rate first (speexdsp's resampler,
    // one stream of state per component, begun afresh when the frame rate changes), its
    // channels (v_Channels 2 to 7, interleaved) mixed down to mono; the frame's m_nLength is
    // returned when all of the converted samples were queued, -1 (logged) when refused. Frames
    // without a record, or with rate 0 or the stream's own, play as they are.
    int WriteFrame(std::shared_ptr<qv_media_frame> spFrame) override;
    int Start() override;             // writes accepted; 0
    int Stop() override;              // writes refused (queued bytes still play); 0
    int Config(std::shared_ptr<qv_media_cfg_base> cfg) override;  // NOT DONE, -1

    std::shared_ptr<qv_audio_hw> m_spAudioHw;  // host threads only
    std::atomic<bool> m_bStarted{true};        // host threads write and read

private:
    struct t_rate_converter;  // speexdsp's resampler and its buffers (private)
    int WriteConverted(const qv_frame& payload, unsigned fromRate, unsigned channels, unsigned toRate);
    std::mutex m_convertLock;                       // host threads, around one converted frame
    std::unique_ptr<t_rate_converter> m_upConverter;  // under m_convertLock; made on first use
    // Whether writes reach the stream: 0 before the first Open, then the outcome of the last Open
    // or Close (1 open, 2 Open failed, 3 closed). Host threads write and read.
    std::atomic<int> m_nState{0};
    std::unique_ptr<detail::refusal_limit> m_upRefusals;  // set at construction; host threads
};

}  // namespace media
}  // namespace qv
