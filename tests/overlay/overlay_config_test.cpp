// SPDX-License-Identifier: MIT
// The overlay's parameter object and regions: positions in pixels, colours, kinds, updates and
// the UTF-8 decoding of their texts.
#include "overlay/font_cache_internal.h"
#include "support/log_capture.h"

#include <qv/media/qv_overlay_config.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace qv::media;
using qv::test::log_capture;

namespace {

// Visibility and points keep the record's defaults; tests that need them set them through an
// update.
t_media_spss_rect make_rect(int32_t type, int32_t x, int32_t y, std::string text = "",
                            uint32_t color = 0x00FFFFFF) {
    t_media_spss_rect r;
    r.v_Type = type;
    r.v_X = x;
    r.v_Y = y;
    r.v_Text = std::move(text);
    r.v_Color = color;
    return r;
}

}  // namespace

TEST(OverlayConfig, FrameRateDefaultsTo25) {
    auto ex = std::make_shared<qv_executor>();
    // Without a third argument the frame rate falls back to 25; `b` below shows that a given rate
    // is kept.
    qv_overlay_config a(ex, 24);
    EXPECT_EQ(a.m_nFontSize, 24u);
    EXPECT_EQ(a.m_nFps, 25u);
    EXPECT_EQ(a.m_spExecutor, ex);
    qv_overlay_config b(ex, 32, 30);
    EXPECT_EQ(b.m_nFontSize, 32u);
    EXPECT_EQ(b.m_nFps, 30u);
}

// Moved forward by hand in PositionInPixels and never set back, so time does not run backwards
// from one row to the next.
uint64_t g_seconds = 1000;
// Converts the seconds into ticks of the length asked for: 1000 s are 1000 ticks of 1000 ms or
// 100000 ticks of 10 ms. A tick length of 0 counts as 1 ms, which avoids a division by zero.
uint64_t seconds_clock(unsigned tick_ms) { return g_seconds * 1000 / (tick_ms ? tick_ms : 1); }

// Positions are thousandths of the picture's size: 500 of 1280 gives 640, and -10 of 1920 gives
// -19.2, cut to -19. The value 1 is special and means half the size less 60 across or 12 down:
// 1280 / 2 - 60 = 580 and 720 / 2 - 12 = 348. Values beyond 1000 either way are logged and come
// back unscaled.
TEST(OverlayRegion, PositionInPixels) {
    qv::media::detail::set_font_cache_clock(&seconds_clock);
    struct row {
        int32_t x_permille, y_permille;
        unsigned width, height;
        int32_t want_x, want_y;
        const char* log;  // the "invalid param" line expected, or null
    } rows[] = {
        {500, 500, 1280, 720, 640, 360, nullptr},
        {-250, -250, 1280, 720, -320, -180, nullptr},  // drawn from column 960, row 540
        {1, 1, 1280, 720, 580, 348, nullptr},          // the centre rule
        {1, 1, 100, 20, -10, -2, nullptr},             // centre of a small picture: negative
        {1000, 1000, 1280, 720, 1280, 720, nullptr},   // the picture's size: never drawn
        {-1000, -1000, 1280, 720, -1280, -720, nullptr},
        {0, 0, 1920, 1080, 0, 0, nullptr},
        {333, -333, 1001, 1001, 333, -333, nullptr},   // truncated toward zero
        {-10, 999, 1920, 1080, -19, 1078, nullptr},
        {1001, 0, 1280, 720, 1001, 0, "t_media_spss_rect invalid param v_X 1001"},
        {-1001, 0, 1280, 720, -1001, 0, "t_media_spss_rect invalid param v_X -1001"},
        {0, 5000, 1280, 720, 0, 5000, "t_media_spss_rect invalid param v_Y 5000"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.x_permille) + "," + std::to_string(r.y_permille) + " on " +
                     std::to_string(r.width) + "x" + std::to_string(r.height));
        auto rect = make_rect(0, r.x_permille, r.y_permille, "A");
        qv_overlay_info region(&rect, 25);
        // Steps past the one-second log limit, so that a warning from the row before cannot hold
        // back this row's first line.
        g_seconds += 10;
        // Starts after the region is built, so the line counts below cover the GetConfig calls
        // alone.
        log_capture log;
        // Three frames: the position is recomputed on every frame; an invalid one is logged at
        // most once per second, the next line counting the frames since the last.
        for (int frame = 0; frame < 3; ++frame) {
            // Frame 0 logs, frame 1 falls in the same second and is held back, and frame 2 logs
            // again a second later, which makes two lines for three frames.
            if (frame == 2) ++g_seconds;
            const t_media_spss_rect* px = region.GetConfig(r.width, r.height);
            EXPECT_EQ(px->v_X, r.want_x);
            EXPECT_EQ(px->v_Y, r.want_y);
        }
        EXPECT_EQ(log.lines().size(), r.log ? 2u : 0u);
        if (r.log) {
            // Both lines match here, because the second one holds the same text followed by its
            // repeat count. That count is 2: the held-back frame 1 and frame 2 itself.
            EXPECT_EQ(log.count(300, "GetConfig", r.log), 2u);
            EXPECT_EQ(log.count(300, "GetConfig", std::string(r.log) + " (2 times since the last report)"), 1u);
        }
    }
    qv::media::detail::set_font_cache_clock(nullptr);
}

// The region must keep its per-mille position and not overwrite it with the pixel result.
// Otherwise the 960 from the first call would be scaled again, and the second would give 960 *
// 1280 / 1000 = 1228 instead of 640.
TEST(OverlayRegion, PositionFollowsThePictureSize) {
    auto rect = make_rect(0, 500, -500, "A");
    qv_overlay_info region(&rect, 25);
    EXPECT_EQ(region.GetConfig(1920, 1080)->v_X, 960);
    EXPECT_EQ(region.GetConfig(1280, 720)->v_X, 640);
    EXPECT_EQ(region.GetConfig(1280, 720)->v_Y, -360);
}

// RGB becomes BT.601 studio range, rounded to nearest: grey 0x80 has luma 16 + 128 * 219 / 255 =
// 125.9, so 126. Automatic contrast needs the whole word 0xFFFFFFFF; it clears `valid` but still
// fills in white's values.
TEST(OverlayRegion, TextColour) {
    struct row {
        uint32_t color;
        uint8_t y, u, v, valid;
    } rows[] = {
        {0x00FFFFFF, 235, 128, 128, 1}, {0x00000000, 16, 128, 128, 1},
        {0x00FF0000, 82, 90, 240, 1},   {0x0000FF00, 144, 54, 34, 1},
        {0x000000FF, 41, 240, 110, 1},  {0x00808080, 126, 128, 128, 1},
        {0xFFFFFFFF, 235, 128, 128, 0},  // automatic contrast
        {0xFF000000, 16, 128, 128, 1},   // the top byte is not read
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.color);
        for (int32_t type : {0, 1, 3}) {  // computed for every kind
            auto rect = make_rect(type, 0, 0, "", r.color);
            qv_overlay_info region(&rect, 25);
            const font_yuv_color_s* c = region.Getyuv();
            EXPECT_EQ(c->y, r.y);
            EXPECT_EQ(c->u, r.u);
            EXPECT_EQ(c->v, r.v);
            EXPECT_EQ(c->valid, r.valid);
        }
    }
}

// Types 1 and 2 are clocks, and 2 adds milliseconds. The other values, including the unknown -7,
// get no time context and return their text as it is, without a warning.
TEST(OverlayRegion, KindsAndTheirText) {
    struct row {
        int32_t type;
        bool clock, millisecond;
    } rows[] = {{0, false, false}, {1, true, false}, {2, true, true},
                {3, false, false}, {4, false, false}, {-7, false, false}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.type);
        auto rect = make_rect(r.type, 10, 10, "AB");
        log_capture log;
        qv_overlay_info region(&rect, 25);
        // An assertion that ends the test, because the clock branch dereferences the context.
        ASSERT_EQ(region.GetTimeCtx() != nullptr, r.clock);
        if (r.clock) {
            // "AB" is no time: logged, the base stays zero, the text is the clock's.
            EXPECT_EQ(log.count(300, "SetBaseTime", "Invalid TIME"), 1u);
            EXPECT_EQ(region.GetTimeCtx()->IsMillisecond(), r.millisecond);
            EXPECT_EQ(region.GetTimeCtx()->GetFps(), 25u);
            EXPECT_EQ(region.GetWString(0, 0),
                      r.millisecond ? L"1970-01-01 00:00:00.000" : L"1970-01-01 00:00:00");
        } else {
            EXPECT_TRUE(log.lines().empty());
            EXPECT_EQ(region.GetWString(0, 0), L"AB");
        }
        EXPECT_TRUE(region.IsShow());
    }
}

// The text is read as UTC, so the expected second does not depend on the machine's time zone.
// Frame timestamps are microseconds on the same scale as the base tick.
TEST(OverlayRegion, ClockTextFollowsTheFrames) {
    auto rect = make_rect(2, 0, 0, "2024-05-01 12:00:00");
    qv_overlay_info region(&rect, 25);
    const unsigned long long base = region.GetTimeCtx()->GetBaseTickUs();
    EXPECT_EQ(region.GetTimeCtx()->GetBaseSec(), 1714564800);
    EXPECT_EQ(region.GetWString(base + 60000000, 0), L"2024-05-01 12:01:00.000");
    // One frame later at 25 fps: 40000 microseconds more and sequence 1 agree on .040.
    EXPECT_EQ(region.GetWString(base + 60040000, 1), L"2024-05-01 12:01:00.040");
}

// The constructor does not try to parse an empty time, so there is no warning. Update behaves
// differently, see ClockUpdateSetsTheBaseTimeEvenWhenEmpty.
TEST(OverlayRegion, ClockWithEmptyTextStartsAtZeroSilently) {
    auto rect = make_rect(1, 0, 0, "");
    log_capture log;
    qv_overlay_info region(&rect, 25);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(region.GetTimeCtx()->GetBaseSec(), 0);
    EXPECT_EQ(region.GetTimeCtx()->GetBaseTickUs(), 0u);
}

TEST(OverlayRegion, ClockFrameRateOutOfRangeLogsAtEveryUpdate) {
    auto rect = make_rect(1, 0, 0, "2024-05-01 12:00:00");
    // Must exist before the region, since the constructor already logs the first of the three
    // warnings.
    log_capture log;
    qv_overlay_info region(&rect, 60);
    EXPECT_EQ(log.count(300, "SetFps", "Invalid FPS 60. Set to Default 25"), 1u);
    t_media_spss_update up;
    up.v_Text = "2024-06-01 00:00:00";
    region.Update(&up);
    region.Update(&up);
    // One line from the constructor and one from each update. The region applies the rejected 60
    // again each time, and this warning has no once-per-second limit.
    EXPECT_EQ(log.count(300, "SetFps", "Invalid FPS 60. Set to Default 25"), 3u);
    EXPECT_EQ(region.GetTimeCtx()->GetFps(), 25u);
}

// An update is not a patch: hidden flag, text and points are all replaced, even by fields the
// caller left at their defaults.
TEST(OverlayRegion, UpdateReplacesTextPointsAndVisibility) {
    auto rect = make_rect(0, 100, 100, "AB");
    qv_overlay_info region(&rect, 25);
    t_media_spss_update up;
    up.v_Hide = true;
    up.v_Text = "xyz";
    up.v_Points = {{1, 2}, {3, 4}};
    region.Update(&up);
    EXPECT_FALSE(region.IsShow());
    EXPECT_EQ(region.GetWString(0, 0), L"xyz");
    // On a 1000 x 1000 picture per mille equals pixels, so the 100 checked below is the position
    // given at the start.
    const t_media_spss_rect* r = region.GetConfig(1000, 1000);
    EXPECT_EQ(r->v_Text, "xyz");
    ASSERT_EQ(r->v_Points.size(), 2u);
    EXPECT_EQ(r->v_Points[1].v_X, 3);
    EXPECT_EQ(r->v_X, 100);  // position, kind and colour stay
    EXPECT_EQ(r->v_Type, 0);
    EXPECT_EQ(region.Getyuv()->y, 235);

    // A default update has the hidden flag off, so it shows the region again as well as clearing
    // its text.
    up = t_media_spss_update{};
    region.Update(&up);  // an empty text empties the region's text
    EXPECT_TRUE(region.IsShow());
    EXPECT_TRUE(region.GetWString(0, 0).empty());
}

TEST(OverlayRegion, ClockUpdateSetsTheBaseTimeEvenWhenEmpty) {
    auto rect = make_rect(2, 0, 0, "2024-05-01 12:00:00");
    qv_overlay_info region(&rect, 25);
    t_media_spss_update up;
    up.v_Text = "2025-01-01 00:00:00";
    region.Update(&up);
    EXPECT_EQ(region.GetTimeCtx()->GetBaseSec(), 1735689600);
    log_capture log;
    // Unlike in the constructor, an empty text is parsed here and refused with a warning; the base
    // time set by the update before stays in force.
    up.v_Text.clear();
    region.Update(&up);
    EXPECT_EQ(log.count(300, "SetBaseTime", "Invalid TIME"), 1u);
    EXPECT_EQ(region.GetTimeCtx()->GetBaseSec(), 1735689600);
}

// The text ends in a lead byte with no continuation byte. The decoder's exception leaves the
// constructor, so no region comes into being.
TEST(OverlayRegion, InvalidUtf8ReachesTheCaller) {
    auto bad = make_rect(0, 0, 0, "ok\xC3");
    try {
        qv_overlay_info region(&bad, 25);
        FAIL() << "no exception";
    } catch (const std::range_error& e) {
        EXPECT_STREQ(e.what(), "wstring_convert::from_bytes");
    }

    // From Update: text and points are stored, the hidden flag is not changed.
    auto rect = make_rect(0, 0, 0, "AB");
    qv_overlay_info region(&rect, 25);
    t_media_spss_update up;
    up.v_Hide = true;
    up.v_Text = "\xFF";
    up.v_Points = {{5, 6}};
    // Update stores text and points, then decodes, and sets the hidden flag last. A throw in the
    // middle leaves the region partly updated, and the checks below pin that order.
    EXPECT_THROW(region.Update(&up), std::range_error);
    EXPECT_TRUE(region.IsShow());
    EXPECT_EQ(region.GetConfig(10, 10)->v_Text, "\xFF");
    EXPECT_EQ(region.GetConfig(10, 10)->v_Points.size(), 1u);
}

// Expected strings hold one wchar_t per code point, which needs a 32-bit wchar_t for U+1F600. For
// example E2 82 AC gives 0x2000 + 0x80 + 0x2C = 0x20AC, while F4 90 80 80 would be 0x110000, one
// past the limit.
TEST(Utf8, DecodesCodePointsAndRefusesWhatIsNotUtf8) {
    struct row {
        const char* name;
        // A std::string and not a char pointer, so that a NUL inside the input counts as data.
        std::string bytes;
        std::wstring want;  // ignored when `valid` is false
        bool valid;
    } rows[] = {
        {"ASCII", "AB", L"AB", true},
        {"empty", "", L"", true},
        {"two bytes", "\xC3\xA9", std::wstring(1, wchar_t(0xE9)), true},
        {"three bytes", "\xE2\x82\xAC", std::wstring(1, wchar_t(0x20AC)), true},
        {"four bytes", "\xF0\x9F\x98\x80", std::wstring(1, wchar_t(0x1F600)), true},
        {"byte order mark is a character", "\xEF\xBB\xBFX", std::wstring{wchar_t(0xFEFF), L'X'}, true},
        {"largest code point", "\xF4\x8F\xBF\xBF", std::wstring(1, wchar_t(0x10FFFF)), true},
        {"embedded NUL", std::string("a\0b", 3), std::wstring(L"a\0b", 3), true},
        {"past U+10FFFF", "\xF4\x90\x80\x80", L"", false},
        {"overlong two bytes", "\xC0\x80", L"", false},
        {"overlong three bytes", "\xE0\x80\x80", L"", false},
        {"overlong four bytes", "\xF0\x80\x80\x80", L"", false},
        {"surrogate", "\xED\xA0\x80", L"", false},
        {"truncated at the end", "ab\xE2\x82", L"", false},
        {"lead byte then ASCII", "\xE2" "AB", L"", false},
        {"stray continuation byte", "\x80", L"", false},
        {"FF", "\xFF", L"", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.valid) {
            EXPECT_EQ(qv_overlay_info::utf8_to_wstring(r.bytes), r.want);
        } else {
            // Bad input is refused as a whole: "ab" followed by a cut-off sequence throws and does
            // not return the good beginning.
            EXPECT_THROW(qv_overlay_info::utf8_to_wstring(r.bytes), std::range_error);
        }
    }
}
