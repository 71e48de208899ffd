// SPDX-License-Identifier: MIT
// Echo cancellation that holds on a live call: real PortAudio streams at real-time pace on the
// paced virtual card (tests/aec/echo_live.h), espeak-ng speech as the far end, and a room that
// holds the loudspeaker's audio 150 ms longer than the card reports, at 320 frames per buffer
// (the buffer size at which capture runs ahead of playback). One short call per engine; the
// full grid of latencies, buffer sizes and clock drift is bench/echo_live.sh. In its last two
// seconds a near-end talker joins (French, while the far end goes on): the output must carry it,
// since an output that is silent, or the echo's residual alone, would score any ERLE.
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

struct engine_case {
    const char* name;
    e_echo_canceller kind;
    double minErleDb;  // every second from the fourth to the tenth
};

void PrintTo(const engine_case& c, std::ostream* os) { *os << c.name; }

class EchoLive : public testing::TestWithParam<engine_case> {};

TEST_P(EchoLive, HoldsTheEchoDownThroughBufferingTheCardDoesNotReport) {
    const engine_case& c = GetParam();
    // One card per process (ALSA reads its configuration once); a card that cannot be used
    // fails the test.
    qv::test::live_card card;
    ASSERT_TRUE(card.ok()) << card.error();
    qv::test::live_call call;
    call.kind = c.kind;
    call.framesPerBuffer = 320;
    call.hiddenMs = 150.0;
    call.seconds = 12.0;
    call.far = qv::test::far_speech(std::string(QV_TEST_SOURCE_DIR) + "/echo_live_speech.txt", 8000);
    ASSERT_GT(call.far.size(), 8000u * 20) << "espeak-ng and sox make the far end's speech";
    // The talker from 10 s on, about 10 dB below the far end (about the echo's level).
    constexpr std::size_t kTalkFrom = 10 * 8000;
    const std::vector<int16_t> talker =
        qv::test::far_speech(std::string(QV_TEST_SOURCE_DIR) + "/echo_live_talker.txt", 8000, "fr");
    ASSERT_GT(talker.size(), 8000u * 3) << "espeak-ng and sox make the talker's speech";
    call.nearTalk.assign(kTalkFrom, 0);
    for (int16_t v : talker) call.nearTalk.push_back(static_cast<int16_t>(v * 3 / 10));

    const qv::test::live_result r = qv::test::run_live_call(card, call);
    ASSERT_TRUE(r.opened);
    std::printf("%s, 320 frames per buffer, room delay %.1f ms (loudspeaker FIFO %.1f, hidden %.1f, acoustic %.1f)\n",
                c.name, r.trueDelayMs, r.farWaitMs, r.hiddenMs, r.acousticMs);
    ASSERT_EQ(r.perSecond.size(), 12u);
    for (std::size_t s = 0; s < r.perSecond.size(); ++s) {
        const qv::test::live_second& sec = r.perSecond[s];
        std::printf("  second %2zu: ERLE %5.1f dB, paired %5.1f %%, delay %5.1f ms (room %5.1f ms)\n", s + 1,
                    sec.erleDb, sec.pairedPct, sec.measuredDelayMs, sec.trueDelayMs);
    }
    // Every block of the microphone reached the host, none dropped by the bounds.
    EXPECT_EQ(r.sequenceGaps, 0u);
    EXPECT_EQ(r.stats.v_FarDropped + r.stats.v_NearDropped, 0u);
    EXPECT_EQ(r.stats.v_Errors, 0u);
    EXPECT_LE(r.delivered, r.captured);
    EXPECT_LT(r.captured - r.delivered, 160u + call.framesPerBuffer);
    // From the fourth second on (the first three converge; the audio processing module reaches
    // about 25 dB in the third, 33 dB and more after it): the echo reduced, the blocks paired
    // while the far end plays, and the echo delay measured: the room's (from a played sample's
    // hand-over to its echo's capture), although the card reports neither the room's buffering
    // nor the bursts of its playback callbacks (a line through the middle of the bursts put it
    // about 110 ms off at this buffer size). Within 5 ms on an idle machine (bench/echo_live.sh
    // checks that); here with room for a loaded or sanitized process, whose late callbacks hand
    // the room its samples later than their DAC times say (15 ms under ThreadSanitizer), and
    // whose room's delay moves by a few milliseconds in some seconds.
    std::vector<double> errors;
    for (std::size_t s = 3; s < r.perSecond.size(); ++s) {
        SCOPED_TRACE("second " + std::to_string(s + 1));
        const qv::test::live_second& sec = r.perSecond[s];
        ASSERT_FALSE(std::isnan(sec.erleDb)) << "the far end's speech plays every second";
        if (s * 8000 < kTalkFrom) {
            EXPECT_GE(sec.erleDb, c.minErleDb);
        }
        EXPECT_GE(sec.pairedPct, 95.0);
        ASSERT_FALSE(std::isnan(sec.measuredDelayMs)) << "the echo statistics report the delay";
        if (std::isnan(sec.trueDelayMs)) continue;
        EXPECT_NEAR(sec.measuredDelayMs, sec.trueDelayMs, 30.0);
        errors.push_back(sec.measuredDelayMs - sec.trueDelayMs);
    }
    ASSERT_GE(errors.size(), 5u);
    std::nth_element(errors.begin(), errors.begin() + static_cast<long>(errors.size() / 2), errors.end());
    EXPECT_NEAR(errors[errors.size() / 2], 0.0, 20.0) << "the measured delay is the room's";
    // The talker in double talk: kept within 10 dB (about 0-5 dB is taken off it; silence or
    // the residual echo alone would be far below).
    const double kept = qv::test::talker_kept_db(r.talk, r.out, kTalkFrom, r.talk.size(), 80, 320);
    std::printf("  near-end talker in double talk, seconds 11-12: %.1f dB\n", kept);
    EXPECT_GE(kept, -10.0) << "the near-end talker reaches the host";
}

INSTANTIATE_TEST_SUITE_P(Engines, EchoLive,
                         testing::Values(engine_case{"AECM", ECHO_CANCELLER_AECM, 15.0},
                                         engine_case{"APM", ECHO_CANCELLER_APM, 25.0}),
                         [](const testing::TestParamInfo<engine_case>& info) { return std::string(info.param.name); });

}  // namespace
