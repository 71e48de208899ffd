// SPDX-License-Identifier: MIT
// Platform services the library runs on, without asio: the log, the monotonic clocks, the
// executor and the stream base class. On the device these come from the platform's own libraries;
// this build carries a small implementation of exactly what the library uses. Every public header
// of the library includes this one; <qv/media/qv_platform.h> adds asio itself, for files that run
// the executor's io context or post to it.
//
// Threads:
//  - x_log_entry may be called from any thread, the PortAudio callback threads included: it
//    formats into a bounded stack buffer and hands the line to the installed sink without
//    taking a lock. x_log_set_sink / x_log_set_threshold are host calls (any thread).
//  - the clocks may be called from any thread.
//  - qv_executor: GetIoContext() from any thread; StartThreads/StopThreads/Drain/RunUntil/Shutdown from
//    one host thread (the one that owns the executor), never from a handler it runs.
#pragma once

#include <qv/media/qv_export.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

// asio's types in the declarations below; <qv/media/qv_platform.h> completes them.
namespace asio {
class io_context;
class mutable_buffer;
}  // namespace asio

// ---------------------------------------------------------------------------------------------
// Log

// Severity of a log line. Lower numbers are more severe.
typedef int QV_LOG_SEVERITY_LEVEL;
constexpr QV_LOG_SEVERITY_LEVEL QV_LOG_LEVEL_ERROR = 300;  // failures, rejected input, not supported
constexpr QV_LOG_SEVERITY_LEVEL QV_LOG_LEVEL_WARN = 400;   // warnings, periodic statistics
constexpr QV_LOG_SEVERITY_LEVEL QV_LOG_LEVEL_INFO = 600;   // successful set-up

// Formats one message (printf style) and hands it to the sink. Messages longer than the bounded
// line buffer (1 KiB) are cut. Returns the number of characters handed to the sink, 0 if the
// message was filtered out.
QV_MEDIA_API int x_log_entry(QV_LOG_SEVERITY_LEVEL level, const char* func, int line, const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 4, 5)))
#endif
    ;

// A log sink receives one formatted line: level, function name, source line, text (no newline).
// It may be called from any thread, concurrently, including PortAudio's real-time threads, so it
// must be thread-safe and should return quickly.
typedef void (*qv_log_sink_fn)(QV_LOG_SEVERITY_LEVEL level, const char* func, int line,
                               const char* text, void* ctx);

// Installs a sink (null restores the default, which writes "level func:line text" lines to
// standard error). Installing is lock-free for the loggers: a logger that already picked up the
// previous sink finishes with it, so a host must keep `ctx` valid until it has installed another
// sink and no thread can still be inside the old one.
QV_MEDIA_API void x_log_set_sink(qv_log_sink_fn sink, void* ctx);

// Drops messages whose level number is greater than `max_level` (default 600: keep everything).
// For example 400 keeps failures and warnings and drops set-up information.
QV_MEDIA_API void x_log_set_threshold(QV_LOG_SEVERITY_LEVEL max_level);

// Logs with the calling function's own (unqualified) name, as the messages of the library do.
#define QV_LOG(level, ...) ::x_log_entry((level), __func__, __LINE__, __VA_ARGS__)
// Logs with an explicit function name, for messages that name another operation.
#define QV_LOG_AS(level, func, ...) ::x_log_entry((level), (func), __LINE__, __VA_ARGS__)

// Note for code inside namespace qv: qv::asio is the platform's own namespace, so the asio
// library must always be spelled ::asio there.
namespace qv {
namespace osal {

// ---------------------------------------------------------------------------------------------
// Clocks (monotonic; only differences of two readings are meaningful)

// Microseconds.
QV_MEDIA_API uint64_t get_tick_us64();
// Ticks of `tick_ms` milliseconds (the library passes 10 and 1000). tick_ms 0 is taken as 1.
QV_MEDIA_API uint32_t get_tickcount32(unsigned tick_ms);
QV_MEDIA_API uint64_t get_tickcount64(unsigned tick_ms);

// ---------------------------------------------------------------------------------------------
// Executor: owns the asio io context on which components post their work and callbacks.
// Whoever runs the io context decides on which thread(s) the work runs: the host may run it
// itself (GetIoContext().run(), with <qv/media/qv_platform.h>, which brings asio), or use the
// helpers below, which need no asio in the host's files.
class QV_MEDIA_API qv_executor {
public:
    qv_executor();
    // Stops and joins threads started by StartThreads; handlers not yet run are destroyed
    // without running when the io context goes.
    ~qv_executor();
    qv_executor(const qv_executor&) = delete;
    qv_executor& operator=(const qv_executor&) = delete;

    // The io context. Any thread. Its type is complete for files that include
    // <qv/media/qv_platform.h>.
    ::asio::io_context& GetIoContext();

    // Runs the io context on `threads` new threads; they keep running (waiting for work) until
    // StopThreads. Calling it again while threads run adds none and returns false.
    bool StartThreads(unsigned threads);
    // Lets the threads finish every handler already posted, then joins them.
    void StopThreads();
    // On the calling thread: runs handlers until none is ready (handlers posted by handlers
    // included). Returns how many ran. For hosts and tests that run no threads.
    std::size_t Drain();
    // On the calling thread: runs handlers as they arrive until `done()` is true or `timeout`
    // passes. Returns done(). For work posted from other threads (the audio callbacks).
    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // Stops the threads and destroys every handler not yet run, without running it, as the
    // io context's destruction would. Breaks the reference cycle executor -> pending handler ->
    // component -> parameter object -> executor when a host shuts down with work pending. The
    // executor runs nothing afterwards.
    void Shutdown();

private:
    struct t_impl;                  // the io context, the work guard and the threads
    std::unique_ptr<t_impl> m_upImpl;  // made by the constructor, never replaced
};

}  // namespace osal

namespace asio {

class qv_asio_param_base;

// Configuration handed to Config(); the library never looks inside it.
class QV_MEDIA_API qv_media_cfg_base {
public:
    virtual ~qv_media_cfg_base() = default;
};

// Base class of every stream-like object of the platform. The virtual operations are declared
// in the order of their slots; the media components add theirs after WriteBegin.
class QV_MEDIA_API qv_stream_base : public std::enable_shared_from_this<qv_stream_base> {
public:
    qv_stream_base(std::shared_ptr<qv_asio_param_base> param, int id, const std::string& name);
    virtual ~qv_stream_base();

    virtual int Open() = 0;
    virtual int Close(bool bForce) = 0;
    virtual int Flush() { return 1; }
    virtual void DoRead() = 0;
    virtual void DoWrite(const ::asio::mutable_buffer& buffer) = 0;
    // Not used by the media library; present for the platform's byte streams.
    virtual int Write(const void* data, unsigned length, void* context);
    virtual void ReadCompleteInternal(const std::error_code& ec, unsigned length, const void* data,
                                      void* context);
    virtual void WriteComplete(const std::error_code& ec);
    virtual void WriteBegin() = 0;

    int GetId() const { return m_nId; }
    const std::string& GetName() const { return m_strName; }

private:
    std::shared_ptr<qv_asio_param_base> m_spStreamParam;  // kept for the object's life
    int m_nId;
    std::string m_strName;
};

}  // namespace asio
}  // namespace qv
