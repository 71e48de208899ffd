// SPDX-License-Identifier: MIT
// The component base: default operations, the hand-off to the executor and the callback guard,
// exercised through a small component built the way the library's own components are.
#include "support/log_capture.h"

#include <qv/media/qv_media_dev_base.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

using namespace qv::media;
using qv::test::log_capture;

namespace {

// Exercises the component base through a minimal component that posts each frame to an executor
// and returns a new frame through the guarded callback. WriteFrame only queues; Work runs later,
// when a test drains the executor or starts its threads, and the fixture's callback records what
// arrived. The tests use this split to check who owns a queued frame, what happens to work that
// never runs, and where exceptions from the callback end up.
class probe_frame : public qv_media_frame {
public:
    explicit probe_frame(unsigned n) { InitSized(n); }
};

// Adds the typed callback to the common parameters. It is public and read at call time, so a test
// can replace it while a component exists.
class probe_param : public qv_asio_media_mgr_param {
public:
    probe_param(std::shared_ptr<qv_executor> ex,
                std::function<int(int, std::shared_ptr<probe_frame>, void*)> cb)
        : qv_asio_media_mgr_param(std::move(ex)), m_fnCallback(std::move(cb)) {}
    std::function<int(int, std::shared_ptr<probe_frame>, void*)> m_fnCallback;
};

// Shares the base class with probe_param but is not derived from it, so the cast in probe_ctx
// yields null.
class other_param : public qv_asio_media_mgr_param {
public:
    using qv_asio_media_mgr_param::qv_asio_media_mgr_param;
};

// Posts each frame and hands it back through the guarded callback, as the codec components do.
class probe_ctx : public qv_media_dev_base {
public:
    // The cast gives null for a foreign parameter class instead of failing, so construction
    // succeeds and Open and WriteFrame report the problem.
    probe_ctx(std::shared_ptr<qv_asio_param_base> p, int id, int ch)
        : qv_media_dev_base(p, id, ch), m_spParam(std::dynamic_pointer_cast<probe_param>(p)) {}
    int Open() override {
        if (!m_spParam) {
            QV_LOG(QV_LOG_LEVEL_ERROR, "wrong parameter class");
            return 0;
        }
        return 1;
    }
    int Close(bool) override { return 1; }
    // Returns -1 for a null frame or missing parameters, and 0 once the work is queued. The
    // component must be owned by a shared_ptr, or PostWork throws std::bad_weak_ptr.
    int WriteFrame(std::shared_ptr<qv_media_frame> f) override {
        if (!f || !m_spParam) return -1;
        PostWork(m_spParam->m_spExecutor->GetIoContext(), &probe_ctx::Work, std::move(f));
        return 0;
    }
    void Work(std::shared_ptr<qv_media_frame> f) {
        // Counted before the callback runs, so deliveries that end in an exception are included.
        ++m_nWorked;
        m_workThread = std::this_thread::get_id();
        auto out = std::make_shared<probe_frame>(4);
        // The output shares the input's info object instead of copying it, which lets a test
        // compare the two pointers.
        out->m_spInfo = f->m_spInfo;
        // The %s in the message receives the text of a caught exception.
        qv_invoke_guarded("DoCodec", "ai ctx raw frame %s", m_spParam->m_fnCallback, GetId(), out,
                          m_spParam->m_pUser);
    }
    std::shared_ptr<probe_param> m_spParam;
    std::atomic<int> m_nWorked{0};
    // Not atomic, so it is read only after StopThreads has returned.
    std::thread::id m_workThread;
};

struct dev_base_fixture : testing::Test {
    std::shared_ptr<qv_executor> ex = std::make_shared<qv_executor>();
    int calls = 0;
    int last_id = -1;
    void* last_user = nullptr;
    std::shared_ptr<probe_frame> last_frame;
    // Must stay declared after ex, because members are initialized in declaration order and this
    // initializer uses ex.
    std::shared_ptr<probe_param> param = std::make_shared<probe_param>(
        ex, [this](int id, std::shared_ptr<probe_frame> f, void* user) {
            ++calls;
            last_id = id;
            last_user = user;
            last_frame = std::move(f);
            return 0;
        });
    std::shared_ptr<qv_media_frame> frame() {
        auto f = std::make_shared<probe_frame>(8);
        return f;
    }
};

}  // namespace

// Covers operations that probe_ctx does not override. The first group answers quietly with a
// return value, while DoRead, DoWrite and WriteBegin each log one line.
TEST_F(dev_base_fixture, DefaultOperations) {
    log_capture log;
    auto c = std::make_shared<probe_ctx>(param, 17, 3);
    EXPECT_EQ(c->GetId(), 17);
    EXPECT_EQ(c->GetChannel(), 3);
    EXPECT_EQ(c->Flush(), 1);
    EXPECT_EQ(c->Start(), -1);
    EXPECT_EQ(c->Stop(), -1);
    EXPECT_EQ(c->Config(nullptr), -1);
    EXPECT_EQ(c->Ioctl(0, nullptr), -1);
    EXPECT_EQ(c->Write("x", 1, nullptr), -1);
    // Checked before the logging calls below, while an empty log still proves that the operations
    // above were silent.
    EXPECT_EQ(log.lines().size(), 0u);

    char buf[4];
    c->DoRead();
    c->DoWrite(::asio::buffer(buf));
    c->WriteBegin();
    EXPECT_EQ(log.count(300, "DoRead", "NOT USED "), 1u);
    EXPECT_EQ(log.count(300, "DoWrite", "NOT USED "), 1u);
    EXPECT_EQ(log.count(300, "WriteBegin", "NOT USED "), 1u);
    for (const auto& l : log.lines()) EXPECT_EQ(l.text, "NOT USED ");
}

TEST_F(dev_base_fixture, HandOffRunsOnTheExecutorNeverInline) {
    param->m_pUser = &calls;
    auto c = std::make_shared<probe_ctx>(param, 5, 0);
    auto f = frame();
    f->m_spInfo->v_Sequence = 77;
    EXPECT_EQ(c->WriteFrame(f), 0);
    // No thread is running the executor yet, so a nonzero count here would mean that WriteFrame
    // had called Work directly.
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(c->m_nWorked, 0);
    // Drain returns the number of handlers it ran, here the single posted frame.
    EXPECT_EQ(ex->Drain(), 1u);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(last_id, 5);
    EXPECT_EQ(last_user, &calls);
    ASSERT_NE(last_frame, nullptr);
    EXPECT_EQ(last_frame->m_spInfo, f->m_spInfo);
}

TEST_F(dev_base_fixture, HandOffRunsOnTheThreadsThatRunTheExecutor) {
    auto c = std::make_shared<probe_ctx>(param, 1, 0);
    ex->StartThreads(1);
    c->WriteFrame(frame());
    // There is no separate wait, so the count below also requires StopThreads to let queued work
    // finish first.
    ex->StopThreads();
    EXPECT_EQ(c->m_nWorked, 1);
    // An unset thread id would pass this check as well; the count above shows that Work really
    // ran.
    EXPECT_NE(c->m_workThread, std::this_thread::get_id());
}

TEST_F(dev_base_fixture, HandlerKeepsComponentAndFrameAlive) {
    auto c = std::make_shared<probe_ctx>(param, 1, 0);
    auto f = frame();
    std::weak_ptr<probe_ctx> wc = c;
    std::weak_ptr<qv_media_frame> wf = f;
    c->WriteFrame(f);
    // After both resets the queued handler holds the only references to the component and the
    // frame.
    c.reset();
    f.reset();
    EXPECT_FALSE(wc.expired());
    EXPECT_FALSE(wf.expired());
    ex->Drain();
    EXPECT_TRUE(wc.expired());
    // The fixture's last_frame keeps only the shared info object alive, not the input frame
    // itself.
    EXPECT_TRUE(wf.expired());
    EXPECT_EQ(calls, 1);
}

TEST_F(dev_base_fixture, PendingHandlerIsDestroyedWithoutRunningWhenTheIoContextGoes) {
    auto c = std::make_shared<probe_ctx>(param, 1, 0);
    std::weak_ptr<probe_ctx> wc = c;
    c->WriteFrame(frame());
    c.reset();
    // Discards the queued handler without running it, which releases the component it held.
    ex->Shutdown();
    EXPECT_TRUE(wc.expired());
    EXPECT_EQ(calls, 0);

    // The same holds for a plain io context going out of scope.
    {
        auto ex2 = std::make_shared<qv_executor>();
        // Reuses the fixture's callback, so calls would also count a delivery from this second
        // executor.
        auto p2 = std::make_shared<probe_param>(ex2, param->m_fnCallback);
        auto c2 = std::make_shared<probe_ctx>(p2, 2, 0);
        wc = c2;
        c2->WriteFrame(frame());
        c2.reset();
        p2.reset();
        ex2->Shutdown();
    }
    EXPECT_TRUE(wc.expired());
    EXPECT_EQ(calls, 0);
}

TEST_F(dev_base_fixture, ComponentNotOwnedBySharedPointerThrowsBadWeakPtr) {
    probe_ctx on_stack(param, 1, 0);
    EXPECT_THROW(on_stack.WriteFrame(frame()), std::bad_weak_ptr);
    // The exception comes before anything is queued, so there is nothing to drain.
    EXPECT_EQ(ex->Drain(), 0u);
}

TEST_F(dev_base_fixture, GuardLogsCallbackExceptionsAndStaysUsable) {
    log_capture log;
    int thrown = 0;
    param->m_fnCallback = [&](int, std::shared_ptr<probe_frame>, void*) -> int {
        // Only the first call throws. The second frame must still arrive, which shows that the
        // component survives a failing host.
        if (thrown++ == 0) throw std::runtime_error("host failed");
        ++calls;
        return 0;
    };
    auto c = std::make_shared<probe_ctx>(param, 1, 0);
    c->WriteFrame(frame());
    c->WriteFrame(frame());
    ex->Drain();
    EXPECT_EQ(log.count(300, "DoCodec", "ai ctx raw frame host failed"), 1u);
    EXPECT_EQ(calls, 1);

    // An empty callback is the same case: std::bad_function_call, logged, nothing delivered.
    param->m_fnCallback = nullptr;
    c->WriteFrame(frame());
    ex->Drain();
    EXPECT_EQ(log.count(300, "DoCodec", "ai ctx raw frame bad_function_call"), 1u);
    // Three frames were worked although only one was delivered: one callback threw and one was
    // empty.
    EXPECT_EQ(c->m_nWorked, 3);
}

TEST_F(dev_base_fixture, NonStandardExceptionsReachWhoeverRunsTheIoContext) {
    // An int is not derived from std::exception, so the guard does not catch it and it leaves
    // through Drain.
    param->m_fnCallback = [](int, std::shared_ptr<probe_frame>, void*) -> int { throw 42; };
    auto c = std::make_shared<probe_ctx>(param, 1, 0);
    c->WriteFrame(frame());
    EXPECT_THROW(ex->Drain(), int);
}

TEST_F(dev_base_fixture, WrongParameterClassLeavesTheComponentWithoutParameters) {
    log_capture log;
    auto wrong = std::make_shared<other_param>(ex);
    auto c = std::make_shared<probe_ctx>(wrong, 1, 0);
    EXPECT_EQ(c->m_spParam, nullptr);
    EXPECT_EQ(c->Open(), 0);
    // The missing parameters are noticed before the executor is used, so nothing is posted.
    EXPECT_EQ(c->WriteFrame(frame()), -1);
    EXPECT_EQ(log.count(300, "Open", "wrong parameter class"), 1u);
}
