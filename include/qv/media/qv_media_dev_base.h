// SPDX-License-Identifier: MIT
// The base class of every media component, and the two mechanics every component shares: the
// hand-off of a frame to the executor and the guard around the host's result callback.
//
// Threads:
//  - host threads construct components and call Open, Close, Start, Stop, Ioctl, WriteFrame.
//  - WriteFrame of a posting component only checks and posts; the work function and the host's
//    result callback run on the thread(s) that run the parameter object's executor.
//  - the result callback is never called on a PortAudio thread and never inline in WriteFrame.
#pragma once

#include <qv/media/qv_export.h>

#include <qv/media/qv_frame.h>
#include <qv/media/qv_platform_base.h>

#include <exception>
#include <memory>
#include <utility>

namespace qv {
namespace media {

using qv::asio::qv_media_cfg_base;
using qv::asio::qv_stream_base;

class QV_MEDIA_API qv_media_dev_base : public qv_stream_base {
public:
    // Every component is built from (parameter object, id, channel) and owned by a shared
    // pointer (std::make_shared): posting components need a shared reference to themselves.
    qv_media_dev_base(std::shared_ptr<qv_asio_param_base> spParam, int id, int channel);
    ~qv_media_dev_base() override;

    // Not used by media components: log "NOT USED " and do nothing.
    void DoRead() override;
    void DoWrite(const ::asio::mutable_buffer& buffer) override;
    void WriteBegin() override;

    virtual int WriteFrame(std::shared_ptr<qv_media_frame> spFrame) = 0;
    virtual int Start();                                        // -1
    virtual int Stop();                                         // -1
    virtual int Config(std::shared_ptr<qv_media_cfg_base> cfg);  // -1
    virtual int Ioctl(long cmd, void* arg);                     // -1

    int GetChannel() const { return m_nChannel; }

protected:
    // A shared reference to this component as its own class. Throws std::bad_weak_ptr when the
    // component is not owned by a shared pointer.
    template <class Self>
    std::shared_ptr<Self> SharedSelf() {
        return std::static_pointer_cast<Self>(shared_from_this());
    }

    // Posts `(self->*work)(frame)` to `target` (an io context or a strand), never inline. The
    // posted handler owns a reference to the component and to the frame, so neither can go
    // before it has run; if the io context is destroyed first, the handler is destroyed without
    // calling `work`. Throws std::bad_weak_ptr when the component is not shared-owned.
    // asio's post is found in the target's own namespace when PostWork is used, so this header
    // needs no asio: the file that calls PostWork includes <qv/media/qv_platform.h>.
    template <class Self, class Frame, class Target>
    void PostWork(Target& target, void (Self::*work)(std::shared_ptr<Frame>),
                  std::shared_ptr<Frame> spFrame) {
        std::shared_ptr<Self> self = SharedSelf<Self>();
        post(target, [self = std::move(self), spFrame = std::move(spFrame), work]() mutable {
            // Take both references out of the handler so they are dropped when the work is done.
            std::shared_ptr<Self> spSelf = std::move(self);
            std::shared_ptr<Frame> spWorkFrame = std::move(spFrame);
            ((*spSelf).*work)(spWorkFrame);
        });
    }

    int m_nChannel = 0;  // served channel (qv_ai_ctx) or audio device index (qv_ai_device, qv_ao_ctx)
};

// Calls a host callback. A std::exception that escapes it (std::bad_function_call for an empty
// callback included) is logged at level 300 under `func` with `fmt` filled with the exception's
// description, and false is returned; the caller drops its result frame and stays usable.
// Other exceptions propagate to whoever runs the io context. The callback's result is ignored.
template <class Callback, class... Args>
bool qv_invoke_guarded(const char* func, const char* fmt, Callback& callback, Args&&... args) {
    try {
        (void)callback(std::forward<Args>(args)...);
        return true;
    } catch (const std::exception& e) {
        x_log_entry(QV_LOG_LEVEL_ERROR, func, __LINE__, fmt, e.what());
        return false;
    }
}

}  // namespace media
}  // namespace qv
