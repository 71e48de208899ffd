// SPDX-License-Identifier: MIT
// The smooth style's shaped text: glyphs and positions against HarfBuzz's own shaper (hb-shape),
// pictures against a FreeType rendering of those glyphs, bidirectional order, font fallback,
// colour emoji, the shaping cache and bad input.
#include "overlay_test_support.h"
#include "shaping_reference.h"
#include "support/log_capture.h"

#include "overlay/font_cache_internal.h"
#include "overlay/text_shaper.h"

#include <qv/media/qv_overlay.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace {

using namespace qv::media;
using qv::test::make_frame;
using qv::test::shaped_ref_glyph;

const std::string kNoto = "/usr/share/fonts/truetype/noto/";
const std::string kLatin = QV_TEST_FONT_FILE;  // DejaVu Sans: kerning and an "ffi" ligature
const std::string kNotoSans = kNoto + "NotoSans-Regular.ttf";
const std::string kArabic = kNoto + "NotoSansArabic-Regular.ttf";
const std::string kHebrew = kNoto + "NotoSansHebrew-Regular.ttf";
const std::string kDevanagari = kNoto + "NotoSansDevanagari-Regular.ttf";
const std::string kThai = "/usr/share/fonts/truetype/tlwg/Loma.ttf";
const std::string kCjk = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc";
const std::string kEmoji = kNoto + "NotoColorEmoji.ttf";

std::atomic<uint64_t> g_clockMs{1000000};
uint64_t shaping_clock(unsigned tick_ms) { return g_clockMs.load() / (tick_ms ? tick_ms : 1); }

std::string utf8(const std::u32string& text) {
    std::string out;
    for (char32_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

t_media_spss_rect smooth_text(int32_t x, int32_t y, const std::string& text, uint32_t color, int32_t type = 0) {
    t_media_spss_rect r;
    r.v_X = x;
    r.v_Y = y;
    r.v_Type = type;
    r.v_Text = text;
    r.v_Color = color;
    r.v_Style = TEXT_STYLE_SMOOTH;
    return r;
}

class OverlayShaping : public ::testing::Test {
protected:
    void SetUp() override {
        detail::set_font_cache_clock(&shaping_clock);
        qv::test::fresh_font_cache();
        m_spExecutor = std::make_shared<qv_executor>();
    }
    void TearDown() override {
        detail::reset_font_cache();
        detail::set_font_cache_clock(nullptr);
    }
    // An overlay component drawing with `fonts` (the first the primary, the rest its fallbacks).
    std::shared_ptr<qv_overlay_ctx> open(const std::vector<std::string>& fonts, unsigned size) {
        auto config = std::make_shared<qv_overlay_config>(m_spExecutor, size);
        config->m_strFontFile = fonts.front();
        config->m_vecFallbackFontFiles.assign(fonts.begin() + 1, fonts.end());
        auto ctx = std::make_shared<qv_overlay_ctx>(config, 1, 0);
        EXPECT_EQ(ctx->Open(), 1);
        return ctx;
    }
    static void install(qv_overlay_ctx& ctx, std::vector<t_media_spss_rect> regions) {
        ASSERT_EQ(ctx.Ioctl(0, &regions), 0);
    }
    std::shared_ptr<qv_executor> m_spExecutor;
};

// For each script, the glyphs the overlay draws (face, glyph index, 26.6 position) are those
// hb-shape gives for the same fonts and size, run by run in visual order, and the drawn picture
// is FreeType's rendering of those glyphs, blended by the smooth style's formula.
TEST_F(OverlayShaping, GlyphsAndPicturesEqualTheReferenceShaper) {
    const unsigned size = 32, w = 640, h = 96;
    struct shaping_case {
        const char* name;
        std::vector<std::string> fonts;
        std::u32string text;
        std::vector<qv::test::ref_run> visual;  // the runs in visual order, as hb-shape is given them
    } cases[] = {
        {"Arabic: joined forms, right to left", {kArabic}, U"مرحبا بالعالم", {{0, "rtl", "Arab", U"مرحبا بالعالم"}}},
        // Digits from the fallback font (the Hebrew font has none), left to right inside the
        // right-to-left line, so they come first.
        {"Hebrew with digits", {kHebrew, kLatin}, U"מצלמה 12",
         {{1, "ltr", "Hebr", U"12"}, {0, "rtl", "Hebr", U"מצלמה "}}},
        {"Devanagari: conjuncts, a reordered vowel sign", {kDevanagari}, U"नमस्ते दुनिया",
         {{0, "ltr", "Deva", U"नमस्ते दुनिया"}}},
        {"Thai: marks above and below", {kThai}, U"สวัสดีครับ ผู้ใหญ่", {{0, "ltr", "Thai", U"สวัสดีครับ ผู้ใหญ่"}}},
        {"Latin: kerning and ligatures", {kLatin}, U"office fjord AVATAR", {{0, "ltr", "Latn", U"office fjord AVATAR"}}},
        // Each script from the first font that has it: Latin from the primary, CJK from the
        // second, Arabic from the third; the Arabic run right to left at the end of a
        // left-to-right line.
        {"Latin, CJK and Arabic from three fonts", {kNotoSans, kCjk, kArabic}, U"Cam 1 北京 مرحبا",
         {{0, "ltr", "Latn", U"Cam 1 "}, {1, "ltr", "Hani", U"北京 "}, {2, "rtl", "Arab", U"مرحبا"}}},
    };
    for (const shaping_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<shaped_ref_glyph> want;
        long pen = 0;
        for (const auto& run : c.visual) qv::test::hb_shape_run(c.fonts.at(run.font), run.font, size, run, &pen, want);

        // What the overlay lays out.
        std::vector<std::shared_ptr<qv_font_face>> faces;
        for (const std::string& f : c.fonts) {
            faces.push_back(qv_font_cache::OpenFace(f, size));
            ASSERT_TRUE(faces.back()) << f;
        }
        const std::wstring text(c.text.begin(), c.text.end());
        detail::shaped_text shaped;
        detail::shape_text(faces, text, false, shaped);
        EXPECT_TRUE(shaped.v_Complete);
        std::vector<shaped_ref_glyph> got;
        for (const auto& g : shaped.v_Glyphs) got.push_back({g.v_Face, g.v_Index, static_cast<long>(g.v_X), static_cast<long>(g.v_Y)});
        EXPECT_EQ(got, want);
        EXPECT_EQ(shaped.v_Advance, pen);

        // What it draws.
        auto ctx = open(c.fonts, size);
        install(*ctx, {smooth_text(50, 100, utf8(c.text), 0x00FFC000)});
        auto frame = make_frame(w, h, 90, 128);
        auto expected = frame->picture();
        qv::test::smooth_reference ref(c.fonts, size);
        ref.draw(expected, w, h, static_cast<int>(w * 50 / 1000), static_cast<int>(h * 100 / 1000), want, *ctx->GetRegions()[0]->Getyuv(), false, 0);
        EXPECT_EQ(ctx->WriteFrame(frame), 0);
        std::string first;
        EXPECT_EQ(qv::test::count_differences(frame->picture(), expected, w, h, &first), 0u) << first;
        EXPECT_TRUE(frame->guard_intact());
    }
}

// A colour emoji from the fallback list is drawn in its colours at the region's size: chroma
// leaves neutral where the emoji is (white text over grey leaves it neutral everywhere else),
// and the glyph is cached like the others. The primary font's own monochrome forms (DejaVu Sans
// has both) give way to the colour font, for a pictograph and for a character that U+FE0F asks
// to show as emoji; the spaces and the text after them come from the text font again.
TEST_F(OverlayShaping, ColourEmojiIsDrawnInColourAtTheRegionsSize) {
    const unsigned size = 32, w = 320, h = 64;
    auto ctx = open({kLatin, kEmoji}, size);
    for (uint32_t format : {IMAGE_FRAME_FORMAT_NV12, IMAGE_FRAME_FORMAT_NV21}) {
        SCOPED_TRACE(format);
        install(*ctx, {smooth_text(50, 100, utf8(U"Hi \U0001F600"), 0x00FFFFFF)});
        auto frame = make_frame(w, h, 128, 128, format);
        ASSERT_EQ(ctx->WriteFrame(frame), 0);
        // The heart (U+2764 U+FE0F) in red (Cr well above neutral), and "ok" drawn after it.
        install(*ctx, {smooth_text(50, 100, utf8(U"\u2764\uFE0F ok"), 0x00FFFFFF)});
        auto heart = make_frame(w, h, 128, 128, format);
        ASSERT_EQ(ctx->WriteFrame(heart), 0);
        unsigned red = 0, inkRight = 0;
        const unsigned cr = format == IMAGE_FRAME_FORMAT_NV21 ? 0 : 1;
        for (unsigned i = 0; i < w * h / 2; i += 2) red += heart->data()[w * h + i + cr] > 180;
        for (unsigned r = 0; r < h; ++r) {
            for (unsigned x = 16 + 2 * size; x < w; ++x) inkRight += heart->data()[r * w + x] > 200;
        }
        EXPECT_GT(red, 20u);
        EXPECT_GT(inkRight, 30u);
        const uint8_t* uv = frame->data() + w * h;
        unsigned coloured = 0, left = w, right = 0;
        for (unsigned r = 0; r < h / 2; ++r) {
            for (unsigned b = 0; b < w; b += 2) {
                if (std::abs(uv[r * w + b] - 128) > 30 || std::abs(uv[r * w + b + 1] - 128) > 30) {
                    ++coloured;
                    left = std::min(left, b), right = std::max(right, b);
                }
            }
        }
        EXPECT_GT(coloured, 50u);
        // The emoji is about the font size wide, right of "Hi ".
        EXPECT_GT(left, 16u + size);
        EXPECT_GT(right - left + 2, size / 2);
        EXPECT_LT(right - left + 2, size * 3 / 2);
        // The yellow face: Cb (blue difference) well below neutral somewhere.
        unsigned yellow = 0;
        const unsigned cb = format == IMAGE_FRAME_FORMAT_NV21 ? 1 : 0;
        for (unsigned i = 0; i < w * h / 2; i += 2) yellow += uv[i + cb] < 80;
        EXPECT_GT(yellow, 20u);
        EXPECT_TRUE(frame->guard_intact());
    }
    // Drawn again from the cache.
    const uint64_t renders = detail::glyph_renders();
    auto again = make_frame(w, h, 128);
    EXPECT_EQ(ctx->WriteFrame(again), 0);
    EXPECT_EQ(detail::glyph_renders(), renders);
}

// A static text is shaped once whatever the number of frames; a clock when its text changes.
TEST_F(OverlayShaping, TextsAreShapedOnlyWhenTheyChange) {
    auto ctx = open({kLatin, kArabic}, 24);
    install(*ctx, {smooth_text(20, 100, utf8(U"Gate مرحبا"), 0x00FFFFFF),
                   smooth_text(20, 600, "2024-05-01 12:00:00", 0x00FFFFFF, SPSS_TYPE_CLOCK)});
    const unsigned long long base = ctx->GetRegions()[1]->GetTimeCtx()->GetBaseTickUs();
    const uint64_t before = detail::shaped_texts();
    for (unsigned i = 0; i < 10; ++i) {
        auto frame = make_frame(640, 360, 60);
        frame->m_spInfo->v_TimeStamp = base + i * 40000ull;  // 10 frames within one second
        ASSERT_EQ(ctx->WriteFrame(frame), 0);
    }
    EXPECT_EQ(detail::shaped_texts() - before, 2u);  // each text once
    for (unsigned s = 1; s <= 3; ++s) {
        auto frame = make_frame(640, 360, 60);
        frame->m_spInfo->v_TimeStamp = base + s * 1000000ull;
        ASSERT_EQ(ctx->WriteFrame(frame), 0);
    }
    EXPECT_EQ(detail::shaped_texts() - before, 5u);  // the clock once per new second
    // An update of the static text shapes it again, once.
    t_media_spss_update update;
    update.v_Index = 0;
    update.v_Text = "Gate 2";
    ASSERT_EQ(ctx->Ioctl(1, &update), 0);
    for (unsigned i = 0; i < 3; ++i) {
        auto frame = make_frame(640, 360, 60);
        frame->m_spInfo->v_TimeStamp = base + 3 * 1000000ull;
        ASSERT_EQ(ctx->WriteFrame(frame), 0);
    }
    EXPECT_EQ(detail::shaped_texts() - before, 6u);
}

// Bad input is drawn safely, never outside the picture: what no font holds is left out and the
// region reports -1 (logged); a text longer than 512 characters is cut; an isolated combining
// mark is drawn as HarfBuzz shapes it; invalid UTF-8 is refused by Ioctl; the glyph cache keeps
// its bound.
TEST_F(OverlayShaping, BadTextIsDrawnSafely) {
    qv::test::log_capture log;
    auto ctx = open({kLatin, kCjk, kArabic}, 24);
    std::u32string longText;
    for (unsigned i = 0; i < 2000; ++i) longText += static_cast<char32_t>(i % 3 == 0 ? U'م' : i % 3 == 1 ? U'北' + i % 500 : U'a' + i % 26);
    struct bad_case {
        const char* name;
        std::u32string text;
        int result;
        const char* logged;
    } cases[] = {
        {"unassigned code points", U"A\u0378B\U000E0000C", -1, "no font holds"},
        {"isolated combining marks", U"\u0301\u0308a\u0301", 0, nullptr},
        {"a lone Arabic mark", U"\u064B", 0, nullptr},
        {"2,000 characters of three scripts", longText, -1, "cut to its first 512"},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.name);
        g_clockMs.fetch_add(1000);  // a new second for the rate-limited lines
        log.clear();
        install(*ctx, {smooth_text(20, 100, utf8(c.text), 0x00FFFFFF)});
        auto frame = make_frame(1280, 720, 60);
        EXPECT_EQ(ctx->WriteFrame(frame), c.result);
        EXPECT_TRUE(frame->guard_intact());
        if (c.logged != nullptr) {
            EXPECT_GE(log.count(c.logged), 1u);
        }
        EXPECT_LE(qv_font_cache::m_fontMap.size(), qv_font_cache::GetCacheCapacity());
    }
    std::vector<t_media_spss_rect> invalid{smooth_text(20, 100, "ok \xC3\x28", 0x00FFFFFF)};
    EXPECT_THROW(ctx->Ioctl(0, &invalid), std::range_error);
}

// A fallback font file that is missing or not a font is skipped with a log line: Open succeeds
// and the fonts that opened are used in their order.
TEST_F(OverlayShaping, UnusableFallbackFilesAreSkipped) {
    qv::test::log_capture log;
    auto ctx = open({kNotoSans, "/nonexistent/font.ttf", QV_TEST_SOURCE_DIR "/overlay_shaping_test.cpp", kCjk}, 24);
    EXPECT_EQ(log.count("/nonexistent/font.ttf"), 2u);  // FreeType's failure and the skip
    EXPECT_GE(log.count("not opened, skipped"), 2u);
    install(*ctx, {smooth_text(20, 100, utf8(U"Cam 北京"), 0x00FFFFFF)});
    auto frame = make_frame(640, 360, 60);
    EXPECT_EQ(ctx->WriteFrame(frame), 0);  // the CJK characters come from the last file
}

}  // namespace

namespace {

// The cache keys shaped glyphs by glyph index with bit 31 set: a code point asked for with that
// bit (no font maps one) has no glyph and counts as a failure, it never hands out the glyph
// whose index the lower bits name.
TEST_F(OverlayShaping, CodesWithTheIndexBitHaveNoGlyph) {
    auto face = qv_font_cache::OpenFace(kLatin, 24);
    ASSERT_TRUE(face);
    ASSERT_TRUE(detail::get_glyph_index(*face, 36, GLYPH_RENDER_SMOOTH));  // glyph 36 exists
    const uint32_t failures = qv_font_cache::m_FT_Error.load();
    EXPECT_FALSE(qv_font_cache::get_glyph(*face, 0x80000000u | 36u, GLYPH_RENDER_SMOOTH));
    EXPECT_FALSE(qv_font_cache::get_glyph(*face, 0x80000000u | 36u, GLYPH_RENDER_MONO));
    EXPECT_FALSE(qv_font_cache::get_bitmap(0x80000000u | 36u));
    EXPECT_EQ(qv_font_cache::m_FT_Error.load(), failures + 3);
}

}  // namespace
