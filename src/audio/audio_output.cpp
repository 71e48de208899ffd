// The audio output component: writes go straight to the playback stream's queue on the
// caller's thread.
#include <qv/media/qv_audio_output.h>

#include "core/refusal_limit.h"

namespace qv {
namespace media {

namespace {

// Values of qv_ao_ctx::m_nState.
enum e_open_state : int { OPEN_STATE_NONE = 0, OPEN_STATE_OPEN, OPEN_STATE_FAILED, OPEN_STATE_CLOSED };

// After Close or a failed Open nothing reaches the stream's queue: true (logged) then.
bool refused(int state, detail::refusal_limit& limit, const char* func, unsigned length) {
    if (state != OPEN_STATE_FAILED && state != OPEN_STATE_CLOSED) return false;
    limit.Log(func, "refused %u bytes: %s", length, state == OPEN_STATE_CLOSED ? "closed" : "Open failed");
    return true;
}

}  // namespace

qv_ao_ctx::qv_ao_ctx(std::shared_ptr<qv_asio_param_base> spParam, int id, int channel)
    : qv_media_dev_base(spParam, id, channel),
      m_spAudioHw(std::make_shared<qv_audio_hw>(id, std::dynamic_pointer_cast<qv_ao_param>(spParam),
                                                channel)),
      m_upRefusals(std::make_unique<detail::refusal_limit>()) {}

qv_ao_ctx::~qv_ao_ctx() = default;

int qv_ao_ctx::Open() {
    m_bStarted = true;
    const int result = m_spAudioHw->Open();
    m_nState = result == 1 ? OPEN_STATE_OPEN : OPEN_STATE_FAILED;
    m_upRefusals->Reset();
    return result;
}

int qv_ao_ctx::Close(bool) {
    m_nState = OPEN_STATE_CLOSED;
    m_upRefusals->Reset();
    (void)m_spAudioHw->Close();
    return 1;
}

int qv_ao_ctx::Write(const void* data, unsigned length, void*) {
    if (refused(m_nState.load(), *m_upRefusals, "Write", length)) return -1;
    if (!m_bStarted) return -1;
    return m_spAudioHw->Write(data, length);
}

int qv_ao_ctx::WriteFrame(std::shared_ptr<qv_media_frame> spFrame) {
    if (!spFrame || !spFrame->m_spFrame || !spFrame->m_spFrame->m_spBuffer) return -1;
    const qv_frame& payload = *spFrame->m_spFrame;
    // A length beyond the allocated bytes would read past the buffer.
    if (payload.m_nLength > payload.m_nSize) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "Error: frame length %u beyond its size %u", payload.m_nLength,
               payload.m_nSize);
        return -1;
    }
    if (refused(m_nState.load(), *m_upRefusals, "WriteFrame", payload.m_nLength)) return -1;
    if (!m_bStarted) return -1;
    return m_spAudioHw->Write(payload.m_spBuffer.get(), payload.m_nLength);
}

int qv_ao_ctx::Start() {
    m_bStarted = true;
    return 0;
}

int qv_ao_ctx::Stop() {
    m_bStarted = false;
    return 0;
}

int qv_ao_ctx::Config(std::shared_ptr<qv_media_cfg_base>) {
    QV_LOG(QV_LOG_LEVEL_ERROR, "NOT DONE");
    return -1;
}

}  // namespace media
}  // namespace qv
