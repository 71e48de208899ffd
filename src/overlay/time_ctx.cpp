// SPDX-License-Identifier: MIT
// The clock text of a clock region.
#include <qv/media/qv_platform.h>
#include <qv/media/qv_time_ctx.h>

#include <date/date.h>

#include <cctype>
#include <chrono>
#include <climits>
#include <ctime>

namespace qv {
namespace media {

namespace {

// The six numbers of "YYYY-MM-DD HH:MM:SS".
struct date_fields {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Field widths of "%04d-%02d-%02d %02d:%02d:%02d" and of "%d-%d-%d %d:%d:%d" (0: no limit).
const int kStrictWidths[6] = {4, 2, 2, 2, 2, 2};
const int kFreeWidths[6] = {0, 0, 0, 0, 0, 0};

// Reads "Y-M-D h:m:s" the way sscanf reads "%Nd-%Nd-%Nd %Nd:%Nd:%Nd" with the given widths:
// each number may be preceded by white space and a sign, which counts towards the width;
// '-' and ':' must follow at once; the blank matches any white space, also none; text after the
// sixth number is ignored. Returns how many numbers were read. Unlike sscanf, a number beyond
// the range of int ends the read instead of giving an undefined value.
int scan_date(const std::string& text, const int (&widths)[6], date_fields& f) {
    int* const fields[6] = {&f.year, &f.month, &f.day, &f.hour, &f.minute, &f.second};
    const char separators[6] = {0, '-', '-', ' ', ':', ':'};
    const char* p = text.c_str();
    for (int n = 0; n < 6; ++n) {
        if (separators[n] == ' ') {
            while (std::isspace(static_cast<unsigned char>(*p))) ++p;
        } else if (separators[n] != 0) {
            if (*p != separators[n]) return n;
            ++p;
        }
        while (std::isspace(static_cast<unsigned char>(*p))) ++p;
        int left = widths[n] > 0 ? widths[n] : INT_MAX;
        bool negative = false;
        if (*p == '+' || *p == '-') {
            negative = (*p == '-');
            ++p;
            --left;
        }
        long long value = 0;
        int digits = 0;
        while (left > 0 && *p >= '0' && *p <= '9') {
            value = value * 10 + (*p - '0');
            if (value > static_cast<long long>(INT_MAX) + 1) return n;
            ++p;
            --left;
            ++digits;
        }
        if (digits == 0) return n;
        if (negative) value = -value;
        if (value > INT_MAX || value < INT_MIN) return n;
        *fields[n] = static_cast<int>(value);
    }
    return 6;
}

bool in_range(int v, int lo, int hi) { return v >= lo && v <= hi; }

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Seconds from 1970-01-01 00:00:00 to the given civil date and time; a day past the end of its
// month counts on into the following month.
int64_t seconds_since_epoch(const date_fields& f) {
    const date::sys_days first = date::year{f.year} / date::month{static_cast<unsigned>(f.month)} /
                                 date::day{1};
    const date::sys_days day = first + date::days{f.day - 1};
    return static_cast<int64_t>(day.time_since_epoch().count()) * 86400 +
           static_cast<int64_t>(f.hour) * 3600 + static_cast<int64_t>(f.minute) * 60 + f.second;
}

}  // namespace

qv_time_ctx::qv_time_ctx(bool bMillisecond) : m_bMillisecond(bMillisecond) {}

void qv_time_ctx::SetFps(unsigned fps) {
    if (fps < 5 || fps > 30) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "Invalid FPS %d. Set to Default 25", static_cast<int>(fps));
        m_nFps = 25;
        m_nInterval = 40000;
        m_nTolerance = 2500;
        return;
    }
    m_nFps = fps;
    m_nInterval = (1000 / fps) * 1000;
    m_nTolerance = m_nInterval >> 4;
}

long long qv_time_ctx::CalcDelta(unsigned long long from, unsigned long long to) {
    // Wrapping arithmetic: stamps come from the host's frames and may be anything.
    const uint64_t raw = static_cast<uint64_t>(to) - static_cast<uint64_t>(from);
    const uint64_t padded = static_cast<int64_t>(raw) >= 0 ? raw + m_nTolerance : raw - m_nTolerance;
    const int64_t d = static_cast<int64_t>(padded);
    const int64_t interval = m_nInterval;
    return (d / interval) * interval;
}

bool qv_time_ctx::QvIsDateValid(const std::string& text) {
    date_fields f;
    if (scan_date(text, kStrictWidths, f) != 6) return false;
    return in_range(f.month, 1, 12) && in_range(f.day, 1, 31) && in_range(f.hour, 0, 23) &&
           in_range(f.minute, 0, 59) && in_range(f.second, 0, 59);
}

void qv_time_ctx::SetBaseTime(const std::string& text) {
    if (!QvIsDateValid(text)) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "Invalid TIME");
        return;
    }
    date_fields f;
    if (scan_date(text, kFreeWidths, f) != 6) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "Invalid TIME %s", text.c_str());
        return;
    }
    m_nBaseTickUs = qv::osal::get_tick_us64();
    m_nBaseSec = seconds_since_epoch(f);
}

void qv_time_ctx::GetTimeStr(std::string& out, unsigned long long timeStamp, unsigned sequence) {
    int64_t offset = 0;
    if (sequence % m_nFps == 0) {
        m_nLastPts = timeStamp;
        // Wrapping arithmetic again: a stamp far from the base tick must not overflow.
        const uint64_t us = static_cast<uint64_t>(m_nBaseSec) * 1000000u +
                            (static_cast<uint64_t>(timeStamp) - m_nBaseTickUs);
        m_nCurSec = static_cast<int64_t>(us) / 1000000;
    } else {
        offset = CalcDelta(m_nLastPts, timeStamp);
    }
    const uint64_t t = static_cast<uint64_t>(m_nCurSec) * 1000000u + static_cast<uint64_t>(offset);
    FormatTime(out, static_cast<int64_t>(t));
}

void qv_time_ctx::FormatTime(std::string& out, long long t_us) {
    using date::operator<<;  // the time points are std::chrono types: no lookup by argument
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    m_osText.str(std::string());
    m_osText.clear();
    if (m_bMillisecond) {
        m_osText << date::sys_time<milliseconds>{milliseconds{t_us / 1000}};
    } else {
        m_osText << date::sys_time<seconds>{seconds{t_us / 1000000}};
    }
    out = m_osText.str();
}

void qv_time_ctx::GetCurTime(std::string& out) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char text[64] = {0};
    // The reentrant form: hosts may ask from more than one thread.
    if (localtime_r(&now, &local) != nullptr) {
        std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
    }
    out = text;
}

bool qv_time_ctx::IsDateValid(std::string text) {
    static const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    date_fields f;
    if (scan_date(text, kStrictWidths, f) != 6) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "Incorrect format TIME %s", text.c_str());
        return false;
    }
    if (f.year < 1900 || !in_range(f.month, 1, 12) || !in_range(f.day, 1, 31)) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "Invalid TIME %s", text.c_str());
        return false;
    }
    const int monthDays = (f.month == 2 && is_leap_year(f.year)) ? 29 : kMonthDays[f.month - 1];
    if (f.day > monthDays) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "Invalid TIME %s ", text.c_str());
        return false;
    }
    if (!in_range(f.hour, 0, 24) || !in_range(f.minute, 0, 60) || !in_range(f.second, 0, 60) ||
        (f.hour == 24 && (f.minute != 0 || f.second != 0))) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "Invalid TIME %s", text.c_str());
        return false;
    }
    return true;
}

}  // namespace media
}  // namespace qv
