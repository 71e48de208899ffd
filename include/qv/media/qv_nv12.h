// SPDX-License-Identifier: MIT
// NV12/NV21 drawing routines of the overlay: glyphs (fixed colour or automatic black-or-white
// contrast), one-pixel lines and rectangle outlines, an NV12 picture copy and an NV12
// nearest-neighbour scaler.
//
// Picture layout: width x height luma bytes (row stride = width), then height / 2 chroma rows of
// width bytes holding interleaved pairs; the pair at chroma row r, byte column c (c even) belongs
// to the 2 x 2 luma block of rows 2r, 2r + 1 and columns c, c + 1. Buffers hold
// width x height x 3 / 2 bytes. The routines taking an image_info_s also draw into padded
// pictures: luma rows `stride` bytes apart, chroma rows `uv_stride` bytes apart from `uv`; the
// padding bytes are never read or written.
//
// Threads:
//  - Every routine runs on the caller's thread and keeps no state of its own, except
//    overlay_bitmap (and overlay_char through it), which changes the object's contrast memory
//    m_mapLumaChoice: one thread per object at a time (the overlay component's WriteFrame rule).
//  - Glyphs come from the process-wide cache (qv_font_cache), whose lookups take s_FT_lock.
//  - nv12_set_simd may be called from any thread; the copy and the scaler read its setting
//    atomically once per call.
//
// Safety: no input makes a routine read or write outside the pictures it is given (whose
// buffers must hold the sizes stated above, or for padded pictures of the copy and the scaler
// their strides x rows). Glyphs are clipped to the picture; lines clip pixels
// that fall outside; the copy and the scaler refuse unusable arguments with a log line.
#pragma once

#include <qv/media/qv_export.h>

#include <qv/media/qv_font_cache.h>
#include <qv/media/qv_overlay_types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qv {
namespace media {

// Placement of one glyph, filled by fill_overlay_parameter. The glyph's first bitmap pixel lands
// at column x + left, row y + top.
struct font_bitmap_rect_s {
    int32_t left;    // the glyph's m_nLeft
    int32_t top;     // the glyph's m_nTop
    uint32_t width;  // bitmap columns
    uint32_t rows;   // bitmap rows
    uint32_t x;      // pen column (left edge of the character cell)
    uint32_t y;      // pen row (top of the text line)
};

// One picture: luma plane at data, chroma plane at data + width x height. The last three fields
// describe padded pictures (camera, ISP and encoder buffers) for the copy and the scaler; left at
// 0 / null they keep the layout above.
struct image_info_s {
    uint8_t* data;
    uint32_t width;   // pixels per row (also the row stride in bytes when `stride` is 0)
    uint32_t height;  // rows of the luma plane
    // Bytes from the start of one luma row to the next; 0: width. At least width.
    uint32_t stride = 0;
    // Bytes from the start of one chroma row to the next; 0: the luma stride. At least width.
    uint32_t uv_stride = 0;
    // Start of the chroma plane (height / 2 rows); null: right after the luma plane, at
    // data + luma stride x height. Must not overlap the luma rows.
    uint8_t* uv = nullptr;
};

// How a text is drawn. The classic style (the default) places glyphs by their bitmap widths and
// draws one-bit glyphs; the smooth style places them by the font's advances and kerning, draws
// FreeType's anti-aliased coverage (blended into luma, and into each 2 x 2 chroma block weighted
// by coverage) and puts a 1 or 2 pixel outline or shadow of a contrasting colour beneath.
enum e_text_style : uint32_t {
    TEXT_STYLE_CLASSIC = 0,
    TEXT_STYLE_SMOOTH = 1,
};
enum e_text_edge : uint32_t {
    TEXT_EDGE_OUTLINE = 0,  // stroked around each glyph
    TEXT_EDGE_SHADOW = 1,   // the glyph again, offset down and right
};
struct t_text_style {
    e_text_style v_Style = TEXT_STYLE_CLASSIC;
    e_text_edge v_Edge = TEXT_EDGE_OUTLINE;
    uint32_t v_EdgeWidth = 0;  // pixels, 0 to 2 (0: no edge)
    bool v_TabularDigits = false;  // every digit in a cell as wide as the widest digit
};

// The drawing routines. A base of qv_overlay_ctx (which supplies the font size through
// GetFontSize and its face); the routines that need no object are static.
class QV_MEDIA_API qv_overlay_draw : public qv_font_cache {
public:
    // Draws the glyph of `code` with its pen at (*x, *y). Returns true when drawn; the pen x then
    // moves past the character (bitmap width + font size / 10, or font size / 2 for a blank glyph);
    // *y never changes. False without drawing when there is no glyph or when the glyph's right or
    // bottom end would reach the picture's last column or row (logged, at most once per second).
    // Parts left of column 0 or above row 0 are clipped.
    bool overlay_char(unsigned char* buffer, unsigned width, unsigned height, unsigned code, int* x,
                      int* y, const e_image_frame_format& format, font_yuv_color_s colour);
    // The same on a padded picture (false, logged, for an unusable layout).
    bool overlay_char(const image_info_s& pic, unsigned code, int* x, int* y,
                      const e_image_frame_format& format, font_yuv_color_s colour);

    // Draws a line of text in the smooth style with its pen at (x, y) (y: the top of the text
    // line). Returns true when every character was drawn; a character without a glyph, or one
    // that would reach the picture's last column or row, ends the text there (false). Formats
    // other than NV12 and NV21 draw luma only.
    bool overlay_smooth_string(const image_info_s& pic, int x, int y, const std::wstring& text,
                               font_yuv_color_s colour, const e_image_frame_format& format,
                               const t_text_style& style);

    // Fills `rect` from the glyph's placement and bitmap size, with the pen at (x, y).
    static void fill_overlay_parameter(std::shared_ptr<FontCacheItem> item, font_bitmap_rect_s* rect,
                                       unsigned x, unsigned y);

    // Blends the glyph into the picture at `rect`, clipped to the picture. Fixed colour when
    // colour.valid is non-zero and format is NV12 or NV21 (chroma in the frame's own order);
    // otherwise automatic contrast on luma only, the choice made once per glyph from the luma
    // under its first pixel and remembered in m_mapLumaChoice for mid-grey backgrounds.
    void overlay_bitmap(std::shared_ptr<FontCacheItem> item, unsigned char* buffer, unsigned width,
                        unsigned height, font_bitmap_rect_s* rect, const e_image_frame_format& format,
                        font_yuv_color_s colour);
    void overlay_bitmap(std::shared_ptr<FontCacheItem> item, const image_info_s& pic,
                        font_bitmap_rect_s* rect, const e_image_frame_format& format,
                        font_yuv_color_s colour);

    // Character width estimate from the font size s: s / 3 for codes 1 to 255, 2s / 3 otherwise.
    // `rect` is not used.
    unsigned font_byte_size(font_bitmap_rect_s* rect, unsigned code);

    // One-pixel Bresenham line from p1 to p2 (the far end of the major axis is not drawn). Colour
    // word: bits 16-23 luma, bits 8-15 (A) and 0-7 (B) chroma: pair (A, B) for NV12, (B, A) for
    // NV21. Returns -1 without drawing for a null buffer, another format, a width or height of 0
    // or less, p1 equal to p2 or a coordinate outside 0..width, 0..height; else 1. Pixels on column
    // `width` or row `height` are not written.
    static int DrawlineFunc(unsigned char* buffer, const e_image_frame_format& format, const int& width,
                            const int& height, const t_media_spss_point& p1,
                            const t_media_spss_point& p2, unsigned colour);
    // The same on a padded picture (-1, logged, for an unusable layout).
    static int DrawlineFunc(const image_info_s& pic, const e_image_frame_format& format,
                            const t_media_spss_point& p1, const t_media_spss_point& p2,
                            unsigned colour);

    // Rectangle outline with corners p1 and p2 (any two opposite corners): top, right, bottom and
    // left edges drawn with DrawlineFunc, so the corner at the larger x and y stays undrawn.
    // Returns -1 when the corners share a column or a row, else the left edge's result.
    static int DrawRectangleFunc(unsigned char* buffer, const e_image_frame_format& format,
                                 const int& width, const int& height, const t_media_spss_point& p1,
                                 const t_media_spss_point& p2, unsigned colour);
    static int DrawRectangleFunc(const image_info_s& pic, const e_image_frame_format& format,
                                 const t_media_spss_point& p1, const t_media_spss_point& p2,
                                 unsigned colour);

    // Copies `src` into `dst` with its top-left corner at column x, row y, clipped at the right
    // and bottom edges of dst. x is the byte column in both planes. Both pictures may be padded
    // (strides and chroma planes of image_info_s); only picture bytes are read and written, never
    // the padding. Returns 1, or -1 (logged, nothing written) for null pictures or data, zero
    // sizes, an odd source width, x beyond dst's width or y beyond its height, an odd x or y (a
    // chroma pair covers 2 x 2 pixels), a stride below the width, or a chroma plane overlapping
    // the luma rows.
    static int nv12_overlay_nv12(image_info_s* dst, image_info_s* src, unsigned x, unsigned y);

protected:
    // Contrast choices: glyph origin (luma offset) -> 0 or 255. Emptied by WriteFrame when it
    // holds more than 500 entries. Touched by the drawing thread only.
    std::map<uint32_t, uint32_t> m_mapLumaChoice;
    // The face this object draws with; empty: the default face (the first one opened). Set by
    // the owner's thread before drawing (the overlay component's Open).
    std::shared_ptr<qv_font_face> m_spFace;
    // When set, every glyph drawn is appended here: the owner holds the glyphs of the frame it
    // is drawing, so that the cache does not evict them meanwhile (the overlay component's
    // WriteFrame sets and empties it). Drawing thread only.
    std::vector<std::shared_ptr<FontCacheItem>>* m_pFrameGlyphs = nullptr;

    qv_overlay_draw() = default;
    virtual ~qv_overlay_draw() = default;

    // The font size that sets this object's character spacing (the overlay component returns its
    // configuration's m_nFontSize).
    virtual unsigned GetFontSize() const = 0;

private:
    std::shared_ptr<FontCacheItem> LookUp(unsigned code, e_glyph_render mode);
};

// A picture's planes with every default resolved. False, with a log line naming `func`, when the
// layout is unusable: no data, a zero size, a stride smaller than the width, or a chroma plane
// that overlaps the luma plane.
struct nv12_planes {
    uint8_t* y;
    uint8_t* uv;
    size_t y_stride, uv_stride;
    unsigned width, height;
};
QV_MEDIA_API bool nv12_resolve_planes(const image_info_s& pic, nv12_planes& out, const char* func);

// Nearest-neighbour NV12 scale from srcWidth x srcHeight to dstWidth x dstHeight, 16.16 fixed
// point steps. Only whole groups of 8 rows and columns are produced; the rest of dst is left as
// it was (nothing is written, and a rate-limited line says so, when dstWidth or dstHeight is
// below 8). Refuses (logged, nothing written) null pointers, sizes of 0 or less, an odd source
// width and a source of a single row.
QV_MEDIA_API void nv12_nearest_scale(unsigned char* src, unsigned char* dst, int srcWidth, int srcHeight,
                        int dstWidth, int dstHeight);

// The same scale between pictures that may be padded (strides and chroma planes of
// image_info_s): src's width x height to dst's width x height by the same formula, writing every
// row and column of dst (not only whole groups of 8); dst's padding is never written and src's
// never read. Returns 1, or -1 (logged, nothing written) for what the call above refuses and
// for an odd destination width or height (its last column or row has no whole chroma pair), a
// stride below the width, a chroma plane overlapping the luma rows, or a size above 2^31 - 1.
QV_MEDIA_API int nv12_nearest_scale(const image_info_s* src, image_info_s* dst);

// Processor-specific paths of the copy and the scaler (bits of nv12_set_simd's mask). Each
// produces the same bytes as the portable loops.
enum e_nv12_simd : unsigned {
    NV12_SIMD_SSSE3 = 1u << 0,  // x86-64
    NV12_SIMD_AVX2 = 1u << 1,   // x86-64
    NV12_SIMD_NEON = 1u << 2,   // aarch64, and 32-bit ARM whose processor reports NEON
    NV12_SIMD_ALL = ~0u,
};

// Allows the copy and the scaler the processor-specific paths in `allowed` (default: all):
// 0 forces the portable loops, the path ARM builds without NEON take, so that it can be tested
// and compared on any machine. Returns the paths usable from now on: those allowed that this
// build and processor have. Process-wide; a copy or scale already running finishes on the path
// it started with.
QV_MEDIA_API unsigned nv12_set_simd(unsigned allowed);

}  // namespace media
}  // namespace qv
