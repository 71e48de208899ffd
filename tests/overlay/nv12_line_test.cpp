// SPDX-License-Identifier: MIT
// Lines and rectangle outlines: pixels against hand-worked lists, every other byte unchanged.
#include <qv/media/qv_nv12.h>

#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

using qv::media::e_image_frame_format;
using qv::media::IMAGE_FRAME_FORMAT_NV12;
using qv::media::IMAGE_FRAME_FORMAT_NV21;
using qv::media::qv_overlay_draw;
using qv::media::t_media_spss_point;

namespace {

using pixel = std::pair<int, int>;  // column, row

constexpr unsigned kColour = 0x00803050;  // luma 0x80, A 0x30, B 0x50

// A picture of exactly width x height x 3 / 2 bytes with a recognisable background.
std::vector<uint8_t> background(int w, int h) {
    std::vector<uint8_t> pic(static_cast<size_t>(w) * h * 3 / 2);
    for (size_t i = 0; i < pic.size(); ++i) pic[i] = static_cast<uint8_t>(i * 7 + 1);
    return pic;
}

// The expected picture: luma 0x80 at each pixel, the pair (first, second) at its 2 x 2 block
// when the picture holds that whole pair.
std::vector<uint8_t> with_pixels(int w, int h, const std::vector<pixel>& pixels, uint8_t first,
                                 uint8_t second) {
    std::vector<uint8_t> pic = background(w, h);
    for (const pixel& p : pixels) {
        pic[static_cast<size_t>(w) * p.second + p.first] = 0x80;
        const int pairColumn = p.first & ~1;
        if (pairColumn + 1 < w && p.second / 2 < h / 2) {
            const size_t c = static_cast<size_t>(w) * h + static_cast<size_t>(w) * (p.second / 2) + pairColumn;
            pic[c] = first;
            pic[c + 1] = second;
        }
    }
    return pic;
}

struct line_case {
    const char* name;
    int w, h;
    t_media_spss_point p1, p2;
    std::vector<pixel> pixels;
};

TEST(DrawLine, PixelsOfHandWorkedLinesInBothChromaOrders) {
    const std::vector<line_case> cases = {
        {"shallow", 16, 8, {0, 0}, {4, 2}, {{0, 0}, {1, 0}, {2, 1}, {3, 1}}},
        {"shallow reversed", 16, 8, {4, 2}, {0, 0}, {{0, 0}, {1, 0}, {2, 1}, {3, 1}}},
        {"vertical", 16, 8, {5, 0}, {5, 3}, {{5, 0}, {5, 1}, {5, 2}}},
        {"vertical reversed", 16, 8, {5, 3}, {5, 0}, {{5, 0}, {5, 1}, {5, 2}}},
        {"horizontal", 16, 8, {3, 4}, {8, 4}, {{3, 4}, {4, 4}, {5, 4}, {6, 4}, {7, 4}}},
        {"45 degrees is x-major", 16, 8, {0, 0}, {3, 3}, {{0, 0}, {1, 1}, {2, 2}}},
        {"steep, x falling", 16, 8, {2, 0}, {0, 5}, {{2, 0}, {2, 1}, {1, 2}, {1, 3}, {0, 4}}},
        {"to the far corner", 16, 8, {0, 0}, {16, 8},
         {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {5, 2}, {6, 3}, {7, 3}, {8, 4}, {9, 4}, {10, 5},
          {11, 5}, {12, 6}, {13, 6}, {14, 7}, {15, 7}}},
        // Pixels on column `width` or row `height` are not written.
        {"along the right edge", 16, 8, {16, 0}, {16, 5}, {}},
        {"along the bottom edge", 16, 8, {0, 8}, {10, 8}, {}},
        {"from the right edge", 16, 8, {16, 0}, {10, 8},
         {{15, 1}, {15, 2}, {14, 3}, {13, 4}, {12, 5}, {12, 6}, {11, 7}}},
        // Odd sizes: the last column has no whole chroma pair, the last row no chroma row.
        {"last column of an odd width", 15, 7, {14, 0}, {14, 7},
         {{14, 0}, {14, 1}, {14, 2}, {14, 3}, {14, 4}, {14, 5}, {14, 6}}},
        {"last row of an odd height", 15, 7, {0, 6}, {5, 6}, {{0, 6}, {1, 6}, {2, 6}, {3, 6}, {4, 6}}},
    };
    for (const line_case& c : cases) {
        for (e_image_frame_format format : {IMAGE_FRAME_FORMAT_NV12, IMAGE_FRAME_FORMAT_NV21}) {
            SCOPED_TRACE(testing::Message() << c.name << ", format " << format);
            std::vector<uint8_t> pic = background(c.w, c.h);
            EXPECT_EQ(qv_overlay_draw::DrawlineFunc(pic.data(), format, c.w, c.h, c.p1, c.p2, kColour), 1);
            const bool nv12 = format == IMAGE_FRAME_FORMAT_NV12;
            EXPECT_EQ(pic, with_pixels(c.w, c.h, c.pixels, nv12 ? 0x30 : 0x50, nv12 ? 0x50 : 0x30));
        }
    }
}

TEST(DrawLine, InvalidInputDrawsNothing) {
    struct bad {
        const char* name;
        bool nullBuffer;
        uint32_t format;
        int w, h;
        t_media_spss_point p1, p2;
    };
    const bad cases[] = {
        {"null buffer", true, 6, 16, 8, {0, 0}, {4, 2}},
        {"format 5", false, 5, 16, 8, {0, 0}, {4, 2}},
        {"format 0", false, 0, 16, 8, {0, 0}, {4, 2}},
        {"width 0", false, 6, 0, 8, {0, 0}, {0, 2}},
        {"negative height", false, 6, 16, -8, {0, 0}, {4, 0}},
        {"same point", false, 6, 16, 8, {0, 0}, {0, 0}},
        {"negative x", false, 7, 16, 8, {-1, 0}, {4, 2}},
        {"negative y", false, 7, 16, 8, {0, 0}, {4, -1}},
        {"x beyond width", false, 6, 16, 8, {17, 0}, {4, 2}},
        {"y beyond height", false, 6, 16, 8, {0, 9}, {4, 2}},
    };
    for (const bad& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> pic = background(16, 8);
        const e_image_frame_format format = static_cast<e_image_frame_format>(c.format);
        EXPECT_EQ(qv_overlay_draw::DrawlineFunc(c.nullBuffer ? nullptr : pic.data(), format, c.w,
                                                c.h, c.p1, c.p2, kColour),
                  -1);
        EXPECT_EQ(pic, background(16, 8));
    }
}

// Columns L ... R - 1 on rows T and B, rows T ... B - 1 on columns L and R; (R, B) undrawn.
std::vector<pixel> outline(int l, int t, int r, int b) {
    std::vector<pixel> pixels;
    for (int x = l; x < r; ++x) {
        pixels.push_back({x, t});
        pixels.push_back({x, b});
    }
    for (int y = t; y < b; ++y) {
        pixels.push_back({l, y});
        pixels.push_back({r, y});
    }
    return pixels;
}

TEST(DrawRectangle, OutlineFromAnyPairOfOppositeCorners) {
    const std::vector<pixel> expected = outline(10, 10, 20, 15);
    ASSERT_EQ(expected.size(), 30u);  // 10 on each row, 5 on each column
    const std::vector<std::pair<t_media_spss_point, t_media_spss_point>> corners = {
        {{10, 10}, {20, 15}}, {{20, 15}, {10, 10}}, {{10, 15}, {20, 10}}, {{20, 10}, {10, 15}}};
    for (const auto& c : corners) {
        SCOPED_TRACE(testing::Message() << c.first.v_X << "," << c.first.v_Y);
        std::vector<uint8_t> pic = background(32, 24);
        EXPECT_EQ(qv_overlay_draw::DrawRectangleFunc(pic.data(), IMAGE_FRAME_FORMAT_NV12, 32, 24,
                                                     c.first, c.second, kColour),
                  1);
        EXPECT_EQ(pic, with_pixels(32, 24, expected, 0x30, 0x50));
        EXPECT_NE(pic[32 * 15 + 20], 0x80);  // the far corner
    }
}

TEST(DrawRectangle, SharedColumnOrRowDrawsNothing) {
    for (const auto& c : std::vector<std::pair<t_media_spss_point, t_media_spss_point>>{
             {{10, 10}, {10, 15}}, {{10, 10}, {20, 10}}, {{4, 4}, {4, 4}}}) {
        std::vector<uint8_t> pic = background(32, 24);
        EXPECT_EQ(qv_overlay_draw::DrawRectangleFunc(pic.data(), IMAGE_FRAME_FORMAT_NV21, 32, 24,
                                                     c.first, c.second, kColour),
                  -1);
        EXPECT_EQ(pic, background(32, 24));
    }
}

TEST(DrawRectangle, PartlyOutsideDrawsTheEdgesInsideAndReportsTheLeftEdge) {
    // Right corner beyond the width: top, right and bottom edges are refused, the left is drawn.
    std::vector<uint8_t> pic = background(32, 24);
    EXPECT_EQ(qv_overlay_draw::DrawRectangleFunc(pic.data(), IMAGE_FRAME_FORMAT_NV12, 32, 24, {10, 10},
                                                 {40, 15}, kColour),
              1);
    EXPECT_EQ(pic, with_pixels(32, 24, {{10, 10}, {10, 11}, {10, 12}, {10, 13}, {10, 14}}, 0x30, 0x50));

    // Left corner beyond: only the right edge is drawn, and the refused left edge gives -1.
    pic = background(32, 24);
    EXPECT_EQ(qv_overlay_draw::DrawRectangleFunc(pic.data(), IMAGE_FRAME_FORMAT_NV12, 32, 24, {-2, 10},
                                                 {20, 15}, kColour),
              -1);
    std::vector<pixel> right;
    for (int y = 10; y < 15; ++y) right.push_back({20, y});
    EXPECT_EQ(pic, with_pixels(32, 24, right, 0x30, 0x50));
}

// Random sizes (odd ones included) and end points on and around the picture, exactly sized
// buffers: valid lines return 1 and change only pixels inside the points' bounding box (and
// their chroma pairs); invalid ones return -1 and change nothing.
TEST(DrawLine, RandomLinesStayInsideThePicture) {
    std::mt19937 random(11);
    for (int n = 0; n < 3000; ++n) {
        const int w = 1 + static_cast<int>(random() % 24), h = 1 + static_cast<int>(random() % 24);
        const t_media_spss_point p1{static_cast<int>(random() % (w + 3)) - 1, static_cast<int>(random() % (h + 3)) - 1};
        const t_media_spss_point p2{static_cast<int>(random() % (w + 3)) - 1, static_cast<int>(random() % (h + 3)) - 1};
        SCOPED_TRACE(testing::Message() << "case " << n << ": " << w << "x" << h << " (" << p1.v_X << ","
                                        << p1.v_Y << ")-(" << p2.v_X << "," << p2.v_Y << ")");
        const auto inside = [&](const t_media_spss_point& p) {
            return p.v_X >= 0 && p.v_X <= w && p.v_Y >= 0 && p.v_Y <= h;
        };
        const bool valid = inside(p1) && inside(p2) && (p1.v_X != p2.v_X || p1.v_Y != p2.v_Y);
        std::vector<uint8_t> pic = background(w, h);
        const std::vector<uint8_t> before = pic;
        ASSERT_EQ(qv_overlay_draw::DrawlineFunc(pic.data(), IMAGE_FRAME_FORMAT_NV21, w, h, p1, p2, kColour),
                  valid ? 1 : -1);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                if (pic[size_t(w) * y + x] == before[size_t(w) * y + x]) continue;
                ASSERT_TRUE(valid);
                ASSERT_GE(x, std::min(p1.v_X, p2.v_X));
                ASSERT_LE(x, std::max(p1.v_X, p2.v_X));
                ASSERT_GE(y, std::min(p1.v_Y, p2.v_Y));
                ASSERT_LE(y, std::max(p1.v_Y, p2.v_Y));
            }
        }
    }
}

}  // namespace
