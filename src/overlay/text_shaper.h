// SPDX-License-Identifier: MIT
// Shaping of the smooth text style: the Unicode bidirectional algorithm (FriBidi) orders a text
// for display, each run of one direction, script and font is shaped by HarfBuzz (hb-ft, over the
// component's FreeType faces at their size), and the glyphs are laid out by HarfBuzz's advances
// and offsets. A code point missing from a face is taken from the next face of the list.
//
// Threads: shape_text takes s_FT_lock for the shaping (HarfBuzz loads glyphs through the faces);
// a shaped_text belongs to the caller.
#pragma once

#include <qv/media/qv_font_cache.h>
#include <qv/media/qv_nv12.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qv {
namespace media {
namespace detail {

// Longest text shaped, in code points; the rest of a longer text is not drawn.
constexpr std::size_t kMaxShapedChars = 512;

// One glyph of a shaped text, in visual order (left to right).
struct shaped_glyph {
    uint32_t v_Face;   // position of its face in the list given to shape_text
    uint32_t v_Index;  // glyph index in that face (0: no face holds the code point, not drawn)
    int64_t v_X;       // glyph origin, 26.6 pixels right of the pen's start
    int64_t v_Y;       // glyph origin, 26.6 pixels below the baseline (HarfBuzz's y offset negated)
    uint32_t v_Cluster;  // index of the first code point of its cluster in the text
};

struct shaped_text {
    std::vector<shaped_glyph> v_Glyphs;
    int64_t v_Advance = 0;   // the whole text's advance, 26.6
    bool v_Complete = true;  // every code point had a glyph and the text was not cut
};

// Shapes `text` with the faces in `faces` (the first is the primary; none may be empty) into
// `out`. Code points no face holds become glyph 0 of the primary face (not drawn) and clear
// v_Complete, as does a text longer than kMaxShapedChars (cut there). With `tabularDigits` every
// ASCII digit of the primary face sits centred in a cell of the face's widest digit advance.
void shape_text(const std::vector<std::shared_ptr<qv_font_face>>& faces, const std::wstring& text,
                bool tabularDigits, shaped_text& out);

// Texts shaped by shape_text since the process started (for the library's tests).
uint64_t shaped_texts();

// Draws a shaped text in the smooth style with its pen at (x, y) (y: the top of the text line;
// every face's glyphs sit on the primary face's baseline). Colour glyphs are blended in their own
// colours, without edge. Each glyph drawn is appended to `held` when given. Returns false when a
// glyph fails to render or would reach the picture's last column or row (the text ends there,
// logged), and when the text is not complete (v_Complete); else true.
bool overlay_shaped_text(const image_info_s& pic, int x, int y, const shaped_text& text,
                         const std::vector<std::shared_ptr<qv_font_face>>& faces, font_yuv_color_s colour,
                         e_image_frame_format format, const t_text_style& style,
                         std::vector<std::shared_ptr<FontCacheItem>>* held);

}  // namespace detail
}  // namespace media
}  // namespace qv
