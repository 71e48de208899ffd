// SPDX-License-Identifier: MIT
// The executor and its run helpers.
#include <qv/media/qv_platform.h>

#include <thread>
#include <vector>

namespace qv {
namespace osal {

struct qv_executor::t_impl {
    // io_context keeps its shutdown (destroy pending handlers) protected; expose it here only.
    class io_context_with_shutdown : public ::asio::io_context {
    public:
        void Abandon() { shutdown(); }
    };
    io_context_with_shutdown m_ioContext;
    std::unique_ptr<::asio::executor_work_guard<::asio::io_context::executor_type>> m_upWork;
    std::vector<std::thread> m_vecThreads;
};

qv_executor::qv_executor() : m_upImpl(std::make_unique<t_impl>()) {}

qv_executor::~qv_executor() { StopThreads(); }

::asio::io_context& qv_executor::GetIoContext() { return m_upImpl->m_ioContext; }

bool qv_executor::StartThreads(unsigned threads) {
    if (!m_upImpl->m_vecThreads.empty() || threads == 0) return false;
    m_upImpl->m_ioContext.restart();
    m_upImpl->m_upWork = std::make_unique<::asio::executor_work_guard<::asio::io_context::executor_type>>(
        m_upImpl->m_ioContext.get_executor());
    for (unsigned i = 0; i < threads; ++i) {
        m_upImpl->m_vecThreads.emplace_back([impl = m_upImpl.get()] { impl->m_ioContext.run(); });
    }
    return true;
}

void qv_executor::StopThreads() {
    // Without the work guard, run() returns once every posted handler has run.
    m_upImpl->m_upWork.reset();
    for (std::thread& t : m_upImpl->m_vecThreads) {
        if (t.joinable()) t.join();
    }
    m_upImpl->m_vecThreads.clear();
}

std::size_t qv_executor::Drain() {
    ::asio::io_context& ctx = m_upImpl->m_ioContext;
    std::size_t total = 0;
    ctx.restart();
    {
        // A work guard keeps the io context from stopping itself whenever it runs out of
        // handlers, so one poll runs everything that is ready (handlers posted by handlers
        // included) without stopping and restarting the context per handler. Only an explicit
        // stop() ends a poll early; the loop goes on past it.
        const auto guard = ::asio::make_work_guard(ctx);
        for (;;) {
            const std::size_t n = ctx.poll();
            total += n;
            if (n == 0 || !ctx.stopped()) break;
            ctx.restart();
        }
    }
    return total;
}

bool qv_executor::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        m_upImpl->m_ioContext.restart();
        m_upImpl->m_ioContext.run_for(std::chrono::milliseconds(2));
    }
    return true;
}

void qv_executor::Shutdown() {
    m_upImpl->m_ioContext.stop();
    StopThreads();
    m_upImpl->m_ioContext.Abandon();
}

}  // namespace osal
}  // namespace qv
