// SPDX-License-Identifier: MIT
// qvechoprobe + qvechocancel on a simulated echo path: the played signal comes back attenuated
// and delayed in the captured one; the canceller must take most of it out. Under GstHarness
// (deterministic, no real time) and in a real pipeline whose cleaned output goes to a WAV file.
#include "gst_test_env.h"

#include <gst/app/gstappsrc.h>
#include <gst/check/gstharness.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

const char* const kCaps8k = "audio/x-raw,format=S16LE,rate=8000,channels=1,layout=interleaved";

// Speech-like far-end signal: noise through a one-pole low-pass, in syllables of 150-300 ms.
std::vector<int16_t> far_signal(unsigned rate, unsigned samples) {
    std::vector<int16_t> out(samples);
    // The fixed seed makes the signal the same in each run, so the measured echo reduction can be
    // compared with fixed limits.
    uint32_t seed = 12345;
    double lp = 0;
    for (unsigned i = 0; i < samples; ++i) {
        // The multiplication is meant to overflow: unsigned arithmetic wraps modulo 2^32, which is
        // the modulus of this generator.
        seed = seed * 1664525u + 1013904223u;
        // The upper 24 bits are used and mapped to the range from -1 up to just below 1. A value
        // of 0 gives -1 and 8388608 gives 0.
        const double white = (static_cast<int32_t>(seed >> 8) - (1 << 23)) / double(1 << 23);
        // The two weights add up to 1, so the filtered value stays within -1 and 1.
        lp = 0.6 * lp + 0.4 * white;
        const double t = double(i) / rate;
        // This envelope stays between 0 and 1. Together with the filter's bound it keeps samples
        // within 9000 either way, so the conversion to 16 bits cannot overflow.
        const double syllable = 0.5 + 0.5 * std::sin(2 * M_PI * 3.1 * t) * std::sin(2 * M_PI * 0.7 * t + 1);
        out[i] = static_cast<int16_t>(lp * 9000 * syllable);
    }
    return out;
}

// What the microphone hears: the played signal, attenuated, `delay` samples later.
std::vector<int16_t> echo_of(const std::vector<int16_t>& far, unsigned delay, double gain) {
    // The first `delay` samples stay silent because nothing has come back yet. If the delay is as
    // long as the signal or longer, the loop does not run and the whole result is silence.
    std::vector<int16_t> out(far.size(), 0);
    for (std::size_t i = delay; i < far.size(); ++i) out[i] = static_cast<int16_t>(far[i - delay] * gain);
    return out;
}

double energy(const int16_t* p, std::size_t n) {
    double e = 0;
    // Each sample is converted to double before it is squared. A full-scale square is already
    // 2^30, so an int sum would overflow after two such samples.
    for (std::size_t i = 0; i < n; ++i) e += double(p[i]) * p[i];
    return e;
}

GstBuffer* pcm_buffer(const int16_t* p, unsigned samples, GstClockTime pts, unsigned rate) {
    // The samples are copied, so the caller's vector need not outlive the buffer. The size is in
    // bytes, two per sample; 160 samples at 8000 Hz give 320 bytes and a duration of 20 ms. The
    // caller owns the result, and a push hands it on.
    GstBuffer* b = gst_buffer_new_memdup(p, samples * 2);
    GST_BUFFER_PTS(b) = pts;
    GST_BUFFER_DURATION(b) = gst_util_uint64_scale_int(samples, GST_SECOND, rate);
    return b;
}

// The first member is computed by the test from the samples. The last two are copied from the
// element's own statistics messages, so the test can compare both views.
struct echo_result {
    double erleLastSecond;  // dB, echo energy over cleaned energy in the last second
    unsigned statsMessages;
    unsigned paired;
    double reportedErle;
};

// Runs `seconds` of far and near audio through a probe and a canceller under harnesses, 20 ms
// per buffer, the far buffer first. With `feedProbe` false the probe sees nothing.
echo_result run_harness(const char* engine, unsigned rate, unsigned delayMs, bool feedProbe, unsigned seconds = 4) {
    // The canceller finds its probe by name, so each run gets a fresh name and cannot be paired
    // with a probe from an earlier run.
    static unsigned n = 0;
    const std::string probeName = "harness_probe" + std::to_string(n++);
    // A new element has a floating reference. Sinking it gives this function a reference of its
    // own, released at the end, independent of what the harness holds.
    GstElement* probe = GST_ELEMENT(gst_object_ref_sink(gst_element_factory_make("qvechoprobe", probeName.c_str())));
    GstElement* cancel = GST_ELEMENT(gst_object_ref_sink(gst_element_factory_make("qvechocancel", nullptr)));
    gst_util_set_object_arg(G_OBJECT(cancel), "engine", engine);
    g_object_set(cancel, "probe", probeName.c_str(), nullptr);
    // There is no pipeline to supply a bus here, so the canceller is given one. Its statistics
    // messages collect there until they are read after the loop.
    GstBus* bus = gst_bus_new();
    gst_element_set_bus(cancel, bus);
    GstHarness* hp = gst_harness_new_with_element(probe, "sink", "src");
    GstHarness* hc = gst_harness_new_with_element(cancel, "sink", "src");
    const std::string caps = "audio/x-raw,format=S16LE,rate=" + std::to_string(rate) + ",channels=1,layout=interleaved";
    gst_harness_set_src_caps_str(hp, caps.c_str());
    gst_harness_set_src_caps_str(hc, caps.c_str());

    // One step is 20 ms: 160 samples at 8000 Hz or 320 at 16000 Hz. Four seconds at 8000 Hz are
    // 32000 samples, which is exactly 200 buffers, so the loop leaves no remainder.
    const unsigned total = rate * seconds, step = rate / 50;
    const std::vector<int16_t> far = far_signal(rate, total);
    // At 8000 Hz and 20 ms the delay is 160 samples, one whole buffer, and the gain of 0.5 makes
    // the echo a quarter of the far signal's energy.
    const std::vector<int16_t> near = echo_of(far, rate * delayMs / 1000, 0.5);
    std::vector<int16_t> cleaned;
    for (unsigned i = 0; i + step <= total; i += step) {
        const GstClockTime pts = gst_util_uint64_scale_int(i, GST_SECOND, rate);
        if (feedProbe) {
            EXPECT_EQ(gst_harness_push(hp, pcm_buffer(&far[i], step, pts, rate)), GST_FLOW_OK);
            // The probe passes its input on. The buffer is pulled and dropped so that the harness
            // does not pile up output.
            gst_buffer_unref(gst_harness_pull(hp));
        }
        EXPECT_EQ(gst_harness_push(hc, pcm_buffer(&near[i], step, pts, rate)), GST_FLOW_OK);
        // One push may yield no buffer, one or several, since the canceller need not keep the
        // input's buffer sizes. gst_harness_try_pull returns null at once when nothing is queued,
        // which ends the loop.
        while (GstBuffer* out = gst_harness_try_pull(hc)) {
            GstMapInfo map;
            gst_buffer_map(out, &map, GST_MAP_READ);
            const auto* s = reinterpret_cast<const int16_t*>(map.data);
            cleaned.insert(cleaned.end(), s, s + map.size / 2);
            gst_buffer_unmap(out, &map);
            gst_buffer_unref(out);
        }
    }
    // No end-of-stream event is sent in this run, so the check also requires that the canceller
    // holds nothing back after the last whole buffer.
    EXPECT_EQ(cleaned.size(), total);  // every captured sample comes out, in order

    echo_result r{0, 0, 0, 0};
    // Only the last second is measured, which gives the canceller the time before it to adapt.
    // With 4 s at 8000 Hz this is sample 24000 onwards.
    const std::size_t from = total - rate;
    // The ratio compares the same sample range before and after the canceller, so 10 dB means a
    // tenth of the echo energy is left. The lower bound of 1.0 avoids a division by zero when the
    // output is completely silent.
    r.erleLastSecond = 10 * std::log10(energy(&near[from], rate) / std::max(1.0, energy(&cleaned[from], rate)));
    while (GstMessage* msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ELEMENT)) {
        const GstStructure* st = gst_message_get_structure(msg);
        if (gst_structure_has_name(st, "qvechocancel")) {
            ++r.statsMessages;
            // Each message overwrites the values of the one before, so the result holds those of
            // the last message that carried the field.
            gst_structure_get_uint(st, "paired", &r.paired);
            gst_structure_get_double(st, "erle", &r.reportedErle);
        }
        gst_message_unref(msg);
    }
    gst_harness_teardown(hc);
    gst_harness_teardown(hp);
    // The element keeps its own reference to the bus. Clearing it here lets the unref below
    // release the bus.
    gst_element_set_bus(cancel, nullptr);
    gst_object_unref(bus);
    gst_object_unref(cancel);
    gst_object_unref(probe);
    return r;
}

TEST(QvEcho, CancellerRemovesTheEchoOfWhatTheProbePlayed) {
    struct {
        const char* engine;
        unsigned rate;
        unsigned delayMs;
        double minErle;
    } cases[] = {
        {"aecm", 8000, 20, 10.0},
        {"aecm", 16000, 20, 10.0},
        {"apm", 8000, 20, 10.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.engine) + " " + std::to_string(c.rate));
        // The two runs differ only in whether the probe is fed. The second one measures what the
        // canceller removes by itself, which is the baseline for the comparison below.
        const echo_result with = run_harness(c.engine, c.rate, c.delayMs, true);
        const echo_result without = run_harness(c.engine, c.rate, c.delayMs, false);
        EXPECT_GE(with.erleLastSecond, c.minErle);
        ::testing::Test::RecordProperty(std::string(c.engine) + std::to_string(c.rate) + "_erle_db",
                                        std::to_string(with.erleLastSecond) + " without " +
                                            std::to_string(without.erleLastSecond));
        // Without the played signal there is nothing to cancel against.
        EXPECT_LT(without.erleLastSecond, with.erleLastSecond - 6.0);
        // One statistics message per second of audio, counting paired blocks.
        EXPECT_GE(with.statsMessages, 3u);
        // The 4 s run pushes only 200 buffers, so a count above 200 shows that pairing works on
        // blocks shorter than a buffer.
        EXPECT_GT(with.paired, 200u);
        // The element computes its own figure, so it may fall up to 3 dB below the limit applied
        // to the test's measurement.
        EXPECT_GT(with.reportedErle, c.minErle - 3.0);
        EXPECT_EQ(without.paired, 0u);
    }
}

TEST(QvEcho, BuffersOfAnySizeDiscontinuitiesAndTheEndLoseNoSample) {
    // This probe is never fed. It exists so that the canceller finds an element of the configured
    // name.
    GstElement* probe = GST_ELEMENT(gst_object_ref_sink(gst_element_factory_make("qvechoprobe", "sizes_probe")));
    GstElement* cancel = GST_ELEMENT(gst_object_ref_sink(gst_element_factory_make("qvechocancel", nullptr)));
    g_object_set(cancel, "probe", "sizes_probe", nullptr);
    GstHarness* hc = gst_harness_new_with_element(cancel, "sink", "src");
    gst_harness_set_src_caps_str(hc, kCaps8k);
    const std::vector<int16_t> near = far_signal(8000, 8000);
    // The sizes add up to 2880 samples. Two rounds give 5760; the third round has 2240 left, of
    // which six buffers take 1881 and the last one is cut from 999 to 359. The canceller thus sees
    // 21 buffers, from a single sample to 150 ms.
    const unsigned sizes[] = {230, 37, 1200, 80, 1, 333, 999};
    std::size_t pushed = 0, out = 0;
    unsigned k = 0;
    while (pushed < near.size()) {
        const unsigned n = std::min<std::size_t>(sizes[k % 7], near.size() - pushed);
        GstBuffer* b = pcm_buffer(&near[pushed], n, gst_util_uint64_scale_int(pushed, GST_SECOND, 8000), 8000);
        // The fourth buffer is marked as a discontinuity after 1467 samples, an amount that is not
        // a multiple of 80. Samples still waiting at that moment must come out and not be
        // discarded.
        if (k == 3) GST_BUFFER_FLAG_SET(b, GST_BUFFER_FLAG_DISCONT);
        EXPECT_EQ(gst_harness_push(hc, b), GST_FLOW_OK);
        pushed += n;
        ++k;
        while (GstBuffer* o = gst_harness_try_pull(hc)) {
            out += gst_buffer_get_size(o) / 2;
            gst_buffer_unref(o);
        }
    }
    // The end of the stream makes the canceller give out what it still holds, so the output is
    // drained once more afterwards and only then compared with the input length.
    EXPECT_TRUE(gst_harness_push_event(hc, gst_event_new_eos()));
    while (GstBuffer* o = gst_harness_try_pull(hc)) {
        out += gst_buffer_get_size(o) / 2;
        gst_buffer_unref(o);
    }
    EXPECT_EQ(out, near.size());
    gst_harness_teardown(hc);
    gst_object_unref(cancel);
    gst_object_unref(probe);
}

TEST(QvEcho, CapsAreS16MonoAt8000Or16000AndTheProbeMustExist) {
    GstElement* cancel = GST_ELEMENT(gst_object_ref_sink(gst_element_factory_make("qvechocancel", nullptr)));
    GstPad* sink = gst_element_get_static_pad(cancel, "sink");
    struct {
        const char* caps;
        bool accepted;
    } cases[] = {
        {kCaps8k, true},
        {"audio/x-raw,format=S16LE,rate=16000,channels=1,layout=interleaved", true},
        {"audio/x-raw,format=S16LE,rate=48000,channels=1,layout=interleaved", false},
        {"audio/x-raw,format=S16LE,rate=8000,channels=2,layout=interleaved", false},
        {"audio/x-raw,format=F32LE,rate=8000,channels=1,layout=interleaved", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caps);
        GstCaps* caps = gst_caps_from_string(c.caps);
        // The query asks the pad without sending data, so the element can stay in its initial
        // state.
        EXPECT_EQ(static_cast<bool>(gst_pad_query_accept_caps(sink, caps)), c.accepted);
        gst_caps_unref(caps);
    }
    gst_object_unref(sink);
    gst_object_unref(cancel);

    const std::string r = qv_gst_test::run_pipeline(
        "audiotestsrc num-buffers=5 ! audio/x-raw,format=S16LE,rate=8000,channels=1 ! qvechocancel probe=nobody ! "
        "fakesink");
    // run_pipeline puts a prefix before the message text, so the check searches for the text and
    // does not compare the whole string.
    EXPECT_NE(r.find("No qvechoprobe named \"nobody\""), std::string::npos) << r;
}

// The real pipeline: both branches on the pipeline clock, the played branch running ahead through
// a queue as a sink's buffer would; the cleaned capture goes to a WAV file.
TEST(QvEcho, PipelineWithASimulatedEchoPathWritesTheCleanedCaptureToAFile) {
    const unsigned rate = 8000, seconds = 3, step = 160;
    const std::string wav = std::string(QV_GST_TEST_PLUGIN_DIR) + "/../echo_out.wav";
    const std::string line =
        "appsrc name=far format=time caps=" + std::string(kCaps8k) +
        " ! qvechoprobe name=pipe_probe ! queue max-size-time=200000000 max-size-buffers=0 max-size-bytes=0"
        " ! fakesink sync=true "
        "appsrc name=near format=time caps=" + std::string(kCaps8k) +
        " ! qvechocancel probe=pipe_probe stats-interval=1000 ! wavenc ! filesink sync=true location=" + wav;
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(line.c_str(), &error);
    ASSERT_EQ(error, nullptr) << error->message;
    // gst_bin_get_by_name returns a new reference, so both sources are released separately from
    // the pipeline below.
    GstElement* farSrc = gst_bin_get_by_name(GST_BIN(pipeline), "far");
    GstElement* nearSrc = gst_bin_get_by_name(GST_BIN(pipeline), "near");
    const std::vector<int16_t> far = far_signal(rate, rate * seconds);
    // A delay of 30 ms is 240 samples, one and a half buffers, so the echo does not line up with
    // buffer boundaries as it does in the harness runs.
    const std::vector<int16_t> near = echo_of(far, rate * 30 / 1000, 0.5);
    for (unsigned i = 0; i + step <= far.size(); i += step) {
        const GstClockTime pts = gst_util_uint64_scale_int(i, GST_SECOND, rate);
        // The whole signal is queued before the pipeline starts. Ownership of each buffer passes
        // to the source, and the time stamps let the synchronised sinks play it at the real rate.
        gst_app_src_push_buffer(GST_APP_SRC(farSrc), pcm_buffer(&far[i], step, pts, rate));
        gst_app_src_push_buffer(GST_APP_SRC(nearSrc), pcm_buffer(&near[i], step, pts, rate));
    }
    // The pipeline reports the end only when both of its sinks have received it, so both sources
    // have to be ended.
    gst_app_src_end_of_stream(GST_APP_SRC(farSrc));
    gst_app_src_end_of_stream(GST_APP_SRC(nearSrc));
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    GstBus* bus = gst_element_get_bus(pipeline);
    unsigned stats = 0;
    bool eos = false;
    while (!eos) {
        GstMessage* msg = gst_bus_timed_pop_filtered(
            bus, 20 * GST_SECOND,
            static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR | GST_MESSAGE_ELEMENT));
        ASSERT_NE(msg, nullptr) << "timeout";
        if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
            GError* e = nullptr;
            gst_message_parse_error(msg, &e, nullptr);
            ADD_FAILURE() << e->message;
            g_error_free(e);
            eos = true;
        } else if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS) {
            eos = true;
        } else if (gst_structure_has_name(gst_message_get_structure(msg), "qvechocancel")) {
            ++stats;
        }
        gst_message_unref(msg);
    }
    // Going to NULL makes filesink close its file, so this must happen before the file is read
    // back.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(farSrc);
    gst_object_unref(nearSrc);
    gst_object_unref(pipeline);
    // Three seconds of audio with an interval of 1000 could give three messages. Two are enough,
    // so the last interval need not complete.
    EXPECT_GE(stats, 2u);

    // The file: a 44-byte WAV header, then the cleaned capture, every sample of it.
    std::ifstream in(wav, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The signal has 24000 samples, so the file must be 48044 bytes long. The check is fatal
    // because the energy below is read up to the last sample.
    ASSERT_EQ(bytes.size(), 44 + far.size() * 2);
    // The offset 44 is even, so the samples are correctly aligned for 16-bit reads.
    const auto* cleaned = reinterpret_cast<const int16_t*>(bytes.data() + 44);
    const std::size_t from = far.size() - rate;
    const double erle = 10 * std::log10(energy(&near[from], rate) / std::max(1.0, energy(cleaned + from, rate)));
    EXPECT_GE(erle, 10.0);
    ::testing::Test::RecordProperty("erle_db", std::to_string(erle));
    std::remove(wav.c_str());
}

}  // namespace
