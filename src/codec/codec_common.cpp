// Pieces the encoder and decoder components share.
#include "codec/codec_common.h"

#include <qv/media/qv_platform.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace qv {
namespace media {
namespace codec_detail {

using namespace qv::acodec;

codec_set make_codecs(uint32_t format, uint32_t g726Rate, bool encode) {
    codec_set set;
    switch (format) {
    case AUDIO_FRAME_FORMAT_G726:
        set.codec = std::make_shared<g726_codec>(g726Rate);
        break;
    case AUDIO_FRAME_FORMAT_G711_LAW0:
        set.codec = std::make_shared<g711_codec>(G711_FORMAT_ALAW);
        break;
    case AUDIO_FRAME_FORMAT_G711_LAW1:
        set.codec = std::make_shared<g711_codec>(G711_FORMAT_ULAW);
        break;
    case AUDIO_FRAME_FORMAT_AMR:
        set.amr = std::make_shared<amr_codec>(encode, static_cast<unsigned char>(0));
        break;
    default:
        break;
    }
    // A codec whose library state could not be made has logged it; treat it as none.
    if (set.codec && !set.codec->IsReady()) set.codec.reset();
    if (set.amr && !set.amr->IsReady()) set.amr.reset();
    return set;
}

const g726_codec* as_g726(const std::shared_ptr<codec_base>& codec) {
    return dynamic_cast<const g726_codec*>(codec.get());
}

payload_view readable_payload(const qv_media_frame& frame) {
    payload_view view;
    const qv_frame* payload = frame.m_spFrame.get();
    if (payload == nullptr || payload->m_spBuffer == nullptr) return view;
    view.data = payload->m_spBuffer.get();
    view.length = std::min(payload->m_nLength, payload->m_nSize);
    return view;
}

int accepted_length(const qv_media_frame& frame) {
    if (frame.m_spFrame == nullptr) return 0;
    return static_cast<int>(std::min<uint32_t>(frame.m_spFrame->m_nLength, INT_MAX));
}

void finish_output(qv_media_frame& out, unsigned length, const qv_media_frame& in,
                   const t_media_encode_param& param) {
    out.m_spFrame->m_nLength = length;
    out.m_spInfo = in.m_spInfo ? in.m_spInfo : std::make_shared<t_media_frame_info>();
    t_media_frame_info& info = *out.m_spInfo;
    info.v_MediaType = param.v_MediaType;
    info.v_FrameFormat = param.v_FrameFormat;
    std::memcpy(info.v_FormatParam, param.v_FormatParam, sizeof(info.v_FormatParam));
}

}  // namespace codec_detail
}  // namespace media
}  // namespace qv
