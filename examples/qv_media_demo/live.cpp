// SPDX-License-Identifier: MIT
// Live feeding: the demo writes playback the way a host writes a received stream (20 ms frames as
// they fall due, a small jitter buffer ahead), and captures from a source that delivers its
// samples at the real-time rate, as a microphone does.
#include "demo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

namespace demo {

using namespace qv::media;

live_feed feed_live(qv_ao_ctx& out, const std::vector<int16_t>& pcm, const std::atomic<bool>* stop,
                    const std::function<bool()>& prefilled, unsigned rate) {
    using clock_type = std::chrono::steady_clock;
    live_feed feed;
    feed.bytes = pcm.size() * 2;
    auto start = clock_type::now();
    const std::size_t frameSamples = rate / 50;  // 20 ms
    const std::size_t leadSamples = static_cast<std::size_t>(kLiveLeadMs) * rate / 1000;
    std::size_t off = 0;
    bool first = true;
    bool started = !prefilled;
    while (off < pcm.size()) {
        if (stop && stop->load()) break;
        // Everything that has fallen due by now: the jitter buffer at once, then one frame every
        // 20 ms of the real-time clock.
        const double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
        const std::size_t due = std::min(pcm.size(), leadSamples + static_cast<std::size_t>(elapsed * rate));
        while (off + frameSamples <= due || (off < due && due == pcm.size())) {
            const unsigned n = static_cast<unsigned>(std::min(frameSamples, pcm.size() - off));
            unsigned long long pts = qv::osal::get_tick_us64();
            auto frame = std::make_shared<qv_ao_frame>(reinterpret_cast<const unsigned char*>(&pcm[off]), n * 2, pts,
                                                       AUDIO_FRAME_FORMAT_PCM);
            const int r = out.WriteFrame(frame);
            if (r == static_cast<int>(n * 2)) feed.written += n * 2;
            else ++feed.refusedWrites;
            off += n;
        }
        // The jitter buffer is in: now the stream may start (a stream that ran already would
        // have played the first frame alone), and the real-time clock with it.
        if (!started) {
            started = true;
            feed.started = prefilled();
            if (!feed.started) break;
            start = clock_type::now();
            continue;
        }
        // Queue depth once the jitter buffer is in, as the device drains it.
        if (out.m_spAudioHw && elapsed >= 0.5) {
            const double ms = out.m_spAudioHw->GetStats().v_PlaybackQueuedBytes / (rate * 2 / 1000.0);
            if (first || ms < feed.minQueuedMs) feed.minQueuedMs = ms;
            if (first || ms > feed.maxQueuedMs) feed.maxQueuedMs = ms;
            first = false;
        }
        // The next frame falls due when the clock reaches its end, less the jitter buffer.
        const std::size_t nextEnd = std::min(pcm.size(), off + frameSamples);
        const std::size_t wait = nextEnd > leadSamples ? nextEnd - leadSamples : 0;  // samples
        std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<long long>(wait) * 1000000 / rate));
    }
    if (!started) feed.started = prefilled();  // all of it fitted into the jitter buffer
    return feed;
}

paced_source::~paced_source() {
    Stop();
    if (m_fd >= 0) ::close(m_fd);
}

bool paced_source::Open(const std::string& path, unsigned channels) {
    m_channels = channels;
    ::unlink(path.c_str());
    if (::mkfifo(path.c_str(), 0600) != 0) return false;
    // Both ends, so that ALSA's open of the file never waits; a pipe deep enough that the
    // capture stream never makes a tick wait.
    m_fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
    if (m_fd < 0) return false;
    (void)::fcntl(m_fd, F_SETPIPE_SZ, 65536);
    return true;
}

void paced_source::Start(const std::vector<int16_t>& samples, unsigned leadTicks) {
    m_samples = samples;
    m_stop.store(false);
    m_thread = std::thread([this, leadTicks] { Run(leadTicks); });
}

void paced_source::Stop() {
    m_stop.store(true);
    if (m_thread.joinable()) m_thread.join();
}

void paced_source::Run(unsigned leadTicks) {
    const std::size_t tick = static_cast<std::size_t>(kTickFrames) * m_channels;
    const auto period = std::chrono::microseconds(1000000ull * kTickFrames / 8000);
    std::vector<int16_t> buf(tick);
    std::size_t pos = 0;
    unsigned ticks = 0;
    auto next = std::chrono::steady_clock::now();
    while (!m_stop.load()) {
        next += period;
        std::this_thread::sleep_until(next);
        // Silence before the samples (while the capture stream starts) and after them.
        std::fill(buf.begin(), buf.end(), int16_t{0});
        const bool ofInput = ticks++ >= leadTicks && pos < m_samples.size();
        if (ofInput) {
            const std::size_t n = std::min(tick, m_samples.size() - pos);
            std::copy_n(m_samples.begin() + static_cast<long>(pos), n, buf.begin());
            pos += n;
        }
        // One tick is below PIPE_BUF: the write is whole or nothing. A full pipe means capture
        // is not reading; the tick is lost, as a microphone's samples would be.
        const ssize_t put = ::write(m_fd, buf.data(), buf.size() * 2);
        if (put != static_cast<ssize_t>(buf.size() * 2) && ofInput) m_lostInputTicks.fetch_add(1);
    }
}

}  // namespace demo
