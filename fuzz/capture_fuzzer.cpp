// SPDX-License-Identifier: MIT
// The capture side through OnEvent: any callback sizes and sequences, channel counts 0 to 7, any
// masks and maps (changed between callbacks), odd buffer addresses, any time records and status
// flags, the echo hook with a live canceller, and the playback side of a second stream feeding
// the far end.
//
// Each callback's buffer is a heap block of exactly frameCount x channels x 2 bytes, so
// AddressSanitizer reports a read past what PortAudio would have handed over. Frames reaching the
// host are checked on the executor, which the target drains on its own thread.
#include "fuzz_common.h"
#include "fuzz_input.h"

#include <qv/media/qv_audio_hw.h>
#include <qv/media/qv_audio_param.h>

#include <portaudio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

using namespace qv::media;
using qv::fuzz::fuzz_input;

namespace {

struct host_sink {
    unsigned nFrames = 0;
    uint32_t nCheck = 0;
    void Check(const qv_media_frame& f) {
        if (!f.m_spFrame || !f.m_spInfo) __builtin_trap();
        if (f.m_spFrame->m_nLength > f.m_spFrame->m_nSize) __builtin_trap();
        for (uint32_t i = 0; i < f.m_spFrame->m_nLength; ++i) nCheck += f.m_spFrame->m_spBuffer.get()[i];
        ++nFrames;
    }
};

unsigned long pick_frames(fuzz_input& in) {
    static const unsigned long usual[] = {0, 1, 80, 100, 159, 160, 161, 320, 799, 800, 801, 1600};
    uint8_t how = in.Byte();
    if (how < 120) return usual[how % 12];
    if (how < 250) return in.Range(0, 4000);
    return in.Range(0, 40000);
}

double pick_adc_time(fuzz_input& in) {
    switch (in.Byte() & 7) {
    case 0: return std::numeric_limits<double>::quiet_NaN();
    case 1: return std::numeric_limits<double>::infinity();
    case 2: return -1.5;
    case 3: return 1e30;
    case 4: return in.Take<double>();
    default: return double(in.Take<uint32_t>()) / 1000.0;
    }
}

void capture_callback(qv_audio_hw& hw, unsigned channels, fuzz_input& in) {
    unsigned long frames = pick_frames(in);
    uint8_t shape = in.Byte();
    std::size_t bytes = std::size_t(frames) * channels * 2;
    // The buffer: exactly `bytes` long, at an even address, or one byte further (odd address).
    bool odd = (shape & 0x0F) == 0x0F;
    std::unique_ptr<uint8_t[]> block(new uint8_t[bytes + (odd ? 1 : 0) + 1]);
    uint8_t seed = in.Byte();
    for (std::size_t i = 0; i < bytes; ++i) block[i + (odd ? 1 : 0)] = uint8_t(seed + i * 7 + (i >> 9));
    PaStreamCallbackTimeInfo t{};
    t.inputBufferAdcTime = pick_adc_time(in);
    unsigned long flags = (shape & 0x30) == 0x30 ? in.Take<uint32_t>() : (shape >> 6);
    const PaStreamCallbackTimeInfo* tp = (shape & 0x0F) == 0x0E ? nullptr : &t;
    hw.OnEvent(block.get() + (odd ? 1 : 0), nullptr, frames, tp, flags);
}

void playback_callback(qv_audio_hw& hw, unsigned channels, fuzz_input& in) {
    uint8_t how = in.Byte();
    if (how & 1) {  // the host writes some PCM first
        std::vector<uint8_t> pcm = in.Bytes(in.Range(0, 3300));
        hw.Write(pcm.empty() ? nullptr : pcm.data(), unsigned(pcm.size()));
    }
    unsigned long frames = pick_frames(in);
    std::size_t bytes = std::size_t(frames) * channels * 2;
    std::unique_ptr<uint8_t[]> out(new uint8_t[bytes + 1]);
    hw.OnEvent(nullptr, out.get(), frames, nullptr, (how >> 1) & 3);
}

void change_routing(qv_ai_param& param, qv_audio_hw& hw, fuzz_input& in) {
    uint8_t how = in.Byte();
    int a = in.Byte() < 230 ? int(in.Range(0, 9)) : in.Take<int32_t>();
    int b = in.Byte() < 230 ? int(in.Range(0, 9)) : in.Take<int32_t>();
    switch (how % 6) {
    case 0: hw.EnableCh(a); break;
    case 1: hw.DisableCh(a); break;
    case 2: hw.SetupMap(a, b, (how & 0x40) != 0); break;
    case 3: param.m_nChMask.store(in.Take<uint32_t>()); break;
    case 4: param.SetChMap(nullptr); break;
    default: {
        auto map = std::make_shared<t_qv_ch_map>();
        unsigned n = in.Range(0, 10);
        for (unsigned i = 0; i < n; ++i) map->emplace(in.Range(0, 9), in.Byte() < 240 ? in.Range(0, 33) : in.Take<uint32_t>());
        param.SetChMap(map);
        break;
    }
    }
}

// The library-wide canceller is made by a capture stream's echo set-up and dropped by any
// stream's release, as Open and Close do; the far-end flag as the playback side leaves it.
void change_echo(qv_ai_param& param, qv_audio_hw& capture, qv_audio_hw& playback, fuzz_input& in) {
    uint8_t how = in.Byte();
    if (how & 1) {
        param.SetupEchoCancellation(true, short(int((how >> 1) & 7) - 1));  // -1 .. 6
        capture.SetupEcho();
    } else {
        ((how & 2) ? capture : playback).ReleaseEcho();
    }
    qv_audio_hw::m_bDealAoEchoFlag.store((how & 0x10) != 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qv::fuzz::quiet_log();
    fuzz_input in(data, size);

    auto executor = std::make_shared<qv_executor>();
    host_sink sink;
    auto property = std::make_shared<tag_qv_media_property>();
    property->v_ChannelCount = in.Byte();  // the low three bits: 0 to 7 channels
    property->v_ChannelNo = in.Byte();
    uint32_t mask = in.Byte() < 200 ? 0xFFFFFFFFu : in.Take<uint32_t>();
    std::shared_ptr<t_qv_ch_map> map;
    if (in.Bool()) {
        map = std::make_shared<t_qv_ch_map>();
        unsigned n = in.Range(0, 6);
        for (unsigned i = 0; i < n; ++i) map->emplace(in.Range(0, 8), in.Range(0, 8));
    }
    auto param = std::make_shared<qv_ai_param>(
        executor, property,
        [&sink](int, std::shared_ptr<qv_ai_frame> f, void*) {
            sink.Check(*f);
            return 0;
        },
        mask, map);
    auto hw = std::make_shared<qv_audio_hw>(3, param, 0);
    const unsigned channels = param->m_stPcmParam.v_Channels;

    t_pcm_raw_param pcm{};
    pcm.v_SampleRate = 8000;
    pcm.v_FramesPerBuffer = 800;
    pcm.v_SampleFormat = PSF_INT16;
    pcm.v_Channels = uint8_t(in.Range(0, 2));
    auto aoParam = std::make_shared<qv_ao_param>(
        executor, pcm, std::make_shared<tag_qv_media_property>(),
        [&sink](int, std::shared_ptr<qv_ao_frame> f, void*) {
            if (!f || !f->m_spInfo) __builtin_trap();
            ++sink.nFrames;
            return 0;
        });
    auto playback = std::make_shared<qv_audio_hw>(4, aoParam, 0);
    // PortAudio opens a playback stream with at least one channel.
    const unsigned aoChannels = std::max(1u, unsigned(aoParam->m_stPcmParam.v_Channels));

    while (!in.Empty()) {
        switch (in.Byte() % 8) {
        case 0: case 1: case 2: case 3: capture_callback(*hw, channels, in); break;
        case 4: playback_callback(*playback, aoChannels, in); break;
        case 5: change_routing(*param, *hw, in); break;
        case 6: change_echo(*param, *hw, *playback, in); break;
        default: executor->Drain(); break;
        }
    }
    executor->Drain();
    hw->ReleaseEcho();
    qv_audio_hw::m_bDealAoEchoFlag.store(false);
    hw.reset();
    playback.reset();
    executor->Shutdown();
    return 0;
}
