// A capture source that stalls: real PortAudio streams on the FIFO-backed virtual card of
// tests/audio/qv_fifo_asound.conf. The test holds the FIFO's writing end open and goes silent, so
// the stream's callback thread waits in read() for as long as the test wants. Close must still
// return within a second, the stream must then report itself inactive, no late callback may touch
// the closed (and destroyed) stream object, and other streams' Open and Close on other threads
// must not wait for the stalled one.
#include "audio_test_support.h"
#include "support/log_capture.h"

#include <qv/media/qv_audio_input.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace qv::media;
using qv::test::ai_sink;
using qv::test::make_property;
using clock_type = std::chrono::steady_clock;

namespace {

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

// The FIFO card, made once per process before PortAudio starts (it opens every device to list it,
// and the FIFO must have a writer by then).
class fifo_card {
public:
    fifo_card() {
        std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
        std::vector<char> dir(base.begin(), base.end());
        const std::string tail = "/qv_fifo_XXXXXX";
        dir.insert(dir.end(), tail.begin(), tail.end());
        dir.push_back('\0');
        if (mkdtemp(dir.data()) == nullptr) return;
        m_strDir = dir.data();
        const std::string fifo = m_strDir + "/capture.fifo";
        if (mkfifo(fifo.c_str(), 0600) != 0) return;
        m_nFd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);  // the writer that stays open and silent
        setenv("ALSA_CONFIG_PATH", QV_TEST_SOURCE_DIR "/qv_fifo_asound.conf", 1);
        setenv("QV_AUDIO_TEST_DIR", m_strDir.c_str(), 1);
        m_upScope.reset(new qv_portaudio_scope());
        if (!m_upScope->IsOk()) return;
        m_nCapture = qv_portaudio_scope::FindDevice("qv_fifo_capture", true);
        m_nOther = qv_portaudio_scope::FindDevice("qv_fifo_other", true);
    }
    ~fifo_card() {
        m_upScope.reset();
        if (m_nFd >= 0) close(m_nFd);
        unlink((m_strDir + "/capture.fifo").c_str());
        rmdir(m_strDir.c_str());
    }
    bool ok() const { return m_nFd >= 0 && m_nCapture >= 0 && m_nOther >= 0; }
    int capture() const { return m_nCapture; }
    int other() const { return m_nOther; }
    // Empties the FIFO.
    void drain() const {
        char buf[4096];
        while (read(m_nFd, buf, sizeof(buf)) > 0) {
        }
    }
    // Puts `frames` mono samples into the FIFO (as much as the pipe takes).
    void feed(unsigned frames) const {
        std::vector<short> pcm(frames, 1000);
        (void)!write(m_nFd, pcm.data(), pcm.size() * 2);
    }

private:
    std::string m_strDir;
    int m_nFd = -1;
    std::unique_ptr<qv_portaudio_scope> m_upScope;
    int m_nCapture = -1;
    int m_nOther = -1;
};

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
    }
}
