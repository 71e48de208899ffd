// SPDX-License-Identifier: MIT
// Pairing on what hosts and cards really give: calls without times paired in order, the engine's
// refusal reported, stamps that jump, stop, run backwards or are zero, a far end that starts late
// or stops early, capture callbacks of 1 to 4096 frames. Run against the real AECM.
#include "aec/aecm_api.h"
#include "aec/echo_rig.h"
#include "aec/echo_scene.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace qv::media;
using namespace qv::test;

namespace {

constexpr unsigned kBlock = 80;  // 10 ms at 8000 Hz
constexpr uint64_t kBadT0 = 40'000'000;  // the streams' clock at the start of the bad-times runs

// Gives a test the engine to break.
class engine_probe : public qv_audio_aec {
public:
    using qv_audio_aec::qv_audio_aec;
    // An AECM instance that was never initialised: it refuses every far-end block.
    void use_uninitialised_engine() { m_spAecm = std::shared_ptr<void>(WebRtcAecm_Create(), WebRtcAecm_Free); }
};

std::vector<int16_t> noise(std::size_t samples, uint32_t seed, int amplitude = 4000) {
    std::vector<int16_t> v(samples);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& s : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s = static_cast<int16_t>(static_cast<int32_t>(x % (2 * amplitude + 1)) - amplitude);
    }
    return v;
}

}  // namespace

// A host that pushes each near-end buffer and then its far-end buffer, without times: the near
// end waits for its partner (3 on the first call), then every call hands out the block before,
// cleaned as the engine cleans those pairs in order.
TEST(EchoOrderPairing, NearEndWaitsForItsFarEndAndTheEchoGoes) {
    const echo_scene scene = echo_scene::make(8.0, {});
    qv_audio_aec aec(8000, 3);
    ASSERT_EQ(aec.Open(), 1);
    std::vector<int16_t> far = scene.far, mic = scene.mic;
    std::vector<int16_t> cleaned(mic.size(), 0);
    const std::size_t blocks = mic.size() / kBlock;
    for (std::size_t i = 0; i < blocks; ++i) {
        std::shared_ptr<qv_frame> out;
        const int r = aec.DealEcho_AiProcess(out, mic.data() + i * kBlock, kBlock * 2);
        if (i == 0) {
            ASSERT_EQ(r, 3);
            EXPECT_EQ(out, nullptr);
        } else {
            ASSERT_EQ(r, 0) << i;
            ASSERT_NE(out, nullptr);
            ASSERT_EQ(out->m_nLength, kBlock * 2);
            std::memcpy(cleaned.data() + (i - 1) * kBlock, out->m_spBuffer.get(), kBlock * 2);
        }
        ASSERT_EQ(aec.DealEcho_BufferFarend(far.data() + i * kBlock, kBlock * 2), 0);
    }
    EXPECT_EQ(aec.GetStats().v_Paired, blocks - 1);
    EXPECT_EQ(aec.GetStats().v_Unpaired, 0u);
    const double erle = energy_ratio_db(scene.echo, cleaned, 16000, (blocks - 1) * kBlock, &scene.farOnly);
    std::printf("order pairing: ERLE after 2 s %.1f dB\n", erle);
    EXPECT_GE(erle, 15.0);
}

// Without any far end the near end waits at most 400 ms; then the oldest blocks go on against
// silence, one for each that comes, so no captured audio is lost. A far-end block that comes
// later pairs with the oldest near-end block waiting.
TEST(EchoOrderPairing, TheWaitIsBoundedAndNothingIsLost) {
    qv_audio_aec aec(8000, 3);
    ASSERT_EQ(aec.Open(), 1);
    std::vector<int16_t> block = noise(kBlock, 3);
    std::size_t handedOut = 0;
    for (unsigned call = 1; call <= 100; ++call) {
        std::shared_ptr<qv_frame> out;
        const int r = aec.DealEcho_AiProcess(out, block.data(), kBlock * 2);
        if (call <= 40) {
            ASSERT_EQ(r, 3) << call;
        } else {
            ASSERT_EQ(r, 0) << call;
            ASSERT_EQ(out->m_nLength, kBlock * 2);
            handedOut += out->m_nLength;
        }
    }
    EXPECT_EQ(aec.GetQueueFrameSamplesNum(true), 40u);
    EXPECT_EQ(aec.GetStats().v_Unpaired, 60u);
    EXPECT_EQ(aec.GetStats().v_NearDropped, 0u);
    EXPECT_EQ(handedOut, 60u * kBlock * 2);
    ASSERT_EQ(aec.DealEcho_BufferFarend(block.data(), kBlock * 2), 0);
    std::shared_ptr<qv_frame> out;
    ASSERT_EQ(aec.DealEcho_AiProcess(out, block.data(), kBlock * 2), 0);
    EXPECT_EQ(out->m_nLength, kBlock * 2);
    EXPECT_EQ(aec.GetStats().v_Paired, 1u);
}

// A block the engine refuses is passed on as it was captured, counted, logged, and the call
// returns the engine's own code (both the time and the order forms).
TEST(EchoPairing, ARefusedBlockReturnsTheEnginesCodeAndPassesTheAudioOn) {
    std::shared_ptr<void> probe(WebRtcAecm_Create(), WebRtcAecm_Free);
    const std::vector<int16_t> far = noise(kBlock, 1);
    const int32_t code = WebRtcAecm_BufferFarend(probe.get(), far.data(), kBlock);
    ASSERT_NE(code, 0);
    for (bool timed : {true, false}) {
        SCOPED_TRACE(timed ? "with times" : "without times");
        log_capture log;
        engine_probe aec(8000, 3);
        ASSERT_EQ(aec.Open(), 1);
        aec.use_uninitialised_engine();
        std::vector<int16_t> farBuf = noise(3 * kBlock, 5), near = noise(3 * kBlock, 9);
        std::shared_ptr<qv_frame> out;
        int r;
        if (timed) {
            ASSERT_EQ(aec.DealEcho_BufferFarend(farBuf.data(), 3 * kBlock * 2, 5'000'000), 0);
            r = aec.DealEcho_AiProcess(out, near.data(), 3 * kBlock * 2, 5'001'000);
        } else {
            ASSERT_EQ(aec.DealEcho_BufferFarend(farBuf.data(), 3 * kBlock * 2), 0);
            r = aec.DealEcho_AiProcess(out, near.data(), 3 * kBlock * 2);
        }
        EXPECT_EQ(r, code);
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(out->m_nLength, 3 * kBlock * 2);
        EXPECT_EQ(std::memcmp(out->m_spBuffer.get(), near.data(), 3 * kBlock * 2), 0);
        EXPECT_EQ(aec.GetStats().v_Errors, 3u);
        EXPECT_EQ(log.count(QV_LOG_LEVEL_ERROR, "DealEchoAoAiFrameData",
                            ("qv_aec: deal error:" + std::to_string(code)).c_str()),
                  1u);
    }
}

// Two streams with times, 100 ms a call, the near end 2 ms behind the far end; one side's times
// go wrong from 2 s on. Every call hands out all it captured, the wrong times are logged once,
// and over the last 2 s every near-end block has its partner again.
TEST(EchoPairing, BadTimesAreLoggedOnceAndThePairingRecovers) {
    struct bad_case {
        const char* name;
        bool bNear;            // which side's times go wrong (both for zero)
        const char* logged;    // the line logged once
        std::function<uint64_t(unsigned call, uint64_t good)> time;  // the time given
    };
    const bad_case cases[] = {
        {"a time jumps 3 s once", false, "qv_aec: far end time jumped: its clock starts again there",
         [](unsigned call, uint64_t good) { return call == 20 ? good + 3'000'000 : good; }},
        {"a time jumps 3 s once", true, "qv_aec: near end time jumped: its clock starts again there",
         [](unsigned call, uint64_t good) { return call == 20 ? good + 3'000'000 : good; }},
        {"times stop", false, "qv_aec: far end time stopped: ignored, the sample count carries on",
         [](unsigned call, uint64_t good) { return call >= 20 ? kBadT0 + 2'000'000 : good; }},
        {"times stop", true, "qv_aec: near end time stopped: ignored, the sample count carries on",
         [](unsigned call, uint64_t good) { return call >= 20 ? kBadT0 + 2'002'000 : good; }},
        {"times run backwards", false,
         "qv_aec: far end time ran backwards: ignored, the sample count carries on",
         [](unsigned call, uint64_t good) {
             return call >= 20 ? kBadT0 + 2'000'000 - (call - 20) * 10'000ull : good;
         }},
        {"times run backwards", true,
         "qv_aec: near end time ran backwards: ignored, the sample count carries on",
         [](unsigned call, uint64_t good) {
             return call >= 20 ? kBadT0 + 2'002'000 - (call - 20) * 10'000ull : good;
         }},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.bNear ? ", near end" : ", far end"));
        log_capture log;
        qv_audio_aec aec(8000, 3);
        ASSERT_EQ(aec.Open(), 1);
        std::vector<int16_t> far = noise(800, 11), near = noise(800, 12, 500);
        uint32_t pairedBefore = 0;
        for (unsigned call = 0; call < 60; ++call) {
            const uint64_t farGood = kBadT0 + call * 100'000ull;
            const uint64_t nearGood = farGood + 2'000;
            const uint64_t farUs = c.bNear ? farGood : c.time(call, farGood);
            const uint64_t nearUs = c.bNear ? c.time(call, nearGood) : nearGood;
            ASSERT_EQ(aec.DealEcho_BufferFarend(far.data(), 1600, farUs), 0);
            std::shared_ptr<qv_frame> out;
            ASSERT_EQ(aec.DealEcho_AiProcess(out, near.data(), 1600, nearUs), 0) << call;
            ASSERT_EQ(out->m_nLength, 1600u) << call;
            if (call == 39) pairedBefore = aec.GetStats().v_Paired;
        }
        EXPECT_EQ(aec.GetStats().v_Paired - pairedBefore, 200u);
        EXPECT_EQ(log.count(QV_LOG_LEVEL_WARN, "PushFrameSamplesData", c.logged), 1u);
    }

    // Times of 0 on both sides: the moment of each push stands for them (logged once a side),
    // and the sample counts keep the two in step.
    log_capture log;
    qv_audio_aec aec(8000, 3);
    ASSERT_EQ(aec.Open(), 1);
    std::vector<int16_t> far = noise(800, 11), near = noise(800, 12, 500);
    for (unsigned call = 0; call < 40; ++call) {
        ASSERT_EQ(aec.DealEcho_BufferFarend(far.data(), 1600, 0), 0);
        std::shared_ptr<qv_frame> out;
        ASSERT_EQ(aec.DealEcho_AiProcess(out, near.data(), 1600, 0), 0);
        ASSERT_EQ(out->m_nLength, 1600u);
    }
    EXPECT_GE(aec.GetStats().v_Paired, 390u);
    for (const char* side : {"far", "near"}) {
        EXPECT_EQ(log.count(QV_LOG_LEVEL_WARN, "PushFrameSamplesData",
                            (std::string("qv_aec: ") + side + " end time was 0: the moment of the push stands for it").c_str()),
                  1u);
    }
}

// A far end that starts 1 s after the near end and stops 1 s before it: the near end passes
// against silence before and after, pairs in between, and all of it comes out.
TEST(EchoPairing, FarEndStartingLateAndStoppingEarly) {
    qv_audio_aec aec(8000, 3);
    ASSERT_EQ(aec.Open(), 1);
    const uint64_t t0 = 9'000'000;
    std::vector<int16_t> far = noise(800, 21), near = noise(800, 22, 500);
    std::size_t handedOut = 0;
    for (unsigned call = 0; call < 50; ++call) {
        const uint64_t t = t0 + call * 100'000ull;
        if (call >= 10 && call < 40) {
            ASSERT_EQ(aec.DealEcho_BufferFarend(far.data(), 1600, t), 0);
        }
        if (call == 40) aec.ResetFarEnd();  // the playback side after its first silent buffer
        std::shared_ptr<qv_frame> out;
        ASSERT_EQ(aec.DealEcho_AiProcess(out, near.data(), 1600, t + 3'000), 0);
        handedOut += out->m_nLength;
    }
    EXPECT_EQ(handedOut, 50u * 1600u);
    EXPECT_EQ(aec.GetStats().v_Paired, 300u);
    EXPECT_EQ(aec.GetStats().v_Unpaired, 200u);
}

// Capture callbacks of 1 to 4096 frames through the audio path's hooks while the far end plays:
// every captured sample reaches the host, in order, and none is dropped by the bounds.
TEST(EchoPairing, CaptureCallbacksOfOneTo4096Frames) {
    reset_echo_state();
    capture_rig capture;
    capture.hw->SetupEcho();
    playback_rig playback;
    const echo_scene scene = echo_scene::make(6.0, {});
    playback.write(scene.far.data(), scene.far.size());
    const unsigned long sizes[] = {1, 7, 160, 333, 4096, 80, 2, 1000};
    const double start = 500.0;
    std::size_t captured = 0, played = 0;
    unsigned n = 0;
    while (captured + 4096 < scene.mic.size()) {
        const unsigned long frames = sizes[n++ % (sizeof sizes / sizeof sizes[0])];
        while (played < captured + frames + 800) {
            playback.callback(800, start + played / 8000.0);
            played += 800;
        }
        capture.callback(scene.mic.data() + captured, frames, start + captured / 8000.0 + 0.002);
        captured += frames;
    }
    ASSERT_NE(qv_audio_hw::m_aec, nullptr);
    const t_aec_stats stats = qv_audio_hw::m_aec->GetStats();
    EXPECT_EQ(stats.v_NearDropped, 0u);
    EXPECT_GT(stats.v_Paired, 0u);
    // All but what still waits for the rest of a 20 ms frame or of a 10 ms block.
    EXPECT_LE(capture.received->size(), captured);
    EXPECT_GE(capture.received->size() + 160 + kBlock, captured);
    reset_echo_state();
}

// The microphone of a loudspeaker whose clock runs `drift` off the microphone's: at real time t
// it hears far sample t x 8000 x (1 + drift) (linear interpolation) through `response`, over the
// noise floor; `n` samples. The echo alone goes to `echoOut` when given.
static std::vector<int16_t> drifted_mic(const std::vector<int16_t>& far, const std::vector<double>& response,
                                        const std::vector<double>& noiseFloor, double drift, std::size_t n,
                                        std::vector<double>* echoOut = nullptr) {
    std::vector<double> farAtMic(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double pos = static_cast<double>(i) * (1.0 + drift);
        const std::size_t j = static_cast<std::size_t>(pos);
        const double f = pos - static_cast<double>(j);
        farAtMic[i] = (1.0 - f) * far[j] + f * far[j + 1];
    }
    const std::vector<double> echo = convolve(farAtMic, response);
    std::vector<double> micD(n);
    for (std::size_t i = 0; i < n; ++i) micD[i] = echo[i] + noiseFloor[i];
    if (echoOut) *echoOut = echo;
    return to_pcm(micD);
}

// Playback and capture on two cards whose clocks are 500 ppm apart either way: the far end's
// times advance 100 ms / (1 + drift) per 800 samples, and its echo in the microphone is the far
// end resampled by as much. The pairing follows the measured delay as it walks (one block every
// 20 s), and the echo stays removed to the end.
TEST(EchoPairing, ClocksFiveHundredPpmApartKeepThePairingAndTheEcho) {
    const double seconds = 40.0;
    const std::size_t n = static_cast<std::size_t>(seconds * 8000);
    const echo_scene base = echo_scene::make(seconds * 1.001 + 1.0, {});
    const std::vector<double> response = room_response(40.0, 64.0, -6.0, 11);
    const std::vector<double> noiseFloor = white_noise(n, -60.0, 5);
    for (double drift : {500e-6, -500e-6}) {
        std::vector<double> echo;
        std::vector<int16_t> mic = drifted_mic(base.far, response, noiseFloor, drift, n, &echo);
        std::vector<int16_t> far = base.far;
        for (e_echo_canceller kind : {ECHO_CANCELLER_AECM, ECHO_CANCELLER_APM}) {
            SCOPED_TRACE(std::string(kind == ECHO_CANCELLER_APM ? "APM" : "AECM") + ", drift " +
                         std::to_string(drift * 1e6) + " ppm");
            qv_audio_aec aec(8000, 3, kind);
            aec.SetDelayTracking(true);
            ASSERT_EQ(aec.Open(), 1);
            const uint64_t t0 = 70'000'000;
            std::vector<int16_t> out(n, 0);
            std::size_t farPushed = 0, outAt = 0;
            for (std::size_t k = 0; (k + 1) * 800 <= n; ++k) {
                const uint64_t nearUs = t0 + k * 100'000ull;
                // The far end runs ahead of its playing, as from a playback callback.
                for (;;) {
                    const uint64_t farUs = t0 + static_cast<uint64_t>(static_cast<double>(farPushed) * 125.0 / (1.0 + drift));
                    if (farUs > nearUs + 100'000 || farPushed + 800 > far.size()) break;
                    ASSERT_EQ(aec.DealEcho_BufferFarend(far.data() + farPushed, 1600, farUs), 0);
                    farPushed += 800;
                }
                std::shared_ptr<qv_frame> cleaned;
                ASSERT_EQ(aec.DealEcho_AiProcess(cleaned, mic.data() + k * 800, 1600, nearUs), 0);
                std::memcpy(out.data() + outAt, cleaned->m_spBuffer.get(), cleaned->m_nLength);
                outAt += cleaned->m_nLength / 2;
            }
            ASSERT_EQ(outAt, n);
            const t_aec_stats stats = aec.GetStats();
            EXPECT_GE(stats.v_Paired, (n / kBlock) * 98 / 100);
            std::printf("%s, drift %+.0f ppm: measured %d ms, drift fitted %d ppm, %u moves; ERLE per 5 s:",
                        kind == ECHO_CANCELLER_APM ? "APM" : "AECM", drift * 1e6, stats.v_MeasuredDelayMs,
                        stats.v_DriftPpm, stats.v_PairMoves);
            double worst = 1e9;
            for (std::size_t from = 40000; from + 40000 <= n; from += 40000) {
                const double erle = energy_ratio_db(echo, out, from, from + 40000);
                std::printf(" %.1f", erle);
                if (from >= 80000) worst = std::min(worst, erle);
            }
            std::printf("\n");
            EXPECT_GE(worst, kind == ECHO_CANCELLER_APM ? 20.0 : 12.0);
            EXPECT_NEAR(stats.v_DriftPpm, drift * 1e6, 100.0);
            // The times show the drift here: the echo stays 40 ms after its played sample.
            EXPECT_NEAR(stats.v_MeasuredDelayMs, 40, 3);
        }
    }
}

// The same clocks apart, but with the far end's times on the capture clock (a card whose
// playback times do not show its loudspeaker's drift): the echo delay in stream time walks by
// 0.5 ms a second, and the reported delay follows it from the moment the drift is fitted rather
// than trailing it by the lock's steps and an average.
TEST(EchoPairing, ReportedDelayFollowsADriftTheTimesDoNotShow) {
    const double seconds = 40.0;
    const std::size_t n = static_cast<std::size_t>(seconds * 8000);
    const echo_scene base = echo_scene::make(seconds * 1.001 + 1.0, {});
    const std::vector<double> response = room_response(40.0, 64.0, -6.0, 11);
    const std::vector<double> noiseFloor = white_noise(n, -60.0, 5);
    for (double drift : {500e-6, -500e-6}) {
        std::vector<int16_t> mic = drifted_mic(base.far, response, noiseFloor, drift, n);
        std::vector<int16_t> far = base.far;
        for (e_echo_canceller kind : {ECHO_CANCELLER_AECM, ECHO_CANCELLER_APM}) {
            SCOPED_TRACE(std::string(kind == ECHO_CANCELLER_APM ? "APM" : "AECM") + ", drift " +
                         std::to_string(drift * 1e6) + " ppm");
            qv_audio_aec aec(8000, 3, kind);
            aec.SetDelayTracking(true);
            ASSERT_EQ(aec.Open(), 1);
            const uint64_t t0 = 70'000'000;
            std::size_t farPushed = 0;
            double worst = 0.0;
            std::printf("%s, drift %+.0f ppm: reported - true delay every 2 s from 14 s:",
                        kind == ECHO_CANCELLER_APM ? "APM" : "AECM", drift * 1e6);
            for (std::size_t k = 0; (k + 1) * 800 <= n; ++k) {
                const uint64_t nearUs = t0 + k * 100'000ull;
                for (;;) {
                    const uint64_t farUs = t0 + farPushed * 125ull;  // no drift in the times
                    if (farUs > nearUs + 100'000 || farPushed + 800 > far.size()) break;
                    ASSERT_EQ(aec.DealEcho_BufferFarend(far.data() + farPushed, 1600, farUs), 0);
                    farPushed += 800;
                }
                std::shared_ptr<qv_frame> cleaned;
                ASSERT_EQ(aec.DealEcho_AiProcess(cleaned, mic.data() + k * 800, 1600, nearUs), 0);
                // The echo heard at the end of this buffer left the loudspeaker drift x t earlier
                // or later in far-end time than 40 ms before.
                const double t = static_cast<double>((k + 1) * 800) / 8000.0;
                if (t >= 14.0 && (k + 1) % 20 == 0) {
                    const double error = aec.GetStats().v_MeasuredDelayMs - (40.0 - drift * t * 1000.0);
                    std::printf(" %.1f", error);
                    worst = std::max(worst, std::fabs(error));
                }
            }
            std::printf("\n");
            EXPECT_LE(worst, 3.0);
        }
    }
}
