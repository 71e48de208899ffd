// SPDX-License-Identifier: MIT
// Decoders: any payload as G.711 (both laws), G.726 at any rate, AMR, G.722, Opus and AMR-WB
// with usual and unknown settings (fuzz/hd_settings.h), through qv_adec_ctx, and lost frames.
//
// Input: a few set-up bytes (source format, G.726 bit rate, whether to change the format after
// Open; with bit 7 set, a G.722/Opus/AMR-WB format whose settings row the third byte picks), then
// frames, each a control byte, a length byte (scaled) and its payload. The frames are decoded on
// the calling thread by draining the executor after every WriteFrame.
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

struct decode_sink {
    unsigned nFrames = 0;
    unsigned nBytes = 0;
    uint32_t nCheck = 0;
};

std::shared_ptr<qv_media_frame> make_frame(const std::vector<uint8_t>& payload, bool oddStart) {
    // An odd start address: the payload copied one byte into a larger buffer.
    auto frame = std::make_shared<qv_media_frame>();
    frame->m_spInfo = std::make_shared<t_media_frame_info>();
    frame->m_spFrame = std::make_shared<qv_frame>();
    if (!oddStart) {
        frame->m_spFrame->Resize(unsigned(payload.size()));
        if (!payload.empty()) std::memcpy(frame->m_spFrame->m_spBuffer.get(), payload.data(), payload.size());
        frame->m_spFrame->m_nLength = unsigned(payload.size());
        return frame;
    }
    auto block = std::shared_ptr<unsigned char>(new unsigned char[payload.size() + 1],
                                                std::default_delete<unsigned char[]>());
    if (!payload.empty()) std::memcpy(block.get() + 1, payload.data(), payload.size());
    frame->m_spFrame->m_spBuffer = std::shared_ptr<unsigned char>(block, block.get() + 1);
    frame->m_spFrame->m_nLength = unsigned(payload.size());
    frame->m_spFrame->m_nSize = unsigned(payload.size());
    return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qv::fuzz::quiet_log();
    qv::fuzz::fuzz_input in(data, size);

    // Set-up.
    uint8_t setup = in.Byte();
    uint32_t srcFormat = k_formats[setup & 7];
    uint32_t rate = k_g726_rates[(setup >> 3) & 7];
    bool changeAfterOpen = (setup & 0x40) != 0;
    uint32_t laterFormat = k_formats[in.Byte() & 7];

    auto executor = std::make_shared<qv_executor>();
    t_media_encode_param ep;
    ep.v_SrcFrameFormat = static_cast<e_audio_frame_format>(srcFormat);
    ep.v_FrameFormat = AUDIO_FRAME_FORMAT_PCM;
    ep.v_MediaType = 4;  // audio PCM out: every output carries the PCM record of what was decoded
    ep.v_FormatParam[0] = rate;
    if (setup & 0x80) {
        uint32_t format = 0;
        qv::fuzz::hd_setting(setup, in.Byte(), format, ep.v_FormatParam);
        ep.v_SrcFrameFormat = static_cast<e_audio_frame_format>(format);
    }
    decode_sink sink;
    auto param = std::make_shared<qv_adec_param>(
        executor, &ep, std::make_shared<tag_qv_media_property>(),
        [&sink](int, std::shared_ptr<qv_adec_frame> out, void*) {
            // Touch every decoded byte so that ASan checks the reported length against the buffer.
            const qv_frame& f = *out->m_spFrame;
            if (f.m_nLength > f.m_nSize) __builtin_trap();
            for (uint32_t i = 0; i < f.m_nLength; ++i) sink.nCheck += f.m_spBuffer.get()[i];
            uint16_t pcmRate = 0;
            std::memcpy(&pcmRate, out->m_spInfo->v_FormatParam, sizeof(pcmRate));
            if (pcmRate != 8000 && pcmRate != 16000 && pcmRate != 48000) __builtin_trap();
            ++sink.nFrames;
            sink.nBytes += f.m_nLength;
            return 0;
        });
    auto decoder = std::make_shared<qv_adec_ctx>(param, 1, 0);
    decoder->Open();
    if (changeAfterOpen)
        param->m_EncodeParam.v_SrcFrameFormat = static_cast<e_audio_frame_format>(laterFormat);

    // Frames.
    while (!in.Empty()) {
        uint8_t ctl = in.Byte();
        std::vector<uint8_t> payload = in.Bytes(size_t(in.Byte()) * (1u + (ctl & 3)));
        if (ctl & 0x80) {
            decoder->WriteFrame(nullptr);  // an empty frame is refused
        }
        auto frame = make_frame(payload, (ctl & 0x10) != 0);
        if (ctl & 0x20) frame->m_spFrame->m_nLength = frame->m_spFrame->m_nSize + 1;  // lying length
        if (ctl & 0x40) frame->m_spInfo.reset();  // no metadata record
        if ((ctl & 0x0C) == 0x0C) frame->m_spFrame.reset();  // no payload at all
        if ((ctl & 0x0C) == 0x08 && frame->m_spInfo)          // a lost frame (the payload: the next)
            frame->m_spInfo->v_Command = MEDIA_FRAME_COMMAND_LOST;
        decoder->WriteFrame(frame);
        executor->Drain();
    }
    decoder->Close(false);
    decoder->WriteFrame(make_frame({1, 2, 3}, false));  // after Close: refused, codecs released
    executor->Drain();
    executor->Shutdown();
    return 0;
}
