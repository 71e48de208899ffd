// SPDX-License-Identifier: MIT
// Glyphs, lines and rectangle outlines drawn into NV12/NV21 pictures.
#include <qv/media/qv_nv12.h>

#include "overlay/rate_limit.h"
#include "overlay/text_shaper.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <exception>
#include <utility>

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
// 2 x 2 block, `c0` then `c1` (the frame's chroma order). Columns and rows without a whole chroma
// pair (odd sizes) get none. Everything is passed by value: the byte stores may alias anything
// reached through a pointer.
void blend_fixed(const unsigned char* bits, int64_t pitch, const glyph_span s, const nv12_planes p,
                 uint8_t y, uint8_t c0, uint8_t c1) {
    const int64_t lastPairColumn = static_cast<int64_t>(p.width & ~1u) - 1;
    const int64_t chromaRows = p.height / 2;
    const int64_t x0 = s.x0;
    // Every drawn column has a whole pair unless the glyph reaches an odd width's last column.
    const int64_t pairEnd = std::min<int64_t>(s.k1, lastPairColumn - x0 + 1);
    for (int64_t i = s.i0; i < s.i1; ++i) {
        const int64_t row = s.r0 + i;
        const unsigned char* rowBits = bits + i * pitch;
        unsigned char* luma = p.y + p.y_stride * row;  // indexed by column x0 + k >= 0
        if ((i % 2) != 0 || (row >> 1) >= chromaRows) {
            for_each_set_bit(rowBits, s.k0, s.k1, [luma, x0, y](int64_t k) { luma[x0 + k] = y; });
            continue;
        }
        unsigned char* chromaRow = p.uv + p.uv_stride * (row >> 1);
        for_each_set_bit(rowBits, s.k0, s.k1, [=](int64_t k) {
            luma[x0 + k] = y;
            if (k < pairEnd) {
                unsigned char* pair = chromaRow + ((x0 + k) & ~int64_t{1});
                pair[0] = c0;
                pair[1] = c1;
            }
        });
    }
}

// (back x (255 - a) + fore x a) / 255, rounded (exact for every byte value: the sum stays below
// 65026, where this form of the division by 255 holds), in 16-bit arithmetic (every intermediate
// fits), which the vectoriser runs 8 or 16 lanes wide.
inline uint8_t mix16(uint16_t back, uint16_t fore, uint16_t a) {
    const uint16_t t = static_cast<uint16_t>(static_cast<uint16_t>(back * static_cast<uint16_t>(255 - a)) +
                                             static_cast<uint16_t>(fore * a) + 128);
    return static_cast<uint8_t>(static_cast<uint16_t>(t + (t >> 8)) >> 8);
}

// A coverage layer drawn in one colour: bytes `pitch` apart per row, `width` x `rows`.
struct coverage_layer {
    const unsigned char* buffer;
    int64_t pitch;
    unsigned width, rows;
    uint16_t y, c0, c1;  // colour, chroma in the frame's order
    bool padded;         // every row holds zeros from `width` up to at least width + 32
};

// One row of luma mixed by one layer's coverage, or by two layers of the same geometry, the first
// beneath the second; no branch, so that the compiler vectorises it (coverage 0 leaves the byte,
// 255 gives the layer's colour).
void blend_luma_row(unsigned char* __restrict luma, const unsigned char* __restrict a, uint16_t ya,
                    int64_t n) {
    for (int64_t k = 0; k < n; ++k) luma[k] = mix16(luma[k], ya, a[k]);
}
// Two layers whose coverages never add up past 255 (an outline's visible part `a` and the glyph
// `b` above it): (back x (255 - a - b) + ya x a + yb x b) / 255, rounded, in 16 bits.
inline uint8_t mix2(uint16_t back, uint16_t ya, uint16_t a, uint16_t yb, uint16_t b) {
    const uint16_t t = static_cast<uint16_t>(static_cast<uint16_t>(back * static_cast<uint16_t>(255 - a - b)) +
                                             static_cast<uint16_t>(ya * a) + static_cast<uint16_t>(yb * b) + 128);
    return static_cast<uint8_t>(static_cast<uint16_t>(t + (t >> 8)) >> 8);
}
void blend_luma_row2(unsigned char* __restrict luma, const unsigned char* __restrict a, uint16_t ya,
                     const unsigned char* __restrict b, uint16_t yb, int64_t n) {
    for (int64_t k = 0; k < n; ++k) luma[k] = mix2(luma[k], ya, a[k], yb, b[k]);
}

// Mean coverage of the four pixels of pair j from two coverage rows (pixel columns 2j, 2j + 1).
inline uint16_t block_mean(const unsigned char* __restrict top, const unsigned char* __restrict bottom,
                           int64_t j) {
    return static_cast<uint16_t>(
        static_cast<uint16_t>(top[2 * j] + top[2 * j + 1] + bottom[2 * j] + bottom[2 * j + 1] + 2) >> 2);
}

// One row of chroma pairs mixed by the mean coverage of each pair's block, for one layer or two
// (same geometry, the first beneath); branch-free for the vectoriser.
void blend_chroma_row(unsigned char* __restrict pairs, const unsigned char* __restrict at,
                      const unsigned char* __restrict ab, const coverage_layer& la, int64_t n) {
    const uint16_t c0 = la.c0, c1 = la.c1;
    for (int64_t j = 0; j < n; ++j) {
        const uint16_t a = block_mean(at, ab, j);
        pairs[2 * j] = mix16(pairs[2 * j], c0, a);
        pairs[2 * j + 1] = mix16(pairs[2 * j + 1], c1, a);
    }
}
void blend_chroma_row2(unsigned char* __restrict pairs, const unsigned char* __restrict at,
                       const unsigned char* __restrict ab, const coverage_layer& la,
                       const unsigned char* __restrict bt, const unsigned char* __restrict bb,
                       const coverage_layer& lb, int64_t n) {
    const uint16_t a0 = la.c0, a1 = la.c1, b0 = lb.c0, b1 = lb.c1;
    for (int64_t j = 0; j < n; ++j) {
        const uint16_t a = block_mean(at, ab, j);
        const uint16_t b = block_mean(bt, bb, j);
        pairs[2 * j] = mix2(pairs[2 * j], a0, a, b0, b);
        pairs[2 * j + 1] = mix2(pairs[2 * j + 1], a1, a, b1, b);
    }
}

// Chroma of a layer (or two, as in blend_coverage) from its precomputed block means, for a layer
// of width x rows whose pixel (0, 0) lands at column x0, row r0 wholly inside the picture. Rows
// run in chunks of 16 chroma bytes, the colours alternating with the pair's bytes. False, with
// nothing drawn, when the layer is not wholly inside or has no means.
bool blend_chroma_means(const glyph_block_means& ma, uint16_t a0, uint16_t a1, const glyph_block_means* mb,
                        uint16_t b0, uint16_t b1, int64_t x0, int64_t r0, unsigned width, unsigned rows,
                        const nv12_planes& p) {
    if (ma.empty() || (mb != nullptr && mb->empty()) || x0 < 0 || r0 < 0 || x0 + width > p.width ||
        r0 + rows > p.height) {
        return false;
    }
    const unsigned parity = static_cast<unsigned>((x0 & 1) + 2 * (r0 & 1));
    const int64_t bc0 = x0 >> 1, br0 = r0 >> 1;
    // Chroma bytes per block row: the layer's blocks, not past the last whole pair.
    const int64_t limit = 2 * (static_cast<int64_t>(p.width / 2) - bc0);
    const int64_t n = std::min<int64_t>(2 * static_cast<int64_t>(ma.m_nBlocksX[parity]), limit);
    // Whole chunks may run into the means' zero padding, never past the picture's pairs.
    const int64_t chunks = std::min<int64_t>((n + 15) / 16, limit / 16);
    uint16_t ca[16], cb[16];
    for (int j = 0; j < 16; ++j) {
        ca[j] = (j & 1) ? a1 : a0;
        cb[j] = (j & 1) ? b1 : b0;
    }
    const int64_t blockRows =
        std::min<int64_t>(ma.m_nBlocksY[parity], static_cast<int64_t>(p.height / 2) - br0);
    for (int64_t i = 0; i < blockRows; ++i) {
        unsigned char* __restrict pairs = p.uv + p.uv_stride * (br0 + i) + 2 * bc0;
        const unsigned char* __restrict a = ma.m_vecMeans[parity].data() + ma.m_nPitch[parity] * i;
        const unsigned char* __restrict b =
            mb != nullptr ? mb->m_vecMeans[parity].data() + mb->m_nPitch[parity] * i : nullptr;
        int64_t k = 0;
        for (int64_t chunk = 0; chunk < chunks; ++chunk, k += 16) {
            if (b != nullptr) {
                for (int j = 0; j < 16; ++j) pairs[k + j] = mix2(pairs[k + j], ca[j], a[k + j], cb[j], b[k + j]);
            } else {
                for (int j = 0; j < 16; ++j) pairs[k + j] = mix16(pairs[k + j], ca[j], a[k + j]);
            }
        }
        for (; k < n; ++k) {
            pairs[k] = b != nullptr ? mix2(pairs[k], ca[k & 15], a[k], cb[k & 15], b[k]) : mix16(pairs[k], ca[k & 15], a[k]);
        }
    }
    return true;
}

// Coverage blend of one layer, or of two layers of the same geometry whose coverages add up to
// 255 at most (`first` the visible part of an outline, `second` the glyph above it), whose pixel (0, 0) lands at column x0, row r0: luma per pixel, and, when `chroma`, each
// 2 x 2 chroma block by the block's mean coverage (a pixel of the block outside the layer or the
// picture counts as 0). Clipped to the picture. This runs for every glyph: rows go through the
// branch-free row routines, only blocks on the clipped edges one by one.
void blend_coverage(const coverage_layer& first, const coverage_layer* second, int64_t x0, int64_t r0,
                    const nv12_planes& p, bool chroma, const glyph_block_means* firstMeans = nullptr,
                    const glyph_block_means* secondMeans = nullptr) {
    if (first.buffer == nullptr || first.rows == 0 || first.width == 0) return;
    const int64_t rowBegin = std::max<int64_t>(0, r0);
    const int64_t rowEnd = std::min<int64_t>(p.height, r0 + first.rows);
    const int64_t colBegin = std::max<int64_t>(0, x0);
    const int64_t colEnd = std::min<int64_t>(p.width, x0 + first.width);
    if (rowBegin >= rowEnd || colBegin >= colEnd) return;
    // Row `row` of a layer as a pointer indexed by picture column, or none outside the clip.
    const auto rowOf = [&](const coverage_layer& l, int64_t row) -> const unsigned char* {
        return row >= rowBegin && row < rowEnd ? l.buffer + (row - r0) * l.pitch - x0 : nullptr;
    };
    // Padded layers let the row routines run in whole vectors past the layer's right end: the
    // extra coverage is 0 and leaves those bytes as they were. Never past the picture's width.
    const bool padded = first.padded && (second == nullptr || second->padded);
    const int64_t n = padded ? std::min<int64_t>((colEnd - colBegin + 15) & ~int64_t{15}, p.width - colBegin)
                             : colEnd - colBegin;
    for (int64_t row = rowBegin; row < rowEnd; ++row) {
        unsigned char* luma = p.y + p.y_stride * row + colBegin;
        if (second != nullptr) {
            blend_luma_row2(luma, rowOf(first, row) + colBegin, first.y, rowOf(*second, row) + colBegin,
                            second->y, n);
        } else {
            blend_luma_row(luma, rowOf(first, row) + colBegin, first.y, n);
        }
    }
    if (!chroma) return;
    if (firstMeans != nullptr && (second == nullptr || secondMeans != nullptr) &&
        blend_chroma_means(*firstMeans, first.c0, first.c1, second != nullptr ? secondMeans : nullptr,
                           second != nullptr ? second->c0 : 0, second != nullptr ? second->c1 : 0, x0, r0,
                           first.width, first.rows, p)) {
        return;
    }
    // Blocks inside the chroma plane (rows below height / 2, pairs below width & ~1) that the
    // clipped layer touches; the inner ones have all four pixels inside the clip.
    const int64_t blockRowEnd = std::min<int64_t>((rowEnd + 1) >> 1, p.height / 2);
    const int64_t blockColBegin = colBegin >> 1;
    const int64_t blockColEnd = std::min<int64_t>((colEnd + 1) >> 1, p.width / 2);
    const int64_t inner0 = std::max(blockColBegin, (colBegin + 1) >> 1);
    int64_t inner1 = std::max(inner0, std::min(blockColEnd, colEnd >> 1));
    if (padded && inner1 > inner0) {
        inner1 = std::min<int64_t>(inner0 + ((inner1 - inner0 + 7) & ~int64_t{7}), p.width / 2);
    }
    const auto at = [&](const unsigned char* rowCov, int64_t col) -> uint16_t {
        return rowCov != nullptr && col >= colBegin && col < colEnd ? rowCov[col] : 0;
    };
    const auto mean = [&](const unsigned char* top, const unsigned char* bottom, int64_t col) -> uint16_t {
        return static_cast<uint16_t>((at(top, col) + at(top, col + 1) + at(bottom, col) + at(bottom, col + 1) + 2) >> 2);
    };
    for (int64_t br = rowBegin >> 1; br < blockRowEnd; ++br) {
        const unsigned char* at0 = rowOf(first, 2 * br);
        const unsigned char* ab0 = rowOf(first, 2 * br + 1);
        const unsigned char* bt0 = second != nullptr ? rowOf(*second, 2 * br) : nullptr;
        const unsigned char* bb0 = second != nullptr ? rowOf(*second, 2 * br + 1) : nullptr;
        unsigned char* pairs = p.uv + p.uv_stride * br;
        const bool wholeRows = at0 != nullptr && ab0 != nullptr;
        if (wholeRows && inner1 > inner0) {
            const int64_t c = 2 * inner0;
            if (second != nullptr) {
                blend_chroma_row2(pairs + c, at0 + c, ab0 + c, first, bt0 + c, bb0 + c, *second, inner1 - inner0);
            } else {
                blend_chroma_row(pairs + c, at0 + c, ab0 + c, first, inner1 - inner0);
            }
        }
        for (int64_t bc = blockColBegin; bc < std::max(blockColEnd, inner1); ++bc) {
            if (wholeRows && bc == inner0 && inner1 > inner0) {
                bc = inner1 - 1;
                continue;
            }
            const int64_t col = 2 * bc;
            unsigned char* pair = pairs + col;
            const uint16_t a = mean(at0, ab0, col);
            if (second != nullptr) {
                const uint16_t b = mean(bt0, bb0, col);
                pair[0] = mix2(pair[0], first.c0, a, second->c0, b);
                pair[1] = mix2(pair[1], first.c1, a, second->c1, b);
            } else {
                pair[0] = mix16(pair[0], first.c0, a);
                pair[1] = mix16(pair[1], first.c1, a);
            }
        }
    }
}

int clamp_to_int(int64_t v) {
    return static_cast<int>(std::min<int64_t>(std::max<int64_t>(v, INT_MIN), INT_MAX));
}

}  // namespace

bool nv12_resolve_planes(const image_info_s& pic, nv12_planes& out, const char* func) {
    const uint64_t stride = pic.stride != 0 ? pic.stride : pic.width;
    const uint64_t uvStride = pic.uv_stride != 0 ? pic.uv_stride : stride;
    if (pic.data == nullptr || pic.width == 0 || pic.height == 0 || stride < pic.width ||
        uvStride < pic.width) {
        QV_LOG_LIMITED(QV_LOG_LEVEL_ERROR, func, "invalid picture %p %ux%u stride %u/%u",
                       static_cast<void*>(pic.data), pic.width, pic.height, pic.stride, pic.uv_stride);
        return false;
    }
    uint8_t* uv = pic.uv != nullptr ? pic.uv : pic.data + stride * pic.height;
    const uint64_t lumaBytes = stride * pic.height;
    const uint64_t chromaBytes = uvStride * (pic.height / 2);
    const bool after = uv >= pic.data;
    const uint64_t distance = after ? static_cast<uint64_t>(uv - pic.data) : static_cast<uint64_t>(pic.data - uv);
    if ((after && distance < lumaBytes) || (!after && distance < chromaBytes)) {
        QV_LOG_LIMITED(QV_LOG_LEVEL_ERROR, func, "chroma plane at +%lld overlaps the luma plane",
                       static_cast<long long>(uv - pic.data));
        return false;
    }
    out.y = pic.data;
    out.uv = uv;
    out.y_stride = static_cast<size_t>(stride);
    out.uv_stride = static_cast<size_t>(uvStride);
    out.width = pic.width;
    out.height = pic.height;
    return true;
}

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

std::shared_ptr<FontCacheItem> qv_overlay_draw::LookUp(unsigned code, e_glyph_render mode) {
    std::shared_ptr<FontCacheItem> item;
    if (m_spFace) {
        item = get_glyph(*m_spFace, code, mode);
    } else if (mode == GLYPH_RENDER_MONO) {
        item = get_bitmap(code);
    }
    if (item && m_pFrameGlyphs != nullptr) m_pFrameGlyphs->push_back(item);
    return item;
}

bool qv_overlay_draw::overlay_char(unsigned char* buffer, unsigned width, unsigned height,
                                   unsigned code, int* x, int* y, const e_image_frame_format& format,
                                   font_yuv_color_s colour) {
    if (buffer == nullptr || x == nullptr || y == nullptr) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "overlay_char", "invalid param buffer %p pen %p/%p",
                  static_cast<void*>(buffer), static_cast<void*>(x), static_cast<void*>(y));
        return false;
    }
    return overlay_char(image_info_s{buffer, width, height}, code, x, y, format, colour);
}

bool qv_overlay_draw::overlay_char(const image_info_s& pic, unsigned code, int* x, int* y,
                                   const e_image_frame_format& format, font_yuv_color_s colour) {
    nv12_planes planes;
    if (x == nullptr || y == nullptr || !nv12_resolve_planes(pic, planes, "overlay_char")) {
        return false;
    }
    const unsigned width = pic.width, height = pic.height;

    // Glyph lookup and placement.
    std::shared_ptr<FontCacheItem> item;
    font_bitmap_rect_s rect{};
    try {
        item = LookUp(code, GLYPH_RENDER_MONO);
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
            QV_LOG_LIMITED(QV_LOG_LEVEL_ERROR, "overlay_char", "invalid param v_X %d/%u ",
                           static_cast<int>(xEnd), width);
        }
        if (yEnd >= height) {
            QV_LOG_LIMITED(QV_LOG_LEVEL_ERROR, "overlay_char", "invalid param v_Y %d/%u ",
                           static_cast<int>(yEnd), height);
        }
        return false;
    }

    // Blend, then move the pen.
    try {
        overlay_bitmap(item, pic, &rect, format, colour);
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
    if (buffer == nullptr) return;
    overlay_bitmap(std::move(item), image_info_s{buffer, width, height}, rect, format, colour);
}

void qv_overlay_draw::overlay_bitmap(std::shared_ptr<FontCacheItem> item, const image_info_s& pic,
                                     font_bitmap_rect_s* rect, const e_image_frame_format& format,
                                     font_yuv_color_s colour) {
    nv12_planes p;
    if (!item || !item->m_spBitmap || rect == nullptr || !nv12_resolve_planes(pic, p, "overlay_bitmap")) {
        return;
    }
    const FT_Bitmap& bitmap = *item->m_spBitmap;
    if (bitmap.pixel_mode != FT_PIXEL_MODE_MONO && bitmap.rows != 0 && bitmap.width != 0) {
        return;  // a smooth glyph: drawn by overlay_smooth_string only
    }
    // The rectangle may claim more than the bitmap holds; never read past the bitmap.
    font_bitmap_rect_s r = *rect;
    r.width = std::min<uint32_t>(r.width, bitmap.width);
    r.rows = std::min<uint32_t>(r.rows, bitmap.rows);
    const glyph_span s = clip_glyph(r, p.width, p.height);
    if (s.empty() || bitmap.buffer == nullptr) {
        return;
    }
    const int64_t pitch = bitmap.pitch;
    const auto rowBits = [&](int64_t i) { return bitmap.buffer + i * pitch; };

    if (colour.valid != 0 && format == IMAGE_FRAME_FORMAT_NV12) {
        blend_fixed(bitmap.buffer, pitch, s, p, colour.y, colour.u, colour.v);
        return;
    }
    if (colour.valid != 0 && format == IMAGE_FRAME_FORMAT_NV21) {
        blend_fixed(bitmap.buffer, pitch, s, p, colour.y, colour.v, colour.u);
        return;
    }

    // Automatic contrast: one luma value for the whole glyph, from the luma under its first
    // visible pixel, remembered for mid-grey backgrounds.
    const size_t origin = p.y_stride * static_cast<size_t>(s.r0 + s.i0) + static_cast<size_t>(s.x0 + s.k0);
    const uint32_t key = static_cast<uint32_t>(origin);
    const uint8_t background = p.y[origin];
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
        unsigned char* luma = p.y + p.y_stride * static_cast<size_t>(s.r0 + i);
        const int64_t x0 = s.x0;
        for_each_set_bit(rowBits(i), s.k0, s.k1, [luma, x0, f](int64_t k) { luma[x0 + k] = f; });
    }
}

namespace {

e_glyph_render smooth_mode(const t_text_style& style) {
    if (style.v_Edge != TEXT_EDGE_OUTLINE || style.v_EdgeWidth == 0) return GLYPH_RENDER_SMOOTH;
    return style.v_EdgeWidth == 1 ? GLYPH_RENDER_SMOOTH_OUTLINE1 : GLYPH_RENDER_SMOOTH_OUTLINE2;
}

bool is_digit(unsigned code) { return code >= '0' && code <= '9'; }

// The colours of a smooth text: the fill (the fixed colour, white when automatic) and black or
// white beneath it, whichever differs more; chroma in the frame's order.
struct smooth_colours {
    uint8_t fy, f0, f1;  // fill
    uint8_t ey, e0, e1;  // outline or shadow
    bool chroma;         // the frame has chroma in a known order
};

smooth_colours colours_for(font_yuv_color_s colour, e_image_frame_format format) {
    const font_yuv_color_s fill = colour.valid != 0 ? colour : font_yuv_color_s{235, 128, 128, 1};
    const font_yuv_color_s edge = fill.y >= 126 ? font_yuv_color_s{16, 128, 128, 1}
                                                : font_yuv_color_s{235, 128, 128, 1};
    const bool nv21 = format == IMAGE_FRAME_FORMAT_NV21;
    return {fill.y, nv21 ? fill.v : fill.u, nv21 ? fill.u : fill.v,
            edge.y, nv21 ? edge.v : edge.u, nv21 ? edge.u : edge.v,
            nv21 || format == IMAGE_FRAME_FORMAT_NV12};
}

// Column and row just past the glyph with its outline or shadow, for a pen at column gx and a
// text line whose top is row y.
std::pair<int64_t, int64_t> smooth_glyph_end(const FontCacheItem& item, int64_t gx, int64_t y, int64_t shadow) {
    const FT_Bitmap& b = *item.m_spBitmap;
    int64_t xEnd = gx + item.m_nLeft + b.width + shadow;
    int64_t yEnd = y + item.m_nTop + b.rows + shadow;
    if (item.m_spEdge) {
        xEnd = std::max<int64_t>(xEnd, gx + item.m_nEdgeLeft + item.m_spEdge->width);
        yEnd = std::max<int64_t>(yEnd, y + item.m_nEdgeTop + static_cast<int64_t>(item.m_spEdge->rows));
    }
    return {xEnd, yEnd};
}

// Draws one smooth glyph with its pen at column gx, text line top y: the outline (in one pass
// with the glyph when the cache laid both on one grid) or the shadow beneath, then the glyph.
void draw_smooth_glyph(const FontCacheItem& item, int64_t gx, int64_t y, int64_t shadow,
                       const smooth_colours& c, const nv12_planes& p) {
    const FT_Bitmap& b = *item.m_spBitmap;
    const bool padded = !item.m_vecCoverage.empty();
    const coverage_layer glyph{padded ? item.m_vecCoverage.data() : b.buffer,
                               padded ? static_cast<int64_t>(item.m_nCoveragePitch) : b.pitch,
                               b.width, b.rows, c.fy, c.f0, c.f1, padded};
    const int64_t x0 = gx + item.m_nLeft, r0 = y + item.m_nTop;
    if (item.m_spEdge && !item.m_vecFillOnEdge.empty()) {
        const FT_Bitmap& e = *item.m_spEdge;
        const auto pitch = static_cast<int64_t>(item.m_nEdgePitch);
        const coverage_layer outline{item.m_vecEdgeUnderFill.data(), pitch, e.width, e.rows, c.ey, c.e0, c.e1, true};
        const coverage_layer onEdge{item.m_vecFillOnEdge.data(), pitch, e.width, e.rows, c.fy, c.f0, c.f1, true};
        blend_coverage(outline, &onEdge, gx + item.m_nEdgeLeft, y + item.m_nEdgeTop, p, c.chroma,
                       &item.m_stEdgeMeans, &item.m_stFillOnEdgeMeans);
        return;
    }
    if (item.m_spEdge) {
        const FT_Bitmap& e = *item.m_spEdge;
        const coverage_layer outline{e.buffer, e.pitch, e.width, e.rows, c.ey, c.e0, c.e1, false};
        blend_coverage(outline, nullptr, gx + item.m_nEdgeLeft, y + item.m_nEdgeTop, p, c.chroma);
    } else if (shadow != 0) {
        coverage_layer below = glyph;
        below.y = c.ey, below.c0 = c.e0, below.c1 = c.e1;
        blend_coverage(below, nullptr, x0 + shadow, r0 + shadow, p, c.chroma, padded ? &item.m_stGlyphMeans : nullptr);
    }
    blend_coverage(glyph, nullptr, x0, r0, p, c.chroma, padded ? &item.m_stGlyphMeans : nullptr);
}

}  // namespace

bool qv_overlay_draw::overlay_smooth_string(const image_info_s& pic, int x, int y,
                                            const std::wstring& text, font_yuv_color_s colour,
                                            const e_image_frame_format& format,
                                            const t_text_style& style) {
    // Checks.
    nv12_planes p;
    if (!nv12_resolve_planes(pic, p, "overlay_smooth_string")) return false;
    if (style.v_EdgeWidth > 2 || (style.v_Edge != TEXT_EDGE_OUTLINE && style.v_Edge != TEXT_EDGE_SHADOW)) {
        QV_LOG_LIMITED(QV_LOG_LEVEL_ERROR, "overlay_smooth_string", "invalid text edge %u width %u",
                       static_cast<unsigned>(style.v_Edge), style.v_EdgeWidth);
        return false;
    }
    const std::shared_ptr<qv_font_face> face = m_spFace;
    if (text.empty() || !face) return false;
    const smooth_colours c = colours_for(colour, format);
    const e_glyph_render mode = smooth_mode(style);
    const int64_t shadow = style.v_Edge == TEXT_EDGE_SHADOW ? style.v_EdgeWidth : 0;

    // Lay out and draw glyph by glyph: the pen (26.6) moves by kerning and advances; a digit of
    // a tabular text sits centred in a cell of the widest digit's advance.
    int64_t pen = static_cast<int64_t>(x) * 64;
    uint32_t previous = 0;
    for (wchar_t ch : text) {
        const unsigned code = static_cast<unsigned>(ch);
        std::shared_ptr<FontCacheItem> item = LookUp(code, mode);
        if (!item || !item->m_spBitmap) return false;
        pen += get_kerning(*face, previous, item->m_nIndex);
        long advance = item->m_nAdvance;
        int64_t offset = 0;
        if (style.v_TabularDigits && is_digit(code) && face->m_nDigitAdvance > 0) {
            offset = (face->m_nDigitAdvance - advance) / 2;
            advance = face->m_nDigitAdvance;
        }
        const int64_t gx = (pen + offset + 32) >> 6;

        // The whole glyph, edge included, must end before the last column and row, as in the
        // classic style.
        const auto end = smooth_glyph_end(*item, gx, y, shadow);
        if ((item->m_spBitmap->width != 0 || item->m_spEdge) && (end.first >= p.width || end.second >= p.height)) {
            QV_LOG_LIMITED(QV_LOG_LEVEL_ERROR, "overlay_smooth_string", "glyph %u ends at %lld/%lld, picture %ux%u",
                           code, static_cast<long long>(end.first), static_cast<long long>(end.second), p.width,
                           p.height);
            return false;
        }
        draw_smooth_glyph(*item, gx, y, shadow, c, p);
        pen += advance;
        previous = item->m_nIndex;
    }
    return true;
}

namespace {

// Blends a colour glyph (premultiplied Y, Cb, Cr over its alpha) with its pen at column gx, text
// line top y: luma per pixel, each 2 x 2 chroma block by the means of its pixels (a pixel outside
// the glyph or the picture counts as transparent). Clipped to the picture.
void draw_colour_glyph(const FontCacheItem& item, int64_t gx, int64_t y, const nv12_planes& p, bool chroma,
                       bool nv21) {
    const FT_Bitmap& b = *item.m_spBitmap;
    const int64_t x0 = gx + item.m_nLeft, r0 = y + item.m_nTop;
    const auto pitch = static_cast<int64_t>(item.m_nCoveragePitch);
    const int64_t rowBegin = std::max<int64_t>(0, r0), rowEnd = std::min<int64_t>(p.height, r0 + b.rows);
    const int64_t colBegin = std::max<int64_t>(0, x0), colEnd = std::min<int64_t>(p.width, x0 + b.width);
    if (rowBegin >= rowEnd || colBegin >= colEnd) return;
    const uint8_t* alpha = item.m_vecCoverage.data();
    const uint8_t* cy = item.m_vecColourY.data();
    const uint8_t* cb = item.m_vecColourCb.data();
    const uint8_t* cr = item.m_vecColourCr.data();
    for (int64_t row = rowBegin; row < rowEnd; ++row) {
        uint8_t* luma = p.y + p.y_stride * row;
        const int64_t base = (row - r0) * pitch - x0;
        for (int64_t col = colBegin; col < colEnd; ++col) {
            const unsigned a = alpha[base + col];
            luma[col] = static_cast<uint8_t>(std::min(255u, cy[base + col] + (luma[col] * (255u - a) + 127u) / 255u));
        }
    }
    if (!chroma) return;
    const int64_t blockRowEnd = std::min<int64_t>((rowEnd + 1) >> 1, p.height / 2);
    const int64_t blockColEnd = std::min<int64_t>((colEnd + 1) >> 1, p.width / 2);
    for (int64_t br = rowBegin >> 1; br < blockRowEnd; ++br) {
        uint8_t* pairs = p.uv + p.uv_stride * br;
        for (int64_t bc = colBegin >> 1; bc < blockColEnd; ++bc) {
            unsigned sa = 0, sb = 0, sr = 0;
            for (int64_t row = 2 * br; row < 2 * br + 2; ++row) {
                for (int64_t col = 2 * bc; col < 2 * bc + 2; ++col) {
                    if (row < rowBegin || row >= rowEnd || col < colBegin || col >= colEnd) continue;
                    const int64_t at = (row - r0) * pitch + (col - x0);
                    sa += alpha[at], sb += cb[at], sr += cr[at];
                }
            }
            if (sa == 0) continue;
            const unsigned a = (sa + 2) / 4;
            uint8_t* pair = pairs + 2 * bc;
            const unsigned first = nv21 ? sr : sb, second = nv21 ? sb : sr;
            pair[0] = static_cast<uint8_t>(std::min(255u, (first + 2) / 4 + (pair[0] * (255u - a) + 127u) / 255u));
            pair[1] = static_cast<uint8_t>(std::min(255u, (second + 2) / 4 + (pair[1] * (255u - a) + 127u) / 255u));
        }
    }
}

}  // namespace

namespace detail {

bool overlay_shaped_text(const image_info_s& pic, int x, int y, const shaped_text& text,
                         const std::vector<std::shared_ptr<qv_font_face>>& faces, font_yuv_color_s colour,
                         e_image_frame_format format, const t_text_style& style,
                         std::vector<std::shared_ptr<FontCacheItem>>* held) {
    nv12_planes p;
    if (!nv12_resolve_planes(pic, p, "overlay_smooth_string")) return false;
    if (style.v_EdgeWidth > 2 || (style.v_Edge != TEXT_EDGE_OUTLINE && style.v_Edge != TEXT_EDGE_SHADOW)) {
        QV_LOG_LIMITED(QV_LOG_LEVEL_ERROR, "overlay_smooth_string", "invalid text edge %u width %u",
                       static_cast<unsigned>(style.v_Edge), style.v_EdgeWidth);
        return false;
    }
    if (faces.empty() || text.v_Glyphs.empty()) return false;
    const smooth_colours c = colours_for(colour, format);
    const e_glyph_render mode = smooth_mode(style);
    const int64_t shadow = style.v_Edge == TEXT_EDGE_SHADOW ? style.v_EdgeWidth : 0;
    const bool nv21 = format == IMAGE_FRAME_FORMAT_NV21;
    // Every face's glyphs sit on the primary face's baseline.
    const int64_t baseline = faces.front()->m_nAscender >> 6;
    const int64_t pen = static_cast<int64_t>(x) * 64;
    for (const shaped_glyph& g : text.v_Glyphs) {
        if (g.v_Index == 0 || g.v_Face >= faces.size()) continue;  // no face holds it: not drawn
        const qv_font_face& face = *faces[g.v_Face];
        std::shared_ptr<FontCacheItem> item = get_glyph_index(face, g.v_Index, mode);
        if (!item || !item->m_spBitmap) return false;
        if (held != nullptr) held->push_back(item);
        const int64_t gx = (pen + g.v_X + 32) >> 6;
        const int64_t gy = y + baseline - (face.m_nAscender >> 6) + ((g.v_Y + 32) >> 6);
        const auto end = smooth_glyph_end(*item, gx, gy, item->m_vecColourY.empty() ? shadow : 0);
        if ((item->m_spBitmap->width != 0 || item->m_spEdge) && (end.first >= p.width || end.second >= p.height)) {
            QV_LOG_LIMITED(QV_LOG_LEVEL_ERROR, "overlay_smooth_string",
                           "glyph %u of face %u ends at %lld/%lld, picture %ux%u", g.v_Index, g.v_Face,
                           static_cast<long long>(end.first), static_cast<long long>(end.second), p.width, p.height);
            return false;
        }
        if (!item->m_vecColourY.empty()) {
            draw_colour_glyph(*item, gx, gy, p, c.chroma, nv21);
        } else {
            draw_smooth_glyph(*item, gx, gy, shadow, c, p);
        }
    }
    return text.v_Complete;
}

}  // namespace detail

int qv_overlay_draw::DrawlineFunc(unsigned char* buffer, const e_image_frame_format& format,
                                  const int& width, const int& height, const t_media_spss_point& p1,
                                  const t_media_spss_point& p2, unsigned colour) {
    if (buffer == nullptr || width <= 0 || height <= 0) return -1;
    return DrawlineFunc(image_info_s{buffer, static_cast<uint32_t>(width), static_cast<uint32_t>(height)},
                        format, p1, p2, colour);
}

int qv_overlay_draw::DrawlineFunc(const image_info_s& pic, const e_image_frame_format& format,
                                  const t_media_spss_point& p1, const t_media_spss_point& p2,
                                  unsigned colour) {
    // Checks.
    if (pic.data == nullptr || pic.width == 0 || pic.height == 0 || pic.width > INT_MAX ||
        pic.height > INT_MAX) {
        return -1;
    }
    const int width = static_cast<int>(pic.width);
    const int height = static_cast<int>(pic.height);
    const auto inside = [&](const t_media_spss_point& p) {
        return p.v_X >= 0 && p.v_X <= width && p.v_Y >= 0 && p.v_Y <= height;
    };
    if ((format != IMAGE_FRAME_FORMAT_NV12 && format != IMAGE_FRAME_FORMAT_NV21) ||
        (p1.v_X == p2.v_X && p1.v_Y == p2.v_Y) || !inside(p1) || !inside(p2)) {
        return -1;
    }
    nv12_planes planes;
    if (!nv12_resolve_planes(pic, planes, "DrawlineFunc")) return -1;

    // Colour parts.
    const uint8_t luma = static_cast<uint8_t>(colour >> 16);
    const uint8_t a = static_cast<uint8_t>(colour >> 8);
    const uint8_t b = static_cast<uint8_t>(colour);
    const uint8_t first = format == IMAGE_FRAME_FORMAT_NV12 ? a : b;
    const uint8_t second = format == IMAGE_FRAME_FORMAT_NV12 ? b : a;

    // Plot, skipping pixels on column `width` or row `height` and chroma pairs the picture does
    // not hold (odd sizes).
    const int lastPairColumn = (width & ~1) - 1;
    const int chromaRows = height / 2;
    const auto plot = [&](int px, int py) {
        if (px >= width || py >= height) {
            return;
        }
        planes.y[planes.y_stride * py + px] = luma;
        if (px <= lastPairColumn && (py >> 1) < chromaRows) {
            unsigned char* pair = planes.uv + planes.uv_stride * (py >> 1) + (px & ~1);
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
    if (p1.v_X == p2.v_X || p1.v_Y == p2.v_Y) return -1;
    if (buffer == nullptr || width <= 0 || height <= 0) return -1;
    return DrawRectangleFunc(
        image_info_s{buffer, static_cast<uint32_t>(width), static_cast<uint32_t>(height)}, format, p1,
        p2, colour);
}

int qv_overlay_draw::DrawRectangleFunc(const image_info_s& pic, const e_image_frame_format& format,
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
    DrawlineFunc(pic, format, lt, rt, colour);  // top
    DrawlineFunc(pic, format, rt, rb, colour);  // right
    DrawlineFunc(pic, format, lb, rb, colour);  // bottom
    return DrawlineFunc(pic, format, lt, lb, colour);  // left
}

}  // namespace media
}  // namespace qv
