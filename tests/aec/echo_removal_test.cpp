// SPDX-License-Identifier: MIT
// Echo really goes away: a far-end signal is played through the playback side, its echo (bulk
// delay, decaying room response, mic noise) is captured through the capture side, the two
// callbacks alternating as on a device and reporting DAC and ADC times as PortAudio does. What
// the host receives is measured against the engine driven directly with the same 10 ms pairs.
#include "aec/aecm_api.h"
#include "aec/apm_engine.h"
#include "aec/echo_rig.h"
#include "aec/echo_scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace qv::media;
using namespace qv::test;

namespace {

constexpr std::size_t kBlock = 80;  // 10 ms at 8000 Hz
constexpr double kStart = 1000.0;   // the card's clock at the first played sample, seconds
// The capture clock's grid sits 3.7 ms after the playback clock's: each near-end block pairs
// with the far-end block that started 3.7 ms before it, and the hint handed over is 3 ms.
constexpr double kCaptureSkew = 0.0037;
constexpr int16_t kHintMs = 3;

struct run_result {
    std::vector<int16_t> out;     // what the host received (aligned with the microphone signal)
    std::vector<int16_t> played;  // what the playback side played
    unsigned frames = 0;          // 20 ms frames the host received
    t_aec_stats stats{};
};

// The library path: the whole far end is written to the playback stream; each buffer the
// playback callback plays one buffer and the capture callback takes the matching mic buffer.
run_result run_library(const echo_scene& scene, e_echo_canceller kind, unsigned long buffer = 800,
                       bool bMeasureDelay = false) {
    reset_echo_state();
    capture_rig capture;
    capture.param->SetupEchoCancellation(true, 3, kind);
    capture.hw->SetupEcho();  // the capture Open's echo step
    // The audio path measures the echo delay; without that, the pairs are the aligned ones.
    qv_audio_hw::m_aec->SetDelayTracking(bMeasureDelay);
    playback_rig playback;
    playback.write(scene.far.data(), scene.far.size());
    run_result r;
    const std::size_t buffers = scene.mic.size() / buffer;
    for (std::size_t k = 0; k < buffers; ++k) {
        const double t = kStart + static_cast<double>(k * buffer) / 8000.0;
        const std::vector<int16_t> played = playback.callback(buffer, t);
        r.played.insert(r.played.end(), played.begin(), played.end());
        capture.callback(scene.mic.data() + k * buffer, buffer, t + kCaptureSkew);
    }
    r.out = *capture.received;
    r.frames = capture.frames->load();
    r.stats = qv_audio_hw::m_aec->GetStats();
    reset_echo_state();
    return r;
}

// The engine on its own: each far-end block handed over just before its microphone block.
std::vector<int16_t> run_direct(const echo_scene& scene, e_echo_canceller kind) {
    std::vector<int16_t> out(scene.mic.size());
    std::shared_ptr<void> aecm;
    apm_engine apm;
    if (kind == ECHO_CANCELLER_AECM) {
        aecm = std::shared_ptr<void>(WebRtcAecm_Create(), WebRtcAecm_Free);
        EXPECT_EQ(WebRtcAecm_Init(aecm.get(), 8000), 0);
        EXPECT_EQ(WebRtcAecm_set_config(aecm.get(), AecmConfig{1, 3}), 0);
    } else {
        EXPECT_EQ(apm_create(8000, 3, apm), 0);
    }
    for (std::size_t i = 0; i + kBlock <= scene.mic.size(); i += kBlock) {
        if (kind == ECHO_CANCELLER_AECM) {
            WebRtcAecm_BufferFarend(aecm.get(), scene.far.data() + i, kBlock);
            WebRtcAecm_Process(aecm.get(), scene.mic.data() + i, nullptr, out.data() + i, kBlock, kHintMs);
        } else {
            apm_process(apm, scene.far.data() + i, scene.mic.data() + i, out.data() + i, kBlock, 8000,
                        kHintMs);
        }
    }
    return out;
}

// Echo return loss enhancement where only the far end talks, from sample `from` to `to`.
double erle_db(const echo_scene& scene, const std::vector<int16_t>& out, std::size_t from,
               std::size_t to) {
    return energy_ratio_db(scene.echo, out, from, to, &scene.farOnly);
}

// The scene as a card whose DAC times leave out `ms` of its latency hears it: the microphone
// (and the echo in it) that much later than the stamps say.
echo_scene with_hidden_latency(const echo_scene& scene, unsigned ms) {
    echo_scene s = scene;
    const std::size_t n = ms * 8u;
    auto shift = [n](auto& v, auto zero) {
        v.insert(v.begin(), n, zero);
        v.resize(v.size() - n);
    };
    shift(s.mic, int16_t{0});
    shift(s.echo, 0.0);
    shift(s.nearTalk, 0.0);
    shift(s.noise, 0.0);
    shift(s.farOnly, false);
    shift(s.doubleTalk, false);
    return s;
}

const char* name_of(e_echo_canceller kind) { return kind == ECHO_CANCELLER_APM ? "APM" : "AECM"; }

}  // namespace

// The library path hands the host exactly what the engine makes of the aligned pairs, from the
// first microphone sample on, at every frames-per-buffer setting: one 20 ms frame for every 20
// ms captured, and the echo over the first 2 s as low as with the engine fed directly.
TEST(EchoRemoval, HostReceivesTheEnginesOutputForTheAlignedPairsFromTheFirstSample) {
    const echo_scene scene = echo_scene::make(8.0, {});
    for (e_echo_canceller kind : {ECHO_CANCELLER_AECM, ECHO_CANCELLER_APM}) {
        const std::vector<int16_t> direct = run_direct(scene, kind);
        for (unsigned long buffer : {160ul, 320ul, 800ul}) {
            SCOPED_TRACE(std::string(name_of(kind)) + ", " + std::to_string(buffer) + " frames per buffer");
            const run_result library = run_library(scene, kind, buffer);
            ASSERT_EQ(library.played.size(), scene.far.size());
            EXPECT_TRUE(library.played == scene.far);
            EXPECT_EQ(library.frames, scene.mic.size() / 160);
            ASSERT_EQ(library.out.size(), scene.mic.size());
            EXPECT_TRUE(library.out == direct);
            EXPECT_EQ(library.stats.v_Paired, scene.mic.size() / kBlock);
            EXPECT_EQ(library.stats.v_Unpaired + library.stats.v_FarDropped + library.stats.v_NearDropped, 0u);
            const double first2s = erle_db(scene, library.out, 0, 16000);
            EXPECT_GE(first2s, erle_db(scene, direct, 0, 16000));
            if (buffer == 800) {
                std::printf("%s: ERLE over the first 2 s %.1f dB, after them %.1f dB\n", name_of(kind),
                            first2s, erle_db(scene, library.out, 16000, library.out.size()));
            }
        }
    }
}

// With the delay measured (as the audio path runs): the scene's echo comes 40 ms after its far
// end plays, and the capture clock runs 3.7 ms behind the playback clock, so the echo lags its
// far-end stamp by 43.7 ms. The measurement finds it within the first seconds, moves the pairing
// and tells the engine; the echo goes as well as with the aligned pairs, with no block lost.
TEST(EchoRemoval, MeasuredDelayIsTheScenesAndTheEchoStillGoes) {
    const echo_scene plain = echo_scene::make(8.0, {});
    // A card whose DAC times leave out 250 ms of its latency (its buffers play that much later
    // than stamped): the measured delay grows by as much, and the pairing moves to it.
    const unsigned hiddenMs[] = {0, 250};
    for (e_echo_canceller kind : {ECHO_CANCELLER_AECM, ECHO_CANCELLER_APM}) {
        for (unsigned long buffer : {160ul, 800ul}) {
            for (unsigned hidden : hiddenMs) {
                SCOPED_TRACE(std::string(name_of(kind)) + ", " + std::to_string(buffer) +
                             " frames per buffer, hidden " + std::to_string(hidden) + " ms");
                const echo_scene scene = with_hidden_latency(plain, hidden);
                const run_result aligned = run_library(scene, kind, buffer, false);
                const run_result measured = run_library(scene, kind, buffer, true);
                ASSERT_EQ(measured.out.size(), scene.mic.size());
                EXPECT_EQ(measured.frames, scene.mic.size() / 160);
                EXPECT_NEAR(measured.stats.v_MeasuredDelayMs, 44.0 + hidden, 3.0);
                // 44 ms is within the lead the pairing keeps; 294 ms is not, and it moves once.
                EXPECT_EQ(measured.stats.v_PairMoves, hidden > 0 ? 1u : 0u);
                EXPECT_EQ(measured.stats.v_Paired + measured.stats.v_Unpaired, scene.mic.size() / kBlock);
                const double a = erle_db(scene, aligned.out, 16000, aligned.out.size());
                const double m = erle_db(scene, measured.out, 16000, measured.out.size());
                std::printf("%s %lu, hidden %.0f ms: ERLE after 2 s %.1f dB aligned, %.1f dB measured "
                            "(delay %d ms, engine %d ms)\n",
                            name_of(kind), buffer, static_cast<double>(hidden), a, m, measured.stats.v_MeasuredDelayMs,
                            measured.stats.v_EngineDelayMs);
                // AECM finds a long delay in its own far-end history as well (the move of the
                // pairing costs it a re-convergence); APM needs to be told.
                EXPECT_GE(m, std::min(a - 1.0, kind == ECHO_CANCELLER_AECM ? 15.0 : 35.0));
            }
        }
    }
}

// The far end alone and both sides talking, at two microphone noise levels, for both engines.
TEST(EchoRemoval, EchoRemovedAndNearEndKeptOnTheScene) {
    struct scene_case {
        double noiseDbfs;
        e_echo_canceller kind;
        double minErle;      // far end alone, after 2 s
        double minNearKept;  // near-end talker during double talk, dB
    };
    const scene_case cases[] = {
        {-50.0, ECHO_CANCELLER_AECM, 15.0, -10.0},
        {-70.0, ECHO_CANCELLER_AECM, 15.0, -10.0},
        // The full pipeline: at least 30 dB, the talker attenuated by at most 6 dB.
        {-50.0, ECHO_CANCELLER_APM, 30.0, -6.0},
        {-70.0, ECHO_CANCELLER_APM, 30.0, -6.0},
    };
    for (const scene_case& c : cases) {
        SCOPED_TRACE(std::string(name_of(c.kind)) + " at " + std::to_string(c.noiseDbfs) + " dBFS");
        const echo_scene alone = echo_scene::make(12.0, {}, c.noiseDbfs);
        const echo_scene talk = echo_scene::make(12.0, {{6.0, 9.0}}, c.noiseDbfs);
        const run_result a = run_library(alone, c.kind);
        const run_result d = run_library(talk, c.kind);
        const double erle = erle_db(alone, a.out, 16000, a.out.size());
        const double kept = energy_ratio_db(d.out, talk.nearTalk, 0, d.out.size(), &talk.doubleTalk);
        std::printf("%s, mic noise %.0f dBFS: ERLE far end alone %.1f dB, near end during double talk "
                    "%.1f dB\n",
                    name_of(c.kind), c.noiseDbfs, erle, kept);
        RecordProperty(std::string("erle_") + name_of(c.kind) + std::to_string(int(c.noiseDbfs)),
                       std::to_string(erle));
        EXPECT_GE(erle, c.minErle);
        EXPECT_GE(kept, c.minNearKept);
    }
}

// The echo mode chooses how hard the audio processing module suppresses: on the scene, every
// mode removes at least 30 dB while the far end talks alone, and the modes below 4 keep more of
// the near-end talker during double talk than mode 4 does.
TEST(EchoRemoval, EchoModeTradesTalkerForSuppressionInTheModule) {
    const echo_scene alone = echo_scene::make(12.0, {}, -60.0);
    const echo_scene talk = echo_scene::make(12.0, {{6.0, 9.0}}, -60.0);
    auto run = [](const echo_scene& scene, int echoMode) {
        std::vector<int16_t> out(scene.mic.size());
        apm_engine apm;
        EXPECT_EQ(apm_create(8000, echoMode, apm), 0);
        for (std::size_t i = 0; i + kBlock <= scene.mic.size(); i += kBlock) {
            EXPECT_EQ(apm_process(apm, scene.far.data() + i, scene.mic.data() + i, out.data() + i, kBlock, 8000,
                                  kHintMs),
                      0);
        }
        return out;
    };
    const std::vector<int16_t> strongest = run(talk, 4);
    const double keptStrongest = energy_ratio_db(strongest, talk.nearTalk, 0, strongest.size(), &talk.doubleTalk);
    for (int mode = 0; mode <= 4; ++mode) {
        SCOPED_TRACE("echo mode " + std::to_string(mode));
        const std::vector<int16_t> a = run(alone, mode);
        const std::vector<int16_t> d = mode == 4 ? strongest : run(talk, mode);
        const double erle = erle_db(alone, a, 16000, a.size());
        const double kept = energy_ratio_db(d, talk.nearTalk, 0, d.size(), &talk.doubleTalk);
        std::printf("APM echo mode %d: ERLE far end alone %.1f dB, near end during double talk %.1f dB\n", mode,
                    erle, kept);
        EXPECT_GE(erle, 30.0);
        if (mode < 4) {
            EXPECT_GT(kept, keptStrongest + 1.0);
        }
    }
    // An echo mode outside 0-4 is refused.
    apm_engine refused;
    EXPECT_NE(apm_create(8000, 5, refused), 0);
    EXPECT_NE(apm_create(8000, -1, refused), 0);
}

// At 8000 Hz the module holds its echo reduction whether the echo reaches the microphone at once
// or after a quiet start: the scene's far end is preceded by 0 to 450 ms of far-end silence with
// the microphone's noise alone. (A module that hears echo within about 440 ms of its start
// would otherwise settle about 30 dB short for the whole call.)
TEST(EchoRemoval, ModuleReductionDoesNotDependOnHowSoonTheEchoStarts) {
    const echo_scene scene = echo_scene::make(10.0, {}, -60.0);
    const std::vector<int16_t> silence(kBlock, 0);
    std::vector<double> erles;
    for (std::size_t quietBlocks : {0u, 10u, 20u, 45u}) {
        SCOPED_TRACE(std::to_string(quietBlocks * 10) + " ms of quiet first");
        apm_engine apm;
        ASSERT_EQ(apm_create(8000, 3, apm), 0);
        std::vector<int16_t> mic(kBlock), out(scene.mic.size());
        for (std::size_t b = 0; b < quietBlocks; ++b) {
            for (std::size_t k = 0; k < kBlock; ++k) mic[k] = static_cast<int16_t>(std::lround(scene.noise[b * kBlock + k]));
            ASSERT_EQ(apm_process(apm, silence.data(), mic.data(), out.data(), kBlock, 8000, kHintMs), 0);
        }
        for (std::size_t i = 0; i + kBlock <= scene.mic.size(); i += kBlock) {
            ASSERT_EQ(apm_process(apm, scene.far.data() + i, scene.mic.data() + i, out.data() + i, kBlock, 8000,
                                  kHintMs),
                      0);
        }
        const double erle = erle_db(scene, out, 16000, out.size());
        std::printf("APM after %zu ms of quiet: ERLE far end alone %.1f dB\n", quietBlocks * 10, erle);
        EXPECT_GE(erle, 40.0);
        erles.push_back(erle);
    }
    const auto range = std::minmax_element(erles.begin(), erles.end());
    EXPECT_LE(*range.second - *range.first, 6.0);
}

// With capture and playback on clocks 500 ppm apart the module's linear filter never follows the
// echo, so at echo mode 3 the suppression stays high: the output is mode 4's, sample for sample,
// and the echo stays down second by second; with the filter for an unknown delay and with the
// one for a measured delay.
TEST(EchoRemoval, ModuleKeepsHighSuppressionWhenTheClocksDrift) {
    const echo_scene scene = echo_scene::make(12.0, {}, -60.0);
    struct drift_case {
        double ppm;
        bool delayKnown;
    };
    for (const drift_case c : {drift_case{500.0, false}, drift_case{-500.0, false}, drift_case{500.0, true},
                               drift_case{-500.0, true}}) {
        const double ppm = c.ppm;
        const bool delayKnown = c.delayKnown;
        SCOPED_TRACE(std::to_string(ppm) + " ppm, delay " + (delayKnown ? "known" : "unknown"));
        // The microphone as a capture clock `ppm` off the playback clock samples it.
        std::vector<int16_t> mic(scene.mic.size(), 0);
        std::vector<double> echo(scene.echo.size(), 0.0);
        for (std::size_t i = 0; i < mic.size(); ++i) {
            const double t = static_cast<double>(i) * (1.0 + ppm * 1e-6);
            const std::size_t j = static_cast<std::size_t>(t);
            const double f = t - static_cast<double>(j);
            if (j + 1 >= mic.size()) break;
            mic[i] = static_cast<int16_t>(std::lround((1.0 - f) * scene.mic[j] + f * scene.mic[j + 1]));
            echo[i] = (1.0 - f) * scene.echo[j] + f * scene.echo[j + 1];
        }
        std::vector<int16_t> out[2];
        const int modes[2] = {3, 4};
        for (int k = 0; k < 2; ++k) {
            out[k].resize(mic.size());
            apm_engine apm;
            ASSERT_EQ(apm_create(8000, modes[k], apm), 0);
            for (std::size_t i = 0; i + kBlock <= mic.size(); i += kBlock) {
                ASSERT_EQ(apm_process(apm, scene.far.data() + i, mic.data() + i, out[k].data() + i, kBlock, 8000,
                                      kHintMs),
                          0);
            }
        }
        EXPECT_TRUE(out[0] == out[1]);
        for (std::size_t s = 3; s < 12; ++s) {
            const double erle = energy_ratio_db(echo, out[0], s * 8000, (s + 1) * 8000, &scene.farOnly);
            EXPECT_GE(erle, 20.0) << "second " << s + 1;
        }
    }
}
