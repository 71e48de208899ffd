// SPDX-License-Identifier: MIT
// A live call on the paced virtual card (tests/support/paced_room.h): a mono capture stream
// with echo cancellation and a playback stream, real PortAudio streams at real-time pace, the
// far end playing speech through a room whose buffering and clocks the card does not report.
// Second by second it gives what the echo tests and the live echo benchmark judge: the echo
// reduction (ERLE) on the far end's speech, the share of near-end blocks that found their
// far-end partner, the echo delay the canceller reports and the room's true delay.
//
// Threads: the host thread makes the card (before anything else touches PortAudio), runs
// run_live_call and reads its result; the room's thread, PortAudio's callback threads and one
// executor thread (which takes the captured frames) live only inside run_live_call.
#pragma once

#include "support/paced_room.h"

#include <qv/media/qv_audio_aec.h>
#include <qv/media/qv_audio_hw.h>
#include <qv/media/qv_audio_param.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace qv {
namespace test {

// What the canceller's statistics say about the echo delay and the clocks, where the library
// reports it (else NaN): the measured delay (-1 until measured), the fitted drift between the
// two clocks, and how often the pairing moved.
template <class S, class = void>
struct stats_delay {
    static double measured(const S&) { return std::nan(""); }
    static double drift(const S&) { return std::nan(""); }
    static double moves(const S&) { return std::nan(""); }
};
template <class S>
struct stats_delay<S, std::void_t<decltype(std::declval<S>().v_MeasuredDelayMs),
                                  decltype(std::declval<S>().v_DriftPpm), decltype(std::declval<S>().v_PairMoves)>> {
    static double measured(const S& s) {
        return s.v_MeasuredDelayMs < 0 ? std::nan("") : static_cast<double>(s.v_MeasuredDelayMs);
    }
    static double drift(const S& s) { return static_cast<double>(s.v_DriftPpm); }
    static double moves(const S& s) { return static_cast<double>(s.v_PairMoves); }
};

// The paced card of this process: ALSA reads its configuration once per process, so the card's
// directory, FIFOs and environment are made once, before PortAudio starts.
class live_card {
public:
    explicit live_card(const std::string& baseDir = "") {
        std::string base = baseDir;
        if (base.empty()) base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
        std::string pattern = base + "/qv_live_XXXXXX";
        std::vector<char> dir(pattern.begin(), pattern.end());
        dir.push_back('\0');
        if (::mkdtemp(dir.data()) == nullptr) {
            m_strError = "cannot make a directory under " + base;
            return;
        }
        m_strDir = dir.data();
        qv::paced::room_config config;
        config.dir = m_strDir;
        // The FIFOs and the configuration must exist before PortAudio looks at the devices.
        m_upSetupRoom.reset(new qv::paced::paced_room(config));
        if (!m_upSetupRoom->Open() || !m_upSetupRoom->SetEnvironment()) {
            m_strError = "cannot make the FIFOs and the ALSA configuration in " + m_strDir;
            return;
        }
        ::setenv("JACK_NO_START_SERVER", "1", 0);
        m_upScope.reset(new media::qv_portaudio_scope());
        m_nCapture = media::qv_portaudio_scope::FindDevice("qv_paced_capture", true);
        m_nPlayback = media::qv_portaudio_scope::FindDevice("qv_paced_playback", false);
        if (!m_upScope->IsOk()) m_strError = "PortAudio did not start";
        else if (m_nCapture < 0 || m_nPlayback < 0) m_strError = "the paced devices are not there";
    }
    ~live_card() {
        m_upScope.reset();
        if (!m_strDir.empty()) {
            ::unlink((m_strDir + "/qv_paced_far.raw").c_str());
            ::unlink((m_strDir + "/qv_paced_near.raw").c_str());
            ::unlink((m_strDir + "/qv_paced_asound.conf").c_str());
            ::rmdir(m_strDir.c_str());
        }
    }
    live_card(const live_card&) = delete;
    live_card& operator=(const live_card&) = delete;

    bool ok() const { return m_strError.empty(); }
    const std::string& error() const { return m_strError; }
    const std::string& dir() const { return m_strDir; }
    int capture() const { return m_nCapture; }
    int playback() const { return m_nPlayback; }
    // The room of a call makes the FIFOs afresh.
    void release_setup_room() { m_upSetupRoom.reset(); }

private:
    std::string m_strDir, m_strError;
    std::unique_ptr<qv::paced::paced_room> m_upSetupRoom;
    std::unique_ptr<media::qv_portaudio_scope> m_upScope;
    int m_nCapture = -1, m_nPlayback = -1;
};

struct live_call {
    unsigned framesPerBuffer = 800;
    media::e_echo_canceller kind = media::ECHO_CANCELLER_AECM;
    double hiddenMs = 0.0;
    double driftPpm = 0.0;
    double seconds = 10.0;
    double acousticMs = 40.0;
    double noiseDbfs = -65.0;
    std::vector<int16_t> nearTalk;  // a near-end talker in the room, from its first tick (optional)
    unsigned rate = 8000;      // both streams and the room: 8000 or 16000 Hz
    std::vector<int16_t> far;  // the far end's speech at `rate` (repeated to fill the call)
};

struct live_second {
    double erleDb = std::nan("");     // echo over residual on the far end's active blocks
    double pairedPct = std::nan("");  // near-end blocks processed with their partner
    double measuredDelayMs = std::nan("");
    double trueDelayMs = std::nan("");
    double driftPpm = std::nan("");   // the canceller's fitted drift between the clocks
    double pairMoves = std::nan("");  // times its pairing moved, since the call began
};

struct live_result {
    bool opened = false;
    std::vector<live_second> perSecond;
    media::t_aec_stats stats{};  // at the end of the call
    double captureLatencyMs = 0.0, playbackLatencyMs = 0.0;
    std::size_t captured = 0, delivered = 0;
    unsigned sequenceGaps = 0;
    double trueDelayMs = std::nan("");  // the room's, over the whole call
    double farWaitMs = std::nan(""), hiddenMs = 0.0, acousticMs = 0.0;
    // What the host got (silence for a sequence gap) and the near-end talker as captured, sample
    // for sample.
    std::vector<int16_t> out, talk;
};

// The speech of the live tests: a text file read in `voice` at `rate`, peaks at -3 dBFS, made by
// espeak-ng and sox (scripts/install-deps.sh installs both); the far end reads
// tests/aec/echo_live_speech.txt. Empty when either tool is missing.
inline std::vector<int16_t> far_speech(const std::string& textFile, unsigned rate, const std::string& voice = "en-us") {
    const std::string command = "espeak-ng -v " + voice + " -s 150 -f " + textFile +
                                " --stdout 2>/dev/null | sox -t wav - -t raw -r " + std::to_string(rate) +
                                " -e signed -b 16 -c 1 - gain -n -3 2>/dev/null";
    std::vector<int16_t> speech;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return speech;
    int16_t buf[4096];
    std::size_t got;
    while ((got = std::fread(buf, 2, 4096, pipe)) > 0) speech.insert(speech.end(), buf, buf + got);
    ::pclose(pipe);
    return speech;
}

namespace live_detail {

struct delivered_frames {
    std::mutex lock;
    std::map<uint32_t, std::vector<int16_t>> frames;  // sequence -> samples
};

// ERLE of one stretch: the echo's energy over the output's on the 10 ms blocks (`block`
// samples: 80 at 8000 Hz) where the echo is within 30 dB of the stretch's loudest block (the far
// end's speech, not its pauses).
inline double erle_db(const std::vector<double>& echo, const std::vector<int16_t>& out, std::size_t from,
                      std::size_t to, std::size_t block = 80) {
    to = std::min({to, echo.size(), out.size()});
    if (to <= from + block) return std::nan("");
    std::vector<double> blockEcho;
    for (std::size_t b = from; b + block <= to; b += block) {
        double e = 0.0;
        for (std::size_t i = b; i < b + block; ++i) e += echo[i] * echo[i];
        blockEcho.push_back(e);
    }
    double loudest = 0.0;
    for (double e : blockEcho) loudest = std::max(loudest, e);
    if (loudest < block * 10.0 * 10.0) return std::nan("");  // no echo above about -70 dBFS
    double e = 0.0, r = 0.0;
    for (std::size_t k = 0; k < blockEcho.size(); ++k) {
        if (blockEcho[k] < loudest * 1e-3) continue;
        e += blockEcho[k];
        for (std::size_t i = from + block * k; i < from + block * k + block; ++i) r += static_cast<double>(out[i]) * out[i];
    }
    return 10.0 * std::log10(e / (r + 1.0));
}

}  // namespace live_detail

// Runs one call; the card must be ok(). Every second it reads the canceller's statistics.
inline live_result run_live_call(live_card& card, const live_call& call) {
    using namespace media;
    live_result r;
    qv::paced::room_config config;
    config.dir = card.dir();
    config.tickFrames = call.framesPerBuffer;
    config.rate = call.rate;
    config.delayMs = call.acousticMs;
    config.hiddenMs = call.hiddenMs;
    config.driftPpm = call.driftPpm;
    config.noiseDbfs = call.noiseDbfs;
    config.nearTalk = call.nearTalk;
    card.release_setup_room();
    qv::paced::paced_room room(config);
    if (!room.Open()) return r;
    room.Start();

    auto executor = std::make_shared<qv_executor>();
    if (!executor->StartThreads(1)) {
        room.Stop();
        return r;
    }
    auto got = std::make_shared<live_detail::delivered_frames>();
    auto property = std::make_shared<tag_qv_media_property>();
    property->v_ChannelCount = 1;
    auto aiParam = std::make_shared<qv_ai_param>(
        executor, property,
        [got](int, std::shared_ptr<qv_ai_frame> f, void*) {
            const auto* s = reinterpret_cast<const int16_t*>(f->m_spFrame->m_spBuffer.get());
            std::lock_guard<std::mutex> g(got->lock);
            got->frames[f->m_spInfo->v_Sequence].assign(s, s + f->m_spFrame->m_nLength / 2);
            return 0;
        },
        1u, nullptr);
    const bool echoOn = aiParam->SetSampleRate(call.rate) && aiParam->SetupEchoCancellation(true, 3, call.kind);
    aiParam->SetFramesPerBuffer(call.framesPerBuffer);
    t_pcm_raw_param pcm{};
    pcm.v_SampleRate = static_cast<uint16_t>(call.rate);
    pcm.v_Channels = 1;
    auto aoParam = std::make_shared<qv_ao_param>(executor, pcm, property,
                                                 [](int, std::shared_ptr<qv_ao_frame>, void*) { return 0; });
    aoParam->SetFramesPerBuffer(call.framesPerBuffer);
    auto capture = std::make_shared<qv_audio_hw>(1, aiParam, card.capture());
    auto playback = std::make_shared<qv_audio_hw>(2, aoParam, card.playback());

    // The far end plays the speech, repeated, a little longer than the call lasts.
    std::vector<int16_t> far;
    const std::size_t want = static_cast<std::size_t>((call.seconds + 2.0) * call.rate);
    while (!call.far.empty() && far.size() < want) far.insert(far.end(), call.far.begin(), call.far.end());
    far.resize(want, 0);

    // The far end is written as a host would, a little ahead of what plays (the playback ring
    // refuses a write it cannot take whole), and the statistics are read every second.
    std::size_t written = 0;
    auto feed = [&](double aheadSeconds, double elapsed) {
        while (written < far.size() && written < static_cast<std::size_t>((elapsed + aheadSeconds) * call.rate)) {
            const std::size_t n = std::min<std::size_t>(1600, far.size() - written);
            if (playback->Write(far.data() + written, static_cast<unsigned>(n * 2)) <= 0) break;
            written += n;
        }
    };
    r.opened = echoOn && capture->Open() == 1;
    feed(0.5, 0.0);
    r.opened = playback->Open() == 1 && r.opened;
    const auto start = std::chrono::steady_clock::now();
    std::vector<t_aec_stats> everySecond;
    const int whole = static_cast<int>(call.seconds);
    for (int step = 1; step <= whole * 20; ++step) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(50 * step));
        feed(0.5, step / 20.0);
        if (step % 20 == 0) everySecond.push_back(qv_audio_hw::m_aec ? qv_audio_hw::m_aec->GetStats() : t_aec_stats{});
    }
    r.captureLatencyMs = capture->GetLatencyUs() / 1000.0;
    r.playbackLatencyMs = playback->GetLatencyUs() / 1000.0;
    if (qv_audio_hw::m_aec) r.stats = qv_audio_hw::m_aec->GetStats();
    capture->Close();  // before the room stops: capture reads from it
    playback->Close();
    room.Stop();
    executor->StopThreads();

    // What the host got, placed by sequence number (a gap leaves silence).
    std::vector<int16_t> out;
    {
        std::lock_guard<std::mutex> g(got->lock);
        if (!got->frames.empty()) {
            const uint32_t first = got->frames.begin()->first;
            uint32_t prev = first;
            for (const auto& [seq, samples] : got->frames) {
                if (seq != first && seq != prev + 1) r.sequenceGaps += seq - prev - 1;
                prev = seq;
                const std::size_t at = static_cast<std::size_t>(seq - first) * (call.rate / 50);  // 20 ms
                if (out.size() < at + samples.size()) out.resize(at + samples.size(), 0);
                std::copy(samples.begin(), samples.end(), out.begin() + static_cast<long>(at));
                r.delivered += samples.size();
            }
        }
    }
    r.captured = room.Captured();
    r.trueDelayMs = room.TrueDelayMs();
    r.farWaitMs = room.FarWaitMs();
    r.hiddenMs = room.HiddenDelayMs();
    r.acousticMs = room.AcousticDelayMs();
    const std::vector<double> trueDelays = room.TrueDelayPerCapturedSecondMs();
    const std::vector<double> echo = room.EchoAsWritten();
    r.talk = room.TalkAsWritten();
    t_aec_stats before{};
    for (std::size_t s = 0; s < everySecond.size(); ++s) {
        live_second sec;
        sec.erleDb = live_detail::erle_db(echo, out, s * call.rate, (s + 1) * call.rate, call.rate / 100);
        const t_aec_stats& now = everySecond[s];
        const double paired = static_cast<double>(now.v_Paired - before.v_Paired);
        const double all = paired + static_cast<double>(now.v_Unpaired - before.v_Unpaired);
        if (all > 0) sec.pairedPct = 100.0 * paired / all;
        sec.measuredDelayMs = stats_delay<t_aec_stats>::measured(now);
        sec.driftPpm = stats_delay<t_aec_stats>::drift(now);
        sec.pairMoves = stats_delay<t_aec_stats>::moves(now);
        if (s < trueDelays.size()) sec.trueDelayMs = trueDelays[s];
        before = now;
        r.perSecond.push_back(sec);
    }
    r.out = std::move(out);
    return r;
}

}  // namespace test
}  // namespace qv
