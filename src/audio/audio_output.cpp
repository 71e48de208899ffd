// The audio output component: writes go straight to the playback stream's queue on the
// caller's thread.
#include <qv/media/qv_audio_output.h>

namespace qv {
namespace media {

qv_ao_ctx::qv_ao_ctx(std::shared_ptr<qv_asio_param_base> spParam, int id, int channel)
    : qv_media_dev_base(spParam, id, channel),
      m_spAudioHw(std::make_shared<qv_audio_hw>(id, std::dynamic_pointer_cast<qv_ao_param>(spParam),
                                                channel)) {}

qv_ao_ctx::~qv_ao_ctx() = default;

int qv_ao_ctx::Open() {
    m_bStarted = true;
    return m_spAudioHw->Open();
}

int qv_ao_ctx::Close(bool) {
    (void)m_spAudioHw->Close();
    return 1;
}

int qv_ao_ctx::Write(const void* data, unsigned length, void*) {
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
