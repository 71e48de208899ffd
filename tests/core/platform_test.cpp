// SPDX-License-Identifier: MIT
// The platform layer: log sink and threshold, clocks, executor helpers.
#include "support/log_capture.h"

#include <qv/media/qv_platform.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

using qv::osal::qv_executor;
using qv::test::log_capture;

TEST(Log, SinkReceivesLevelFunctionAndFormattedText) {
    log_capture log;
    QV_LOG(QV_LOG_LEVEL_WARN, "value %d of %s", 7, "seven");
    QV_LOG_AS(QV_LOG_LEVEL_ERROR, "Open", "v_FrameFormat param invalid");
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    // Lower numbers are more severe: WARN is 400 and ERROR is 300. The threshold test below
    // depends on this direction.
    EXPECT_EQ(lines[0].level, 400);
    EXPECT_EQ(lines[0].function, "TestBody");  // __func__ is the unqualified name
    EXPECT_EQ(lines[0].text, "value 7 of seven");
    EXPECT_EQ(lines[1].level, 300);
    EXPECT_EQ(lines[1].function, "Open");
}

TEST(Log, ThresholdDropsLessSevereMessages) {
    log_capture log;
    // With the threshold at 400, level 600 is dropped and returns 0, while 400 itself and 300 pass
    // and return a positive count. The threshold is therefore inclusive.
    x_log_set_threshold(QV_LOG_LEVEL_WARN);
    EXPECT_EQ(x_log_entry(600, "f", 1, "info"), 0);
    EXPECT_GT(x_log_entry(400, "f", 1, "warn"), 0);
    EXPECT_GT(x_log_entry(300, "f", 1, "fail"), 0);
    // The threshold is set through a free function and not on the capture object, so it is put
    // back to INFO here to keep WARN from carrying over into later tests.
    x_log_set_threshold(QV_LOG_LEVEL_INFO);
    EXPECT_EQ(log.count("info"), 0u);
    EXPECT_EQ(log.count("warn"), 1u);
    EXPECT_EQ(log.count("fail"), 1u);
}

TEST(Log, LongMessageIsCutToTheLineBuffer) {
    log_capture log;
    std::string big(5000, 'x');
    // The return value is the number of characters kept, 1023, and not the 5000 that snprintf
    // would report for the same text.
    int n = x_log_entry(300, "f", 1, "%s", big.c_str());
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text.size(), 1023u);
    EXPECT_EQ(n, 1023);
}

TEST(Log, DefaultSinkWritesToStandardError) {
    // No log_capture is created in this test, so the message goes through the default sink.
    // Standard error is redirected from here until GetCapturedStderr.
    testing::internal::CaptureStderr();
    x_log_entry(300, "Open", 42, "hello %d", 5);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("300"), std::string::npos);
    EXPECT_NE(err.find("Open:42 hello 5"), std::string::npos);
    EXPECT_EQ(err.back(), '\n');
}

TEST(Log, ConcurrentLoggersLoseNoLine) {
    log_capture log;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The index t is captured by value because the loop changes it while the threads run. Four
        // threads with 500 lines each give the 2000 lines expected below.
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i) x_log_entry(400, "worker", t, "t%d i%d", t, i);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(log.lines().size(), 2000u);
}

TEST(Clock, MonotonicAndConsistentAcrossUnits) {
    uint64_t us0 = qv::osal::get_tick_us64();
    uint64_t t10 = qv::osal::get_tickcount64(10);
    uint64_t s = qv::osal::get_tickcount64(1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    uint64_t us1 = qv::osal::get_tick_us64();
    EXPECT_GE(us1 - us0, 30000u);
    // At least 30 ms have passed, which is three units of 10 ms. Asking for two leaves some slack.
    EXPECT_GE(qv::osal::get_tickcount64(10) - t10, 2u);
    // The one-second count may step once if the short sleep happens to cross a second boundary, so
    // a difference of 1 is accepted.
    EXPECT_LE(qv::osal::get_tickcount64(1000) - s, 1u);
    // The 32-bit count is the low half of the 64-bit one.
    uint32_t c32 = qv::osal::get_tickcount32(10);
    uint64_t c64 = qv::osal::get_tickcount64(10);
    // The 32-bit count is read first, so the 64-bit one is equal or a tick later. The subtraction
    // is unsigned and stays correct when the low half wraps to 0.
    EXPECT_LE(static_cast<uint32_t>(c64) - c32, 1u);
    EXPECT_NEAR(static_cast<double>(us1 / 10000), static_cast<double>(qv::osal::get_tickcount64(10)), 1.0);
}

TEST(Executor, DrainRunsEveryReadyHandlerOnTheCallingThread) {
    qv_executor ex;
    int ran = 0;
    std::thread::id where;
    ::asio::post(ex.GetIoContext(), [&] {
        ++ran;
        where = std::this_thread::get_id();
        ::asio::post(ex.GetIoContext(), [&] { ++ran; });  // posted by a handler
    });
    // Posting only queues the handler. It must not run inside post, so the counter is still 0
    // until Drain is called.
    EXPECT_EQ(ran, 0);
    // The count of 2 includes the handler that was posted while Drain was already running, so
    // Drain has to look at the queue again after each handler.
    EXPECT_EQ(ex.Drain(), 2u);
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(where, std::this_thread::get_id());
    EXPECT_EQ(ex.Drain(), 0u);
}

TEST(Executor, ThreadsRunPostedWorkAndFinishItOnStop) {
    qv_executor ex;
    ASSERT_TRUE(ex.StartThreads(3));
    // A second start is refused while the first set of threads is still running.
    EXPECT_FALSE(ex.StartThreads(1));
    std::atomic<int> ran{0};
    std::mutex m;
    std::set<std::thread::id> ids;
    for (int i = 0; i < 300; ++i) {
        ::asio::post(ex.GetIoContext(), [&] {
            // Three threads run these handlers at once. The lock protects the set, which is not
            // safe for concurrent inserts.
            std::lock_guard<std::mutex> l(m);
            ids.insert(std::this_thread::get_id());
            ++ran;
        });
    }
    // StopThreads has to finish the queued handlers before it returns. They refer to locals of
    // this test, and the counts below are read straight after it.
    ex.StopThreads();
    EXPECT_EQ(ran.load(), 300);
    // The calling thread's id must be absent: the queue was emptied by the worker threads and not
    // by the caller inside StopThreads.
    EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
    // Restartable.
    ASSERT_TRUE(ex.StartThreads(1));
    ::asio::post(ex.GetIoContext(), [&] { ++ran; });
    ex.StopThreads();
    EXPECT_EQ(ran.load(), 301);
}

TEST(Executor, RunUntilWaitsForWorkFromOtherThreads) {
    qv_executor ex;
    std::atomic<bool> got{false};
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::asio::post(ex.GetIoContext(), [&] { got = true; });
    });
    // The queue is empty for about the first 20 ms, so RunUntil must keep waiting when it finds no
    // work and not return early. The 5 s limit only bounds a failing run.
    EXPECT_TRUE(ex.RunUntil([&] { return got.load(); }, std::chrono::seconds(5)));
    producer.join();
    // The condition never becomes true here, so the result is false once the 10 ms have run out.
    EXPECT_FALSE(ex.RunUntil([] { return false; }, std::chrono::milliseconds(10)));
}

TEST(Executor, ShutdownDestroysPendingHandlersWithoutRunningThem) {
    qv_executor ex;
    auto token = std::make_shared<int>(1);
    std::weak_ptr<int> watch = token;
    bool ran = false;
    ::asio::post(ex.GetIoContext(), [&ran, token] { ran = true; });
    // After this reset the copy captured by the queued handler is the last owner, so the weak
    // pointer tells whether that handler object still exists.
    token.reset();
    EXPECT_FALSE(watch.expired());
    ex.Shutdown();
    // An expired pointer together with the untouched flag shows that the handler was destroyed and
    // not run.
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(ran);
}
