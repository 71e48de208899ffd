// SPDX-License-Identifier: MIT
// Records the library's log lines for a test: install one, run the code, look at lines().
#pragma once

#include <qv/media/qv_platform.h>

#include <mutex>
#include <string>
#include <vector>

namespace qv {
namespace test {

struct log_line {
    int level;
    std::string function;
    std::string text;
};

// Installs itself as the log sink for its lifetime (the default sink comes back afterwards).
// Thread-safe: lines may arrive from executor and PortAudio threads.
class log_capture {
public:
    log_capture();
    ~log_capture();
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    std::vector<log_line> lines() const;
    // Lines with this level and function whose text contains `text`.
    std::size_t count(int level, const std::string& function, const std::string& text) const;
    // Lines whose text contains `text`, any level or function.
    std::size_t count(const std::string& text) const;
    void clear();

private:
    static void sink(int level, const char* func, int line, const char* text, void* ctx);
    mutable std::mutex m_lock;
    std::vector<log_line> m_vecLines;
};

}  // namespace test
}  // namespace qv
