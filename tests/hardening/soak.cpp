// SPDX-License-Identifier: MIT
// The soak run: capture and playback stream for minutes on a paced virtual sound card, with echo
// cancellation, the three codecs and the overlay all running, like an intercom in a call: a
// remote peer sends G.711 every 20 ms, which is decoded and played; everything captured is
// encoded with G.711, G.726 and AMR (and decoded again, as the peer would). Every ten seconds, and at the end, it reports lost capture frames (gaps in the
// sequence numbers), resident memory and its growth, CPU time per second of audio, and the
// queues: playback audio waiting (ms), capture frames waiting on the executor, what the bounds
// dropped (capture frames) or refused (playback writes), and frames the pools had no room for.
//
//   qv_soak <minutes> [no-echo] [no-codecs] [no-overlay]   (scripts/soak.sh <minutes> builds
//                                                           and runs it with everything on)
// The switches leave one part out, to tell which part a growth or a cost belongs to.
//
// The sound card (qv_soak_asound.conf) reads capture from one FIFO and writes playback into
// another; two threads of this program fill and drain them at 8000 frames per second, so the
// PortAudio callbacks run at a real card's pace. The near-end signal is a tone plus an echo of
// what was played, so the echo canceller has an echo to remove.
//
// Exit status 0 when no frame was lost or dropped, no playback write was refused, the queues stayed
// within their bounds, and memory grew by less than the limit after warm-up.
#include <qv/media/qv_audio_codec.h>
#include <qv/media/qv_audio_hw.h>
#include <qv/media/qv_audio_input.h>
#include <qv/media/qv_audio_output.h>
#include <qv/media/qv_overlay.h>
#include <qv/media/qv_platform.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace qv::media;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr unsigned kRate = 8000;
constexpr unsigned kChunkFrames = 160;    // 20 ms: what the card plays per step
constexpr unsigned kCaptureFrames = 800;  // 100 ms: one capture period, written whole (the card
                                          // takes one read per period, however short)
constexpr double kGrowthLimitMiB = 8.0;

double rss_mib() {
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The card's two FIFOs and the threads that run them at the card's pace.
class paced_card {
public:
    bool Create() {
        char tmpl[] = "/tmp/qv_soak_XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return false;
        m_strDir = tmpl;
        if (mkfifo((m_strDir + "/capture.fifo").c_str(), 0600) != 0) return false;
        if (mkfifo((m_strDir + "/playback.fifo").c_str(), 0600) != 0) return false;
        // Opened read-write, so that neither side's open waits for the other; small pipes keep
        // the card's latency near a real one.
        m_nCapture = open((m_strDir + "/capture.fifo").c_str(), O_RDWR);
        m_nPlayback = open((m_strDir + "/playback.fifo").c_str(), O_RDWR);
        if (m_nCapture < 0 || m_nPlayback < 0) return false;
        fcntl(m_nCapture, F_SETPIPE_SZ, 4096);
        fcntl(m_nPlayback, F_SETPIPE_SZ, 4096);
        setenv("ALSA_CONFIG_PATH", QV_SOAK_ASOUND_CONF, 1);
        setenv("QV_SOAK_DIR", m_strDir.c_str(), 1);
        return true;
    }
    void Start() {
        m_capture = std::thread([this] { CaptureLoop(); });
        m_playback = std::thread([this] { PlaybackLoop(); });
    }
    void Stop() {
        m_bStop.store(true);
        if (m_capture.joinable()) m_capture.join();
        if (m_playback.joinable()) m_playback.join();
    }
    ~paced_card() {
        Stop();
        if (m_nCapture >= 0) close(m_nCapture);
        if (m_nPlayback >= 0) close(m_nPlayback);
        if (!m_strDir.empty()) {
            unlink((m_strDir + "/capture.fifo").c_str());
            unlink((m_strDir + "/playback.fifo").c_str());
            rmdir(m_strDir.c_str());
        }
    }
    uint64_t PlayedFrames() const { return m_nPlayed.load(); }

private:
    // Near end: a 440 Hz tone at a speaking level, plus the played signal 40 ms later at half level.
    void CaptureLoop() {
        fcntl(m_nCapture, F_SETFL, fcntl(m_nCapture, F_GETFL) | O_NONBLOCK);
        auto next = clock_type::now();
        uint64_t k = 0;
        std::vector<short> chunk(kCaptureFrames);
        while (!m_bStop.load()) {
            for (unsigned j = 0; j < kCaptureFrames; ++j, ++k) {
                double v = 3000.0 * std::sin(2 * M_PI * 440.0 * double(k) / kRate);
                {
                    std::lock_guard<std::mutex> g(m_echoLock);
                    if (m_echo.size() > 320) {
                        v += 0.5 * m_echo.front();
                        m_echo.pop_front();
                    }
                }
                chunk[j] = short(std::lround(std::max(-32768.0, std::min(32767.0, v))));
            }
            // A full FIFO (no stream reading it) drops the chunk, as a card overruns.
            (void)!write(m_nCapture, chunk.data(), chunk.size() * 2);
            next += std::chrono::milliseconds(100);
            std::this_thread::sleep_until(next);
        }
    }
    void PlaybackLoop() {
        auto next = clock_type::now();
        std::vector<short> chunk(kChunkFrames);
        // Non-blocking reads: at most one chunk per 20 ms leaves the card.
        fcntl(m_nPlayback, F_SETFL, fcntl(m_nPlayback, F_GETFL) | O_NONBLOCK);
        while (!m_bStop.load()) {
            const ssize_t n = read(m_nPlayback, chunk.data(), chunk.size() * 2);
            if (n > 0) {
                m_nPlayed.fetch_add(uint64_t(n) / 2);
                std::lock_guard<std::mutex> g(m_echoLock);
                for (ssize_t j = 0; j < n / 2; ++j) m_echo.push_back(chunk[size_t(j)]);
                while (m_echo.size() > 8000) m_echo.pop_front();
            }
            next += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next);
        }
    }

    std::string m_strDir;
    int m_nCapture = -1, m_nPlayback = -1;
    std::atomic<bool> m_bStop{false};
    std::thread m_capture, m_playback;
    std::mutex m_echoLock;
    std::deque<short> m_echo;  // played samples on their way back into the microphone
    std::atomic<uint64_t> m_nPlayed{0};
};

struct counters {
    std::atomic<uint64_t> captured{0};  // capture frames (20 ms each)
    std::atomic<uint64_t> gaps{0};      // sequence numbers missing or out of order
    std::atomic<uint64_t> wrongSize{0};
    std::atomic<uint64_t> encoded[4] = {};
    std::atomic<uint64_t> decoded[4] = {};  // uplink G.711, G.726, AMR; downlink G.711
    std::atomic<uint64_t> badDecoded{0};
    std::atomic<uint64_t> playedBytes{0};
    std::atomic<uint64_t> drained{0};
    std::atomic<uint64_t> overlayFrames{0};
    std::atomic<uint64_t> overlayFailures{0};
    std::atomic<double> overlayCpu{0};
};

// One coding chain: encoder -> decoder, the decoded PCM optionally played.
struct chain {
    std::shared_ptr<qv_aenc_ctx> enc;
    std::shared_ptr<qv_adec_ctx> dec;
};

chain make_chain(std::shared_ptr<qv_executor> executor, e_audio_frame_format format, uint32_t rate,
                 unsigned index, counters& c, std::shared_ptr<qv_ao_ctx> play) {
    chain ch;
    t_media_encode_param ep;
    ep.v_FrameFormat = format;
    ep.v_SrcFrameFormat = format;
    ep.v_FormatParam[0] = rate;
    auto decParam = std::make_shared<qv_adec_param>(
        executor, &ep, std::make_shared<tag_qv_media_property>(),
        [&c, index, play](int, std::shared_ptr<qv_adec_frame> f, void*) {
            c.decoded[index].fetch_add(1);
            if (f->m_spFrame->m_nLength != 320) c.badDecoded.fetch_add(1);
            if (play) {
                const int n = play->Write(f->m_spFrame->m_spBuffer.get(), f->m_spFrame->m_nLength, nullptr);
                if (n > 0) c.playedBytes.fetch_add(unsigned(n));
            }
            return 0;
        });
    ch.dec = std::make_shared<qv_adec_ctx>(decParam, 20 + int(index), 0);
    auto dec = ch.dec;
    auto encParam = std::make_shared<qv_aenc_param>(
        executor, &ep, std::make_shared<tag_qv_media_property>(),
        [&c, index, dec](int, std::shared_ptr<qv_aenc_frame> f, void*) {
            c.encoded[index].fetch_add(1);
            dec->WriteFrame(f);
            return 0;
        });
    ch.enc = std::make_shared<qv_aenc_ctx>(encParam, 10 + int(index), 0);
    return ch;
}

// The overlay: a 640 x 360 picture at 25 frames per second with a clock, two texts (one changed
// every second through Ioctl 1), a rectangle and lines.
void overlay_loop(std::atomic<bool>& stop, counters& c) {
    auto executor = std::make_shared<qv_executor>();
    auto ctx = std::make_shared<qv_overlay_ctx>(std::make_shared<qv_overlay_config>(executor, 24, 25), 1, 0);
    ctx->Open();
    std::vector<t_media_spss_rect> regions(5);
    regions[0].v_Type = SPSS_TYPE_CLOCK_MS;
    regions[0].v_X = 20;
    regions[0].v_Y = 20;
    regions[0].v_Color = 0x00FFFFFF;
    regions[1].v_X = 20;
    regions[1].v_Y = 800;
    regions[1].v_Text = "Front door \xE2\x80\x94 entr\xC3\xA9" "e";
    regions[1].v_Color = SPSS_COLOR_AUTO;
    regions[2].v_X = -600;
    regions[2].v_Y = 120;
    regions[2].v_Text = "frames 0";
    regions[2].v_Color = 0x0000FF00;
    regions[3].v_Type = SPSS_TYPE_RECTANGLES;
    regions[3].v_Color = 0x00FF0000;
    regions[3].v_Points = {{100, 100}, {300, 250}, {320, 120}, {600, 340}};
    regions[4].v_Type = SPSS_TYPE_LINES;
    regions[4].v_Color = 0x0000FFFF;
    regions[4].v_Points = {{0, 0}, {639, 359}, {0, 359}, {639, 0}};
    ctx->Ioctl(0, &regions);

    auto frame = std::make_shared<qv_media_frame>();
    frame->m_spFrame = std::make_shared<qv_frame>();
    frame->m_spFrame->Resize(640 * 360 * 3 / 2);
    frame->m_spFrame->m_nLength = frame->m_spFrame->m_nSize;
    frame->m_spInfo = std::make_shared<t_media_frame_info>();
    frame->m_spInfo->v_Width = 640;
    frame->m_spInfo->v_Height = 360;
    frame->m_spInfo->v_FrameFormat = IMAGE_FRAME_FORMAT_NV12;
    auto next = clock_type::now();
    uint32_t seq = 0;
    const double cpu0 = thread_cpu_seconds();
    while (!stop.load()) {
        unsigned char* p = frame->m_spFrame->m_spBuffer.get();
        std::memset(p, int(16 + (seq * 3) % 220), 640 * 360);  // a changing background
        std::memset(p + 640 * 360, 128, 640 * 180);
        frame->m_spInfo->v_TimeStamp = qv::osal::get_tick_us64();
        frame->m_spInfo->v_Sequence = ++seq;
        if (seq % 25 == 0) {
            t_media_spss_update u;
            u.v_Index = 2;
            u.v_Text = "frames " + std::to_string(seq) + " audio " + std::to_string(c.captured.load());
            ctx->Ioctl(1, &u);
        }
        if (ctx->WriteFrame(frame) != 0) c.overlayFailures.fetch_add(1);
        c.overlayFrames.fetch_add(1);
        c.overlayCpu.store(thread_cpu_seconds() - cpu0);
        next += std::chrono::milliseconds(40);
        std::this_thread::sleep_until(next);
    }
    ctx->Close(false);
}

}  // namespace

int main(int argc, char** argv) {
    const double minutes = argc > 1 ? std::atof(argv[1]) : 1.0;
    if (!(minutes > 0)) {
        std::fprintf(stderr, "usage: %s <minutes>\n", argv[0]);
        return 2;
    }
    bool echo = true, codecs = true, drawing = true;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "no-echo") echo = false;
        else if (a == "no-codecs") codecs = false;
        else if (a == "no-overlay") drawing = false;
        else {
            std::fprintf(stderr, "soak: unknown switch %s\n", argv[i]);
            return 2;
        }
    }
    x_log_set_threshold(QV_LOG_LEVEL_WARN);  // failures, warnings and the periodic statistics

    paced_card card;
    if (!card.Create()) {
        std::fprintf(stderr, "soak: cannot make the card's FIFOs\n");
        return 2;
    }
    card.Start();
    qv_portaudio_scope pa;
    const int capDev = qv_portaudio_scope::FindDevice("qv_soak_capture", true);
    const int playDev = qv_portaudio_scope::FindDevice("qv_soak_playback", false);
    if (!pa.IsOk() || capDev < 0 || playDev < 0) {
        std::fprintf(stderr, "soak: no virtual sound card (PortAudio %d, devices %d/%d)\n",
                     pa.GetError(), capDev, playDev);
        return 2;
    }

    counters c;
    auto captureExec = std::make_shared<qv_executor>();  // one thread: frames in capture order
    auto codecExec = std::make_shared<qv_executor>();
    auto playExec = std::make_shared<qv_executor>();
    captureExec->StartThreads(1);
    codecExec->StartThreads(2);
    playExec->StartThreads(1);

    t_pcm_raw_param pcm{};
    pcm.v_SampleRate = kRate;
    pcm.v_FramesPerBuffer = 800;
    pcm.v_SampleFormat = PSF_INT16;
    pcm.v_Channels = 1;
    auto aoProperty = std::make_shared<tag_qv_media_property>();
    aoProperty->v_ChannelCount = 1;
    auto aoParam = std::make_shared<qv_ao_param>(playExec, pcm, aoProperty,
                                                 [&c](int, std::shared_ptr<qv_ao_frame>, void*) {
                                                     c.drained.fetch_add(1);
                                                     return 0;
                                                 });
    auto ao = std::make_shared<qv_ao_ctx>(aoParam, 3, playDev);

    std::vector<chain> chains;  // the uplink: what is captured
    chains.push_back(make_chain(codecExec, AUDIO_FRAME_FORMAT_G711_LAW1, 0, 0, c, nullptr));
    chains.push_back(make_chain(codecExec, AUDIO_FRAME_FORMAT_G726, 32000, 1, c, nullptr));
    chains.push_back(make_chain(codecExec, AUDIO_FRAME_FORMAT_AMR, 0, 2, c, nullptr));
    // The downlink: the peer's G.711, decoded and played.
    chain peer = make_chain(codecExec, AUDIO_FRAME_FORMAT_G711_LAW0, 0, 3, c, ao);
    if (peer.enc->Open() != 1 || peer.dec->Open() != 1) return 2;
    for (auto& ch : chains) {
        if (ch.enc->Open() != 1 || ch.dec->Open() != 1) {
            std::fprintf(stderr, "soak: a codec did not open\n");
            return 2;
        }
    }

    uint32_t lastSeq = 0;
    auto aiProperty = std::make_shared<tag_qv_media_property>();
    aiProperty->v_ChannelCount = 1;
    auto aiParam = std::make_shared<qv_ai_param>(
        captureExec, aiProperty,
        [&](int, std::shared_ptr<qv_ai_frame> f, void*) {
            // Runs on the capture executor's one thread: frames arrive in capture order.
            const uint32_t seq = f->m_spInfo->v_Sequence;
            if (lastSeq != 0 && seq != lastSeq + 1) c.gaps.fetch_add(seq > lastSeq ? seq - lastSeq - 1 : 1);
            lastSeq = seq;
            c.captured.fetch_add(1);
            if (f->m_spFrame->m_nLength != 320) c.wrongSize.fetch_add(1);
            // Each encoder takes over its input's metadata record for its output, so each gets
            // a record of its own (the payload is only read and is shared).
            if (!codecs) return 0;
            for (auto& ch : chains) {
                auto in = std::make_shared<qv_media_frame>();
                in->m_spFrame = f->m_spFrame;
                in->m_spInfo = std::make_shared<t_media_frame_info>(*f->m_spInfo);
                ch.enc->WriteFrame(in);
            }
            return 0;
        },
        0xFFFFFFFFu, nullptr);
    aiParam->SetupEchoCancellation(echo, 3);
    auto ai = std::make_shared<qv_ai_device>(aiParam, 1, capDev);

    // The peer: 20 ms of speech-band sweep every 20 ms, coded with G.711 A-law.
    std::atomic<bool> stopPeer{false};
    std::thread peerThread([&] {
        auto next = clock_type::now();
        uint64_t k = 0;
        while (!stopPeer.load()) {
            std::vector<short> pcm(kChunkFrames);
            for (auto& v : pcm) {
                const double t = double(k++) / kRate;
                v = short(6000.0 * std::sin(2 * M_PI * (300.0 + 200.0 * std::fmod(t, 10.0)) * t));
            }
            if (codecs) {
                peer.enc->WriteFrame(std::make_shared<qv_aenc_frame>(pcm.data(), unsigned(pcm.size() * 2)));
            } else {
                const int n = ao->Write(pcm.data(), unsigned(pcm.size() * 2), nullptr);
                if (n > 0) c.playedBytes.fetch_add(unsigned(n));
            }
            next += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next);
        }
    });
    std::atomic<bool> stopOverlay{false};
    std::thread overlay([&] {
        if (drawing) overlay_loop(stopOverlay, c);
    });
    if (ai->Open() != 1 || ao->Open() != 1) {
        std::fprintf(stderr, "soak: the streams did not open\n");
        stopOverlay = true;
        overlay.join();
        stopPeer = true;
        peerThread.join();
        return 2;
    }

    // Reports.
    const auto start = clock_type::now();
    const auto end = start + std::chrono::milliseconds(long(minutes * 60000));
    const double cpuStart = cpu_seconds();
    double rssWarm = -1, rssPeak = 0, cpuPrev = cpuStart;
    uint64_t framesPrev = 0;
    std::printf("%7s %9s %7s %5s %8s %8s %8s %9s %7s %7s %8s %9s %8s %8s %7s %6s %7s %7s %6s\n", "time_s", "audio_s", "frames",
                "gaps", "g711", "g726", "amr", "played_s", "card_s", "drains", "rss_mib", "cpu_ms/s", "ovl_fps", "ovl_ms/s",
                "aoq_ms", "ai_fly", "ai_drop", "ao_ref", "miss");
    uint32_t maxQueuedMs = 0, maxInFlight = 0;
    auto report = [&](double t) {
        const uint64_t frames = c.captured.load();
        const double cpu = cpu_seconds();
        const double audio = double(frames) * 0.02;
        const double dAudio = double(frames - framesPrev) * 0.02;
        const double rss = rss_mib();
        rssPeak = std::max(rssPeak, rss);
        const t_audio_hw_stats ais = ai->m_spAudioHw->GetStats();
        const t_audio_hw_stats aos = ao->m_spAudioHw->GetStats();
        const uint32_t queuedMs = aos.v_PlaybackQueuedBytes / 16;  // 16 bytes per ms at 8000 Hz mono
        maxQueuedMs = std::max(maxQueuedMs, queuedMs);
        maxInFlight = std::max(maxInFlight, ais.v_CaptureFramesInFlight);
        std::printf("%7.0f %9.1f %7llu %5llu %8llu %8llu %8llu %9.1f %7.1f %7llu %8.1f %9.2f %8.1f %8.2f %7u %6u %7llu %7llu %6llu\n", t, audio,
                    (unsigned long long)frames, (unsigned long long)c.gaps.load(),
                    (unsigned long long)c.decoded[0].load(), (unsigned long long)c.decoded[1].load(),
                    (unsigned long long)c.decoded[2].load(), double(c.playedBytes.load()) / 16000.0,
                    double(card.PlayedFrames()) / kRate, (unsigned long long)c.drained.load(), rss, dAudio > 0 ? 1000.0 * (cpu - cpuPrev) / dAudio : 0.0,
                    double(c.overlayFrames.load()) / t, t > 0 ? 1000.0 * c.overlayCpu.load() / t : 0.0,
                    queuedMs, ais.v_CaptureFramesInFlight, (unsigned long long)ais.v_CaptureDroppedFrames,
                    (unsigned long long)aos.v_PlaybackRefusedWrites,
                    (unsigned long long)(ais.v_PoolMisses + aos.v_PoolMisses));
        std::fflush(stdout);
        cpuPrev = cpu;
        framesPrev = frames;
        return rss;
    };
    auto nextReport = start + std::chrono::seconds(10);
    while (clock_type::now() < end) {
        std::this_thread::sleep_until(std::min(nextReport, end));
        if (clock_type::now() >= nextReport) {
            const double t = std::chrono::duration<double>(clock_type::now() - start).count();
            const double rss = report(t);
            if (rssWarm < 0 && t >= 20) rssWarm = rss;  // after the caches and pools have filled
            nextReport += std::chrono::seconds(10);
        }
    }
    const double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
    const double rssEnd = report(elapsed);

    // Shutdown, in the host's order.
    stopPeer = true;
    peerThread.join();
    ai->Close(false);
    ao->Close(false);
    stopOverlay = true;
    overlay.join();
    captureExec->StopThreads();
    for (auto& ch : chains) ch.enc->Close(false);
    peer.enc->Close(false);
    codecExec->StopThreads();
    for (auto& ch : chains) ch.dec->Close(false);
    peer.dec->Close(false);
    playExec->StopThreads();
    card.Stop();

    const t_audio_hw_stats aiEnd = ai->m_spAudioHw->GetStats();
    const t_audio_hw_stats aoEnd = ao->m_spAudioHw->GetStats();
    const uint64_t frames = c.captured.load();
    const double audio = double(frames) * 0.02;
    const double growth = rssWarm < 0 ? 0.0 : rssEnd - rssWarm;
    std::printf("\nsoak: %.0f s, %.1f s of audio captured (%.1f%% of the time), %llu frames lost (sequence gaps), "
                "%llu of the wrong size\n",
                elapsed, audio, 100.0 * audio / elapsed, (unsigned long long)c.gaps.load(),
                (unsigned long long)c.wrongSize.load());
    std::printf("soak: uplink decoded G.711 %llu, G.726 %llu, AMR %llu frames (%llu of the wrong size); downlink "
                "played %.1f s, "
                "%llu end-of-playback events; card took %.1f s\n",
                (unsigned long long)c.decoded[0].load(), (unsigned long long)c.decoded[1].load(),
                (unsigned long long)c.decoded[2].load(), (unsigned long long)c.badDecoded.load(),
                double(c.playedBytes.load()) / 16000.0, (unsigned long long)c.drained.load(),
                double(card.PlayedFrames()) / kRate);
    std::printf("soak: overlay %llu frames (%llu refused or without text), %.2f ms CPU per frame\n",
                (unsigned long long)c.overlayFrames.load(), (unsigned long long)c.overlayFailures.load(),
                c.overlayFrames.load() ? 1000.0 * c.overlayCpu.load() / double(c.overlayFrames.load()) : 0.0);
    std::printf("soak: resident memory %.1f MiB at warm-up, %.1f MiB at the end (growth %.2f MiB, limit %.0f), "
                "peak %.1f MiB\n",
                rssWarm, rssEnd, growth, kGrowthLimitMiB, rssPeak);
    std::printf("soak: queues: playback waited at most %u ms (bound %u ms), at most %u capture frames in flight "
                "(bound: 2 s of blocks); %llu capture frames dropped, %llu playback writes refused, %llu pool misses\n",
                maxQueuedMs, aoEnd.v_PlaybackBoundBytes / 16, maxInFlight,
                (unsigned long long)aiEnd.v_CaptureDroppedFrames, (unsigned long long)aoEnd.v_PlaybackRefusedWrites,
                (unsigned long long)(aiEnd.v_PoolMisses + aoEnd.v_PoolMisses));
    std::printf("soak: CPU %.2f s in all, %.2f ms per second of audio (overlay thread %.2f ms per second)\n",
                cpu_seconds() - cpuStart, audio > 0 ? 1000.0 * (cpu_seconds() - cpuStart) / audio : 0.0,
                1000.0 * c.overlayCpu.load() / elapsed);
    const bool ok = c.gaps.load() == 0 && c.wrongSize.load() == 0 && c.badDecoded.load() == 0 &&
                    growth < kGrowthLimitMiB && frames > 0 && aiEnd.v_CaptureDroppedFrames == 0 &&
                    aoEnd.v_PlaybackRefusedWrites == 0;
    std::printf("soak: %s\n", ok ? "PASSED" : "FAILED");
    return ok ? 0 : 1;
}
