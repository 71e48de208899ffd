// SPDX-License-Identifier: MIT
// A synthetic echo scene at 8000 Hz: speech-like far-end and near-end signals, an echo path (bulk
// delay and a decaying room response) and microphone noise, plus the measures the echo tests use.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace qv {
namespace test {

// Small deterministic generator (xorshift), the same on every compiler and library.
class scene_rng {
public:
    explicit scene_rng(uint32_t seed) : m_x(seed * 2654435761u + 0x9E3779B9u) {}
    uint32_t next() {
        m_x ^= m_x << 13;
        m_x ^= m_x >> 17;
        m_x ^= m_x << 5;
        return m_x;
    }
    double uniform() { return (next() >> 8) / 16777216.0; }  // [0, 1)
    double gauss() {
        const double u1 = uniform() + 1e-12;
        const double u2 = uniform();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }

private:
    uint32_t m_x;
};

// Speech-like audio: voiced syllables of 120 to 320 ms (harmonics of a gliding pitch shaped by
// two formants, with a little breath noise) separated by short gaps and now and then a pause.
// Active parts at about `dbfs` RMS.
inline std::vector<double> speech_like(std::size_t samples, uint32_t seed, double f0Base,
                                       double dbfs = -20.0) {
    const double rate = 8000.0, pi2 = 6.283185307179586;
    scene_rng rng(seed);
    std::vector<double> out(samples, 0.0);
    std::size_t pos = 0;
    while (pos < samples) {
        const std::size_t len = static_cast<std::size_t>((0.12 + 0.2 * rng.uniform()) * rate);
        const double f1 = 300 + 600 * rng.uniform(), f2 = 900 + 1600 * rng.uniform();
        const double glide = (rng.uniform() - 0.5) * 0.3;
        double phase = 0.0;
        std::vector<double> amp;  // harmonic amplitudes, updated every 10 ms
        for (std::size_t i = 0; i < len && pos + i < samples; ++i) {
            const double t = i / rate, tau = static_cast<double>(i) / len;
            const double f0 = f0Base * (1.0 + glide * tau + 0.03 * std::sin(pi2 * 5.0 * t));
            phase += pi2 * f0 / rate;
            if (i % 80 == 0) {
                amp.clear();
                for (int h = 1; h * f0 < 3600.0; ++h) {
                    const double f = h * f0, d1 = (f - f1) / 180.0, d2 = (f - f2) / 250.0;
                    amp.push_back(std::exp(-d1 * d1) + 0.6 * std::exp(-d2 * d2) + 0.25 / h);
                }
            }
            double v = 0.0;
            for (std::size_t h = 0; h < amp.size(); ++h) v += amp[h] * std::sin((h + 1) * phase);
            v += 0.05 * rng.gauss();
            out[pos + i] = v * std::pow(std::sin(3.141592653589793 * tau), 0.7);
        }
        pos += len;
        const double gap = rng.uniform() < 0.15 ? 0.4 + 0.4 * rng.uniform() : 0.04 + 0.16 * rng.uniform();
        pos += static_cast<std::size_t>(gap * rate);
    }
    // Scale the active parts to the requested level.
    double energy = 0.0;
    std::size_t active = 0;
    for (double v : out) {
        if (v != 0.0) {
            energy += v * v;
            ++active;
        }
    }
    const double target = 32768.0 * std::pow(10.0, dbfs / 20.0);
    const double gain = active > 0 ? target / std::sqrt(energy / active) : 0.0;
    for (double& v : out) v *= gain;
    return out;
}

// The room: `bulkMs` of pure delay, then `tailMs` of exponentially decaying random taps whose
// total energy gain is `gainDb`.
inline std::vector<double> room_response(double bulkMs, double tailMs, double gainDb, uint32_t seed) {
    scene_rng rng(seed);
    const std::size_t bulk = static_cast<std::size_t>(bulkMs * 8.0);
    const std::size_t tail = static_cast<std::size_t>(tailMs * 8.0);
    std::vector<double> h(bulk + tail, 0.0);
    double energy = 0.0;
    for (std::size_t n = 0; n < tail; ++n) {
        const double decay = std::exp(-6.9 * static_cast<double>(n) / tail);  // -60 dB over the tail
        h[bulk + n] = decay * (2.0 * rng.uniform() - 1.0);
        energy += h[bulk + n] * h[bulk + n];
    }
    const double scale = std::pow(10.0, gainDb / 20.0) / std::sqrt(energy);
    for (double& v : h) v *= scale;
    return h;
}

inline std::vector<double> convolve(const std::vector<double>& x, const std::vector<double>& h) {
    std::vector<double> y(x.size(), 0.0);
    std::size_t first = 0;
    while (first < h.size() && h[first] == 0.0) ++first;
    for (std::size_t n = 0; n < x.size(); ++n) {
        if (x[n] == 0.0) continue;
        for (std::size_t k = first; k < h.size() && n + k < y.size(); ++k) y[n + k] += x[n] * h[k];
    }
    return y;
}

inline std::vector<double> white_noise(std::size_t samples, double dbfs, uint32_t seed) {
    scene_rng rng(seed);
    const double sigma = 32768.0 * std::pow(10.0, dbfs / 20.0);
    std::vector<double> v(samples);
    for (double& s : v) s = sigma * rng.gauss();
    return v;
}

inline std::vector<int16_t> to_pcm(const std::vector<double>& x) {
    std::vector<int16_t> v(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double s = std::round(x[i]);
        v[i] = static_cast<int16_t>(s > 32767 ? 32767 : (s < -32768 ? -32768 : s));
    }
    return v;
}

template <class A, class B>
double energy_ratio_db(const std::vector<A>& num, const std::vector<B>& den, std::size_t from,
                       std::size_t to, const std::vector<bool>* use = nullptr) {
    double en = 0.0, ed = 0.0;
    for (std::size_t i = from; i < to && i < num.size() && i < den.size(); ++i) {
        if (use != nullptr && !(*use)[i]) continue;
        en += static_cast<double>(num[i]) * num[i];
        ed += static_cast<double>(den[i]) * den[i];
    }
    return 10.0 * std::log10((en + 1e-9) / (ed + 1e-9));
}

// The scene the echo tests play: far end, the echo it makes at the microphone, the near-end
// talker (zero where silent) and what the microphone picks up.
struct echo_scene {
    std::vector<int16_t> far;
    std::vector<double> echo;
    std::vector<double> nearTalk;
    std::vector<int16_t> mic;
    std::vector<double> noise;     // the microphone's own noise
    std::vector<bool> farOnly;     // samples without near-end speech nearby
    std::vector<bool> doubleTalk;  // samples with near-end speech

    // `seconds` of far-end speech at -20 dBFS through a 40 ms bulk delay and a 64 ms room
    // response of -6 dB, mic noise at `noiseDbfs`; near-end speech in the given [from, to)
    // seconds.
    static echo_scene make(double seconds, const std::vector<std::pair<double, double>>& talk,
                           double noiseDbfs = -50.0) {
        echo_scene s;
        const std::size_t n = static_cast<std::size_t>(seconds * 8000);
        const std::vector<double> far = speech_like(n, 7, 120.0);
        s.far = to_pcm(far);
        std::vector<double> farPcm(s.far.begin(), s.far.end());
        s.echo = convolve(farPcm, room_response(40.0, 64.0, -6.0, 11));
        s.nearTalk.assign(n, 0.0);
        s.farOnly.assign(n, true);
        s.doubleTalk.assign(n, false);
        const std::vector<double> talker = speech_like(n, 23, 210.0, -22.0);
        for (const auto& span : talk) {
            const std::size_t a = static_cast<std::size_t>(span.first * 8000);
            const std::size_t b = static_cast<std::size_t>(span.second * 8000);
            for (std::size_t i = a; i < b && i < n; ++i) {
                s.nearTalk[i] = talker[i];
                s.doubleTalk[i] = true;
            }
            // AECM's suppression recovers over some hundreds of ms after near-end speech.
            const std::size_t guardA = a > 4000 ? a - 4000 : 0;
            for (std::size_t i = guardA; i < b + 8000 && i < n; ++i) s.farOnly[i] = false;
        }
        s.noise = white_noise(n, noiseDbfs, 5);
        const std::vector<double>& noise = s.noise;
        std::vector<double> mic(n);
        for (std::size_t i = 0; i < n; ++i) mic[i] = s.echo[i] + s.nearTalk[i] + noise[i];
        s.mic = to_pcm(mic);
        return s;
    }
};

}  // namespace test
}  // namespace qv
