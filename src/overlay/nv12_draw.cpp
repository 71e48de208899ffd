// Glyphs, lines and rectangle outlines drawn into NV12/NV21 pictures.
#include <qv/media/qv_nv12.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <exception>

namespace qv {
namespace media {

namespace {

constexpr uint8_t kDarkBackground = 84;     // at or below: draw white
constexpr uint8_t kBrightBackground = 171;  // at or above: draw black

// The part of a glyph that lies inside the picture: bitmap rows [i0, i1), columns [k0, k1), and
// the picture position (r0, x0) of bitmap pixel (0, 0).
struct glyph_span {
    int64_t r0, x0;
    int64_t i0, i1, k0, k1;
    bool empty() const { return i0 >= i1 || k0 >= k1; }
};

// Pen plus bearing in 32-bit arithmetic, read back as a signed position.
int64_t glyph_origin(uint32_t pen, int32_t bearing) {
    return static_cast<int32_t>(pen + static_cast<uint32_t>(bearing));
}

glyph_span clip_glyph(const font_bitmap_rect_s& rect, unsigned width, unsigned height) {
    glyph_span s;
    s.r0 = glyph_origin(rect.y, rect.top);
    s.x0 = glyph_origin(rect.x, rect.left);
    s.i0 = std::max<int64_t>(0, -s.r0);
    s.i1 = std::min<int64_t>(rect.rows, static_cast<int64_t>(height) - s.r0);
    s.k0 = std::max<int64_t>(0, -s.x0);
    s.k1 = std::min<int64_t>(rect.width, static_cast<int64_t>(width) - s.x0);
    return s;
}

// Position of the most significant set bit of a non-zero byte, counted from bit 7.
inline int first_set_bit(unsigned byte) {
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_clz(byte) - (static_cast<int>(sizeof(unsigned)) * 8 - 8);
#else
    int bit = 0;
    while ((byte & (0x80u >> bit)) == 0) ++bit;
    return bit;
#endif
}

// Calls plot(k) for every set bit k in [k0, k1) of one bitmap row (k0 < k1), skipping empty
// bytes; the bytes at both ends are masked to the range once.
template <typename Plot>
void for_each_set_bit(const unsigned char* row, int64_t k0, int64_t k1, Plot&& plot) {
    const int64_t first = k0 >> 3;
    const int64_t last = (k1 - 1) >> 3;
    for (int64_t byteIndex = first; byteIndex <= last; ++byteIndex) {
        unsigned bits = row[byteIndex];
        if (byteIndex == first) {
            bits &= 0xFFu >> (k0 & 7);
        }
        if (byteIndex == last) {
            bits &= (0xFF00u >> (((k1 - 1) & 7) + 1)) & 0xFFu;
        }
        const int64_t base = byteIndex << 3;
        while (bits != 0) {
            const int bit = first_set_bit(bits);  // 0 = most significant
            bits &= ~(0x80u >> bit);
            plot(base + bit);
        }
    }
}

// Fixed colour: luma on every set bit; chroma from the even bitmap rows, into the pixel's own
// 2 x 2 block. Columns and rows without a whole chroma pair (odd sizes) get none. Everything is
// passed by value: the byte stores may alias anything reached through a pointer.
void blend_fixed(const unsigned char* bits, int64_t pitch, const glyph_span s, unsigned char* buffer,
                 unsigned width, unsigned height, uint8_t y, uint8_t u, uint8_t v) {
    const size_t stride = width;
    unsigned char* chroma = buffer + stride * height;
    const int64_t lastPairColumn = static_cast<int64_t>(width & ~1u) - 1;
    const int64_t chromaRows = height / 2;
    const int64_t x0 = s.x0;
    // Every drawn column has a whole pair unless the glyph reaches an odd width's last column.
    const int64_t pairEnd = std::min<int64_t>(s.k1, lastPairColumn - x0 + 1);
    for (int64_t i = s.i0; i < s.i1; ++i) {
        const int64_t row = s.r0 + i;
        const unsigned char* rowBits = bits + i * pitch;
        unsigned char* luma = buffer + stride * row;  // indexed by column x0 + k >= 0
        if ((i % 2) != 0 || (row >> 1) >= chromaRows) {
            for_each_set_bit(rowBits, s.k0, s.k1, [luma, x0, y](int64_t k) { luma[x0 + k] = y; });
            continue;
        }
        unsigned char* chromaRow = chroma + stride * (row >> 1);
        for_each_set_bit(rowBits, s.k0, s.k1, [=](int64_t k) {
            luma[x0 + k] = y;
            if (k < pairEnd) {
                unsigned char* pair = chromaRow + ((x0 + k) & ~int64_t{1});
                pair[0] = u;
                pair[1] = v;
            }
        });
    }
}

int clamp_to_int(int64_t v) {
    return static_cast<int>(std::min<int64_t>(std::max<int64_t>(v, INT_MIN), INT_MAX));
}

}  // namespace

void qv_overlay_draw::fill_overlay_parameter(std::shared_ptr<FontCacheItem> item,
                                             font_bitmap_rect_s* rect, unsigned x, unsigned y) {
    if (!item || rect == nullptr) {
        return;
    }
    rect->left = item->m_nLeft;
    rect->top = item->m_nTop;
    rect->width = item->m_spBitmap ? item->m_spBitmap->width : 0;
    rect->rows = item->m_spBitmap ? item->m_spBitmap->rows : 0;
    rect->x = x;
    rect->y = y;
}

unsigned qv_overlay_draw::font_byte_size(font_bitmap_rect_s* /*rect*/, unsigned code) {
    const unsigned s = GetFontSize();
    return (code >= 1 && code <= 255) ? s / 3 : (2 * s) / 3;
}

bool qv_overlay_draw::overlay_char(unsigned char* buffer, unsigned width, unsigned height,
                                   unsigned code, int* x, int* y, const e_image_frame_format& format,
                                   font_yuv_color_s colour) {
    if (buffer == nullptr || x == nullptr || y == nullptr) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "overlay_char", "invalid param buffer %p pen %p/%p",
                  static_cast<void*>(buffer), static_cast<void*>(x), static_cast<void*>(y));
        return false;
    }

    // Glyph lookup and placement.
    std::shared_ptr<FontCacheItem> item;
    font_bitmap_rect_s rect{};
    try {
        item = get_bitmap(code);
        if (!item || !item->m_spBitmap) {
            return false;
        }
        fill_overlay_parameter(item, &rect, static_cast<unsigned>(*x), static_cast<unsigned>(*y));
    } catch (const std::exception& e) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "overlay_char", "qv_media: freetype: %s", e.what());
        return false;
    }

    // The glyph must end before the picture's last column and row.
    const uint32_t xEnd = static_cast<uint32_t>(rect.left) + rect.width + rect.x;
    const uint32_t yEnd = static_cast<uint32_t>(rect.top) + rect.rows + rect.y;
    if (xEnd >= width || yEnd >= height) {
        if (xEnd >= width) {
            QV_LOG_AS(QV_LOG_LEVEL_ERROR, "overlay_char", "invalid param v_X %d/%u ",
                      static_cast<int>(xEnd), width);
        }
        if (yEnd >= height) {
            QV_LOG_AS(QV_LOG_LEVEL_ERROR, "overlay_char", "invalid param v_Y %d/%u ",
                      static_cast<int>(yEnd), height);
        }
        return false;
    }

    // Blend, then move the pen.
    try {
        overlay_bitmap(item, buffer, width, height, &rect, format, colour);
    } catch (const std::exception& e) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "overlay_char", "qv_media: freetype: %s", e.what());
        return true;
    }
    const unsigned fontSize = GetFontSize();
    const int64_t advance = rect.width != 0 ? static_cast<int64_t>(rect.width) + fontSize / 10
                                            : static_cast<int64_t>(fontSize / 2);
    *x = clamp_to_int(static_cast<int64_t>(*x) + advance);
    return true;
}

void qv_overlay_draw::overlay_bitmap(std::shared_ptr<FontCacheItem> item, unsigned char* buffer,
                                     unsigned width, unsigned height, font_bitmap_rect_s* rect,
                                     const e_image_frame_format& format, font_yuv_color_s colour) {
    if (!item || !item->m_spBitmap || buffer == nullptr || rect == nullptr) {
        return;
    }
    const FT_Bitmap& bitmap = *item->m_spBitmap;
    // The rectangle may claim more than the bitmap holds; never read past the bitmap.
    font_bitmap_rect_s r = *rect;
    r.width = std::min<uint32_t>(r.width, bitmap.width);
    r.rows = std::min<uint32_t>(r.rows, bitmap.rows);
    const glyph_span s = clip_glyph(r, width, height);
    if (s.empty() || bitmap.buffer == nullptr) {
        return;
    }
    const int64_t pitch = bitmap.pitch;
    const size_t stride = width;
    const auto rowBits = [&](int64_t i) { return bitmap.buffer + i * pitch; };

    if (colour.valid != 0 && format == IMAGE_FRAME_FORMAT_NV12) {
        blend_fixed(bitmap.buffer, pitch, s, buffer, width, height, colour.y, colour.u, colour.v);
        return;
    }

    // Automatic contrast: one luma value for the whole glyph, from the luma under its first
    // visible pixel, remembered for mid-grey backgrounds.
    const size_t origin = stride * static_cast<size_t>(s.r0 + s.i0) + static_cast<size_t>(s.x0 + s.k0);
    const uint32_t key = static_cast<uint32_t>(origin);
    const uint8_t background = buffer[origin];
    uint8_t f;
    if (background <= kDarkBackground) {
        f = 255;
        m_mapLumaChoice[key] = 255;
    } else if (background >= kBrightBackground) {
        f = 0;
        m_mapLumaChoice[key] = 0;
    } else {
        f = static_cast<uint8_t>(m_mapLumaChoice[key]);
    }
    for (int64_t i = s.i0; i < s.i1; ++i) {
        unsigned char* luma = buffer + stride * static_cast<size_t>(s.r0 + i);
        const int64_t x0 = s.x0;
        for_each_set_bit(rowBits(i), s.k0, s.k1, [luma, x0, f](int64_t k) { luma[x0 + k] = f; });
    }
}

int qv_overlay_draw::DrawlineFunc(unsigned char* buffer, const e_image_frame_format& format,
                                  const int& width, const int& height, const t_media_spss_point& p1,
                                  const t_media_spss_point& p2, unsigned colour) {
    // Checks.
    const auto inside = [&](const t_media_spss_point& p) {
        return p.v_X >= 0 && p.v_X <= width && p.v_Y >= 0 && p.v_Y <= height;
    };
    if (buffer == nullptr || (format != IMAGE_FRAME_FORMAT_NV12 && format != IMAGE_FRAME_FORMAT_NV21) ||
        width <= 0 || height <= 0 || (p1.v_X == p2.v_X && p1.v_Y == p2.v_Y) || !inside(p1) ||
        !inside(p2)) {
        return -1;
    }

    // Colour parts.
    const uint8_t luma = static_cast<uint8_t>(colour >> 16);
    const uint8_t a = static_cast<uint8_t>(colour >> 8);
    const uint8_t b = static_cast<uint8_t>(colour);
    const uint8_t first = format == IMAGE_FRAME_FORMAT_NV12 ? a : b;
    const uint8_t second = format == IMAGE_FRAME_FORMAT_NV12 ? b : a;

    // Plot, skipping pixels on column `width` or row `height` and chroma pairs the picture does
    // not hold (odd sizes).
    const size_t stride = static_cast<size_t>(width);
    unsigned char* chroma = buffer + stride * static_cast<size_t>(height);
    const int lastPairColumn = (width & ~1) - 1;
    const int chromaRows = height / 2;
    const auto plot = [&](int px, int py) {
        if (px >= width || py >= height) {
            return;
        }
        buffer[stride * py + px] = luma;
        if (px <= lastPairColumn && (py >> 1) < chromaRows) {
            unsigned char* pair = chroma + stride * (py >> 1) + (px & ~1);
            pair[0] = first;
            pair[1] = second;
        }
    };

    // Bresenham along the major axis, from the end with the smaller major coordinate; the far
    // end itself is not drawn.
    const int dx = std::abs(p2.v_X - p1.v_X);
    const int dy = std::abs(p2.v_Y - p1.v_Y);
    const bool yMajor = dy > dx;
    const auto major = [&](const t_media_spss_point& p) { return yMajor ? p.v_Y : p.v_X; };
    const auto minor = [&](const t_media_spss_point& p) { return yMajor ? p.v_X : p.v_Y; };
    const t_media_spss_point& start = major(p1) <= major(p2) ? p1 : p2;
    const t_media_spss_point& end = major(p1) <= major(p2) ? p2 : p1;
    const int majorLength = yMajor ? dy : dx;
    const int minorLength = yMajor ? dx : dy;
    const int step = minor(end) > minor(start) ? 1 : -1;
    int m = major(start);
    int n = minor(start);
    int e = majorLength >> 1;
    while (m < major(end)) {
        if (yMajor) {
            plot(n, m);
        } else {
            plot(m, n);
        }
        e -= minorLength;
        ++m;
        if (e < 0) {
            n += step;
            e += majorLength;
        }
    }
    return 1;
}

int qv_overlay_draw::DrawRectangleFunc(unsigned char* buffer, const e_image_frame_format& format,
                                       const int& width, const int& height,
                                       const t_media_spss_point& p1, const t_media_spss_point& p2,
                                       unsigned colour) {
    if (p1.v_X == p2.v_X || p1.v_Y == p2.v_Y) {
        return -1;
    }
    const int l = std::min(p1.v_X, p2.v_X);
    const int r = std::max(p1.v_X, p2.v_X);
    const int t = std::min(p1.v_Y, p2.v_Y);
    const int b = std::max(p1.v_Y, p2.v_Y);
    const t_media_spss_point lt{l, t}, rt{r, t}, lb{l, b}, rb{r, b};
    DrawlineFunc(buffer, format, width, height, lt, rt, colour);  // top
    DrawlineFunc(buffer, format, width, height, rt, rb, colour);  // right
    DrawlineFunc(buffer, format, width, height, lb, rb, colour);  // bottom
    return DrawlineFunc(buffer, format, width, height, lt, lb, colour);  // left
}

}  // namespace media
}  // namespace qv
