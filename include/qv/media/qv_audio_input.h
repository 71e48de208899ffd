// SPDX-License-Identifier: MIT
// Audio input components: the capture device and the two outlets that re-emit capture frames.
//
// Threads:
//  - host threads construct the components and call Open, Close, Start, Stop, Ioctl and
//    WriteFrame, on any thread.
//  - qv_ai_device: its capture stream's PortAudio callback thread cuts the frames; they reach
//    the device parameters' callback on that parameter object's executor (see qv_audio_hw.h).
//    Ioctl changes the mask and map that the callback reads (race-free, see qv_audio_param.h).
//  - qv_ai_ctx, qv_ai_pcm: WriteFrame checks and posts; EmitCallback and the host's callback run
//    on the thread(s) that run the parameter object's executor. Each posted handler holds a
//    shared reference to its component and to the frame.
//  - m_bStarted / m_bClosed (and qv_ai_ctx's m_bClosed) are written by host calls and read by WriteFrame on host threads and
//    by EmitCallback on executor threads; they are atomic flags.
#pragma once

#include <qv/media/qv_export.h>

#include <qv/media/qv_audio_hw.h>
#include <qv/media/qv_audio_param.h>
#include <qv/media/qv_media_dev_base.h>

#include <atomic>
#include <memory>

namespace qv {
namespace media {
namespace detail {
class refusal_limit;
}

// Per-channel outlet: re-emits, while started, the capture frames whose v_Channel equals the
// component's channel.
class QV_MEDIA_API qv_ai_ctx : public qv_media_dev_base {
public:
    qv_ai_ctx(std::shared_ptr<qv_asio_param_base> spParam, int id, int channel);
    ~qv_ai_ctx() override;

    int Open() override;                 // started, opened (also after Close); 1 (0 without capture parameters)
    int Close(bool bForce) override;     // stopped and closed; 1
    int Write(const void* data, unsigned length, void* context) override;  // NOT SUPPORTED, -1
    // 0 (posted, or filtered out by channel or Stop); -1 without params and after Close (logged,
    // rate-limited).
    int WriteFrame(std::shared_ptr<qv_media_frame> spFrame) override;
    int Start() override;                // started; 0
    int Stop() override;                 // stopped; 0
    int Config(std::shared_ptr<qv_media_cfg_base> cfg) override;  // NOT DONE, -1

    // Executor thread: calls the host's callback (an exception is logged and the frame dropped).
    void EmitCallback(std::shared_ptr<qv_ai_frame> spFrame);

    std::atomic<bool> m_bStarted{true};     // host writes, WriteFrame reads
    std::shared_ptr<qv_ai_param> m_spParam;  // empty when the parameters were of another class

private:
    std::atomic<bool> m_bClosed{false};  // Close sets, Open clears (host); WriteFrame reads
    std::unique_ptr<detail::refusal_limit> m_upRefusals;  // set at construction; host threads
};

// Commands of qv_ai_device::Ioctl. The argument is an integer carried in the pointer, e.g.
// Ioctl(QV_AI_IOCTL_SETUP_MAP, reinterpret_cast<void*>(uintptr_t{(in << 8) | out})).
constexpr long QV_AI_IOCTL_ENABLE_CH = 0;    // enable output channel `arg`
constexpr long QV_AI_IOCTL_DISABLE_CH = 1;   // disable output channel `arg`
constexpr long QV_AI_IOCTL_SETUP_MAP = 3;    // map entry (arg >> 8 & 0xFF) -> (arg & 0xFF)
constexpr unsigned long QV_AI_IOCTL_MAP_REMOVE = 1ul << 16;  // with SETUP_MAP: remove the entry

// The capture device: owns one capture stream on PortAudio device `channel`.
class QV_MEDIA_API qv_ai_device : public qv_media_dev_base {
public:
    qv_ai_device(std::shared_ptr<qv_asio_param_base> spParam, int id, int channel);
    ~qv_ai_device() override;

    int Open() override;              // opens and starts capture: 1, or 0
    int Close(bool bForce) override;  // stops and closes capture: 1 if it was open, else 0
    int Write(const void* data, unsigned length, void* context) override;  // NOT SUPPORTED, -1
    int WriteFrame(std::shared_ptr<qv_media_frame> spFrame) override;      // NOT SUPPORT, -1
    int Start() override;             // NOT DONE, 0
    int Stop() override;              // NOT DONE, 0
    int Config(std::shared_ptr<qv_media_cfg_base> cfg) override;  // NOT DONE, -1
    // 0: enable output channel a; 1: disable it; 3: map entry (a >> 8 & 0xFF) -> (a & 0xFF),
    // removed when bit 16 is set (a is the pointer argument taken as an integer). Returns 0 for
    // these, -1 for other commands or without capture parameters.
    int Ioctl(long cmd, void* arg) override;

    std::shared_ptr<qv_audio_hw> m_spAudioHw;  // host threads only

private:
    bool HasParam() const;
    // Refusals of Write [0] and WriteFrame [1]: each logged at once after Open or Close, then
    // at most once a second.
    std::unique_ptr<detail::refusal_limit[]> m_upRefusals;  // set at construction; host threads
};

// Outlet for every capture frame until closed for good.
class QV_MEDIA_API qv_ai_pcm : public qv_media_dev_base {
public:
    qv_ai_pcm(std::shared_ptr<qv_asio_param_base> spParam, int id, int channel);
    ~qv_ai_pcm() override;

    // 1; 0 without capture parameters, and after Close (logged: it does not reopen)
    int Open() override;
    int Close(bool bForce) override;  // closed for good; 1
    int Write(const void* data, unsigned length, void* context) override;  // NOT DONE, -1
    // 0 when posted; -1 without params, for no frame or one of another class, and after Close
    // (each logged, rate-limited).
    int WriteFrame(std::shared_ptr<qv_media_frame> spFrame) override;
    int Start() override;             // NOT DONE, 0
    int Stop() override;              // NOT DONE, 0
    int Config(std::shared_ptr<qv_media_cfg_base> cfg) override;  // NOT DONE, -1

    // Executor thread: drops the frame once closed, else calls the host's callback.
    void EmitCallback(std::shared_ptr<qv_ai_frame> spFrame);

    std::shared_ptr<qv_ai_param> m_spParam;  // empty when the parameters were of another class
    std::atomic<bool> m_bClosed{false};      // host writes, WriteFrame and EmitCallback read

private:
    std::unique_ptr<detail::refusal_limit> m_upRefusals;  // set at construction; host threads
};

}  // namespace media
}  // namespace qv
