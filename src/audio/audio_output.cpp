// SPDX-License-Identifier: MIT
// The audio output component: writes go straight to the playback stream's queue on the
// caller's thread.
#include <qv/media/qv_audio_output.h>
#include <qv/media/qv_platform.h>

#include "overlay/rate_limit.h"

#include "audio/speex_resampler.h"

#include <cstring>
#include <vector>

#include "core/refusal_limit.h"

namespace qv {
namespace media {

namespace {

// The quality of the playback resampler: speexdsp's 0 to 10; 5 is its VoIP setting (about 1.5 us
// of CPU per output sample on a Cortex-A7 at 8 kHz), whose stop band keeps what is above the
// stream's Nyquist frequency out of the played band.
constexpr int kResampleQuality = 5;
// Frame rates the converter takes (the record's 16-bit rate field allows up to 65535).
constexpr unsigned kMinFrameRate = 1000;

struct frame_pcm {
    unsigned rate = 0;
    unsigned channels = 0;
};

// The PCM record in a frame's v_FormatParam words 0 to 2 (the layout of t_pcm_raw_param, as the
// capture path writes it): rate 0 when the frame has none.
frame_pcm RecordOf(const qv_media_frame& frame) {
    frame_pcm pcm;
    const t_media_frame_info* info = frame.m_spInfo.get();
    if (!info || info->v_MediaType != 4 || info->v_FrameFormat != AUDIO_FRAME_FORMAT_PCM) return pcm;
    unsigned char bytes[sizeof(t_pcm_raw_param)];
    std::memcpy(bytes, info->v_FormatParam, sizeof(bytes));
    uint16_t rate = 0;
    std::memcpy(&rate, bytes + offsetof(t_pcm_raw_param, v_SampleRate), sizeof(rate));
    pcm.rate = rate;
    pcm.channels = bytes[8] & 7u;
    return pcm;
}

// Values of qv_ao_ctx::m_nState.
enum e_open_state : int { OPEN_STATE_NONE = 0, OPEN_STATE_OPEN, OPEN_STATE_FAILED, OPEN_STATE_CLOSED };

// After Close or a failed Open nothing reaches the stream's queue: true (logged) then.
bool refused(int state, detail::refusal_limit& limit, const char* func, unsigned length) {
    if (state != OPEN_STATE_FAILED && state != OPEN_STATE_CLOSED) return false;
    limit.Log(func, "refused %u bytes: %s", length, state == OPEN_STATE_CLOSED ? "closed" : "Open failed");
    return true;
}

}  // namespace

struct qv_ao_ctx::t_rate_converter {
    detail::speex_resampler_ptr resampler;
    unsigned from = 0;
    unsigned to = 0;
    std::vector<int16_t> mono;  // the frame mixed down (multi-channel frames only)
    std::vector<int16_t> out;   // the converted samples; keeps its capacity
};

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
    const frame_pcm pcm = RecordOf(*spFrame);
    const std::shared_ptr<qv_ao_param>& param = m_spAudioHw->m_spAoParam;
    const unsigned streamRate = param ? param->m_stPcmParam.v_SampleRate : 0;
    if (pcm.rate != 0 && streamRate != 0 && pcm.rate != streamRate) {
        return WriteConverted(payload, pcm.rate, pcm.channels, streamRate);
    }
    return m_spAudioHw->Write(payload.m_spBuffer.get(), payload.m_nLength);
}

int qv_ao_ctx::WriteConverted(const qv_frame& payload, unsigned fromRate, unsigned channels,
                              unsigned toRate) {
    const unsigned ch = channels == 0 ? 1u : channels;
    if (fromRate < kMinFrameRate || payload.m_nLength % (2u * ch) != 0) {
        QV_LOG_LIMITED(QV_LOG_LEVEL_ERROR, "WriteFrame",
                       "Error: refused a %u-byte frame at %u Hz, %u channels: %s", payload.m_nLength,
                       fromRate, ch,
                       fromRate < kMinFrameRate ? "rate below 1000 Hz" : "not a whole number of samples");
        return -1;
    }
    std::lock_guard<std::mutex> guard(m_convertLock);
    if (!m_upConverter) m_upConverter = std::make_unique<t_rate_converter>();
    t_rate_converter& c = *m_upConverter;
    if (!c.resampler || c.from != fromRate || c.to != toRate) {
        c.resampler = detail::make_speex_resampler(fromRate, toRate, kResampleQuality);
        if (!c.resampler) return -1;  // logged
        c.from = fromRate;
        c.to = toRate;
        QV_LOG(QV_LOG_LEVEL_INFO, "playback frames at %u Hz converted to the stream's %u Hz", fromRate, toRate);
    }
    const auto* in = reinterpret_cast<const int16_t*>(payload.m_spBuffer.get());
    const unsigned frames = payload.m_nLength / (2u * ch);
    if (ch > 1) {
        c.mono.resize(frames);
        for (unsigned k = 0; k < frames; ++k) {
            int sum = 0;
            for (unsigned j = 0; j < ch; ++j) sum += in[k * ch + j];
            c.mono[k] = static_cast<int16_t>(sum / static_cast<int>(ch));
        }
        in = c.mono.data();
    }
    // Room for every sample the frame converts to, and a few the filter may still hold.
    const uint64_t room = uint64_t(frames) * toRate / fromRate + 16;
    c.out.resize(static_cast<size_t>(room));
    spx_uint32_t inLen = frames;
    spx_uint32_t outLen = static_cast<spx_uint32_t>(room);
    speex_resampler_process_int(c.resampler.get(), 0, in, &inLen, c.out.data(), &outLen);
    if (inLen != frames) {
        QV_LOG_LIMITED(QV_LOG_LEVEL_ERROR, "WriteFrame", "Error: the resampler took %u of %u samples",
                       static_cast<unsigned>(inLen), frames);
        return -1;
    }
    if (outLen == 0) return static_cast<int>(payload.m_nLength);  // the filter holds them for now
    const int queued = m_spAudioHw->Write(c.out.data(), outLen * 2u);
    return queued < 0 ? -1 : static_cast<int>(payload.m_nLength);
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
