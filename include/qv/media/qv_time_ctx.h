// SPDX-License-Identifier: MIT
// The clock text of an overlay clock region: a base date and time set by the host, advanced by
// the video frames' own time stamps.
//
// Threads: a clock belongs to one region and is used only on the thread that drives the overlay
// component (the host thread calling Ioctl and WriteFrame); it has no lock. GetCurTime and
// IsDateValid touch no member and may be called by the host from any thread.
//
// Time base: the host stamps frames with get_tick_us64() (microseconds). SetBaseTime remembers
// the tick at which it was called; a frame whose sequence number is a multiple of the frame rate
// recomputes the shown second from the base time and its stamp, the frames in between add their
// stamp's distance from that frame snapped to whole frame intervals, so that a millisecond
// display steps evenly (every 40 ms at 25 fps) even when stamps jitter.
#pragma once

#include <qv/media/qv_export.h>

#include <cstdint>
#include <sstream>
#include <string>

namespace qv {
namespace media {

class QV_MEDIA_API qv_time_ctx {
public:
    // bMillisecond: print HH:MM:SS.mmm (clock regions of kind 2) instead of HH:MM:SS (kind 1).
    explicit qv_time_ctx(bool bMillisecond);

    // 5 to 30 frames per second; other values log "Invalid FPS %d. Set to Default 25" and give
    // 25 fps with a 40000 us interval and a 2500 us tolerance. Otherwise the interval is
    // (1000 / fps) * 1000 us (integer division first) and the tolerance a sixteenth of it.
    void SetFps(unsigned fps);

    // to - from in microseconds, rounded toward zero to whole frame intervals; a difference
    // within the tolerance below the next whole interval counts as that interval.
    long long CalcDelta(unsigned long long from, unsigned long long to);

    // Strict check of "YYYY-MM-DD HH:MM:SS": month 1-12, day 1-31, hour 0-23, minute and second
    // 0-59. Neither the year nor the day's fit to its month is checked.
    bool QvIsDateValid(const std::string& text);

    // Sets the base time from "YYYY-MM-DD HH:MM:SS" (read without a time zone) at the current
    // tick. An invalid text is logged and changes nothing. A day past the end of its month counts
    // on into the next month.
    void SetBaseTime(const std::string& text);

    // The clock text for the frame stamped `timeStamp` (microseconds) with sequence `sequence`.
    void GetTimeStr(std::string& out, unsigned long long timeStamp, unsigned sequence);

    // The device's current local time as "%Y-%m-%d %H:%M:%S".
    void GetCurTime(std::string& out);

    // Calendar-exact check of "YYYY-MM-DD HH:MM:SS" with a log line for each refusal: year 1900
    // or later, the day within its month (leap years included); 24:00:00 and minute or second 60
    // are accepted.
    bool IsDateValid(std::string text);

    // Observers.
    unsigned GetFps() const { return m_nFps; }
    unsigned GetInterval() const { return m_nInterval; }
    unsigned GetTolerance() const { return m_nTolerance; }
    bool IsMillisecond() const { return m_bMillisecond; }
    long long GetBaseSec() const { return m_nBaseSec; }
    unsigned long long GetBaseTickUs() const { return m_nBaseTickUs; }

private:
    void FormatTime(std::string& out, long long t_us);

    uint32_t m_nFps = 25;           // frame rate, 5 to 30 after SetFps
    bool m_bMillisecond;            // print milliseconds
    uint32_t m_nTolerance = 10000;  // snapping tolerance, microseconds
    uint32_t m_nInterval = 40000;   // frame interval, microseconds
    int64_t m_nBaseSec = 0;         // base time: seconds since 1970-01-01 00:00:00, no time zone
    uint64_t m_nBaseTickUs = 0;     // get_tick_us64() when the base time was set
    int64_t m_nCurSec = 0;          // the second shown at the last whole-second frame
    uint64_t m_nLastPts = 0;        // time stamp of the last whole-second frame
    std::ostringstream m_osText;    // reused for printing: one clock text per frame
};

}  // namespace media
}  // namespace qv
