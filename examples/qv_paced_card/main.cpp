// SPDX-License-Identifier: MIT
// qv_paced_card: the paced virtual sound card for hosts. It makes the two FIFOs and the ALSA
// configuration of tests/support/paced_room.h in a directory, prints the two environment
// variables a host sets, and runs the simulated room (bulk delay, decaying response, microphone
// noise, optionally a near-end talker from a raw file, buffering the card does not report and a
// loudspeaker clock apart from the microphone's) at real-time pace until it is stopped (Ctrl-C)
// or the given seconds have passed; then it prints the true echo delay it measured. A host then opens "qv_paced_capture" and
// "qv_paced_playback" (qv_portaudio_scope::FindDevice) and checks its echo cancellation without
// hardware. docs/host.md shows a session.
#include "paced_room.h"

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

int usage() {
    std::fprintf(stderr,
                 "usage: qv_paced_card DIR [options]\n"
                 "  --rate HZ        sample rate of both streams: 8000 (default) or 16000\n"
                 "  --frames N       frames per tick: the host's capture frames per buffer (160, 320, 800 at\n"
                 "                   8000 Hz, 320, 640, 1600 at 16000 Hz; default 100 ms)\n"
                 "  --delay MS       bulk delay loudspeaker -> microphone (default 40)\n"
                 "  --tail MS        length of the decaying room response (default 64)\n"
                 "  --gain DB        energy gain of the response (default -6)\n"
                 "  --noise DBFS     microphone noise (default -50)\n"
                 "  --hidden MS      buffering in the room's path that the card does not report (default 0)\n"
                 "  --drift PPM      loudspeaker clock against the microphone's, e.g. 500 or -500 (default 0)\n"
                 "  --talker FILE    raw 16-bit mono near-end talker at the card's rate, from the first tick\n"
                 "  --seconds S      stop after S seconds (default: run until Ctrl-C)\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argv[1][0] == '-') return usage();
    qv::paced::room_config config;
    config.dir = argv[1];
    double seconds = 0.0;
    config.tickFrames = 0;  // 100 ms at the rate chosen
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        const char* v = argv[++i];
        if (a == "--rate") config.rate = static_cast<unsigned>(std::atoi(v));
        else if (a == "--frames") config.tickFrames = static_cast<unsigned>(std::atoi(v));
        else if (a == "--delay") config.delayMs = std::atof(v);
        else if (a == "--tail") config.tailMs = std::atof(v);
        else if (a == "--gain") config.echoGainDb = std::atof(v);
        else if (a == "--noise") config.noiseDbfs = std::atof(v);
        else if (a == "--hidden") config.hiddenMs = std::atof(v);
        else if (a == "--drift") config.driftPpm = std::atof(v);
        else if (a == "--seconds") seconds = std::atof(v);
        else if (a == "--talker") {
            std::ifstream f(v, std::ios::binary);
            std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            config.nearTalk.resize(bytes.size() / 2);
            if (!config.nearTalk.empty()) std::memcpy(config.nearTalk.data(), bytes.data(), config.nearTalk.size() * 2);
        } else {
            return usage();
        }
    }
    if (config.rate != 8000 && config.rate != 16000) return usage();
    const unsigned block = config.rate / 50;  // 20 ms
    if (config.tickFrames == 0) config.tickFrames = 5 * block;
    if (config.tickFrames != block && config.tickFrames != 2 * block && config.tickFrames != 5 * block) return usage();
    if (config.hiddenMs < 0 || config.hiddenMs > 1000 || std::abs(config.driftPpm) > 10000) return usage();

    qv::paced::paced_room room(config);
    const std::string conf = room.WriteAlsaConfig();
    if (conf.empty() || !room.Open()) {
        std::fprintf(stderr, "qv_paced_card: cannot make the FIFOs and the configuration in %s\n", config.dir.c_str());
        return 1;
    }
    std::printf("export ALSA_CONFIG_PATH=%s\nexport QV_PACED_DIR=%s\n", conf.c_str(), config.dir.c_str());
    std::printf("# devices: qv_paced_capture (mono capture), qv_paced_playback (playback)\n");
    std::fflush(stdout);
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    room.Start();
    const auto start = std::chrono::steady_clock::now();
    while (!g_stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (seconds > 0 && std::chrono::steady_clock::now() - start >= std::chrono::duration<double>(seconds)) break;
    }
    room.Stop();
    std::fprintf(stderr, "qv_paced_card: %zu samples played into the room, %zu captured from it\n",
                 room.Far().size(), room.Captured());
    const double trueMs = room.TrueDelayMs();
    if (!std::isnan(trueMs)) {
        std::fprintf(stderr,
                     "qv_paced_card: true echo delay %.1f ms (loudspeaker FIFO %.1f, hidden %.1f, acoustic %.1f)\n",
                     trueMs, room.FarWaitMs(), room.HiddenDelayMs(), room.AcousticDelayMs());
    }
    return 0;
}
