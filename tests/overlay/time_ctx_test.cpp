// SPDX-License-Identifier: MIT
// The clock of clock regions: frame-rate rules, snapping of stamp differences, the two date
// checks, the base time and the text of whole-second and in-between frames.
#include "support/log_capture.h"

#include <qv/media/qv_time_ctx.h>

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

using qv::media::qv_time_ctx;
using qv::test::log_capture;

namespace {

// Runs a table of named cases, each against a new clock, then a few scenarios that do not fit one
// row. The kind picks the call a case makes and which shared fields hold its input and
// expectation; small builder functions fill those fields and one loop switches on the kind.
// Logging is part of the result: the capture starts after the clock's set-up, and a case that
// names no line fails if one appears. Frames of a case run in order on one clock, so later ones
// see the state earlier ones left.
enum class op {
    fps,     // SetFps(fps): interval and tolerance
    delta,   // CalcDelta(from, to) at `fps`
    strict,  // QvIsDateValid(text)
    exact,   // IsDateValid(text)
    base,    // SetBaseTime(text): the base second, or nothing changed
    frames,  // SetBaseTime(text) (unless null), then GetTimeStr for each frame
};

// A sequence that divides evenly by the frame rate marks a whole-second frame. At 30 fps the stamp
// 1000000 gives 12:00:00.990 as sequence 25 (30 intervals of 33000) but 12:00:01.000 as sequence
// 30, so choose stamp and sequence together.
struct frame_in {
    // Relative, because the base tick is known only once SetBaseTime has run; without a base time
    // the tick is 0 and this is the stamp itself.
    long long us_after_base;  // the frame's stamp minus the base tick
    unsigned sequence;
    const char* text;  // the clock text expected
};

// One flat record serves every kind; a field that a kind does not use keeps its default. The
// builders below keep want_log and want_log_func consistent, as the function name may be null only
// while the text is empty.
struct clock_case {
    clock_case(const char* n, op k) : name(n), kind(k) {}
    const char* name;
    op kind;
    unsigned fps = 25;
    // Null and empty differ: null makes a frames case skip SetBaseTime, while empty text is an
    // input that the strict check must refuse.
    const char* text = nullptr;
    bool millisecond = false;
    long long from = 0, to = 0;
    long long want = 0;         // fps: interval; delta: result; base: base second
    unsigned want_tol = 0;      // fps: tolerance
    bool want_ok = false;       // strict, exact; base: the base time was set
    std::string want_log;  // the one level-300 line expected (exact text), or empty for none
    const char* want_log_func = nullptr;
    std::vector<frame_in> frames;
};

// The expected interval is whole milliseconds per frame, divided first and scaled afterwards: 1000
// / 7 is 142, giving 142000 rather than 142857. The tolerance is a sixteenth of that, rounded
// down, so 33000 gives 2062. A replaced rate expects the values of 25 fps, 40000 and 2500.
clock_case fps_case(const char* name, unsigned fps, long long interval, unsigned tol, bool logs) {
    clock_case c(name, op::fps);
    c.fps = fps;
    c.want = interval;
    c.want_tol = tol;
    if (logs) {
        c.want_log_func = "SetFps";
        c.want_log = "Invalid FPS " + std::to_string(fps) + ". Set to Default 25";
    }
    return c;
}

// Runs at the default 25 fps, so the result is a multiple of 40000. 37600 is 2400 short of that,
// inside the tolerance of 2500, and snaps up; 37400 is 2600 short and drops to 0. Negative
// differences mirror this: -37400 gives 0, not -40000.
clock_case delta_case(const char* name, long long from, long long to, long long want) {
    clock_case c(name, op::delta);
    c.from = from;
    c.to = to;
    c.want = want;
    return c;
}

// Serves both date checks. No strict case passes a log text, even where the date is refused, so
// that check is expected to stay silent; a refusal by the exact check has to log one line.
clock_case check_case(const char* name, op kind, const char* text, bool ok,
                      const char* log = nullptr) {
    clock_case c(name, kind);
    c.text = text;
    c.want_ok = ok;
    // A std::string must not be built from a null pointer, so a null log becomes the empty string
    // that check_logs reads as no line.
    c.want_log = log ? log : "";
    c.want_log_func = "IsDateValid";
    return c;
}

// base_sec counts seconds from 1970 in UTC and may be negative: the second before 1970 is -1. Days
// past the month's end carry over, so 2023-02-31 becomes 3 March. A refused text expects 0, the
// value of a clock that was never set.
clock_case base_case(const char* name, const char* text, bool set, long long base_sec,
                     const char* log = nullptr) {
    clock_case c(name, op::base);
    c.text = text;
    c.want_ok = set;
    c.want = base_sec;
    c.want_log = log ? log : "";
    c.want_log_func = "SetBaseTime";
    return c;
}

clock_case frames_case(const char* name, const char* base, bool ms, unsigned fps,
                       std::vector<frame_in> frames) {
    clock_case c(name, op::frames);
    c.text = base;
    c.millisecond = ms;
    c.fps = fps;
    c.frames = std::move(frames);
    return c;
}

const std::vector<clock_case>& clock_cases() {
    // In the jitter case 117400 is two intervals plus 37400, which is 2600 short of the third, so
    // .080 shows again. The stamp 1010000 comes with sequence 75, a multiple of 25, and shows the
    // full second although it is 10000 late.
    static const std::vector<clock_case> cases = {
        // Frame-rate rules.
        fps_case("fps 4 is replaced by 25", 4, 40000, 2500, true),
        fps_case("fps 31 is replaced by 25", 31, 40000, 2500, true),
        fps_case("fps 0 is replaced by 25", 0, 40000, 2500, true),
        fps_case("fps 30", 30, 33000, 2062, false),
        fps_case("fps 7: division first", 7, 142000, 8875, false),
        fps_case("fps 5", 5, 200000, 12500, false),
        fps_case("fps 25", 25, 40000, 2500, false),
        // Snapping at 25 fps.
        delta_case("37600 is within the tolerance of 40000", 0, 37600, 40000),
        delta_case("37400 rounds toward zero", 0, 37400, 0),
        delta_case("80000 is exact", 1000, 81000, 80000),
        delta_case("-37600 snaps to -40000", 37600, 0, -40000),
        delta_case("-37400 rounds toward zero", 37400, 0, 0),
        // The strict check.
        check_case("strict: 24:00:00 refused", op::strict, "2024-01-01 24:00:00", false),
        check_case("strict: day 31 of February accepted", op::strict, "2024-02-31 23:59:59", true),
        check_case("strict: month 13 refused", op::strict, "2024-13-01 00:00:00", false),
        check_case("strict: day 0 refused", op::strict, "2024-01-00 00:00:00", false),
        check_case("strict: second 60 refused", op::strict, "2024-01-01 00:00:60", false),
        check_case("strict: negative minute refused", op::strict, "2024-01-01 00:-1:00", false),
        check_case("strict: year not checked", op::strict, "0001-01-01 00:00:00", true),
        check_case("strict: single digits read like %02d", op::strict, "2024-5-1 1:2:3", true),
        check_case("strict: leading blanks and trailing text", op::strict,
                   "  2024-05-01 12:00:00 UTC", true),
        check_case("strict: T separator refused", op::strict, "2024-05-01T12:00:00", false),
        check_case("strict: missing seconds refused", op::strict, "2024-05-01 12:00", false),
        check_case("strict: five-digit year refused", op::strict, "20245-05-01 12:00:00", false),
        check_case("strict: empty text refused", op::strict, "", false),
        // The calendar-exact check.
        check_case("exact: 24:00:00 accepted", op::exact, "2024-01-01 24:00:00", true),
        check_case("exact: day 31 of February refused, trailing blank", op::exact,
                   "2024-02-31 23:59:59", false, "Invalid TIME 2024-02-31 23:59:59 "),
        check_case("exact: 2000-02-29 (divisible by 400)", op::exact, "2000-02-29 00:00:00", true),
        check_case("exact: 2024-02-29 (divisible by 4)", op::exact, "2024-02-29 00:00:00", true),
        check_case("exact: 1900-02-29 (divisible by 100)", op::exact, "1900-02-29 00:00:00", false,
                   "Invalid TIME 1900-02-29 00:00:00 "),
        check_case("exact: 2023-02-29", op::exact, "2023-02-29 00:00:00", false,
                   "Invalid TIME 2023-02-29 00:00:00 "),
        check_case("exact: 1899-12-31 before 1900", op::exact, "1899-12-31 23:59:59", false,
                   "Invalid TIME 1899-12-31 23:59:59"),
        check_case("exact: minute and second 60 accepted", op::exact, "2024-01-01 23:60:60", true),
        check_case("exact: 24:00:01 refused", op::exact, "2024-01-01 24:00:01", false,
                   "Invalid TIME 2024-01-01 24:00:01"),
        check_case("exact: hour 25 refused", op::exact, "2024-01-01 25:00:00", false,
                   "Invalid TIME 2024-01-01 25:00:00"),
        check_case("exact: month 0 refused", op::exact, "2024-00-10 00:00:00", false,
                   "Invalid TIME 2024-00-10 00:00:00"),
        check_case("exact: not a date", op::exact, "yesterday", false,
                   "Incorrect format TIME yesterday"),
        // The base time.
        base_case("base: 2024-05-01 12:00:00", "2024-05-01 12:00:00", true, 1714564800),
        base_case("base: a day past the month's end counts on", "2023-02-31 00:00:00", true,
                  1677801600 /* 2023-03-03 */),
        base_case("base: before 1970", "1969-12-31 23:59:59", true, -1),
        base_case("base: an invalid text changes nothing", "2024-13-01 00:00:00", false, 0,
                  "Invalid TIME"),
        base_case("base: a number beyond int after the strict fields", "2024-05-01 12:00:0099999999999",
                  false, 0, "Invalid TIME 2024-05-01 12:00:0099999999999"),
        // Whole-second and in-between frames.
        frames_case("kind 1: whole-second frame, then an in-between frame", "2024-05-01 12:00:00",
                    false, 25,
                    {{60000000, 0, "2024-05-01 12:01:00"}, {60040000, 1, "2024-05-01 12:01:00"}}),
        frames_case("kind 2: whole-second frame shows .000, the next .040", "2024-05-01 12:00:00",
                    true, 25,
                    {{60000000, 0, "2024-05-01 12:01:00.000"},
                     {60040000, 1, "2024-05-01 12:01:00.040"}}),
        frames_case("kind 2: jittered stamps step evenly", "2024-05-01 12:00:00", true, 25,
                    {{0, 50, "2024-05-01 12:00:00.000"},
                     {37600, 51, "2024-05-01 12:00:00.040"},
                     {79000, 52, "2024-05-01 12:00:00.080"},
                     {117400, 53, "2024-05-01 12:00:00.080"},
                     {1010000, 75, "2024-05-01 12:00:01.000"}}),
        frames_case("kind 2: 30 fps whole seconds every 30 frames", "2024-05-01 12:00:00", true, 30,
                    {{0, 0, "2024-05-01 12:00:00.000"},
                     {33300, 1, "2024-05-01 12:00:00.033"},
                     {1000000, 25, "2024-05-01 12:00:00.990"},
                     {1000000, 30, "2024-05-01 12:00:01.000"}}),
        frames_case("kind 2: before any whole-second frame, no base time", nullptr, true, 25,
                    {{123456, 3, "1970-01-01 00:00:00.120"},
                     {157600, 4, "1970-01-01 00:00:00.160"}}),
        frames_case("kind 1: before 1970 keeps its date, then 1970", "1969-12-31 23:59:59", false,
                    25, {{0, 0, "1969-12-31 23:59:59"}, {1000000, 25, "1970-01-01 00:00:00"}}),
        frames_case("kind 2: in-between frame before 1970", "1969-12-31 23:59:59", true, 25,
                    {{0, 0, "1969-12-31 23:59:59.000"}, {40000, 1, "1969-12-31 23:59:59.040"}}),
        frames_case("kind 1: a day past the month's end", "2023-02-31 10:00:00", false, 25,
                    {{0, 0, "2023-03-03 10:00:00"}}),
    };
    return cases;
}

void check_logs(const log_capture& log, const clock_case& c) {
    const auto lines = log.lines();
    if (c.want_log.empty()) {
        EXPECT_TRUE(lines.empty()) << "first line: " << (lines.empty() ? "" : lines[0].text);
        return;
    }
    // A wrong count ends only this function, before lines[0] is read; the table goes on with the
    // next case.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 300);
    EXPECT_EQ(lines[0].function, c.want_log_func);
    EXPECT_EQ(lines[0].text, c.want_log);
}

}  // namespace

TEST(TimeCtx, TableOfCases) {
    for (const clock_case& c : clock_cases()) {
        SCOPED_TRACE(c.name);
        qv_time_ctx clock(c.millisecond);
        // Set before the capture exists, so that nothing logged here counts against the case. The
        // fps kind makes its call inside the switch instead, where the warning is part of the
        // result.
        if (c.kind != op::fps) clock.SetFps(c.fps);
        log_capture log;
        switch (c.kind) {
        case op::fps:
            clock.SetFps(c.fps);
            EXPECT_EQ(clock.GetInterval(), c.want);
            EXPECT_EQ(clock.GetTolerance(), c.want_tol);
            // An expected log line doubles as the sign that the rate was replaced.
            EXPECT_EQ(clock.GetFps(), c.want_log.empty() ? c.fps : 25u);
            break;
        case op::delta:
            EXPECT_EQ(clock.CalcDelta(c.from, c.to), c.want);
            break;
        case op::strict:
            EXPECT_EQ(clock.QvIsDateValid(c.text), c.want_ok);
            break;
        case op::exact:
            EXPECT_EQ(clock.IsDateValid(c.text), c.want_ok);
            break;
        case op::base: {
            clock.SetBaseTime(c.text);
            EXPECT_EQ(clock.GetBaseSec(), c.want);
            // The tick tells whether the text was taken; the base second cannot, as 0 is itself a
            // possible time.
            EXPECT_EQ(clock.GetBaseTickUs() != 0, c.want_ok);
            break;
        }
        case op::frames: {
            if (c.text) clock.SetBaseTime(c.text);
            // Read after SetBaseTime, since the stamps below are offsets from the tick it records.
            const unsigned long long base = clock.GetBaseTickUs();
            // Starts filled and is reused for each frame, to show that GetTimeStr replaces the
            // text rather than appending to it.
            std::string out = "previous content";
            for (const frame_in& f : c.frames) {
                SCOPED_TRACE(f.sequence);
                clock.GetTimeStr(out, base + f.us_after_base, f.sequence);
                EXPECT_EQ(out, f.text);
            }
            break;
        }
        }
        check_logs(log, c);
    }
}

// An invalid base time after a valid one keeps the valid one and the tick it was set at.
TEST(TimeCtx, InvalidBaseTimeKeepsThePreviousOne) {
    qv_time_ctx clock(false);
    clock.SetFps(25);
    clock.SetBaseTime("2024-05-01 12:00:00");
    const unsigned long long tick = clock.GetBaseTickUs();
    clock.SetBaseTime("");
    // Second 60 passes the exact check in the table but not the strict one, so the refusal here
    // follows the strict rule.
    clock.SetBaseTime("2024-05-01 12:00:60");
    EXPECT_EQ(clock.GetBaseSec(), 1714564800);
    EXPECT_EQ(clock.GetBaseTickUs(), tick);
    std::string out;
    // Sequence 0 makes this a whole-second frame, five seconds after the kept base.
    clock.GetTimeStr(out, tick + 5000000, 0);
    EXPECT_EQ(out, "2024-05-01 12:00:05");
}

// Stamps far from the base tick (a host may stamp frames with anything) give some text, never
// undefined arithmetic (the sanitizer build checks).
TEST(TimeCtx, ExtremeStampsStayDefined) {
    // Both ends of the unsigned range and both sides of the point where a signed 64-bit value
    // changes sign.
    const unsigned long long stamps[] = {0ull, ~0ull, 1ull << 63, (1ull << 63) - 1};
    for (bool ms : {false, true}) {
        qv_time_ctx clock(ms);
        clock.SetFps(25);
        clock.SetBaseTime("9999-12-31 23:59:59");
        std::string out;
        for (unsigned long long s : stamps) {
            clock.GetTimeStr(out, s, 0);
            EXPECT_FALSE(out.empty());
            // Sequence 1 takes the in-between path, after sequence 0 took the whole-second one.
            clock.GetTimeStr(out, s, 1);
            EXPECT_FALSE(out.empty());
            (void)clock.CalcDelta(0, s);
            (void)clock.CalcDelta(s, 0);
        }
    }
}

TEST(TimeCtx, CurrentLocalTime) {
    qv_time_ctx clock(false);
    std::string out;
    const std::time_t before = std::time(nullptr);
    clock.GetCurTime(out);
    ASSERT_TRUE(std::regex_match(out, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"))) << out;
    std::tm tm{};
    ASSERT_NE(strptime(out.c_str(), "%Y-%m-%d %H:%M:%S", &tm), nullptr);
    // Lets mktime work out daylight saving itself; the 0 from tm{} would claim standard time and
    // be an hour off in summer.
    tm.tm_isdst = -1;
    // The slack covers a second that rolls over between the two readings.
    EXPECT_LE(std::abs(std::difftime(std::mktime(&tm), before)), 2.0);
}
