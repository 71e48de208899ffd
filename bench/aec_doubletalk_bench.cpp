// SPDX-License-Identifier: MIT
// Double talk and cost of the audio processing module's settings, against speexdsp in the same
// run, on voices the tests never use: espeak-ng reads an English passage with a female voice (the
// far end) and a German one with a male voice (the near-end talker). The far end plays through a
// room of 120 ms bulk delay and 150 ms reverberation (RT60) to the microphone, with white mic
// noise at -60 dBFS; the talker joins at second 10 of 20. The echo sits 6 dB below the far end
// and the talker at its level (-26 dBFS) unless --echo-gain and --talker say otherwise; --drift
// runs the microphone's clock that many ppm off the far end's.
//
// Per setting (one row each):
//  - erle_db: far end alone, seconds 3-10, on the blocks where the echo is within 30 dB of its
//    loudest block: the echo's energy over the output's; worst_1s: the same for the worst
//    single second;
//  - talker_loss_db: seconds 10-20, what the output lost of the talker, by projecting each 10 ms
//    output block onto the talker alone (the echo and noise are uncorrelated with it and fall
//    out), at the best lag of 0-32 ms; 0 is kept whole, above 0 attenuated;
//  - latency_ms: that lag, the delay the engine adds to the microphone signal;
//  - us_per_block: CPU (the thread's clock) per 10 ms block, every engine run in turn in each
//    round so that the machine's load hits all alike; the median over the rounds;
//  - ratio: us_per_block over speexdsp's (the first speexdsp row) in the same run.
// The module is given the true delay with every block, as the audio path does once it has
// measured it ("APM default" is the module as the library makes it); speexdsp gets the far end
// already delayed by it (the pairing the audio path would give it) and a 128 ms filter, with its
// preprocessor (denoise, residual echo suppression).
//
//   qv_aec_doubletalk_bench [--rate 8000|16000] [--rounds N] [--delay MS] [--rt60 MS]
//                           [--echo-gain DB] [--talker DBFS] [--drift PPM] [--detail]
// --detail also prints each setting's talker loss second by second.
//
// Needs espeak-ng and sox at run time (scripts/install-deps.sh --bench). Exit status 0, or 2
// when the speech cannot be made.
#include "aec/apm_engine.h"
#include "support/talker_kept.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

using namespace qv::media;

namespace {

const char* const kFarText =
    "The parcel was left at the side door this morning, next to the blue bins. If nobody is home "
    "this afternoon, please ask the neighbour at number twelve to keep it until Friday. The "
    "weather is supposed to turn cold tonight, so bring the bicycle inside and close the garage.";
const char* const kNearText =
    "Guten Tag, ich stehe vor der Tür und habe ein Paket für Sie. Es ist ziemlich schwer, und ich "
    "kann es leider nicht in den Briefkasten legen. Soll ich es beim Nachbarn abgeben, oder "
    "kommen Sie kurz herunter? Ich warte noch zwei Minuten.";

// espeak-ng speech at `rate`, peaks normalised by sox; empty when either tool is missing.
std::vector<int16_t> speak(const char* voice, const char* text, unsigned rate) {
    const std::string command = std::string("espeak-ng -v ") + voice + " -s 155 --stdout \"" + text +
                                "\" 2>/dev/null | sox -t wav - -t raw -r " + std::to_string(rate) +
                                " -e signed -b 16 -c 1 - gain -n -3 2>/dev/null";
    std::vector<int16_t> speech;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return speech;
    int16_t buf[4096];
    std::size_t got;
    while ((got = std::fread(buf, 2, 4096, pipe)) > 0) speech.insert(speech.end(), buf, buf + got);
    ::pclose(pipe);
    return speech;
}

// `samples` of `speech` repeated, scaled so that its active 10 ms blocks are at `dbfs` RMS.
std::vector<double> looped_at(const std::vector<int16_t>& speech, std::size_t samples, std::size_t block,
                              double dbfs) {
    std::vector<double> out(samples, 0.0);
    for (std::size_t i = 0; i < samples; ++i) out[i] = speech[i % speech.size()];
    double loudest = 0.0;
    std::vector<double> e;
    for (std::size_t b = 0; b + block <= samples; b += block) {
        double s = 0.0;
        for (std::size_t i = b; i < b + block; ++i) s += out[i] * out[i];
        e.push_back(s);
        loudest = std::max(loudest, s);
    }
    double sum = 0.0;
    std::size_t active = 0;
    for (double s : e) {
        if (s < loudest * 1e-3) continue;
        sum += s;
        active += block;
    }
    const double gain = 32768.0 * std::pow(10.0, dbfs / 20.0) / std::sqrt(sum / static_cast<double>(active));
    for (double& v : out) v *= gain;
    return out;
}

struct scene {
    unsigned rate = 8000;
    std::size_t block = 80;
    std::vector<int16_t> far, mic;
    std::vector<double> echo, talker;
    std::size_t talkFrom = 0;  // the talker's first sample
};

int16_t clip(double v) { return static_cast<int16_t>(std::lround(std::max(-32768.0, std::min(32767.0, v)))); }

// 20 s: far-end speech at -20 dBFS through the room (echo `echoGainDb` against the far end), the
// talker at `talkerDbfs` from second 10, mic noise at -60 dBFS.
bool make_scene(unsigned rate, double delayMs, double rt60Ms, double echoGainDb, double talkerDbfs, double driftPpm,
                scene& s) {
    const std::vector<int16_t> farSpeech = speak("en-us+f3", kFarText, rate);
    const std::vector<int16_t> nearSpeech = speak("de", kNearText, rate);
    if (farSpeech.size() < rate || nearSpeech.size() < rate) return false;
    s.rate = rate;
    s.block = rate / 100;
    const std::size_t n = 20 * rate;
    s.talkFrom = 10 * rate;
    const std::vector<double> far = looped_at(farSpeech, n, s.block, -20.0);
    const std::vector<double> talk = looped_at(nearSpeech, n - s.talkFrom, s.block, talkerDbfs);
    s.far.resize(n);
    for (std::size_t i = 0; i < n; ++i) s.far[i] = clip(far[i]);

    // Room: the bulk delay, then a decaying noise response (60 dB down after rt60) with a direct
    // path; 1.4 x rt60 long; total energy gain echoGainDb.
    uint32_t x = 2463534242u;
    auto gauss = [&x] {
        auto u = [&x] {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            return (x >> 8) / 16777216.0 + 1e-12;
        };
        const double a = u(), b = u();
        return std::sqrt(-2.0 * std::log(a)) * std::cos(6.283185307179586 * b);
    };
    const std::size_t bulk = static_cast<std::size_t>(delayMs * rate / 1000.0);
    const std::size_t len = static_cast<std::size_t>(1.4 * rt60Ms * rate / 1000.0);
    std::vector<double> h(len);
    double energy = 0.0;
    for (std::size_t k = 0; k < len; ++k) {
        const double t = static_cast<double>(k) / rate;
        h[k] = (k == 0 ? 3.0 : gauss()) * std::pow(10.0, -3.0 * t / (rt60Ms / 1000.0));
        energy += h[k] * h[k];
    }
    for (double& v : h) v *= std::sqrt(std::pow(10.0, echoGainDb / 10.0) / energy);

    // The far end as the microphone's clock hears it: `driftPpm` faster (linear interpolation).
    std::vector<double> heard(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) * (1.0 + driftPpm * 1e-6);
        const std::size_t j = static_cast<std::size_t>(t);
        const double f = t - static_cast<double>(j);
        if (j + 1 < n) heard[i] = (1.0 - f) * s.far[j] + f * s.far[j + 1];
    }
    s.echo.assign(n, 0.0);
    for (std::size_t i = bulk; i < n; ++i) {
        double v = 0.0;
        const std::size_t j = i - bulk;
        for (std::size_t k = 0; k < len && k <= j; ++k) v += h[k] * heard[j - k];
        s.echo[i] = v;
    }
    s.talker.assign(n, 0.0);
    for (std::size_t i = s.talkFrom; i < n; ++i) s.talker[i] = talk[i - s.talkFrom];
    s.mic.resize(n);
    const double noise = 32768.0 * std::pow(10.0, -60.0 / 20.0);
    for (std::size_t i = 0; i < n; ++i) s.mic[i] = clip(s.echo[i] + s.talker[i] + noise * gauss());
    return true;
}

double erle_db(const scene& s, const std::vector<int16_t>& out, std::size_t from, std::size_t to) {
    std::vector<double> e;
    double loudest = 0.0;
    for (std::size_t b = from; b + s.block <= to; b += s.block) {
        double v = 0.0;
        for (std::size_t i = b; i < b + s.block; ++i) v += s.echo[i] * s.echo[i];
        e.push_back(v);
        loudest = std::max(loudest, v);
    }
    double echo = 0.0, residual = 0.0;
    for (std::size_t k = 0; k < e.size(); ++k) {
        if (e[k] < loudest * 1e-3) continue;
        echo += e[k];
        for (std::size_t i = from + k * s.block; i < from + (k + 1) * s.block; ++i) {
            residual += static_cast<double>(out[i]) * out[i];
        }
    }
    return 10.0 * std::log10(echo / (residual + 1.0));
}

// The talker's energy over what the output keeps of it (see qv::test::talker_kept_db), at the
// best lag of up to 32 ms (the engine's own latency; its sample count in `lagOut`).
double talker_loss_db(const scene& s, const std::vector<int16_t>& out, std::size_t from, std::size_t to,
                      std::size_t* lagOut = nullptr) {
    return -qv::test::talker_kept_db(s.talker, out, from, to, s.block, s.rate * 32 / 1000, lagOut);
}

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct setting {
    const char* name;
    bool speex;
    apm_settings apm;
    int speexTailMs;
};

apm_settings make(int suppression, bool extended, bool agnostic, int noise, bool gain) {
    apm_settings a;
    a.suppression = suppression;
    a.trackingSuppression = -1;
    a.extendedFilter = extended;
    a.delayAgnostic = agnostic;
    a.noiseLevel = noise;
    a.gainControl = gain;
    return a;
}

struct row {
    double erle = 0.0, worst = 0.0, loss = 0.0;
    std::size_t lag = 0;
    std::vector<double> cpu;  // seconds per round
    bool ok = true;
};

// One run of a setting over the whole scene; the output in `out`, the CPU it took returned.
double run(const setting& st, const scene& s, double delayMs, std::vector<int16_t>& out, bool& ok) {
    out.assign(s.mic.size(), 0);
    const std::size_t bk = s.block;
    if (st.speex) {
        const std::size_t shift = static_cast<std::size_t>(delayMs * s.rate / 1000.0);
        std::vector<int16_t> far(s.far.size(), 0);
        std::copy(s.far.begin(), s.far.end() - static_cast<std::ptrdiff_t>(shift), far.begin() + static_cast<std::ptrdiff_t>(shift));
        const double t0 = thread_cpu_seconds();
        SpeexEchoState* echo = speex_echo_state_init(static_cast<int>(bk), st.speexTailMs * static_cast<int>(s.rate) / 1000);
        int rate = static_cast<int>(s.rate);
        speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
        SpeexPreprocessState* pre = speex_preprocess_state_init(static_cast<int>(bk), rate);
        int on = 1;
        speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DENOISE, &on);
        speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
        for (std::size_t i = 0; i + bk <= s.mic.size(); i += bk) {
            speex_echo_cancellation(echo, s.mic.data() + i, far.data() + i, out.data() + i);
            speex_preprocess_run(pre, out.data() + i);
        }
        speex_preprocess_state_destroy(pre);
        speex_echo_state_destroy(echo);
        return thread_cpu_seconds() - t0;
    }
    const double t0 = thread_cpu_seconds();
    apm_engine engine;
    if (apm_create(s.rate, st.apm, engine) != 0) {
        ok = false;
        return 0.0;
    }
    for (std::size_t i = 0; i + bk <= s.mic.size(); i += bk) {
        if (apm_process(engine, s.far.data() + i, s.mic.data() + i, out.data() + i, static_cast<unsigned>(bk), s.rate,
                        static_cast<int>(delayMs)) != 0) {
            ok = false;
        }
    }
    engine = apm_engine();
    return thread_cpu_seconds() - t0;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned rate = 8000;
    int rounds = 7;
    double delayMs = 120.0, rt60Ms = 150.0, echoGainDb = -6.0, talkerDbfs = -26.0, driftPpm = 0.0;
    bool detail = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--detail") {
            detail = true;
            continue;
        }
        if (i + 1 >= argc) break;
        if (a == "--rate") rate = static_cast<unsigned>(std::atoi(argv[i + 1]));
        else if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--delay") delayMs = std::atof(argv[i + 1]);
        else if (a == "--rt60") rt60Ms = std::atof(argv[i + 1]);
        else if (a == "--echo-gain") echoGainDb = std::atof(argv[i + 1]);
        else if (a == "--talker") talkerDbfs = std::atof(argv[i + 1]);
        else if (a == "--drift") driftPpm = std::atof(argv[i + 1]);
        ++i;
    }
    if (rate != 8000 && rate != 16000) {
        std::fprintf(stderr, "usage: qv_aec_doubletalk_bench [--rate 8000|16000] [--rounds N] [--delay MS] [--rt60 MS]\n"
                             "                               [--echo-gain DB] [--talker DBFS] [--drift PPM] [--detail]\n");
        return 2;
    }
    scene s;
    if (!make_scene(rate, delayMs, rt60Ms, echoGainDb, talkerDbfs, driftPpm, s)) {
        std::fprintf(stderr, "qv_aec_doubletalk_bench: espeak-ng and sox are needed for the speech\n");
        return 2;
    }

    // suppression 0 low / 1 moderate / 2 high; noise -1 off, 0 low ... 3 very high; "high then
    // low": high until the linear filter follows the echo, then low (the default's choice).
    auto highThenLow = [](bool extended, bool agnostic, int noise, bool gain) {
        apm_settings a = make(2, extended, agnostic, noise, gain);
        a.trackingSuppression = 0;
        return a;
    };
    const apm_settings adaptiveNormal = highThenLow(false, true, 1, true);
    const apm_settings adaptiveNormalNsHigh = highThenLow(false, true, 2, true);
    apm_settings moreGain = make(0, false, true, 1, true);
    moreGain.compressionGainDb = 9;
    const setting settings[] = {
        {"speexdsp (128 ms filter, preprocessor)", true, {}, 128},
        {"APM default", false, apm_default_settings(3), 0},
        {"APM high, extended, NS high, AGC", false, make(2, true, true, 2, true), 0},
        {"APM high then low, normal, NS high, AGC", false, adaptiveNormalNsHigh, 0},
        {"APM high then low, normal, NS moderate, AGC", false, adaptiveNormal, 0},
        {"APM high then low, extended, NS high, AGC", false, highThenLow(true, true, 2, true), 0},
        {"APM high then low, extended, no agn., NS high, AGC", false, highThenLow(true, false, 2, true), 0},
        {"APM high then low, normal, no agn., NS high, AGC", false, highThenLow(false, false, 2, true), 0},
        {"APM high then low, normal, no agn., NS mod., AGC", false, highThenLow(false, false, 1, true), 0},
        {"APM high then low, normal, no agn., NS low, AGC", false, highThenLow(false, false, 0, true), 0},
        {"APM high then low, normal, no agn., NS high", false, highThenLow(false, false, 2, false), 0},
        {"APM low, normal, NS moderate", false, make(0, false, true, 1, false), 0},
        {"APM low, extended, NS moderate", false, make(0, true, true, 1, false), 0},
        {"APM low, extended, NS moderate, AGC", false, make(0, true, true, 1, true), 0},
        {"APM low, normal, NS moderate, AGC", false, make(0, false, true, 1, true), 0},
        {"APM moderate, extended, NS moderate, AGC", false, make(1, true, true, 1, true), 0},
        {"APM moderate, extended, NS high, AGC", false, make(1, true, true, 2, true), 0},
        {"APM low, extended, NS high, AGC", false, make(0, true, true, 2, true), 0},
        {"APM low, normal, NS low, AGC", false, make(0, false, true, 0, true), 0},
        {"APM low, normal, NS off, AGC", false, make(0, false, true, -1, true), 0},
        {"APM low, normal, NS moderate, AGC 9 dB", false, moreGain, 0},
        {"APM moderate, normal, NS moderate, AGC", false, make(1, false, true, 1, true), 0},
        {"APM low, normal, no agnostic, NS moderate, AGC", false, make(0, false, false, 1, true), 0},
        {"APM low, extended, no agnostic, NS mod., AGC", false, make(0, true, false, 1, true), 0},
    };
    const std::size_t count = sizeof settings / sizeof settings[0];
    std::vector<row> rows(count);
    std::vector<int16_t> out;
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t k = 0; k < count; ++k) {
            bool ok = true;
            rows[k].cpu.push_back(run(settings[k], s, delayMs, out, ok));
            rows[k].ok = rows[k].ok && ok;
            if (r == 0) {
                rows[k].erle = erle_db(s, out, 3 * rate, 10 * rate);
                rows[k].worst = 1e9;
                for (unsigned t = 3; t < 10; ++t) {
                    rows[k].worst = std::min(rows[k].worst, erle_db(s, out, t * rate, (t + 1) * rate));
                }
                rows[k].loss = talker_loss_db(s, out, s.talkFrom, s.mic.size(), &rows[k].lag);
                if (detail) {
                    std::printf("%-50s talker loss per second:", settings[k].name);
                    for (std::size_t t = s.talkFrom; t + rate <= s.mic.size(); t += rate) {
                        std::printf(" %.1f", talker_loss_db(s, out, t, t + rate));
                    }
                    std::printf("\n");
                }
            }
        }
    }
    const double blocks = static_cast<double>(s.mic.size() / s.block);
    auto median_us = [blocks](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2] * 1e6 / blocks;
    };
    const double speexUs = median_us(rows[0].cpu);
    std::printf("rate %u Hz, delay %.0f ms, RT60 %.0f ms, echo %.0f dB against the far end at -20 dBFS, talker at "
                "%.0f dBFS, clocks %.0f ppm apart, %d rounds\n", rate, delayMs, rt60Ms, echoGainDb, talkerDbfs, driftPpm,
                rounds);
    std::printf("%-50s %8s %10s %15s %11s %13s %6s\n", "setting", "erle_db", "worst_1s", "talker_loss_db",
                "latency_ms", "us_per_block", "ratio");
    for (std::size_t k = 0; k < count; ++k) {
        const double us = median_us(rows[k].cpu);
        std::printf("%-50s %8.1f %10.1f %15.1f %11.1f %13.1f %6.2f%s\n", settings[k].name, rows[k].erle,
                    rows[k].worst, rows[k].loss,
                    1000.0 * static_cast<double>(rows[k].lag) / rate, us, us / speexUs,
                    rows[k].ok ? "" : "  (engine refused blocks)");
    }
    return 0;
}
