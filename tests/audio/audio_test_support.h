// SPDX-License-Identifier: MIT
// Helpers of the audio tests: capture and playback parameters whose callbacks record what the
// host receives, crafted PortAudio time records, and the virtual ALSA sound card.
#pragma once

#include <qv/media/qv_audio_hw.h>
#include <qv/media/qv_audio_param.h>

#include <portaudio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qv {
namespace test {

using namespace qv::media;

// What a capture callback saw, in arrival order. Thread-safe.
struct ai_sink {
    struct entry {
        int id;
        std::shared_ptr<qv_ai_frame> frame;
        void* user;
    };
    mutable std::mutex lock;
    std::vector<entry> entries;
    std::atomic<std::size_t> count{0};
    std::size_t keep = SIZE_MAX;  // frames beyond this are counted, not kept

    qv_ai_callback callback() {
        return [this](int id, std::shared_ptr<qv_ai_frame> f, void* user) {
            std::lock_guard<std::mutex> g(lock);
            if (entries.size() < keep) entries.push_back({id, std::move(f), user});
            count.fetch_add(1);
            return 0;
        };
    }
    std::vector<entry> snapshot() const {
        std::lock_guard<std::mutex> g(lock);
        return entries;
    }
};

// What a playback callback saw. Thread-safe.
struct ao_sink {
    mutable std::mutex lock;
    std::vector<std::shared_ptr<qv_ao_frame>> frames;
    std::atomic<std::size_t> count{0};

    qv_ao_callback callback() {
        return [this](int, std::shared_ptr<qv_ao_frame> f, void*) {
            std::lock_guard<std::mutex> g(lock);
            frames.push_back(std::move(f));
            count.fetch_add(1);
            return 0;
        };
    }
};

inline std::shared_ptr<tag_qv_media_property> make_property(unsigned channels, unsigned channelNo = 0) {
    auto p = std::make_shared<tag_qv_media_property>();
    p->v_ChannelCount = static_cast<uint8_t>(channels);
    p->v_ChannelNo = static_cast<uint8_t>(channelNo);
    return p;
}

inline t_pcm_raw_param make_pcm(unsigned rate, unsigned channels) {
    t_pcm_raw_param pcm{};
    pcm.v_SampleRate = static_cast<uint16_t>(rate);
    pcm.v_FramesPerBuffer = 800;
    pcm.v_SampleFormat = PSF_INT16;
    pcm.v_Channels = static_cast<uint8_t>(channels & 7u);
    return pcm;
}

inline PaStreamCallbackTimeInfo adc_time(double seconds) {
    PaStreamCallbackTimeInfo t{};
    t.inputBufferAdcTime = seconds;
    return t;
}

// Interleaved test signal: sample of frame k, channel c is a value that names both.
inline short test_sample(unsigned k, unsigned c) {
    return static_cast<short>(((k % 4000) + 1) * (c % 2 == 0 ? 1 : -1) + static_cast<int>(c) * 8);
}

inline std::vector<short> interleaved(unsigned frames, unsigned channels, unsigned first = 0) {
    std::vector<short> v(static_cast<std::size_t>(frames) * channels);
    for (unsigned k = 0; k < frames; ++k)
        for (unsigned c = 0; c < channels; ++c) v[k * channels + c] = test_sample(first + k, c);
    return v;
}

inline std::vector<short> samples_of(const qv_media_frame& f) {
    const short* s = reinterpret_cast<const short*>(f.m_spFrame->m_spBuffer.get());
    return std::vector<short>(s, s + f.m_spFrame->m_nLength / 2);
}

// The virtual sound card of tests/audio/qv_test_asound.conf. Construct once per process, before
// anything touches PortAudio: it points ALSA at the configuration, makes a private directory for
// the capture and playback files, and initialises PortAudio for its lifetime.
class virtual_card {
public:
    virtual_card();
    ~virtual_card();

    bool ok() const { return m_upScope && m_upScope->IsOk() && m_nCapture >= 0 && m_nPlayback >= 0; }
    int capture_device() const { return m_nCapture; }
    int playback_device() const { return m_nPlayback; }
    // The interleaved samples that capture returns, from the start of the file.
    void set_capture(const std::vector<short>& samples) const;
    std::vector<short> read_playback() const;
    const std::string& dir() const { return m_strDir; }

private:
    std::string m_strDir;
    std::unique_ptr<qv_portaudio_scope> m_upScope;
    int m_nCapture = -1;
    int m_nPlayback = -1;
};

// The process's card (made on first use, kept until exit).
virtual_card& card();

}  // namespace test
}  // namespace qv
