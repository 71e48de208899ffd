// SPDX-License-Identifier: MIT
// Test signals of the demo and the two measures it reports (SNR, energy).
#include "demo.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace demo {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRate = 8000.0;

int16_t to_sample(double x) {
    return static_cast<int16_t>(std::lround(std::max(-32767.0, std::min(32767.0, x))));
}

}  // namespace

std::vector<int16_t> make_stereo_input(unsigned frames) {
    std::vector<int16_t> out(static_cast<std::size_t>(frames) * 2);
    double sweepPhase = 0.0;
    for (unsigned n = 0; n < frames; ++n) {
        double t = n / kRate;
        // Channel 0: a two-tone chord, switched on and off four times a second like syllables.
        double envelope = 0.5 - 0.5 * std::cos(2 * kPi * 4.0 * t);
        double chord = std::sin(2 * kPi * 300 * t) + 0.6 * std::sin(2 * kPi * 700 * t);
        // Channel 1: a sweep from 200 Hz to 3200 Hz every two seconds.
        double f = 200.0 + 3000.0 * std::fmod(t, 2.0) / 2.0;
        sweepPhase += 2 * kPi * f / kRate;
        out[2 * n] = to_sample(9000.0 * envelope * chord);
        out[2 * n + 1] = to_sample(7000.0 * std::sin(sweepPhase));
    }
    return out;
}

std::vector<int16_t> make_far_end(unsigned frames) {
    // Noise in syllables, three a second with short pauses: the level must come and go as speech
    // does, because the echo canceller takes a far end of steady level for background noise and
    // then neither learns the echo path nor suppresses anything.
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<int16_t> out(frames);
    double lowPass = 0.0;
    for (unsigned n = 0; n < frames; ++n) {
        double t = n / kRate;
        double envelope = 0.5 - 0.5 * std::cos(2 * kPi * 3.0 * t);
        lowPass = 0.6 * lowPass + 0.4 * noise(rng);  // a little darker than white noise
        out[n] = to_sample(9000.0 * envelope * envelope * lowPass);
    }
    return out;
}

std::vector<int16_t> apply_echo_path(const std::vector<int16_t>& far) {
    // A small room: direct path after 3 ms and two reflections, about 6 dB below the far end.
    struct tap { unsigned delay; double gain; };
    const tap taps[] = {{24, 0.45}, {37, 0.22}, {53, -0.12}};
    std::vector<int16_t> near(far.size());
    for (std::size_t n = 0; n < far.size(); ++n) {
        double acc = 0.0;
        for (const tap& t : taps)
            if (n >= t.delay) acc += t.gain * far[n - t.delay];
        near[n] = to_sample(acc);
    }
    return near;
}

std::vector<int16_t> make_wideband_speech(unsigned frames, uint32_t seed) {
    // Syllables of 120 to 320 ms with short pauses between them: two of three voiced (harmonics
    // of a gliding pitch up to 7.6 kHz under five formant peaks, the upper two above 4 kHz, where
    // only a wideband call carries them), one of three a fricative (noise tilted towards the top
    // of the band, as an "s" is).
    constexpr double kWide = 16000.0;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<double> out(frames, 0.0);
    std::size_t pos = 0;
    unsigned syllable = 0;
    double prevNoise[2] = {0.0, 0.0};
    while (pos < frames) {
        const std::size_t len = static_cast<std::size_t>((0.12 + 0.2 * uni(rng)) * kWide);
        const std::size_t pause = static_cast<std::size_t>((0.04 + 0.06 * uni(rng)) * kWide);
        const bool voiced = syllable++ % 3 != 2;
        const double f0 = 105.0 + 60.0 * uni(rng), glide = (uni(rng) - 0.5) * 0.4;
        const double formant[5] = {300 + 600 * uni(rng), 900 + 1500 * uni(rng), 2500 + 900 * uni(rng),
                                   4300 + 600 * uni(rng), 5800 + 900 * uni(rng)};
        const double gain[5] = {1.0, 0.6, 0.25, 0.12, 0.07};
        const double width[5] = {90, 120, 180, 300, 400};
        double phase = 0.0;
        for (std::size_t i = 0; i < len && pos + i < frames; ++i) {
            const double x = static_cast<double>(i) / static_cast<double>(len);
            const double envelope = std::pow(std::sin(kPi * x), 0.7);
            double v = 0.0;
            if (voiced) {
                const double f = f0 * (1.0 + glide * x);
                phase += 2 * kPi * f / kWide;
                for (int h = 1; h * f < 7600.0; ++h) {
                    double a = 0.0;
                    for (int k = 0; k < 5; ++k) {
                        const double d = (h * f - formant[k]) / width[k];
                        a += gain[k] / (1.0 + d * d);
                    }
                    v += a * std::sin(h * phase);
                }
                v *= 0.5;
            } else {
                // Second difference of white noise: rising with frequency, most energy above 4 kHz.
                const double w = noise(rng);
                v = 0.35 * (w - 2.0 * prevNoise[0] + prevNoise[1]);
                prevNoise[1] = prevNoise[0];
                prevNoise[0] = w;
            }
            out[pos + i] = v * envelope;
        }
        pos += len + pause;
    }
    double peak = 0.0;
    for (double v : out) peak = std::max(peak, std::abs(v));
    std::vector<int16_t> pcm(frames);
    const double scale = peak > 0.0 ? 12000.0 / peak : 0.0;  // peaks near -8.7 dBFS
    for (unsigned n = 0; n < frames; ++n) pcm[n] = to_sample(out[n] * scale);
    return pcm;
}

double energy(const int16_t* s, std::size_t n) {
    double e = 0.0;
    for (std::size_t i = 0; i < n; ++i) e += static_cast<double>(s[i]) * s[i];
    return e;
}

double snr_db(const std::vector<int16_t>& ref, const std::vector<int16_t>& test, unsigned maxLag,
              unsigned* lagOut) {
    double best = -std::numeric_limits<double>::infinity();
    unsigned bestLag = 0;
    for (unsigned lag = 0; lag <= maxLag && lag < test.size(); ++lag) {
        std::size_t n = std::min(ref.size(), test.size() - lag);
        double sig = 0.0, err = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            double d = static_cast<double>(test[i + lag]) - ref[i];
            sig += static_cast<double>(ref[i]) * ref[i];
            err += d * d;
        }
        double snr = err == 0.0 ? 99.0 : 10.0 * std::log10(sig / err);
        if (snr > best) {
            best = snr;
            bestLag = lag;
        }
    }
    if (lagOut) *lagOut = bestLag;
    return best;
}

long find_exact(const std::vector<int16_t>& got, const std::vector<int16_t>& ref, std::size_t check) {
    check = std::min(check, ref.size());
    if (check == 0 || got.size() < check) return -1;
    for (std::size_t off = 0; off + check <= got.size(); ++off)
        if (std::memcmp(&got[off], &ref[0], check * 2) == 0) return static_cast<long>(off);
    return -1;
}

}  // namespace demo
