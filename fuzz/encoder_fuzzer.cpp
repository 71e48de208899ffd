// SPDX-License-Identifier: MIT
// Encoders: any PCM as G.711 (both laws), G.726 at any rate, AMR, G.722, Opus and AMR-WB with
// usual and unknown settings (fuzz/hd_settings.h), through qv_aenc_ctx, with
// odd lengths, odd start addresses, lying lengths, frames without record or payload, frames
// whose PCM record names a rate (8, 16, 48 or 44.1 kHz; refused unless the codec's), and the
// coded fields changed while coding (UpdateEncodeParam), directly between frames, and by a new
// Open.
//
// Input: a set-up byte (format, G.726 bit rate; with bit 6 set, a G.722/Opus/AMR-WB format whose
// settings row the next byte picks), then commands, each a control byte and its arguments:
//   0-4 a frame: a length byte (scaled by the control byte, plus one for odd lengths) and its PCM
//   5   UpdateEncodeParam with another format, rate and markers (the codec stays)
//   6   another format written into the parameters, then Open (a new codec)
//   7   Close and Open: frames written before Close are dropped, the component opens again
// Frames are coded on the calling thread by draining the executor after every WriteFrame. Every
// coded byte is read, so AddressSanitizer checks each reported length against its buffer, and
// each output record must carry one whole set of coded fields.
#include "fuzz_common.h"
#include "fuzz_input.h"
#include "hd_settings.h"

#include <qv/media/qv_audio_codec.h>
#include <qv/media/qv_platform.h>

#include <cstring>
#include <memory>

using namespace qv::media;

namespace {

const uint32_t k_formats[] = {AUDIO_FRAME_FORMAT_AMR, AUDIO_FRAME_FORMAT_G711_LAW0,
                              AUDIO_FRAME_FORMAT_G711_LAW1, AUDIO_FRAME_FORMAT_G726,
                              AUDIO_FRAME_FORMAT_PCM, 0, 5, 0xFFFFFFFFu};
const uint32_t k_g726_rates[] = {16000, 24000, 32000, 40000, 0, 8000, 48000, 0xFFFFFFFFu};

struct encode_sink {
    unsigned nFrames = 0;
    uint32_t nCheck = 0;
};

t_media_encode_param make_param(qv::fuzz::fuzz_input& in) {
    const uint8_t pick = in.Byte();
    t_media_encode_param ep;
    ep.v_FrameFormat = static_cast<e_audio_frame_format>(k_formats[pick & 7]);
    ep.v_FormatParam[0] = k_g726_rates[(pick >> 3) & 7];
    if (pick & 0x40) {
        uint32_t format = 0;
        qv::fuzz::hd_setting(pick, in.Byte(), format, ep.v_FormatParam);
        ep.v_FrameFormat = static_cast<e_audio_frame_format>(format);
    }
    // Markers: the output record must show the format and these together (word 5 is no
    // codec's setting).
    ep.v_MediaType = 1000u + ep.v_FrameFormat;
    ep.v_FormatParam[5] = ep.v_FrameFormat;
    return ep;
}

std::shared_ptr<qv_media_frame> make_frame(const std::vector<uint8_t>& payload, bool oddStart) {
    auto frame = std::make_shared<qv_media_frame>();
    frame->m_spInfo = std::make_shared<t_media_frame_info>();
    frame->m_spFrame = std::make_shared<qv_frame>();
    const std::size_t shift = oddStart ? 1 : 0;
    auto block = std::shared_ptr<unsigned char>(new unsigned char[payload.size() + shift],
                                                std::default_delete<unsigned char[]>());
    if (!payload.empty()) std::memcpy(block.get() + shift, payload.data(), payload.size());
    frame->m_spFrame->m_spBuffer = std::shared_ptr<unsigned char>(block, block.get() + shift);
    frame->m_spFrame->m_nLength = unsigned(payload.size());
    frame->m_spFrame->m_nSize = unsigned(payload.size());
    return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qv::fuzz::quiet_log();
    qv::fuzz::fuzz_input in(data, size);

    auto executor = std::make_shared<qv_executor>();
    const t_media_encode_param first = make_param(in);
    encode_sink sink;
    auto param = std::make_shared<qv_aenc_param>(
        executor, &first, std::make_shared<tag_qv_media_property>(),
        [&sink](int, std::shared_ptr<qv_aenc_frame> out, void*) {
            const qv_frame& f = *out->m_spFrame;
            if (f.m_nLength > f.m_nSize || f.m_nLength == 0) __builtin_trap();
            for (uint32_t i = 0; i < f.m_nLength; ++i) sink.nCheck += f.m_spBuffer.get()[i];
            const t_media_frame_info& info = *out->m_spInfo;
            if (info.v_MediaType != 1000u + info.v_FrameFormat || info.v_FormatParam[5] != info.v_FrameFormat)
                __builtin_trap();
            ++sink.nFrames;
            return 0;
        });
    auto encoder = std::make_shared<qv_aenc_ctx>(param, 1, 0);
    encoder->Open();

    while (!in.Empty()) {
        const uint8_t ctl = in.Byte();
        switch (ctl & 7) {
        case 5:
            encoder->UpdateEncodeParam(make_param(in));
            break;
        case 6:
            param->m_EncodeParam = make_param(in);  // nothing in flight: safe to write
            encoder->Open();
            break;
        case 7:
            if (ctl & 0x80) {
                encoder->Close(false);
                encoder->Open();  // opens again
            }
            break;
        default: {
            const std::size_t length = std::size_t(in.Byte()) * (1u + ((ctl >> 3) & 3)) + ((ctl >> 5) & 1);
            auto frame = make_frame(in.Bytes(length), (ctl & 0x40) != 0);
            if ((ctl & 0x87) == 0x81) frame->m_spFrame->m_nLength = frame->m_spFrame->m_nSize + 3;  // lying length
            if ((ctl & 0x87) == 0x82) frame->m_spInfo.reset();   // no metadata record
            if ((ctl & 0x87) == 0x83) frame->m_spFrame.reset();  // no payload at all
            if ((ctl & 0x87) == 0x84) frame.reset();             // no frame
            if ((ctl & 0x87) == 0x80) {
                // A captured frame's PCM record: a rate the codec may or may not code (refused
                // when it does not).
                static const uint16_t k_rates[] = {8000, 16000, 48000, 44100};
                t_media_frame_info& info = *frame->m_spInfo;
                info.v_MediaType = 4;
                info.v_FrameFormat = AUDIO_FRAME_FORMAT_PCM;
                const uint16_t rate = k_rates[length & 3];
                std::memcpy(info.v_FormatParam, &rate, sizeof(rate));
            }
            encoder->WriteFrame(frame);
            executor->Drain();
            break;
        }
        }
    }
    encoder->Close(false);
    encoder->WriteFrame(make_frame({1, 2, 3, 4}, false));  // after Close: refused, codecs released
    executor->Drain();
    executor->Shutdown();
    return 0;
}
