// SPDX-License-Identifier: MIT
// Glyphs drawn into NV12 pictures, checked byte by byte against FreeType's own monochrome bitmap
// placed where the placement rules put it.
#include "glyph_fixture.h"
#include "support/log_capture.h"
#include "support/nv12_png.h"

#include <qv/media/qv_nv12.h>

#include <random>
#include <string>
#include <vector>

using qv::media::e_image_frame_format;
using qv::media::font_bitmap_rect_s;
using qv::media::font_yuv_color_s;
using qv::media::IMAGE_FRAME_FORMAT_NV12;
using qv::media::IMAGE_FRAME_FORMAT_NV21;
using qv::media::qv_font_cache;
using qv::media::qv_overlay_draw;
using qv::test::log_capture;
using qv::test::reference_face;
using qv::test::reference_glyph;

namespace {

// The fixture uses this one size for the font cache, the reference face and the drawer, so
// reference bitmaps match the drawn ones. It also sets the pen advances that the tests expect: 24
// / 10 = 2 after a drawn glyph, and 24 / 2 = 12 for a blank one.
constexpr unsigned kFontSize = 24;

// The drawing routines with a fixed spacing font size and the contrast memory in reach.
class drawer : public qv_overlay_draw {
public:
    explicit drawer(unsigned fontSize) : m_nSize(fontSize) {}
    // The drawer's size is independent of the size given to the font cache, so a test can build a
    // drawer of 30 or 32 while the cache stays at 24.
    unsigned GetFontSize() const override { return m_nSize; }
    // Contrast choices are keyed by the offset of the sampled luma byte, picture width * row +
    // column. The value is the luma that was drawn, 0 or 255.
    std::map<uint32_t, uint32_t>& memory() { return m_mapLumaChoice; }
    unsigned m_nSize;
};

// A width x height NV12 picture of exactly width x height x 3 / 2 bytes.
struct picture {
    // The width is widened to size_t before the multiplication, and the division by 2 comes last
    // and rounds down: 33 x 31 gives 1023 * 3 / 2 = 1534 bytes.
    picture(unsigned w, unsigned h, uint8_t luma, uint8_t cb = 100, uint8_t cr = 150)
        : width(w), height(h), bytes(static_cast<size_t>(w) * h * 3 / 2) {
        std::fill(bytes.begin(), bytes.begin() + static_cast<size_t>(w) * h, luma);
        // Only whole pairs are filled. An odd-sized picture can end in a single chroma byte, which
        // keeps the vector's zero: at 33 x 31 the plane covers bytes 1023 to 1533, and 1533 has no
        // partner.
        for (size_t i = static_cast<size_t>(w) * h; i + 1 < bytes.size(); i += 2) {
            bytes[i] = cb;
            bytes[i + 1] = cr;
        }
    }
    uint8_t* data() { return bytes.data(); }
    // There is no range check. A column of `width` or more would silently land in a later row, so
    // callers clip first.
    uint8_t& luma(unsigned x, unsigned y) { return bytes[static_cast<size_t>(width) * y + x]; }
    unsigned width, height;
    std::vector<uint8_t> bytes;
};

// The expected picture: the reference glyph's set bits with the pen at (x, y), luma `luma`; with
// `chroma`, its (u, v) on even bitmap rows into the pixel's own 2 x 2 block when the picture
// holds that whole pair. Pixels outside the picture are left out.
void place_reference(picture& pic, const reference_glyph& g, int x, int y, uint8_t luma,
                     const font_yuv_color_s* chroma) {
    for (unsigned i = 0; i < g.rows; ++i) {
        // `top` is added to the pen, so it counts downwards from the pen row to the first bitmap
        // row, unlike FreeType's own bitmap_top, which counts up from the baseline. The sum stays
        // signed because a pen above the picture makes it negative.
        const int row = y + g.top + static_cast<int>(i);
        for (unsigned k = 0; k < g.width; ++k) {
            const int column = x + g.left + static_cast<int>(k);
            // The picture sizes are cast to int so that these comparisons stay signed, as negative
            // rows and columns are expected here.
            if (!g.bit(i, k) || row < 0 || column < 0 || row >= int(pic.height) || column >= int(pic.width)) {
                continue;
            }
            pic.luma(column, row) = luma;
            // At 33 x 31, column 32 fails because 32 + 1 is not below 33, and row 30 fails because
            // 30 / 2 = 15 is not below 31 / 2 = 15.
            const bool wholePair = (column & ~1) + 1 < int(pic.width) && row / 2 < int(pic.height / 2);
            // Evenness is counted in bitmap rows, not picture rows. A four-row bitmap starting on
            // picture row 11 colours chroma rows 5 and 6 (from rows 11 and 13), and row 14 leaves
            // chroma row 7 as it was.
            if (chroma != nullptr && i % 2 == 0 && wholePair) {
                // The chroma plane follows the luma plane and uses the full width as its stride,
                // also when that is odd. In a 96 x 64 picture, column 21 on row 11 gives 6144 + 96
                // * 5 + 20 = 6644.
                const size_t c = size_t(pic.width) * pic.height + size_t(pic.width) * (row / 2) + (column & ~1);
                pic.bytes[c] = chroma->u;
                pic.bytes[c + 1] = chroma->v;
            }
        }
    }
}

// Googletest builds a new fixture object for each test, so the reference face and the drawer are
// constructed anew each time, before SetUp runs.
class GlyphDraw : public qv::test::glyph_test {
protected:
    void SetUp() override {
        glyph_test::SetUp();
        // A failed assertion here ends the set-up, and googletest then skips the test body, so no
        // test draws with an uninitialised font cache.
        ASSERT_EQ(qv_font_cache::FT_init(kFontSize), 0);
    }
    reference_face m_ref{kFontSize};
    drawer m_draw{kFontSize};
};

TEST_F(GlyphDraw, FixedColourLumaAndChromaAtThePlacedBitmap) {
    // The last field selects the mode: 1 draws with this y, u and v, while 0 ignores them and
    // picks black or white from the background.
    const font_yuv_color_s colour{235, 16, 240, 1};
    struct row {
        unsigned code;
        int x, y;
    };
    // Even and odd first rows (y + top), a descender, a negative bearing, an accented capital.
    const row rows[] = {{'A', 10, 10}, {'A', 10, 11}, {'g', 21, 7}, {'j', 2, 4}, {'W', 40, 20},
                        {0xC5, 30, 9}, {0x20AC, 61, 30}};
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "code " << r.code << " at " << r.x << "," << r.y);
        const reference_glyph g = m_ref.render(r.code);
        picture pic(96, 64, 60);
        // The copy is taken before anything is drawn, so the comparison also catches changed bytes
        // outside the glyph.
        picture expected = pic;
        place_reference(expected, g, r.x, r.y, colour.y, &colour);
        // overlay_char moves the pen through these pointers, so each case works on copies and
        // keeps the starting values for the checks below.
        int x = r.x, y = r.y;
        EXPECT_TRUE(m_draw.overlay_char(pic.data(), pic.width, pic.height, r.code, &x, &y,
                                        IMAGE_FRAME_FORMAT_NV12, colour));
        // The advance is the bitmap's width plus a gap of 2. The left bearing is not part of it.
        EXPECT_EQ(x, r.x + int(g.width) + int(kFontSize / 10));
        EXPECT_EQ(y, r.y);
        EXPECT_EQ(pic.bytes, expected.bytes);
        // The row is part of the name because 'A' appears twice; its pictures become glyph_65_10
        // and glyph_65_11.
        qv::test::dump_nv12_png("glyph_" + std::to_string(r.code) + "_" + std::to_string(r.y),
                                pic.data(), pic.width, pic.height);
    }
}

TEST_F(GlyphDraw, AutomaticContrastFromTheBackgroundUnderTheFirstPixel) {
    const reference_glyph g = m_ref.render('H');
    const int x = 8, y = 6;
    // The sampled pixel is the top left corner of the bitmap, whether or not the glyph sets a bit
    // there. Pen and picture width stay the same in all rows, so they share this one key.
    const uint32_t origin = 64 * (y + g.top) + (x + g.left);
    struct row {
        uint8_t background;
        uint8_t drawn;
        const char* why;
    };
    // Runs in order on one drawer: the memory carries from row to row.
    const row rows[] = {{84, 255, "dark: white"},      {171, 0, "bright: black"},
                        {128, 0, "mid-grey after black: black"}, {40, 255, "dark: white"},
                        {128, 255, "mid-grey after white: white"}, {170, 255, "still remembered"},
                        {85, 255, "still remembered"}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.why);
        picture pic(64, 48, r.background);
        picture expected = pic;
        place_reference(expected, g, x, y, r.drawn, nullptr);
        int px = x, py = y;
        // With the last colour field at 0 the given luma of 0 has no effect, which is why the dark
        // rows can expect 255.
        EXPECT_TRUE(m_draw.overlay_char(pic.data(), pic.width, pic.height, 'H', &px, &py,
                                        IMAGE_FRAME_FORMAT_NV12, font_yuv_color_s{0, 0, 0, 0}));
        EXPECT_EQ(pic.bytes, expected.bytes);
        // The key must be overwritten rather than added to. This is an assertion because at() on
        // the next line throws if the entry is absent.
        ASSERT_EQ(m_draw.memory().size(), 1u);
        EXPECT_EQ(m_draw.memory().at(origin), r.drawn);
    }
}

TEST_F(GlyphDraw, FirstMidGreyChoiceIsBlackAndIsRemembered) {
    // 128 lies in the band that depends on memory, and nothing has been drawn yet, so this pins
    // down the default.
    picture pic(64, 48, 128);
    picture expected = pic;
    const reference_glyph g = m_ref.render('o');
    place_reference(expected, g, 5, 5, 0, nullptr);
    int x = 5, y = 5;
    EXPECT_TRUE(m_draw.overlay_char(pic.data(), 64, 48, 'o', &x, &y, IMAGE_FRAME_FORMAT_NV12,
                                    font_yuv_color_s{0, 0, 0, 0}));
    EXPECT_EQ(pic.bytes, expected.bytes);
    EXPECT_EQ(m_draw.memory().at(64 * (5 + g.top) + 5 + g.left), 0u);
}

// A fixed colour is drawn in the frame's own chroma order: Cr first in NV21.
TEST_F(GlyphDraw, FixedColourOnNV21IsDrawnInItsChromaOrder) {
    picture pic(64, 48, 30);
    picture expected = pic;
    const font_yuv_color_s red{81, 90, 240, 1};
    // place_reference stores u first and v second, so swapping them here makes it produce the NV21
    // byte order without knowing about formats.
    const font_yuv_color_s crFirst{81, 240, 90, 1};  // as the bytes of an NV21 pair
    place_reference(expected, m_ref.render('K'), 4, 4, red.y, &crFirst);
    int x = 4, y = 4;
    EXPECT_TRUE(m_draw.overlay_char(pic.data(), 64, 48, 'K', &x, &y, IMAGE_FRAME_FORMAT_NV21, red));
    EXPECT_EQ(pic.bytes, expected.bytes);
}

// Formats other than NV12 and NV21 keep automatic contrast, luma only.
TEST_F(GlyphDraw, FixedColourOnAnotherFormatIsDrawnWithAutomaticContrast) {
    picture pic(64, 48, 30);  // dark: white
    picture expected = pic;
    // Neither the colour's luma of 81 nor its chroma may appear, although its last field is 1.
    place_reference(expected, m_ref.render('K'), 4, 4, 255, nullptr);
    int x = 4, y = 4;
    EXPECT_TRUE(m_draw.overlay_char(pic.data(), 64, 48, 'K', &x, &y, static_cast<e_image_frame_format>(0),
                                    font_yuv_color_s{81, 90, 240, 1}));
    EXPECT_EQ(pic.bytes, expected.bytes);  // luma only, chroma untouched
}

TEST_F(GlyphDraw, BlankGlyphMovesThePenByHalfTheFontSize) {
    picture pic(64, 48, 60);
    const picture before = pic;
    int x = 10, y = 10;
    EXPECT_TRUE(m_draw.overlay_char(pic.data(), 64, 48, ' ', &x, &y, IMAGE_FRAME_FORMAT_NV12,
                                    font_yuv_color_s{235, 128, 128, 1}));
    // The ordinary advance would give a blank bitmap only its gap of 2 and leave the pen at 12; a
    // space must put it at 22.
    EXPECT_EQ(x, 10 + int(kFontSize / 2));
    EXPECT_EQ(pic.bytes, before.bytes);
}

TEST_F(GlyphDraw, MissingGlyphDrawsNothing) {
    log_capture log;
    picture pic(64, 48, 60);
    const picture before = pic;
    int x = 10, y = 10;
    // 0x1FFFF is a Unicode noncharacter, so a font is not expected to map it. Unlike the blank
    // glyph, this returns false and leaves the pen in place.
    EXPECT_FALSE(m_draw.overlay_char(pic.data(), 64, 48, 0x1FFFF, &x, &y, IMAGE_FRAME_FORMAT_NV12,
                                     font_yuv_color_s{235, 128, 128, 1}));
    EXPECT_EQ(x, 10);
    EXPECT_EQ(pic.bytes, before.bytes);
    EXPECT_EQ(log.count(300, "overlay_char", ""), 0u);
    EXPECT_EQ(qv_font_cache::m_FT_Error.load(), 1u);
}

// The glyph must end before the last column and row: xEnd = left + width + x < picture width.
TEST_F(GlyphDraw, GlyphReachingTheLastColumnOrRowIsRefused) {
    const reference_glyph g = m_ref.render('M');
    const unsigned w = 64, h = 48;
    // At this pen the bitmap's last column is w - 2 = 62, so column 63 stays free. One step
    // further makes xEnd 64, which is refused.
    const int fitX = int(w) - 1 - g.left - int(g.width);  // xEnd = w - 1
    const int fitY = int(h) - 1 - g.top - int(g.rows);
    struct row {
        int x, y;
        bool drawn;
        const char* logX;
        const char* logY;
    };
    // The message carries the glyph's end followed by the picture's limit, here 64/64 with a
    // trailing space. These strings must outlive the table below, which holds pointers into them.
    const std::string edgeX = "invalid param v_X " + std::to_string(w) + "/" + std::to_string(w) + " ";
    const std::string edgeY = "invalid param v_Y " + std::to_string(h) + "/" + std::to_string(h) + " ";
    const row rows[] = {
        {fitX, fitY, true, nullptr, nullptr},
        {fitX + 1, 5, false, edgeX.c_str(), nullptr},
        {5, fitY + 1, false, nullptr, edgeY.c_str()},
        {fitX + 1, fitY + 1, false, edgeX.c_str(), edgeY.c_str()},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.x << "," << r.y);
        qv::test::test_clock_ms().fetch_add(1000);  // the refusal lines come once per second
        log_capture log;
        picture pic(w, h, 60);
        picture expected = pic;
        if (r.drawn) place_reference(expected, g, r.x, r.y, 255, nullptr);  // automatic contrast
        int x = r.x, y = r.y;
        EXPECT_EQ(m_draw.overlay_char(pic.data(), w, h, 'M', &x, &y, IMAGE_FRAME_FORMAT_NV21,
                                      font_yuv_color_s{0, 0, 0, 0}),
                  r.drawn);
        if (!r.drawn) {
            EXPECT_EQ(x, r.x);
        }
        EXPECT_EQ(pic.bytes, expected.bytes);
        const auto lines = log.lines();
        // The count is asserted before the lines are indexed. When both ends are out of range two
        // lines are expected, the X line first.
        ASSERT_EQ(lines.size(), size_t(r.logX != nullptr) + size_t(r.logY != nullptr));
        size_t n = 0;
        if (r.logX) {
            EXPECT_EQ(lines[n++].text, r.logX);
        }
        if (r.logY) {
            EXPECT_EQ(lines[n++].text, r.logY);
        }
    }
}

// A pen left of or above the picture: only the part inside is drawn (the picture is exactly
// sized, so a write outside is an AddressSanitizer failure).
TEST_F(GlyphDraw, PartsLeftOfOrAboveThePictureAreClipped) {
    const font_yuv_color_s colour{235, 16, 240, 1};
    struct row {
        unsigned code;
        int x, y;
    };
    // The pens cover clipping on the left, at the top and at both together, plus a pen exactly on
    // the corner, where only the glyph's own bearing can reach outside.
    const row rows[] = {{'A', -5, 4}, {'A', 4, -9}, {'W', -7, -11}, {'j', 0, 0}};
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.code << " at " << r.x << "," << r.y);
        const reference_glyph g = m_ref.render(r.code);
        picture pic(32, 32, 60);
        picture expected = pic;
        place_reference(expected, g, r.x, r.y, colour.y, &colour);
        int x = r.x, y = r.y;
        EXPECT_TRUE(m_draw.overlay_char(pic.data(), 32, 32, r.code, &x, &y, IMAGE_FRAME_FORMAT_NV12, colour));
        EXPECT_EQ(pic.bytes, expected.bytes);
    }
    // Automatic contrast samples the first pixel inside the picture.
    const reference_glyph g = m_ref.render('W');
    picture pic(32, 32, 40);
    picture expected = pic;
    place_reference(expected, g, -7, -11, 255, nullptr);
    int x = -7, y = -11;
    EXPECT_TRUE(m_draw.overlay_char(pic.data(), 32, 32, 'W', &x, &y, IMAGE_FRAME_FORMAT_NV12,
                                    font_yuv_color_s{0, 0, 0, 0}));
    EXPECT_EQ(pic.bytes, expected.bytes);
    // Each coordinate is clamped to 0 separately, so the key belongs to the corner of the visible
    // part and not to the bitmap's own corner.
    const uint32_t firstInside = 32 * std::max(0, -11 + g.top) + std::max(0, -7 + g.left);
    EXPECT_EQ(m_draw.memory().count(firstInside), 1u);
}

TEST_F(GlyphDraw, OverlayBitmapNeverLeavesThePictureOrTheBitmap) {
    auto item = qv_font_cache::get_bitmap('B');
    ASSERT_TRUE(item);
    struct row {
        uint32_t x, y;
        uint32_t extraWidth, extraRows;  // claimed beyond the bitmap
    };
    // The positions lie past the right or bottom edge, or close to where 32-bit sums wrap:
    // 0xFFFFFF00 reads as -256 when signed, and 0x7FFFFFFF is the largest int. The 500 extra
    // columns and rows claim more than the bitmap holds, so reads need a limit as well as writes.
    const row rows[] = {{100, 2, 0, 0}, {2, 100, 0, 0}, {0xFFFFFF00u, 2, 0, 0}, {2, 0xFFFFFF00u, 0, 0},
                        {20, 20, 500, 500}, {0x7FFFFFFFu, 0x7FFFFFFFu, 0, 0}};
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.x << "," << r.y);
        picture pic(24, 24, 60);
        font_bitmap_rect_s rect{};
        qv_overlay_draw::fill_overlay_parameter(item, &rect, r.x, r.y);
        rect.width += r.extraWidth;
        rect.rows += r.extraRows;
        // Both colour modes run on the same rectangle, since the fixed colour also writes chroma
        // while automatic contrast has to read a background pixel first.
        m_draw.overlay_bitmap(item, pic.data(), 24, 24, &rect, IMAGE_FRAME_FORMAT_NV12,
                              font_yuv_color_s{235, 16, 240, 1});
        m_draw.overlay_bitmap(item, pic.data(), 24, 24, &rect, IMAGE_FRAME_FORMAT_NV12,
                              font_yuv_color_s{0, 0, 0, 0});
    }
}

TEST_F(GlyphDraw, OddPictureSizesGetNoHalfChromaPair) {
    // 33 x 31: the last column has no whole chroma pair, the last row no chroma row.
    const reference_glyph g = m_ref.render('l');
    const int x = 33 - 2 - g.left - int(g.width);  // ends on column 31 (xEnd = 32)
    const int y = 31 - 2 - g.top - int(g.rows);
    const font_yuv_color_s colour{235, 16, 240, 1};
    // Moving the glyph by one column turns even columns into odd ones, so its stroke meets the 2 x
    // 2 chroma blocks in both alignments.
    for (int dx : {0, 1}) {
        SCOPED_TRACE(dx);
        picture pic(33, 31, 60);
        picture expected = pic;
        place_reference(expected, g, x - dx, y, colour.y, &colour);
        int px = x - dx, py = y;
        EXPECT_TRUE(m_draw.overlay_char(pic.data(), 33, 31, 'l', &px, &py, IMAGE_FRAME_FORMAT_NV12, colour));
        EXPECT_EQ(pic.bytes, expected.bytes);
    }
}

TEST_F(GlyphDraw, NullBufferOrPenIsRefused) {
    log_capture log;
    int x = 5, y = 5;
    picture pic(32, 32, 60);
    const font_yuv_color_s c{235, 128, 128, 1};
    EXPECT_FALSE(m_draw.overlay_char(nullptr, 32, 32, 'A', &x, &y, IMAGE_FRAME_FORMAT_NV12, c));
    EXPECT_FALSE(m_draw.overlay_char(pic.data(), 32, 32, 'A', nullptr, &y, IMAGE_FRAME_FORMAT_NV12, c));
    EXPECT_FALSE(m_draw.overlay_char(pic.data(), 32, 32, 'A', &x, nullptr, IMAGE_FRAME_FORMAT_NV12, c));
    // Each of the three refusals logs its own line.
    EXPECT_EQ(log.count(300, "overlay_char", "invalid param"), 3u);
}

TEST_F(GlyphDraw, FontByteSizeFromTheFontSize) {
    drawer d(30);
    struct row {
        unsigned code, expected;
    };
    // Codes 1 to 255 take a third of the font size, while 0 and everything from 256 up take two
    // thirds.
    const row rows[] = {{0, 20}, {1, 10}, {'A', 10}, {255, 10}, {256, 20}, {0x4E2D, 20}, {0x10FFFF, 20}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.code);
        EXPECT_EQ(d.font_byte_size(nullptr, r.code), r.expected);
    }
    EXPECT_EQ(drawer(32).font_byte_size(nullptr, 'a'), 10u);
    // The doubling comes before the division: 2 * 32 / 3 = 21, whereas doubling the rounded 10
    // would give 20.
    EXPECT_EQ(drawer(32).font_byte_size(nullptr, 0x4E2D), 21u);
}

TEST_F(GlyphDraw, FillOverlayParameterCopiesPlacementAndSize) {
    auto item = qv_font_cache::get_bitmap('Q');
    ASSERT_TRUE(item);
    const reference_glyph g = m_ref.render('Q');
    font_bitmap_rect_s rect{};
    // The pen is stored beside the bearings and not added to them. Two different values, 17 and
    // 23, would reveal swapped coordinates.
    qv_overlay_draw::fill_overlay_parameter(item, &rect, 17, 23);
    EXPECT_EQ(rect.left, g.left);
    EXPECT_EQ(rect.top, g.top);
    EXPECT_EQ(rect.width, g.width);
    EXPECT_EQ(rect.rows, g.rows);
    EXPECT_EQ(rect.x, 17u);
    EXPECT_EQ(rect.y, 23u);
}

// Random picture sizes (odd ones included) and pens anywhere around them, exactly sized
// buffers: a glyph is either refused by its right or bottom end and draws nothing, or drawn
// clipped to the picture.
TEST_F(GlyphDraw, RandomPensAndPictureSizesStayInside) {
    log_capture log;  // the refusals log
    // The seed is fixed and the raw mt19937 output is used without a distribution, so the same
    // cases come up on every platform.
    std::mt19937 random(5);
    const unsigned codes[] = {'A', 'g', 'j', 'W', '.', 0xC5};
    reference_glyph glyphs[6];
    for (int c = 0; c < 6; ++c) glyphs[c] = m_ref.render(codes[c]);
    int drawnCases = 0;
    for (int n = 0; n < 400; ++n) {
        const unsigned w = 1 + random() % 80, h = 1 + random() % 60;
        const int c = static_cast<int>(random() % 6);
        // Pens run from -40 to w + 9, far enough to put a glyph partly or wholly outside on either
        // side. The cast comes before the subtraction so that it is done in signed arithmetic.
        const int x0 = static_cast<int>(random() % (w + 50)) - 40;
        const int y0 = static_cast<int>(random() % (h + 50)) - 40;
        const bool fixedColour = random() % 2 == 0;
        SCOPED_TRACE(testing::Message() << "case " << n << ": " << w << "x" << h << ", code " << codes[c]
                                        << " at " << x0 << "," << y0);
        const reference_glyph& g = glyphs[c];
        // The sum is unsigned on purpose: a glyph that ends left of the picture wraps to a huge
        // value and counts as refused. With left 1 and width 10, a pen at -40 gives -29, which
        // becomes 4294967267, while a pen at -5 gives 6 and is drawn clipped if the picture is
        // wider than that.
        const uint32_t xEnd = uint32_t(g.left) + g.width + uint32_t(x0);
        const uint32_t yEnd = uint32_t(g.top) + g.rows + uint32_t(y0);
        const bool drawn = xEnd < w && yEnd < h;
        picture pic(w, h, 60);
        picture expected = pic;
        const font_yuv_color_s colour{235, 16, 240, uint8_t(fixedColour ? 1 : 0)};
        if (drawn) place_reference(expected, g, x0, y0, fixedColour ? 235 : 255, fixedColour ? &colour : nullptr);
        drawer d(kFontSize);
        int x = x0, y = y0;
        // Assertions stop at the first bad case, whose sizes, code and pen are in the trace,
        // instead of reporting up to 400 of them.
        ASSERT_EQ(d.overlay_char(pic.data(), w, h, codes[c], &x, &y, IMAGE_FRAME_FORMAT_NV12, colour), drawn);
        ASSERT_EQ(pic.bytes, expected.bytes);
        drawnCases += drawn ? 1 : 0;
    }
    EXPECT_GT(drawnCases, 60);  // the table reaches both outcomes
}

}  // namespace
