// SPDX-License-Identifier: MIT
// DTMF: the detector on any PCM (odd lengths, lying lengths, frames without payload, 8000 and
// 16000 Hz and refused rates, Close and Open between frames) and the generator on any digit
// string and timing, its output fed to the detector.
//
// Input: a set-up byte (detector rate, generator rate), then commands, each a control byte and its arguments:
//   0-3 a frame: a length byte (scaled by the control byte, plus one for odd lengths) and its PCM
//   4   a frame whose m_nLength exceeds its size, or one without payload
//   5   generator Put: a string, tone and gap lengths, a level; then up to 40 ms of its audio
//       written to the detector
//   6   Close, then Open (with the rate possibly changed)
// Events are delivered by draining the executor after every command; each event's fields must
// be in range.
#include "fuzz_input.h"

#include <qv/media/qv_audio_param.h>
#include <qv/media/qv_dtmf.h>
#include <qv/media/qv_platform.h>

#include <cstdlib>
#include <cstring>
#include <memory>

using namespace qv::media;

namespace {

const unsigned k_rates[] = {8000, 16000, 8000, 16000, 0, 11025, 48000, 0xFFFFFFFFu};

std::shared_ptr<qv_media_frame> make_frame(const std::vector<uint8_t>& payload, unsigned size) {
    auto frame = std::make_shared<qv_media_frame>();
    frame->m_spInfo = std::make_shared<t_media_frame_info>();
    frame->m_spFrame = std::make_shared<qv_frame>();
    auto block = std::shared_ptr<unsigned char>(new unsigned char[std::max<size_t>(payload.size(), 1)],
                                                std::default_delete<unsigned char[]>());
    if (!payload.empty()) std::memcpy(block.get(), payload.data(), payload.size());
    frame->m_spFrame->m_spBuffer = block;
    frame->m_spFrame->m_nLength = unsigned(payload.size());
    frame->m_spFrame->m_nSize = size;
    return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    x_log_set_threshold(QV_LOG_LEVEL_ERROR - 1);  // quiet
    qv::fuzz::fuzz_input in(data, size);
    const uint8_t setup = in.Byte();
    auto executor = std::make_shared<qv_executor>();
    unsigned events = 0;
    auto param = std::make_shared<qv_dtmf_param>(
        executor,
        [&events](int, std::shared_ptr<qv_dtmf_frame> f, void*) {
            const t_dtmf_event& e = f->m_stEvent;
            if (qv_dtmf_event_code(e.v_Digit) != e.v_EventCode || e.v_Volume > 63 || e.v_End > 1) std::abort();
            ++events;
            return 0;
        },
        k_rates[setup & 7]);
    auto ctx = std::make_shared<qv_dtmf_ctx>(param, 1, 0);
    ctx->Open();
    qv_dtmf_generator gen((setup & 0x40) ? 16000 : 8000);
    int16_t pcm[640];
    while (!in.Empty()) {
        const uint8_t cmd = in.Byte();
        switch (cmd % 7) {
            case 0: case 1: case 2: case 3: {
                std::vector<uint8_t> bytes = in.Bytes(size_t(in.Byte()) * (1 + cmd % 4) + (cmd >> 7));
                ctx->WriteFrame(make_frame(bytes, unsigned(bytes.size())));
                break;
            }
            case 4: {
                std::vector<uint8_t> bytes = in.Bytes(in.Byte());
                if (cmd & 8) ctx->WriteFrame(std::make_shared<qv_media_frame>());
                else ctx->WriteFrame(make_frame(bytes, unsigned(bytes.size() / 2)));
                break;
            }
            case 5: {
                const std::string digits = in.String(80);
                const unsigned on = in.Range(0, 300), off = in.Range(0, 300);
                const int level = -static_cast<int>(in.Range(0, 60));
                gen.Put(digits.c_str(), on, off, level);
                const unsigned n = gen.GetSampleRate() / 25;
                t_dtmf_event ev;
                if (gen.Generate(pcm, n, &ev) >= 0) {
                    std::vector<uint8_t> bytes(reinterpret_cast<uint8_t*>(pcm), reinterpret_cast<uint8_t*>(pcm) + n * 2);
                    ctx->WriteFrame(make_frame(bytes, unsigned(bytes.size())));
                }
                break;
            }
            case 6:
                ctx->Close(false);
                if (cmd & 0x10) param->m_nSampleRate = k_rates[(cmd >> 5) & 7];
                ctx->Open();
                break;
        }
        executor->Drain();
    }
    (void)events;
    return 0;
}
