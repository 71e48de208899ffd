// SPDX-License-Identifier: MIT
// One run of "a stalled capture stream, then the process exits", for the exit test in
// audio_stall_test.cpp, which starts this program as a child process under a watchdog: a hang
// here is a failure there, not a stuck test. The child opens a capture stream on the FIFO card,
// lets its source stall, closes it and then ends PortAudio, and exits 0 when every step kept its
// deadline and said what it should (any other code names the step that did not; the sanitizers
// add their own exit codes, a leak included).
//
//   audio_exit_child close   Close while stalled, then end PortAudio: the stop is left, exit
//   audio_exit_child stop    Stop while stalled (gives up, 0), Start refused, then as "close";
//                            PrepareTerminate(0) refuses while the stop runs
//   audio_exit_child back    Close while stalled, the source comes back: the stop ends and closes
//                            the stream, and PortAudio is terminated as usual
#include "fifo_card.h"

#include <qv/media/qv_audio_input.h>
#include <qv/media/qv_platform.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace qv::media;
using clock_type = std::chrono::steady_clock;

namespace {

// The log lines of the run. Never freed: a stop thread left running may log while the process
// exits.
struct log_lines {
    std::mutex lock;
    std::vector<std::string> lines;
    std::size_t count(const char* text) {
        std::lock_guard<std::mutex> g(lock);
        std::size_t n = 0;
        for (const std::string& l : lines) n += l.find(text) != std::string::npos ? 1u : 0u;
        return n;
    }
};
log_lines* s_logs = new log_lines;

void sink(QV_LOG_SEVERITY_LEVEL level, const char* func, int, const char* text, void*) {
    std::fprintf(stderr, "[%d] %s: %s\n", static_cast<int>(level), func, text);
    std::lock_guard<std::mutex> g(s_logs->lock);
    s_logs->lines.push_back(std::string(func) + ": " + text);
}

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

template <class Pred>
bool wait_for(Pred pred, double seconds) {
    const auto t = clock_type::now();
    while (!pred()) {
        if (seconds_since(t) > seconds) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

int fail(int code, const char* what) {
    std::fprintf(stderr, "audio_exit_child: FAILED (%d): %s\n", code, what);
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode != "close" && mode != "stop" && mode != "back") return fail(2, "mode: close, stop or back");
    x_log_set_sink(&sink, nullptr);
    std::unique_ptr<qv::test::fifo_card> card(new qv::test::fifo_card());
    if (!card->ok()) return fail(3, "no FIFO card");

    std::atomic<std::size_t> frames{0};
    auto executor = std::make_shared<qv::osal::qv_executor>();
    executor->StartThreads(1);
    auto property = std::make_shared<tag_qv_media_property>();
    property->v_ChannelCount = 1;
    auto param = std::make_shared<qv_ai_param>(
        executor, property, [&frames](int, std::shared_ptr<qv_ai_frame>, void*) { return static_cast<int>(++frames); }, 1u,
        nullptr);
    auto dev = std::make_shared<qv_ai_device>(param, 1, card->capture());
    card->feed(1600);  // 200 ms, then silence
    if (dev->Open() != 1) return fail(4, "Open");
    if (!wait_for([&] { return frames.load() >= 10; }, 5)) return fail(5, "no capture frames");
    // The source has gone silent once no frame has come for 50 ms.
    for (std::size_t seen = 0; seen != frames.load();) {
        seen = frames.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    if (mode == "stop") {
        const auto t = clock_type::now();
        if (dev->m_spAudioHw->Stop() != 0) return fail(6, "Stop of a stalled stream did not give up");
        if (seconds_since(t) >= 1.0) return fail(7, "Stop took a second or more");
        if (dev->m_spAudioHw->Start() != 0) return fail(8, "Start while the stop still runs");
        if (s_logs->count("still stopping") != 1) return fail(9, "no log line for the refused Start");
    }
    auto t = clock_type::now();
    if (dev->Close(false) != 1) return fail(10, "Close");
    if (seconds_since(t) >= 1.0) return fail(11, "Close took a second or more");
    if (mode == "back") {
        card->feed(8000);
        if (!wait_for([] { return s_logs->count("stopped late and is closed") == 1; }, 5)) {
            return fail(12, "the stop did not end when the source came back");
        }
    }
    if (mode == "stop" && qv_portaudio_scope::PrepareTerminate(0) != 0) {
        return fail(16, "PrepareTerminate said yes while a stop still runs");
    }
    dev.reset();

    t = clock_type::now();
    card->end_portaudio();
    if (seconds_since(t) >= 1.5) return fail(13, "ending PortAudio took 1.5 s or more");
    const std::size_t left = s_logs->count("PortAudio must not be terminated");
    const std::size_t expected = mode == "back" ? 0u : mode == "stop" ? 2u : 1u;  // one line per refusal
    if (left != expected) return fail(14, "PortAudio ended otherwise than expected");
    if (s_logs->count("has ended") != 0) return fail(15, "a stop asked for was reported as a lost device");
    executor->StopThreads();
    card.reset();  // the FIFO's writer closes: a stop left stuck may now return, and touches nothing
    return 0;
}
