// SPDX-License-Identifier: MIT
// Signals, frames and a result collector for the codec tests.
#pragma once

#include <qv/media/qv_audio_codec.h>
#include <qv/media/qv_platform.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace qv {
namespace test {

constexpr unsigned kRate = 8000;
constexpr unsigned kFrameSamples = 160;  // 20 ms

// A deterministic noise source (the same numbers with every standard library).
class lcg {
public:
    explicit lcg(uint32_t seed) : m_state(seed) {}
    uint32_t next() {
        m_state = m_state * 1664525u + 1013904223u;
        return m_state;
    }
    double uniform() { return (next() >> 8) / 16777216.0 * 2.0 - 1.0; }  // [-1, 1)

private:
    uint32_t m_state;
};

// Speech-like test signal: voiced syllables (a glottal harmonic series with a gliding pitch,
// shaped by two formant resonators) and unvoiced noise bursts, under a syllabic envelope with
// pauses between syllables.
// `rate` is the sample rate in Hz (8000 by default; the wideband codecs take 16000).
inline std::vector<int16_t> make_speech(double seconds, uint32_t seed = 7, unsigned rate = kRate) {
    const unsigned n = static_cast<unsigned>(seconds * rate);
    std::vector<int16_t> pcm(n);
    lcg noise(seed);
    const double pi = 3.14159265358979323846;
    // Two resonators (formants), re-tuned per syllable.
    double y1[2] = {0, 0}, y2[2] = {0, 0};
    double phase = 0;
    for (unsigned i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        const unsigned syllable = static_cast<unsigned>(t / 0.25);
        const double within = t / 0.25 - syllable;
        const bool voiced = syllable % 3 != 2;
        // Syllabic envelope: a raised sine over 80 % of the syllable, silence in the rest.
        const double env = within < 0.8 ? std::pow(std::sin(pi * within / 0.8), 2) : 0.0;
        const double f0 = 110.0 + 40.0 * std::sin(2 * pi * 0.7 * t) + 10.0 * (syllable % 4);
        phase += 2 * pi * f0 / rate;
        if (phase > 2 * pi) phase -= 2 * pi;
        double excitation = 0;
        if (voiced) {
            for (int h = 1; h <= 20; ++h) excitation += std::sin(h * phase) / h;
        } else {
            excitation = 1.5 * noise.uniform();
        }
        excitation += 0.02 * noise.uniform();
        const double formants[2] = {500.0 + 150.0 * (syllable % 5), 1500.0 + 300.0 * (syllable % 3)};
        double out = 0;
        for (int k = 0; k < 2; ++k) {
            const double r = 0.97;
            const double c = 2 * r * std::cos(2 * pi * formants[k] / rate);
            const double y = excitation * (1 - r) * 4 + c * y1[k] - r * r * y2[k];
            y2[k] = y1[k];
            y1[k] = y;
            out += y;
        }
        double v = 3000.0 * env * out;
        if (v > 32000) v = 32000;
        if (v < -32000) v = -32000;
        pcm[i] = static_cast<int16_t>(std::lround(v));
    }
    return pcm;
}

inline double snr_db(const std::vector<int16_t>& ref, const std::vector<int16_t>& got) {
    double sig = 0, err = 0;
    const size_t n = std::min(ref.size(), got.size());
    for (size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(ref[i]) - got[i];
        sig += static_cast<double>(ref[i]) * ref[i];
        err += d * d;
    }
    if (err == 0) return 200.0;
    return 10.0 * std::log10(sig / err);
}

inline std::vector<uint8_t> as_bytes(const int16_t* s, size_t count) {
    std::vector<uint8_t> b(count * 2);
    std::memcpy(b.data(), s, b.size());
    return b;
}

inline std::vector<int16_t> as_samples(const std::vector<uint8_t>& b) {
    std::vector<int16_t> s(b.size() / 2);
    std::memcpy(s.data(), b.data(), s.size() * 2);
    return s;
}

// A host frame carrying a copy of `bytes`.
inline std::shared_ptr<media::qv_media_frame> host_frame(const std::vector<uint8_t>& bytes) {
    return std::make_shared<media::qv_aenc_frame>(bytes.data(), static_cast<unsigned>(bytes.size()));
}

inline std::vector<uint8_t> payload_of(const media::qv_media_frame& f) {
    const auto& p = *f.m_spFrame;
    return std::vector<uint8_t>(p.m_spBuffer.get(), p.m_spBuffer.get() + p.m_nLength);
}

// Collects the frames a component hands to its callback (any thread).
template <class Frame>
class collector {
public:
    std::function<int(int, std::shared_ptr<Frame>, void*)> callback() {
        return [this](int id, std::shared_ptr<Frame> f, void* user) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_ids.push_back(id);
            m_users.push_back(user);
            m_frames.push_back(std::move(f));
            return 0;
        };
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_ids.clear();
        m_users.clear();
        m_frames.clear();
    }
    std::vector<std::shared_ptr<Frame>> frames() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_frames;
    }
    size_t size() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_frames.size();
    }
    // All payloads concatenated, in arrival order.
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> all;
        for (const auto& f : frames()) {
            auto p = payload_of(*f);
            all.insert(all.end(), p.begin(), p.end());
        }
        return all;
    }
    std::vector<int> ids() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_ids;
    }
    std::vector<void*> users() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_users;
    }

private:
    mutable std::mutex m_lock;
    std::vector<int> m_ids;
    std::vector<void*> m_users;
    std::vector<std::shared_ptr<Frame>> m_frames;
};

inline media::t_media_encode_param encode_param(uint32_t format, uint32_t src, uint32_t param0) {
    media::t_media_encode_param p;
    p.v_MediaType = 9;
    p.v_FrameFormat = static_cast<media::e_audio_frame_format>(format);
    p.v_SrcFrameFormat = static_cast<media::e_audio_frame_format>(src);
    p.v_FormatParam[0] = param0;
    for (unsigned i = 1; i < 6; ++i) p.v_FormatParam[i] = 100 + i;
    return p;
}

}  // namespace test
}  // namespace qv
