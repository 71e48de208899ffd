// SPDX-License-Identifier: MIT
// Test rigs for the echo path: a mono capture stream and a playback stream whose callback bodies
// the test drives directly, as PortAudio's callback threads would, and whose host callbacks
// collect what the host receives.
#pragma once

#include <qv/media/qv_audio_aec.h>
#include <qv/media/qv_audio_hw.h>
#include <qv/media/qv_audio_param.h>
#include <qv/media/qv_platform.h>

#include <portaudio.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

namespace qv {
namespace test {

using namespace qv::media;

constexpr unsigned long kBufferFrames = 800;  // one callback: 100 ms at 8000 Hz

inline std::shared_ptr<tag_qv_media_property> property_with_channels(unsigned channels) {
    auto property = std::make_shared<tag_qv_media_property>();
    property->v_ChannelCount = static_cast<uint8_t>(channels);
    return property;
}

// A capture stream of `channels` channels (mask: all). What the host receives is appended, in
// order, to `received` (channel 0 only) and counted in `frames`.
struct capture_rig {
    explicit capture_rig(unsigned channels = 1, bool bEcho = true) {
        executor = std::make_shared<qv_executor>();
        received = std::make_shared<std::vector<int16_t>>();
        frames = std::make_shared<std::atomic<unsigned>>(0);
        auto sink = received;
        auto count = frames;
        param = std::make_shared<qv_ai_param>(
            executor, property_with_channels(channels),
            [sink, count](int, std::shared_ptr<qv_ai_frame> f, void*) {
                count->fetch_add(1);
                if (f->m_spInfo->v_Channel == 0) {
                    const auto* s = reinterpret_cast<const int16_t*>(f->m_spFrame->m_spBuffer.get());
                    sink->insert(sink->end(), s, s + f->m_spFrame->m_nLength / 2);
                }
                return 0;
            },
            0xFFFFFFFFu, nullptr);
        if (bEcho) param->SetupEchoCancellation(true, 3);
        hw = std::make_shared<qv_audio_hw>(1, param, -1);
    }

    // One capture callback with `buffer` (interleaved), then the host's callbacks run. The
    // buffer's first sample was captured at `adcSeconds` (by default: now).
    void callback(const int16_t* buffer, unsigned long frameCount = kBufferFrames,
                  double adcSeconds = -1.0) {
        PaStreamCallbackTimeInfo time{};
        time.inputBufferAdcTime = adcSeconds >= 0.0
                                      ? adcSeconds
                                      : static_cast<double>(qv::osal::get_tick_us64()) / 1e6;
        hw->OnEvent(buffer, nullptr, frameCount, &time, 0);
        executor->Drain();
    }

    std::shared_ptr<qv_executor> executor;
    std::shared_ptr<qv_ai_param> param;
    std::shared_ptr<qv_audio_hw> hw;
    std::shared_ptr<std::vector<int16_t>> received;
    std::shared_ptr<std::atomic<unsigned>> frames;
};

// A mono playback stream at `rate`.
struct playback_rig {
    explicit playback_rig(uint16_t rate = 8000) {
        executor = std::make_shared<qv_executor>();
        t_pcm_raw_param pcm{};
        pcm.v_SampleRate = rate;
        pcm.v_FramesPerBuffer = 800;
        pcm.v_SampleFormat = PSF_INT16;
        pcm.v_Channels = 1;
        param = std::make_shared<qv_ao_param>(executor, pcm, property_with_channels(1),
                                              [](int, std::shared_ptr<qv_ao_frame>, void*) { return 0; });
        param->m_nPlaybackBoundMs = 60000;  // the scenes queue their whole far end at once
        hw = std::make_shared<qv_audio_hw>(2, param, -1);
    }

    void write(const int16_t* samples, std::size_t count) {
        hw->Write(samples, static_cast<unsigned>(count * 2));
    }

    // One playback callback whose first sample reaches the DAC at `dacSeconds` (0: the stream
    // reports no time); returns what it played.
    std::vector<int16_t> callback(unsigned long frameCount = kBufferFrames, double dacSeconds = 0.0) {
        std::vector<int16_t> out(frameCount);
        PaStreamCallbackTimeInfo time{};
        time.outputBufferDacTime = dacSeconds;
        hw->OnEvent(nullptr, out.data(), frameCount, &time, 0);
        executor->Drain();
        return out;
    }

    std::shared_ptr<qv_executor> executor;
    std::shared_ptr<qv_ao_param> param;
    std::shared_ptr<qv_audio_hw> hw;
};

// The library-wide echo state back to what it is at load.
inline void reset_echo_state() {
    capture_rig rig;
    rig.hw->SetupEcho();    // this stream owns the canceller now,
    rig.hw->ReleaseEcho();  // so its Close step ends it
    qv_audio_hw::m_bDealAoEchoFlag.store(false);
}

}  // namespace test
}  // namespace qv
