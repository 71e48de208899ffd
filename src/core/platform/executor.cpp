// The executor and its run helpers.
#include <qv/media/qv_platform.h>

namespace qv {
namespace osal {

qv_executor::~qv_executor() { StopThreads(); }

bool qv_executor::StartThreads(unsigned threads) {
    if (!m_vecThreads.empty() || threads == 0) return false;
    m_ioContext.restart();
    m_upWork = std::make_unique<::asio::executor_work_guard<::asio::io_context::executor_type>>(
        m_ioContext.get_executor());
    for (unsigned i = 0; i < threads; ++i) {
        m_vecThreads.emplace_back([this] { m_ioContext.run(); });
    }
    return true;
}

void qv_executor::StopThreads() {
    // Without the work guard, run() returns once every posted handler has run.
    m_upWork.reset();
    for (std::thread& t : m_vecThreads) {
        if (t.joinable()) t.join();
    }
    m_vecThreads.clear();
}

std::size_t qv_executor::Drain() {
    std::size_t total = 0;
    m_ioContext.restart();
    for (;;) {
        std::size_t n = m_ioContext.poll();
        if (n == 0) break;
        total += n;
        m_ioContext.restart();
    }
    return total;
}

bool qv_executor::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        m_ioContext.restart();
        m_ioContext.run_for(std::chrono::milliseconds(2));
    }
    return true;
}

void qv_executor::Shutdown() {
    m_ioContext.stop();
    StopThreads();
    m_ioContext.Abandon();
}

}  // namespace osal
}  // namespace qv
