// SPDX-License-Identifier: MIT
// The echo hooks of the audio hardware stream, driven through the callback bodies of a capture and
// a playback stream, with the real canceller and AECM.
#include "aec/echo_rig.h"
#include "support/log_capture.h"

#include <qv/media/qv_audio_aec.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qv::media;
using namespace qv::test;

namespace {

std::vector<int16_t> tone(std::size_t samples, int amplitude = 3000) {
    std::vector<int16_t> v(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        v[i] = static_cast<int16_t>(amplitude * ((i * 37) % 200 < 100 ? 1 : -1) + (i % 13) * 11);
    }
    return v;
}

bool far_end_playing() { return qv_audio_hw::m_bDealAoEchoFlag.load(); }

std::shared_ptr<qv_audio_aec> canceller() { return qv_audio_hw::m_aec; }

class EchoHooks : public ::testing::Test {
protected:
    void SetUp() override { reset_echo_state(); }
    void TearDown() override { reset_echo_state(); }

    // Plays one buffer of queued audio.
    std::vector<int16_t> play(playback_rig& playback) {
        const std::vector<int16_t> pcm = tone(kBufferFrames);
        playback.write(pcm.data(), pcm.size());
        return playback.callback();
    }

    // Plays and captures until the capture side hands on cleaned audio (the third capture).
    void run_until_cleaning(playback_rig& playback, capture_rig& capture) {
        const std::vector<int16_t> mic = tone(kBufferFrames, 500);
        for (int i = 0; i < 2; ++i) {
            play(playback);
            capture.callback(mic.data());
        }
        ASSERT_EQ(capture.hw->m_nAecResult, 0);
    }
};

TEST_F(EchoHooks, CaptureOpenStepMakesTheSharedCanceller) {
    capture_rig capture;
    EXPECT_EQ(canceller(), nullptr);
    capture.param->SetupEchoCancellation(true, 2);
    capture.hw->SetupEcho();
    std::shared_ptr<qv_audio_aec> first = canceller();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetSampleRate(), 8000);
    EXPECT_EQ(first->GetEchoMode(), 2);
    std::vector<int16_t> pcm = tone(80);
    EXPECT_EQ(first->DealEcho_BufferFarend(pcm.data(), 160), 0);  // already open

    // A second capture Open replaces it; the old one lives on only for its other owners.
    capture.hw->SetupEcho();
    EXPECT_NE(canceller(), first);
    EXPECT_EQ(first.use_count(), 1);

    // A playback stream it takes no far end from, or another capture stream, does not end it;
    // the Close of the capture stream that made it does, whether a stream was open or not.
    playback_rig playback;
    EXPECT_EQ(playback.hw->Close(), 0);
    EXPECT_NE(canceller(), nullptr);
    capture_rig other;
    EXPECT_EQ(other.hw->Close(), 0);
    EXPECT_NE(canceller(), nullptr);
    EXPECT_EQ(capture.hw->Close(), 0);
    EXPECT_EQ(canceller(), nullptr);
}

TEST_F(EchoHooks, FlagFollowsThePlaybackQueue) {
    capture_rig capture;
    capture.hw->SetupEcho();
    playback_rig playback;
    playback.callback();  // nothing to play
    EXPECT_FALSE(far_end_playing());
    play(playback);
    EXPECT_TRUE(far_end_playing());
    play(playback);
    EXPECT_TRUE(far_end_playing());
    playback.callback();  // ran dry: cleared even though the callback before played
    EXPECT_FALSE(far_end_playing());

    // With the flag cleared the capture hook is not reached: audio passes, statuses stay.
    const std::vector<int16_t> mic = tone(kBufferFrames, 700);
    capture.callback(mic.data());
    EXPECT_EQ(*capture.received, mic);
    EXPECT_EQ(capture.hw->m_nAecResult, -1);
    EXPECT_EQ(capture.hw->m_nAecPrevResult, -1);
    std::shared_ptr<qv_frame> out;
    EXPECT_EQ(capture.hw->GetAecData(out, 1, mic.data(), kBufferFrames), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(capture.hw->m_nAecPrevResult, -1);
}

TEST_F(EchoHooks, FirstPlayedBufferAfterSilenceStartsTheFarEndAfreshAndIsKept) {
    capture_rig capture;
    capture.hw->SetupEcho();
    std::shared_ptr<qv_audio_aec> aec = canceller();
    std::vector<int16_t> pcm = tone(800);
    aec->PushFrameSamplesData(false, pcm.data(), 1000);  // far end left from before the silence
    ASSERT_EQ(aec->GetQueueFrameSamplesNum(false), 6u);

    playback_rig playback;
    play(playback);
    EXPECT_TRUE(far_end_playing());
    EXPECT_EQ(aec->GetQueueFrameSamplesNum(false), 10u);  // only the buffer just played
    EXPECT_EQ(aec->GetQueueFrameSamplesNum(true), 0u);

    // The capture that follows pairs with it at once: nothing is held back or lost.
    const std::vector<int16_t> mic = tone(kBufferFrames, 400);
    capture.callback(mic.data());
    EXPECT_EQ(capture.hw->m_nAecResult, 0);
    EXPECT_EQ(capture.received->size(), kBufferFrames);
    EXPECT_EQ(aec->GetQueueFrameSamplesNum(true), 0u);
    EXPECT_EQ(aec->GetQueueFrameSamplesNum(false), 0u);
    EXPECT_EQ(aec->GetStats().v_Paired, 10u);
}

TEST_F(EchoHooks, PlaybackRateMismatchIsLoggedOnEveryCallbackAndNeverSetsTheFlag) {
    log_capture log;
    capture_rig capture;
    capture.hw->SetupEcho();
    playback_rig playback(16000);
    const std::vector<int16_t> mic = tone(kBufferFrames, 600);
    for (int i = 0; i < 3; ++i) {
        play(playback);
        capture.callback(mic.data());
    }
    EXPECT_EQ(log.count(QV_LOG_LEVEL_ERROR, "DealEcho_AoBuffer",
                        "qv_aec aec cfg SampleRate:8000 != ao BitRate:16000 vp_nrOfSamples:1600"),
              3u);
    EXPECT_FALSE(far_end_playing());
    EXPECT_EQ(capture.received->size(), 3 * kBufferFrames);
    EXPECT_EQ(std::vector<int16_t>(capture.received->begin(), capture.received->begin() + 800), mic);
}

TEST_F(EchoHooks, CaptureRateMismatchFailsTheCaptureHook) {
    log_capture log;
    capture_rig capture;
    capture.param->m_stPcmParam.v_SampleRate = 16000;
    capture.hw->SetupEcho();  // a canceller at 16000 Hz
    capture.param->m_stPcmParam.v_SampleRate = 8000;
    qv_audio_hw::m_bDealAoEchoFlag.store(true);
    const std::vector<int16_t> mic = tone(kBufferFrames, 600);
    std::shared_ptr<qv_frame> out;
    std::vector<int16_t> copy = mic;
    EXPECT_EQ(capture.hw->DealEcho_AiBuffer(out, copy.data(), 1600), -2);
    EXPECT_EQ(log.count(QV_LOG_LEVEL_ERROR, "DealEcho_AiBuffer",
                        "qv_aec aec cfg SampleRate:16000 != ai BitRate:8000"),
              1u);
    capture.callback(mic.data());
    EXPECT_EQ(capture.hw->m_nAecResult, -2);
    EXPECT_EQ(*capture.received, mic);  // passes unchanged
}

TEST_F(EchoHooks, HooksRefuseWithoutWhatTheyNeed) {
    capture_rig capture;
    playback_rig playback;
    std::vector<int16_t> pcm = tone(800);
    std::shared_ptr<qv_frame> out;
    // No canceller.
    EXPECT_EQ(capture.hw->DealEcho_AiBuffer(out, pcm.data(), 1600), -2);
    playback.hw->DealEcho_AoBuffer(pcm.data(), 1600);
    EXPECT_FALSE(far_end_playing());

    capture.hw->SetupEcho();
    EXPECT_EQ(capture.hw->DealEcho_AiBuffer(out, nullptr, 1600), -2);
    EXPECT_EQ(capture.hw->DealEcho_AiBuffer(out, pcm.data(), 0), -2);
    EXPECT_EQ(playback.hw->DealEcho_AiBuffer(out, pcm.data(), 1600), -2);  // no capture parameters
    playback.hw->DealEcho_AoBuffer(nullptr, 1600);
    playback.hw->DealEcho_AoBuffer(pcm.data(), 0);
    capture.hw->DealEcho_AoBuffer(pcm.data(), 1600);  // no playback parameters
    EXPECT_FALSE(far_end_playing());
    EXPECT_EQ(out, nullptr);

    // GetAecData answers -1 and leaves the statuses unless it is mono with the far end playing.
    qv_audio_hw::m_bDealAoEchoFlag.store(true);
    EXPECT_EQ(capture.hw->GetAecData(out, 2, pcm.data(), 800), -1);
    EXPECT_EQ(playback.hw->GetAecData(out, 1, pcm.data(), 800), -1);
    EXPECT_EQ(capture.hw->m_nAecPrevResult, -1);
    EXPECT_EQ(capture.hw->m_nAecResult, -1);
    EXPECT_EQ(out, nullptr);
}

// Results after a success: the first failure is reported as -5, failures in a row report their
// own code; either way the buffer, which the canceller did not take, passes on unchanged.
TEST_F(EchoHooks, FailuresAfterASuccessPassTheBufferOn) {
    log_capture log;
    capture_rig capture;
    capture.hw->SetupEcho();
    playback_rig playback;
    run_until_cleaning(playback, capture);
    const std::vector<int16_t> mic = tone(kBufferFrames, 800);
    std::vector<int16_t> copy = mic;
    std::shared_ptr<qv_frame> out;

    capture.param->m_stPcmParam.v_SampleRate = 16000;  // the hook now fails with -2
    EXPECT_EQ(capture.hw->GetAecData(out, 1, copy.data(), kBufferFrames), -5);
    EXPECT_EQ(capture.hw->m_nAecResult, -2);
    EXPECT_EQ(capture.hw->m_nAecPrevResult, 0);
    EXPECT_EQ(capture.hw->GetAecData(out, 1, copy.data(), kBufferFrames), -2);
    EXPECT_EQ(capture.hw->m_nAecPrevResult, -2);
    const std::size_t had = capture.received->size();
    play(playback);
    capture.callback(mic.data());
    EXPECT_EQ(capture.received->size(), had + kBufferFrames);
    EXPECT_EQ(std::vector<int16_t>(capture.received->end() - 800, capture.received->end()), mic);
    capture.param->m_stPcmParam.v_SampleRate = 8000;

    // A fresh canceller without a far-end block processes the buffer against silence.
    capture.hw->SetupEcho();
    EXPECT_EQ(capture.hw->GetAecData(out, 1, copy.data(), kBufferFrames), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->m_nLength, 1600u);
    EXPECT_EQ(canceller()->GetStats().v_Unpaired, 10u);
    EXPECT_EQ(log.count("qv_aec:ai DealEcho"), 0u);
}

// Capture callbacks of a size that is no whole number of blocks: the canceller holds the rest
// (the buffer that leaves only a part is held back, result 3) and hands it on with the next.
TEST_F(EchoHooks, PartialBlocksAreHeldAndHandedOnInOrder) {
    capture_rig capture;
    capture.hw->SetupEcho();
    playback_rig playback;
    const std::vector<int16_t> pcm = tone(10 * kBufferFrames);
    playback.write(pcm.data(), pcm.size());
    std::vector<int16_t> mic(3000);
    for (std::size_t i = 0; i < mic.size(); ++i) mic[i] = static_cast<int16_t>(i * 5 - 7000);
    std::size_t fed = 0;
    const unsigned long sizes[] = {50, 30, 170, 7, 800, 93, 250};
    for (int round = 0; round < 2; ++round) {
        for (unsigned long n : sizes) {
            playback.callback(n);
            capture.callback(mic.data() + fed % 2000, n);
            fed += n;
        }
    }
    // Every whole 20 ms block fed has reached the host, and the canceller holds the rest.
    EXPECT_EQ(capture.frames->load(), fed / 160);
    EXPECT_EQ(capture.received->size() + canceller()->GetPendingNearBytes() / 2 +
                  capture.hw->m_nPending,
              fed);
}

TEST_F(EchoHooks, CancellerThatFailedToOpenPassesAudioUnchanged) {
    capture_rig capture;
    capture.hw->SetupEcho();
    playback_rig playback;
    run_until_cleaning(playback, capture);
    const unsigned before = capture.frames->load();

    // The next capture Open makes a canceller that AECM refuses (echo mode 5).
    capture.param->m_nEchoMode = 5;
    capture.hw->SetupEcho();
    ASSERT_NE(canceller(), nullptr);
    const std::vector<int16_t> mic = tone(kBufferFrames, 900);
    for (int i = 0; i < 3; ++i) {
        play(playback);
        capture.callback(mic.data());  // -5, then -2: passes unchanged
        EXPECT_EQ(capture.hw->m_nAecResult, -2);
    }
    EXPECT_EQ(capture.frames->load(), before + 15);
    EXPECT_EQ(std::vector<int16_t>(capture.received->end() - 800, capture.received->end()), mic);
}

// One call, one canceller: a second playback stream (a chime) neither feeds the canceller, nor
// clears the far-end flag when it runs dry, nor ends the canceller when it closes.
TEST_F(EchoHooks, OnlyTheFarEndPlaybackStreamFeedsAndEndsTheCanceller) {
    capture_rig capture;
    capture.hw->SetupEcho();
    playback_rig call;
    playback_rig chime;
    run_until_cleaning(call, capture);
    std::shared_ptr<qv_audio_aec> aec = canceller();
    const unsigned pairedBefore = aec->GetStats().v_Paired;

    play(chime);
    EXPECT_EQ(aec->GetQueueFrameSamplesNum(false), 0u);  // not the far end
    chime.callback();                                    // the chime runs dry
    EXPECT_TRUE(far_end_playing());
    EXPECT_EQ(chime.hw->Close(), 0);
    EXPECT_EQ(canceller(), aec);

    // The call goes on being cancelled.
    const std::vector<int16_t> mic = tone(kBufferFrames, 500);
    play(call);
    capture.callback(mic.data());
    EXPECT_EQ(capture.hw->m_nAecResult, 0);
    EXPECT_EQ(aec->GetStats().v_Paired, pairedBefore + 10);

    // Closing the call's playback stream ends it.
    EXPECT_EQ(call.hw->Close(), 0);
    EXPECT_EQ(canceller(), nullptr);
    EXPECT_FALSE(far_end_playing());
}

TEST_F(EchoHooks, ClosingThePlaybackStreamEndsEchoProcessing) {
    capture_rig capture;
    capture.hw->SetupEcho();
    playback_rig playback;
    run_until_cleaning(playback, capture);
    const int resultBefore = capture.hw->m_nAecResult;

    playback.hw->Close();
    EXPECT_EQ(canceller(), nullptr);
    EXPECT_FALSE(far_end_playing());  // a closed playback stream plays nothing
    const std::vector<int16_t> mic = tone(kBufferFrames, 300);
    const std::size_t had = capture.received->size();
    for (int i = 0; i < 2; ++i) capture.callback(mic.data());
    EXPECT_EQ(capture.received->size(), had + 2 * kBufferFrames);
    EXPECT_EQ(std::vector<int16_t>(capture.received->end() - 800, capture.received->end()), mic);
    EXPECT_EQ(capture.hw->m_nAecResult, resultBefore);  // the hook was not reached

    // Reopening the capture stream alone brings a canceller but no far end: audio still passes.
    capture.hw->SetupEcho();
    for (int i = 0; i < 3; ++i) capture.callback(mic.data());
    EXPECT_EQ(capture.received->size(), had + 5 * kBufferFrames);
    EXPECT_EQ(canceller()->GetQueueFrameSamplesNum(true), 0u);
    EXPECT_EQ(canceller()->GetStats().v_Unpaired + canceller()->GetStats().v_Paired, 0u);
}

TEST_F(EchoHooks, StoppingThePlaybackStreamEndsFarEndProcessing) {
    capture_rig capture;
    capture.hw->SetupEcho();
    playback_rig playback;
    run_until_cleaning(playback, capture);
    ASSERT_TRUE(far_end_playing());

    // A stopped playback stream plays nothing: captured audio passes unchanged instead of being
    // dropped while near-end blocks wait for far-end audio that no longer comes.
    playback.hw->Stop();
    EXPECT_FALSE(far_end_playing());
    const std::vector<int16_t> mic = tone(kBufferFrames, 300);
    const std::size_t had = capture.received->size();
    for (int i = 0; i < 3; ++i) capture.callback(mic.data());
    EXPECT_EQ(capture.received->size(), had + 3 * kBufferFrames);
    EXPECT_EQ(std::vector<int16_t>(capture.received->end() - 800, capture.received->end()), mic);
    EXPECT_NE(canceller(), nullptr);  // the canceller stays for a restarted playback
}

TEST_F(EchoHooks, ClosingACaptureStreamLeavesTheFlagToThePlayback) {
    capture_rig capture;
    capture.hw->SetupEcho();
    playback_rig playback;
    play(playback);
    capture.hw->Close();
    EXPECT_EQ(canceller(), nullptr);
    EXPECT_TRUE(far_end_playing());

    // The playback stream's own Close then takes the flag with it: the next call's capture
    // passes its audio until a far end plays into that call.
    playback.hw->Close();
    EXPECT_FALSE(far_end_playing());
    capture_rig next;
    next.hw->SetupEcho();
    const std::vector<int16_t> mic = tone(kBufferFrames, 300);
    next.callback(mic.data());
    EXPECT_EQ(*next.received, mic);
    EXPECT_EQ(canceller()->GetStats().v_Unpaired + canceller()->GetStats().v_Paired, 0u);
}

// Only the capture stream that made the canceller is cancelled: a second mono capture stream
// (its callbacks on another thread on a device) passes unchanged and never reaches the engine.
TEST_F(EchoHooks, AnotherMonoCaptureStreamPassesUnchanged) {
    capture_rig call;
    call.hw->SetupEcho();
    capture_rig other;
    playback_rig playback;
    run_until_cleaning(playback, call);
    const unsigned paired = canceller()->GetStats().v_Paired;
    const std::vector<int16_t> mic = tone(kBufferFrames, 700);
    play(playback);
    other.callback(mic.data());
    EXPECT_EQ(*other.received, mic);
    EXPECT_EQ(other.hw->m_nAecResult, -1);
    std::shared_ptr<qv_frame> out;
    std::vector<int16_t> copy = mic;
    EXPECT_EQ(other.hw->DealEcho_AiBuffer(out, copy.data(), 1600), -2);
    EXPECT_EQ(canceller()->GetStats().v_Paired, paired);
    EXPECT_EQ(canceller()->GetPendingNearBytes(), 0u);
}

TEST_F(EchoHooks, TwoChannelCapturePassesUnchanged) {
    capture_rig mono;
    mono.hw->SetupEcho();
    capture_rig stereo(2, false);
    playback_rig playback;
    std::vector<int16_t> interleaved(2 * kBufferFrames);
    for (std::size_t i = 0; i < interleaved.size(); ++i) interleaved[i] = static_cast<int16_t>(i * 3 - 900);
    for (int i = 0; i < 3; ++i) {
        play(playback);
        stereo.callback(interleaved.data());
    }
    ASSERT_TRUE(far_end_playing());
    EXPECT_EQ(stereo.hw->m_nAecResult, -1);
    EXPECT_EQ(stereo.frames->load(), 3u * 5u * 2u);
    ASSERT_EQ(stereo.received->size(), 3 * kBufferFrames);
    for (std::size_t k = 0; k < kBufferFrames; ++k) {
        ASSERT_EQ((*stereo.received)[k], interleaved[2 * k]) << k;
    }
    EXPECT_EQ(canceller()->GetQueueFrameSamplesNum(true), 0u);  // nothing reached the canceller
}

}  // namespace

namespace {

// Echo and buffer settings the host may give: what is kept, what is refused and logged.
TEST(EchoSettings, CancellerChoiceAndFramesPerBuffer) {
    struct frames_case {
        unsigned frames;
        bool accepted;
    };
    const frames_case frames[] = {{160, true}, {320, true}, {800, true}, {0, false}, {161, false}, {1600, false}};
    for (const frames_case& c : frames) {
        SCOPED_TRACE(c.frames);
        log_capture log;
        capture_rig capture;
        playback_rig playback;
        EXPECT_EQ(capture.param->SetFramesPerBuffer(c.frames), c.accepted);
        EXPECT_EQ(playback.param->SetFramesPerBuffer(c.frames), c.accepted);
        const unsigned kept = c.accepted ? c.frames : 800;
        EXPECT_EQ(capture.param->m_stPcmParam.v_FramesPerBuffer, kept);
        EXPECT_EQ(playback.param->m_stPcmParam.v_FramesPerBuffer, kept);
        EXPECT_EQ(log.count(QV_LOG_LEVEL_ERROR, "SetFramesPerBuffer",
                            "frames per buffer " + std::to_string(c.frames) + " not supported (160, 320 or 800)"),
                  c.accepted ? 0u : 2u);
    }

    struct canceller_case {
        int kind;
        unsigned channels;
        bool accepted;
        const char* logged;
    };
    const canceller_case kinds[] = {
        {ECHO_CANCELLER_AECM, 1, true, nullptr},
        {ECHO_CANCELLER_APM, 1, true, nullptr},
        {2, 1, false, "qv_ai: echo canceller 2 unknown"},
        {-1, 1, false, "qv_ai: echo canceller -1 unknown"},
        {ECHO_CANCELLER_APM, 2, false, "qv_ai: echo not support channel:2"},
    };
    for (const canceller_case& c : kinds) {
        SCOPED_TRACE(std::to_string(c.kind) + " on " + std::to_string(c.channels) + " channels");
        log_capture log;
        capture_rig capture(c.channels, false);
        EXPECT_EQ(capture.param->SetupEchoCancellation(true, 3, static_cast<e_echo_canceller>(c.kind)),
                  c.accepted);
        EXPECT_EQ(capture.param->m_bEchoCancellation, c.accepted);
        if (c.accepted) {
            EXPECT_EQ(capture.param->m_eEchoCanceller, c.kind);
        }
        if (c.logged != nullptr) {
            EXPECT_EQ(log.count(c.logged), 1u);
        }
    }
}

// A canceller forced onto a stereo capture is not made: the audio passes unchanged, logged.
TEST(EchoSettings, StereoCaptureGetsNoCanceller) {
    reset_echo_state();
    log_capture log;
    capture_rig stereo(2, false);
    stereo.param->m_bEchoCancellation = true;
    stereo.hw->SetupEcho();
    EXPECT_EQ(qv_audio_hw::m_aec, nullptr);
    EXPECT_EQ(log.count(QV_LOG_LEVEL_ERROR, "SetupEcho", "qv_aec: echo not support channel:2"), 1u);
    reset_echo_state();
}

// Both cancellers through the hooks at 16000 Hz as at 8000 Hz.
TEST(EchoSettings, BothCancellersCleanThroughTheHooksAtBothRates) {
    for (e_echo_canceller kind : {ECHO_CANCELLER_AECM, ECHO_CANCELLER_APM}) {
        for (uint16_t rate : {8000, 16000}) {
            SCOPED_TRACE(std::to_string(kind) + " at " + std::to_string(rate));
            reset_echo_state();
            capture_rig capture;
            capture.param->m_stPcmParam.v_SampleRate = rate;
            ASSERT_TRUE(capture.param->SetupEchoCancellation(true, 3, kind));
            capture.hw->SetupEcho();
            ASSERT_NE(qv_audio_hw::m_aec, nullptr);
            EXPECT_EQ(qv_audio_hw::m_aec->GetCanceller(), kind);
            playback_rig playback(rate);
            std::vector<int16_t> pcm(800);
            for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>((i * 37) % 4000 - 2000);
            for (int k = 0; k < 5; ++k) {
                const double t = 1000.0 + k * 800.0 / rate;  // the card's clock, seconds
                playback.write(pcm.data(), pcm.size());
                playback.callback(800, t);
                capture.callback(pcm.data(), 800, t + 0.002);
                EXPECT_EQ(capture.hw->m_nAecResult, 0);
            }
            // 800 frames per callback: five 160-frame capture frames, ten 10 ms blocks at
            // 8000 Hz and five at 16000 Hz, each paired.
            EXPECT_EQ(capture.frames->load(), 5u * 5u);
            EXPECT_EQ(qv_audio_hw::m_aec->GetStats().v_Paired, 5u * (rate == 8000 ? 10u : 5u));
            EXPECT_EQ(qv_audio_hw::m_aec->GetStats().v_Unpaired, 0u);
            reset_echo_state();
        }
    }
}

}  // namespace
