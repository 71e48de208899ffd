// SPDX-License-Identifier: MIT
// The demo host: a small media manager that drives every component of libqv_media the way a
// device's host does, on a machine without sound hardware.
//
// Threads of the demo:
//  - the main thread builds, opens and closes every component, writes video frames to the
//    overlay, writes PCM to the playback component and waits for results;
//  - the executor's two threads run every result callback (capture frames, coded and decoded
//    frames, the end-of-playback event); the demo's collectors take a mutex there, which is
//    fine on an executor thread (never on a PortAudio thread, where the library never calls us).
#pragma once

// A standard header before the library's: asio chooses its allocation functions from what the
// standard library has announced when asio's configuration is first read, and the library's own
// sources see the standard headers first. Both sides must agree (see the build notes).
#include <cstddef>

#include <qv/media/qv_media.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace paced {
class paced_room;
}
}  // namespace qv

namespace demo {

// What the user asked for.
struct options {
    std::string outDir = "demo-out";
    double seconds = 4.0;          // length of the video and of each audio run
    std::string wavInput;          // two-channel (or mono) 8000 Hz WAV for the capture run
    std::string device;            // PortAudio device (index or part of its name); empty: virtual
    std::string alsaConfig;        // the virtual device's ALSA configuration
    bool listDevices = false;
    bool video = true, audio = true, echo = true;
    bool hd = true;                // the HD call: 16 kHz echo call, G.722, Opus, loss, DTMF
};

// Parses argv. Returns -1 to go on, else the exit status (0 after --help, 2 after an error,
// which is printed as one line).
int parse_options(int argc, char** argv, options& opt);

// One row of the summary table.
struct result_row {
    std::string part;    // video, capture, codec, playback, echo
    std::string item;    // what was measured
    std::string value;   // the figure
    bool ok;             // this check passed
};

struct report {
    std::vector<result_row> rows;
    std::vector<std::string> files;  // written into the output folder
    void add(const std::string& part, const std::string& item, const std::string& value, bool ok) {
        rows.push_back({part, item, value, ok});
    }
    void wrote(const std::string& path);
    bool all_ok() const;
    void print_table() const;
    bool save_table(const std::string& path) const;
};

// Progress line on standard error ("[demo] ...").
void progress(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));

// ---- files (wav_png.cpp) ----
// Reads a WAV (or any file libsndfile reads) as 16-bit interleaved samples. False and `error`
// set when unreadable.
bool read_wav(const std::string& path, std::vector<int16_t>& samples, int& channels, int& rate,
              std::string& error);
bool write_wav(const std::string& path, const std::vector<int16_t>& samples, int channels, int rate);
bool write_raw(const std::string& path, const std::vector<int16_t>& samples);
std::vector<int16_t> read_raw(const std::string& path);
// Writes an NV12 picture as an 8-bit RGB PNG.
bool write_nv12_png(const std::string& path, const uint8_t* nv12, unsigned width, unsigned height);

// ---- signals (signals.cpp) ----
// Two test channels: a chord with a syllable envelope, and a rising sweep.
std::vector<int16_t> make_stereo_input(unsigned frames);
// The far end of the echo run (noise in syllables) and the near end the
// virtual microphone hears: the far end through a short synthetic room response.
std::vector<int16_t> make_far_end(unsigned frames);
std::vector<int16_t> apply_echo_path(const std::vector<int16_t>& far);
// Synthetic speech at 16000 Hz with content up to 7.6 kHz (the far end of the wideband call and
// the HD codec run).
std::vector<int16_t> make_wideband_speech(unsigned frames, uint32_t seed);
// Signal-to-noise ratio of `test` against `ref` in dB, after the best delay in 0..maxLag samples.
double snr_db(const std::vector<int16_t>& ref, const std::vector<int16_t>& test, unsigned maxLag,
              unsigned* lagOut = nullptr);
double energy(const int16_t* s, std::size_t n);
// Where `ref` starts inside `got` when `got` holds it bit for bit (checked over its first
// `check` samples); -1 when it is not there.
long find_exact(const std::vector<int16_t>& got, const std::vector<int16_t>& ref, std::size_t check);

// ---- live feeding (live.cpp) ----
// The jitter buffer of a live stream: how far ahead of the real-time clock playback is written.
// The virtual card's playback side takes up to about half a second at once when it starts
// (PortAudio's buffer and the card's pipe), so the buffer is larger than a network host's.
constexpr unsigned kLiveLeadMs = 1000;

// What feed_live wrote, and the playback queue's depth while it wrote.
struct live_feed {
    std::size_t bytes = 0;         // offered
    std::size_t written = 0;       // accepted
    bool started = true;           // what `prefilled` returned
    unsigned refusedWrites = 0;
    double minQueuedMs = 0, maxQueuedMs = 0;
};
// Writes `pcm` to `out` as a host writes a received stream: 20 ms frames as they fall due on the
// real-time clock, kLiveLeadMs ahead, at `rate` samples per second (the stream's: 8000 or 16000).
// When `prefilled` is given, it is called once the jitter buffer is written (to open the stream;
// false: stop there), and the clock starts after it. Returns when everything is written or
// `stop` is set.
live_feed feed_live(qv::media::qv_ao_ctx& out, const std::vector<int16_t>& pcm, const std::atomic<bool>* stop,
                    const std::function<bool()>& prefilled = {}, unsigned rate = 8000);

// A capture source at the real-time rate: a FIFO that the virtual device reads (the "file"
// plugin's infile), written one tick of 800 frames every 100 ms by its own thread. Open before
// PortAudio is initialised; Start writes `leadTicks` ticks of silence, the samples, then silence
// until Stop. Close the capture stream before Stop (its read waits for the next tick).
class paced_source {
public:
    static constexpr unsigned kTickFrames = 800;
    ~paced_source();
    bool Open(const std::string& path, unsigned channels);
    void Start(const std::vector<int16_t>& interleaved, unsigned leadTicks);
    void Stop();
    unsigned LostInputTicks() const { return m_lostInputTicks.load(); }

private:
    void Run(unsigned leadTicks);
    int m_fd = -1;
    unsigned m_channels = 1;
    std::vector<int16_t> m_samples;
    std::atomic<bool> m_stop{false};
    std::atomic<unsigned> m_lostInputTicks{0};
    std::thread m_thread;
};

// ---- the parts ----
// Audio devices chosen for the audio runs (PortAudio indices, -1: none found).
struct devices {
    int stereoIn = -1, echoIn = -1, out = -1, echoOut = -1;
    bool virtualDevice = true;
    std::string audioDir;        // the virtual device's files
    int farFd = -1, nearFd = -1;  // the echo run's pipes (virtual device only)
    // Virtual device only: the capture run's source and the room its playback plays into.
    std::shared_ptr<paced_source> captureSource;
    std::shared_ptr<qv::paced::paced_room> playbackRoom;
};
// The capture run's source and playback room in `dir`, made before PortAudio starts (audio.cpp).
bool make_audio_pipes(const std::string& dir, devices& dev);
// The echo run's two pipes in `dir`, made before PortAudio starts (echo.cpp).
bool make_room_pipes(const std::string& dir, int& farFd, int& nearFd);
// The echo run's far end: the first channel of the user's WAV (-w, 8000 Hz) or synthetic
// speech; `what` says which.
std::vector<int16_t> make_echo_far_end(const options& opt, unsigned frames, std::string& what);
// The echo calls last at least this long, so that the seconds after convergence are judged.
constexpr double kEchoMinSeconds = 6.0;
// One canceller's echo reduction per second of the call (NaN: not measured, the far end quiet).
struct erle_series {
    std::string engine;
    std::vector<double> db;
    double limitDb = 0;
    unsigned fromSecond = 1;  // the first second judged against the limit
};
// A small plot of the series and their limits as a PNG (plot.cpp).
bool write_erle_plot(const std::string& path, const std::vector<erle_series>& series);
bool run_video(const options& opt, report& rep);
bool run_capture_codecs_playback(const options& opt, const devices& dev,
                                 const std::vector<int16_t>& input,
                                 std::shared_ptr<qv::media::qv_executor> executor, report& rep);
// The echo calls: at 8000 Hz with each canceller (part "echo"), and the wideband call at 16000 Hz
// (part "hd").
bool run_echo(const options& opt, const devices& dev, const std::vector<int16_t>& far,
              std::shared_ptr<qv::media::qv_executor> executor, report& rep);
// The rest of the HD call (hd.cpp): 16 kHz speech and DTMF digits through G.722 and Opus, the
// coded files, 10 % packet loss with concealment against silence, and the digits detected.
bool run_hd(const options& opt, std::shared_ptr<qv::media::qv_executor> executor, report& rep);

}  // namespace demo
