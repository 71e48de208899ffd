// SPDX-License-Identifier: MIT
// The audio decoder component.
#include <qv/media/qv_audio_codec.h>

#include "codec/codec_common.h"
#include "codec/codec_gate.h"

#include <climits>
#include <new>

namespace qv {
namespace media {

using namespace codec_detail;

namespace {

// Bytes of PCM that `in` decodes to with these codecs for the source format `format`, or 0 when
// no codec serves the format.
uint64_t decoded_size(const codec_set& codecs, uint32_t format, const payload_view& in) {
    if (codecs.frame != nullptr) return codecs.frame->DecodedBytes(in.data, in.length);
    if (format == AUDIO_FRAME_FORMAT_AMR) {
        if (codecs.amr == nullptr) return 0;
        return qv::acodec::amr_codec::CountFrames(in.data, in.length) *
               qv::acodec::amr_codec::kPcmFrameBytes;
    }
    if (codecs.codec == nullptr) return 0;
    if (const qv::acodec::g726_codec* g726 = as_g726(codecs.codec))
        return 2u * g726->MaxDecodedSamples(in.length);
    return 2u * static_cast<uint64_t>(in.length);  // G.711: one sample per byte
}

// Logs why a coded frame decoded to nothing with these codecs for the source format `format`: the
// real size and the size the codec needs.
void log_not_decoded(codec_gate& gate, const codec_set& codecs, uint32_t format, const payload_view& in) {
    const char* func = "DoCodec";
    const codec_gate::e_reason reason = codec_gate::REASON_NOT_CODED;
    if (codecs.frame != nullptr) {
        gate.Refuse(func, reason, "ai ctx raw frame size = %u , expected a whole packet or frame the %u Hz codec decodes",
                    in.length, codecs.frame->SampleRate());
    } else if (format == AUDIO_FRAME_FORMAT_AMR && codecs.amr == nullptr) {
        gate.Refuse(func, reason, "ai ctx raw frame size = %u , expected a source format other than 1 (no AMR codec open)",
                    in.length);
    } else if (format != AUDIO_FRAME_FORMAT_AMR && codecs.codec == nullptr) {
        gate.Refuse(func, reason, "ai ctx raw frame size = %u , expected source format 1 (the AMR codec open), not %u",
                    in.length, format);
    } else if (in.length == 0) {
        gate.Refuse(func, reason, "ai ctx raw frame size = 0 , expected at least 1 byte");
    } else if (format == AUDIO_FRAME_FORMAT_AMR) {
        const unsigned char toc = in.data[0];
        const unsigned need = qv::acodec::amr_codec::StorageFrameBytes(toc);
        if (need == 0) {
            gate.Refuse(func, reason,
                        "ai ctx raw frame size = %u , expected an AMR frame: ToC 0x%02x names frame type %u, which has no size",
                        in.length, toc, (toc >> 3) & 0x0Fu);
        } else {
            gate.Refuse(func, reason, "ai ctx raw frame size = %u , expected %u bytes for the AMR frame of ToC 0x%02x",
                        in.length, need, toc);
        }
    } else {
        gate.Refuse(func, reason, "ai ctx raw frame size = %u , expected a frame the codec decodes", in.length);
    }
}

}  // namespace

qv_adec_param::qv_adec_param(std::shared_ptr<qv_executor> spExecutor,
                             const t_media_encode_param* param,
                             std::shared_ptr<tag_qv_media_property> spProperty, callback_t callback)
    : qv_asio_media_mgr_param(std::move(spExecutor)),
      m_fnCallback(std::move(callback)),
      m_EncodeParam(param != nullptr ? *param : t_media_encode_param()),
      m_spProperty(std::move(spProperty)) {}

struct qv_adec_ctx::t_strand : frame_queue {
    using frame_queue::frame_queue;
};

qv_adec_ctx::qv_adec_ctx(std::shared_ptr<qv_asio_param_base> spParam, int id, int channel)
    : qv_media_dev_base(spParam, id, channel),
      m_spParam(std::dynamic_pointer_cast<qv_adec_param>(spParam)),
      m_upGate(std::make_unique<codec_gate>()) {
    m_spPostPool = make_post_pool();
    if (m_spParam != nullptr && m_spParam->m_spExecutor != nullptr) {
        m_upStrand = std::make_unique<t_strand>(m_spParam->m_spExecutor, m_spPostPool);
    }
}

qv_adec_ctx::~qv_adec_ctx() = default;

int qv_adec_ctx::Open() {
    if (m_spParam == nullptr) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "param invalid");
        m_upGate->Opened(false);
        return 0;
    }
    coded_fields fields;
    {
        std::lock_guard<std::mutex> guard(m_codecLock);
        fields = read_fields(m_spParam->m_EncodeParam);
    }
    codec_set fresh = open_codecs(fields.srcFrameFormat, fields.formatParam, false, "v_SrcFrameFormat param invalid");
    const bool opened = !fresh.empty();
    {
        // The output pool holds a 20 ms frame of the codec; a larger codec gets a larger pool (the
        // old one goes when its last frame has come back).
        const unsigned need = frame_output_bytes(fresh, false);
        std::lock_guard<std::mutex> guard(m_codecLock);
        if (!m_spOutputs || m_spOutputs->PooledBytes() < need)
            m_spOutputs = std::make_shared<output_pool>(kOutputPoolFrames, sizeof(qv_adec_frame), need);
    }
    // The replaced codecs go with `fresh`.
    exchange_codecs(m_codecLock, codec_refs{m_spCodec, m_spAmr, m_spFrameCodec}, fresh, m_upStrand.get());
    // A working codec opens the component, also after Close; a failed Open shuts it.
    if (opened) m_bClosed = false;
    m_upGate->Opened(opened);
    return opened ? 1 : 0;
}

int qv_adec_ctx::Close(bool) {
    m_upGate->Closed(m_upStrand != nullptr ? m_upStrand->Pushed() : 0);
    m_bClosed = true;
    return 1;
}

int qv_adec_ctx::WriteFrame(std::shared_ptr<qv_media_frame> spFrame) {
    if (m_bClosed) {
        codec_set released;
        exchange_codecs(m_codecLock, codec_refs{m_spCodec, m_spAmr, m_spFrameCodec}, released, m_upStrand.get());
    }
    if (!admit_frame(*m_upGate, spFrame.get())) return -1;
    if (m_upStrand == nullptr) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "no param or executor");
        return -1;
    }
    const int length = accepted_length(*spFrame);
    bool first = false;
    if (!m_upStrand->Push(std::move(spFrame), first, "WriteFrame")) return -1;
    // Only the frame that finds the queue empty posts the drain (which owns the component).
    // SharedSelf throws when the component is not shared-owned; such a component codes nothing.
    if (first) post_drain(*m_upStrand, SharedSelf<qv_adec_ctx>(), &qv_adec_ctx::DoCodec);
    return length;
}

void qv_adec_ctx::DoCodec(std::shared_ptr<qv_media_frame> spFrame) {
    if (drop_before_coding(*m_upGate, spFrame.get())) return;
    if (spFrame == nullptr || m_bClosed || m_spParam == nullptr) return;
    // The codecs and the coded fields for this frame: those of the drain, taken again under the
    // component's guard when a host call has changed them.
    const frame_setup& setup = m_upStrand->Setup(m_codecLock, m_spCodec, m_spAmr, m_spFrameCodec, m_spParam->m_EncodeParam,
                                                   m_spOutputs);
    const codec_set& codecs = setup.codecs;
    const payload_view in = readable_payload(*spFrame);
    if (codecs.empty()) {
        m_upGate->Refuse("DoCodec", codec_gate::REASON_NO_CODEC,
                         "frame of %u bytes dropped: no codec (the last Open failed)", in.length);
        return;
    }

    const uint32_t format = setup.fields.srcFrameFormat;
    // The output is sized to what this payload decodes to with the codec that decodes it; a lost
    // frame to 20 ms of concealment.
    const bool lost = spFrame->m_spInfo != nullptr && spFrame->m_spInfo->v_Command == MEDIA_FRAME_COMMAND_LOST;
    const uint64_t room = !lost ? decoded_size(codecs, format, in)
                          : codecs.frame != nullptr ? codecs.frame->ConcealBytes()
                                                    : qv::acodec::amr_codec::kPcmFrameBytes;
    if (room > static_cast<uint64_t>(INT_MAX)) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "ai ctx raw frame too large: %u bytes", in.length);
        return;
    }
    int result = 0;
    std::shared_ptr<qv_adec_frame> out;
    if (room > 0) {
        try {
            out = setup.pool ? setup.pool->Make<qv_adec_frame>(static_cast<unsigned>(room))
                             : std::make_shared<qv_adec_frame>(static_cast<unsigned>(room));
        } catch (const std::bad_alloc&) {
            QV_LOG(QV_LOG_LEVEL_ERROR, "no memory for %u bytes", static_cast<unsigned>(room));
            return;
        }
        unsigned char* dst = out->m_spFrame->m_spBuffer.get();
        if (lost) {
            if (codecs.frame != nullptr)
                result = codecs.frame->Conceal(dst, static_cast<unsigned>(room), in.data, in.length);
            else if (codecs.amr != nullptr)
                result = codecs.amr->Conceal(dst, static_cast<unsigned>(room));
            else
                result = codecs.codec->Conceal(dst, static_cast<unsigned>(room / 2));
        } else if (codecs.frame != nullptr) {
            result = codecs.frame->Decode(dst, static_cast<unsigned>(room), in.data, in.length);
        } else if (format == AUDIO_FRAME_FORMAT_AMR) {
            result = codecs.amr->Decode(dst, static_cast<unsigned>(room), in.data, in.length);
        } else {
            result = codecs.codec->Decode(dst, in.data, in.length);
            // G.726 reports samples, G.711 bytes: the unit follows the codec that decoded.
            if (as_g726(codecs.codec) != nullptr) result *= 2;
        }
    }
    if (result <= 0) {
        log_not_decoded(*m_upGate, codecs, format, in);
        return;
    }

    finish_output(*out, static_cast<unsigned>(result), *spFrame, setup.fields, pcm_rate_of(codecs));
    qv_invoke_guarded("DoCodec", "ai ctx raw frame %s", m_spParam->m_fnCallback, GetId(),
                      std::move(out), m_spParam->m_pUser);
}

void qv_adec_ctx::UpdateEncodeParam(const t_media_encode_param& param) {
    if (m_spParam == nullptr) return;
    update_param(m_codecLock, m_spParam->m_EncodeParam, param, m_upStrand.get());
}

int qv_adec_ctx::Write(const void*, unsigned, void*) {
    QV_LOG(QV_LOG_LEVEL_ERROR, "NOT DONE");
    return -1;
}

int qv_adec_ctx::Start() {
    QV_LOG(QV_LOG_LEVEL_ERROR, "NOT DONE");
    return 0;
}

int qv_adec_ctx::Stop() {
    QV_LOG(QV_LOG_LEVEL_ERROR, "NOT DONE");
    return 0;
}

int qv_adec_ctx::Config(std::shared_ptr<qv_media_cfg_base>) {
    QV_LOG(QV_LOG_LEVEL_ERROR, "NOT DONE");
    return -1;
}

}  // namespace media
}  // namespace qv
