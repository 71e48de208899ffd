// SPDX-License-Identifier: MIT
// The log: printf-style formatting into a bounded stack buffer, handed to one sink.
//
// The sink is swapped without a lock: the current sink is an atomic pointer to an immutable
// node. Nodes are never freed (a host installs a handful in its life), so a logger that loaded
// the previous node can always finish with it.
#include <qv/media/qv_platform.h>

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

struct sink_node {
    qv_log_sink_fn fn;
    void* ctx;
};

void stderr_sink(QV_LOG_SEVERITY_LEVEL level, const char* func, int line, const char* text, void*) {
    char out[1200];
    int n = std::snprintf(out, sizeof(out), "[qv_media %d] %s:%d %s\n", level, func ? func : "?",
                          line, text);
    if (n < 0) return;
    size_t len = static_cast<size_t>(n) < sizeof(out) ? static_cast<size_t>(n) : sizeof(out) - 1;
    if (len > 0 && out[len - 1] != '\n') out[len - 1] = '\n';
    // One write per line keeps lines of concurrent loggers whole; no stdio lock.
    ssize_t rc = ::write(STDERR_FILENO, out, len);
    (void)rc;
}

const sink_node s_default_node{stderr_sink, nullptr};
std::atomic<const sink_node*> s_sink{&s_default_node};
std::atomic<int> s_threshold{QV_LOG_LEVEL_INFO};

// Installed nodes stay reachable from here for the life of the process.
std::mutex& nodes_lock() {
    static std::mutex* m = new std::mutex;
    return *m;
}
std::vector<sink_node*>& nodes() {
    static std::vector<sink_node*>* v = new std::vector<sink_node*>;
    return *v;
}

}  // namespace

int x_log_entry(QV_LOG_SEVERITY_LEVEL level, const char* func, int line, const char* fmt, ...) {
    if (level > s_threshold.load(std::memory_order_relaxed)) return 0;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = fmt != nullptr ? std::vsnprintf(text, sizeof(text), fmt, ap) : -1;
    va_end(ap);
    if (n < 0) {
        text[0] = '\0';
        n = 0;
    }
    const sink_node* node = s_sink.load(std::memory_order_acquire);
    node->fn(level, func ? func : "", line, text, node->ctx);
    return n < static_cast<int>(sizeof(text)) ? n : static_cast<int>(sizeof(text)) - 1;
}

void x_log_set_sink(qv_log_sink_fn sink, void* ctx) {
    if (sink == nullptr) {
        s_sink.store(&s_default_node, std::memory_order_release);
        return;
    }
    std::lock_guard<std::mutex> lock(nodes_lock());
    for (sink_node* n : nodes()) {
        if (n->fn == sink && n->ctx == ctx) {
            s_sink.store(n, std::memory_order_release);
            return;
        }
    }
    auto* node = new sink_node{sink, ctx};
    nodes().push_back(node);
    s_sink.store(node, std::memory_order_release);
}

void x_log_set_threshold(QV_LOG_SEVERITY_LEVEL max_level) {
    s_threshold.store(max_level, std::memory_order_relaxed);
}
