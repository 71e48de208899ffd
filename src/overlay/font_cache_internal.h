// SPDX-License-Identifier: MIT
// Private hooks of the glyph cache for the library's own tests: the clock the cache, the failure
// report and the rate-limited warnings read, and a way back to the unstarted state.
#pragma once

#include <qv/media/qv_font_cache.h>

#include <cstdint>
#include <memory>

namespace qv {
namespace media {
namespace detail {

// A tick source with the contract of qv::osal::get_tickcount64 (ticks of tick_ms milliseconds).
using font_clock_fn = uint64_t (*)(unsigned tick_ms);

// Replaces the clock of the glyph cache (item ticks), of the failure report and of the
// rate-limited warnings; nullptr restores qv::osal::get_tickcount64. Not for use while other
// threads draw.
void set_font_cache_clock(font_clock_fn clock);
// The current tick of the glyph cache's clock.
uint64_t font_cache_ticks(unsigned tick_ms);

// Releases the cache, the faces and the library, restores the cache's bound, and clears the
// started flag, the failure counter and the report second, as if FreeType had never been
// started in this process. The default font file stays as set.
void reset_font_cache();

// Glyphs rendered (cache misses that rendered) since the last reset.
uint64_t glyph_renders();

// Cache keys of glyphs looked up by glyph index (shaped text) have this bit set; code points
// never reach it.
constexpr uint32_t kGlyphIndexKey = 0x80000000u;

// The glyph with index `index` of `face` in a smooth mode, from the cache (rendered and cached on
// a miss, like get_glyph). Empty for the mono mode, for glyph 0 and on failure (counted in
// m_FT_Error). A colour face gives its BGRA glyph scaled to the face's size.
std::shared_ptr<FontCacheItem> get_glyph_index(const qv_font_face& face, uint32_t index, e_glyph_render mode);

}  // namespace detail
}  // namespace media
}  // namespace qv
