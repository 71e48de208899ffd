// SPDX-License-Identifier: MIT
// End to end: real PortAudio streams on the virtual ALSA card (tests/audio/qv_test_asound.conf).
// Its callbacks run unpaced; capture returns the samples of the capture file and playback
// writes to the playback file.
#include "audio_test_support.h"
#include "support/log_capture.h"

#include <qv/media/qv_audio_input.h>
#include <qv/media/qv_audio_output.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace qv::media;
using qv::test::ai_sink;
using qv::test::ao_sink;
using qv::test::card;
using qv::test::interleaved;
using qv::test::log_capture;
using qv::test::make_pcm;
using qv::test::make_property;
using qv::test::samples_of;
using qv::test::test_sample;

namespace {

// An upper limit, not a delay: RunUntil returns as soon as its condition holds, so the full time
// passes just in a failing run.
constexpr auto kWait = std::chrono::seconds(20);

}  // namespace

TEST(AudioDevice, CaptureArrivesDeinterleavedThroughMapAndMask) {
    ASSERT_TRUE(card().ok());
    constexpr unsigned kBlocks = 40;  // eight callbacks of 800 frames
    card().set_capture(interleaved(kBlocks * 160, 2));

    ai_sink sink;
    // Frames past this number are counted but not stored. The callbacks may deliver more than 120
    // before Close, and the size check below needs exactly the first 120.
    sink.keep = kBlocks * 3;
    auto executor = std::make_shared<qv_executor>();
    auto map = std::make_shared<t_qv_ch_map>();
    map->emplace(0u, 2u);
    // The same key twice: the map holds several outputs for one input, so input 0 is sent to both
    // 2 and 5.
    map->emplace(0u, 5u);
    // The mask applies to output channels. Input 1 has no entry in the map and so keeps its own
    // number, which is why bit 1 is set beside 2 and 5.
    auto param = std::make_shared<qv_ai_param>(executor, make_property(2, 3), sink.callback(),
                                               (1u << 1) | (1u << 2) | (1u << 5), map);
    auto dev = std::make_shared<qv_ai_device>(param, 12, card().capture_device());
    ASSERT_EQ(dev->Open(), 1);
    EXPECT_EQ(dev->m_spAudioHw->IsActive(), 1);
    // The executor has no threads, so the sink's callbacks run here, on the test's thread.
    const bool enough = executor->RunUntil([&] { return sink.count.load() >= kBlocks * 3; }, kWait);
    EXPECT_EQ(dev->Close(false), 1);
    executor->Shutdown();
    // Checked after Close and Shutdown, because a failed ASSERT leaves the function at once and
    // would otherwise do so with the stream still running.
    ASSERT_TRUE(enough);

    // Per block: input 0 to outputs 2 and 5, input 1 to output 1, one sequence number.
    auto got = sink.snapshot();
    ASSERT_EQ(got.size(), kBlocks * 3);
    const unsigned outputs[] = {2, 5, 1};
    const unsigned inputs[] = {0, 0, 1};
    for (unsigned b = 0; b < kBlocks; ++b) {
        for (unsigned j = 0; j < 3; ++j) {
            SCOPED_TRACE(testing::Message() << "block " << b << " frame " << j);
            // Frames come in groups of three per block, in the order of outputs[]. Block 1, frame
            // 2 is got[5]: output 1 with input 1's samples from 160 on.
            const auto& e = got[b * 3 + j];
            EXPECT_EQ(e.id, 12);
            EXPECT_EQ(e.frame->m_spInfo->v_Sequence, b + 1);
            EXPECT_EQ(e.frame->m_spInfo->v_Channel, outputs[j]);
            std::vector<short> want(160);
            for (unsigned k = 0; k < 160; ++k) want[k] = test_sample(b * 160 + k, inputs[j]);
            ASSERT_EQ(samples_of(*e.frame), want);
        }
        if (b > 0) {
            // Stamps grow by one block within a callback.
            const uint64_t prev = got[(b - 1) * 3].frame->m_spInfo->v_TimeStamp;
            const uint64_t cur = got[b * 3].frame->m_spInfo->v_TimeStamp;
            // A callback of 800 frames holds five blocks of 160, so blocks 5, 10 and so on start a
            // new callback with a fresh stamp, and their distance is not fixed. Within a callback
            // it is 160 / 8000 s = 20 ms, or 20000 in microseconds.
            if (b % 5 != 0) {
                EXPECT_EQ(cur, prev + 20000);
            }
        }
    }
}

TEST(AudioDevice, PlaybackComesOutInOrderThenSilenceAndOneEvent) {
    ASSERT_TRUE(card().ok());
    ao_sink sink;
    auto executor = std::make_shared<qv_executor>();
    auto param = std::make_shared<qv_ao_param>(executor, make_pcm(8000, 1), make_property(1),
                                               sink.callback());
    auto ao = std::make_shared<qv_ao_ctx>(param, 7, card().playback_device());
    constexpr unsigned kSamples = 4000;
    std::vector<short> pcm(kSamples);
    // Values run from 1 to 4000, so no sample is 0 and silence in the playback file cannot be
    // mistaken for data.
    for (unsigned i = 0; i < kSamples; ++i) pcm[i] = static_cast<short>(i + 1);
    // Written before Open: waits in the queue and plays once the stream runs.
    ASSERT_EQ(ao->Write(pcm.data(), kSamples, nullptr), static_cast<int>(kSamples));
    unsigned long long pts = 0;
    // Lengths are in bytes. Write took the first 4000 bytes, which are samples 0 to 1999, and this
    // frame brings the other 4000. The two calls must feed one queue in order for the file to
    // match.
    ASSERT_EQ(ao->WriteFrame(std::make_shared<qv_ao_frame>(
                  reinterpret_cast<const unsigned char*>(pcm.data()) + kSamples, kSamples, pts,
                  AUDIO_FRAME_FORMAT_PCM)),
              static_cast<int>(kSamples));
    ASSERT_EQ(ao->Open(), 1);
    const bool drained = executor->RunUntil([&] { return sink.count.load() >= 1; }, kWait);
    EXPECT_EQ(ao->Close(false), 1);
    // Runs whatever was still posted when the stream closed, so that a second drained event would
    // show up in the count below.
    executor->Drain();
    ASSERT_TRUE(drained);
    EXPECT_EQ(sink.count.load(), 1u);
    EXPECT_EQ(sink.frames[0]->m_spInfo->v_Command, MEDIA_FRAME_COMMAND_DRAINED);

    const std::vector<short> played = card().read_playback();
    // Silence before the first sample is skipped, since its length is not fixed.
    std::size_t first = 0;
    while (first < played.size() && played[first] == 0) ++first;
    // After the 4000 samples the file must hold at least 5 * 800 = 4000 samples of silence. The
    // last loop then checks that everything after the data is 0, so no old samples are repeated.
    ASSERT_GE(played.size(), first + kSamples + 5 * 800) << "the five empty callbacks are in the file";
    for (unsigned i = 0; i < kSamples; ++i) ASSERT_EQ(played[first + i], pcm[i]) << i;
    for (std::size_t i = first + kSamples; i < played.size(); ++i) ASSERT_EQ(played[i], 0) << i;
}

TEST(AudioDevice, OpenFailuresAreReported) {
    ASSERT_TRUE(card().ok());
    log_capture logs;
    auto executor = std::make_shared<qv_executor>();
    auto noChannels = std::make_shared<qv_ai_param>(executor, make_property(0), nullptr, 1u, nullptr);
    qv_audio_hw capture(1, noChannels, card().capture_device());
    EXPECT_EQ(capture.Open(), 0);
    // Playback takes its channel count from the PCM parameters, here 0. The property is null, so
    // it cannot supply one. Capture above takes its count from the property.
    qv_audio_hw playback(2, std::make_shared<qv_ao_param>(executor, make_pcm(8000, 0), nullptr, nullptr),
                         card().playback_device());
    EXPECT_EQ(playback.Open(), 0);
    EXPECT_EQ(logs.count(300, "Open", "Error: Pa_OpenStream returned Invalid number of channels"), 2u);
    // An index with no device behind it is caught with a message of its own, not with PortAudio's
    // error text.
    qv_audio_hw nowhere(3, std::make_shared<qv_ai_param>(executor, make_property(1), nullptr, 1u, nullptr),
                        9999);
    EXPECT_EQ(nowhere.Open(), 0);
    EXPECT_EQ(logs.count(300, "Open", "Error: no PortAudio device 9999."), 1u);
    // A failed Open leaves no stream behind, so there is nothing to close.
    EXPECT_EQ(capture.Close(), 0);
}

TEST(AudioDevice, StartStopAndReopen) {
    ASSERT_TRUE(card().ok());
    log_capture logs;
    ai_sink sink;
    sink.keep = 0;
    auto executor = std::make_shared<qv_executor>();
    // The worker thread runs the sink while this thread controls the stream, so no Drain is needed
    // here.
    executor->StartThreads(1);
    auto param = std::make_shared<qv_ai_param>(executor, make_property(1), sink.callback(), 1u, nullptr);
    // Has to be set before Open, which is where the format is read.
    param->m_stPcmParam.v_SampleFormat = static_cast<e_pcm_sample_format>(2);
    auto dev = std::make_shared<qv_ai_device>(param, 1, card().capture_device());
    qv_audio_hw& hw = *dev->m_spAudioHw;
    ASSERT_EQ(dev->Open(), 1);  // opened as 16-bit after one line
    EXPECT_EQ(logs.count(300, "get_format", "ONLY PSF_INT16 IS SUPPORTED"), 1u);
    EXPECT_EQ(logs.count(600, "Open", "Open Channel ANDROID:0 Cnt:1"), 1u);
    EXPECT_EQ(dev->Stop(), 0);  // the device's Stop leaves the stream running
    EXPECT_EQ(hw.IsActive(), 1);
    EXPECT_EQ(hw.Start(), 0);  // already running: PortAudio's refusal is logged
    EXPECT_EQ(logs.count(300, "Start", "Error: Pa_StartStream returned"), 1u);
    // Stop on the stream object does halt it, unlike the device's Stop above. The stream stays
    // open, so Start can resume it without another Open.
    EXPECT_EQ(hw.Stop(), 1);
    EXPECT_EQ(hw.IsActive(), 0);
    EXPECT_EQ(hw.Start(), 1);
    EXPECT_EQ(hw.IsActive(), 1);
    // A second Open replaces (and closes) the first stream.
    ASSERT_EQ(dev->Open(), 1);
    EXPECT_EQ(hw.IsActive(), 1);
    EXPECT_EQ(hw.m_nPending, 0u);
    EXPECT_EQ(dev->Close(false), 1);
    // The first Close released the stream, so a repeated one finds none and returns 0.
    EXPECT_EQ(dev->Close(false), 0);
    EXPECT_EQ(hw.IsActive(), 0);
    // Read after Close but before StopThreads. Deliveries already posted may still run in between,
    // so the later count may be equal or higher.
    const std::size_t frames = sink.count.load();
    executor->StopThreads();
    EXPECT_GT(sink.count.load(), 0u);
    EXPECT_GE(sink.count.load(), frames);
}

TEST(AudioDevice, DestroyingAnOpenStreamStopsItFirst) {
    ASSERT_TRUE(card().ok());
    ai_sink sink;
    sink.keep = 0;
    // Both sinks are declared before the executor and outlive the loop, so callbacks still posted
    // when a round ends have a valid target.
    ao_sink events;
    auto executor = std::make_shared<qv_executor>();
    executor->StartThreads(1);
    // The moment of destruction falls differently against the running callbacks from round to
    // round, so the test repeats it.
    for (int round = 0; round < 3; ++round) {
        auto param = std::make_shared<qv_ai_param>(executor, make_property(2), sink.callback(), 3u, nullptr);
        auto capture = std::make_shared<qv_ai_device>(param, 1, card().capture_device());
        auto playParam = std::make_shared<qv_ao_param>(executor, make_pcm(8000, 1), nullptr,
                                                       events.callback());
        auto playback = std::make_shared<qv_ao_ctx>(playParam, 2, card().playback_device());
        ASSERT_EQ(capture->Open(), 1);
        ASSERT_EQ(playback->Open(), 1);
        // 800 mono samples of 16 bits are 1600 bytes.
        playback->Write(interleaved(800, 1).data(), 1600, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Released while the callbacks run: no Close.
    }
    // Ends the worker before the count is read and before the sinks go out of scope.
    executor->StopThreads();
    EXPECT_GT(sink.count.load(), 0u);
}
