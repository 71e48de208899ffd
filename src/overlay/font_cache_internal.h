// Private hooks of the glyph cache for the library's own tests: the clock the cache and the
// failure report read, the font file FT_init opens, and a way back to the unstarted state.
#pragma once

#include <cstdint>

namespace qv {
namespace media {
namespace detail {

// A tick source with the contract of qv::osal::get_tickcount64 (ticks of tick_ms milliseconds).
using font_clock_fn = uint64_t (*)(unsigned tick_ms);

// Replaces the clock of the glyph cache (item ticks, eviction age) and of the failure report;
// nullptr restores qv::osal::get_tickcount64. Not for use while other threads draw.
void set_font_cache_clock(font_clock_fn clock);
// The current tick of the glyph cache's clock.
uint64_t font_cache_ticks(unsigned tick_ms);

// Replaces the font file FT_init opens; nullptr restores the library's configured font file.
// The string must stay valid until the next call.
void set_font_file(const char* path);

// Releases the cache, the face and the library and clears the started flag, the failure counter
// and the report second, as if FreeType had never been started in this process.
void reset_font_cache();

}  // namespace detail
}  // namespace media
}  // namespace qv
