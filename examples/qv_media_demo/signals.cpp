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
