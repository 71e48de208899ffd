// SPDX-License-Identifier: MIT
// Echo cancellation on real PortAudio streams at real-time pace: the paced virtual card
// (tests/support/paced_room.h) joins playback and capture through a simulated room. Every
// 20 ms the microphone captured reaches the host, in order, with gapless sequence numbers, at
// every frames-per-buffer setting and with both engines; the streams report their latency.
#include "aec/echo_scene.h"
#include "support/paced_room.h"

#include <qv/media/qv_audio_aec.h>
#include <qv/media/qv_audio_hw.h>
#include <qv/media/qv_audio_param.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace qv::media;

namespace {

// One room and PortAudio for the whole process: ALSA reads its configuration once.
struct paced_card {
    paced_card() {
        std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
        std::vector<char> dir(base.begin(), base.end());
        const std::string tail = "/qv_paced_XXXXXX";
        dir.insert(dir.end(), tail.begin(), tail.end());
        dir.push_back('\0');
        if (mkdtemp(dir.data()) == nullptr) return;
        m_strDir = dir.data();
        qv::paced::room_config config;
        config.dir = m_strDir;
        // The FIFOs and the configuration must exist before PortAudio looks at the devices.
        m_upRoomForSetup.reset(new qv::paced::paced_room(config));
        if (!m_upRoomForSetup->Open() || !m_upRoomForSetup->SetEnvironment()) return;
        setenv("JACK_NO_START_SERVER", "1", 0);
        m_upScope.reset(new qv_portaudio_scope());
        m_nCapture = qv_portaudio_scope::FindDevice("qv_paced_capture", true);
        m_nPlayback = qv_portaudio_scope::FindDevice("qv_paced_playback", false);
    }
    bool ok() const { return m_upScope && m_upScope->IsOk() && m_nCapture >= 0 && m_nPlayback >= 0; }

    std::string m_strDir;
    std::unique_ptr<qv::paced::paced_room> m_upRoomForSetup;
    std::unique_ptr<qv_portaudio_scope> m_upScope;
    int m_nCapture = -1;
    int m_nPlayback = -1;
};

paced_card& card() {
    static paced_card instance;
    return instance;
}

struct delivered {
    std::mutex lock;
    std::map<uint32_t, std::vector<int16_t>> frames;  // sequence -> samples
};

struct run_result {
    std::size_t captured = 0;  // samples the capture stream read from the microphone
    std::vector<uint32_t> sequences;
    std::vector<int16_t> out;
    std::vector<int16_t> mic;
    uint32_t captureLatencyUs = 0, playbackLatencyUs = 0;
    t_aec_stats stats{};
};

run_result run_call(unsigned framesPerBuffer, e_echo_canceller kind, double seconds) {
    run_result r;
    qv::paced::room_config config;
    config.dir = card().m_strDir;
    config.tickFrames = framesPerBuffer;
    config.noiseDbfs = -60.0;
    card().m_upRoomForSetup.reset();  // the room of this run makes the FIFOs afresh
    qv::paced::paced_room room(config);
    EXPECT_TRUE(room.Open());
    room.Start();

    auto executor = std::make_shared<qv_executor>();
    EXPECT_TRUE(executor->StartThreads(1));
    delivered got;
    auto property = std::make_shared<tag_qv_media_property>();
    property->v_ChannelCount = 1;
    auto aiParam = std::make_shared<qv_ai_param>(
        executor, property,
        [&got](int, std::shared_ptr<qv_ai_frame> f, void*) {
            const auto* s = reinterpret_cast<const int16_t*>(f->m_spFrame->m_spBuffer.get());
            std::lock_guard<std::mutex> g(got.lock);
            got.frames[f->m_spInfo->v_Sequence].assign(s, s + f->m_spFrame->m_nLength / 2);
            return 0;
        },
        1u, nullptr);
    EXPECT_TRUE(aiParam->SetupEchoCancellation(true, 3, kind));
    EXPECT_TRUE(aiParam->SetFramesPerBuffer(framesPerBuffer));
    t_pcm_raw_param pcm{};
    pcm.v_SampleRate = 8000;
    pcm.v_Channels = 1;
    auto aoParam = std::make_shared<qv_ao_param>(executor, pcm, property,
                                                 [](int, std::shared_ptr<qv_ao_frame>, void*) { return 0; });
    EXPECT_TRUE(aoParam->SetFramesPerBuffer(framesPerBuffer));
    auto capture = std::make_shared<qv_audio_hw>(1, aiParam, card().m_nCapture);
    auto playback = std::make_shared<qv_audio_hw>(2, aoParam, card().m_nPlayback);

    const qv::test::echo_scene scene = qv::test::echo_scene::make(seconds + 1.0, {});
    EXPECT_EQ(capture->Open(), 1);
    playback->Write(scene.far.data(), static_cast<unsigned>(scene.far.size() * 2));
    EXPECT_EQ(playback->Open(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
    r.captureLatencyUs = capture->GetLatencyUs();
    r.playbackLatencyUs = playback->GetLatencyUs();
    if (qv_audio_hw::m_aec) r.stats = qv_audio_hw::m_aec->GetStats();
    EXPECT_EQ(capture->Close(), 1);  // before the room stops: capture reads from it
    EXPECT_EQ(playback->Close(), 1);
    room.Stop();
    executor->StopThreads();

    r.captured = room.Captured();
    r.mic = room.Mic();
    std::lock_guard<std::mutex> g(got.lock);
    for (const auto& [seq, samples] : got.frames) {
        r.sequences.push_back(seq);
        r.out.insert(r.out.end(), samples.begin(), samples.end());
    }
    return r;
}

double level_db(const std::vector<int16_t>& s, std::size_t from, std::size_t to) {
    double e = 0.0;
    to = std::min(to, s.size());
    for (std::size_t i = from; i < to; ++i) e += static_cast<double>(s[i]) * s[i];
    return 10.0 * std::log10(e / static_cast<double>(to > from ? to - from : 1) + 1e-9);
}

}  // namespace

TEST(EchoPaced, EveryCapturedFrameReachesTheHostAtEveryBufferSize) {
    ASSERT_TRUE(card().ok());
    struct call_case {
        unsigned framesPerBuffer;
        e_echo_canceller kind;
    };
    const call_case cases[] = {
        {800, ECHO_CANCELLER_AECM}, {320, ECHO_CANCELLER_AECM}, {160, ECHO_CANCELLER_APM}};
    for (const call_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.framesPerBuffer) + " frames per buffer, engine " + std::to_string(c.kind));
        const run_result r = run_call(c.framesPerBuffer, c.kind, 3.0);
        ASSERT_FALSE(r.sequences.empty());
        // Gapless and in order from the first frame.
        for (std::size_t i = 0; i < r.sequences.size(); ++i) {
            ASSERT_EQ(r.sequences[i], r.sequences.front() + i) << i;
        }
        // One 20 ms frame for every 20 ms captured: what the host got is what the microphone
        // gave, but for the last partial frame and the buffer PortAudio read as Close came.
        EXPECT_LE(r.out.size(), r.captured);
        EXPECT_LT(r.captured - r.out.size(), 160u + c.framesPerBuffer);
        EXPECT_GT(r.stats.v_Paired, 0u);
        EXPECT_EQ(r.stats.v_FarDropped + r.stats.v_NearDropped, 0u);
        EXPECT_GT(r.captureLatencyUs, 0u);
        EXPECT_GT(r.playbackLatencyUs, 0u);
        const double micDb = level_db(r.mic, r.mic.size() / 2, r.captured);
        const double outDb = level_db(r.out, r.out.size() / 2, r.out.size());
        std::printf("%u frames per buffer, %s: %zu samples captured, %zu delivered; latency capture "
                    "%.1f ms, playback %.1f ms; paired %u, unpaired %u; mic %.1f dB, out %.1f dB\n",
                    c.framesPerBuffer, c.kind == ECHO_CANCELLER_APM ? "APM" : "AECM", r.captured,
                    r.out.size(), r.captureLatencyUs / 1000.0, r.playbackLatencyUs / 1000.0,
                    r.stats.v_Paired, r.stats.v_Unpaired, micDb, outDb);
    }
}

// The card the tool installs: the ALSA configuration shipped beside qv_paced_card is the one
// the room writes.
TEST(PacedCard, ShippedAlsaConfigurationIsTheRooms) {
    std::ifstream f(std::string(QV_TEST_SOURCE_DIR) + "/../../examples/qv_paced_card/qv_paced_asound.conf");
    ASSERT_TRUE(f.good());
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, qv::paced::paced_room::AlsaConfig());
}

// The room alone, fed by the test as a playback stream would be (whole periods into the
// loudspeaker FIFO, at the pace the FIFO takes them), with buffering the card does not report
// and a loudspeaker clock 500 ppm fast: the loudspeaker plays the stream 500 ppm faster, the
// microphone hears it after the acoustic and the hidden delay, and the true delay the room
// reports is what the test sees from its own writes to the microphone's ticks.
namespace {

// One run of the room check: what the room reported and what the test saw of it.
struct room_run {
    bool ran = false;               // the room opened and the microphone was heard for 3 s
    std::string why;                // what stopped the run when !ran
    uint64_t starved = 0;           // loudspeaker samples the test's writer was late with
    double driftLag = 0.0;          // lag change over 2 s of stream, in samples
    double hiddenMs = 0.0, acousticMs = 0.0;
    double tapMs = -1.0;            // strongest tap less the acoustic and hidden delay
    std::size_t points = 0;         // points of the test's own view
    double medianDifference = 1e9;  // the test's view against the room's, ms
    double sumError = 1e9;          // FIFO wait + hidden + acoustic against the true delay, ms

    bool Good() const {
        return ran && starved == 0 && std::abs(driftLag - 16000 * 500e-6) <= 1.5 && std::abs(hiddenMs - 60.0) <= 0.2 &&
               std::abs(acousticMs - 30.0) <= 0.2 && tapMs >= -0.2 && tapMs <= 64.0 && points >= 6 &&
               std::abs(medianDifference) <= 5.0 && std::abs(sumError) <= 0.5;
    }
};

room_run run_room_once() {
    room_run run;
    std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    std::string pattern = base + "/qv_room_XXXXXX";
    std::vector<char> dir(pattern.begin(), pattern.end());
    dir.push_back('\0');
    if (mkdtemp(dir.data()) == nullptr) {
        run.why = "no temporary directory";
        return run;
    }
    qv::paced::room_config config;
    config.dir = dir.data();
    config.tickFrames = 160;
    config.delayMs = 30.0;
    config.hiddenMs = 60.0;
    config.driftPpm = 500.0;
    config.noiseDbfs = -90.0;
    qv::paced::paced_room room(config);
    if (!room.Open()) {
        run.why = "room did not open";
        return run;
    }
    // Blocking ends, as ALSA's file plugin and a capture stream use them: a write waits for the
    // pipe's page, a read for the room's next tick (the room holds the other ends open).
    const int farFd = ::open(room.FarPath().c_str(), O_WRONLY);
    const int nearFd = ::open(room.NearPath().c_str(), O_RDONLY);
    if (farFd < 0 || nearFd < 0) {
        run.why = "FIFOs did not open";
        return run;
    }

    // White noise, one period at a time from a writer thread, each write's moment noted.
    qv::test::scene_rng rng(5);
    std::vector<int16_t> stream(8000 * 5);
    for (int16_t& v : stream) v = static_cast<int16_t>(3000.0 * rng.gauss());
    std::vector<double> writeSeconds;  // per period of the stream (the writer's until joined)
    std::vector<double> readSeconds;   // per microphone tick read
    std::vector<int16_t> heard;
    room.Start();
    const auto t0 = std::chrono::steady_clock::now();
    auto since = [t0] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
    std::atomic<bool> writerDone{false};
    std::thread writer([&] {
        for (std::size_t at = 0; at < stream.size(); at += 160) {
            if (::write(farFd, stream.data() + at, 320) != 320) break;
            writeSeconds.push_back(since());
        }
        writerDone.store(true);
    });
    std::vector<int16_t> tick(160);
    while (since() < 3.5) {
        std::size_t fill = 0;
        while (fill < 320) {
            const ssize_t got = ::read(nearFd, reinterpret_cast<char*>(tick.data()) + fill, 320 - fill);
            if (got <= 0) break;
            fill += static_cast<std::size_t>(got);
        }
        if (fill < 320) break;
        readSeconds.push_back(since());
        heard.insert(heard.end(), tick.begin(), tick.end());
    }
    room.Stop();
    // The writer waits for the page: take what it writes until it has written the stream.
    const int drain = ::open(room.FarPath().c_str(), O_RDONLY | O_NONBLOCK);
    std::vector<char> sink(4096);
    while (!writerDone.load() && drain >= 0) {
        if (::read(drain, sink.data(), sink.size()) <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    writer.join();
    if (drain >= 0) ::close(drain);
    ::close(farFd);
    ::close(nearFd);
    ::unlink(room.FarPath().c_str());
    ::unlink(room.NearPath().c_str());
    ::rmdir(dir.data());
    run.starved = room.StarvedSamples();
    if (heard.size() <= 8000u * 3) {
        run.why = "the microphone was heard for less than 3 s";
        return run;
    }
    run.ran = true;

    // Where the stream's stretch around `p` lies in the microphone's audio: the lag of the
    // strongest correlation (the response's energy is spread over its tail, so its peak is the
    // largest tap; the same tap at both points).
    auto lag_at = [&](std::size_t p) {
        long best = 0;
        double bestValue = 0.0;
        for (long lag = 0; lag < 4000; ++lag) {
            double c = 0.0;
            for (std::size_t i = p; i < p + 1600; ++i) {
                const long m = static_cast<long>(i) + lag;
                if (m >= static_cast<long>(heard.size())) break;
                c += static_cast<double>(stream[i]) * heard[static_cast<std::size_t>(m)];
            }
            if (std::abs(c) > bestValue) {
                bestValue = std::abs(c);
                best = lag;
            }
        }
        return best;
    };
    const std::size_t p1 = 4000, p2 = 20000;
    const long lag1 = lag_at(p1), lag2 = lag_at(p2);
    // 500 ppm fast: 16000 stream samples play in 8 microphone samples less.
    run.driftLag = static_cast<double>(lag1 - lag2);
    run.hiddenMs = room.HiddenDelayMs();
    run.acousticMs = room.AcousticDelayMs();

    // The strongest tap of the room's response: where the loudspeaker's audio lies in the
    // microphone's, less the acoustic and the hidden delay.
    const std::vector<int16_t>& played = room.Far();
    const std::vector<int16_t>& mic = room.Mic();
    long tap = 0;
    double tapValue = 0.0;
    for (long lag = 0; lag < 1200; ++lag) {
        double c = 0.0;
        for (std::size_t i = 8000; i < 9600; ++i) c += static_cast<double>(played[i]) * mic[i + static_cast<std::size_t>(lag)];
        if (std::abs(c) > tapValue) {
            tapValue = std::abs(c);
            tap = lag;
        }
    }
    const double tapMs = 1000.0 * static_cast<double>(tap) / 8000.0 - 90.0;
    run.tapMs = tapMs;
    if (tapMs < -0.2 || tapMs > 64.0) return run;
    // The test's own view of the delay at a stream sample p: when the microphone sample holding
    // that tap of its echo was heard, less when p was handed over, less the tap.
    //  - Heard: the ticks come one period apart, so a tick was heard at the earliest moment the
    //    test's reads allow: the earliest read, carried on to it at the tick period (a late wake
    //    of the reader or of the room does not count).
    //  - Handed over: the pipe takes the writes in bursts (a page at a time); a sample is handed
    //    over no earlier than its write, and plays one sample period after the one before it:
    //    the latest of the writes of the half second before it, each carried on to it at the
    //    sample rate.
    // Taken at eight points of the last second and a half, the median: a late wake of the
    // test's writer moves one point, not the median.
    const std::vector<double> perSecond = room.TrueDelayPerSecondMs();
    double tickLine = 1e300;
    for (std::size_t k = 25; k < readSeconds.size(); ++k) tickLine = std::min(tickLine, readSeconds[k] - k * 0.02);
    std::vector<double> differences;
    for (std::size_t p = 16000; p < 28800; p += 1600) {
        const std::size_t m = p + static_cast<std::size_t>(lag_at(p));
        if (m / 160 >= readSeconds.size() || p / 8000 >= perSecond.size()) continue;
        const double heardAt = tickLine + static_cast<double>(m) / 8000.0;
        double writtenAt = 0.0;
        for (std::size_t w = 0; w <= p / 160; ++w) {
            if (writeSeconds[p / 160] - writeSeconds[w] > 0.5) continue;
            writtenAt = std::max(writtenAt, writeSeconds[w] + static_cast<double>(p - w * 160) / 8000.0);
        }
        const double seenMs = 1000.0 * (heardAt - writtenAt) - tapMs;
        differences.push_back(seenMs - perSecond[p / 8000]);
    }
    run.points = differences.size();
    if (differences.size() < 6u) return run;
    std::nth_element(differences.begin(), differences.begin() + static_cast<long>(differences.size() / 2),
                     differences.end());
    const double medianDifference = differences[differences.size() / 2];
    std::printf("room: true delay %.1f ms (loudspeaker FIFO %.1f ms); the test saw %+.1f ms against it (median)\n",
                room.TrueDelayMs(), room.FarWaitMs(), medianDifference);
    run.medianDifference = medianDifference;
    run.sumError = room.FarWaitMs() + room.HiddenDelayMs() + room.AcousticDelayMs() - room.TrueDelayMs();
    return run;
}

}  // namespace

// The test's own view of the room rests on its writer and reader threads waking on time; on a
// loaded machine (a parallel test run, a sanitizer) one of them may be late for long enough to
// starve the loudspeaker or move the median, so the check gets three runs and must pass in one.
// A room that reports wrong delays fails all three.
TEST(PacedCard, RoomDelaysAndDriftAreWhatItReports) {
    room_run run;
    for (int attempt = 0; attempt < 3 && !run.Good(); ++attempt) {
        run = run_room_once();
        if (!run.Good()) std::printf("room run %d: not within the limits\n", attempt + 1);
    }
    ASSERT_TRUE(run.ran) << run.why;
    EXPECT_EQ(run.starved, 0u);
    EXPECT_NEAR(run.driftLag, 16000 * 500e-6, 1.5);  // 500 ppm fast: 16000 stream samples play in 8 less
    EXPECT_NEAR(run.hiddenMs, 60.0, 0.2);
    EXPECT_NEAR(run.acousticMs, 30.0, 0.2);
    EXPECT_GE(run.tapMs, -0.2);
    EXPECT_LE(run.tapMs, 64.0);
    EXPECT_GE(run.points, 6u);
    // About 1 ms natively (the room polls its FIFO every millisecond), 3 to 4 under emulation
    // (qemu-user), where the room's polls come later.
    EXPECT_NEAR(run.medianDifference, 0.0, 5.0);
    EXPECT_NEAR(run.sumError, 0.0, 0.5);
}
