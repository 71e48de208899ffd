// SPDX-License-Identifier: MIT
#include "qv_overlay_text.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstdlib>
#include <ctime>

namespace qv {
namespace gst {

// Formats clock text, converts between per-mille positions and pixels, and measures a line of text
// from remembered glyph metrics. permille_for_pixel inverts pixel_for_permille by running it on a
// few candidates, so a change to the rounding there carries over to the choice made here. Measure
// gives 0 x 0 until SetFace has supplied a face; it then sums what Lookup returns from a map that
// SetFace empties, since metrics hold for one face only.
void format_clock(const std::string& format, int64_t us, bool local, std::string& out) {
    out.clear();
    if (format.empty()) return;
    int64_t seconds = us / 1000000;
    int64_t rest = us % 1000000;
    // Division truncates toward zero, so a negative time needs a borrow: -1 us becomes second -1
    // with 999 ms.
    if (rest < 0) {
        rest += 1000000;
        seconds -= 1;
    }
    const unsigned ms = static_cast<unsigned>(rest / 1000);

    // "%L" becomes the milliseconds before strftime sees the format.
    std::string expanded;
    expanded.reserve(format.size() + 8);
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size()) {
            if (format[i + 1] == 'L') {
                char digits[4] = {char('0' + ms / 100), char('0' + ms / 10 % 10), char('0' + ms % 10), 0};
                expanded += digits;
                ++i;
                continue;
            }
            // Copying the pair whole keeps "%%L" a literal percent sign and an L; otherwise its
            // second '%' would start a "%L".
            expanded += format[i];
            expanded += format[i + 1];
            ++i;
            continue;
        }
        expanded += format[i];
    }

    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if ((local ? localtime_r(&t, &tm) : gmtime_r(&t, &tm)) == nullptr) return;
    char buffer[256];
    // strftime returns 0 when the text does not fit the buffer, which leaves `out` empty.
    const std::size_t n = std::strftime(buffer, sizeof buffer, expanded.c_str(), &tm);
    out.assign(buffer, n);
}

int64_t pixel_for_permille(int32_t permille, unsigned size) {
    const int64_t s = size;
    if (permille >= 0) return s * permille / 1000;
    return s + s * permille / 1000;
}

int32_t permille_for_pixel(int64_t px, unsigned size) {
    if (size < 2) return 0;
    px = std::clamp<int64_t>(px, 1, static_cast<int64_t>(size) - 1);
    const int64_t s = size;
    // Candidates around the exact positive and negative positions.
    const int64_t pos = (px * 1000 + s - 1) / s;
    // For size 1920 and px 100, pos is 53 (pixel 101) and neg is -947 (pixel 102); the neighbour
    // -948 hits 100 exactly and wins.
    const int64_t neg = -((s - px) * 1000 / s);
    const int64_t candidates[] = {pos, pos - 1, pos + 1, neg, neg - 1, neg + 1};
    int32_t best = 0;
    int64_t bestError = INT64_MAX;
    for (int64_t c : candidates) {
        if (c < -1000 || c > 1000 || c == 1 || c == 0) continue;
        const int32_t p = static_cast<int32_t>(c);
        const int64_t x = pixel_for_permille(p, size);
        if (x < 1) continue;
        const int64_t error = std::llabs(x - px);
        // The strict comparison lets the earlier candidate win a tie, so positive positions are
        // preferred.
        if (error < bestError) {
            best = p;
            bestError = error;
        }
    }
    return best;
}

void text_metrics::SetFace(std::shared_ptr<media::qv_font_face> face) {
    m_spFace = std::move(face);
    m_mapMetrics.clear();
}

const text_metrics::glyph_metric& text_metrics::Lookup(char32_t code, bool smooth) {
    const uint64_t key = (static_cast<uint64_t>(code) << 1) | (smooth ? 1u : 0u);
    auto it = m_mapMetrics.find(key);
    if (it != m_mapMetrics.end()) return it->second;
    // A failed lookup is stored too, as invalid, so it is not retried until SetFace clears the
    // map.
    glyph_metric m{0, 0, 0, false};
    auto item = media::qv_font_cache::get_glyph(
        *m_spFace, static_cast<unsigned>(code), smooth ? media::GLYPH_RENDER_SMOOTH : media::GLYPH_RENDER_MONO);
    if (item && item->m_spBitmap) {
        const unsigned fontSize = m_spFace->m_nPixelSize;
        const unsigned columns = item->m_spBitmap->width;
        m.classicAdvance = columns != 0 ? static_cast<int64_t>(columns) + fontSize / 10 : fontSize / 2;
        m.smoothAdvance = item->m_nAdvance;
        m.bottom = static_cast<int64_t>(item->m_nTop) + item->m_spBitmap->rows;
        m.valid = true;
    }
    // References to unordered_map elements survive later insertions, but not the clear in SetFace.
    return m_mapMetrics.emplace(key, m).first->second;
}

void text_metrics::Measure(const std::u32string& text, bool smooth, unsigned edgeWidth, unsigned& width,
                           unsigned& height) {
    width = 0;
    height = 0;
    if (!m_spFace) return;
    int64_t advance = 0, bottom = 0;
    for (char32_t c : text) {
        const glyph_metric& m = Lookup(c, smooth);
        if (!m.valid) break;
        advance += smooth ? m.smoothAdvance : m.classicAdvance;
        bottom = std::max(bottom, m.bottom);
    }
    if (smooth) {
        // Rounds the 26.6 sum up to whole pixels once, after adding, so fractions are not lost per
        // glyph: 641 gives 11. The edge counts on both sides.
        advance = (advance + 63) / 64 + 2 * static_cast<int64_t>(edgeWidth);
        bottom += 2 * static_cast<int64_t>(edgeWidth);
    }
    width = static_cast<unsigned>(std::clamp<int64_t>(advance, 0, UINT32_MAX));
    height = static_cast<unsigned>(std::clamp<int64_t>(bottom, 0, UINT32_MAX));
}

}  // namespace gst
}  // namespace qv
