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

#include <chrono>
#include <cstdio>
#include <cstdlib>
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
