// SPDX-License-Identifier: MIT
// Bidirectional order, font choice and shaping of the smooth text style.
#include "overlay/text_shaper.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <fribidi.h>
#include <hb.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

namespace qv {
namespace media {
namespace detail {

namespace {

bool is_strong_script(hb_script_t s) {
    return s != HB_SCRIPT_COMMON && s != HB_SCRIPT_INHERITED && s != HB_SCRIPT_UNKNOWN;
}

// Code points that belong with the one before them: combining marks, joiners, variation
// selectors, emoji modifiers and tags. They stay in the font of their base when it has them, so
// that HarfBuzz positions them on it.
bool attaches(hb_unicode_funcs_t* uf, uint32_t c) {
    switch (hb_unicode_general_category(uf, c)) {
    case HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK:
        return true;
    default:
        break;
    }
    return c == 0x200C || c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF) ||
           (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0020 && c <= 0xE007F);
}

// Joiners and selectors draw nothing of their own; HarfBuzz hides them in any font.
bool is_ignorable(uint32_t c) {
    return c == 0x200C || c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF) ||
           (c >= 0xE0020 && c <= 0xE007F);
}

std::atomic<uint64_t> g_shaped{0};

// Pictographs that have an emoji presentation, and anything a variation selector 16 asks to be
// shown as emoji: drawn from a colour face of the list when one has them, even when an earlier
// face has a monochrome form.
bool wants_colour(const FriBidiChar* chars, std::size_t n, std::size_t i) {
    const uint32_t c = chars[i];
    return (c >= 0x1F000 && c <= 0x1FAFF) || (i + 1 < n && chars[i + 1] == 0xFE0F);
}

struct run {
    std::size_t start, length;
    int level;
    hb_script_t script;
    uint32_t face;
    std::size_t visual;  // leftmost visual position of its code points
};

}  // namespace

uint64_t shaped_texts() { return g_shaped.load(); }

void shape_text(const std::vector<std::shared_ptr<qv_font_face>>& faces, const std::wstring& text,
                bool tabularDigits, shaped_text& out) {
    out.v_Glyphs.clear();
    out.v_Advance = 0;
    out.v_Complete = true;
    if (faces.empty() || text.empty()) return;
    g_shaped.fetch_add(1);
    const std::size_t n = std::min(text.size(), kMaxShapedChars);
    if (n < text.size()) out.v_Complete = false;

    std::vector<FriBidiChar> chars(n);
    for (std::size_t i = 0; i < n; ++i) chars[i] = static_cast<FriBidiChar>(text[i]);

    // Embedding levels (the paragraph's direction from its first strong character), then the
    // visual position of every code point.
    const auto len = static_cast<FriBidiStrIndex>(n);
    std::vector<FriBidiCharType> types(n);
    std::vector<FriBidiBracketType> brackets(n);
    std::vector<FriBidiLevel> levels(n, 0);
    std::vector<FriBidiStrIndex> map(n);
    fribidi_get_bidi_types(chars.data(), len, types.data());
    fribidi_get_bracket_types(chars.data(), len, types.data(), brackets.data());
    FriBidiParType base = FRIBIDI_PAR_ON;
    std::vector<std::size_t> visual(n);
    for (std::size_t i = 0; i < n; ++i) map[i] = static_cast<FriBidiStrIndex>(i);
    if (fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), len, &base, levels.data()) == 0 ||
        fribidi_reorder_line(0, types.data(), len, 0, base, levels.data(), nullptr, map.data()) == 0) {
        std::fill(levels.begin(), levels.end(), 0);
        for (std::size_t i = 0; i < n; ++i) map[i] = static_cast<FriBidiStrIndex>(i);
    }
    for (std::size_t v = 0; v < n; ++v) {
        const auto logical = static_cast<std::size_t>(map[v]);
        if (logical < n) visual[logical] = v;
    }

    // Scripts: common and inherited code points take the script around them.
    hb_unicode_funcs_t* uf = hb_unicode_funcs_get_default();
    std::vector<hb_script_t> scripts(n);
    hb_script_t last = HB_SCRIPT_COMMON;
    for (std::size_t i = 0; i < n; ++i) {
        const hb_script_t s = hb_unicode_script(uf, chars[i]);
        if (is_strong_script(s)) last = s;
        scripts[i] = is_strong_script(s) ? s : last;
    }
    hb_script_t next = HB_SCRIPT_COMMON;
    for (std::size_t i = n; i-- > 0;) {
        if (is_strong_script(scripts[i])) {
            next = scripts[i];
        } else {
            scripts[i] = next;
        }
    }

    std::lock_guard<std::mutex> lock(qv_font_cache::s_FT_lock);

    // The face of each code point: the first in the list that has it; a mark, joiner or common
    // character stays with the face before it when that face has it.
    std::vector<uint32_t> faceOf(n, 0);
    const auto has = [&](uint32_t face, uint32_t c) {
        return FT_Get_Char_Index(faces[face]->m_spFace.get(), c) != 0;
    };
    for (std::size_t i = 0; i < n; ++i) {
        const uint32_t c = chars[i];
        const bool colour = wants_colour(chars.data(), n, i);
        // A common character after a colour glyph (a space after an emoji) takes a text face.
        const bool joins = attaches(uf, c);
        if (i > 0 && (is_ignorable(c) ||
                      (!colour && (joins || (hb_unicode_script(uf, c) == HB_SCRIPT_COMMON && !faces[faceOf[i - 1]]->m_bColour)) &&
                       has(faceOf[i - 1], c)))) {
            faceOf[i] = faceOf[i - 1];
            continue;
        }
        uint32_t chosen = 0;
        bool found = false;
        if (colour) {
            for (uint32_t f = 0; f < faces.size() && !found; ++f) {
                if (faces[f]->m_bColour && has(f, c)) chosen = f, found = true;
            }
        }
        for (uint32_t f = 0; f < faces.size() && !found; ++f) {
            if (has(f, c)) chosen = f, found = true;
        }
        if (!found && !is_ignorable(c)) out.v_Complete = false;
        faceOf[i] = chosen;
    }

    // Runs of one level, script and face, in visual order.
    std::vector<run> runs;
    for (std::size_t i = 0; i < n; ++i) {
        if (runs.empty() || runs.back().level != levels[i] || runs.back().script != scripts[i] ||
            runs.back().face != faceOf[i]) {
            runs.push_back(run{i, 0, levels[i], scripts[i], faceOf[i], visual[i]});
        }
        run& r = runs.back();
        ++r.length;
        r.visual = std::min(r.visual, visual[i]);
    }
    std::stable_sort(runs.begin(), runs.end(), [](const run& a, const run& b) { return a.visual < b.visual; });

    std::shared_ptr<hb_buffer_t> buffer(hb_buffer_create(), [](hb_buffer_t* b) { hb_buffer_destroy(b); });
    if (!hb_buffer_allocation_successful(buffer.get())) {
        out.v_Complete = false;
        return;
    }
    int64_t pen = 0;
    const qv_font_face& primary = *faces.front();
    for (const run& r : runs) {
        const qv_font_face& face = *faces[r.face];
        if (!face.m_spHbFont) {
            out.v_Complete = false;
            continue;
        }
        hb_buffer_t* b = buffer.get();
        hb_buffer_clear_contents(b);
        hb_buffer_add_codepoints(b, chars.data(), static_cast<int>(n), static_cast<unsigned>(r.start),
                                 static_cast<int>(r.length));
        hb_buffer_set_direction(b, (r.level & 1) != 0 ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
        hb_buffer_set_script(b, r.script);
        hb_buffer_set_language(b, hb_language_get_default());
        hb_shape(face.m_spHbFont.get(), b, nullptr, 0);
        unsigned count = 0;
        const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(b, &count);
        const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(b, &count);
        // A strike face's advances are those of its strike.
        const double scale = face.m_nStrikeSize != 0 ? static_cast<double>(face.m_nPixelSize) / face.m_nStrikeSize : 1.0;
        const auto scaled = [scale](hb_position_t v) -> int64_t {
            return scale == 1.0 ? v : static_cast<int64_t>(std::llround(v * scale));
        };
        for (unsigned g = 0; g < count; ++g) {
            int64_t advance = scaled(pos[g].x_advance);
            int64_t offset = scaled(pos[g].x_offset);
            const uint32_t cluster = info[g].cluster;
            const bool alone = (g + 1 >= count || info[g + 1].cluster != cluster) && (g == 0 || info[g - 1].cluster != cluster);
            if (tabularDigits && r.face == 0 && alone && cluster < n && chars[cluster] >= '0' && chars[cluster] <= '9' &&
                primary.m_nDigitAdvance > 0) {
                offset += (primary.m_nDigitAdvance - advance) / 2;
                advance = primary.m_nDigitAdvance;
            }
            out.v_Glyphs.push_back(shaped_glyph{r.face, info[g].codepoint, pen + offset, -scaled(pos[g].y_offset), cluster});
            if (info[g].codepoint == 0 && cluster < n && !is_ignorable(chars[cluster])) out.v_Complete = false;
            pen += advance;
        }
    }
    out.v_Advance = pen;
}

}  // namespace detail
}  // namespace media
}  // namespace qv
