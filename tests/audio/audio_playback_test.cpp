// SPDX-License-Identifier: MIT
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
    // Steps: 'w' writes 320 bytes (the next callback plays them), 'z' writes 0 bytes, 'r' is a
    // write refused for its size (beyond the 10 s bound), 'c' is one callback of 800 frames.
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
        {"a refused write changes nothing", "wcrccccc", 1},
        {"a refused write does not start the count", "rcccccccc", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        playback_rig rig;
        for (const char* s = c.steps; *s; ++s) {
            if (*s == 'w') rig.write(320);
            if (*s == 'z') rig.write(0);
            if (*s == 'r') {
                EXPECT_EQ(rig.write(200000), -1);
            }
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

// A write that is not a whole number of samples is refused whole, so that what is queued, and
// everything written after it, keeps its sample boundaries (a 321-byte write used to shift every
// later sample by one byte).
TEST(AudioPlayback, PartialSampleWritesAreRefusedWhole) {
    struct {
        unsigned bytes;
        int result;
    } cases[] = {{0, 0}, {1, -1}, {2, 2}, {3, -1}, {320, 320}, {321, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        playback_rig rig;
        ASSERT_EQ(rig.write(4, 100), 4);  // two samples queued before
        EXPECT_EQ(rig.write(c.bytes, 200), c.result);
        ASSERT_EQ(rig.write(4, 300), 4);  // and two after
        auto out = rig.pull(200);
        std::vector<short> want = {100, 101};
        if (c.result > 0) {
            for (unsigned i = 0; i < c.bytes / 2; ++i) want.push_back(static_cast<short>(200 + i));
        }
        want.push_back(300);
        want.push_back(301);
        out.resize(want.size());
        EXPECT_EQ(out, want);
        const t_audio_hw_stats st = rig.hw->GetStats();
        EXPECT_EQ(st.v_PlaybackRefusedWrites, c.result < 0 ? 1u : 0u);
        EXPECT_EQ(st.v_PlaybackRefusedBytes, c.result < 0 ? c.bytes : 0u);
    }
}

TEST(AudioPlayback, RefusalsAreLoggedAtMostOncePerSecond) {
    log_capture logs;
    playback_rig rig;
    rig.param->m_nPlaybackBoundMs = 100;  // 1600 bytes
    for (int i = 0; i < 50; ++i) EXPECT_EQ(rig.write(321), -1);
    EXPECT_EQ(rig.write(1600), 1600);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(rig.write(2), -1);
    EXPECT_EQ(logs.count(300, "Write", "Error: refused 321 bytes: not a whole number of 2-byte frames"), 1u);
    EXPECT_EQ(logs.count(300, "Write", "Error: playback queue full: refused 2 bytes (1600 of 1600 queued"), 1u);
    EXPECT_EQ(logs.lines().size(), 2u);
    EXPECT_EQ(rig.hw->GetStats().v_PlaybackRefusedWrites, 100u);
}

// The bound: m_nPlaybackBoundMs of audio at the stream's rate (10 s by default), read when the
// ring is made; a write that does not fit is refused whole and leaves the queue as it was; room
// freed by playing is usable again.
TEST(AudioPlayback, QueueIsBoundedByThePlaybackParameters) {
    struct {
        const char* name;
        unsigned rate;
        uint32_t boundMs;
        std::size_t bytes;
    } cases[] = {
        {"default, 8 kHz", 8000, 10000, 160000},
        {"default, 16 kHz", 16000, 10000, 320000},
        {"100 ms", 8000, 100, 1600},
        {"0 ms: one sample", 8000, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        playback_rig rig(1, c.rate);
        rig.param->m_nPlaybackBoundMs = c.boundMs;
        ASSERT_EQ(rig.write(c.bytes), static_cast<int>(c.bytes));
        EXPECT_EQ(rig.write(2), -1);
        EXPECT_EQ(rig.write(c.bytes), -1);
        t_audio_hw_stats st = rig.hw->GetStats();
        EXPECT_EQ(st.v_PlaybackBoundBytes, c.bytes);
        EXPECT_EQ(st.v_PlaybackQueuedBytes, c.bytes);
        rig.param->m_nPlaybackBoundMs = 60000;  // read once: the ring is made
        EXPECT_EQ(rig.write(2), -1);
        rig.pull(1);  // one sample played
        EXPECT_EQ(rig.write(2, 7), 2);
        EXPECT_EQ(rig.write(2), -1);
        st = rig.hw->GetStats();
        EXPECT_EQ(st.v_PlaybackQueuedBytes, c.bytes);
        EXPECT_EQ(st.v_PlaybackRefusedWrites, 4u);
    }
    // Tens of megabytes written while nothing plays take no more than the bound.
    playback_rig rig;
    std::vector<short> chunk(32768, 5);
    int accepted = 0;
    for (int i = 0; i < 1024; ++i) accepted += rig.hw->Write(chunk.data(), 65536) > 0 ? 1 : 0;
    EXPECT_EQ(accepted, 2);  // 131072 of 160000 bytes
    EXPECT_EQ(rig.hw->GetStats().v_PlaybackQueuedBytes, 131072u);
}

// The ring wraps around its end without losing, reordering or splitting a sample.
TEST(AudioPlayback, RingKeepsOrderAcrossItsEnd) {
    playback_rig rig;
    rig.param->m_nPlaybackBoundMs = 10;  // 80 samples
    short next = 1, expect = 1;
    for (int round = 0; round < 40; ++round) {
        const unsigned samples = 13 + (round * 7) % 50;
        ASSERT_EQ(rig.write(samples * 2, next), static_cast<int>(samples * 2)) << round;
        next = static_cast<short>(next + samples);
        const auto out = rig.pull(samples);
        for (unsigned i = 0; i < samples; ++i) ASSERT_EQ(out[i], expect++) << round << " " << i;
    }
    EXPECT_EQ(rig.hw->GetStats().v_PlaybackQueuedBytes, 0u);
}

// A stalled executor does not pile up end-of-playback events: at most eight wait on it, the rest
// are dropped, counted and logged at most once per second.
TEST(AudioPlayback, EndOfPlaybackEventsWaitingOnAStalledExecutorAreBounded) {
    log_capture logs;
    playback_rig rig;
    for (int round = 0; round < 20; ++round) {
        rig.write(320);
        for (int i = 0; i < 6; ++i) rig.pull();
    }
    EXPECT_EQ(rig.hw->GetStats().v_PlaybackDroppedEvents, 12u);
    EXPECT_EQ(logs.count(400, "OnEvent", "AO executor stalled: end-of-playback event dropped (1 dropped)"), 1u);
    EXPECT_EQ(logs.count(400, "OnEvent", "AO executor stalled"), 1u);
    EXPECT_EQ(rig.events(), 8u);
    // Once the executor runs again, events flow as before.
    rig.write(320);
    for (int i = 0; i < 6; ++i) rig.pull();
    EXPECT_EQ(rig.events(), 9u);
}
