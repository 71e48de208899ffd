// SPDX-License-Identifier: MIT
// What qvoverlay draws and where, in plain functions that know nothing of GStreamer: the clock
// text, the size of a text in the overlay's glyphs, and the overlay's per-mille position that
// lands nearest a pixel.
//
// Threads: plain functions. text_metrics holds no lock of its own; one element's streaming
// thread owns each instance (the glyph lookups take the library's glyph cache lock).
#pragma once

#include <qv/media/qv_font_cache.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace qv {
namespace gst {

// Formats `us` (microseconds; since the epoch when `local`, else a duration from 0) with a
// strftime format in which "%L" stands for the three digits of the milliseconds ("%%" is a
// literal percent sign). Local time for `local`, UTC otherwise (a duration reads as
// 00:00:00 + duration, wrapping after a day). Writes the text to `out`; an empty or unusable
// format gives an empty text.
void format_clock(const std::string& format, int64_t us, bool local, std::string& out);

// The per-mille position (-1000..1000, never 1, which is the overlay's centre rule) whose pixel
// for a picture dimension of `size` lies nearest `px`, preferring positions at least 1 (a pen on
// column or row 0 draws nothing). Positive per mille p gives size x p / 1000, negative p gives
// size + size x p / 1000 (truncated toward zero). `px` is clamped to 1..size - 1.
int32_t permille_for_pixel(int64_t px, unsigned size);
// The pixel of a per-mille position, as the overlay computes it.
int64_t pixel_for_permille(int32_t permille, unsigned size);

// Width and height in pixels of a line of text as the overlay draws it with one face: the
// classic style advances by the glyph's bitmap width plus a tenth of the font size (half the
// font size for a blank glyph); the smooth style by the font's advances, plus the edge. The
// height is the lowest row any glyph reaches below the pen. Glyph metrics are remembered per
// code point, so a clock that changes every frame costs no cache lookups after its first
// frames. A character without a glyph ends the measure.
class text_metrics {
public:
    void SetFace(std::shared_ptr<media::qv_font_face> face);
    const std::shared_ptr<media::qv_font_face>& Face() const { return m_spFace; }
    void Measure(const std::u32string& text, bool smooth, unsigned edgeWidth, unsigned& width,
                 unsigned& height);

private:
    struct glyph_metric {
        int64_t classicAdvance;  // pixels
        int64_t smoothAdvance;   // 26.6 fixed point
        int64_t bottom;          // rows below the pen's line top
        bool valid;
    };
    const glyph_metric& Lookup(char32_t code, bool smooth);

    std::shared_ptr<media::qv_font_face> m_spFace;
    std::unordered_map<uint64_t, glyph_metric> m_mapMetrics;  // (code, smooth) -> metric
};

}  // namespace gst
}  // namespace qv
