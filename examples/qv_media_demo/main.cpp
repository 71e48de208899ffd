// SPDX-License-Identifier: MIT
// qv_media_demo: runs the video overlay, audio capture with a channel map, the codecs, playback,
// echo cancellation and an HD call (16 kHz echo cancellation, G.722 and Opus, packet loss,
// DTMF) once each, writes what they produced into an output folder and ends with a summary
// table. Exit status 0 only when every part worked, 2 for bad options or files.
#include "demo.h"

#include <portaudio.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#ifndef QV_DEMO_ASOUND_CONF
// Fallback used when the build defines no path. It is relative, so it is looked up from the
// directory the demo is started in.
#define QV_DEMO_ASOUND_CONF "demo_asound.conf"
#endif
#ifndef QV_DEMO_FONT_FILE
// This text is only printed in a progress line; nothing opens it as a file.
#define QV_DEMO_FONT_FILE "(the default set when the library was built)"
#endif

namespace fs = std::filesystem;

namespace demo {

// Goes to standard error, so standard output carries only the results. A message longer than 511
// characters is cut, and the newline is added after the cut.
void progress(const char* f, ...) {
    char line[512];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(line, sizeof line, f, ap);
    va_end(ap);
    std::fprintf(stderr, "[demo] %s\n", line);
}

// Formats into a fixed buffer: a result longer than 511 characters is cut there, including the
// table rows built with it.
std::string fmt(const char* f, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

void report::wrote(const std::string& path) { files.push_back(path); }

// An empty report counts as a failure, so a run that recorded nothing cannot pass.
bool report::all_ok() const {
    if (rows.empty()) return false;
    for (const auto& r : rows)
        if (!r.ok) return false;
    return true;
}

namespace {

// Builds the text for both the terminal and summary.txt, so the two cannot differ. The starting
// widths are the lengths of the headings "part", "item" and "value"; longer cells widen their
// column.
std::string table_text(const std::vector<result_row>& rows) {
    std::size_t w0 = 4, w1 = 4, w2 = 5;
    for (const auto& r : rows) {
        w0 = std::max(w0, r.part.size());
        w1 = std::max(w1, r.item.size());
        w2 = std::max(w2, r.value.size());
    }
    std::string out;
    // Captures the widths by reference, so it may be called only after the loop above has settled
    // them. The last column is not padded.
    auto line = [&](const std::string& a, const std::string& b, const std::string& c, const char* d) {
        out += fmt("%-*s  %-*s  %-*s  %s\n", int(w0), a.c_str(), int(w1), b.c_str(), int(w2), c.c_str(), d);
    };
    line("part", "item", "value", "check");
    // The three gaps of two spaces take 6 characters and the longest check word, "FAILED", takes
    // 6, so 13 spans the widest row with one to spare.
    out += std::string(w0 + w1 + w2 + 13, '-') + "\n";
    for (const auto& r : rows) line(r.part, r.item, r.value, r.ok ? "ok" : "FAILED");
    return out;
}

}  // namespace

// Uses fputs, not printf, because a cell may hold a percent sign that must not be read as a
// format.
void report::print_table() const { std::fputs(table_text(rows).c_str(), stdout); }

bool report::save_table(const std::string& path) const {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    std::fputs(table_text(rows).c_str(), f);
    std::fprintf(f, "result: %s\n", all_ok() ? "every part worked" : "some part FAILED");
    // The text may still sit in the stdio buffer until now, so a full disk can first show up as a
    // failing fclose.
    return std::fclose(f) == 0;
}

namespace {

// ---- options ----

const char kUsage[] =
    "usage: qv_media_demo [options]\n"
    "  -o, --out DIR        output folder (default demo-out)\n"
    "  -d, --duration SEC   seconds of video and of each audio run, 1 to 60 (default 4)\n"
    "  -w, --wav FILE       capture this 8000 Hz mono or two-channel WAV instead of the test signal\n"
    "      --device DEV     PortAudio device for capture and playback (index or part of its name);\n"
    "                       default: the demo's virtual ALSA device (no sound hardware needed)\n"
    "      --list-devices   list PortAudio's devices and exit\n"
    "      --alsa-config F  ALSA configuration of the virtual device (default: the one shipped)\n"
    "  -p, --parts LIST     comma-separated parts to run: video,audio,echo,hd (default all)\n"
    "  -h, --help           this text\n";

int bad(const std::string& msg) {
    std::fprintf(stderr, "qv_media_demo: %s (try --help)\n", msg.c_str());
    return 2;
}

}  // namespace

// Returns -1 when the run should go on, otherwise the exit status: 0 after the help text, 2 after
// a bad option. Arguments are handled left to right and the first one that ends the run wins, so
// "-d 99 --help" gives status 2 without the help. A repeated option replaces its earlier value.
int parse_options(int argc, char** argv, options& opt) {
    opt.alsaConfig = QV_DEMO_ASOUND_CONF;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument as the value and moves i past it, so the loop does not read it
        // again as an option. A leading dash is not special: "-o -d" names a folder "-d".
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--list-devices") {
            opt.listDevices = true;
        } else if (a == "-o" || a == "--out") {
            if (!value(opt.outDir) || opt.outDir.empty()) return bad("--out needs a folder");
        } else if (a == "-d" || a == "--duration") {
            if (!value(v)) return bad("--duration needs a number of seconds");
            char* end = nullptr;
            double s = std::strtod(v.c_str(), &end);
            // Rejects text with no number, a number with a tail such as "4s", and values out of
            // range. The range test is negated as a whole so that "nan", which strtod accepts,
            // fails too.
            if (end == v.c_str() || *end != '\0' || !(s >= 1.0 && s <= 60.0))
                return bad("--duration must be a number from 1 to 60, not '" + v + "'");
            opt.seconds = s;
        } else if (a == "-w" || a == "--wav") {
            if (!value(opt.wavInput)) return bad("--wav needs a file");
        } else if (a == "--device") {
            if (!value(opt.device) || opt.device.empty()) return bad("--device needs an index or a name");
        } else if (a == "--alsa-config") {
            if (!value(opt.alsaConfig)) return bad("--alsa-config needs a file");
        } else if (a == "-p" || a == "--parts") {
            if (!value(v)) return bad("--parts needs a list");
            // A list replaces the default of all parts, and also an earlier list, instead of
            // adding to it.
            opt.video = opt.audio = opt.echo = opt.hd = false;
            std::size_t pos = 0;
            // The bound is <= so that an empty last name is still seen: for "video," the second
            // pass starts at pos 6, equal to the size, finds "" and reports an unknown part. An
            // empty list is refused the same way.
            while (pos <= v.size()) {
                std::size_t comma = v.find(',', pos);
                std::string p = v.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
                if (p == "video") opt.video = true;
                else if (p == "audio") opt.audio = true;
                else if (p == "echo") opt.echo = true;
                else if (p == "hd") opt.hd = true;
                else return bad("unknown part '" + p + "' (parts: video, audio, echo, hd)");
                if (comma == std::string::npos) break;
                pos = comma + 1;
            }
        } else {
            return bad("unknown option '" + a + "'");
        }
    }
    // The configuration matters only to the virtual device, so a run with video alone, with a
    // named device or that just lists devices does not need the file.
    if ((opt.audio || opt.echo || opt.hd) && opt.device.empty() && !opt.listDevices &&
        access(opt.alsaConfig.c_str(), R_OK) != 0)
        return bad("cannot read the ALSA configuration '" + opt.alsaConfig + "'");
    return -1;
}

namespace {

// ---- the log sink ----
// Every library message goes to <out>/library.log; failures (level 300) also to standard error.
// The sink may run on PortAudio's callback threads: it formats on the stack and hands each line
// to one write(2) on a file opened for appending, without a lock of its own.
struct log_sink_state {
    int fd = -1;
    // Atomic because the sink can run on several threads at once while main reads the totals at
    // the end.
    std::atomic<unsigned> errors{0};
    std::atomic<unsigned> lines{0};
};
log_sink_state g_log;

void demo_log_sink(QV_LOG_SEVERITY_LEVEL level, const char* func, int line, const char* text, void* ctx) {
    auto* st = static_cast<log_sink_state*>(ctx);
    char buf[1200];
    int n = std::snprintf(buf, sizeof buf, "%u %d %s:%d %s\n", static_cast<unsigned>(qv::osal::get_tick_us64() / 1000),
                          level, func, line, text);
    if (n < 0) return;
    // snprintf returns the length the full line would have had. For a line of 1500 characters n is
    // 1500 but buf holds 1199, so the length is clamped to keep write inside the buffer; such a
    // line loses its newline.
    std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1);
    st->lines.fetch_add(1, std::memory_order_relaxed);
    // Without an open file the line is still counted. The negation with the cast discards the
    // result without a compiler warning: a sink has nowhere to report its own failure.
    if (st->fd >= 0) (void)!write(st->fd, buf, len);
    // Failures are counted as well as shown; main turns a count above zero into a failed row.
    if (level <= QV_LOG_LEVEL_ERROR) {
        st->errors.fetch_add(1, std::memory_order_relaxed);
        (void)!write(2, "[qv_media] ", 11);
        (void)!write(2, buf, len);
    }
}

// ---- PortAudio devices ----

void list_devices() {
    qv::media::qv_portaudio_scope pa;
    if (!pa.IsOk()) return;
    int count = Pa_GetDeviceCount();
    std::printf("%d PortAudio devices (the system's ALSA configuration):\n", count);
    // Pa_GetDeviceCount returns a negative error code on failure, and the loop then does nothing.
    for (int i = 0; i < count; ++i) {
        const PaDeviceInfo* d = Pa_GetDeviceInfo(i);
        if (!d) continue;
        const PaHostApiInfo* api = Pa_GetHostApiInfo(d->hostApi);
        std::printf("  %3d  %-40s in:%d out:%d  %.0f Hz  (%s)\n", i, d->name, d->maxInputChannels,
                    d->maxOutputChannels, d->defaultSampleRate, api ? api->name : "?");
    }
    std::printf("Without --device the demo uses its own virtual devices (qv_demo_stereo_in, qv_demo_out,\n"
                "qv_demo_echo_in, qv_demo_echo_out), defined in %s.\n", QV_DEMO_ASOUND_CONF);
}

// A device given as an index or as part of its name.
int pick_device(const std::string& choice, bool input) {
    char* end = nullptr;
    long idx = std::strtol(choice.c_str(), &end, 10);
    // Only a choice that is a number to its last character is an index: "2" is device 2, while
    // "2nd card" is searched for as a name. An index that does not exist, or has no channels in
    // the wanted direction, gives -1 with no search by name.
    if (end != choice.c_str() && *end == '\0') {
        const PaDeviceInfo* d = Pa_GetDeviceInfo(static_cast<int>(idx));
        if (d && (input ? d->maxInputChannels : d->maxOutputChannels) > 0) return static_cast<int>(idx);
        return -1;
    }
    return qv::media::qv_portaudio_scope::FindDevice(choice.c_str(), input);
}

// ---- audio inputs ----

bool prepare_capture_input(const options& opt, unsigned frames, std::vector<int16_t>& input) {
    // Either way the caller gets interleaved two-channel samples. A WAV input is cut or padded to
    // exactly the given number of frames.
    if (opt.wavInput.empty()) {
        input = make_stereo_input(frames);
        return true;
    }
    std::vector<int16_t> wav;
    int channels = 0, rate = 0;
    std::string error;
    if (!read_wav(opt.wavInput, wav, channels, rate, error)) {
        std::fprintf(stderr, "qv_media_demo: cannot read '%s': %s\n", opt.wavInput.c_str(), error.c_str());
        return false;
    }
    if (rate != 8000 || channels > 2) {
        std::fprintf(stderr, "qv_media_demo: '%s' has %d channels at %d Hz; the capture run needs 1 or 2 channels at 8000 Hz\n",
                     opt.wavInput.c_str(), channels, rate);
        return false;
    }
    std::size_t have = wav.size() / channels;
    std::size_t n = std::min<std::size_t>(have, frames);
    input.assign(static_cast<std::size_t>(frames) * 2, 0);  // silence after the end of the file
    for (std::size_t i = 0; i < n; ++i) {
        input[2 * i] = wav[i * channels];
        // The last channel of the frame: for mono, channels - 1 is 0 and both sides get the same
        // sample; for two channels it is the second one.
        input[2 * i + 1] = wav[i * channels + (channels - 1)];
    }
    return true;
}

}  // namespace
}  // namespace demo

int main(int argc, char** argv) {
    using namespace demo;
    options opt;
    int status = parse_options(argc, argv, opt);
    if (status >= 0) return status;
    // Handled before the output folder is created, so listing leaves nothing on disk.
    if (opt.listDevices) {
        list_devices();
        return 0;
    }

    std::error_code ec;
    fs::create_directories(opt.outDir, ec);
    if (ec || access(opt.outDir.c_str(), W_OK) != 0) {
        std::fprintf(stderr, "qv_media_demo: cannot write into '%s'\n", opt.outDir.c_str());
        return 2;
    }
    // Rounded down to whole blocks of 160 frames, 20 ms at 8000 Hz: 1.23 s is about 9840 frames,
    // which becomes 61 blocks or 9760 frames.
    const unsigned audioFrames = static_cast<unsigned>(opt.seconds * 8000.0) / 160 * 160;
    std::vector<int16_t> input, far;
    if (opt.audio && !prepare_capture_input(opt, audioFrames, input)) return 2;
    std::string farWhat;
    const unsigned echoFrames = static_cast<unsigned>(std::max(opt.seconds, kEchoMinSeconds) * 8000.0) / 160 * 160;
    if (opt.echo) far = make_echo_far_end(opt, echoFrames, farWhat);
    if (opt.echo) progress("echo: far end is %s", farWhat.c_str());

    g_log.fd = ::open((opt.outDir + "/library.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    // Installed after the file is opened, so the first message already has somewhere to go.
    x_log_set_sink(demo_log_sink, &g_log);
    report rep;
    rep.wrote(opt.outDir + "/library.log");
    progress("output folder %s; font %s (the library's default: the demo names none)", opt.outDir.c_str(), QV_DEMO_FONT_FILE);

    if (opt.video) run_video(opt, rep);

    if (opt.audio || opt.echo || opt.hd) {
        devices dev;
        dev.virtualDevice = opt.device.empty();
        if (dev.virtualDevice) {
            // The virtual device reads and writes FIFOs in <out>/vdev, at the real-time rate of
            // the demo's source and rooms; they must exist before PortAudio is initialised,
            // because it opens every device to learn about it.
            dev.audioDir = fs::absolute(opt.outDir + "/vdev").string();
            fs::create_directories(dev.audioDir, ec);
            if (!make_audio_pipes(dev.audioDir, dev))
                std::fprintf(stderr, "qv_media_demo: cannot make the audio run's pipes in %s\n", dev.audioDir.c_str());
            if (!make_room_pipes(dev.audioDir, dev.farFd, dev.nearFd))
                std::fprintf(stderr, "qv_media_demo: cannot make the echo run's pipes in %s\n", dev.audioDir.c_str());
            setenv("ALSA_CONFIG_PATH", fs::absolute(opt.alsaConfig).c_str(), 1);
            setenv("QV_DEMO_AUDIO_DIR", dev.audioDir.c_str(), 1);
        }
        // The final 0 keeps a value the user has already set, whereas the two settings above
        // replace theirs.
        setenv("JACK_NO_START_SERVER", "1", 0);  // PortAudio looks for JACK too; do not start one
        // The library never initialises PortAudio; the host does, for as long as its streams live.
        // PortAudio's host APIs (JACK, ALSA) talk on standard error while they look for devices:
        // send that to <out>/portaudio.log instead of the terminal.
        int savedStderr = dup(2);
        int paLog = ::open((opt.outDir + "/portaudio.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Descriptor 2 belongs to the whole process, so until it is restored everything written to
        // standard error lands in portaudio.log.
        if (paLog >= 0) dup2(paLog, 2);
        // Declared at the level of the whole audio block, so PortAudio stays initialised until the
        // runs are over and the executor has stopped.
        qv::media::qv_portaudio_scope pa;
        if (paLog >= 0) {
            dup2(savedStderr, 2);
            ::close(paLog);
            rep.wrote(opt.outDir + "/portaudio.log");
        }
        if (savedStderr >= 0) ::close(savedStderr);
        if (!pa.IsOk()) {
            // The failed row alone makes the exit status 1; the audio, echo and HD parts are
            // skipped.
            rep.add("audio", "PortAudio", Pa_GetErrorText(pa.GetError()), false);
        } else {
            if (dev.virtualDevice) {
                dev.stereoIn = qv::media::qv_portaudio_scope::FindDevice("qv_demo_stereo_in", true);
                dev.echoIn = qv::media::qv_portaudio_scope::FindDevice("qv_demo_echo_in", true);
                dev.out = qv::media::qv_portaudio_scope::FindDevice("qv_demo_out", false);
                dev.echoOut = qv::media::qv_portaudio_scope::FindDevice("qv_demo_echo_out", false);
            } else {
                // One choice is resolved separately for each direction, so a device that can only
                // play gives -1 for capture. The echo run shares the same pair.
                dev.stereoIn = dev.echoIn = pick_device(opt.device, true);
                dev.out = dev.echoOut = pick_device(opt.device, false);
            }
            progress("audio devices: capture %d, playback %d, echo capture %d, echo playback %d", dev.stereoIn,
                     dev.out, dev.echoIn, dev.echoOut);
            auto executor = std::make_shared<qv::media::qv_executor>();
            executor->StartThreads(2);
            if (opt.audio) run_capture_codecs_playback(opt, dev, input, executor, rep);
            // Also runs when only the HD part was chosen; the far end is then empty, because it is
            // made only for the echo part.
            if (opt.echo || opt.hd) run_echo(opt, dev, far, executor, rep);
            if (opt.hd) run_hd(opt, executor, rep);
            executor->StopThreads();
        }
        if (dev.farFd >= 0) ::close(dev.farFd);
        if (dev.nearFd >= 0) ::close(dev.nearFd);
    }

    // A failure the library logged is a failure of the run, whatever the other rows say.
    rep.add("library", "log lines / failures logged",
            fmt("%u / %u", g_log.lines.load(), g_log.errors.load()), g_log.errors.load() == 0);
    // The sink is removed before its file is closed, so that a late message is not written to a
    // closed or reused descriptor. Messages after the row above are not in its counts.
    x_log_set_sink(nullptr, nullptr);
    if (g_log.fd >= 0) ::close(g_log.fd);

    // Saved once the last row is in, because the file also records the overall result.
    rep.save_table(opt.outDir + "/summary.txt");
    rep.wrote(opt.outDir + "/summary.txt");
    std::printf("\nwrote:\n");
    for (const auto& f : rep.files) std::printf("  %s\n", f.c_str());
    std::printf("\n");
    rep.print_table();
    bool ok = rep.all_ok();
    std::printf("\nresult: %s\n", ok ? "every part worked" : "some part FAILED");
    return ok ? 0 : 1;
}
