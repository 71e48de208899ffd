// Private hooks of the glyph cache for the library's own tests: the clock the cache, the failure
// report and the rate-limited warnings read, and a way back to the unstarted state.
#pragma once

#include <cstdint>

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

}  // namespace detail
}  // namespace media
}  // namespace qv
