// SPDX-License-Identifier: MIT
// Echo cancellation at 16000 Hz on a live call: capture and playback at 16000 Hz on the paced
// virtual card (tests/aec/echo_live.h, the room at 16000 Hz), espeak-ng speech as the far end:
// a 10 s call per engine at 40 ms buffers (640 frames), a near-end talker joining for its last
// two seconds, and 3 s calls at 100 and 20 ms; each test in its own process (ALSA reads its
// configuration once per process).
#include "aec/echo_live.h"
#include "support/talker_kept.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

using namespace qv::media;

namespace {

constexpr unsigned kRate = 16000;
constexpr unsigned kFramesPerBuffer = 640;

struct engine_case {
    const char* name;
    e_echo_canceller kind;
    double minMedianDb;  // the median of the seconds from the third on
    double minLateDb;    // each of the last three seconds before the talker
    double minTalkerDb;  // the near-end talker kept in double talk
};

void PrintTo(const engine_case& c, std::ostream* os) { *os << c.name; }

class EchoWidebandLive : public testing::TestWithParam<engine_case> {};

TEST_P(EchoWidebandLive, ReducesTheEchoAt16000Hz) {
    const engine_case& c = GetParam();
    qv::test::live_card card;
    ASSERT_TRUE(card.ok()) << card.error();
    qv::test::live_call call;
    call.kind = c.kind;
    call.rate = kRate;
    call.framesPerBuffer = kFramesPerBuffer;
    call.seconds = 10.0;
    call.far = qv::test::far_speech(std::string(QV_TEST_SOURCE_DIR) + "/echo_live_speech.txt", kRate);
    ASSERT_GT(call.far.size(), kRate * 20u) << "espeak-ng and sox make the far end's speech";
    // The talker from 8 s on, about 10 dB below the far end, while the far end goes on.
    constexpr std::size_t kTalkFrom = 8 * kRate;
    const std::vector<int16_t> talker =
        qv::test::far_speech(std::string(QV_TEST_SOURCE_DIR) + "/echo_live_talker.txt", kRate, "fr");
    ASSERT_GT(talker.size(), kRate * 3u) << "espeak-ng and sox make the talker's speech";
    call.nearTalk.assign(kTalkFrom, 0);
    for (int16_t v : talker) call.nearTalk.push_back(static_cast<int16_t>(v * 3 / 10));

    const qv::test::live_result r = qv::test::run_live_call(card, call);
    ASSERT_TRUE(r.opened);
    std::printf("%s at 16000 Hz, %u frames per buffer, room delay %.1f ms (loudspeaker FIFO %.1f, acoustic %.1f)\n",
                c.name, kFramesPerBuffer, r.trueDelayMs, r.farWaitMs, r.acousticMs);
    ASSERT_EQ(r.perSecond.size(), 10u);
    std::vector<double> erle;
    for (std::size_t s = 0; s < r.perSecond.size(); ++s) {
        const qv::test::live_second& sec = r.perSecond[s];
        std::printf("  second %2zu: ERLE %5.1f dB, paired %5.1f %%, delay %5.1f ms (room %5.1f ms)\n", s + 1,
                    sec.erleDb, sec.pairedPct, sec.measuredDelayMs, sec.trueDelayMs);
        if (s >= 2 && s * kRate < kTalkFrom) erle.push_back(sec.erleDb);
    }
    // Every 20 ms block of the microphone reached the host as 320 samples, none dropped.
    EXPECT_EQ(r.sequenceGaps, 0u);
    EXPECT_EQ(r.stats.v_FarDropped + r.stats.v_NearDropped, 0u);
    EXPECT_EQ(r.stats.v_Errors, 0u);
    EXPECT_GT(r.stats.v_Paired, 0u);
    EXPECT_LE(r.delivered, r.captured);
    EXPECT_LT(r.captured - r.delivered, 320u + kFramesPerBuffer);
    // From the third second on (the first two converge) the echo is reduced, and it stays
    // reduced up to the talker.
    for (std::size_t s = 0; s < erle.size(); ++s) {
        SCOPED_TRACE("second " + std::to_string(s + 3));
        ASSERT_FALSE(std::isnan(erle[s])) << "the far end's speech plays every second";
        if (s + 3 >= erle.size()) {
            EXPECT_GE(erle[s], c.minLateDb);
        }
    }
    std::vector<double> sorted = erle;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    std::printf("  median ERLE from the third second: %.1f dB\n", median);
    EXPECT_GE(median, c.minMedianDb);
    // The talker in double talk is kept: an output that is silent, or the residual echo alone,
    // would be far below.
    const double kept = qv::test::talker_kept_db(r.talk, r.out, kTalkFrom, r.talk.size(), kRate / 100, kRate / 25);
    std::printf("  near-end talker in double talk, seconds 9-10: %.1f dB\n", kept);
    EXPECT_GE(kept, c.minTalkerDb) << "the near-end talker reaches the host";
}

// The thresholds hold with a margin: on this call AECM's median is 19 to 26 dB (release build,
// also on a loaded machine, and arm64 under qemu), its seconds 11 to 27 dB; the audio processing
// module's median is about 54 dB, its seconds above 50 dB. In double talk AECM keeps the talker
// at about -9 dB, the module at about -4 dB.
INSTANTIATE_TEST_SUITE_P(Engines, EchoWidebandLive,
                         testing::Values(engine_case{"AECM", ECHO_CANCELLER_AECM, 14.0, 6.0, -16.0},
                                         engine_case{"APM", ECHO_CANCELLER_APM, 35.0, 25.0, -10.0}),
                         [](const testing::TestParamInfo<engine_case>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Shorter calls at the other buffer sizes of 16000 Hz (100 ms with AECM, 20 ms with the audio
// processing module): every block the microphone gave reaches the host, in order and whole, and
// by the third second the echo is down.
TEST(EchoWidebandLiveBuffers, EveryBlockReachesTheHostAtTheOtherBufferSizes) {
    qv::test::live_card card;
    ASSERT_TRUE(card.ok()) << card.error();
    const std::vector<int16_t> speech = qv::test::far_speech(std::string(QV_TEST_SOURCE_DIR) + "/echo_live_speech.txt", kRate);
    ASSERT_GT(speech.size(), kRate * 20u) << "espeak-ng and sox make the far end's speech";
    struct call_case {
        unsigned framesPerBuffer;
        e_echo_canceller kind;
    };
    for (const call_case& c : {call_case{1600, ECHO_CANCELLER_AECM}, call_case{320, ECHO_CANCELLER_APM}}) {
        SCOPED_TRACE(std::to_string(c.framesPerBuffer) + " frames per buffer");
        qv::test::live_call call;
        call.kind = c.kind;
        call.rate = kRate;
        call.framesPerBuffer = c.framesPerBuffer;
        call.seconds = 3.0;
        call.far = speech;
        const qv::test::live_result r = qv::test::run_live_call(card, call);
        ASSERT_TRUE(r.opened);
        ASSERT_EQ(r.perSecond.size(), 3u);
        std::printf("%u frames per buffer: ERLE %.1f / %.1f / %.1f dB, %zu of %zu samples delivered\n",
                    c.framesPerBuffer, r.perSecond[0].erleDb, r.perSecond[1].erleDb, r.perSecond[2].erleDb,
                    r.delivered, r.captured);
        EXPECT_EQ(r.sequenceGaps, 0u);
        EXPECT_EQ(r.stats.v_FarDropped + r.stats.v_NearDropped, 0u);
        EXPECT_EQ(r.stats.v_Errors, 0u);
        EXPECT_GT(r.stats.v_Paired, 0u);
        EXPECT_LE(r.delivered, r.captured);
        EXPECT_LT(r.captured - r.delivered, 320u + c.framesPerBuffer);
        EXPECT_GE(r.perSecond[2].erleDb, 6.0);
    }
}

}  // namespace
