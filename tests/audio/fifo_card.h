// SPDX-License-Identifier: MIT
// The FIFO-backed virtual card of tests/audio/qv_fifo_asound.conf: a capture device whose source
// stalls while the test stays silent, and a playback and a capture device that the test takes
// away by closing its end of their FIFO. Make one per process before anything touches PortAudio
// (it points ALSA at the configuration and initialises PortAudio for its lifetime).
//
// Threads: the test thread only.
#pragma once

#include <qv/media/qv_audio_hw.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace qv {
namespace test {

class fifo_card {
public:
    enum e_fifo { CAPTURE = 0, PLAYBACK = 1, CAPTURE_COPY = 2, FIFO_COUNT = 3 };

    fifo_card() {
        // A write into a FIFO whose reader is gone must fail (broken pipe), not end the process.
        signal(SIGPIPE, SIG_IGN);
        std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
        std::vector<char> dir(base.begin(), base.end());
        const std::string tail = "/qv_fifo_XXXXXX";
        dir.insert(dir.end(), tail.begin(), tail.end());
        dir.push_back('\0');
        if (mkdtemp(dir.data()) == nullptr) return;
        m_strDir = dir.data();
        for (int i = 0; i < FIFO_COUNT; ++i) {
            const std::string fifo = path(static_cast<e_fifo>(i));
            if (mkfifo(fifo.c_str(), 0600) != 0) return;
            // Both ends in one descriptor, so that ALSA's opens never wait; the test's end.
            m_nFd[i] = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
            if (m_nFd[i] < 0) return;
        }
        setenv("ALSA_CONFIG_PATH", QV_TEST_SOURCE_DIR "/qv_fifo_asound.conf", 1);
        setenv("QV_AUDIO_TEST_DIR", m_strDir.c_str(), 1);
        m_upScope.reset(new qv::media::qv_portaudio_scope());
        if (!m_upScope->IsOk()) return;
        m_nCapture = qv::media::qv_portaudio_scope::FindDevice("qv_fifo_capture", true);
        m_nOther = qv::media::qv_portaudio_scope::FindDevice("qv_fifo_other", true);
        m_nPlayback = qv::media::qv_portaudio_scope::FindDevice("qv_fifo_playback", false);
        m_nLostCapture = qv::media::qv_portaudio_scope::FindDevice("qv_fifo_lost_capture", true);
    }
    ~fifo_card() {
        m_upScope.reset();
        for (int i = 0; i < FIFO_COUNT; ++i) {
            if (m_nFd[i] >= 0) close(m_nFd[i]);
            unlink(path(static_cast<e_fifo>(i)).c_str());
        }
        rmdir(m_strDir.c_str());
    }
    fifo_card(const fifo_card&) = delete;
    fifo_card& operator=(const fifo_card&) = delete;

    bool ok() const {
        return m_nFd[FIFO_COUNT - 1] >= 0 && m_nCapture >= 0 && m_nOther >= 0 && m_nPlayback >= 0 &&
               m_nLostCapture >= 0;
    }
    int capture() const { return m_nCapture; }
    int other() const { return m_nOther; }
    int playback() const { return m_nPlayback; }
    int lost_capture() const { return m_nLostCapture; }

    // Empties the capture FIFO.
    void drain() const { drain(CAPTURE); }
    // Empties one FIFO; returns the bytes it held.
    std::size_t drain(e_fifo which) const {
        char buf[4096];
        std::size_t total = 0;
        for (ssize_t n; m_nFd[which] >= 0 && (n = read(m_nFd[which], buf, sizeof(buf))) > 0;) total += static_cast<std::size_t>(n);
        return total;
    }
    // Puts `frames` mono samples into the capture FIFO (as much as the pipe takes).
    void feed(unsigned frames) const {
        std::vector<short> pcm(frames, 1000);
        (void)!write(m_nFd[CAPTURE], pcm.data(), pcm.size() * 2);
    }
    // Takes a device away: the test's end of its FIFO closes, so the device's next write fails.
    void remove(e_fifo which) {
        if (m_nFd[which] >= 0) close(m_nFd[which]);
        m_nFd[which] = -1;
    }
    // Makes the scope go now (PortAudio is terminated, or left when a stop still runs).
    void end_portaudio() { m_upScope.reset(); }

private:
    std::string path(e_fifo which) const {
        static const char* const names[FIFO_COUNT] = {"/capture.fifo", "/playback.fifo", "/capture_copy.fifo"};
        return m_strDir + names[which];
    }

    std::string m_strDir;
    int m_nFd[FIFO_COUNT] = {-1, -1, -1};
    std::unique_ptr<qv::media::qv_portaudio_scope> m_upScope;
    int m_nCapture = -1;
    int m_nOther = -1;
    int m_nPlayback = -1;
    int m_nLostCapture = -1;
};

}  // namespace test
}  // namespace qv
