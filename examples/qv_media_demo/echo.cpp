// SPDX-License-Identifier: MIT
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

#include <algorithm>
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

// What each canceller must reach, once converged: echo reduction in every second of the call
// from second kErleFromSecond on (the far end's first second is second 1). The cancellers start
// before the echo delay is measured (about a second into far-end speech) and AECM starts afresh
// when that measurement moves its pairing, so the first two seconds are shown but not judged.
constexpr double kMinErleAecmDb = 15.0;
constexpr double kMinErleApmDb = 25.0;
constexpr unsigned kErleFromSecond = 3;
// A second whose echo is quieter than this (the far end paused) is not judged.
constexpr double kQuietEchoDbfs = -55.0;
// Blocks paired with a far block from second kErleFromSecond on, in percent of the blocks
// processed then.
constexpr double kMinPairedPct = 95.0;
// The far end starts this long after the microphone.
constexpr int kFarStartMs = 500;
// The latency the streams report: above this a call would sound late.
constexpr double kMaxLatencyMs = 250.0;
// The wideband call (16000 Hz) runs the audio processing module only: a second wideband call
// with AECM would add another seven seconds to the demo's default run. Judged like the 8000 Hz
// calls, with the same limit per engine.
constexpr unsigned kWidebandRate = 16000;
constexpr e_echo_canceller kWidebandEngines[] = {ECHO_CANCELLER_APM};
constexpr uint32_t kWidebandFarSeed = 5;
constexpr const char* kFarPipe = "echo_far_played.raw";  // the names demo_asound.conf uses
constexpr const char* kNearPipe = "echo_near_in.raw";

qv::paced::room_config room_config_for(const std::string& dir, unsigned rate = 8000) {
    qv::paced::room_config config;
    config.dir = dir;
    config.farName = kFarPipe;
    config.nearName = kNearPipe;
    config.rate = rate;
    config.tickFrames = rate / 10;  // 100 ms, the capture stream's buffer
    // Quiet enough that an echo reduction of 40 dB on speech can be measured above it.
    config.noiseDbfs = -70.0;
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

std::vector<erle_series>& echo_results() {
    static std::vector<erle_series> results;
    return results;
}

const char* name_of(e_echo_canceller kind) {
    return kind == ECHO_CANCELLER_APM ? "audio processing module" : "AECM";
}

// One call with one canceller, both streams and the room at `rate` (8000 or 16000 Hz; `far` is
// at that rate). Returns false when the streams did not open.
bool run_call(const options& opt, const devices& dev, const std::vector<int16_t>& far,
              std::shared_ptr<qv_executor> executor, e_echo_canceller kind, unsigned rate, report& rep) {
    const bool wide = rate != 8000;
    const std::string engine = std::string(kind == ECHO_CANCELLER_APM ? "APM" : "AECM") + (wide ? " 16k" : "");
    const std::string part = "echo " + engine;
    const std::size_t frameSamples = rate / 50;  // 20 ms
    std::unique_ptr<qv::paced::paced_room> rm;
    if (dev.virtualDevice) {
        setup_room().reset();  // this call's room makes the FIFOs afresh
        rm = std::make_unique<qv::paced::paced_room>(room_config_for(dev.audioDir, rate));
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
    // A wideband call captures at 16000 Hz (the 100 ms buffer stays 100 ms: 1600 frames).
    const bool rateOn = !wide || aiParam->SetSampleRate(rate);
    const bool echoOn = rateOn && aiParam->SetupEchoCancellation(true, 3, kind);
    auto mic = std::make_shared<qv_ai_device>(aiParam, /*id*/ 40, dev.echoIn);

    t_pcm_raw_param raw{};
    raw.v_SampleRate = static_cast<uint16_t>(rate);
    raw.v_Channels = 1;
    auto aoParam = std::make_shared<qv_ao_param>(executor, raw, std::make_shared<tag_qv_media_property>(),
                                                 on_echo_playback);
    auto speaker = std::make_shared<qv_ao_ctx>(aoParam, /*id*/ 41, dev.echoOut);

    // The capture stream first: its Open makes the canceller. The far end is written live (20 ms
    // frames as they fall due, demo.h) and plays a little longer than the capture runs, so that
    // every captured buffer has an echo to remove.
    const double callSeconds = std::max(opt.seconds, kEchoMinSeconds);
    progress("%s: %.1f s of far end at %u Hz through the room, echo cancellation %s", part.c_str(), callSeconds,
             rate, echoOn ? "on" : "refused");
    bool opened = mic->Open() == 1;
    std::vector<int16_t> farPlay(far.begin(), far.begin() + static_cast<long>(std::min<std::size_t>(
                                                              far.size(), static_cast<std::size_t>(callSeconds * rate))));
    farPlay.insert(farPlay.end(), far.begin(), far.begin() + static_cast<long>(std::min<std::size_t>(far.size(), rate)));
    // The far end starts a moment after the microphone, as on a call: the first captured buffers
    // pass the canceller unchanged, which places the host's samples among the microphone's.
    std::this_thread::sleep_for(std::chrono::milliseconds(kFarStartMs));
    // The loudspeaker opens as a call's does, before the far end's first frame has arrived; the
    // feeder then writes the far end as it falls due. (Playback that must be bit-exact from its
    // first sample writes its jitter buffer before Open instead: see the playback run.)
    opened = speaker->Open() == 1 && opened;
    std::atomic<bool> stopFeed{false};
    live_feed feed;
    std::thread feeder;
    if (opened) feeder = std::thread([&] { feed = feed_live(*speaker, farPlay, &stopFeed, {}, rate); });
    const auto start = clock_type::now();
    // The canceller's counts when the judged seconds begin, and at the end of the call.
    std::this_thread::sleep_until(start + std::chrono::seconds(kErleFromSecond - 1));
    t_aec_stats judgedFrom{};
    if (qv_audio_hw::m_aec) judgedFrom = qv_audio_hw::m_aec->GetStats();
    std::this_thread::sleep_until(start + std::chrono::milliseconds(static_cast<int>(callSeconds * 1000)));
    const double inMs = mic->m_spAudioHw ? mic->m_spAudioHw->GetLatencyUs() / 1000.0 : 0.0;
    const double outMs = speaker->m_spAudioHw ? speaker->m_spAudioHw->GetLatencyUs() / 1000.0 : 0.0;
    t_aec_stats stats{};
    if (qv_audio_hw::m_aec) stats = qv_audio_hw::m_aec->GetStats();
    // The far end ends first, then the microphone, before the room stops (the capture stream
    // reads from it). In this order the loudspeaker's Close also clears the library-wide
    // "far end playing" flag; closed the other way round, the flag stays set and the next call's
    // capture would pass through the canceller before its far end plays.
    std::size_t framesInCall = 0;  // delivered while the far end played: the seconds judged
    {
        std::lock_guard<std::mutex> guard(cap->lock);
        framesInCall = cap->frames.size();
    }
    stopFeed.store(true);
    if (feeder.joinable()) feeder.join();
    speaker->Close(false);
    mic->Close(false);
    if (rm) rm->Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    std::vector<int16_t> out;
    unsigned gaps = 0;
    std::size_t frames = 0;
    {
        std::lock_guard<std::mutex> guard(cap->lock);
        uint32_t prev = 0;
        bool first = true;
        for (const auto& [seq, frame] : cap->frames) {
            if (!first && seq != prev + 1) gaps += seq - prev - 1;
            first = false;
            prev = seq;
            const int16_t* s = reinterpret_cast<const int16_t*>(frame->m_spFrame->m_spBuffer.get());
            out.insert(out.end(), s, s + frame->m_spFrame->m_nLength / 2);
        }
        frames = cap->frames.size();
    }
    // The default canceller's files keep their plain names; the other's carry "_apm", and those
    // of a wideband call "_16k".
    const std::string tag = std::string(kind == ECHO_CANCELLER_APM ? "_apm" : "") + (wide ? "_16k" : "");
    std::string path = opt.outDir + "/echo_cleaned" + tag + ".wav";
    if (write_wav(path, out, 1, static_cast<int>(rate))) rep.wrote(path);
    rep.add(part, "capture and playback opened", opened ? fmt("yes, at %u Hz", rate) : "no", opened && echoOn);
    rep.add(part, "latency the streams report", fmt("capture %.1f ms, playback %.1f ms", inMs, outMs),
            opened && inMs > 0 && outMs > 0 && inMs <= kMaxLatencyMs && outMs <= kMaxLatencyMs);
    rep.add(part, "far end written live (20 ms frames)",
            fmt("%zu of %zu bytes by Close, %u refused", feed.written, feed.bytes, feed.refusedWrites),
            opened && feed.refusedWrites == 0 && feed.written >= static_cast<std::size_t>(callSeconds * rate * 2));
    rep.add(part, "sequence gaps", fmt("%u", gaps), gaps == 0);
    // Pairing judged over the same seconds as the echo reduction: before the echo path's delay
    // is known the first near blocks have no far partner yet.
    const unsigned paired = stats.v_Paired - std::min(stats.v_Paired, judgedFrom.v_Paired);
    const unsigned unpaired = stats.v_Unpaired - std::min(stats.v_Unpaired, judgedFrom.v_Unpaired);
    const double pairedPct = paired + unpaired ? 100.0 * paired / (paired + unpaired) : 0.0;
    rep.add(part, "blocks paired / against silence",
            fmt("%u / %u; from second %u %.1f %% paired (dropped far %u, near %u; refused %u)", stats.v_Paired,
                stats.v_Unpaired, kErleFromSecond, pairedPct, stats.v_FarDropped, stats.v_NearDropped,
                stats.v_Errors),
            stats.v_FarDropped + stats.v_NearDropped + stats.v_Errors == 0 && pairedPct >= kMinPairedPct);
    if (!rm) {
        rep.add(part, "echo reduction (ERLE)", "n/a on a real device", true);
        return opened;
    }
    // Every 20 ms the microphone gave reaches the host, but for the last partial frame and the
    // buffer PortAudio had read when Close came.
    const std::size_t captured = rm->Captured();
    const std::size_t tickSamples = rate / 10;
    const bool allFrames =
        frames * frameSamples <= captured && captured - frames * frameSamples < frameSamples + tickSamples;
    rep.add(part, "frames delivered / captured", fmt("%zu / %zu (20 ms each)", frames, captured / frameSamples),
            allFrames);
    path = opt.outDir + "/echo_near" + tag + ".wav";
    if (write_wav(path, rm->Mic(), 1, static_cast<int>(rate))) rep.wrote(path);

    // Echo reduction second by second: the echo the room made against what the host received
    // over the same samples. Before the far end plays (kFarStartMs), the capture passes the
    // microphone unchanged, so where the host's first samples sit in the microphone's is found
    // bit for bit.
    const long at = find_exact(rm->Mic(), out, 400);
    const std::size_t offset = at >= 0 ? static_cast<std::size_t>(at) : 0;
    std::size_t farStart = 0;
    while (farStart < rm->Far().size() && rm->Far()[farStart] == 0) ++farStart;
    erle_series series;
    series.engine = engine;
    series.limitDb = kind == ECHO_CANCELLER_APM ? kMinErleApmDb : kMinErleAecmDb;
    series.fromSecond = kErleFromSecond;
    const std::size_t inCall = std::min(out.size(), framesInCall * frameSamples);
    for (std::size_t s0 = farStart; s0 + rate <= rm->Echo().size() && s0 + rate <= offset + inCall; s0 += rate) {
        if (s0 < offset) {
            series.db.push_back(NAN);
            continue;
        }
        const double echoDb = power_db(rm->Echo(), s0, s0 + rate);
        const double residualDb = power_db(out, s0 - offset, s0 - offset + rate);
        series.db.push_back(echoDb < kQuietEchoDbfs ? NAN : echoDb - residualDb);
    }
    std::string list;
    double worst = INFINITY;
    unsigned judged = 0, below = 0;
    for (std::size_t i = 0; i < series.db.size(); ++i) {
        const double v = series.db[i];
        list += std::isnan(v) ? " -" : fmt(" %.1f", v);
        if (i + 1 >= kErleFromSecond && !std::isnan(v)) {
            ++judged;
            worst = std::min(worst, v);
            if (v < series.limitDb) ++below;
        }
    }
    progress("%s: echo reduction per second (dB):%s%s", part.c_str(), list.c_str(),
             at >= 0 ? "" : " (capture not found in the microphone's samples: not aligned)");
    std::vector<double> sorted;
    for (std::size_t i = kErleFromSecond - 1; i < series.db.size(); ++i)
        if (!std::isnan(series.db[i])) sorted.push_back(series.db[i]);
    std::sort(sorted.begin(), sorted.end());
    const bool erleOk = at >= 0 && judged > 0 && below == 0;
    rep.add(part, fmt("echo reduction, seconds %u to %zu", kErleFromSecond, series.db.size()),
            at < 0        ? std::string("not measured: the capture is not the microphone's samples")
            : judged == 0 ? std::string("no second to judge")
                          : fmt("lowest %.1f, median %.1f dB; %u of %u seconds below %.0f dB (%s)", worst,
                              sorted[sorted.size() / 2], below, judged, series.limitDb, name_of(kind)),
            erleOk);
    echo_results().push_back(series);
    return opened && allFrames && erleOk;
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
    std::string path;
    if (opt.echo) {
        path = opt.outDir + "/echo_far.wav";
        if (write_wav(path, far, 1, 8000)) rep.wrote(path);
    }
    // The wideband call's far end: as long as the 8000 Hz one, and the second it plays on.
    std::vector<int16_t> farWide;
    if (opt.hd) {
        const double seconds = std::max(opt.seconds, kEchoMinSeconds) + 1.0;
        farWide = make_wideband_speech(static_cast<unsigned>(seconds * kWidebandRate), kWidebandFarSeed);
        path = opt.outDir + "/echo_far_16k.wav";
        if (write_wav(path, farWide, 1, static_cast<int>(kWidebandRate))) rep.wrote(path);
    }
    if (dev.echoIn < 0 || dev.echoOut < 0 || (dev.virtualDevice && !setup_room())) {
        rep.add("echo", "audio devices", fmt("capture %d, playback %d", dev.echoIn, dev.echoOut), false);
        return false;
    }
    if (opt.echo) rep.add("echo", "far-end signal", far_end_name().empty() ? "given" : far_end_name(), true);
    bool ok = true;
    echo_results().clear();
    if (opt.echo) {
        for (e_echo_canceller kind : {ECHO_CANCELLER_AECM, ECHO_CANCELLER_APM})
            ok = run_call(opt, dev, far, executor, kind, 8000, rep) && ok;
    }
    if (opt.hd) {
        rep.add("echo 16k", "far-end signal", "synthetic wideband speech (16000 Hz)", true);
        for (e_echo_canceller kind : kWidebandEngines)
            ok = run_call(opt, dev, farWide, executor, kind, kWidebandRate, rep) && ok;
    }
    if (!echo_results().empty()) {
        // The figures per second, as a table and as a plot.
        path = opt.outDir + "/echo_erle.csv";
        if (std::FILE* f = std::fopen(path.c_str(), "w")) {
            std::fprintf(f, "second");
            for (const auto& r : echo_results()) {
                std::string column = r.engine;
                std::replace(column.begin(), column.end(), ' ', '_');
                std::fprintf(f, ",%s_db", column.c_str());
            }
            std::fprintf(f, "\n");
            std::size_t n = 0;
            for (const auto& r : echo_results()) n = std::max(n, r.db.size());
            for (std::size_t i = 0; i < n; ++i) {
                std::fprintf(f, "%zu", i + 1);
                for (const auto& r : echo_results())
                    std::fprintf(f, i < r.db.size() && !std::isnan(r.db[i]) ? ",%.2f" : ",", i < r.db.size() ? r.db[i] : 0.0);
                std::fprintf(f, "\n");
            }
            if (std::fclose(f) == 0) rep.wrote(path);
        }
        path = opt.outDir + "/echo_erle.png";
        if (write_erle_plot(path, echo_results())) rep.wrote(path);
    }
    return ok;
}

}  // namespace demo
