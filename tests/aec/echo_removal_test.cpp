// Echo really goes away: a far-end signal is played through the playback side, its echo (bulk
// delay, decaying room response, mic noise) is captured through the capture side, the two
// callbacks alternating as on a device. What the host receives is measured against AECM driven
// directly with the same 10 ms blocks.
#include "aec/aecm_api.h"
#include "aec/echo_rig.h"
#include "aec/echo_scene.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <vector>

using namespace qv::media;
using namespace qv::test;

namespace {

constexpr std::size_t kConverged = 2 * 8000;  // measure after 2 s of convergence
constexpr std::size_t kBlock = 80;            // 10 ms at 8000 Hz

struct run_result {
    std::vector<int16_t> out;     // aligned with the microphone signal
    std::vector<int16_t> played;  // what the playback side played (library path only)
};

// The library path: the whole far end is written to the playback stream; each 100 ms the
// playback callback plays a buffer and the capture callback takes the matching mic buffer.
run_result run_library(const echo_scene& scene) {
    reset_echo_state();
    capture_rig capture;
    capture.hw->SetupEcho();  // the capture Open's echo step
    playback_rig playback;
    playback.write(scene.far.data(), scene.far.size());
    run_result r;
    const std::size_t buffers = scene.mic.size() / kBufferFrames;
    for (std::size_t k = 0; k < buffers; ++k) {
        const std::vector<int16_t> played = playback.callback();
        r.played.insert(r.played.end(), played.begin(), played.end());
        capture.callback(scene.mic.data() + k * kBufferFrames);
    }
    // The first captured buffer waits for far-end blocks and comes out with the second: the
    // host's audio starts at the first microphone sample.
    r.out = *capture.received;
    reset_echo_state();
    return r;
}

// AECM on its own: each far-end block handed over just before its microphone block.
run_result run_direct(const echo_scene& scene) {
    std::shared_ptr<void> aecm(WebRtcAecm_Create(), WebRtcAecm_Free);
    EXPECT_EQ(WebRtcAecm_Init(aecm.get(), 8000), 0);
    EXPECT_EQ(WebRtcAecm_set_config(aecm.get(), AecmConfig{1, 3}), 0);
    run_result r;
    r.out.resize(scene.mic.size());
    for (std::size_t i = 0; i + kBlock <= scene.mic.size(); i += kBlock) {
        WebRtcAecm_BufferFarend(aecm.get(), scene.far.data() + i, kBlock);
        WebRtcAecm_Process(aecm.get(), scene.mic.data() + i, nullptr, r.out.data() + i, kBlock, 0);
    }
    return r;
}

double erle_db(const echo_scene& scene, const std::vector<int16_t>& out) {
    return energy_ratio_db(scene.echo, out, kConverged, out.size(), &scene.farOnly);
}

}  // namespace

TEST(EchoRemoval, HostReceivesTheEchoRemovedAsWellAsByAecmAlone) {
    const echo_scene scene = echo_scene::make(20.0, {});
    const run_result library = run_library(scene);
    const run_result direct = run_direct(scene);

    // The playback side played the far end as written.
    ASSERT_EQ(library.played.size(), scene.far.size());
    EXPECT_TRUE(library.played == scene.far);
    ASSERT_EQ(library.out.size(), scene.mic.size() - kBufferFrames);

    const double libraryErle = erle_db(scene, library.out);
    const double directErle = erle_db(scene, direct.out);
    const double echoToNoise = energy_ratio_db(scene.echo, white_noise(scene.mic.size(), -50.0, 5),
                                               kConverged, scene.mic.size());
    std::printf("ERLE library %.1f dB, AECM alone %.1f dB (echo to mic noise %.1f dB)\n", libraryErle,
                directErle, echoToNoise);
    RecordProperty("erle_library_db", std::to_string(libraryErle));
    RecordProperty("erle_direct_db", std::to_string(directErle));
    EXPECT_NEAR(libraryErle, directErle, 1.0);
    EXPECT_GE(libraryErle, 18.0);
}

TEST(EchoRemoval, NearEndSpeechSurvivesDoubleTalk) {
    const echo_scene scene = echo_scene::make(20.0, {{8.0, 11.0}, {14.0, 16.0}});
    const run_result library = run_library(scene);
    const run_result direct = run_direct(scene);

    const std::size_t end = library.out.size();
    const double libraryErle = erle_db(scene, library.out);
    const double directErle = erle_db(scene, direct.out);
    // Near-end speech kept: output energy over near-end speech energy while both talk.
    const double libraryKept = energy_ratio_db(library.out, scene.nearTalk, 0, end, &scene.doubleTalk);
    const double directKept = energy_ratio_db(direct.out, scene.nearTalk, 0, end, &scene.doubleTalk);
    std::printf("double talk: ERLE library %.1f dB, AECM alone %.1f dB; near end kept: library "
                "%.1f dB, AECM alone %.1f dB\n",
                libraryErle, directErle, libraryKept, directKept);
    RecordProperty("near_kept_library_db", std::to_string(libraryKept));
    EXPECT_NEAR(libraryErle, directErle, 1.0);
    // The library path keeps at least as much of the talker as AECM alone, and the talker reaches
    // the host attenuated by far less than the echo is.
    EXPECT_GE(libraryKept, directKept - 1.0);
    EXPECT_GE(libraryKept, -10.0);
}
