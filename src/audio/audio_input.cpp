// SPDX-License-Identifier: MIT
// Audio input components: qv_ai_ctx (per-channel outlet), qv_ai_device (the capture device) and
// qv_ai_pcm (outlet for every channel).
#include <qv/media/qv_audio_input.h>
#include <qv/media/qv_platform.h>

#include "core/refusal_limit.h"
#include "overlay/rate_limit.h"

#include <cstdint>

namespace qv {
namespace media {

namespace {

// The text of every refusal caused by a parameter object of another class.
constexpr const char* kNoCaptureParams = "Error: the parameter object is not a qv_ai_param";

}  // namespace

// ---------------------------------------------------------------------------------------------
// qv_ai_ctx

qv_ai_ctx::qv_ai_ctx(std::shared_ptr<qv_asio_param_base> spParam, int id, int channel)
    : qv_media_dev_base(spParam, id, channel),
      m_spParam(std::dynamic_pointer_cast<qv_ai_param>(spParam)),
      m_upRefusals(std::make_unique<detail::refusal_limit>()) {}

// The default body stands here, where detail::refusal_limit is a complete type, as the unique_ptr
// needs in order to delete it.
qv_ai_ctx::~qv_ai_ctx() = default;

// Returns 1 on success and 0 on failure, unlike Start and Stop, where 0 is success. It clears
// m_bClosed, so this outlet can be opened again after Close; qv_ai_pcm cannot.
int qv_ai_ctx::Open() {
    if (!m_spParam) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "%s", kNoCaptureParams);
        return 0;
    }
    m_bStarted = true;
    m_bClosed = false;
    m_upRefusals->Reset();
    return 1;
}

// Sets both flags, but m_bClosed decides what a writer sees: WriteFrame tests it first and answers
// -1, where a merely stopped outlet answers 0.
int qv_ai_ctx::Close(bool) {
    m_bStarted = false;
    m_bClosed = true;
    m_upRefusals->Reset();
    return 1;
}

int qv_ai_ctx::Write(const void*, unsigned, void*) {
    QV_LOG_LIMITED(QV_LOG_LEVEL_ERROR, "Write", "NOT SUPPORTED");
    return -1;
}

// Hands a frame to the executor if it belongs to this outlet's channel. -1 means the outlet cannot
// take frames at all (no capture parameters, no executor, closed); 0 means posted or quietly
// skipped, so a caller can offer the same frame to the outlets of several channels. With
// m_nChannel 1, a frame of channel 0 returns 0 and reaches no callback.
int qv_ai_ctx::WriteFrame(std::shared_ptr<qv_media_frame> spFrame) {
    if (!m_spParam || !m_spParam->m_spExecutor) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "%s", kNoCaptureParams);
        return -1;
    }
    if (m_bClosed) {
        m_upRefusals->Log("WriteFrame", "frame refused: closed");
        return -1;
    }
    auto spAiFrame = std::dynamic_pointer_cast<qv_ai_frame>(spFrame);
    // A null frame, or one of another class, leaves the cast null and ends here too; the record
    // must exist before its v_Channel is read below.
    if (!spAiFrame || !spAiFrame->m_spInfo) return 0;
    if (spAiFrame->m_spInfo->v_Channel != static_cast<uint32_t>(m_nChannel)) return 0;
    if (!m_bStarted) return 0;
    PostWork<qv_ai_ctx>(m_spParam->m_spExecutor->GetIoContext(), &qv_ai_ctx::EmitCallback,
                        std::move(spAiFrame));
    return 0;
}

// Does not undo Close: WriteFrame refuses on m_bClosed before it looks at m_bStarted, so only Open
// brings a closed outlet back.
int qv_ai_ctx::Start() {
    m_bStarted = true;
    return 0;
}

int qv_ai_ctx::Stop() {
    m_bStarted = false;
    return 0;
}

int qv_ai_ctx::Config(std::shared_ptr<qv_media_cfg_base>) {
    QV_LOG(QV_LOG_LEVEL_ERROR, "NOT DONE");
    return -1;
}

// Runs as the work WriteFrame posted. m_spParam needs no test here because WriteFrame posts
// nothing without it.
void qv_ai_ctx::EmitCallback(std::shared_ptr<qv_ai_frame> spFrame) {
    qv_invoke_guarded("EmitCallback", "exception %s", m_spParam->m_fnCallback, GetId(),
                      std::move(spFrame), m_spParam->m_pUser);
}

// ---------------------------------------------------------------------------------------------
// qv_ai_device

qv_ai_device::qv_ai_device(std::shared_ptr<qv_asio_param_base> spParam, int id, int channel)
    : qv_media_dev_base(spParam, id, channel),
      m_spAudioHw(std::make_shared<qv_audio_hw>(id, std::dynamic_pointer_cast<qv_ai_param>(spParam),
                                                channel)),
      m_upRefusals(std::make_unique<detail::refusal_limit[]>(2)) {}

qv_ai_device::~qv_ai_device() = default;

// The constructor passes the stream a null pointer when the parameter object is not a qv_ai_param.
// Open and Ioctl ask here before they use the stream.
bool qv_ai_device::HasParam() const { return m_spAudioHw && m_spAudioHw->m_spAiParam; }

int qv_ai_device::Open() {
    if (!HasParam()) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "%s", kNoCaptureParams);
        return 0;
    }
    // Element 0 limits the log lines of Write and element 1 those of WriteFrame, so each method's
    // refusals are counted apart.
    m_upRefusals[0].Reset();
    m_upRefusals[1].Reset();
    return m_spAudioHw->Open();
}

int qv_ai_device::Close(bool) {
    m_upRefusals[0].Reset();
    m_upRefusals[1].Reset();
    return m_spAudioHw->Close();
}

int qv_ai_device::Write(const void*, unsigned, void*) {
    m_upRefusals[0].Log("Write", "NOT SUPPORTED");
    return -1;
}

int qv_ai_device::WriteFrame(std::shared_ptr<qv_media_frame>) {
    m_upRefusals[1].Log("WriteFrame", "NOT SUPPORT");
    return -1;
}

int qv_ai_device::Start() {
    QV_LOG(QV_LOG_LEVEL_ERROR, "NOT DONE");
    return 0;
}

int qv_ai_device::Stop() {
    QV_LOG(QV_LOG_LEVEL_ERROR, "NOT DONE");
    return 0;
}

int qv_ai_device::Config(std::shared_ptr<qv_media_cfg_base>) {
    QV_LOG(QV_LOG_LEVEL_ERROR, "NOT DONE");
    return -1;
}

// `arg` carries an integer in the pointer's own bits and is never dereferenced. Commands 0 and 1
// take a channel number; a number without a case, such as 2, gives -1.
int qv_ai_device::Ioctl(long cmd, void* arg) {
    if (!HasParam()) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "%s", kNoCaptureParams);
        return -1;
    }
    const intptr_t a = reinterpret_cast<intptr_t>(arg);
    switch (cmd) {
        case 0:
            m_spAudioHw->EnableCh(static_cast<int>(a));
            return 0;
        case 1:
            m_spAudioHw->DisableCh(static_cast<int>(a));
            return 0;
        case 3:
            // Three fields packed into one value: bits 8 to 15 are the first argument, bits 0 to 7
            // the second, bit 16 the flag. For example 0x10203 becomes SetupMap(2, 3, true).
            m_spAudioHw->SetupMap(static_cast<int>((a >> 8) & 0xFF), static_cast<int>(a & 0xFF),
                                  ((a >> 16) & 1) != 0);
            return 0;
        default:
            return -1;
    }
}

// ---------------------------------------------------------------------------------------------
// qv_ai_pcm

qv_ai_pcm::qv_ai_pcm(std::shared_ptr<qv_asio_param_base> spParam, int id, int channel)
    : qv_media_dev_base(spParam, id, channel),
      m_spParam(std::dynamic_pointer_cast<qv_ai_param>(spParam)),
      m_upRefusals(std::make_unique<detail::refusal_limit>()) {}

qv_ai_pcm::~qv_ai_pcm() = default;

int qv_ai_pcm::Open() {
    if (!m_spParam) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "%s", kNoCaptureParams);
        return 0;
    }
    // Frames posted before Close are dropped whenever they run, so a closed outlet stays closed.
    if (m_bClosed) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "closed: the outlet does not reopen");
        m_upRefusals->Reset();
        return 0;
    }
    return 1;
}

// Final for this object: the flag makes WriteFrame refuse new frames, makes EmitCallback drop
// those already posted, and makes a later Open return 0.
int qv_ai_pcm::Close(bool) {
    m_bClosed = true;
    m_upRefusals->Reset();
    return 1;
}

int qv_ai_pcm::Write(const void*, unsigned, void*) {
    QV_LOG(QV_LOG_LEVEL_ERROR, "NOT DONE");
    return -1;
}

// Unlike qv_ai_ctx::WriteFrame, this looks at neither the channel nor a started flag, so frames of
// every channel go to the callback. A null frame or one of another class is an error here (-1,
// logged), not a quiet skip.
int qv_ai_pcm::WriteFrame(std::shared_ptr<qv_media_frame> spFrame) {
    if (!m_spParam || !m_spParam->m_spExecutor) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "%s", kNoCaptureParams);
        return -1;
    }
    if (m_bClosed) {
        m_upRefusals->Log("WriteFrame", "frame refused: closed");
        return -1;
    }
    auto spAiFrame = std::dynamic_pointer_cast<qv_ai_frame>(spFrame);
    if (!spAiFrame) {
        m_upRefusals->Log("WriteFrame", "dynamic_pointer_cast failed");
        return -1;
    }
    // The handler holds a shared reference, so the outlet outlives its posted frames.
    PostWork<qv_ai_pcm>(m_spParam->m_spExecutor->GetIoContext(), &qv_ai_pcm::EmitCallback,
                        std::move(spAiFrame));
    return 0;
}

int qv_ai_pcm::Start() {
    QV_LOG(QV_LOG_LEVEL_ERROR, "NOT DONE");
    return 0;
}

int qv_ai_pcm::Stop() {
    QV_LOG(QV_LOG_LEVEL_ERROR, "NOT DONE");
    return 0;
}

int qv_ai_pcm::Config(std::shared_ptr<qv_media_cfg_base>) {
    QV_LOG(QV_LOG_LEVEL_ERROR, "NOT DONE");
    return -1;
}

void qv_ai_pcm::EmitCallback(std::shared_ptr<qv_ai_frame> spFrame) {
    // m_bClosed is tested a second time because Close may come between the post and this run;
    // without it the host would get frames after closing the outlet.
    if (!spFrame || m_bClosed) return;
    qv_invoke_guarded("EmitCallback", "exception %s", m_spParam->m_fnCallback, GetId(),
                      std::move(spFrame), m_spParam->m_pUser);
}

}  // namespace media
}  // namespace qv
