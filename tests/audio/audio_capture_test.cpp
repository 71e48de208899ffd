// SPDX-License-Identifier: MIT
// The capture side of the hardware stream, driven through OnEvent with crafted buffers, sizes,
// time information and flags; the executor is then run to collect what the host receives.
#include "audio_test_support.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>

using namespace qv::media;
using qv::test::adc_time;
using qv::test::ai_sink;
using qv::test::interleaved;
using qv::test::log_capture;
using qv::test::make_property;
using qv::test::samples_of;
using qv::test::test_sample;

namespace {

// A capture stream that is never opened: the test plays PortAudio's part.
struct capture_rig {
    // The defaults enable all 32 mask bits and pass no map, so a test that names just the channel
    // count gets each input under its own number. The stream id 17 is what the tests later expect
    // in each received entry.
    explicit capture_rig(unsigned channels, uint32_t mask = 0xFFFFFFFFu,
                         std::shared_ptr<t_qv_ch_map> map = nullptr, unsigned channelNo = 0)
        : executor(std::make_shared<qv_executor>()),
          param(std::make_shared<qv_ai_param>(executor, make_property(channels, channelNo),
                                              sink.callback(), mask, std::move(map))),
          hw(std::make_shared<qv_audio_hw>(17, param, 0)) {
        // Sets the host's user pointer to the sink, so a test can check that the callback hands
        // back that same pointer.
        param->m_pUser = &sink;
    }
    // One callback of `frames` frames starting at frame `first` of the test signal.
    int feed(unsigned frames, double adcSeconds, unsigned first = 0, unsigned long flags = 0) {
        // The channel count comes from the parameters, so the buffer's layout matches what the
        // stream reads. Passing the running frame count as `first` makes successive callbacks one
        // continuous signal.
        std::vector<short> buf = interleaved(frames, param->m_stPcmParam.v_Channels, first);
        PaStreamCallbackTimeInfo t = adc_time(adcSeconds);
        return hw->OnEvent(buf.data(), nullptr, frames, &t, flags);
    }
    // Runs the work OnEvent posted and returns the sink's entries. They add up over the life of
    // the rig: a second call returns the earlier entries as well, so tests index past those they
    // have already checked.
    std::vector<ai_sink::entry> collect() {
        executor->Drain();
        return sink.snapshot();
    }

    // The order of these members matters: they are initialised in this order, and `param` needs
    // both the sink's callback and the executor, while `hw` needs `param`. Destruction runs the
    // other way, so the sink outlives those that refer to it.
    ai_sink sink;
    std::shared_ptr<qv_executor> executor;
    std::shared_ptr<qv_ai_param> param;
    std::shared_ptr<qv_audio_hw> hw;
};

// The samples one input channel should carry, counted in frames from the start of the test signal.
// Block b of an unbroken signal is therefore channel_of(b * 160, 160, channel).
std::vector<short> channel_of(unsigned first, unsigned frames, unsigned channel) {
    std::vector<short> v(frames);
    for (unsigned k = 0; k < frames; ++k) v[k] = test_sample(first + k, channel);
    return v;
}

}  // namespace

// 800 frames make 5 blocks of 160, and two enabled channels make 10 entries, ordered by block and
// then by channel. Both channels of a block share one sequence number and one stamp; the stamps
// step by 20000 us, the length of 160 frames at 8000 Hz.
TEST(AudioCapture, AFullBufferYieldsFiveStampedBlocksPerChannel) {
    capture_rig rig(2, 0x3u, nullptr);
    ASSERT_EQ(rig.feed(800, 10.0), 0);
    EXPECT_EQ(rig.hw->m_nPending, 0u);
    auto got = rig.collect();
    ASSERT_EQ(got.size(), 10u);
    for (unsigned b = 0; b < 5; ++b) {
        for (unsigned c = 0; c < 2; ++c) {
            SCOPED_TRACE(testing::Message() << "block " << b << " channel " << c);
            const auto& e = got[b * 2 + c];
            EXPECT_EQ(e.id, 17);
            EXPECT_EQ(e.user, &rig.sink);
            const t_media_frame_info& i = *e.frame->m_spInfo;
            EXPECT_EQ(i.v_TimeStamp, 10000000u + b * 20000u);
            EXPECT_EQ(i.v_Sequence, b + 1);
            EXPECT_EQ(i.v_Channel, c);
            EXPECT_EQ(i.v_MediaType, 4u);
            EXPECT_EQ(i.v_FrameFormat, 6u);
            EXPECT_EQ(i.v_Width, 0u);
            EXPECT_EQ(i.v_Height, 0u);
            EXPECT_EQ(i.v_FormatParam[2], 2u);
            // The length is in bytes: 160 samples of 2 bytes.
            EXPECT_EQ(e.frame->m_spFrame->m_nLength, 320u);
            EXPECT_EQ(samples_of(*e.frame), channel_of(b * 160, 160, c));
        }
    }
}

TEST(AudioCapture, PartialBuffersAreStagedAndStampedWithTheLastAppend) {
    capture_rig rig(2, 0x3u);
    // 100 frames: staged.
    rig.feed(100, 1.0, 0);
    EXPECT_EQ(rig.hw->m_nPending, 100u);
    EXPECT_TRUE(rig.collect().empty());
    // 20 more: still short of a block; the staged block now carries this callback's time.
    rig.feed(20, 2.0, 100);
    EXPECT_EQ(rig.hw->m_nPending, 120u);
    EXPECT_TRUE(rig.collect().empty());
    // 100 more: one block of 160 completes (stamped 2.0 s), 60 frames wait.
    rig.feed(100, 3.0, 120);
    // The staged 120 frames take 40 of the new 100 to fill the block, and 60 stay. The block keeps
    // 2.0 s because its stamp was set by the last append that left it incomplete, not by the
    // callback that completes it.
    EXPECT_EQ(rig.hw->m_nPending, 60u);
    auto got = rig.collect();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].frame->m_spInfo->v_TimeStamp, 2000000u);
    EXPECT_EQ(got[0].frame->m_spInfo->v_Sequence, 1u);
    EXPECT_EQ(samples_of(*got[0].frame), channel_of(0, 160, 0));
    EXPECT_EQ(samples_of(*got[1].frame), channel_of(0, 160, 1));
    // 840 more: completes the staged block (stamped 3.0 s), then 740 frames: four blocks from
    // 4.0 s on and 100 frames staged.
    rig.feed(840, 4.0, 220);
    EXPECT_EQ(rig.hw->m_nPending, 100u);
    got = rig.collect();
    // The two entries collected before plus five blocks on two channels, hence the offset of 2 in
    // the indexes below.
    ASSERT_EQ(got.size(), 12u);
    // The first whole block cut straight from the new buffer is stamped 4.0 s, although it starts
    // 100 frames into that buffer; the later ones step 20 ms from there.
    const uint64_t stamps[] = {3000000, 4000000, 4020000, 4040000, 4060000};
    for (unsigned b = 0; b < 5; ++b) {
        SCOPED_TRACE(b);
        const auto& f = *got[2 + b * 2].frame;
        EXPECT_EQ(f.m_spInfo->v_TimeStamp, stamps[b]);
        EXPECT_EQ(f.m_spInfo->v_Sequence, b + 2);
        EXPECT_EQ(samples_of(f), channel_of(160 + b * 160, 160, 0));
        EXPECT_EQ(samples_of(*got[3 + b * 2].frame), channel_of(160 + b * 160, 160, 1));
    }
}

TEST(AudioCapture, MapAndMaskRouteEachInputChannel) {
    using route = std::pair<unsigned, unsigned>;  // (input, output)
    // The mask is tested against the output number, not the input. With {0, 3} and mask 0x1
    // nothing arrives, since bit 3 is clear. An input with map entries goes to those outputs
    // alone, so it needs an identity entry to keep its own number too; an input without entries
    // keeps its number.
    struct {
        const char* name;
        unsigned channels;
        std::vector<route> map;
        uint32_t mask;
        std::vector<route> expected;  // per block, in posting order
    } cases[] = {
        {"no map", 2, {}, 0x3u, {{0, 0}, {1, 1}}},
        {"no map, bit 0 clear", 2, {}, 0x2u, {{1, 1}}},
        {"one input to two outputs", 2, {{0, 2}, {0, 5}}, (1u << 1) | (1u << 2) | (1u << 5),
         {{0, 2}, {0, 5}, {1, 1}}},
        {"mapped output disabled", 1, {{0, 3}}, 0x1u, {}},
        {"mask 0", 2, {}, 0u, {}},
        {"duplicate entry posts twice", 1, {{0, 1}, {0, 1}}, 0x2u, {{0, 1}, {0, 1}}},
        {"identity entry and a second output", 1, {{0, 0}, {0, 4}}, 0x11u, {{0, 0}, {0, 4}}},
        {"two inputs to one output", 3, {{0, 6}, {2, 6}}, 0x42u, {{0, 6}, {1, 1}, {2, 6}}},
        {"empty map object", 2, {}, 0x3u, {{0, 0}, {1, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<t_qv_ch_map> map;
        // Both "no map" and "empty map object" have an empty route list, so the name alone decides
        // whether a map object is made. Renaming that case here or in the table would turn it into
        // a second null-map case.
        if (!c.map.empty() || std::string(c.name) == "empty map object") {
            map = std::make_shared<t_qv_ch_map>();
            for (const auto& r : c.map) map->emplace(r.first, r.second);
        }
        capture_rig rig(c.channels, c.mask, map);
        rig.feed(320, 1.0);  // two blocks
        auto got = rig.collect();
        EXPECT_EQ(rig.hw->m_nFrameSeq, 2u);  // the sequence steps per block, frames or not
        // For the cases that expect no routes this asserts that nothing arrived, and the inner
        // loop below then has nothing to compare.
        ASSERT_EQ(got.size(), c.expected.size() * 2);
        for (unsigned b = 0; b < 2; ++b) {
            for (std::size_t j = 0; j < c.expected.size(); ++j) {
                const auto& f = *got[b * c.expected.size() + j].frame;
                EXPECT_EQ(f.m_spInfo->v_Channel, c.expected[j].second);
                EXPECT_EQ(f.m_spInfo->v_Sequence, b + 1);
                EXPECT_EQ(samples_of(f), channel_of(b * 160, 160, c.expected[j].first));
            }
        }
    }
}

// Both blocks are collected after the changes, yet the first still arrives on channel 0: the
// routing is settled in the callback, not at delivery. In the second block input 0 moves to output
// 9 and leaves output 0, whose mask bit is still set.
TEST(AudioCapture, MaskAndMapChangesReachTheNextBlock) {
    capture_rig rig(2, 0x1u);
    rig.feed(160, 1.0);
    rig.param->EnableCh(1);
    rig.param->SetupMap(0, 9, false);
    rig.param->EnableCh(9);
    rig.feed(160, 2.0, 160);
    auto got = rig.collect();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].frame->m_spInfo->v_Channel, 0u);
    EXPECT_EQ(got[1].frame->m_spInfo->v_Channel, 9u);
    EXPECT_EQ(got[2].frame->m_spInfo->v_Channel, 1u);
}

TEST(AudioCapture, OddBufferAddressIsRefusedAfterTheStatistics) {
    log_capture logs;
    capture_rig rig(1);
    // One sample more than the callback reads: from the odd address, 800 samples end at byte 1601
    // of 1602.
    std::vector<short> buf(801);
    const char* odd = reinterpret_cast<const char*>(buf.data()) + 1;
    PaStreamCallbackTimeInfo t = adc_time(1.0);
    // The overflow flag is passed on purpose: its counter staying at 0 shows that the call returns
    // before the flags are counted.
    EXPECT_EQ(rig.hw->OnEvent(odd, nullptr, 800, &t, paInputOverflow), -1);
    EXPECT_EQ(logs.count(300, "OnEvent", "PA data buffer error"), 1u);
    EXPECT_EQ(rig.hw->m_nMaxFrames, 800u);            // statistics ran
    EXPECT_EQ(rig.hw->m_nLastAdcTimeUs, 1000000u);
    EXPECT_EQ(rig.hw->m_nOverflowCount, 0u);          // flags did not
    EXPECT_EQ(rig.hw->m_nFrameSeq, 0u);
    EXPECT_TRUE(rig.collect().empty());
}

TEST(AudioCapture, StatisticsAndTheirPeriodicLine) {
    log_capture logs;
    // The last argument is the channel number that the line prints as CH.07. The times used below
    // are exact binary fractions, so the intervals come out as whole microseconds without
    // rounding.
    capture_rig rig(1, 0x1u, nullptr, 7);
    rig.feed(800, 1.0, 0, paInputOverflow);
    EXPECT_EQ(logs.count(400, "OnEvent", "AFRAME"), 0u);  // never at the first callback
    rig.feed(160, 1.125, 0, paInputUnderflow | paInputOverflow);
    rig.feed(400, 1.15625, 0, 0);
    EXPECT_EQ(logs.count(400, "OnEvent", "AFRAME"), 0u);
    // Make the last line 500 ticks old; the next callback prints.
    rig.hw->m_nLastStatsTick -= 500;
    rig.feed(800, 1.28125, 0, paInputUnderflow);
    // The sizes and intervals are tracked apart: the smallest callback, 160 frames, came after
    // 125000 us, while the shortest interval, 31250 us, belongs to the one of 400. The underflow
    // count of 2 includes the callback that prints the line.
    EXPECT_EQ(logs.count(400, "OnEvent", "AFRAME CH.07 MAX:800/125000 MIN:160/31250 OF:2 UF:2"), 1u);
    rig.feed(800, 1.40625, 0, 0);
    EXPECT_EQ(logs.count(400, "OnEvent", "AFRAME"), 1u);  // not again within 5 s
    rig.collect();
}

// A negative or NaN time has no defined conversion to an unsigned integer, so it must be caught
// before the cast. The audio is still delivered, with stamp 0.
TEST(AudioCapture, UnusableAdcTimesGiveZeroStamps) {
    capture_rig rig(1, 0x1u);
    const double times[] = {-5.0, std::numeric_limits<double>::quiet_NaN(), 0.0};
    for (double t : times) rig.feed(160, t);
    std::vector<short> buf = interleaved(160, 1);
    // Calls OnEvent directly because feed() passes a time record on each call.
    rig.hw->OnEvent(buf.data(), nullptr, 160, nullptr, 0);  // no time record at all
    auto got = rig.collect();
    ASSERT_EQ(got.size(), 4u);
    for (const auto& e : got) EXPECT_EQ(e.frame->m_spInfo->v_TimeStamp, 0u);
}

// Each stream gets two blocks. The second call to the throwing host shows that one failure does
// not stop later frames, and no exception may leave Drain(), which would end the executor's run.
// An empty std::function throws std::bad_function_call when called, so it takes the same path.
TEST(AudioCapture, HostCallbackFailuresAreLoggedAndDropped) {
    log_capture logs;
    auto executor = std::make_shared<qv_executor>();
    int calls = 0;
    auto throwing = std::make_shared<qv_ai_param>(
        executor, make_property(1),
        [&calls](int, std::shared_ptr<qv_ai_frame>, void*) -> int {
            ++calls;
            throw std::runtime_error("host failed");
        },
        0x1u, nullptr);
    auto empty = std::make_shared<qv_ai_param>(executor, make_property(1), nullptr, 0x1u, nullptr);
    std::vector<short> buf = interleaved(320, 1);
    PaStreamCallbackTimeInfo t = adc_time(1.0);
    qv_audio_hw a(1, throwing, 0);
    qv_audio_hw b(2, empty, 0);
    a.OnEvent(buf.data(), nullptr, 320, &t, 0);
    b.OnEvent(buf.data(), nullptr, 320, &t, 0);
    EXPECT_NO_THROW(executor->Drain());
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(logs.count(300, "PostFrame", "exception host failed"), 2u);
    EXPECT_EQ(logs.count(300, "PostFrame", "exception bad_function_call"), 2u);
}

// The stream and the test's reference to its parameters are gone before the posted work runs, so
// that work must itself own what it uses. The sink and the executor stay outside the inner scope
// because the delivery still needs them.
TEST(AudioCapture, FramesKeepTheirParametersAliveUntilDelivered) {
    ai_sink sink;
    auto executor = std::make_shared<qv_executor>();
    {
        auto param = std::make_shared<qv_ai_param>(executor, make_property(1), sink.callback(),
                                                   0x1u, nullptr);
        qv_audio_hw hw(3, param, 0);
        std::vector<short> buf = interleaved(160, 1);
        PaStreamCallbackTimeInfo t = adc_time(1.0);
        hw.OnEvent(buf.data(), nullptr, 160, &t, 0);
    }  // stream and host references gone
    executor->Drain();
    EXPECT_EQ(sink.count.load(), 1u);
}

// A host whose executor stalls: at most 2 s of frames (100 blocks) wait on it; later blocks are
// dropped whole, counted and logged once per second, and their sequence numbers are used up, so
// the host sees the gap once the executor runs again.
TEST(AudioCapture, FramesInFlightAreBoundedWhileTheExecutorStalls) {
    struct {
        const char* name;
        unsigned channels;
        uint32_t mask;
        bool map;
        // Frames posted per block: with the map, input 0 goes to outputs 2 and 5 and input 1 keeps
        // output 1, which makes 3.
        unsigned perBlock;
    } cases[] = {
        {"mono", 1, 0x1u, false, 1},
        {"stereo through a map to three outputs", 2, (1u << 1) | (1u << 2) | (1u << 5), true, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_capture logs;
        std::shared_ptr<t_qv_ch_map> map;
        if (c.map) {
            map = std::make_shared<t_qv_ch_map>();
            map->emplace(0u, 2u);
            map->emplace(0u, 5u);
        }
        capture_rig rig(c.channels, c.mask, map);
        rig.sink.keep = 0;
        // Nothing drains the executor in this loop, so each accepted block stays in flight.
        for (unsigned cb = 0; cb < 30; ++cb) ASSERT_EQ(rig.feed(800, 1.0 + cb * 0.1, cb * 800), 0);  // 150 blocks
        t_audio_hw_stats st = rig.hw->GetStats();
        // The bound counts blocks, not frames: the mapped stereo case holds 300 frames where mono
        // holds 100.
        EXPECT_EQ(st.v_CaptureFramesInFlight, 100u * c.perBlock);
        EXPECT_EQ(st.v_CaptureDroppedBlocks, 50u);
        EXPECT_EQ(st.v_CaptureDroppedFrames, 50u * c.perBlock);
        // The drops come in the last ten callbacks, fed without a pause, so they share one line,
        // which names the first dropped block.
        EXPECT_EQ(logs.count(400, "OnEvent", "executor stalled"), 1u);
        EXPECT_EQ(logs.count(400, "OnEvent", "block 101 dropped"), 1u);

        // The executor runs again: the 100 waiting blocks arrive, then the next callback's five
        // blocks, numbered after the 50 dropped ones.
        std::vector<uint32_t> seqs;
        // Replaced while 100 blocks are still waiting. They reach the new callback too, because it
        // is looked up at delivery and not when a block is posted.
        rig.param->m_fnCallback = [&seqs](int, std::shared_ptr<qv_ai_frame> f, void*) {
            seqs.push_back(f->m_spInfo->v_Sequence);
            return 0;
        };
        rig.executor->Drain();
        EXPECT_EQ(rig.hw->GetStats().v_CaptureFramesInFlight, 0u);
        ASSERT_EQ(rig.feed(800, 4.0, 30 * 800), 0);
        rig.executor->Drain();
        ASSERT_EQ(seqs.size(), 105u * c.perBlock);
        EXPECT_EQ(seqs[100 * c.perBlock - 1], 100u);
        EXPECT_EQ(seqs[100 * c.perBlock], 151u);
        // The count is a running total: draining made room, so the five new blocks added no drops.
        EXPECT_EQ(rig.hw->GetStats().v_CaptureDroppedBlocks, 50u);
    }
}

// A frame held by the host, or only its record held by a codec's output frame, is never reused
// while anything still refers to it; frames come back to the pool once released.
TEST(AudioCapture, PooledFramesAreReusedOnlyWhenReleased) {
    capture_rig rig(1, 0x1u);
    rig.sink.keep = 0;
    std::vector<std::shared_ptr<qv_ai_frame>> held;
    std::shared_ptr<t_media_frame_info> record;
    std::shared_ptr<qv_frame> payload;
    // Keeps three kinds of reference: just the record of block 1, just the payload of block 2, and
    // the whole frames of blocks 3 to 5. The other frames are released when the callback returns
    // and can go round again.
    rig.param->m_fnCallback = [&](int, std::shared_ptr<qv_ai_frame> f, void*) {
        if (!record) {
            record = f->m_spInfo;
        } else if (!payload) {
            payload = f->m_spFrame;
        } else if (held.size() < 3) {
            held.push_back(std::move(f));
        }
        return 0;
    };
    for (unsigned cb = 0; cb < 400; ++cb) {  // 2000 blocks: the pools go round many times
        ASSERT_EQ(rig.feed(800, 1.0 + cb * 0.1, cb * 800), 0);
        rig.executor->Drain();
    }
    // Had the record gone back to the pool while held, a later block would have overwritten its
    // sequence number.
    EXPECT_EQ(record->v_Sequence, 1u);
    EXPECT_EQ(record->v_Channel, 0u);
    // The first whole frame held is block 3, whose samples start at frame 320 of the signal.
    EXPECT_EQ(samples_of(*held[0]), channel_of(2 * 160, 160, 0));
    const short* p = reinterpret_cast<const short*>(payload->m_spBuffer.get());
    EXPECT_EQ(std::vector<short>(p, p + 160), channel_of(160, 160, 0));
    for (unsigned i = 0; i < held.size(); ++i) {
        EXPECT_EQ(held[i]->m_spInfo->v_Sequence, 3u + i);
        EXPECT_EQ(samples_of(*held[i]), channel_of((2 + i) * 160, 160, 0));
    }
    // The few references held do not run the pools dry, so 2000 blocks pass without a miss.
    EXPECT_EQ(rig.hw->GetStats().v_PoolMisses, 0u);
}
