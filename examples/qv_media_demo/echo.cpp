// The echo run: mono capture with echo cancellation while a far-end signal plays.
//
// On the virtual device the two streams are joined by a synthetic room: the playback device
// writes what it plays into a pipe, the demo's room thread reads it at the real-time rate (100 ms
// every 100 ms), passes it through a short echo path and writes the result into the pipe from
// which the capture device reads. So the microphone hears the loudspeaker, a little later and
// quieter, and both streams run at the pace of the room, as on a device.
#include "demo.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace demo {

using namespace qv::media;

namespace {

using clock_type = std::chrono::steady_clock;

// The room: far-end pipe -> echo path -> near-end pipe, 800 samples every 100 ms. The capture
// device reads one buffer of 800 frames at a time and takes a short read from the pipe as a
// whole buffer, so the room writes exactly one buffer at a time, in one write.
class room {
public:
    room(int farFd, int nearFd) : m_farFd(farFd), m_nearFd(nearFd) {}
    ~room() { stop(); }

    void start() { m_thread = std::thread([this] { run(); }); }
    void stop() {
        m_stop.store(true);
        if (m_thread.joinable()) m_thread.join();
    }
    // Everything the room heard (far end) and said (near end), once stopped.
    const std::vector<int16_t>& heard() const { return m_far; }
    const std::vector<int16_t>& said() const { return m_near; }

private:
    void run() {
        auto next = clock_type::now();
        std::vector<uint8_t> pending;  // far-end bytes not yet a whole sample
        while (!m_stop.load()) {
            next += std::chrono::milliseconds(100);
            std::this_thread::sleep_until(next);
            // Take up to 100 ms of what the loudspeaker played; silence when it played nothing.
            uint8_t buf[kBlock * 2];
            ssize_t got = read(m_farFd, buf, sizeof buf - pending.size());
            if (got > 0) pending.insert(pending.end(), buf, buf + got);
            std::vector<int16_t> far(kBlock, 0);
            std::size_t whole = pending.size() / 2;
            std::copy_n(reinterpret_cast<const int16_t*>(pending.data()), whole, far.begin());
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(whole * 2));
            m_far.insert(m_far.end(), far.begin(), far.end());
            // The echo path runs over the whole history, so blocks join without a seam.
            std::vector<int16_t> tail(m_far.end() - std::min<long>(static_cast<long>(m_far.size()), kBlock + 64),
                                      m_far.end());
            std::vector<int16_t> echo = apply_echo_path(tail);
            std::vector<int16_t> near(echo.end() - kBlock, echo.end());
            m_near.insert(m_near.end(), near.begin(), near.end());
            // A full microphone pipe means capture is not reading; those samples are lost, as
            // a real microphone's would be.
            (void)!write(m_nearFd, near.data(), near.size() * 2);
        }
    }

    static constexpr unsigned kBlock = 800;  // samples per tick: one capture buffer
    int m_farFd, m_nearFd;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::vector<int16_t> m_far, m_near;  // room thread only, read after stop()
};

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

double power_db(const std::vector<int16_t>& s, std::size_t from, std::size_t to) {
    to = std::min(to, s.size());
    if (to <= from) return -200.0;
    double e = energy(s.data() + from, to - from) / static_cast<double>(to - from);
    return 10.0 * std::log10(e / (32768.0 * 32768.0) + 1e-20);
}

}  // namespace

// Creates the two pipes of the room in `dir` and keeps both ends open in the demo, so that the
// file plugin's opens never wait (PortAudio opens every device when it starts).
bool make_room_pipes(const std::string& dir, int& farFd, int& nearFd) {
    const std::string farPath = dir + "/echo_far_played.raw", nearPath = dir + "/echo_near_in.raw";
    unlink(farPath.c_str());
    unlink(nearPath.c_str());
    if (mkfifo(farPath.c_str(), 0600) != 0 || mkfifo(nearPath.c_str(), 0600) != 0) return false;
    farFd = open(farPath.c_str(), O_RDWR | O_NONBLOCK);
    nearFd = open(nearPath.c_str(), O_RDWR | O_NONBLOCK);
    if (farFd < 0 || nearFd < 0) return false;
    // Small pipes: the loudspeaker may run at most a quarter of a second ahead of the room.
    fcntl(farFd, F_SETPIPE_SZ, 4096);
    fcntl(nearFd, F_SETPIPE_SZ, 4096);
    return true;
}

bool run_echo(const options& opt, const devices& dev, const std::vector<int16_t>& far,
              std::shared_ptr<qv_executor> executor, report& rep) {
    std::string path = opt.outDir + "/echo_far.wav";
    if (write_wav(path, far, 1, 8000)) rep.wrote(path);
    if (dev.echoIn < 0 || dev.echoOut < 0 || (dev.virtualDevice && (dev.farFd < 0 || dev.nearFd < 0))) {
        rep.add("echo", "audio devices", fmt("capture %d, playback %d", dev.echoIn, dev.echoOut), false);
        return false;
    }
    std::unique_ptr<room> rm;
    if (dev.virtualDevice) {
        rm = std::make_unique<room>(dev.farFd, dev.nearFd);
        rm->start();
    }

    // Mono capture with echo cancellation (mode 3); the setting is read when the device opens.
    static echo_capture cap;  // frames posted before Close may still arrive after it
    auto property = std::make_shared<tag_qv_media_property>();
    property->v_ChannelCount = 1;
    property->v_ChannelNo = 2;
    auto aiParam = std::make_shared<qv_ai_param>(executor, property, on_echo_capture, 0x1u, nullptr);
    aiParam->m_pUser = &cap;
    bool echoOn = aiParam->SetupEchoCancellation(true, 3);
    auto mic = std::make_shared<qv_ai_device>(aiParam, /*id*/ 40, dev.echoIn);

    t_pcm_raw_param raw{};
    raw.v_SampleRate = 8000;
    raw.v_Channels = 1;
    auto aoParam = std::make_shared<qv_ao_param>(executor, raw, std::make_shared<tag_qv_media_property>(), on_echo_playback);
    auto speaker = std::make_shared<qv_ao_ctx>(aoParam, /*id*/ 41, dev.echoOut);

    // The capture stream first: its Open makes the shared echo canceller. Then the far end plays
    // a little longer than the capture runs, so that every captured buffer has an echo to remove.
    progress("echo: %.1f s of far end through the room, echo cancellation %s", opt.seconds, echoOn ? "on" : "refused");
    bool opened = mic->Open() == 1;
    std::vector<int16_t> farPlay = far;
    farPlay.insert(farPlay.end(), far.begin(), far.begin() + static_cast<long>(std::min<std::size_t>(far.size(), 8000)));
    speaker->Write(farPlay.data(), static_cast<unsigned>(farPlay.size() * 2), nullptr);
    opened = speaker->Open() == 1 && opened;
    auto start = clock_type::now();
    for (int s = 1; opened && s <= static_cast<int>(opt.seconds); ++s) {
        std::this_thread::sleep_until(start + std::chrono::seconds(s));
        progress("echo: %d of %.0f s", s, opt.seconds);
    }
    std::this_thread::sleep_until(start + std::chrono::milliseconds(static_cast<int>(opt.seconds * 1000)));
    mic->Close(false);  // any Close also drops the shared canceller
    speaker->Close(false);
    if (rm) rm->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    std::vector<int16_t> out;
    unsigned gaps = 0;
    {
        std::lock_guard<std::mutex> guard(cap.lock);
        uint32_t prev = 0;
        for (const auto& [seq, frame] : cap.frames) {
            if (prev && seq != prev + 1) gaps += seq - prev - 1;
            prev = seq;
            const int16_t* s = reinterpret_cast<const int16_t*>(frame->m_spFrame->m_spBuffer.get());
            out.insert(out.end(), s, s + frame->m_spFrame->m_nLength / 2);
        }
    }
    path = opt.outDir + "/echo_cleaned.wav";
    if (write_wav(path, out, 1, 8000)) rep.wrote(path);
    rep.add("echo", "capture and playback opened", opened ? "yes" : "no", opened && echoOn);
    rep.add("echo", "sequence gaps", fmt("%u", gaps), gaps == 0);
    if (!rm) {
        rep.add("echo", "echo reduction (ERLE)", "n/a on a real device", true);
        return opened;
    }
    const std::vector<int16_t>& near = rm->said();
    // Buffers that the canceller holds back while it waits for far-end blocks never become
    // frames, so fewer blocks come out than the microphone heard.
    std::size_t heardBlocks = near.size() / 160;
    rep.add("echo", "frames captured", fmt("%zu of %zu blocks the microphone heard", cap.frames.size(), heardBlocks),
            cap.frames.size() * 2 >= heardBlocks);
    path = opt.outDir + "/echo_near.wav";
    if (write_wav(path, near, 1, 8000)) rep.wrote(path);
    // The echo is steady once the far end plays: compare the microphone's level with what the
    // capture delivered over the second half of the run, after the canceller has converged.
    double echoDb = power_db(near, near.size() / 2, near.size());
    double residualDb = power_db(out, out.size() / 2, out.size());
    double erle = echoDb - residualDb;
    progress("echo: microphone %.1f dBFS, after the canceller %.1f dBFS", echoDb, residualDb);
    rep.add("echo", "echo reduction (ERLE)", fmt("%.1f dB (%.1f -> %.1f dBFS)", erle, echoDb, residualDb), erle >= 6.0);
    return opened && erle >= 6.0;
}

}  // namespace demo
