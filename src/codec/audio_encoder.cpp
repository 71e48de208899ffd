// SPDX-License-Identifier: MIT
// The audio encoder component.
#include <qv/media/qv_audio_codec.h>

#include "codec/codec_common.h"
#include "codec/codec_gate.h"

#include <climits>
#include <cstring>
#include <new>

namespace qv {
namespace media {

using namespace codec_detail;

namespace {

// Logs why a PCM frame of `length` bytes coded to nothing with these codecs for `format`: the
// real size and the size the codec needs.
void log_not_coded(codec_gate& gate, const codec_set& codecs, uint32_t format, unsigned length) {
    const char* func = "DoCodec";
    if (codecs.frame != nullptr) {
        gate.Refuse(func, codec_gate::REASON_NOT_CODED,
                    "ai ctx raw frame size = %u , expected whole 20 ms frames of %u Hz PCM (%u bytes)", length,
                    codecs.frame->SampleRate(), codecs.frame->ConcealBytes());
    } else if (format == AUDIO_FRAME_FORMAT_AMR && codecs.amr != nullptr) {
        gate.Refuse(func, codec_gate::REASON_NOT_CODED,
                    "ai ctx raw frame size = %u , expected %u bytes of PCM per AMR frame (at least %u)",
                    length, qv::acodec::amr_codec::kPcmFrameBytes, 2u * qv::acodec::amr_codec::kMaxFrameBytes);
    } else if (codecs.codec == nullptr) {
        gate.Refuse(func, codec_gate::REASON_NOT_CODED,
                    "ai ctx raw frame size = %u , expected format 1 (the AMR codec open), not %u", length,
                    format);
    } else if (const qv::acodec::g726_codec* g726 = as_g726(codecs.codec)) {
        const unsigned bits = g726->GetBitsPerCode();
        gate.Refuse(func, codec_gate::REASON_NOT_CODED,
                    "ai ctx raw frame size = %u , expected at least %u bytes of PCM for G.726 at %u bit/s",
                    length, 2u * ((8u + bits - 1u) / bits), 8000u * bits);
    } else {
        gate.Refuse(func, codec_gate::REASON_NOT_CODED,
                    "ai ctx raw frame size = %u , expected at least 2 bytes of PCM for G.711", length);
    }
}

}  // namespace

qv_aenc_param::qv_aenc_param(std::shared_ptr<qv_executor> spExecutor,
                             const t_media_encode_param* param,
                             std::shared_ptr<tag_qv_media_property> spProperty, callback_t callback)
    : qv_asio_media_mgr_param(std::move(spExecutor)),
      m_fnCallback(std::move(callback)),
      m_EncodeParam(param != nullptr ? *param : t_media_encode_param()),
      m_spProperty(std::move(spProperty)) {}

struct qv_aenc_ctx::t_strand : frame_queue {
    using frame_queue::frame_queue;
};

qv_aenc_ctx::qv_aenc_ctx(std::shared_ptr<qv_asio_param_base> spParam, int id, int channel)
    : qv_media_dev_base(spParam, id, channel),
      m_spParam(std::dynamic_pointer_cast<qv_aenc_param>(spParam)),
      m_upGate(std::make_unique<codec_gate>()) {
    m_spPostPool = make_post_pool();
    if (m_spParam != nullptr && m_spParam->m_spExecutor != nullptr) {
        m_upStrand = std::make_unique<t_strand>(m_spParam->m_spExecutor, m_spPostPool);
    }
}

qv_aenc_ctx::~qv_aenc_ctx() = default;

int qv_aenc_ctx::Open() {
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
    codec_set fresh = open_codecs(fields.frameFormat, fields.formatParam, true, "v_FrameFormat param invalid");
    const bool opened = !fresh.empty();
    m_upGate->SetPcmRate(pcm_rate_of(fresh));
    {
        // The output pool holds a 20 ms frame of the codec; a larger codec gets a larger pool (the
        // old one goes when its last frame has come back).
        const unsigned need = frame_output_bytes(fresh, true);
        std::lock_guard<std::mutex> guard(m_codecLock);
        if (!m_spOutputs || m_spOutputs->PooledBytes() < need)
            m_spOutputs = std::make_shared<output_pool>(kOutputPoolFrames, sizeof(qv_aenc_frame), need);
    }
    // The replaced codecs go with `fresh`.
    exchange_codecs(m_codecLock, codec_refs{m_spCodec, m_spAmr, m_spFrameCodec}, fresh, m_upStrand.get());
    // A working codec opens the component, also after Close; a failed Open shuts it.
    if (opened) m_bClosed = false;
    m_upGate->Opened(opened);
    return opened ? 1 : 0;
}

int qv_aenc_ctx::Close(bool) {
    m_upGate->Closed(m_upStrand != nullptr ? m_upStrand->Pushed() : 0);
    m_bClosed = true;
    return 1;
}

int qv_aenc_ctx::WriteFrame(std::shared_ptr<qv_media_frame> spFrame) {
    if (m_bClosed) {
        codec_set released;
        exchange_codecs(m_codecLock, codec_refs{m_spCodec, m_spAmr, m_spFrameCodec}, released, m_upStrand.get());
    }
    if (!admit_frame(*m_upGate, spFrame.get())) return -1;
    if (!admit_rate(*m_upGate, pcm_record_rate(*spFrame), readable_payload(*spFrame).length)) return -1;
    if (m_upStrand == nullptr) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "no param or executor");
        return -1;
    }
    const int length = accepted_length(*spFrame);
    bool first = false;
    if (!m_upStrand->Push(std::move(spFrame), first, "WriteFrame")) return -1;
    // Only the frame that finds the queue empty posts the drain (which owns the component).
    // SharedSelf throws when the component is not shared-owned; such a component codes nothing.
    if (first) post_drain(*m_upStrand, SharedSelf<qv_aenc_ctx>(), &qv_aenc_ctx::DoCodec);
    return length;
}

void qv_aenc_ctx::DoCodec(std::shared_ptr<qv_media_frame> spFrame) {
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
    qv::acodec::frame_codec* const framed = codecs.frame.get();
    // The sample codecs and AMR-NB code into half the PCM length; the frame codecs into the room
    // their packets need.
    const uint64_t room = framed != nullptr ? framed->EncodedRoom(in.length) : in.length / 2;
    if (room > static_cast<uint64_t>(INT_MAX)) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "ai ctx raw frame too large: %u bytes", in.length);
        return;
    }
    std::shared_ptr<qv_aenc_frame> out;
    try {
        out = setup.pool ? setup.pool->Make<qv_aenc_frame>(static_cast<unsigned>(room))
                         : std::make_shared<qv_aenc_frame>(static_cast<unsigned>(room));
    } catch (const std::bad_alloc&) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "no memory for %u bytes", static_cast<unsigned>(room));
        return;
    }
    unsigned char* dst = out->m_spFrame->m_spBuffer.get();

    // The format as it is now (the host may have changed it since Open), read with the codecs.
    const uint32_t format = setup.fields.frameFormat;
    int result = 0;
    if (framed != nullptr) {
        result = framed->Encode(dst, static_cast<unsigned>(room), in.data, in.length);
        // Samples that wait for the rest of an Opus packet (or silence DTX does not send).
        if (result <= 0 && framed->Waiting()) return;
    } else if (format == AUDIO_FRAME_FORMAT_AMR && codecs.amr != nullptr) {
        result = codecs.amr->Encode(dst, in.length / 2, in.data, in.length);
    } else if (codecs.codec != nullptr) {
        // G.726 counts samples, G.711 bytes. A G.726 codec is always given samples, whatever
        // the format now says, so that it never reads or writes past the frames.
        const bool samples = format == AUDIO_FRAME_FORMAT_G726 || as_g726(codecs.codec) != nullptr;
        result = codecs.codec->Encode(dst, in.data, samples ? in.length / 2 : in.length);
    }
    if (result <= 0) {
        log_not_coded(*m_upGate, codecs, format, in.length);
        return;
    }

    if (framed != nullptr && framed->PacketCount() > 1) {
        // One frame per Opus packet, in order, each sharing the input's record. Every packet is
        // copied out of the first frame before any callback: the host may let that one go.
        std::shared_ptr<qv_aenc_frame> frames[qv::acodec::frame_codec::kMaxPackets];
        unsigned made = 1;
        unsigned offset = framed->PacketBytes(0);
        for (; made < framed->PacketCount(); ++made) {
            const unsigned bytes = framed->PacketBytes(made);
            try {
                frames[made] = setup.pool ? setup.pool->Make<qv_aenc_frame>(bytes) : std::make_shared<qv_aenc_frame>(bytes);
            } catch (const std::bad_alloc&) {
                QV_LOG(QV_LOG_LEVEL_ERROR, "no memory for %u bytes: %u packets dropped", bytes,
                       framed->PacketCount() - made);
                break;
            }
            std::memcpy(frames[made]->m_spFrame->m_spBuffer.get(), dst + offset, bytes);
            offset += bytes;
            finish_output(*frames[made], bytes, *spFrame, setup.fields);
        }
        finish_output(*out, framed->PacketBytes(0), *spFrame, setup.fields);
        frames[0] = std::move(out);
        for (unsigned i = 0; i < made; ++i)
            qv_invoke_guarded("DoCodec", "ai ctx raw frame %s", m_spParam->m_fnCallback, GetId(),
                              std::move(frames[i]), m_spParam->m_pUser);
        return;
    }

    finish_output(*out, static_cast<unsigned>(result), *spFrame, setup.fields);
    qv_invoke_guarded("DoCodec", "ai ctx raw frame %s", m_spParam->m_fnCallback, GetId(),
                      std::move(out), m_spParam->m_pUser);
}

void qv_aenc_ctx::UpdateEncodeParam(const t_media_encode_param& param) {
    if (m_spParam == nullptr) return;
    update_param(m_codecLock, m_spParam->m_EncodeParam, param, m_upStrand.get());
}

int qv_aenc_ctx::Write(const void*, unsigned, void*) {
    QV_LOG(QV_LOG_LEVEL_ERROR, "NOT DONE");
    return -1;
}

int qv_aenc_ctx::Start() {
    QV_LOG(QV_LOG_LEVEL_ERROR, "NOT DONE");
    return 0;
}

int qv_aenc_ctx::Stop() {
    QV_LOG(QV_LOG_LEVEL_ERROR, "NOT DONE");
    return 0;
}

int qv_aenc_ctx::Config(std::shared_ptr<qv_media_cfg_base>) {
    QV_LOG(QV_LOG_LEVEL_ERROR, "NOT DONE");
    return -1;
}

}  // namespace media
}  // namespace qv
