// A paced virtual sound card: capture and playback on the virtual ALSA device run at real-time
// pace through a simulated room, so that a host can check its echo cancellation without
// hardware. Header only, no dependency beyond POSIX and the standard library; the tests use it
// from here and examples/qv_paced_card wraps it as a tool for hosts (docs/host.md).
//
// How it works: the ALSA configuration that WriteAlsaConfig puts into the directory defines two
// PCMs on the "null" plugin with the "file" plugin in front: "qv_paced_playback" writes what it plays into the FIFO
// <dir>/qv_paced_far.raw, "qv_paced_capture" reads what it captures from the FIFO
// <dir>/qv_paced_near.raw; <dir> is the environment variable QV_PACED_DIR. The room's thread
// wakes every tick (one capture buffer: 160, 320 or 800 frames at 8000 Hz), takes up to one
// tick of what the loudspeaker played (silence when it played nothing), passes it through the
// room (bulk delay, a decaying response, a near-end talker if given, microphone noise) and
// writes one tick into the microphone's FIFO in one write. Capture is paced by the room writing,
// playback by the small far-end FIFO filling up.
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
    double delayMs = 40.0;         // bulk delay from loudspeaker to microphone
    double tailMs = 64.0;          // length of the decaying room response after it
    double echoGainDb = -6.0;      // energy gain of the response
    double noiseDbfs = -50.0;      // microphone noise (white), RMS
    std::vector<int16_t> nearTalk; // a near-end talker, from the first tick on (optional)
    uint32_t seed = 11;
    std::string farName = "qv_paced_far.raw";    // the loudspeaker's FIFO in `dir`
    std::string nearName = "qv_paced_near.raw";  // the microphone's FIFO in `dir`
};

class paced_room {
public:
    static constexpr unsigned kRate = 8000;

    explicit paced_room(room_config config) : m_config(std::move(config)) { MakeResponse(); }
    ~paced_room() {
        Stop();
        if (m_farFd >= 0) ::close(m_farFd);
        if (m_nearFd >= 0) ::close(m_nearFd);
    }
    paced_room(const paced_room&) = delete;
    paced_room& operator=(const paced_room&) = delete;

    std::string FarPath() const { return m_config.dir + "/" + m_config.farName; }
    std::string NearPath() const { return m_config.dir + "/" + m_config.nearName; }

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

    void MakeResponse() {
        m_rng = m_config.seed * 2654435761u + 0x9E3779B9u;
        const std::size_t bulk = static_cast<std::size_t>(m_config.delayMs * kRate / 1000.0);
        const std::size_t tail = std::max<std::size_t>(1, static_cast<std::size_t>(m_config.tailMs * kRate / 1000.0));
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

    void Run() {
        const unsigned tick = m_config.tickFrames;
        const auto period = std::chrono::microseconds(1000000ull * tick / kRate);
        const double sigma = 32768.0 * std::pow(10.0, m_config.noiseDbfs / 20.0);
        std::vector<uint8_t> pending;  // far-end bytes short of a whole sample
        std::vector<uint8_t> buf(tick * 2);
        std::vector<int16_t> out(tick);
        auto next = std::chrono::steady_clock::now();
        while (!m_stop.load()) {
            next += period;
            std::this_thread::sleep_until(next);
            // Up to one tick of what the loudspeaker played; silence for the rest.
            const ssize_t got = ::read(m_farFd, buf.data(), buf.size() - pending.size());
            if (got > 0) pending.insert(pending.end(), buf.begin(), buf.begin() + got);
            const std::size_t whole = pending.size() / 2;
            const std::size_t start = m_far.size();
            m_far.resize(start + tick, 0);
            if (whole > 0) std::memcpy(m_far.data() + start, pending.data(), whole * 2);
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(whole * 2));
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
            if (put < static_cast<ssize_t>(out.size() * 2)) {
                const std::size_t lost = out.size() - (put > 0 ? static_cast<std::size_t>(put) / 2 : 0);
                m_nUnread += lost;
            }
        }
    }

    room_config m_config;
    std::vector<double> m_response;
    std::size_t m_nFirstTap = 0;
    uint32_t m_rng = 1;
    int m_farFd = -1, m_nearFd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::vector<int16_t> m_far, m_mic;  // room thread until Stop
    std::vector<double> m_echo;
    std::size_t m_nUnread = 0;
};

}  // namespace paced
}  // namespace qv
