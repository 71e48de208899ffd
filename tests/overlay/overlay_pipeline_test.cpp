// SPDX-License-Identifier: MIT
// The overlay as a camera pipeline uses it: padded frames (row strides, an aligned chroma plane),
// several components at several sizes and fonts, NV21 frames, and a CJK text load larger than
// the glyph cache.
#include "overlay_test_support.h"
#include "shaping_reference.h"
#include "support/log_capture.h"

#include <qv/media/qv_overlay.h>

#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <atomic>
#include <cmath>
#include <set>

using namespace qv::media;
using qv::test::log_capture;
using qv::test::make_frame;

namespace {

const char* const kCjkFont = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc";

std::atomic<uint64_t> g_clockMs{5000000};
uint64_t pipeline_clock(unsigned tick_ms) { return g_clockMs.load() / (tick_ms ? tick_ms : 1); }
void next_second() { g_clockMs.fetch_add(1000); }

t_media_spss_rect text_region(int32_t x, int32_t y, const std::string& text, uint32_t color,
                              int32_t type = 0) {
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

std::string utf8(char32_t c) {
    std::string s;
    if (c < 0x80) {
        s.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        s.push_back(static_cast<char>(0xC0 | (c >> 6)));
        s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        s.push_back(static_cast<char>(0xE0 | (c >> 12)));
        s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    return s;
}

// A frame in a padded layout: luma rows `stride` apart, chroma rows `uvStride` apart from byte
// `uvOffset`, every byte that is not picture (row padding, the gap before the chroma plane, a
// tail) set to a guard value. The record carries the layout in v_FormatParam[0..2].
class padded_frame : public qv_media_frame {
public:
    static constexpr uint8_t kGuard = 0x5A;

    padded_frame(unsigned w, unsigned h, unsigned stride, unsigned uvStride, unsigned uvOffset,
                 uint32_t format, unsigned tail = 64)
        : m_nW(w), m_nH(h), m_nStride(stride ? stride : w), m_nUvStride(uvStride ? uvStride : m_nStride),
          m_nUvOffset(uvOffset ? uvOffset : m_nStride * h) {
        const size_t size = size_t(m_nUvOffset) + size_t(m_nUvStride) * (h / 2) + tail;
        InitSized(static_cast<unsigned>(size));
        m_spFrame->m_nLength = static_cast<uint32_t>(size - tail);
        std::memset(data(), kGuard, size);
        m_spInfo->v_Width = w;
        m_spInfo->v_Height = h;
        m_spInfo->v_FrameFormat = format;
        m_spInfo->v_FormatParam[0] = stride;
        m_spInfo->v_FormatParam[1] = uvStride;
        m_spInfo->v_FormatParam[2] = uvOffset;
        m_nSize = size;
    }
    uint8_t* data() { return m_spFrame->m_spBuffer.get(); }
    uint8_t* luma(unsigned row) { return data() + size_t(m_nStride) * row; }
    uint8_t* chroma(unsigned row) { return data() + m_nUvOffset + size_t(m_nUvStride) * row; }

    // Copies a packed width x height x 3 / 2 picture into the planes.
    void set_picture(const std::vector<uint8_t>& packed) {
        for (unsigned r = 0; r < m_nH; ++r) std::memcpy(luma(r), &packed[size_t(m_nW) * r], m_nW);
        for (unsigned r = 0; r < m_nH / 2; ++r)
            std::memcpy(chroma(r), &packed[size_t(m_nW) * m_nH + size_t(m_nW) * r], m_nW);
    }
    // The planes as a packed picture.
    std::vector<uint8_t> picture() {
        std::vector<uint8_t> packed(size_t(m_nW) * m_nH * 3 / 2);
        for (unsigned r = 0; r < m_nH; ++r) std::memcpy(&packed[size_t(m_nW) * r], luma(r), m_nW);
        for (unsigned r = 0; r < m_nH / 2; ++r)
            std::memcpy(&packed[size_t(m_nW) * m_nH + size_t(m_nW) * r], chroma(r), m_nW);
        return packed;
    }
    // Number of bytes outside the picture that are no longer the guard value.
    size_t guard_damage() {
        std::vector<bool> picture(m_nSize, false);
        for (unsigned r = 0; r < m_nH; ++r)
            std::fill_n(picture.begin() + size_t(m_nStride) * r, m_nW, true);
        for (unsigned r = 0; r < m_nH / 2; ++r)
            std::fill_n(picture.begin() + m_nUvOffset + size_t(m_nUvStride) * r, m_nW, true);
        size_t damage = 0;
        for (size_t i = 0; i < m_nSize; ++i) {
            if (!picture[i] && data()[i] != kGuard) {
                if (damage++ == 0) ADD_FAILURE() << "first damaged byte " << i << " of " << m_nSize;
            }
        }
        return damage;
    }

private:
    unsigned m_nW, m_nH, m_nStride, m_nUvStride, m_nUvOffset;
    size_t m_nSize = 0;
};

// A busy packed background: luma and chroma ramps, so that contrast choices and blends vary.
std::vector<uint8_t> busy_picture(unsigned w, unsigned h) {
    std::vector<uint8_t> pic(size_t(w) * h * 3 / 2);
    for (unsigned r = 0; r < h; ++r)
        for (unsigned c = 0; c < w; ++c) pic[size_t(w) * r + c] = static_cast<uint8_t>(20 + (c * 3 + r * 5) % 216);
    for (size_t i = size_t(w) * h; i < pic.size(); ++i) pic[i] = static_cast<uint8_t>(64 + i % 128);
    return pic;
}

// BT.601 studio range back to RGB.
struct rgb {
    int r, g, b;
};
rgb to_rgb(uint8_t y, uint8_t cb, uint8_t cr) {
    const double Y = 1.164 * (y - 16), U = cb - 128.0, V = cr - 128.0;
    const auto clamp = [](double v) { return static_cast<int>(std::lround(std::min(255.0, std::max(0.0, v)))); };
    return {clamp(Y + 1.596 * V), clamp(Y - 0.813 * V - 0.391 * U), clamp(Y + 2.018 * U)};
}

class OverlayPipeline : public ::testing::Test {
protected:
    void SetUp() override {
        qv::media::detail::set_font_cache_clock(&pipeline_clock);
        qv::test::fresh_font_cache();
        m_spExecutor = std::make_shared<qv_executor>();
    }
    void TearDown() override {
        qv::media::detail::reset_font_cache();
        qv::media::detail::set_font_cache_clock(nullptr);
    }

    std::shared_ptr<qv_overlay_ctx> open(unsigned size, const std::string& font = "") {
        auto config = std::make_shared<qv_overlay_config>(m_spExecutor, size);
        config->m_strFontFile = font;
        auto ctx = std::make_shared<qv_overlay_ctx>(config, 1, 0);
        EXPECT_EQ(ctx->Open(), 1) << size << " " << font;
        return ctx;
    }
    static void install(qv_overlay_ctx& ctx, std::vector<t_media_spss_rect> regions) {
        ASSERT_EQ(ctx.Ioctl(0, &regions), 0);
    }

    std::shared_ptr<qv_executor> m_spExecutor;
};

// Every region kind and style drawn into the same picture packed and padded comes out the same,
// and the padding stays untouched.
std::vector<t_media_spss_rect> every_kind() {
    t_media_spss_rect smooth = text_region(40, 700, "Smooth Wj 12:34", 0x00FFFF00);
    smooth.v_Style = TEXT_STYLE_SMOOTH;
    smooth.v_EdgeWidth = 2;
    t_media_spss_rect shadow = text_region(500, 700, "Shadow", 0x00FF0000);
    shadow.v_Style = TEXT_STYLE_SMOOTH;
    shadow.v_Edge = TEXT_EDGE_SHADOW;
    shadow.v_EdgeWidth = 1;
    return {text_region(20, 100, "Front door Wj", 0x00FF0000),
            text_region(20, 300, "Auto contrast", 0xFFFFFFFF),
            text_region(20, 500, "2024-05-01 12:00:00", 0x0000FF00, 2),
            smooth,
            shadow,
            shape_region(3, {{10, 10}, {101, 71}, {150, 2}, {318, 178}}, 0x0051F05A),
            shape_region(4, {{0, 0}, {320, 180}, {319, 0}, {0, 179}}, 0x00EB8080)};
}

}  // namespace

TEST_F(OverlayPipeline, PaddedFramesDrawAsPackedOnesAndKeepTheirPadding) {
    const unsigned w = 320, h = 180;
    struct row {
        const char* name;
        unsigned stride, uvStride, uvOffset;
    } rows[] = {
        {"packed, given explicitly", 320, 320, 320 * 180},
        {"stride 384", 384, 0, 0},
        {"stride 336, chroma stride 400", 336, 400, 0},
        {"chroma plane at an aligned offset", 512, 512, 512 * 192},
        {"chroma offset only", 0, 0, 320 * 180 + 4096},
    };
    const std::vector<uint8_t> background = busy_picture(w, h);
    for (uint32_t format : {IMAGE_FRAME_FORMAT_NV12, IMAGE_FRAME_FORMAT_NV21}) {
        auto packedCtx = open(20);
        install(*packedCtx, every_kind());
        padded_frame packed(w, h, 0, 0, 0, format);
        packed.set_picture(background);
        packed.m_spInfo->v_TimeStamp = packedCtx->GetRegions()[2]->GetTimeCtx()->GetBaseTickUs();
        ASSERT_EQ(packedCtx->WriteFrame(std::make_shared<padded_frame>(packed)), 0);
        const std::vector<uint8_t> want = packed.picture();
        ASSERT_NE(want, background);
        for (const row& r : rows) {
            SCOPED_TRACE(std::string(r.name) + (format == IMAGE_FRAME_FORMAT_NV12 ? " NV12" : " NV21"));
            auto ctx = open(20);  // a contrast memory of its own: it keys on luma offsets
            install(*ctx, every_kind());
            auto frame = std::make_shared<padded_frame>(w, h, r.stride, r.uvStride, r.uvOffset, format);
            frame->set_picture(background);
            frame->m_spInfo->v_TimeStamp = ctx->GetRegions()[2]->GetTimeCtx()->GetBaseTickUs();
            EXPECT_EQ(ctx->WriteFrame(frame), 0);
            std::string first;
            EXPECT_EQ(qv::test::count_differences(frame->picture(), want, w, h, &first), 0u) << first;
            EXPECT_EQ(frame->guard_damage(), 0u);
        }
    }
}

// Layouts that cannot be drawn are refused whole: a line, nothing drawn, padding untouched.
TEST_F(OverlayPipeline, UnusableLayoutsAreRefused) {
    const unsigned w = 64, h = 32;
    struct row {
        const char* name;
        unsigned stride, uvStride, uvOffset;
        int lengthDelta;  // m_nLength relative to what the layout needs
        const char* log;  // nullptr: accepted
    } rows[] = {
        {"luma stride below the width", 62, 0, 0, 0, "frame 64x32: stride 62/62 below the width"},
        {"chroma stride below the width", 64, 32, 0, 0, "frame 64x32: stride 64/32 below the width"},
        {"chroma plane inside the luma plane", 64, 0, 64 * 31, 0,
         "chroma offset 1984 overlaps the luma plane of 2048 bytes"},
        {"padded luma overlapped by chroma", 80, 64, 64 * 32, 0,
         "chroma offset 2048 overlaps the luma plane of 2560 bytes"},
        {"one byte short", 80, 96, 4096, -1, "frame 64x32 needs 5632 bytes, payload holds 5631"},
        {"chroma past a huge offset", 64, 64, 0xFFFFFF00u, 0, "needs 4294968064 bytes"},
        {"exactly fits", 80, 96, 4096, 0, nullptr},
    };
    auto ctx = open(16);
    install(*ctx, {text_region(100, 100, "AB", 0x00FFFFFF), shape_region(4, {{0, 0}, {60, 30}}, 0x00FFFFFF)});
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const bool huge = r.uvOffset > 1000000;
        auto frame = std::make_shared<padded_frame>(w, h, r.stride, r.uvStride, huge ? 0 : r.uvOffset,
                                                    IMAGE_FRAME_FORMAT_NV12);
        frame->m_spInfo->v_FormatParam[2] = r.uvOffset;
        frame->m_spFrame->m_nLength = static_cast<uint32_t>(int64_t(frame->m_spFrame->m_nLength) + r.lengthDelta);
        const std::vector<uint8_t> before(frame->data(), frame->data() + frame->m_spFrame->m_nSize);
        next_second();
        log_capture log;
        const int result = ctx->WriteFrame(frame);
        const std::vector<uint8_t> after(frame->data(), frame->data() + frame->m_spFrame->m_nSize);
        if (r.log == nullptr) {
            EXPECT_EQ(result, 0);
            EXPECT_NE(after, before);
            EXPECT_EQ(frame->guard_damage(), 0u);
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(after, before);
            EXPECT_EQ(log.count(300, "WriteFrame", r.log), 1u);
        }
    }
}

// The drawing routines themselves on padded pictures: a line and a glyph land in the rows they
// would in a packed picture; bad layouts are refused.
TEST_F(OverlayPipeline, DrawingRoutinesTakeStrides) {
    const unsigned w = 30, h = 20, stride = 48, uvStride = 40;
    std::vector<uint8_t> packed(w * h * 3 / 2, 100);
    std::vector<uint8_t> padded(stride * h + 16 + uvStride * h / 2, padded_frame::kGuard);
    for (unsigned r = 0; r < h; ++r) std::memset(&padded[stride * r], 100, w);
    for (unsigned r = 0; r < h / 2; ++r) std::memset(&padded[stride * h + 16 + uvStride * r], 100, w);
    const image_info_s pic{padded.data(), w, h, stride, uvStride, padded.data() + stride * h + 16};
    const image_info_s flat{packed.data(), w, h};
    for (const image_info_s* p : {&pic, &flat}) {
        EXPECT_EQ(qv_overlay_draw::DrawlineFunc(*p, IMAGE_FRAME_FORMAT_NV12, {0, 0}, {30, 20}, 0x00EB1020), 1);
        EXPECT_EQ(qv_overlay_draw::DrawRectangleFunc(*p, IMAGE_FRAME_FORMAT_NV21, {3, 3}, {29, 19}, 0x00206040), 1);
    }
    for (unsigned r = 0; r < h; ++r) {
        EXPECT_EQ(std::memcmp(&padded[stride * r], &packed[w * r], w), 0) << r;
        for (unsigned c = w; c < stride; ++c) EXPECT_EQ(padded[stride * r + c], padded_frame::kGuard);
    }
    for (unsigned r = 0; r < h / 2; ++r) {
        EXPECT_EQ(std::memcmp(&padded[stride * h + 16 + uvStride * r], &packed[w * h + w * r], w), 0) << r;
    }
    for (unsigned i = 0; i < 16; ++i) EXPECT_EQ(padded[stride * h + i], padded_frame::kGuard);

    log_capture log;
    const image_info_s narrow{padded.data(), w, h, w - 1};
    const image_info_s overlapping{padded.data(), w, h, stride, 0, padded.data() + stride * (h - 1)};
    const image_info_s overlappingFromBelow{padded.data() + uvStride * 2, w, h, stride, uvStride, padded.data()};
    for (const image_info_s* bad : {&narrow, &overlapping, &overlappingFromBelow}) {
        next_second();
        const std::vector<uint8_t> before = padded;
        EXPECT_EQ(qv_overlay_draw::DrawlineFunc(*bad, IMAGE_FRAME_FORMAT_NV12, {0, 0}, {5, 5}, 0x00EB1020), -1);
        EXPECT_EQ(padded, before);
    }
    EXPECT_EQ(log.count(300, "DrawlineFunc", "invalid picture"), 1u);
    EXPECT_EQ(log.count(300, "DrawlineFunc", "overlaps the luma plane"), 2u);
}

// A main stream at 48 px and a sub stream at 16 px, opened in either order: each draws exactly
// what it draws alone.
TEST_F(OverlayPipeline, ComponentsAtTwoSizesDrawAsEachDoesAlone) {
    const std::vector<t_media_spss_rect> regions = {text_region(20, 100, "Cam 01 Wj 12:34", 0x00FFFFFF),
                                                    text_region(20, 500, "Gate", 0xFFFFFFFF)};
    const auto draw = [&](qv_overlay_ctx& ctx, unsigned w, unsigned h) {
        install(ctx, regions);
        auto frame = make_frame(w, h, 60);
        EXPECT_EQ(ctx.WriteFrame(frame), 0);
        return frame->picture();
    };
    std::vector<uint8_t> alone16, alone48;
    {
        auto ctx = open(16);
        alone16 = draw(*ctx, 640, 360);
    }
    qv::test::fresh_font_cache();
    {
        auto ctx = open(48);
        alone48 = draw(*ctx, 1280, 720);
    }
    for (bool smallFirst : {true, false}) {
        SCOPED_TRACE(smallFirst ? "16 px opened first" : "48 px opened first");
        qv::test::fresh_font_cache();
        std::shared_ptr<qv_overlay_ctx> small, large;
        if (smallFirst) {
            small = open(16);
            large = open(48);
        } else {
            large = open(48);
            small = open(16);
        }
        for (int round = 0; round < 2; ++round) {  // misses, then hits
            EXPECT_EQ(draw(*small, 640, 360), alone16);
            EXPECT_EQ(draw(*large, 1280, 720), alone48);
        }
    }
}

// The font file is the component's to choose; a file that is not a usable font makes Open fail.
TEST_F(OverlayPipeline, FontFileChosenPerComponent) {
    const std::vector<t_media_spss_rect> regions = {text_region(20, 200, "Hello 0123", 0x00FFFFFF)};
    const auto draw = [&](qv_overlay_ctx& ctx) {
        install(ctx, regions);
        auto frame = make_frame(320, 96, 60);
        EXPECT_EQ(ctx.WriteFrame(frame), 0);
        return frame->picture();
    };
    auto dejavu = open(24);
    auto zenhei = open(24, kCjkFont);
    const std::vector<uint8_t> withDejavu = draw(*dejavu), withZenhei = draw(*zenhei);
    EXPECT_NE(withDejavu, withZenhei);
    qv::test::fresh_font_cache();
    qv_font_cache::SetDefaultFontFile(kCjkFont);  // the same font as the process default
    auto byDefault = open(24);
    EXPECT_EQ(draw(*byDefault), withZenhei);
    qv_font_cache::SetDefaultFontFile(QV_TEST_FONT_FILE);

    const std::string notAFont = std::string(QV_TEST_SOURCE_DIR) + "/CMakeLists.txt";
    struct row {
        const char* name;
        std::string file;
        unsigned size;
        const char* log;
    } rows[] = {
        {"missing", "/nonexistent/font.ttf", 24, "FT_New_Face failed"},
        {"not a font", notAFont, 24, "FT_New_Face failed"},
        {"size 0", "", 0, "invalid font size 0"},
        {"size 513", "", 513, "invalid font size 513"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        auto config = std::make_shared<qv_overlay_config>(m_spExecutor, r.size);
        config->m_strFontFile = r.file;
        auto ctx = std::make_shared<qv_overlay_ctx>(config, 1, 0);
        log_capture log;
        EXPECT_EQ(ctx->Open(), 0);
        EXPECT_EQ(log.count(300, "FT_init", r.log), 1u);
        EXPECT_EQ(log.count(300, "Open", "not opened"), 1u);
    }
}

// One colour word, one colour: a red rectangle, line and fixed-colour text read back as red from
// NV12 and NV21 frames alike (every drawn pixel whose chroma block was coloured; the classic text
// colours its blocks from a glyph's even rows).
TEST_F(OverlayPipeline, ColoursAreTheSameInNV12AndNV21) {
    const unsigned w = 160, h = 64;
    auto ctx = open(24);
    // Red: Y 81, Cb 90, Cr 240 (the shape word is Y, Cr, Cb).
    install(*ctx, {shape_region(3, {{4, 4}, {150, 60}}, 0x0051F05A), shape_region(4, {{10, 30}, {60, 31}}, 0x0051F05A),
                   text_region(400, 200, "HH", 0x00FF0000)});
    for (uint32_t format : {IMAGE_FRAME_FORMAT_NV12, IMAGE_FRAME_FORMAT_NV21}) {
        SCOPED_TRACE(format);
        auto frame = make_frame(w, h, 128, 128, format);
        EXPECT_EQ(ctx->WriteFrame(frame), 0);
        const uint8_t* p = frame->data();
        const auto colour_at = [&](unsigned x, unsigned y) {
            const uint8_t* pair = p + w * h + w * (y / 2) + (x & ~1u);
            const uint8_t cb = format == IMAGE_FRAME_FORMAT_NV12 ? pair[0] : pair[1];
            const uint8_t cr = format == IMAGE_FRAME_FORMAT_NV12 ? pair[1] : pair[0];
            return to_rgb(p[w * y + x], cb, cr);
        };
        size_t red = 0, text = 0;
        for (unsigned y = 0; y < h; ++y) {
            for (unsigned x = 0; x < w; ++x) {
                if (p[w * y + x] == 128) continue;  // untouched
                const uint8_t* pair = p + w * h + w * (y / 2) + (x & ~1u);
                if (pair[0] == 128 && pair[1] == 128) continue;  // a text pixel of an odd glyph row
                const rgb c = colour_at(x, y);
                if (x >= 60) ++text;
                EXPECT_GT(c.r, 200) << x << "," << y;
                EXPECT_LT(c.g, 40) << x << "," << y;
                EXPECT_LT(c.b, 40) << x << "," << y;
                ++red;
            }
        }
        EXPECT_GT(red, 400u);
        EXPECT_GT(text, 100u);
    }
}

// 2,000 distinct CJK glyphs through a 500-glyph cache: the cache stays bounded, holds the frame
// being drawn, renders nothing for a working set that fits, and a frame needing more glyphs than
// the cache holds is still drawn whole and correctly.
TEST_F(OverlayPipeline, CjkTextLargerThanTheCache) {
    auto ctx = open(16, kCjkFont);
    const auto face = qv_font_cache::OpenFace(kCjkFont, 16);
    ASSERT_TRUE(face);
    std::vector<char32_t> codes;
    for (char32_t c = 0x4E00; codes.size() < 2600; ++c) {
        std::lock_guard<std::mutex> lock(qv_font_cache::s_FT_lock);
        if (FT_Get_Char_Index(face->m_spFace.get(), c) != 0) codes.push_back(c);
    }
    // A frame of `n` glyphs from codes[from]: rows of 20 characters.
    const auto regions_of = [&](size_t from, size_t n) {
        std::vector<t_media_spss_rect> regions;
        for (size_t row = 0; row * 20 < n; ++row) {
            std::string text;
            for (size_t i = row * 20; i < std::min(n, row * 20 + 20); ++i) text += utf8(codes[from + i]);
            regions.push_back(text_region(10 + 330 * int32_t(row % 3), 20 + 30 * int32_t(row / 3), text, 0x00FFFFFF));
        }
        return regions;
    };
    const auto draw = [&](const std::vector<t_media_spss_rect>& regions) {
        install(*ctx, regions);
        auto frame = make_frame(1280, 720, 40);
        EXPECT_EQ(ctx->WriteFrame(frame), 0);
        return frame->picture();
    };
    const auto cached_codes = [] {
        std::set<uint32_t> in;
        std::lock_guard<std::mutex> lock(qv_font_cache::s_FT_lock);
        for (const auto& item : qv_font_cache::m_lruGlyphs) in.insert(item->m_nCode);
        return in;
    };

    log_capture log;
    for (size_t frame = 0; frame < 10; ++frame) {  // 10 frames of 200 new glyphs
        SCOPED_TRACE(frame);
        const auto regions = regions_of(frame * 200, 200);
        const std::vector<uint8_t> first = draw(regions);
        EXPECT_LE(qv_font_cache::m_fontMap.size(), 500u);
        const std::set<uint32_t> in = cached_codes();
        for (size_t i = 0; i < 200; ++i) EXPECT_EQ(in.count(codes[frame * 200 + i]), 1u) << i;
        const uint64_t renders = qv::media::detail::glyph_renders();
        EXPECT_EQ(draw(regions), first);  // from the cache, the same pixels
        EXPECT_EQ(qv::media::detail::glyph_renders(), renders);
    }
    // Evictions were reported, at most once per second of the (stopped) test clock.
    EXPECT_EQ(log.count(400, "get_bitmap", "qv_media: FontCache Full erase:"), 1u);

    // A working set of 400 that fits: after one pass, frames render nothing.
    const auto a = regions_of(0, 200), b = regions_of(200, 200);
    draw(a);
    draw(b);
    const uint64_t renders = qv::media::detail::glyph_renders();
    for (int i = 0; i < 5; ++i) {
        draw(a);
        draw(b);
    }
    EXPECT_EQ(qv::media::detail::glyph_renders(), renders);

    // 600 glyphs in one frame: what the cache holds afterwards is this frame's, the frame is
    // drawn whole, and twice the same.
    const auto big = regions_of(2000, 600);
    next_second();
    log.clear();
    const std::vector<uint8_t> first = draw(big);
    const std::set<uint32_t> in = cached_codes();
    EXPECT_EQ(in.size(), 500u);
    const std::set<uint32_t> frameCodes(codes.begin() + 2000, codes.begin() + 2600);
    for (uint32_t c : in) EXPECT_EQ(frameCodes.count(c), 1u) << c;
    EXPECT_EQ(log.count(400, "get_bitmap", "all 500 glyphs in use"), 1u);
    EXPECT_EQ(draw(big), first);
}

// --- The smooth text style -------------------------------------------------------------------

namespace {

t_media_spss_rect smooth_region(int32_t x, int32_t y, const std::string& text, uint32_t color, uint32_t edge,
                                uint32_t width, int32_t type = 0) {
    t_media_spss_rect r = text_region(x, y, text, color, type);
    r.v_Style = TEXT_STYLE_SMOOTH;
    r.v_Edge = edge;
    r.v_EdgeWidth = width;
    return r;
}

}  // namespace

// Placed by HarfBuzz's advances and kerning ("AV", "To" kern in DejaVu Sans, as hb-shape places
// them), blended by coverage: the picture equals the formula, for NV12 and NV21, without an edge
// and with a shadow.
TEST_F(OverlayPipeline, SmoothTextIsFreeTypesCoverageBlended) {
    const unsigned w = 320, h = 64, size = 32;
    qv::test::smooth_reference ref(QV_TEST_FONT_FILE, size);
    // Kerning pairs (AV, VA, AT, To, Wj) placed by HarfBuzz.
    const std::string text = "AVATo, Wj";
    std::vector<qv::test::shaped_ref_glyph> glyphs;
    long pen = 0;
    qv::test::hb_shape_run(QV_TEST_FONT_FILE, 0, size, {0, "", "", U"AVATo, Wj"}, &pen, glyphs);
    struct row {
        const char* name;
        uint32_t format;
        uint32_t edge, width;
        int shadow;
    } rows[] = {
        {"NV12, no edge", IMAGE_FRAME_FORMAT_NV12, TEXT_EDGE_OUTLINE, 0, 0},
        {"NV21, no edge", IMAGE_FRAME_FORMAT_NV21, TEXT_EDGE_OUTLINE, 0, 0},
        {"NV12, 2 px shadow", IMAGE_FRAME_FORMAT_NV12, TEXT_EDGE_SHADOW, 2, 2},
        {"NV21, 1 px shadow", IMAGE_FRAME_FORMAT_NV21, TEXT_EDGE_SHADOW, 1, 1},
    };
    auto ctx = open(size);
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        install(*ctx, {smooth_region(50, 100, text, 0x00FFC000, r.edge, r.width)});
        auto frame = make_frame(w, h, 90, 128, r.format);
        auto want = frame->picture();
        font_yuv_color_s fill = *ctx->GetRegions()[0]->Getyuv();
        ref.draw(want, w, h, 16, 6, glyphs, fill, r.format == IMAGE_FRAME_FORMAT_NV21, r.shadow);
        EXPECT_EQ(ctx->WriteFrame(frame), 0);
        std::string first;
        EXPECT_EQ(qv::test::count_differences(frame->picture(), want, w, h, &first), 0u) << first;
        EXPECT_TRUE(frame->guard_intact());
    }
}

// An outline is stroked around each glyph in the contrasting colour: over a mid-grey picture a
// light text gets dark pixels just outside its own, and the text itself stays light.
TEST_F(OverlayPipeline, SmoothOutlineSurroundsTheGlyphs) {
    const unsigned w = 256, h = 64;
    auto ctx = open(32);
    for (uint32_t width : {1u, 2u}) {
        SCOPED_TRACE(width);
        install(*ctx, {smooth_region(60, 100, "Il", 0x00FFFFFF, TEXT_EDGE_OUTLINE, 0)});
        auto plain = make_frame(w, h, 128);
        ASSERT_EQ(ctx->WriteFrame(plain), 0);
        install(*ctx, {smooth_region(60, 100, "Il", 0x00FFFFFF, TEXT_EDGE_OUTLINE, width)});
        auto outlined = make_frame(w, h, 128);
        ASSERT_EQ(ctx->WriteFrame(outlined), 0);
        const uint8_t* a = plain->data();
        const uint8_t* b = outlined->data();
        size_t dark = 0;
        for (unsigned i = 0; i < w * h; ++i) {
            if (a[i] == 235) {
                EXPECT_GE(b[i], 200) << i;  // the glyph's core stays light
            }
            if (a[i] == 128 && b[i] < 60) ++dark;      // outline where the plain text was not
        }
        // About 2 x width pixels per glyph row on each stem (two stems, ~23 rows).
        EXPECT_GT(dark, 40u * width);
    }
}

// Clock regions use tabular digits: the text keeps its width as the time runs (the classic
// style's right edge moves with the widths of the digits).
TEST_F(OverlayPipeline, SmoothClockKeepsItsWidth) {
    const unsigned w = 640, h = 64;
    auto ctx = open(32);
    install(*ctx, {smooth_region(20, 100, "2024-05-01 12:00:00", 0x00FFFFFF, TEXT_EDGE_OUTLINE, 1, 1)});
    const unsigned long long base = ctx->GetRegions()[0]->GetTimeCtx()->GetBaseTickUs();
    std::set<unsigned> rightEdges;
    std::set<std::vector<uint8_t>> pictures;
    for (unsigned second = 0; second < 20; ++second) {
        auto frame = make_frame(w, h, 128);
        // Every digit varies but the last one (always 0), whose own ink would move the edge.
        frame->m_spInfo->v_TimeStamp = base + second * 3670ull * 1000000ull;
        frame->m_spInfo->v_Sequence = 0;
        ASSERT_EQ(ctx->WriteFrame(frame), 0);
        unsigned right = 0;
        for (unsigned y = 0; y < h; ++y)
            for (unsigned x = 0; x < w; ++x)
                if (frame->data()[w * y + x] != 128) right = std::max(right, x);
        rightEdges.insert(right);
        pictures.insert(frame->picture());
    }
    EXPECT_EQ(pictures.size(), 20u);   // the time did change
    EXPECT_EQ(rightEdges.size(), 1u) << *rightEdges.begin() << " to " << *rightEdges.rbegin();  // its width did not
}

// Styles and edges out of range are refused with a line; nothing is drawn.
TEST_F(OverlayPipeline, BadTextStylesAreRefused) {
    auto ctx = open(24);
    struct row {
        const char* name;
        uint32_t style, edge, width;
        const char* function;
        const char* log;
    } rows[] = {
        {"unknown style", 2, 0, 0, "overlay_string", "invalid text style 2"},
        {"outline of 3 px", 1, TEXT_EDGE_OUTLINE, 3, "overlay_smooth_string", "invalid text edge 0 width 3"},
        {"shadow of 9 px", 1, TEXT_EDGE_SHADOW, 9, "overlay_smooth_string", "invalid text edge 1 width 9"},
        {"unknown edge", 1, 7, 1, "overlay_smooth_string", "invalid text edge 7 width 1"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        t_media_spss_rect region = smooth_region(100, 100, "Refused", 0x00FFFFFF, r.edge, r.width);
        region.v_Style = r.style;
        install(*ctx, {region});
        auto frame = make_frame(256, 64);
        const auto before = frame->picture();
        next_second();
        log_capture log;
        EXPECT_EQ(ctx->WriteFrame(frame), -1);
        EXPECT_EQ(frame->picture(), before);
        EXPECT_EQ(log.count(300, r.function, r.log), 1u);
    }
}

// Installing regions whose style is out of range says so for each of them, in the same second
// too (the per-frame lines are rate-limited); rectangles, lines and classic text are not checked.
TEST_F(OverlayPipeline, BadTextStylesAreLoggedWhenInstalled) {
    auto ctx = open(24);
    log_capture log;
    std::vector<t_media_spss_rect> regions{
        smooth_region(100, 100, "a", 0x00FFFFFF, TEXT_EDGE_OUTLINE, 3),
        smooth_region(100, 100, "b", 0x00FFFFFF, 7, 1),
        smooth_region(100, 100, "c", 0x00FFFFFF, TEXT_EDGE_SHADOW, 2),
        text_region(100, 100, "d", 0x00FFFFFF),
        text_region(100, 100, "", 0x00FFFFFF, SPSS_TYPE_CLOCK),
    };
    regions[3].v_EdgeWidth = 9;  // classic text: the edge fields are not used
    regions[4].v_Style = 5;
    ASSERT_EQ(ctx->Ioctl(0, &regions), 0);
    EXPECT_EQ(log.count(300, "Ioctl", "region 0: text style 1, edge 0, edge width 3 out of range"), 1u);
    EXPECT_EQ(log.count(300, "Ioctl", "region 1: text style 1, edge 7, edge width 1 out of range"), 1u);
    EXPECT_EQ(log.count(300, "Ioctl", "region 4: text style 5, edge 0, edge width 0 out of range"), 1u);
    EXPECT_EQ(log.lines().size(), 3u);
}
