// SPDX-License-Identifier: MIT
// Playback rate conversion: frames that carry a PCM record at another rate than the stream's are
// converted (44.1 kHz and 48 kHz sources onto 8 kHz and 16 kHz streams, played on the virtual
// card), checked by duration and spectrum; frames without a record are played as they are.
#include <qv/media/qv_audio_output.h>
#include <qv/media/qv_platform.h>

#include "audio/audio_hw_queue.h"
#include "audio_test_support.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

using namespace qv::media;
using namespace qv::test;

namespace {

constexpr double kPi = 3.14159265358979323846;

// A frame as a capture path stamps it: the PCM record in v_FormatParam words 0 to 2.
std::shared_ptr<qv_ao_frame> RecordFrame(const int16_t* pcm, unsigned samples, unsigned rate,
                                         unsigned channels) {
    auto f = std::make_shared<qv_ao_frame>(reinterpret_cast<const unsigned char*>(pcm), samples * 2, 0ULL,
                                           AUDIO_FRAME_FORMAT_PCM);
    t_pcm_raw_param rec = make_pcm(rate, channels);
    std::memcpy(f->m_spInfo->v_FormatParam, &rec, sizeof rec);
    return f;
}

// Two tones, 1000 Hz and 5000 Hz, at `rate` (interleaved copies for more channels).
std::vector<int16_t> TwoTones(unsigned rate, double seconds, unsigned channels = 1) {
    const size_t n = static_cast<size_t>(rate * seconds);
    std::vector<int16_t> v(n * channels);
    for (size_t k = 0; k < n; ++k) {
        const double t = static_cast<double>(k) / rate;
        const double s = 6000 * std::sin(2 * kPi * 1000 * t) + 6000 * std::sin(2 * kPi * 5000 * t);
        for (unsigned c = 0; c < channels; ++c) v[k * channels + c] = static_cast<int16_t>(s);
    }
    return v;
}

// Amplitude of `freq` in `x` (Goertzel over the whole signal), in the signal's units.
double ToneAmplitude(const std::vector<short>& x, size_t from, size_t to, unsigned rate, double freq) {
    const double w = 2 * kPi * freq / rate;
    double s1 = 0, s2 = 0;
    for (size_t i = from; i < to; ++i) {
        const double s0 = x[i] + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
    return 2 * std::sqrt(power) / static_cast<double>(to - from);
}

}  // namespace

// Without a device: the queue receives the converted number of samples, whatever the frame size.
TEST(PlaybackRate, QueuesTheConvertedSamplesOfEachFrame) {
    const struct {
        unsigned from, to, channels;
    } table[] = {{44100, 8000, 1}, {48000, 8000, 2}, {44100, 16000, 1}, {48000, 16000, 1}, {8000, 16000, 1}};
    for (const auto& row : table) {
        auto executor = std::make_shared<qv_executor>();
        auto param = std::make_shared<qv_ao_param>(executor, make_pcm(row.to, 1), make_property(1), nullptr);
        auto ao = std::make_shared<qv_ao_ctx>(param, 5, -1);
        const std::vector<int16_t> src = TwoTones(row.from, 1.0, row.channels);
        const unsigned frame = row.from / 50;  // 20 ms
        for (unsigned at = 0; at + frame <= row.from; at += frame) {
            ASSERT_EQ(ao->WriteFrame(RecordFrame(src.data() + at * row.channels, frame * row.channels, row.from,
                                                 row.channels)),
                      static_cast<int>(frame * row.channels * 2));
        }
        const double queued = static_cast<double>(ao->m_spAudioHw->m_aoQueue->Size()) / 2;
        // One second in, one second out, less what the filter still holds (a few ms).
        EXPECT_NEAR(queued, row.to, row.to * 0.01) << row.from << " -> " << row.to;
    }
}

TEST(PlaybackRate, FramesWithoutARecordOrAtTheStreamRatePlayAsTheyAre) {
    auto executor = std::make_shared<qv_executor>();
    auto param = std::make_shared<qv_ao_param>(executor, make_pcm(8000, 1), make_property(1), nullptr);
    auto ao = std::make_shared<qv_ao_ctx>(param, 5, -1);
    std::vector<int16_t> pcm(441, 100);
    unsigned long long pts = 0;
    // A plain playback frame: no record, so its bytes are queued unchanged.
    ASSERT_EQ(ao->WriteFrame(std::make_shared<qv_ao_frame>(reinterpret_cast<const unsigned char*>(pcm.data()),
                                                           882, pts, AUDIO_FRAME_FORMAT_PCM)),
              882);
    ASSERT_EQ(ao->WriteFrame(RecordFrame(pcm.data(), 160, 8000, 1)), 320);
    ASSERT_EQ(ao->WriteFrame(RecordFrame(pcm.data(), 160, 0, 1)), 320);
    EXPECT_EQ(ao->m_spAudioHw->m_aoQueue->Size(), 882u + 320u + 320u);
}

TEST(PlaybackRate, RefusesFramesItCannotConvert) {
    log_capture logs;
    auto executor = std::make_shared<qv_executor>();
    auto param = std::make_shared<qv_ao_param>(executor, make_pcm(8000, 1), make_property(1), nullptr);
    auto ao = std::make_shared<qv_ao_ctx>(param, 5, -1);
    std::vector<int16_t> pcm(882, 100);
    EXPECT_EQ(ao->WriteFrame(RecordFrame(pcm.data(), 441, 999, 1)), -1);       // rate too low
    EXPECT_EQ(ao->WriteFrame(RecordFrame(pcm.data(), 441, 44100, 2)), -1);     // half a stereo frame
    EXPECT_EQ(ao->m_spAudioHw->m_aoQueue->Size(), 0u);
    EXPECT_EQ(logs.count("Error: refused a"), 1u);  // rate-limited: once a second
}

// On the virtual card: 2 s of 1 kHz + 5 kHz at 44.1 and 48 kHz, played to 8 kHz and 16 kHz
// streams. The played file lasts 2 s; 1 kHz comes through; 5 kHz comes through at 16 kHz and is
// filtered at 8 kHz (no alias at 3 kHz).
TEST(PlaybackRate, PlaysOtherRatesAtTheStreamRate) {
    ASSERT_TRUE(card().ok());
    for (unsigned from : {44100u, 48000u}) {
        for (unsigned to : {8000u, 16000u}) {
            ao_sink sink;
            auto executor = std::make_shared<qv_executor>();
            auto param = std::make_shared<qv_ao_param>(executor, make_pcm(to, 1), make_property(1), sink.callback());
            auto ao = std::make_shared<qv_ao_ctx>(param, 7, card().playback_device());
            const std::vector<int16_t> src = TwoTones(from, 2.0);
            const unsigned frame = from / 50;
            for (size_t at = 0; at + frame <= src.size(); at += frame) {
                ASSERT_EQ(ao->WriteFrame(RecordFrame(src.data() + at, frame, from, 1)), static_cast<int>(frame * 2));
            }
            ASSERT_EQ(ao->Open(), 1);
            const bool drained = executor->RunUntil([&] { return sink.count.load() >= 1; }, std::chrono::seconds(20));
            EXPECT_EQ(ao->Close(false), 1);
            executor->Drain();
            ASSERT_TRUE(drained) << from << " -> " << to;
            // The card's file holds what this stream played (each open starts it anew).
            const std::vector<short> played = card().read_playback();
            // The sound: from the first non-zero sample to the last (silence follows it).
            size_t first = 0, last = played.size();
            while (first < played.size() && played[first] == 0) ++first;
            while (last > first && played[last - 1] == 0) --last;
            EXPECT_NEAR(static_cast<double>(last - first) / to, 2.0, 0.02) << from << " -> " << to;
            const size_t a = first + to / 10, b = last - to / 10;  // leave the edges out
            ASSERT_GT(b, a);
            const double a1k = ToneAmplitude(played, a, b, to, 1000);
            EXPECT_NEAR(a1k, 6000, 600) << from << " -> " << to;
            if (to == 16000) {
                EXPECT_NEAR(ToneAmplitude(played, a, b, to, 5000), 6000, 600) << from << " -> " << to;
            } else {
                EXPECT_LT(ToneAmplitude(played, a, b, to, 3000), 6000 * 0.03) << from << " -> " << to;
            }
        }
    }
}
