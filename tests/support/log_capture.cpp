// SPDX-License-Identifier: MIT
#include "support/log_capture.h"

namespace qv {
namespace test {

// Registers the object as the log sink's context, so the static callback can append each line to
// that object's list; readers copy or count under the same mutex. Destruction sets a null sink, so
// captures do not nest: ending an inner one does not reinstate the outer.
log_capture::log_capture() { x_log_set_sink(&log_capture::sink, this); }

log_capture::~log_capture() { x_log_set_sink(nullptr, nullptr); }

void log_capture::sink(int level, const char* func, int, const char* text, void* ctx) {
    auto* self = static_cast<log_capture*>(ctx);
    std::lock_guard<std::mutex> lock(self->m_lock);
    // Null pointers become empty strings, since std::string cannot be built from null.
    self->m_vecLines.push_back({level, func ? func : "", text ? text : ""});
}

std::vector<log_line> log_capture::lines() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_vecLines;
}

std::size_t log_capture::count(int level, const std::string& function,
                               const std::string& text) const {
    std::lock_guard<std::mutex> lock(m_lock);
    std::size_t n = 0;
    for (const log_line& l : m_vecLines) {
        // Level and function must match exactly; an empty text matches any line.
        if (l.level == level && l.function == function && l.text.find(text) != std::string::npos) ++n;
    }
    return n;
}

std::size_t log_capture::count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(m_lock);
    std::size_t n = 0;
    for (const log_line& l : m_vecLines) {
        if (l.text.find(text) != std::string::npos) ++n;
    }
    return n;
}

void log_capture::clear() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_vecLines.clear();
}

}  // namespace test
}  // namespace qv
