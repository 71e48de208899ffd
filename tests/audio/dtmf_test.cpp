// SPDX-License-Identifier: MIT
// DTMF: the detector against the library's generator and against tones made by sox, at 8000 and
// 16000 Hz; no false digit on speech (espeak-ng) and music-like sound; refusals and lifecycle;
// the bound on events waiting for the executor.
#include <qv/media/qv_audio_param.h>
#include <qv/media/qv_dtmf.h>
#include <qv/media/qv_platform.h>

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace qv::media;

namespace {

const char kAllDigits[] = "0123456789*#ABCD";

struct detector_rig {
    std::shared_ptr<qv_executor> executor = std::make_shared<qv_executor>();
    std::vector<t_dtmf_event> events;
    std::shared_ptr<qv_dtmf_param> param;
    std::shared_ptr<qv_dtmf_ctx> ctx;
    uint64_t nextUs = 5'000'000;  // time stamp of the next frame

    explicit detector_rig(unsigned rate) {
        param = std::make_shared<qv_dtmf_param>(
            executor,
            [this](int, std::shared_ptr<qv_dtmf_frame> f, void*) {
                events.push_back(f->m_stEvent);
                return 0;
            },
            rate);
        ctx = std::make_shared<qv_dtmf_ctx>(param, 7, 0);
    }

    // Writes `pcm` in 20 ms frames stamped like capture frames.
    void Feed(const std::vector<int16_t>& pcm, unsigned rate) {
        const unsigned frame = rate / 50;
        for (size_t at = 0; at < pcm.size(); at += frame) {
            const unsigned n = static_cast<unsigned>(std::min<size_t>(frame, pcm.size() - at));
            auto f = std::make_shared<qv_ao_frame>(reinterpret_cast<const unsigned char*>(pcm.data() + at),
                                                   n * 2, nextUs, AUDIO_FRAME_FORMAT_PCM);
            ASSERT_EQ(ctx->WriteFrame(f), static_cast<int>(n * 2));
            nextUs += static_cast<uint64_t>(n) * 1'000'000 / rate;
            executor->Drain();  // as a host's executor runs beside its capture
        }
    }

    std::string Digits(bool ends) const {
        std::string s;
        for (const auto& e : events)
            if (e.v_End == (ends ? 1 : 0)) s += e.v_Digit;
        return s;
    }
};

// Runs a shell command; the tests need sox and espeak-ng (scripts/install-deps.sh installs them).
std::vector<int16_t> RawFromCommand(const std::string& cmd, const std::string& path) {
    const int rc = std::system((cmd + " 2>/dev/null").c_str());
    EXPECT_EQ(rc, 0) << cmd;
    std::ifstream f(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<int16_t> pcm(bytes.size() / 2);
    if (!pcm.empty()) std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    return pcm;
}

std::string TempPath(const std::string& name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/qv_dtmf_" + std::to_string(::getpid()) + "_" + name;
}

class DtmfRates : public ::testing::TestWithParam<unsigned> {};

}  // namespace

TEST(Dtmf, EventCodesFollowRfc4733) {
    const struct {
        char digit;
        int code;
    } table[] = {{'0', 0}, {'9', 9}, {'*', 10}, {'#', 11}, {'A', 12}, {'D', 15}, {'b', 13}, {'E', -1}, {' ', -1}, {0, -1}};
    for (const auto& row : table) EXPECT_EQ(qv_dtmf_event_code(row.digit), row.code) << row.digit;
}

// Every digit made by the generator is detected once, in order, with its RFC 4733 fields, its
// start time and its length.
TEST_P(DtmfRates, GeneratedDigitsAreDetectedWithTimesAndDurations) {
    const unsigned rate = GetParam();
    qv_dtmf_generator gen(rate);
    ASSERT_TRUE(gen.IsValid());
    std::vector<int16_t> pcm(rate / 2, 0);  // 500 ms of silence first
    ASSERT_EQ(gen.Put(kAllDigits, 80, 70, -12), 16);
    ASSERT_EQ(gen.Put("5", 300, 100, -20), 1);
    std::vector<t_dtmf_event> made;
    while (auto f = gen.NextFrame()) {
        const auto* p = reinterpret_cast<const int16_t*>(f->m_spFrame->m_spBuffer.get());
        pcm.insert(pcm.end(), p, p + f->m_spFrame->m_nLength / 2);
    }
    EXPECT_EQ(gen.PendingSamples(), 0u);
    pcm.resize(pcm.size() + rate / 5, 0);

    detector_rig rig(rate);
    ASSERT_EQ(rig.ctx->Open(), 1);
    const uint64_t t0 = rig.nextUs;
    rig.Feed(pcm, rate);

    const std::string want = std::string(kAllDigits) + "5";
    EXPECT_EQ(rig.Digits(false), want);
    EXPECT_EQ(rig.Digits(true), want);
    ASSERT_EQ(rig.events.size(), 2 * want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        const t_dtmf_event& start = rig.events[2 * i];
        const t_dtmf_event& end = rig.events[2 * i + 1];
        const bool last = i + 1 == want.size();
        const double onMs = last ? 300 : 80;
        const double trueStartUs = 500'000.0 + i * 150'000.0;  // 80 + 70 ms per digit
        EXPECT_EQ(start.v_EventCode, qv_dtmf_event_code(want[i]));
        EXPECT_EQ(start.v_End, 0);
        EXPECT_EQ(start.v_SampleRate, rate);
        EXPECT_NEAR(static_cast<double>(start.v_TimeStamp - t0), trueStartUs, 13'000.0) << want[i];
        EXPECT_EQ(end.v_TimeStamp, start.v_TimeStamp);
        EXPECT_EQ(end.v_End, 1);
        EXPECT_NEAR(end.v_Duration * 1000.0 / rate, onMs, 13.0) << want[i];
        // Each tone pair at -12 / -10 dBm0 (or -20 / -18) is about 8 (or 16) dBm0 in all.
        EXPECT_NEAR(start.v_Volume, last ? 16 : 8, 3) << want[i];
    }
    EXPECT_EQ(rig.ctx->GetStats().v_Digits, want.size());
}

// The generator's own event fields: the digit sounding, its duration so far, the end flag.
TEST_P(DtmfRates, GeneratorReportsTheEventOfEachBlock) {
    const unsigned rate = GetParam();
    const unsigned frame = rate / 50;
    qv_dtmf_generator gen(rate);
    ASSERT_EQ(gen.Put("#", 50, 40), 1);
    std::vector<int16_t> pcm(frame);
    t_dtmf_event ev;
    ASSERT_EQ(gen.Generate(pcm.data(), frame, &ev), static_cast<int>(frame));
    EXPECT_EQ(ev.v_Digit, '#');
    EXPECT_EQ(ev.v_EventCode, 11);
    EXPECT_EQ(ev.v_Duration, frame);
    EXPECT_EQ(ev.v_End, 0);
    ASSERT_EQ(gen.Generate(pcm.data(), frame, &ev), static_cast<int>(frame));
    EXPECT_EQ(ev.v_Duration, 2 * frame);
    ASSERT_EQ(gen.Generate(pcm.data(), frame, &ev), static_cast<int>(frame));  // tone ends at 50 ms
    EXPECT_EQ(ev.v_End, 1);
    EXPECT_EQ(ev.v_Duration, rate / 20);
    ASSERT_EQ(gen.Generate(pcm.data(), frame, &ev), static_cast<int>(frame));  // the gap
    EXPECT_EQ(ev.v_Digit, 0);
    ASSERT_EQ(gen.Generate(pcm.data(), frame, &ev), static_cast<int>(rate * 90 / 1000 - 4 * frame));
    EXPECT_EQ(gen.Generate(pcm.data(), frame, &ev), 0);  // idle: silence
    for (int16_t s : pcm) EXPECT_EQ(s, 0);
    EXPECT_EQ(gen.NextFrame(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Rates, DtmfRates, ::testing::Values(8000u, 16000u));

// Tones from another generator (sox), each digit's two frequencies, at 8000 and 16000 Hz.
TEST(Dtmf, DetectsEveryDigitFromSoxTones) {
    const char* lows[] = {"697", "770", "852", "941"};
    const char* highs[] = {"1209", "1336", "1477", "1633"};
    const char keypad[4][5] = {"123A", "456B", "789C", "*0#D"};
    for (unsigned rate : {8000u, 16000u}) {
        detector_rig rig(rate);
        ASSERT_EQ(rig.ctx->Open(), 1);
        std::string want;
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 4; ++c) {
                const std::string path = TempPath("tone.raw");
                const std::string cmd = "sox -n -r " + std::to_string(rate) +
                                        " -b 16 -c 1 -e signed-integer " + path + " synth 0.09 sine " + lows[r] +
                                        " sine " + highs[c] + " remix - vol 0.25 pad 0 0.08";
                const std::vector<int16_t> pcm = RawFromCommand(cmd, path);
                std::remove(path.c_str());
                ASSERT_GT(pcm.size(), rate / 10) << cmd;
                rig.Feed(pcm, rate);
                want += keypad[r][c];
            }
        }
        EXPECT_EQ(rig.Digits(false), want) << rate << " Hz";
        EXPECT_EQ(rig.Digits(true), want) << rate << " Hz";
    }
}

// A minute of speech in three voices and a minute of music-like sound (plucked chords, noise)
// make no digit.
TEST(Dtmf, NoFalseDigitOnSpeechAndMusic) {
    const std::string text =
        "Hello, this is the front door. Please leave the parcel next to the garage, I will be home "
        "around seven. Guten Abend, hier spricht die Haustuer, bitte warten Sie einen Moment. "
        "One two three four five six seven eight nine zero, star, hash.";
    std::vector<int16_t> all;
    int k = 0;
    for (const char* voice : {"en", "en+f3", "de", "en-us+m7"}) {
        const std::string path = TempPath("speech" + std::to_string(k++) + ".raw");
        const std::string cmd = "espeak-ng -v " + std::string(voice) + " -s 170 --stdout \"" + text +
                                "\" | sox -t wav - -r 8000 -b 16 -c 1 -e signed-integer " + path;
        const std::vector<int16_t> pcm = RawFromCommand(cmd, path);
        std::remove(path.c_str());
        ASSERT_GT(pcm.size(), 8000u * 5) << cmd;
        all.insert(all.end(), pcm.begin(), pcm.end());
    }
    while (all.size() < 8000u * 60) all.insert(all.end(), all.begin(), all.begin() + std::min<size_t>(all.size(), 8000u * 60 - all.size()));
    {
        const std::string path = TempPath("music.raw");
        // Chords of plucked strings over a little pink noise, with a tremolo.
        const std::string cmd =
            "sox -n -r 8000 -b 16 -c 1 -e signed-integer " + path +
            " synth 60 pluck C3 pluck E4 pluck G4 pluck B4 pinknoise remix - tremolo 3 40 vol 0.5";
        const std::vector<int16_t> pcm = RawFromCommand(cmd, path);
        std::remove(path.c_str());
        ASSERT_GT(pcm.size(), 8000u * 50) << cmd;
        all.insert(all.end(), pcm.begin(), pcm.end());
    }
    // The sound is loud enough to matter (not silence from a failed command).
    double energy = 0;
    for (int16_t s : all) energy += static_cast<double>(s) * s;
    EXPECT_GT(std::sqrt(energy / static_cast<double>(all.size())), 1000.0);
    detector_rig rig(8000);
    ASSERT_EQ(rig.ctx->Open(), 1);
    rig.Feed(all, 8000);
    EXPECT_EQ(rig.Digits(false), "");
    EXPECT_EQ(rig.ctx->GetStats().v_Digits, 0u);
}

// Frames are refused (-1, logged) before Open, after a failed Open and after Close, and for a
// bad payload; Open after Close starts again.
TEST(Dtmf, LifecycleAndRefusals) {
    qv::test::log_capture logs;
    detector_rig rig(8000);
    std::vector<int16_t> pcm(160, 0);
    auto frame = [&](unsigned len, unsigned size) {
        auto f = std::make_shared<qv_ao_frame>(reinterpret_cast<const unsigned char*>(pcm.data()), 320, 0ULL,
                                               AUDIO_FRAME_FORMAT_PCM);
        f->m_spFrame->m_nLength = len;
        f->m_spFrame->m_nSize = size;
        return f;
    };
    EXPECT_EQ(rig.ctx->WriteFrame(frame(320, 320)), -1);  // not open
    rig.param->m_nSampleRate = 44100;
    EXPECT_EQ(rig.ctx->Open(), 0);
    EXPECT_EQ(rig.ctx->WriteFrame(frame(320, 320)), -1);
    rig.param->m_nSampleRate = 8000;
    ASSERT_EQ(rig.ctx->Open(), 1);
    EXPECT_EQ(rig.ctx->WriteFrame(frame(320, 320)), 320);
    EXPECT_EQ(rig.ctx->WriteFrame(frame(319, 320)), -1);  // odd
    EXPECT_EQ(rig.ctx->WriteFrame(frame(0, 320)), -1);    // empty
    EXPECT_EQ(rig.ctx->WriteFrame(frame(5000, 320)), -1);  // length above size
    EXPECT_EQ(rig.ctx->WriteFrame(nullptr), -1);
    EXPECT_EQ(rig.ctx->WriteFrame(std::make_shared<qv_media_frame>()), -1);  // no payload
    EXPECT_EQ(rig.ctx->Close(false), 1);
    EXPECT_EQ(rig.ctx->WriteFrame(frame(320, 320)), -1);
    ASSERT_EQ(rig.ctx->Open(), 1);
    EXPECT_EQ(rig.ctx->WriteFrame(frame(320, 320)), 320);
    EXPECT_EQ(rig.ctx->Write(pcm.data(), 320, nullptr), -1);
    EXPECT_GE(rig.ctx->GetStats().v_FramesRefused, 7u);
    EXPECT_GE(logs.count("DTMF frame refused"), 1u);
    EXPECT_GE(logs.count("not supported"), 1u);

    // Parameters of another class.
    auto other = std::make_shared<qv_ao_param>(rig.executor, t_pcm_raw_param{}, std::make_shared<tag_qv_media_property>(),
                                               [](int, std::shared_ptr<qv_ao_frame>, void*) { return 0; });
    auto wrong = std::make_shared<qv_dtmf_ctx>(other, 1, 0);
    EXPECT_EQ(wrong->Open(), 0);
    EXPECT_EQ(wrong->WriteFrame(frame(320, 320)), -1);
}

TEST(Dtmf, GeneratorRefusesBadDigitsAndRanges) {
    qv::test::log_capture logs;
    qv_dtmf_generator bad(11025);
    EXPECT_FALSE(bad.IsValid());
    EXPECT_EQ(bad.Put("1"), -1);
    int16_t out[160];
    EXPECT_EQ(bad.Generate(out, 160), -1);
    EXPECT_EQ(bad.NextFrame(), nullptr);

    qv_dtmf_generator gen(8000);
    const struct {
        const char* digits;
        unsigned on, off;
        int level;
    } refused[] = {
        {nullptr, 100, 100, -10}, {"", 100, 100, -10}, {"12E", 100, 100, -10}, {"1 2", 100, 100, -10},
        {"1", 39, 100, -10},      {"1", 100, 39, -10}, {"1", 10001, 100, -10}, {"1", 100, 100, 1},
        {"1", 100, 100, -51},
    };
    for (const auto& r : refused) {
        EXPECT_EQ(gen.Put(r.digits, r.on, r.off, r.level), -1) << (r.digits ? r.digits : "(null)");
    }
    EXPECT_EQ(gen.PendingSamples(), 0u);  // nothing of a refused string was queued
    std::string many(qv_dtmf_generator::kMaxQueuedDigits, '1');
    EXPECT_EQ(gen.Put(many.c_str()), static_cast<int>(many.size()));
    EXPECT_EQ(gen.Put("2"), -1);
    EXPECT_EQ(gen.Generate(nullptr, 10), -1);
    EXPECT_GE(logs.count("DTMF digits refused"), 3u);
}

// With the executor stalled, at most kMaxPendingEvents events wait; the rest are dropped,
// counted and logged, and the ones kept arrive in order once it runs.
TEST(Dtmf, EventsWaitingForTheExecutorAreBounded) {
    qv::test::log_capture logs;
    qv_dtmf_generator gen(8000);
    std::string digits;
    for (int i = 0; i < 24; ++i) digits += kAllDigits[i % 16];
    ASSERT_EQ(gen.Put(digits.c_str(), 60, 60), 24);
    std::vector<int16_t> pcm;
    while (auto f = gen.NextFrame()) {
        const auto* p = reinterpret_cast<const int16_t*>(f->m_spFrame->m_spBuffer.get());
        pcm.insert(pcm.end(), p, p + f->m_spFrame->m_nLength / 2);
    }
    detector_rig rig(8000);
    ASSERT_EQ(rig.ctx->Open(), 1);
    uint64_t ts = 1'000'000;
    for (size_t at = 0; at < pcm.size(); at += 160) {  // the executor does not run meanwhile
        auto f = std::make_shared<qv_ao_frame>(reinterpret_cast<const unsigned char*>(pcm.data() + at), 320, ts,
                                               AUDIO_FRAME_FORMAT_PCM);
        ASSERT_EQ(rig.ctx->WriteFrame(f), 320);
        ts += 20'000;
    }
    const t_dtmf_stats stats = rig.ctx->GetStats();
    EXPECT_EQ(stats.v_Digits, 24u);
    EXPECT_EQ(stats.v_EventsDropped, 48u - qv_dtmf_ctx::kMaxPendingEvents);
    EXPECT_GE(logs.count("DTMF event dropped"), 1u);
    rig.executor->Drain();
    ASSERT_EQ(rig.events.size(), qv_dtmf_ctx::kMaxPendingEvents);
    EXPECT_EQ(rig.Digits(false), digits.substr(0, qv_dtmf_ctx::kMaxPendingEvents / 2));
}

// On an executor of several threads, with a host that takes time over each event, the events
// still arrive one at a time and in the order they were found: each digit's start before its end,
// the digits in the order sent.
TEST(Dtmf, EventsArriveInOrderOnAnExecutorOfSeveralThreads) {
    const std::string digits = "1590*#AD";
    qv_dtmf_generator gen(8000);
    ASSERT_EQ(gen.Put(digits.c_str(), 60, 60), static_cast<int>(digits.size()));
    std::vector<int16_t> pcm(gen.PendingSamples() + 1600);
    gen.Generate(pcm.data(), static_cast<unsigned>(pcm.size()));
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE(run);
        auto executor = std::make_shared<qv_executor>();
        ASSERT_TRUE(executor->StartThreads(3));
        std::mutex lock;
        std::string order;  // "+d" for a start, "-d" for an end, as delivered
        std::atomic<int> inside{0}, overlapped{0};
        auto param = std::make_shared<qv_dtmf_param>(
            executor,
            [&](int, std::shared_ptr<qv_dtmf_frame> f, void*) {
                if (inside.fetch_add(1) != 0) overlapped.fetch_add(1);
                std::this_thread::sleep_for(std::chrono::microseconds(300));  // the host's own work
                {
                    std::lock_guard<std::mutex> guard(lock);
                    order += f->m_stEvent.v_End ? '-' : '+';
                    order += f->m_stEvent.v_Digit;
                }
                inside.fetch_sub(1);
                return 0;
            },
            8000);
        auto ctx = std::make_shared<qv_dtmf_ctx>(param, 1, 0);
        ASSERT_EQ(ctx->Open(), 1);
        uint64_t ts = 1'000'000;
        for (size_t at = 0; at + 160 <= pcm.size(); at += 160) {  // faster than real time
            auto f = std::make_shared<qv_ao_frame>(reinterpret_cast<const unsigned char*>(pcm.data() + at), 320,
                                                   ts, AUDIO_FRAME_FORMAT_PCM);
            ASSERT_EQ(ctx->WriteFrame(f), 320);
            ts += 20'000;
        }
        std::string expected;
        for (char d : digits) expected += std::string("+") + d + "-" + d;
        for (int wait = 0; wait < 200; ++wait) {
            {
                std::lock_guard<std::mutex> guard(lock);
                if (order.size() >= expected.size()) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ctx->Close(false);
        executor->StopThreads();
        EXPECT_EQ(order, expected);
        EXPECT_EQ(overlapped.load(), 0);
    }
}
