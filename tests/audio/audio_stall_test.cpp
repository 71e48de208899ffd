// SPDX-License-Identifier: MIT
// Stalled and lost devices: real PortAudio streams on the FIFO-backed virtual card of
// tests/audio/qv_fifo_asound.conf (tests/audio/fifo_card.h).
//
// A capture source that stalls: the test holds the FIFO's writing end open and goes silent, so
// the stream's callback thread waits in read() for as long as the test wants. Close must still
// return within a second, the stream must then report itself inactive, no late callback may touch
// the closed (and destroyed) stream object, and other streams' Open and Close on other threads
// must not wait for the stalled one. Exiting after such a Close must not hang either: that runs
// in child processes (audio_exit_child.cpp), each under a watchdog.
//
// A device that goes away: the test closes its end of the FIFO that a playback or capture device
// writes into, the device's next write fails and PortAudio ends the stream. The host must get a
// device-error event and a log line, and a playback stream its pending end-of-playback event.
#include "audio_test_support.h"
#include "fifo_card.h"
#include "support/log_capture.h"

#include <qv/media/qv_audio_input.h>
#include <qv/media/qv_audio_output.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace qv::media;
using qv::test::ai_sink;
using qv::test::fifo_card;
using qv::test::make_property;
using clock_type = std::chrono::steady_clock;

namespace {

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

fifo_card& card() {
    static fifo_card instance;
    return instance;
}

}  // namespace

// Two moments of the stall: long enough before Close that the stream is seen as stalled (it is
// aborted), and just before Close (the stop is tried, then left to finish on its own). Either way
// Close returns within a second, and the late callback never reaches the destroyed stream.
TEST(AudioStall, CloseReturnsWithinASecondWhenTheSourceStalls) {
    ASSERT_TRUE(card().ok());
    struct {
        const char* name;
        int silenceMs;
    } cases[] = {{"stalled for a while", 900}, {"stalls at Close", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qv::test::log_capture logs;
        ai_sink sink;
        sink.keep = 0;
        auto executor = std::make_shared<qv_executor>();
        executor->StartThreads(1);
        auto param = std::make_shared<qv_ai_param>(executor, make_property(1), sink.callback(), 1u, nullptr);
        auto dev = std::make_shared<qv_ai_device>(param, 1, card().capture());
        card().drain();
        card().feed(1600);  // 200 ms, then silence
        ASSERT_EQ(dev->Open(), 1);
        const auto opened = clock_type::now();
        while (sink.count.load() < 10 && seconds_since(opened) < 5) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_GE(sink.count.load(), 10u);
        // The source has gone silent once no frame has come for 50 ms.
        for (std::size_t seen = 0; seen != sink.count.load();) {
            seen = sink.count.load();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(c.silenceMs));
        EXPECT_EQ(dev->m_spAudioHw->IsActive(), 1);  // PortAudio still calls it running

        // Meanwhile another host thread opens and closes a stream of its own, again and again.
        std::atomic<bool> closing{false}, closed{false};
        int others = 0, othersWhileClosing = 0;
        std::thread other([&] {
            auto p = std::make_shared<qv_ai_param>(executor, make_property(1), sink.callback(), 0u, nullptr);
            while (!closing.load()) std::this_thread::yield();
            do {
                qv_audio_hw hw(2, p, card().other());
                EXPECT_EQ(hw.Open(), 1);
                EXPECT_EQ(hw.Close(), 1);
                if (!closed.load()) ++othersWhileClosing;  // done while the stalled Close waited
                ++others;
            } while (!closed.load() || others < 2);
        });
        const auto t = clock_type::now();
        closing = true;
        EXPECT_EQ(dev->Close(false), 1);
        const double took = seconds_since(t);
        closed = true;
        other.join();
        EXPECT_LT(took, 1.0);
        EXPECT_GE(othersWhileClosing, 1);
        EXPECT_EQ(dev->m_spAudioHw->IsActive(), 0);
        const std::size_t delivered = sink.count.load();
        dev.reset();  // the stream object goes while its PortAudio stream may still be waiting

        // The source comes back: the late callback ends its stream and touches nothing; the
        // stop that was left waiting returns and closes the stream.
        card().feed(8000);
        const auto back = clock_type::now();
        while (logs.count(400, "Close", "a stalled stream has stopped late and is closed") == 0 && seconds_since(back) < 5) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(logs.count(300, "Close", "did not stop within 600 ms"), 1u);
        EXPECT_EQ(logs.count(400, "Close", "a stalled stream has stopped late and is closed"), 1u);
        executor->StopThreads();
        EXPECT_EQ(sink.count.load(), delivered);
        // Every end here was asked for: none is reported as a lost device.
        EXPECT_EQ(logs.count("has ended"), 0u);
    }
}

namespace {

// Records what a stream's callback delivers: data frames are counted, command frames kept.
template <class Frame>
struct event_sink {
    std::mutex lock;
    std::vector<std::shared_ptr<Frame>> commands;
    std::vector<int> ids;
    std::atomic<std::size_t> data{0};
    std::atomic<std::size_t> events{0};
    std::function<int(int, std::shared_ptr<Frame>, void*)> callback() {
        return [this](int id, std::shared_ptr<Frame> f, void*) {
            if (f && f->m_spInfo && f->m_spInfo->v_Command != MEDIA_FRAME_COMMAND_DATA) {
                std::lock_guard<std::mutex> g(lock);
                commands.push_back(std::move(f));
                ids.push_back(id);
                events.fetch_add(1);
            } else {
                data.fetch_add(1);
            }
            return 0;
        };
    }
};

template <class Pred>
bool wait_for(Pred pred, double seconds) {
    const auto t = clock_type::now();
    while (!pred()) {
        if (seconds_since(t) > seconds) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace

// Every end the host asks for is silent: Stop (IsActive then answers 0 without a report), Start,
// Close; and a stream that was never opened refuses Stop and Start. With no stop left running,
// PrepareTerminate says PortAudio may be terminated.
TEST(AudioLost, EndsTheHostAsksForAreNotReported) {
    ASSERT_TRUE(card().ok());
    qv::test::log_capture logs;
    event_sink<qv_ai_frame> sink;
    auto executor = std::make_shared<qv_executor>();
    executor->StartThreads(1);
    auto param = std::make_shared<qv_ai_param>(executor, make_property(1), sink.callback(), 1u, nullptr);
    qv_audio_hw never(3, param, card().other());
    EXPECT_EQ(never.Stop(), 0);
    EXPECT_EQ(never.Start(), 0);
    for (int round = 0; round < 2; ++round) {
        qv_audio_hw hw(4, param, card().other());
        ASSERT_EQ(hw.Open(), 1);
        ASSERT_TRUE(wait_for([&] { return sink.data.load() > 0; }, 5));
        EXPECT_EQ(hw.Stop(), 1);
        EXPECT_EQ(hw.IsActive(), 0);
        EXPECT_EQ(hw.Start(), 1);
        EXPECT_EQ(hw.IsActive(), 1);
        if (round == 0) {
            EXPECT_EQ(hw.Close(), 1);  // the second round ends in the destructor
        }
    }
    EXPECT_EQ(qv_portaudio_scope::PrepareTerminate(1000), 1);
    executor->StopThreads();
    EXPECT_EQ(sink.events.load(), 0u);
    EXPECT_EQ(logs.count("has ended"), 0u);
}

// Playback: 8 s of audio queued, the device's FIFO (64 KB, 4 s) fills and the stream waits in its
// write with the rest still queued. The FIFO's reader goes away: the host gets the device error,
// then the end-of-playback event it was waiting for, each once, and a log line.
TEST(AudioLost, PlaybackDeviceLostIsReportedAndTheEndOfPlaybackStillComes) {
    ASSERT_TRUE(card().ok());
    qv::test::log_capture logs;
    event_sink<qv_ao_frame> sink;
    auto executor = std::make_shared<qv_executor>();
    executor->StartThreads(1);
    auto param = std::make_shared<qv_ao_param>(executor, qv::test::make_pcm(8000, 1), make_property(1), sink.callback());
    auto ao = std::make_shared<qv_ao_ctx>(param, 7, card().playback());
    ASSERT_EQ(ao->Open(), 1);
    std::vector<short> pcm(8 * 8000, 500);
    ASSERT_EQ(ao->Write(pcm.data(), static_cast<unsigned>(pcm.size() * 2), nullptr), static_cast<int>(pcm.size() * 2));
    // The device waits once its FIFO is full: the queue stops going down, with audio still in it.
    std::size_t queued = SIZE_MAX;
    ASSERT_TRUE(wait_for([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::size_t now = ao->m_spAudioHw->GetStats().v_PlaybackQueuedBytes;
        const bool still = now == queued;
        queued = now;
        return still;
    }, 5));
    EXPECT_GT(queued, 0u);
    EXPECT_EQ(ao->m_spAudioHw->IsActive(), 1);
    EXPECT_EQ(sink.events.load(), 0u);

    card().remove(fifo_card::PLAYBACK);
    ASSERT_TRUE(wait_for([&] { return sink.events.load() >= 2; }, 5));
    EXPECT_EQ(ao->m_spAudioHw->IsActive(), 0);  // already reported: nothing more
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        std::lock_guard<std::mutex> g(sink.lock);
        ASSERT_EQ(sink.commands.size(), 2u);
        const t_media_frame_info& error = *sink.commands[0]->m_spInfo;
        EXPECT_EQ(error.v_Command, MEDIA_FRAME_COMMAND_DEVICE_ERROR);
        EXPECT_EQ(error.v_FormatParam[0], static_cast<uint32_t>(AUDIO_DEVICE_ERROR_ENDED));
        EXPECT_EQ(error.v_MediaType, 4u);
        EXPECT_FALSE(sink.commands[0]->m_spFrame);  // no payload
        EXPECT_EQ(sink.commands[1]->m_spInfo->v_Command, MEDIA_FRAME_COMMAND_DRAINED);
        EXPECT_EQ(sink.ids, (std::vector<int>{7, 7}));
    }
    EXPECT_EQ(logs.count(300, "OnEvent", "the playback stream 7 (device"), 1u);
    EXPECT_EQ(logs.count(300, "OnEvent", "has ended: device lost or failed"), 1u);

    const auto t = clock_type::now();
    EXPECT_EQ(ao->m_spAudioHw->Close(), 1);
    EXPECT_LT(seconds_since(t), 1.0);
    EXPECT_EQ(ao->m_spAudioHw->Start(), 0);  // closed: nothing to start
    executor->StopThreads();
    EXPECT_EQ(sink.events.load(), 2u);
}

// Capture: silence from /dev/zero whose copy goes into a FIFO; frames flow until the FIFO is full.
// The FIFO's reader goes away: one device-error frame reaches the capture callback, after the data
// frames, with no payload, and a log line. IsActive then answers 0 and reports nothing again.
TEST(AudioLost, CaptureDeviceLostIsReported) {
    ASSERT_TRUE(card().ok());
    qv::test::log_capture logs;
    event_sink<qv_ai_frame> sink;
    auto executor = std::make_shared<qv_executor>();
    executor->StartThreads(1);
    auto param = std::make_shared<qv_ai_param>(executor, make_property(1), sink.callback(), 1u, nullptr);
    auto dev = std::make_shared<qv_ai_device>(param, 5, card().lost_capture());
    ASSERT_EQ(dev->Open(), 1);
    ASSERT_TRUE(wait_for([&] { return sink.data.load() >= 10; }, 5));
    EXPECT_EQ(dev->m_spAudioHw->IsActive(), 1);
    EXPECT_EQ(sink.events.load(), 0u);

    card().remove(fifo_card::CAPTURE_COPY);
    ASSERT_TRUE(wait_for([&] { return sink.events.load() >= 1; }, 5));
    const std::size_t data = sink.data.load();
    EXPECT_EQ(dev->m_spAudioHw->IsActive(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sink.events.load(), 1u);
    EXPECT_EQ(sink.data.load(), data);  // nothing after the error
    {
        std::lock_guard<std::mutex> g(sink.lock);
        ASSERT_EQ(sink.commands.size(), 1u);
        const qv_ai_frame& f = *sink.commands[0];
        EXPECT_EQ(f.m_spInfo->v_Command, MEDIA_FRAME_COMMAND_DEVICE_ERROR);
        EXPECT_EQ(f.m_spInfo->v_FormatParam[0], static_cast<uint32_t>(AUDIO_DEVICE_ERROR_ENDED));
        EXPECT_TRUE(!f.m_spFrame || f.m_spFrame->m_nLength == 0u);
        EXPECT_EQ(sink.ids[0], 5);
    }
    EXPECT_EQ(logs.count(300, "OnEvent", "the capture stream 5 (device"), 1u);
    // The lost stream does not run again: Start is refused by PortAudio (logged), Stop is
    // harmless, and nothing is reported twice.
    EXPECT_EQ(dev->m_spAudioHw->Start(), 0);
    EXPECT_EQ(logs.count(300, "Start", "Error: Pa_StartStream returned"), 1u);
    EXPECT_EQ(dev->m_spAudioHw->IsActive(), 0);
    EXPECT_EQ(dev->m_spAudioHw->Stop(), 1);
    EXPECT_EQ(sink.events.load(), 1u);

    const auto t = clock_type::now();
    EXPECT_EQ(dev->Close(false), 1);
    EXPECT_LT(seconds_since(t), 1.0);
    executor->StopThreads();
}

namespace {

// One child process of the exit test: its pid and where its output goes.
struct child_run {
    explicit child_run(const char* m) : mode(m) {}
    const char* mode;
    pid_t pid = -1;
    std::string log;
    clock_type::time_point started;
    int status = -1;  // exit code; -1 while running or when it did not exit by itself
    bool hung = false;
};

bool spawn_child(child_run& run) {
    std::vector<std::string> args;
    const std::string emulator = QV_TEST_EMULATOR;
    if (!emulator.empty()) args.push_back(emulator);
    args.push_back(QV_EXIT_CHILD);
    args.push_back(run.mode);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, run.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = posix_spawn(&run.pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    run.started = clock_type::now();
    return err == 0;
}

std::string tail_of(const std::string& path) {
    std::ifstream f(path);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

}  // namespace

// A stalled capture stream at exit: Close returns within its deadline, then the PortAudio scope
// goes (waiting for the stop still running at most its own deadline, then leaving it) and the
// process exits. 20 runs of that, and two each of a Stop that gives up first and of a source that
// comes back before the scope goes (the stop then ends and PortAudio is terminated). Each run is
// a child process under a watchdog: a run that does not exit within 20 s is a hang. Under the
// sanitizers a leak or an error makes the child's exit code nonzero.
TEST(AudioExit, AStalledStreamNeverHangsTheProcessAtExit) {
    std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    std::vector<char> dir(base.begin(), base.end());
    const std::string tail = "/qv_exit_XXXXXX";
    dir.insert(dir.end(), tail.begin(), tail.end());
    dir.push_back('\0');
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    std::vector<child_run> runs;
    for (int i = 0; i < 20; ++i) runs.emplace_back("close");
    for (const char* mode : {"stop", "stop", "back", "back"}) runs.emplace_back(mode);
    for (std::size_t i = 0; i < runs.size(); ++i) runs[i].log = std::string(dir.data()) + "/run" + std::to_string(i) + ".log";

    constexpr std::size_t kParallel = 8;  // the runs mostly wait: a few at a time on any machine
    constexpr double kWatchdogSeconds = 20;
    std::size_t next = 0, running = 0;
    while (next < runs.size() || running > 0) {
        while (next < runs.size() && running < kParallel) {
            ASSERT_TRUE(spawn_child(runs[next])) << "cannot start " << QV_EXIT_CHILD;
            ++next;
            ++running;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (child_run& run : runs) {
            if (run.pid <= 0) continue;
            int status = 0;
            if (waitpid(run.pid, &status, WNOHANG) == run.pid) {
                run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            } else if (seconds_since(run.started) > kWatchdogSeconds) {
                kill(run.pid, SIGKILL);
                waitpid(run.pid, &status, 0);
                run.hung = true;
            } else {
                continue;
            }
            run.pid = 0;
            --running;
        }
    }
    std::size_t hangs = 0, failures = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const child_run& run = runs[i];
        hangs += run.hung ? 1u : 0u;
        failures += !run.hung && run.status != 0 ? 1u : 0u;
        if (run.hung || run.status != 0) {
            ADD_FAILURE() << "run " << i << " (" << run.mode << ") " << (run.hung ? "hung" : "exited with ")
                          << (run.hung ? "" : std::to_string(run.status)) << "; its output ends:\n"
                          << tail_of(run.log);
        }
        std::remove(run.log.c_str());
    }
    rmdir(dir.data());
    EXPECT_EQ(hangs, 0u);
    EXPECT_EQ(failures, 0u);
}
