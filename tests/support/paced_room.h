// SPDX-License-Identifier: MIT
// A paced virtual sound card: capture and playback on the virtual ALSA device run at real-time
// pace through a simulated room, so that a host can check its echo cancellation without
// hardware. Header only, no dependency beyond POSIX and the standard library; the tests use it
// from here and examples/qv_paced_card wraps it as a tool for hosts (docs/host.md).
//
// How it works: the ALSA configuration that WriteAlsaConfig puts into the directory defines two
// PCMs on the "null" plugin with the "file" plugin in front: "qv_paced_playback" writes what it plays into the FIFO
// <dir>/qv_paced_far.raw, "qv_paced_capture" reads what it captures from the FIFO
// <dir>/qv_paced_near.raw; <dir> is the environment variable QV_PACED_DIR. The room runs at
// 8000 Hz, or at the `rate` of its configuration (16000 Hz for wideband streams; both streams
// run at it). Its thread wakes every tick (one capture buffer: 160, 320 or 800 frames at
// 8000 Hz, 320, 640 or 1600 at 16000 Hz), takes up to one
// tick of what the loudspeaker played (silence when it played nothing), passes it through the
// room (bulk delay, a decaying response, a near-end talker if given, microphone noise) and
// writes one tick into the microphone's FIFO in one write. Capture is paced by the room writing,
// playback by the small far-end FIFO filling up.
//
// What the card does not report: besides the acoustic delay the room can hold the loudspeaker's
// audio for `hiddenMs` more (buffering in the room's path that no PortAudio latency includes),
// and its loudspeaker can run on a clock `driftPpm` apart from the microphone's (it consumes
// rate * (1 + driftPpm / 1e6) samples per microphone second, resampled with a windowed sinc),
// as two separate cards would.
//
// The true echo delay: polling the loudspeaker FIFO every millisecond, the room notes when each
// far-end sample arrives in it. A sample cannot play before the write that held it, and plays
// one sample period after the sample before it: so samples that arrive together (a pipe takes
// writes a page at a time) count one period apart from the first of them, and each sample's
// hand-over is the latest that the arrivals allow. ALSA's file
// plugin writes a period out when the next is committed, so a sample arrives one period after
// the playback callback that produced it: at the callback's time plus the output latency the
// card reports (one period), the time at which this card's DAC takes it. TrueDelayMs is the
// delay from that moment to the moment its echo reaches the microphone (the first sample of a
// microphone tick is heard when the room writes the tick, which is when the capture callback
// gets it; the others one sample period apart): the delay a canceller has to find between
// far-end audio timed by the playback callbacks plus the reported output latency and near-end
// audio timed by the capture callbacks. It is the sum of the loudspeaker FIFO's wait
// (FarWaitMs, which the card does not report), the hidden delay and the acoustic delay.
//
// Threads: the host thread calls Open, Start, Stop and reads the results after Stop; the room's
// own thread does the rest. The FIFOs are made and both ends kept open by Open (so that ALSA's
// opens never wait); make the room and call Open and WriteAlsaConfig before PortAudio is
// initialised, with ALSA_CONFIG_PATH pointing at the configuration and QV_PACED_DIR at the
// directory (SetEnvironment does both for this process).
//
// Closing: a capture stream blocks in its read when the room stops writing, so close the
// capture stream (and the playback stream) before Stop.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace paced {

struct room_config {
    std::string dir;               // where the two FIFOs are made (QV_PACED_DIR)
    unsigned tickFrames = 800;     // one capture buffer: 160, 320 or 800 frames at 8000 Hz
    unsigned rate = 8000;          // samples per second of both streams (0: kRate)
    double delayMs = 40.0;         // bulk delay from loudspeaker to microphone
    double tailMs = 64.0;          // length of the decaying room response after it
    double echoGainDb = -6.0;      // energy gain of the response
    double noiseDbfs = -50.0;      // microphone noise (white), RMS
    double hiddenMs = 0.0;         // buffering in the room's path that the card does not report
    double driftPpm = 0.0;         // loudspeaker clock against the microphone's (+: faster)
    std::vector<int16_t> nearTalk; // a near-end talker, from the first tick on (optional)
    uint32_t seed = 11;
    std::string farName = "qv_paced_far.raw";    // the loudspeaker's FIFO in `dir`
    std::string nearName = "qv_paced_near.raw";  // the microphone's FIFO in `dir`
};

class paced_room {
public:
    static constexpr unsigned kRate = 8000;  // the default rate

    explicit paced_room(room_config config)
        : m_config(std::move(config)), m_nRate(m_config.rate > 0 ? m_config.rate : kRate) {
        MakeResponse();
        m_dStep = 1.0 + m_config.driftPpm * 1e-6;
    }
    ~paced_room() {
        Stop();
        if (m_farFd >= 0) ::close(m_farFd);
        if (m_nearFd >= 0) ::close(m_nearFd);
    }
    paced_room(const paced_room&) = delete;
    paced_room& operator=(const paced_room&) = delete;

    std::string FarPath() const { return m_config.dir + "/" + m_config.farName; }
    std::string NearPath() const { return m_config.dir + "/" + m_config.nearName; }
    const room_config& Config() const { return m_config; }
    unsigned Rate() const { return m_nRate; }

    // Makes the two FIFOs and opens both ends. False when they cannot be made.
    bool Open() {
        ::unlink(FarPath().c_str());
        ::unlink(NearPath().c_str());
        if (::mkfifo(FarPath().c_str(), 0600) != 0 || ::mkfifo(NearPath().c_str(), 0600) != 0) return false;
        m_farFd = ::open(FarPath().c_str(), O_RDWR | O_NONBLOCK);
        m_nearFd = ::open(NearPath().c_str(), O_RDWR | O_NONBLOCK);
        if (m_farFd < 0 || m_nearFd < 0) return false;
        // Small pipes: the loudspeaker runs at most a few ticks ahead of the room.
        (void)::fcntl(m_farFd, F_SETPIPE_SZ, 4096);
        (void)::fcntl(m_nearFd, F_SETPIPE_SZ, 4096);
        return true;
    }

    void Start() {
        m_stop.store(false);
        m_thread = std::thread([this] { Run(); });
    }

    // Stops the room and reads out what the microphone FIFO still holds (never captured).
    void Stop() {
        m_stop.store(true);
        if (m_thread.joinable()) m_thread.join();
        if (m_nearFd >= 0) {
            uint8_t buf[4096];
            ssize_t got;
            while ((got = ::read(m_nearFd, buf, sizeof buf)) > 0) m_nUnread += static_cast<std::size_t>(got) / 2;
        }
    }

    // After Stop: what the loudspeaker played, the echo it made, what the microphone got (all
    // tick by tick, aligned), and how many of the microphone's samples were never read.
    const std::vector<int16_t>& Far() const { return m_far; }
    const std::vector<double>& Echo() const { return m_echo; }
    const std::vector<int16_t>& Mic() const { return m_mic; }
    std::size_t Captured() const { return m_mic.size() - std::min(m_mic.size(), m_nUnread); }
    // After Stop: the echo of the microphone ticks that went into the FIFO, in the order the
    // capture stream read them (a tick the full FIFO refused is left out), so that it lines up
    // with the captured audio sample for sample.
    std::vector<double> EchoAsWritten() const {
        std::vector<double> echo;
        const std::size_t tick = m_config.tickFrames;
        for (std::size_t t = 0; t < m_tickWritten.size(); ++t) {
            if (m_tickWritten[t]) echo.insert(echo.end(), m_echo.begin() + static_cast<long>(t * tick),
                                              m_echo.begin() + static_cast<long>((t + 1) * tick));
        }
        return echo;
    }
    // The same for the near-end talker (silence where none was given).
    std::vector<int16_t> TalkAsWritten() const {
        std::vector<int16_t> talk;
        const std::size_t tick = m_config.tickFrames;
        for (std::size_t t = 0; t < m_tickWritten.size(); ++t) {
            if (!m_tickWritten[t]) continue;
            for (std::size_t n = t * tick; n < (t + 1) * tick; ++n) {
                talk.push_back(n < m_config.nearTalk.size() ? m_config.nearTalk[n] : int16_t{0});
            }
        }
        return talk;
    }
    // The same for the true delay: its median over each second of the captured audio.
    std::vector<double> TrueDelayPerCapturedSecondMs() const {
        std::vector<std::size_t> index;  // captured sample -> microphone sample
        const std::size_t tick = m_config.tickFrames;
        for (std::size_t t = 0; t < m_tickWritten.size(); ++t) {
            if (m_tickWritten[t]) for (std::size_t i = 0; i < tick; i += 40) index.push_back(t * tick + i);
        }
        std::vector<double> perSecond;
        const std::size_t perSecondPoints = m_nRate / 40;
        for (std::size_t from = 0; from < index.size(); from += perSecondPoints) {
            std::vector<double> d;
            for (std::size_t k = from; k < std::min(index.size(), from + perSecondPoints); ++k) {
                const double v = TrueDelayAt(index[k]);
                if (!std::isnan(v)) d.push_back(v);
            }
            perSecond.push_back(Median(d));
        }
        return perSecond;
    }

    // The delays the room puts between loudspeaker and microphone: known from the configuration.
    double AcousticDelayMs() const { return 1000.0 * static_cast<double>(m_nAcoustic) / m_nRate; }
    double HiddenDelayMs() const { return 1000.0 * static_cast<double>(m_nFirstTap - m_nAcoustic) / m_nRate; }

    // After Stop: the true echo delay (see the top of this file) for each second of the
    // microphone's audio, NaN for a second in which the echo came from no played sample; its
    // median over the run; and the median wait of the played samples in the loudspeaker FIFO.
    std::vector<double> TrueDelayPerSecondMs() const {
        std::vector<double> perSecond;
        for (std::size_t from = 0; from < m_mic.size(); from += m_nRate) {
            std::vector<double> d;
            for (std::size_t n = from; n < std::min(m_mic.size(), from + m_nRate); n += 40) {
                const double v = TrueDelayAt(n);
                if (!std::isnan(v)) d.push_back(v);
            }
            perSecond.push_back(Median(d));
        }
        return perSecond;
    }
    double TrueDelayMs() const {
        std::vector<double> d;
        for (std::size_t n = 0; n < m_mic.size(); n += 40) {
            const double v = TrueDelayAt(n);
            if (!std::isnan(v)) d.push_back(v);
        }
        return Median(d);
    }
    // After Stop: samples the loudspeaker played as silence because the far end had not
    // arrived, once it had started playing (the playback stream fell behind, or stopped).
    std::size_t StarvedSamples() const { return m_nStarved; }
    double FarWaitMs() const { return TrueDelayMs() - AcousticDelayMs() - HiddenDelayMs(); }

    // Writes the ALSA configuration into <dir>/qv_paced_asound.conf; its path, or "" on failure.
    std::string WriteAlsaConfig() const {
        const std::string path = m_config.dir + "/qv_paced_asound.conf";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return "";
        const std::string text = AlsaConfig();
        const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        return ok ? path : "";
    }
    // Points ALSA of this process at the room (before PortAudio is initialised).
    bool SetEnvironment() const {
        const std::string path = WriteAlsaConfig();
        return !path.empty() && ::setenv("ALSA_CONFIG_PATH", path.c_str(), 1) == 0 &&
               ::setenv("QV_PACED_DIR", m_config.dir.c_str(), 1) == 0;
    }

    // The ALSA configuration of the room.
    static const char* AlsaConfig() {
        return "pcm.qv_paced_null { type null }\n"
               "pcm.qv_paced_capture {\n"
               "    type file\n    slave.pcm \"qv_paced_null\"\n    format \"raw\"\n"
               "    file \"/dev/null\"\n"
               "    infile { @func concat strings [ { @func getenv vars [ QV_PACED_DIR ] "
               "default \"/tmp\" } \"/qv_paced_near.raw\" ] }\n}\n"
               "pcm.qv_paced_playback {\n"
               "    type file\n    slave.pcm \"qv_paced_null\"\n    format \"raw\"\n"
               "    file { @func concat strings [ { @func getenv vars [ QV_PACED_DIR ] "
               "default \"/tmp\" } \"/qv_paced_far.raw\" ] }\n}\n"
               "pcm.!default { type null }\n";
    }

private:
    using clock_type = std::chrono::steady_clock;
    static constexpr int kSincHalf = 8;  // taps on each side of the resampler's point

    struct arrival {
        uint64_t endSample;  // far-end samples arrived in the FIFO up to here
        double seconds;      // when the room saw them (since Start)
    };

    // xorshift: the same noise on every machine.
    uint32_t Next() {
        m_rng ^= m_rng << 13;
        m_rng ^= m_rng >> 17;
        m_rng ^= m_rng << 5;
        return m_rng;
    }
    double Uniform() { return (Next() >> 8) / 16777216.0; }
    double Gauss() {
        const double u1 = Uniform() + 1e-12, u2 = Uniform();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }

    static double Median(std::vector<double> v) {
        if (v.empty()) return std::nan("");
        std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
        return v[v.size() / 2];
    }

    void MakeResponse() {
        m_rng = m_config.seed * 2654435761u + 0x9E3779B9u;
        m_nAcoustic = static_cast<std::size_t>(m_config.delayMs * m_nRate / 1000.0);
        const std::size_t bulk = m_nAcoustic + static_cast<std::size_t>(std::max(0.0, m_config.hiddenMs) * m_nRate / 1000.0);
        const std::size_t tail = std::max<std::size_t>(1, static_cast<std::size_t>(m_config.tailMs * m_nRate / 1000.0));
        m_response.assign(bulk + tail, 0.0);
        double energy = 0.0;
        for (std::size_t n = 0; n < tail; ++n) {
            const double v = std::exp(-6.9 * static_cast<double>(n) / tail) * (2.0 * Uniform() - 1.0);
            m_response[bulk + n] = v;
            energy += v * v;
        }
        const double scale = std::pow(10.0, m_config.echoGainDb / 20.0) / std::sqrt(energy);
        for (double& v : m_response) v *= scale;
        m_nFirstTap = bulk;
    }

    // When the playback stream handed far-end sample `p` over: no earlier than the arrival that
    // held it, and no earlier than one sample period after the sample before it; so the latest
    // of the arrivals of the last half second, each carried on to `p` at the sample rate (a
    // burst that the polls saw in parts still counts from its first part).
    double HandOverSeconds(double p) const {
        auto it = std::upper_bound(m_arrivals.begin(), m_arrivals.end(), p,
                                   [](double v, const arrival& a) { return v < static_cast<double>(a.endSample); });
        if (it == m_arrivals.end()) return std::nan("");
        double latest = -1e300;
        for (auto e = it;; --e) {
            if (it->seconds - e->seconds > 0.5) break;
            const double first = e == m_arrivals.begin() ? 0.0 : static_cast<double>(std::prev(e)->endSample);
            latest = std::max(latest, e->seconds + (p - first) / m_nRate);
            if (e == m_arrivals.begin()) break;
        }
        return latest;
    }
    // The true delay for microphone sample n, NaN when its first echo tap heard no played sample.
    double TrueDelayAt(std::size_t n) const {
        if (n < m_nFirstTap || n >= m_mic.size()) return std::nan("");
        const double p = m_srcPos[n - m_nFirstTap];
        if (p < 0) return std::nan("");
        const std::size_t tick = m_config.tickFrames;
        const double heard = m_tickSeconds[n / tick] + static_cast<double>(n % tick) / m_nRate;
        return 1000.0 * (heard - HandOverSeconds(p));
    }

    // Notes what has arrived in the loudspeaker FIFO since the last poll.
    void PollFar(double seconds) {
        int bytes = 0;
        if (::ioctl(m_farFd, FIONREAD, &bytes) != 0) return;
        const uint64_t arrived = (m_nReadBytes + static_cast<uint64_t>(bytes)) / 2;
        if (arrived > m_nArrived) {
            m_arrivals.push_back({arrived, seconds});
            m_nArrived = arrived;
        }
    }

    // Reads from the loudspeaker FIFO what the next tick plays (less when less is there).
    void ReadFar(std::size_t want) {
        uint8_t buf[4096];
        const std::size_t bytes = std::min(sizeof buf, want * 2) - m_pending.size();
        const ssize_t got = ::read(m_farFd, buf, bytes);
        if (got <= 0) return;
        m_nReadBytes += static_cast<uint64_t>(got);
        m_pending.insert(m_pending.end(), buf, buf + got);
        const std::size_t whole = m_pending.size() / 2;
        for (std::size_t i = 0; i < whole; ++i) {
            int16_t v;
            std::memcpy(&v, m_pending.data() + 2 * i, 2);
            m_stream.push_back(v);
        }
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<long>(whole * 2));
    }

    // With the clocks apart the loudspeaker's position falls between samples and the resampler
    // looks ahead, so a tick may need a few samples past the end of the pipe's page, which the
    // writer can refill only once the page is read to its end: between ticks the room reads
    // what the next tick needs as soon as it is there, so that the writer is never late for it.
    void ReadAhead() {
        const double need = m_dPos + m_config.tickFrames * m_dStep + kSincHalf + 1;
        if (need > static_cast<double>(m_stream.size())) {
            ReadFar(static_cast<std::size_t>(std::ceil(need)) - m_stream.size());
        }
    }

    // The loudspeaker's next sample: the stream at m_dPos (exactly, or resampled when the
    // clocks drift); silence, with the position held, when the stream has not got that far.
    double Speak(double& srcPos) {
        const bool drift = m_dStep != 1.0;
        const double last = m_dPos + (drift ? kSincHalf : 0);
        if (last >= static_cast<double>(m_stream.size())) {
            srcPos = -1.0;
            if (m_dPos > 0) ++m_nStarved;
            return 0.0;
        }
        srcPos = m_dPos;
        double v;
        if (!drift) {
            v = m_stream[static_cast<std::size_t>(m_dPos)];
        } else {
            const long base = static_cast<long>(std::floor(m_dPos));
            const double frac = m_dPos - static_cast<double>(base);
            v = 0.0;
            for (int k = -kSincHalf + 1; k <= kSincHalf; ++k) {
                const long i = base + k;
                if (i < 0) continue;
                const double x = static_cast<double>(k) - frac;
                const double sinc = std::abs(x) < 1e-9 ? 1.0 : std::sin(3.141592653589793 * x) / (3.141592653589793 * x);
                const double w = 0.5 + 0.5 * std::cos(3.141592653589793 * x / kSincHalf);  // Hann
                v += m_stream[static_cast<std::size_t>(i)] * sinc * w;
            }
        }
        m_dPos += m_dStep;
        return v;
    }

    void Tick(double seconds, double sigma, std::vector<int16_t>& out) {
        const unsigned tick = m_config.tickFrames;
        m_tickSeconds.push_back(seconds);
        // The far-end samples this tick plays (and the resampler's look-ahead), less what the
        // stream already holds.
        // A pipe frees its one page only once it is read to the end, so a short read may be the
        // end of the page with the writer about to get in: the room waits for it a little.
        const double need = m_dPos + tick * m_dStep + (m_dStep != 1.0 ? kSincHalf + 1 : 0);
        for (int attempt = 0; attempt < 10 && need > static_cast<double>(m_stream.size()); ++attempt) {
            if (attempt > 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
            const std::size_t before = m_stream.size();
            ReadFar(static_cast<std::size_t>(std::ceil(need)) - m_stream.size());
            if (attempt > 0 && m_stream.size() == before) break;
        }
        PollFar(seconds);
        const std::size_t start = m_far.size();
        m_far.resize(start + tick, 0);
        m_srcPos.resize(start + tick, -1.0);
        for (unsigned i = 0; i < tick; ++i) {
            const double v = std::round(Speak(m_srcPos[start + i]));
            m_far[start + i] = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, v)));
        }
        for (unsigned i = 0; i < tick; ++i) {
            const std::size_t n = start + i;
            double echo = 0.0;
            for (std::size_t k = m_nFirstTap; k < m_response.size() && k <= n; ++k) {
                echo += m_response[k] * m_far[n - k];
            }
            m_echo.push_back(echo);
            const double talk = n < m_config.nearTalk.size() ? m_config.nearTalk[n] : 0.0;
            const double v = std::round(echo + talk + sigma * Gauss());
            out[i] = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, v)));
        }
        m_mic.insert(m_mic.end(), out.begin(), out.end());
        // A full microphone pipe means capture is not reading: those samples are lost, as a
        // real microphone's would be (counted: they are not in the pipe at Stop).
        const ssize_t put = ::write(m_nearFd, out.data(), out.size() * 2);
        m_tickWritten.push_back(put == static_cast<ssize_t>(out.size() * 2));
        if (put < static_cast<ssize_t>(out.size() * 2)) {
            const std::size_t lost = out.size() - (put > 0 ? static_cast<std::size_t>(put) / 2 : 0);
            m_nUnread += lost;
        }
    }

    // Every tick one microphone tick; in between, a poll of the loudspeaker FIFO every
    // millisecond, so that the hand-over of every far-end write is known to about 1 ms.
    void Run() {
        const unsigned tick = m_config.tickFrames;
        const auto period = std::chrono::microseconds(1000000ull * tick / m_nRate);
        const double sigma = 32768.0 * std::pow(10.0, m_config.noiseDbfs / 20.0);
        std::vector<int16_t> out(tick);
        const auto t0 = clock_type::now();
        auto since = [t0](clock_type::time_point t) { return std::chrono::duration<double>(t - t0).count(); };
        auto next = t0 + period;
        while (!m_stop.load()) {
            const auto now = clock_type::now();
            if (now >= next) {
                Tick(since(next), sigma, out);
                next += period;
                continue;
            }
            if (m_dStep != 1.0) ReadAhead();
            PollFar(since(now));
            std::this_thread::sleep_until(std::min(next, now + std::chrono::milliseconds(1)));
        }
    }

    room_config m_config;
    unsigned m_nRate;  // m_config.rate, or kRate
    std::vector<double> m_response;
    std::size_t m_nFirstTap = 0;  // acoustic plus hidden delay, in samples
    std::size_t m_nAcoustic = 0;
    uint32_t m_rng = 1;
    int m_farFd = -1, m_nearFd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    // Room thread until Stop, then the host's.
    std::vector<int16_t> m_far, m_mic;
    std::vector<double> m_echo;
    std::size_t m_nUnread = 0;
    std::vector<uint8_t> m_pending;   // far-end bytes short of a whole sample
    std::vector<int16_t> m_stream;    // every far-end sample the playback stream wrote, in order
    double m_dPos = 0.0;              // the loudspeaker's position in m_stream
    double m_dStep = 1.0;             // far-end samples per microphone sample
    std::vector<double> m_srcPos;     // per sample of m_far: its position in m_stream, -1 silence
    std::vector<double> m_tickSeconds;  // when each microphone tick was written (since Start)
    std::vector<bool> m_tickWritten;    // whether the microphone FIFO took each tick (whole)
    std::vector<arrival> m_arrivals;
    uint64_t m_nReadBytes = 0, m_nArrived = 0;
    std::size_t m_nStarved = 0;
};

}  // namespace paced
}  // namespace qv
