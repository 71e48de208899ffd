// The echo run: mono capture with echo cancellation while a far-end signal plays, once with each
// canceller (AECM, then the audio processing module).
//
// On the virtual device the two streams are joined by the paced room of
// tests/support/paced_room.h: the playback device writes what it plays into a FIFO, the room's
// thread reads it at the real-time rate, passes it through a bulk delay, a decaying room
// response and microphone noise, and writes the result into the FIFO from which the capture
// device reads. So the microphone hears the loudspeaker, later and quieter, and both streams run
// at the pace of the room, as on a device.
#include "demo.h"

#include "aec/echo_scene.h"
#include "paced_room.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace demo {

using namespace qv::media;

namespace {

using clock_type = std::chrono::steady_clock;

constexpr double kMinErleDb = 3.0;
constexpr const char* kFarPipe = "echo_far_played.raw";  // the names demo_asound.conf uses
constexpr const char* kNearPipe = "echo_near_in.raw";

qv::paced::room_config room_config_for(const std::string& dir) {
    qv::paced::room_config config;
    config.dir = dir;
    config.farName = kFarPipe;
    config.nearName = kNearPipe;
    config.tickFrames = 800;
    config.noiseDbfs = -60.0;
    return config;
}

// The room made before PortAudio starts, so that the FIFOs exist when it looks at the devices.
std::unique_ptr<qv::paced::paced_room>& setup_room() {
    static std::unique_ptr<qv::paced::paced_room> room;
    return room;
}

struct echo_capture {
    std::mutex lock;
    std::map<uint32_t, std::shared_ptr<qv_ai_frame>> frames;  // sequence -> frame
};

int on_echo_capture(int, std::shared_ptr<qv_ai_frame> frame, void* user) {
    auto* st = static_cast<echo_capture*>(user);
    std::lock_guard<std::mutex> guard(st->lock);
    st->frames[frame->m_spInfo->v_Sequence] = frame;
    return 0;
}

int on_echo_playback(int, std::shared_ptr<qv_ao_frame>, void*) { return 0; }

template <class T>
double power_db(const std::vector<T>& s, std::size_t from, std::size_t to) {
    to = std::min(to, s.size());
    if (to <= from) return -200.0;
    double e = 0.0;
    for (std::size_t i = from; i < to; ++i) e += static_cast<double>(s[i]) * s[i];
    e /= static_cast<double>(to - from);
    return 10.0 * std::log10(e / (32768.0 * 32768.0) + 1e-20);
}

const char* name_of(e_echo_canceller kind) {
    return kind == ECHO_CANCELLER_APM ? "audio processing module" : "AECM";
}

// One call with one canceller. Returns false when the streams did not open.
bool run_call(const options& opt, const devices& dev, const std::vector<int16_t>& far,
              std::shared_ptr<qv_executor> executor, e_echo_canceller kind, report& rep) {
    const std::string part = std::string("echo ") + (kind == ECHO_CANCELLER_APM ? "APM" : "AECM");
    std::unique_ptr<qv::paced::paced_room> rm;
    if (dev.virtualDevice) {
        setup_room().reset();  // this call's room makes the FIFOs afresh
        rm = std::make_unique<qv::paced::paced_room>(room_config_for(dev.audioDir));
        if (!rm->Open()) {
            rep.add(part, "paced room", "cannot make its FIFOs", false);
            return false;
        }
        rm->Start();
    }

    // Mono capture with echo cancellation (mode 3); the setting is read when the device opens.
    auto cap = std::make_shared<echo_capture>();
    static std::vector<std::shared_ptr<echo_capture>> keep;  // frames may arrive after Close
    keep.push_back(cap);
    auto property = std::make_shared<tag_qv_media_property>();
    property->v_ChannelCount = 1;
    property->v_ChannelNo = 2;
    auto aiParam = std::make_shared<qv_ai_param>(executor, property, on_echo_capture, 0x1u, nullptr);
    aiParam->m_pUser = cap.get();
    const bool echoOn = aiParam->SetupEchoCancellation(true, 3, kind);
    auto mic = std::make_shared<qv_ai_device>(aiParam, /*id*/ 40, dev.echoIn);

    t_pcm_raw_param raw{};
    raw.v_SampleRate = 8000;
    raw.v_Channels = 1;
    auto aoParam = std::make_shared<qv_ao_param>(executor, raw, std::make_shared<tag_qv_media_property>(),
                                                 on_echo_playback);
    auto speaker = std::make_shared<qv_ao_ctx>(aoParam, /*id*/ 41, dev.echoOut);

    // The capture stream first: its Open makes the canceller. The far end plays a little longer
    // than the capture runs, so that every captured buffer has an echo to remove.
    progress("%s: %.1f s of far end through the room, echo cancellation %s", part.c_str(), opt.seconds,
             echoOn ? "on" : "refused");
    bool opened = mic->Open() == 1;
    std::vector<int16_t> farPlay = far;
    farPlay.insert(farPlay.end(), far.begin(), far.begin() + static_cast<long>(std::min<std::size_t>(far.size(), 8000)));
    speaker->Write(farPlay.data(), static_cast<unsigned>(farPlay.size() * 2), nullptr);
    opened = speaker->Open() == 1 && opened;
    const auto start = clock_type::now();
    std::this_thread::sleep_until(start + std::chrono::milliseconds(static_cast<int>(opt.seconds * 1000)));
    const double inMs = mic->m_spAudioHw ? mic->m_spAudioHw->GetLatencyUs() / 1000.0 : 0.0;
    const double outMs = speaker->m_spAudioHw ? speaker->m_spAudioHw->GetLatencyUs() / 1000.0 : 0.0;
    t_aec_stats stats{};
    if (qv_audio_hw::m_aec) stats = qv_audio_hw::m_aec->GetStats();
    mic->Close(false);  // before the room stops: the capture stream reads from it
    speaker->Close(false);
    if (rm) rm->Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    std::vector<int16_t> out;
    unsigned gaps = 0;
    std::size_t frames = 0;
    {
        std::lock_guard<std::mutex> guard(cap->lock);
        uint32_t prev = 0;
        for (const auto& [seq, frame] : cap->frames) {
            if (prev && seq != prev + 1) gaps += seq - prev - 1;
            prev = seq;
            const int16_t* s = reinterpret_cast<const int16_t*>(frame->m_spFrame->m_spBuffer.get());
            out.insert(out.end(), s, s + frame->m_spFrame->m_nLength / 2);
        }
        frames = cap->frames.size();
    }
    // The default canceller's files keep their plain names; the other's carry "_apm".
    const std::string tag = kind == ECHO_CANCELLER_APM ? "_apm" : "";
    std::string path = opt.outDir + "/echo_cleaned" + tag + ".wav";
    if (write_wav(path, out, 1, 8000)) rep.wrote(path);
    rep.add(part, "capture and playback opened", opened ? "yes" : "no", opened && echoOn);
    rep.add(part, "latency the streams report", fmt("capture %.1f ms, playback %.1f ms", inMs, outMs), opened);
    rep.add(part, "sequence gaps", fmt("%u", gaps), gaps == 0);
    rep.add(part, "blocks paired / against silence",
            fmt("%u / %u (dropped far %u, near %u)", stats.v_Paired, stats.v_Unpaired, stats.v_FarDropped,
                stats.v_NearDropped),
            stats.v_FarDropped + stats.v_NearDropped == 0);
    if (!rm) {
        rep.add(part, "echo reduction (ERLE)", "n/a on a real device", true);
        return opened;
    }
    // Every 20 ms the microphone gave reaches the host, but for the last partial frame and the
    // buffer PortAudio had read when Close came.
    const std::size_t captured = rm->Captured();
    const bool allFrames = frames * 160 <= captured && captured - frames * 160 < 160 + 800;
    rep.add(part, "frames delivered / captured", fmt("%zu / %zu (20 ms each)", frames, captured / 160), allFrames);
    path = opt.outDir + "/echo_near" + tag + ".wav";
    if (write_wav(path, rm->Mic(), 1, 8000)) rep.wrote(path);
    // ERLE on speech: the echo the room made against what the host received, over the second
    // half of the run, after the canceller has converged. The room's loudspeaker FIFO holds up
    // to 256 ms that PortAudio cannot see (its reported DAC time is early by that much), so the
    // figure varies from run to run; the check asks only that the echo is clearly reduced.
    const double echoDb = power_db(rm->Echo(), rm->Echo().size() / 2, rm->Echo().size());
    const double residualDb = power_db(out, out.size() / 2, out.size());
    const double erle = echoDb - residualDb;
    progress("%s: echo %.1f dBFS, after the canceller %.1f dBFS", part.c_str(), echoDb, residualDb);
    rep.add(part, "echo reduction on speech (ERLE)",
            fmt("%.1f dB (%.1f -> %.1f dBFS) with %s", erle, echoDb, residualDb, name_of(kind)),
            erle >= kMinErleDb);
    return opened && allFrames && erle >= kMinErleDb;
}

}  // namespace

// Makes the echo run's two FIFOs in `dir` and keeps both ends open, so that the file plugin's
// opens never wait (PortAudio opens every device when it starts).
bool make_room_pipes(const std::string& dir, int& farFd, int& nearFd) {
    setup_room() = std::make_unique<qv::paced::paced_room>(room_config_for(dir));
    if (!setup_room()->Open()) return false;
    farFd = nearFd = -1;  // both ends are the room's
    return true;
}

namespace {
std::string& far_end_name() {
    static std::string name;
    return name;
}
}  // namespace

std::vector<int16_t> make_echo_far_end(const options& opt, unsigned frames, std::string& what) {
    struct remember {
        std::string& what;
        ~remember() { far_end_name() = what; }
    } keepName{what};
    if (!opt.wavInput.empty()) {
        std::vector<int16_t> wav;
        int channels = 0, rate = 0;
        std::string error;
        if (read_wav(opt.wavInput, wav, channels, rate, error) && rate == 8000 && channels >= 1) {
            std::vector<int16_t> far(frames, 0);
            const std::size_t have = wav.size() / static_cast<std::size_t>(channels);
            for (std::size_t i = 0; i < far.size() && i < have; ++i) far[i] = wav[i * channels];
            what = "first channel of " + opt.wavInput;
            return far;
        }
        what = "synthetic speech (" + opt.wavInput + " is not an 8000 Hz WAV)";
    } else {
        what = "synthetic speech";
    }
    return qv::test::to_pcm(qv::test::speech_like(frames, 7, 120.0));
}

bool run_echo(const options& opt, const devices& dev, const std::vector<int16_t>& far,
              std::shared_ptr<qv_executor> executor, report& rep) {
    std::string path = opt.outDir + "/echo_far.wav";
    if (write_wav(path, far, 1, 8000)) rep.wrote(path);
    if (dev.echoIn < 0 || dev.echoOut < 0 || (dev.virtualDevice && !setup_room())) {
        rep.add("echo", "audio devices", fmt("capture %d, playback %d", dev.echoIn, dev.echoOut), false);
        return false;
    }
    rep.add("echo", "far-end signal", far_end_name().empty() ? "given" : far_end_name(), true);
    bool ok = true;
    for (e_echo_canceller kind : {ECHO_CANCELLER_AECM, ECHO_CANCELLER_APM}) {
        ok = run_call(opt, dev, far, executor, kind, rep) && ok;
    }
    return ok;
}

}  // namespace demo
