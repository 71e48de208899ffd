// SPDX-License-Identifier: MIT
// The overlay component: its operations, the regions installed and updated through Ioctl, the
// frame checks of WriteFrame and the composition of texts, clocks, rectangles and lines, checked
// pixel by pixel against FreeType's own glyphs and hand-worked shapes.
#include "overlay_test_support.h"
#include "support/log_capture.h"
#include "support/nv12_png.h"

#include <qv/media/qv_overlay.h>

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>

using namespace qv::media;
using qv::test::count_differences;
using qv::test::log_capture;
using qv::test::make_frame;
using qv::test::ref_font;
using qv::test::reference_text;

namespace {

constexpr unsigned kFontSize = 24;
const font_yuv_color_s kWhite{235, 128, 128, 1};

t_media_spss_rect text_region(int32_t x, int32_t y, const std::string& text,
                              uint32_t color = 0x00FFFFFF, int32_t type = 0) {
    t_media_spss_rect r;
    r.v_X = x;
    r.v_Y = y;
    r.v_Text = text;
    r.v_Color = color;
    r.v_Type = type;
    return r;
}

t_media_spss_rect shape_region(int32_t type, std::vector<t_media_spss_point> points, uint32_t color) {
    t_media_spss_rect r;
    r.v_Type = type;
    r.v_Points = std::move(points);
    r.v_Color = color;
    return r;
}

// The glyph cache's clock during these tests; rate-limited warnings come once per second of it.
std::atomic<uint64_t> g_clockMs{1000000};
uint64_t ctx_test_clock(unsigned tick_ms) { return g_clockMs.load() / (tick_ms ? tick_ms : 1); }
void next_second() { g_clockMs.fetch_add(1000); }

class OverlayCtx : public ::testing::Test {
protected:
    void SetUp() override {
        qv::media::detail::set_font_cache_clock(&ctx_test_clock);
        qv::test::fresh_font_cache();
        m_spExecutor = std::make_shared<qv_executor>();
        m_spConfig = std::make_shared<qv_overlay_config>(m_spExecutor, kFontSize);
        m_spCtx = std::make_shared<qv_overlay_ctx>(m_spConfig, 7, 0);
        ASSERT_EQ(m_spCtx->Open(), 1);
    }
    void TearDown() override { qv::media::detail::set_font_cache_clock(nullptr); }

    int install(std::vector<t_media_spss_rect> regions) { return m_spCtx->Ioctl(0, &regions); }

    std::shared_ptr<qv_executor> m_spExecutor;
    std::shared_ptr<qv_overlay_config> m_spConfig;
    std::shared_ptr<qv_overlay_ctx> m_spCtx;
};

}  // namespace

TEST_F(OverlayCtx, UnsupportedOperations) {
    log_capture log;
    EXPECT_EQ(m_spCtx->Start(), -1);
    EXPECT_EQ(m_spCtx->Stop(), -1);
    EXPECT_EQ(m_spCtx->Config(nullptr), -1);
    EXPECT_EQ(log.count(300, "Start", "vpss No run here"), 1u);
    EXPECT_EQ(log.count(300, "Stop", "vpss No run here"), 1u);
    EXPECT_EQ(log.count(300, "Config", "vpss config no run to Config"), 1u);
    EXPECT_EQ(m_spCtx->Close(true), 1);
    EXPECT_EQ(m_spCtx->Flush(), 1);
    EXPECT_EQ(m_spCtx->GetId(), 7);
    int dummy = 0;
    EXPECT_EQ(m_spCtx->Ioctl(5, &dummy), -1);
}

TEST_F(OverlayCtx, WithoutAnOverlayConfigurationNothingIsSetUp) {
    auto other = std::make_shared<qv_asio_media_mgr_param>(m_spExecutor);
    auto ctx = std::make_shared<qv_overlay_ctx>(other, 1, 0);
    log_capture log;
    EXPECT_EQ(ctx->Open(), 0);
    std::vector<t_media_spss_rect> regions{text_region(100, 100, "A")};
    EXPECT_EQ(ctx->Ioctl(0, &regions), -1);
    EXPECT_EQ(log.count(300, "Open", "no overlay configuration"), 1u);
    EXPECT_EQ(log.count(300, "Ioctl", "no overlay configuration"), 1u);
    auto frame = make_frame(64, 32);
    EXPECT_EQ(ctx->WriteFrame(frame), -1);
}

TEST_F(OverlayCtx, IoctlCommands) {
    EXPECT_EQ(install({text_region(100, 100, "A"), text_region(100, 500, "B")}), 0);
    EXPECT_EQ(m_spCtx->GetRegions().size(), 2u);

    t_media_spss_update up;
    up.v_Index = 2;  // equal to the number of regions
    EXPECT_EQ(m_spCtx->Ioctl(1, &up), -1);
    up.v_Index = 1;
    up.v_Text = "C";
    EXPECT_EQ(m_spCtx->Ioctl(1, &up), 0);
    EXPECT_EQ(m_spCtx->GetRegions()[1]->GetWString(0, 0), L"C");

    log_capture log;
    EXPECT_EQ(m_spCtx->Ioctl(0, nullptr), -1);
    EXPECT_EQ(m_spCtx->Ioctl(1, nullptr), -1);
    EXPECT_EQ(log.count(300, "Ioctl", "without its argument"), 2u);
    EXPECT_EQ(m_spCtx->GetRegions().size(), 2u);

    EXPECT_EQ(install({}), 0);  // an empty list removes every region
    EXPECT_TRUE(m_spCtx->GetRegions().empty());
    auto frame = make_frame(64, 32);
    const auto before = frame->picture();
    EXPECT_EQ(m_spCtx->WriteFrame(frame), -1);
    EXPECT_EQ(frame->picture(), before);
}

// The new list is built whole before it replaces the old one: invalid UTF-8 anywhere in it
// leaves the installed regions as they were, drawing as before.
TEST_F(OverlayCtx, InvalidUtf8LeavesTheInstalledListAsItWas) {
    ASSERT_EQ(install({text_region(100, 100, "Old"), text_region(100, 500, "List")}), 0);
    const std::vector<std::shared_ptr<qv_overlay_info>> old = m_spCtx->GetRegions();
    auto drawnBefore = make_frame(256, 64);
    ASSERT_EQ(m_spCtx->WriteFrame(drawnBefore), 0);
    for (size_t bad = 0; bad < 3; ++bad) {
        SCOPED_TRACE(bad);
        std::vector<t_media_spss_rect> regions{text_region(100, 100, "A"), text_region(100, 200, "B"),
                                               text_region(100, 300, "C")};
        regions[bad].v_Text = "x\xC3";
        EXPECT_THROW(m_spCtx->Ioctl(0, &regions), std::range_error);
        EXPECT_EQ(m_spCtx->GetRegions(), old);
        auto drawn = make_frame(256, 64);
        EXPECT_EQ(m_spCtx->WriteFrame(drawn), 0);
        EXPECT_EQ(drawn->picture(), drawnBefore->picture());
    }

    t_media_spss_update up;
    up.v_Text = "\xE2\x82";
    EXPECT_THROW(m_spCtx->Ioctl(1, &up), std::range_error);
}

TEST_F(OverlayCtx, RefusedFramesAreLeftUntouched) {
    ASSERT_EQ(install({text_region(100, 100, "AB"), shape_region(4, {{0, 0}, {10, 10}}, 0xFF0000)}), 0);
    struct row {
        const char* name;
        unsigned width, height;  // the record's size
        int length_delta;        // payload m_nLength relative to the size the record needs
        const char* log;
    } rows[] = {
        {"width 0", 0, 32, 0, "invalid frame size 0x32"},
        {"height 0", 64, 0, 0, "invalid frame size 64x0"},
        {"odd width", 63, 32, 0, "invalid frame size 63x32"},
        {"odd height", 64, 31, 0, "invalid frame size 64x31"},
        {"one byte short", 64, 32, -1, "frame 64x32 needs 3072 bytes, payload holds 3071"},
        {"empty payload", 64, 32, -3072, "frame 64x32 needs 3072 bytes, payload holds 0"},
        {"size beyond 32 bits", 65536, 65536, 0, "frame 65536x65536 needs 6442450944 bytes"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        auto frame = make_frame(64, 32);
        frame->m_spInfo->v_Width = r.width;
        frame->m_spInfo->v_Height = r.height;
        frame->m_spFrame->m_nLength = static_cast<uint32_t>(3072 + r.length_delta);
        const auto before = frame->picture();
        next_second();  // refusals are logged at most once per second
        log_capture log;
        EXPECT_EQ(m_spCtx->WriteFrame(frame), -1);
        EXPECT_EQ(frame->picture(), before);
        EXPECT_TRUE(frame->guard_intact());
        EXPECT_EQ(log.count(300, "WriteFrame", r.log), 1u);
    }
    next_second();

    // A length beyond what is allocated does not count.
    auto frame = make_frame(64, 32);
    frame->m_spFrame->m_nSize = 3000;
    frame->m_spFrame->m_nLength = 100000;
    log_capture log;
    EXPECT_EQ(m_spCtx->WriteFrame(frame), -1);
    EXPECT_EQ(log.count(300, "WriteFrame", "needs 3072 bytes, payload holds 3000"), 1u);

    // Missing pieces.
    EXPECT_EQ(m_spCtx->WriteFrame(nullptr), -1);
    auto noInfo = make_frame(64, 32);
    noInfo->m_spInfo.reset();
    EXPECT_EQ(m_spCtx->WriteFrame(noInfo), -1);
    auto noPayload = make_frame(64, 32);
    noPayload->m_spFrame.reset();
    EXPECT_EQ(m_spCtx->WriteFrame(noPayload), -1);
    auto noBuffer = make_frame(64, 32);
    noBuffer->m_spFrame->m_spBuffer.reset();
    next_second();
    EXPECT_EQ(m_spCtx->WriteFrame(noBuffer), -1);
    EXPECT_EQ(log.count(300, "WriteFrame", "frame without record"), 1u);
    // One line per second for the site, counting the refusals since the last line.
    EXPECT_EQ(log.count(300, "WriteFrame", "frame without payload (2 times since the last report)"), 1u);
}

TEST_F(OverlayCtx, NothingIsDrawnBeforeFreeTypeHasStarted) {
    qv::test::fresh_font_cache();  // as in a process where no Open has succeeded
    ASSERT_EQ(install({text_region(100, 100, "AB")}), 0);
    auto frame = make_frame(256, 64);
    const auto before = frame->picture();
    EXPECT_EQ(m_spCtx->WriteFrame(frame), -1);
    EXPECT_EQ(frame->picture(), before);
}

// Texts land where FreeType's own glyphs say, with the fixed colour's luma and chroma or the
// automatic contrast's luma, for NV12 and NV21 frames and positions from either edge.
TEST_F(OverlayCtx, TextsMatchFreeTypeGlyphsPixelByPixel) {
    ref_font font(kFontSize);
    struct row {
        const char* name;
        int32_t x_permille, y_permille;
        uint32_t color;
        uint8_t background;
        uint32_t format;
        int contrast;  // the luma automatic contrast draws, or -1 for the fixed colour
    } rows[] = {
        {"white on grey", 100, 200, 0x00FFFFFF, 128, IMAGE_FRAME_FORMAT_NV12, -1},
        {"red", 101, 211, 0x00FF0000, 60, IMAGE_FRAME_FORMAT_NV12, -1},
        {"from the right and bottom edges", -700, -600, 0x000000FF, 128, IMAGE_FRAME_FORMAT_NV12, -1},
        {"auto over dark", 100, 200, 0xFFFFFFFF, 40, IMAGE_FRAME_FORMAT_NV12, 255},
        {"auto over bright", 100, 200, 0xFFFFFFFF, 200, IMAGE_FRAME_FORMAT_NV12, 0},
        {"fixed colour on NV21", 100, 200, 0x00FF0000, 20, IMAGE_FRAME_FORMAT_NV21, -1},
        {"auto on NV21", 100, 200, 0xFFFFFFFF, 20, IMAGE_FRAME_FORMAT_NV21, 255},
    };
    const unsigned w = 320, h = 96;
    const std::string text = "Hi, jq 7\xC3\xA9!";
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        t_media_spss_rect region = text_region(r.x_permille, r.y_permille, text, r.color);
        ASSERT_EQ(install({region}), 0);
        auto frame = make_frame(w, h, r.background, 128, r.format);
        auto want = frame->picture();
        int x = static_cast<int>(int64_t(w) * r.x_permille / 1000);
        int y = static_cast<int>(int64_t(h) * r.y_permille / 1000);
        if (x < 0) x += w;
        if (y < 0) y += h;
        font_yuv_color_s colour = *m_spCtx->GetRegions()[0]->Getyuv();
        if (r.format == IMAGE_FRAME_FORMAT_NV21) std::swap(colour.u, colour.v);  // Cr first
        ASSERT_TRUE(reference_text(font, want, w, h, x, y, qv_overlay_info::utf8_to_wstring(text),
                                   kFontSize, colour, r.contrast));
        EXPECT_EQ(m_spCtx->WriteFrame(frame), 0);
        std::string first;
        EXPECT_EQ(count_differences(frame->picture(), want, w, h, &first), 0u) << first;
        EXPECT_TRUE(frame->guard_intact());
        EXPECT_NE(frame->picture(), make_frame(w, h, r.background, 128)->picture());  // drew
    }
}

// The clock region draws exactly what a text region with the same time text draws.
TEST_F(OverlayCtx, ClockRegionDrawsItsTimeText) {
    const unsigned w = 640, h = 64;
    for (int32_t type : {1, 2}) {
        SCOPED_TRACE(type);
        ASSERT_EQ(install({text_region(20, 100, "2024-05-01 12:00:00", 0x00FFFF00, type)}), 0);
        const unsigned long long base = m_spCtx->GetRegions()[0]->GetTimeCtx()->GetBaseTickUs();
        const std::string texts[2] = {type == 2 ? "2024-05-01 12:01:00.000" : "2024-05-01 12:01:00",
                                      type == 2 ? "2024-05-01 12:01:00.040" : "2024-05-01 12:01:00"};
        for (unsigned seq = 0; seq < 2; ++seq) {
            auto clock = make_frame(w, h, 30);
            clock->m_spInfo->v_TimeStamp = base + 60000000ull + seq * 40000ull;
            clock->m_spInfo->v_Sequence = seq;
            EXPECT_EQ(m_spCtx->WriteFrame(clock), 0);

            auto ctx = std::make_shared<qv_overlay_ctx>(m_spConfig, 2, 0);
            ASSERT_EQ(ctx->Open(), 1);
            std::vector<t_media_spss_rect> plain{text_region(20, 100, texts[seq], 0x00FFFF00)};
            ASSERT_EQ(ctx->Ioctl(0, &plain), 0);
            auto text = make_frame(w, h, 30);
            EXPECT_EQ(ctx->WriteFrame(text), 0);
            EXPECT_EQ(clock->picture(), text->picture()) << texts[seq];
        }
    }
}

// Rectangles and lines take their colour word as Y, Cr, Cb and come out in that colour in NV12
// (pairs Cb, Cr) and NV21 (pairs Cr, Cb) frames alike, one shape per pair of points; an odd count
// draws nothing. Only shapes: the result is -1.
TEST_F(OverlayCtx, RectanglesAndLinesPixelByPixel) {
    const unsigned w = 32, h = 24;
    const uint32_t color = 0x00805030;  // luma 0x80, Cr 0x50, Cb 0x30
    struct pixel {
        int x, y;
    };
    struct row {
        const char* name;
        int32_t type;
        std::vector<t_media_spss_point> points;
        std::vector<pixel> drawn;  // empty: nothing drawn
    };
    std::vector<pixel> rect_10_10_20_15;
    for (int x = 10; x < 20; ++x) rect_10_10_20_15.push_back({x, 10}), rect_10_10_20_15.push_back({x, 15});
    for (int y = 10; y < 15; ++y) rect_10_10_20_15.push_back({10, y}), rect_10_10_20_15.push_back({20, y});
    std::vector<pixel> two_rects = rect_10_10_20_15;
    for (int x = 1; x < 4; ++x) two_rects.push_back({x, 1}), two_rects.push_back({x, 3});
    for (int y = 1; y < 3; ++y) two_rects.push_back({1, y}), two_rects.push_back({4, y});
    const row rows[] = {
        {"rectangle", 3, {{10, 10}, {20, 15}}, rect_10_10_20_15},
        {"rectangle, corners swapped", 3, {{20, 15}, {10, 10}}, rect_10_10_20_15},
        {"two rectangles from four points", 3, {{10, 10}, {20, 15}, {4, 3}, {1, 1}}, two_rects},
        {"three points draw nothing", 3, {{10, 10}, {20, 15}, {4, 3}}, {}},
        {"line", 4, {{0, 0}, {4, 2}}, {{0, 0}, {1, 0}, {2, 1}, {3, 1}}},
        {"line given backwards", 4, {{4, 2}, {0, 0}}, {{0, 0}, {1, 0}, {2, 1}, {3, 1}}},
        {"vertical line and a second line", 4, {{5, 0}, {5, 3}, {31, 23}, {29, 23}},
         {{5, 0}, {5, 1}, {5, 2}, {29, 23}, {30, 23}}},
        {"line to the frame's corner", 4, {{30, 22}, {32, 24}}, {{30, 22}, {31, 23}}},
        {"one point draws nothing", 4, {{5, 5}}, {}},
    };
    for (uint32_t format : {6u, 7u}) {
        for (const row& r : rows) {
            SCOPED_TRACE(std::string(r.name) + (format == IMAGE_FRAME_FORMAT_NV12 ? " NV12" : " NV21"));
            ASSERT_EQ(install({shape_region(r.type, r.points, color)}), 0);
            auto frame = make_frame(w, h, 16, 128, format);
            auto want = frame->picture();
            for (const pixel& p : r.drawn) {
                want[w * p.y + p.x] = 0x80;
                const size_t pair = w * h + w * (p.y / 2) + (p.x & ~1);
                want[pair] = format == IMAGE_FRAME_FORMAT_NV12 ? 0x30 : 0x50;
                want[pair + 1] = format == IMAGE_FRAME_FORMAT_NV12 ? 0x50 : 0x30;
            }
            EXPECT_EQ(m_spCtx->WriteFrame(frame), -1);
            std::string first;
            EXPECT_EQ(count_differences(frame->picture(), want, w, h, &first), 0u) << first;
        }
    }
}

// The result is that of the last text region drawn; hidden regions count for nothing.
TEST_F(OverlayCtx, ResultOfTheLastTextRegion) {
    const t_media_spss_rect ok = text_region(100, 100, "A");
    const t_media_spss_rect fails = text_region(999, 100, "A");  // would reach the last column
    t_media_spss_rect hiddenFails = fails;
    hiddenFails.v_Hide = true;
    t_media_spss_rect hiddenOk = ok;
    hiddenOk.v_Hide = true;
    const t_media_spss_rect line = shape_region(4, {{0, 0}, {10, 10}}, 0x00FFFFFF);
    struct row {
        const char* name;
        std::vector<t_media_spss_rect> regions;
        int want;
    } rows[] = {
        {"one text", {ok}, 0},
        {"failing then succeeding", {fails, ok}, 0},
        {"succeeding then failing", {ok, fails}, -1},
        {"succeeding then a line", {ok, line}, 0},
        {"only a line", {line}, -1},
        {"a hidden failure after success", {ok, hiddenFails}, 0},
        {"a hidden success after failure", {fails, hiddenOk}, -1},
        {"only hidden", {hiddenOk}, -1},
        {"empty text", {text_region(100, 100, "")}, -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(install(r.regions), 0);
        auto frame = make_frame(256, 64);
        EXPECT_EQ(m_spCtx->WriteFrame(frame), r.want);
    }

    // A hidden region draws nothing; showing it again through an update draws it.
    ASSERT_EQ(install({hiddenOk}), 0);
    auto frame = make_frame(256, 64);
    const auto before = frame->picture();
    EXPECT_EQ(m_spCtx->WriteFrame(frame), -1);
    EXPECT_EQ(frame->picture(), before);
    t_media_spss_update show;
    show.v_Text = "A";
    ASSERT_EQ(m_spCtx->Ioctl(1, &show), 0);
    EXPECT_EQ(m_spCtx->WriteFrame(frame), 0);
    EXPECT_NE(frame->picture(), before);
}

// Texts at the edges: a pen on column or row 0 draws nothing, a text running out of the picture
// stops at the glyph that would reach the last column.
TEST_F(OverlayCtx, TextAtTheEdges) {
    ref_font font(kFontSize);
    struct row {
        const char* name;
        unsigned w, h;
        int32_t x, y;
        const wchar_t* text;
        bool drawn;  // anything drawn
        int want;
    } rows[] = {
        {"x 0", 200, 48, 0, 100, L"ABCDEFGH", false, -1},
        {"y 0", 200, 48, 100, 0, L"ABCDEFGH", false, -1},
        {"-1000 per mille is column 0", 200, 48, -1000, 100, L"ABCDEFGH", false, -1},
        {"1000 per mille is the width", 200, 48, 1000, 100, L"ABCDEFGH", false, -1},
        {"-10 per mille: too close to the right edge for A", 200, 48, -10, 100, L"A", false, -1},
        {"-10 per mille starts 1 % left of the right edge", 1280, 48, -10, 100, L"l", true, 0},
        {"runs past the right edge", 200, 48, 600, 100, L"ABCDEFGH", true, -1},
        {"too low for the glyphs", 200, 48, 100, 900, L"ABCDEFGH", false, -1},
        {"the centre rule on a small picture", 200, 48, 1, 1, L"ABCDEFGH", true, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string utf8;
        for (const wchar_t* c = r.text; *c; ++c) utf8.push_back(static_cast<char>(*c));
        ASSERT_EQ(install({text_region(r.x, r.y, utf8)}), 0);
        auto frame = make_frame(r.w, r.h);
        const auto before = frame->picture();
        EXPECT_EQ(m_spCtx->WriteFrame(frame), r.want);
        EXPECT_EQ(frame->picture() != before, r.drawn);
        EXPECT_TRUE(frame->guard_intact());
        if (r.drawn) {
            // What was drawn is the beginning of the text, glyph for glyph.
            auto want = before;
            int x = r.x == 1 ? int(r.w / 2) - 60 : int(int64_t(r.w) * r.x / 1000);
            int y = r.y == 1 ? int(r.h / 2) - 12 : int(int64_t(r.h) * r.y / 1000);
            if (x < 0) x += r.w;
            if (y < 0) y += r.h;
            EXPECT_EQ(reference_text(font, want, r.w, r.h, x, y, r.text, kFontSize, kWhite),
                      r.want == 0);
            std::string first;
            EXPECT_EQ(count_differences(frame->picture(), want, r.w, r.h, &first), 0u) << first;
        }
    }
}

// Region records from users cannot make the overlay touch anything outside the picture (the
// sanitizer build checks the reads; the guard zone behind the picture checks the writes).
TEST_F(OverlayCtx, HostileRecordsStayInsideThePicture) {
    const std::vector<t_media_spss_point> wild = {
        {INT_MIN, INT_MIN}, {INT_MAX, INT_MAX}, {-1, 0}, {0, -1}, {64, 32}, {63, 31}, {64, 0},
        {0, 32}, {65, 10}, {10, 33}, {0, 0}, {64, 31}, {63, 32}, {INT_MAX, 0}, {0, INT_MIN}};
    std::vector<t_media_spss_rect> regions;
    for (int32_t x : {INT_MIN, -1001, -1000, -999, -1, 0, 1, 2, 999, 1000, 1001, INT_MAX}) {
        for (int32_t y : {INT_MIN, -1001, -999, -1, 0, 1, 2, 500, 999, 1001, INT_MAX}) {
            regions.push_back(text_region(x, y, "Wj\xC3\xA9|", 0x00FFFFFF));
            regions.push_back(text_region(x, y, "gW", 0xFFFFFFFF));
        }
    }
    regions.push_back(shape_region(3, wild, 0x00FFFFFF));
    regions.push_back(shape_region(4, wild, 0x00FFFFFF));
    std::vector<t_media_spss_point> pairs;
    for (const auto& a : wild) {
        for (const auto& b : wild) pairs.push_back(a), pairs.push_back(b);
    }
    regions.push_back(shape_region(3, pairs, 0x00123456));
    regions.push_back(shape_region(4, pairs, 0x00654321));
    ASSERT_EQ(install(regions), 0);

    log_capture quiet;  // the refusals log; the point here is what they do not touch
    for (auto size : {std::pair<unsigned, unsigned>{64, 32}, {2, 2}, {4, 64}, {320, 2}}) {
        SCOPED_TRACE(std::to_string(size.first) + "x" + std::to_string(size.second));
        for (uint32_t format : {6u, 7u, 0u}) {
            // With a guard zone (checks writes in every build) and without one (the sanitizer
            // build then sees any access past the picture).
            auto guarded = make_frame(size.first, size.second, 128, 128, format);
            (void)m_spCtx->WriteFrame(guarded);
            EXPECT_TRUE(guarded->guard_intact());
            auto exact = std::make_shared<qv::test::nv12_frame>(size.first, size.second, 128, 128,
                                                                format, 0);
            (void)m_spCtx->WriteFrame(exact);
        }
    }
}

TEST_F(OverlayCtx, ContrastMemoryIsEmptiedPastFiveHundredChoices) {
    // 12 rows of 45 glyphs with automatic contrast: 540 glyph origins in one frame.
    std::vector<t_media_spss_rect> many;
    for (int row = 0; row < 12; ++row) {
        many.push_back(text_region(2, 2 + row * 83, std::string(45, 'l'), 0xFFFFFFFF));
    }
    ASSERT_EQ(install(many), 0);
    auto big = make_frame(1280, 720, 128);
    EXPECT_EQ(m_spCtx->WriteFrame(big), 0);
    const size_t choices = m_spCtx->GetLumaChoiceCount();
    EXPECT_GT(choices, 500u);

    ASSERT_EQ(install({text_region(500, 500, "A", 0xFFFFFFFF)}), 0);
    auto frame = make_frame(1280, 720, 128);
    EXPECT_EQ(m_spCtx->WriteFrame(frame), 0);
    EXPECT_EQ(m_spCtx->GetLumaChoiceCount(), 1u);  // emptied first, then one new choice
}

// Over mid-grey the text keeps the last clear choice made at the same place.
TEST_F(OverlayCtx, ContrastMemoryAcrossFrames) {
    ref_font font(kFontSize);
    const unsigned w = 128, h = 48;
    ASSERT_EQ(install({text_region(100, 100, "Q", 0xFFFFFFFF)}), 0);
    const uint8_t backgrounds[] = {128, 40, 128, 200, 128};
    const int drawn[] = {0, 255, 255, 0, 0};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        auto frame = make_frame(w, h, backgrounds[i]);
        auto want = frame->picture();
        reference_text(font, want, w, h, 12, 4, L"Q", kFontSize, kWhite, drawn[i]);
        EXPECT_EQ(m_spCtx->WriteFrame(frame), 0);
        EXPECT_EQ(frame->picture(), want);
    }
}

// The glyph failure report runs on every WriteFrame, refused frames included: the first call
// after a failure records the second, the report comes more than 10 seconds later.
TEST_F(OverlayCtx, GlyphFailureReport) {
    static uint64_t seconds = 100;
    qv::media::detail::set_font_cache_clock(
        [](unsigned tick_ms) -> uint64_t { return tick_ms == 1000 ? seconds : seconds * 100; });
    ASSERT_EQ(install({text_region(100, 100, "A\xEE\x80\x80")}), 0);  // U+E000: not in the font
    log_capture log;
    auto frame = make_frame(256, 64);
    EXPECT_EQ(m_spCtx->WriteFrame(frame), -1);  // the failure is counted, the second recorded
    seconds = 110;
    EXPECT_EQ(m_spCtx->WriteFrame(nullptr), -1);
    EXPECT_EQ(log.count(300, "WriteFrame", "FT ERROR Count"), 0u);
    seconds = 111;
    EXPECT_EQ(m_spCtx->WriteFrame(nullptr), -1);
    EXPECT_EQ(log.count(300, "WriteFrame", "FT ERROR Count 1"), 1u);
    EXPECT_EQ(m_spCtx->WriteFrame(nullptr), -1);
    EXPECT_EQ(log.count(300, "WriteFrame", "FT ERROR Count"), 1u);
}

// For a person to look at: a 1280x720 frame with every kind of region, written as PNG beside
// the tests (overlay_demo.png).
TEST_F(OverlayCtx, WritesADrawnFrameAsPng) {
    t_media_spss_rect clock = text_region(20, 40, "2024-05-01 12:00:00", 0x00FFFF00, 2);
    ASSERT_EQ(install({text_region(20, 120, "Front door \xE2\x80\x93 camera 1", 0x00FFFFFF),
                       text_region(-400, -100, "Automatic contrast", 0xFFFFFFFF), clock,
                       shape_region(3, {{600, 300}, {900, 500}}, 0x00EB8080),
                       shape_region(4, {{600, 300}, {900, 500}, {600, 500}, {900, 300}}, 0x0051F05A)}),
              0);
    auto frame = make_frame(1280, 720, 16);
    for (unsigned y = 0; y < 720; ++y) {  // a luma ramp, so that both contrast choices show
        std::memset(frame->data() + 1280 * y + 640, static_cast<int>(16 + y * 219 / 719), 640);
    }
    frame->m_spInfo->v_TimeStamp = m_spCtx->GetRegions()[2]->GetTimeCtx()->GetBaseTickUs() + 1234567;
    frame->m_spInfo->v_Sequence = 0;
    EXPECT_EQ(m_spCtx->WriteFrame(frame), 0);  // the clock, the last text region, was drawn
    const std::string path = std::string(QV_TEST_BINARY_DIR) + "/overlay_demo.png";
    EXPECT_TRUE(qv::test::write_nv12_png(path, frame->data(), 1280, 720));
}
