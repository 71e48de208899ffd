// The playback side of the hardware stream: Write, draining, silence, output flags, idle
// counting and the end-of-playback event, driven through OnEvent.
#include "audio_test_support.h"
#include "support/log_capture.h"

#include "audio/audio_hw_queue.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace qv::media;
using qv::test::ao_sink;
using qv::test::log_capture;
using qv::test::make_pcm;
using qv::test::make_property;

namespace {

struct playback_rig {
    explicit playback_rig(unsigned channels = 1, unsigned rate = 8000)
        : executor(std::make_shared<qv_executor>()),
          param(std::make_shared<qv_ao_param>(executor, make_pcm(rate, channels), make_property(1),
                                              sink.callback())),
          hw(std::make_shared<qv_audio_hw>(23, param, 0)) {}

    // One callback of `frames` frames; returns the buffer PortAudio would play.
    std::vector<short> pull(unsigned frames = 800, unsigned long flags = 0) {
        const unsigned ch = param->m_stPcmParam.v_Channels;
        std::vector<short> out(static_cast<std::size_t>(frames) * (ch ? ch : 1), 0x5555);
        EXPECT_EQ(hw->OnEvent(nullptr, out.data(), frames, nullptr, flags), 0);
        return out;
    }
    int write(std::size_t bytes, short first = 1) {
        std::vector<short> pcm((bytes + 1) / 2);
        for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<short>(first + i);
        return hw->Write(pcm.data(), static_cast<unsigned>(bytes));
    }
    std::size_t events() {
        executor->Drain();
        return sink.count.load();
    }

    ao_sink sink;
    std::shared_ptr<qv_executor> executor;
    std::shared_ptr<qv_ao_param> param;
    std::shared_ptr<qv_audio_hw> hw;
};

}  // namespace

TEST(AudioPlayback, WriteQueuesAndReportsTheBytes) {
    playback_rig rig;
    EXPECT_EQ(rig.write(1000), 1000);
    EXPECT_EQ(rig.write(0), 0);
    EXPECT_EQ(rig.hw->Write(nullptr, 4), -1);
    EXPECT_EQ(rig.hw->m_aoQueue->Size(), 1000u);

    log_capture logs;
    auto executor = std::make_shared<qv_executor>();
    qv_audio_hw capture(1, std::make_shared<qv_ai_param>(executor, make_property(1), nullptr, 1u, nullptr), 0);
    EXPECT_EQ(capture.Write("abcd", 4), -1);
    EXPECT_EQ(logs.count(300, "Write", "NOT SUPPORTED"), 1u);
}

TEST(AudioPlayback, ShortQueueIsFilledWithSilence) {
    playback_rig rig;
    rig.write(1000);  // 500 samples
    auto out = rig.pull(800);
    for (unsigned i = 0; i < 500; ++i) ASSERT_EQ(out[i], static_cast<short>(1 + i)) << i;
    for (unsigned i = 500; i < 800; ++i) ASSERT_EQ(out[i], 0) << i;
    EXPECT_TRUE(rig.hw->m_bPlaying.load());
    EXPECT_EQ(rig.hw->m_nIdleCount, 0u);  // not an empty callback
    // Nothing left: the next buffer is all silence.
    out = rig.pull(800);
    for (short s : out) ASSERT_EQ(s, 0);
}

TEST(AudioPlayback, EndOfPlaybackEventRules) {
    // Steps: 'w' writes 320 bytes (the next callback plays them), 'z' writes 0 bytes, 'c' is one callback of 800 frames.
    // `events` is the number of events posted after all steps.
    struct {
        const char* name;
        const char* steps;
        std::size_t events;
    } cases[] = {
        {"never written", "cccccccccccccccccccc", 0},
        {"fifth empty callback after data", "wcccccc", 1},
        {"four empty callbacks are not enough", "wccccc", 0},
        {"nothing more until data plays again", "wcccccccccccccccc", 1},
        {"idle count survives data", "wccccwccc", 1},
        {"idle count survives data, one short", "wccccwcc", 0},
        {"zero-byte write clears playing", "wczcccccccc", 0},
        {"two stretches of audio", "wccccccwcccccc", 2},
        {"write before the event restarts counting from idle", "wcccwcc", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        playback_rig rig;
        for (const char* s = c.steps; *s; ++s) {
            if (*s == 'w') rig.write(320);
            if (*s == 'z') rig.write(0);
            if (*s == 'c') rig.pull();
        }
        EXPECT_EQ(rig.events(), c.events);
    }
}

TEST(AudioPlayback, EventFrameIsTheSameCommandFrameEveryTime) {
    playback_rig rig;
    int user = 0;
    rig.param->m_pUser = &user;
    int seenId = 0;
    void* seenUser = nullptr;
    rig.param->m_fnCallback = [&](int id, std::shared_ptr<qv_ao_frame> f, void* u) {
        seenId = id;
        seenUser = u;
        rig.sink.frames.push_back(std::move(f));
        return 0;
    };
    for (int round = 0; round < 2; ++round) {
        rig.write(320);
        for (int i = 0; i < 6; ++i) rig.pull();
    }
    rig.executor->Drain();
    ASSERT_EQ(rig.sink.frames.size(), 2u);
    EXPECT_EQ(rig.sink.frames[0], rig.sink.frames[1]);
    EXPECT_EQ(seenId, 23);
    EXPECT_EQ(seenUser, &user);
    const qv_ao_frame& f = *rig.sink.frames[0];
    EXPECT_FALSE(f.m_spFrame);
    EXPECT_EQ(f.m_spInfo->v_Command, MEDIA_FRAME_COMMAND_DRAINED);
    EXPECT_EQ(f.m_spInfo->v_Channel, 0u);
    EXPECT_EQ(f.m_spInfo->v_MediaType, 4u);
    EXPECT_EQ(f.m_spInfo->v_Width, 1280u);
    EXPECT_EQ(f.m_spInfo->v_Height, 720u);
}

TEST(AudioPlayback, EmptyEventCallbackIsLoggedNotThrown) {
    log_capture logs;
    playback_rig rig;
    rig.param->m_fnCallback = nullptr;
    rig.write(320);
    for (int i = 0; i < 6; ++i) rig.pull();
    EXPECT_NO_THROW(rig.executor->Drain());
    EXPECT_EQ(logs.count(300, "OnEvent", "exception bad_function_call"), 1u);
}

TEST(AudioPlayback, OutputFlagsAreLogged) {
    struct {
        unsigned long flags;
        bool data;
        bool logged;
    } cases[] = {
        {paOutputUnderflow, true, true}, {paOutputOverflow, false, true},
        {paPrimingOutput, true, true},   {paInputUnderflow, true, false},
        {paInputOverflow, false, false}, {0, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        log_capture logs;
        playback_rig rig;
        if (c.data) rig.write(100);
        rig.pull(800, c.flags);
        char text[32];
        std::snprintf(text, sizeof(text), "AO Flag 0x%02X", static_cast<unsigned>(c.flags));
        EXPECT_EQ(logs.count(400, "OnEvent", text), c.logged ? 1u : 0u);
        EXPECT_EQ(logs.count(400, "OnEvent", "AO Flag"), c.logged ? 1u : 0u);
    }
}

TEST(AudioPlayback, EmptyCallbackClearsTheFarEndFlag) {
    playback_rig rig;
    qv_audio_hw::m_bDealAoEchoFlag = true;
    rig.write(320);
    rig.pull();  // played: the flag belongs to the echo hook, which this build leaves alone
    EXPECT_TRUE(qv_audio_hw::m_bDealAoEchoFlag.load());
    rig.pull();  // nothing to play
    EXPECT_FALSE(qv_audio_hw::m_bDealAoEchoFlag.load());
}

TEST(AudioPlayback, MultiChannelBufferIsFilledCompletely) {
    for (unsigned channels : {2u, 3u}) {
        SCOPED_TRACE(channels);
        playback_rig rig(channels);
        rig.write(600);  // 300 samples
        auto out = rig.pull(400);
        ASSERT_EQ(out.size(), 400u * channels);
        for (unsigned k = 0; k < 400; ++k) {
            const short want = k < 300 ? static_cast<short>(1 + k) : 0;
            for (unsigned c = 0; c < channels; ++c) ASSERT_EQ(out[k * channels + c], want) << k;
        }
        out = rig.pull(400);  // silence over the whole buffer too
        for (short s : out) ASSERT_EQ(s, 0);
    }
}
