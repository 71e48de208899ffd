// The overlay's process-wide FreeType state and glyph cache.
//
// All overlay components of a process share one FreeType library, one face (loaded once, at the
// font size of the first component that starts it) and one cache of rendered one-bit glyphs keyed
// by code point (at most 500 entries; when full, glyphs unused for 30 seconds are dropped).
// qv_overlay_ctx derives from qv_font_cache, so every static below is also reachable as
// qv_overlay_ctx::<name>.
//
// Threads:
//  - FT_init, get_bitmap and qv_test_fontcacheitem may be called from any thread, concurrently:
//    each holds s_FT_lock for its whole run, so FreeType is never entered by two threads at once
//    and the cache and the items' m_nTick are only touched under the lock.
//  - ReportGlyphFailures is called by every overlay component's WriteFrame, on the thread that
//    draws, without the lock (it only touches atomic words).
//  - A FontCacheItem leaves the lock by shared ownership; its bitmap never changes after
//    creation, so drawing from it needs no lock. Its last release may happen on any thread.
#pragma once

#include <qv/media/qv_export.h>

#include <qv/media/qv_platform_base.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

// FreeType handle types, declared here so that hosts need no FreeType headers. They name the very
// types of <ft2build.h>/FT_FREETYPE_H (redeclaring a typedef to the same type is allowed).
struct FT_Bitmap_;
typedef struct FT_Bitmap_ FT_Bitmap;
typedef struct FT_LibraryRec_* FT_Library;
typedef struct FT_FaceRec_* FT_Face;

namespace qv {
namespace media {

// One rendered glyph, always held by shared ownership; immutable after construction apart from
// m_nTick, which is only touched under s_FT_lock.
class QV_MEDIA_API FontCacheItem {
public:
    // bitmap: private copy of the slot's bitmap; bitmapLeft/bitmapTop: the slot's bitmap_left and
    // bitmap_top; ascender: the ascender of the face's current size (26.6 fixed point); code: the
    // code point. m_nTick is set to the current 10 ms tick.
    FontCacheItem(std::shared_ptr<FT_Bitmap> bitmap, int bitmapLeft, int bitmapTop, long ascender,
                  unsigned code);

    uint64_t m_nTick;                     // last use in 10 ms ticks (written under s_FT_lock)
    std::shared_ptr<FT_Bitmap> m_spBitmap;  // rows, width (pixels), pitch (bytes), buffer: 1 bit
                                            // per pixel, most significant bit first
    int m_nLeft;                          // columns from the pen to the bitmap's first column
    int m_nTop;                           // rows from the top of the text line to the first row
    uint32_t m_nCode;                     // the code point
};

// Process-wide FreeType library, face, glyph cache and failure counters. Only statics: the class
// is a base of qv_overlay_ctx and is not meant to be used on its own.
class QV_MEDIA_API qv_font_cache {
public:
    // Sets up the library, the face (from the library's font file, face index 0) and the pixel
    // size once per process. Returns 0 on success or when already done (a later size changes
    // nothing), otherwise the FreeType error code (logged); a failed start leaves everything as it
    // was, so a later call tries again from the start.
    static int FT_init(unsigned fontSize);

    // The glyph of `code` from the cache, rendered and cached on a miss. Empty when FreeType has
    // not been started (logged), when the font has no glyph for the code point or it fails to
    // load or render (counted in m_FT_Error), or when the bitmap copy fails (not counted).
    static std::shared_ptr<FontCacheItem> get_bitmap(unsigned code);

    // Diagnostic for the host: renders every code point below 0xFFFF and logs each outcome. The
    // cache and the failure counter are not touched. Before FreeType has started it only logs.
    static void qv_test_fontcacheitem();

    // The periodic glyph failure report of WriteFrame: when m_FT_Error is not 0, records the
    // current second on the first call and logs "FT ERROR Count %u" (as "WriteFrame") when more
    // than 10 seconds have passed since the last report.
    static void ReportGlyphFailures();

    // Second (1000 ms tick) of the last glyph failure report, 0 until the first failure is seen.
    // Written and read only by ReportGlyphFailures (drawing threads, no lock).
    static std::atomic<uint32_t> m_FT_ErrorPrintSecond;
    // Glyph failures since process start, never reset. Incremented by get_bitmap under the lock,
    // read by ReportGlyphFailures without it.
    static std::atomic<uint32_t> m_FT_Error;
    // True once library, face and pixel size are set up; never cleared. Written by FT_init under
    // the lock, read by WriteFrame and the glyph calls without it.
    static std::atomic<bool> m_FT_init;
    // Serialises FreeType and the cache.
    static std::mutex s_FT_lock;
    // The glyph cache, at most 500 entries (under s_FT_lock).
    static std::map<uint32_t, std::shared_ptr<FontCacheItem>> m_fontMap;
    // The face; releasing the last owner calls FT_Done_Face. Empty until FT_init succeeds.
    static std::shared_ptr<FT_FaceRec_> m_spFTFace;
    // The library; releasing the last owner calls FT_Done_FreeType. Empty until FT_init succeeds.
    static std::shared_ptr<FT_LibraryRec_> m_spFTLib;

    // Largest number of glyphs the cache holds, and the age (10 ms ticks) from which a glyph is
    // dropped when the cache is full.
    static constexpr std::size_t kMaxCachedGlyphs = 500;
    static constexpr uint64_t kEvictAgeTicks = 3000;

protected:
    qv_font_cache() = default;
    ~qv_font_cache() = default;
};

}  // namespace media
}  // namespace qv
