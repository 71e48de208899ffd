// SPDX-License-Identifier: MIT
// The overlay's process-wide FreeType state and glyph cache.
//
// All overlay components of a process share one FreeType library and one cache of rendered
// glyphs. A face is one font file at one pixel size (qv_font_face); each overlay component draws
// with the face of its own configuration (font file and size), and the cache keys every glyph by
// (face, render mode, code point), so components at 16 and 48 px draw side by side, each at its
// own size. The cache holds at most GetCacheCapacity() glyphs (500 unless the host sets another
// bound); when it is full, the least recently used glyph that nobody else holds is dropped, so a
// glyph that a frame being drawn uses is never evicted from under it.
// qv_overlay_ctx derives from qv_font_cache, so every static below is also reachable as
// qv_overlay_ctx::<name>.
//
// Threads:
//  - FT_init, OpenFace, get_bitmap, get_glyph, get_kerning, SetCacheCapacity and
//    qv_test_fontcacheitem may be called from any thread, concurrently: each holds s_FT_lock for
//    its whole run, so FreeType is never entered by two threads at once and the faces, the cache,
//    its recency list and the items' m_nTick are only touched under the lock. Shaping the smooth
//    style's text (HarfBuzz reads the faces through hb-ft) holds the lock too.
//  - SetDefaultFontFile may be called from any thread; FT_init reads it under the lock.
//  - ReportGlyphFailures is called by every overlay component's WriteFrame, on the thread that
//    draws, without the lock (it only touches atomic words).
//  - A FontCacheItem and a qv_font_face leave the lock by shared ownership; their bitmaps and
//    metrics never change after creation, so drawing from them needs no lock. Their last release
//    may happen on any thread.
#pragma once

#include <qv/media/qv_export.h>

#include <qv/media/qv_platform_base.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// FreeType handle types, declared here so that hosts need no FreeType headers. They name the very
// types of <ft2build.h>/FT_FREETYPE_H (redeclaring a typedef to the same type is allowed).
struct FT_Bitmap_;
typedef struct FT_Bitmap_ FT_Bitmap;
typedef struct FT_LibraryRec_* FT_Library;
typedef struct FT_FaceRec_* FT_Face;
// HarfBuzz's font type, declared here for the same reason (the very type of <hb.h>).
typedef struct hb_font_t hb_font_t;

namespace qv {
namespace media {

// How a glyph is rendered. Mono is the overlay's default (one bit per pixel); the smooth modes
// hold FreeType's 8-bit coverage, with an outline of 1 or 2 pixels stroked around it.
enum e_glyph_render : uint32_t {
    GLYPH_RENDER_MONO = 0,
    GLYPH_RENDER_SMOOTH = 1,
    GLYPH_RENDER_SMOOTH_OUTLINE1 = 2,
    GLYPH_RENDER_SMOOTH_OUTLINE2 = 3,
};

// One font file opened at one pixel size. Made by qv_font_cache::OpenFace; the metrics are fixed
// at creation, the FreeType face is only used under s_FT_lock.
class QV_MEDIA_API qv_font_face {
public:
    uint32_t m_nId = 0;             // unique in the process, part of every cache key
    std::string m_strFile;          // the font file
    unsigned m_nPixelSize = 0;      // pixels per em
    long m_nAscender = 0;           // ascender of the size, 26.6 fixed point
    long m_nDigitAdvance = 0;       // widest advance of the digits 0 to 9, 26.6 fixed point
    bool m_bKerning = false;        // the face has a kerning table
    std::shared_ptr<FT_FaceRec_> m_spFace;  // FT_Done_Face on release (under s_FT_lock use only)
    // HarfBuzz's font over m_spFace (hb-ft, the face at its size; shaping loads glyphs through
    // the face, so it is only used under s_FT_lock). Empty when HarfBuzz could not make it.
    std::shared_ptr<hb_font_t> m_spHbFont;
    // A face of bitmap strikes only (a colour emoji font): the strike selected, in pixels per em;
    // its glyphs and advances are scaled by m_nPixelSize / m_nStrikeSize. 0 for outline faces.
    unsigned m_nStrikeSize = 0;
    bool m_bColour = false;         // the face holds colour (BGRA) glyphs
};

// The mean coverage of each 2 x 2 chroma block a coverage layer touches, for the four parities of
// the layer's position in the picture (index: column parity + 2 x row parity). Per block row,
// each block's mean appears twice (once per chroma byte of its pair); rows are m_nPitch[parity]
// bytes apart and zero-padded by at least 32 bytes.
struct glyph_block_means {
    std::vector<uint8_t> m_vecMeans[4];
    std::size_t m_nPitch[4] = {0, 0, 0, 0};
    unsigned m_nBlocksX[4] = {0, 0, 0, 0};
    unsigned m_nBlocksY[4] = {0, 0, 0, 0};
    bool empty() const { return m_vecMeans[0].empty(); }
};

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
    std::shared_ptr<FT_Bitmap> m_spBitmap;  // rows, width (pixels), pitch (bytes), buffer: mono
                                            // (1 bit per pixel, most significant bit first) or,
                                            // in the smooth modes, one coverage byte per pixel
    int m_nLeft;                          // columns from the pen to the bitmap's first column
    int m_nTop;                           // rows from the top of the text line to the first row
    uint32_t m_nCode;                     // the code point
    // Set by the cache after construction, then fixed.
    uint32_t m_nFace = 0;                 // qv_font_face::m_nId of the face it was rendered with
    e_glyph_render m_eMode = GLYPH_RENDER_MONO;
    uint32_t m_nIndex = 0;                // the face's glyph index (for kerning)
    long m_nAdvance = 0;                  // horizontal advance, 26.6 fixed point
    // Smooth outline modes: the stroked coverage drawn beneath the glyph, and its placement.
    std::shared_ptr<FT_Bitmap> m_spEdge;
    int m_nEdgeLeft = 0;
    int m_nEdgeTop = 0;
    // The glyph's coverage laid on the outline's grid (m_spEdge's rows x pitch bytes), and the
    // part of the outline the glyph leaves visible (edge x (255 - glyph) / 255), so that both
    // draw in one pass; empty when the glyph does not lie within its outline.
    // Both with m_nEdgePitch bytes per row, zero past the outline's width.
    std::vector<uint8_t> m_vecFillOnEdge;
    std::vector<uint8_t> m_vecEdgeUnderFill;
    std::size_t m_nEdgePitch = 0;
    // Smooth modes: the glyph's coverage again with m_nCoveragePitch bytes per row, zero past its
    // width (at least 32 bytes of it), so that rows blend in whole vectors.
    std::vector<uint8_t> m_vecCoverage;
    std::size_t m_nCoveragePitch = 0;
    // Chroma block means of m_vecCoverage, of m_vecEdgeUnderFill and of m_vecFillOnEdge.
    glyph_block_means m_stGlyphMeans;
    glyph_block_means m_stEdgeMeans;
    glyph_block_means m_stFillOnEdgeMeans;
    // Colour glyphs (m_eMode a smooth mode, the face's m_bColour): per pixel, with
    // m_nCoveragePitch bytes per row like m_vecCoverage (which holds the alpha), the luma and the
    // two chroma values (Cb, Cr) premultiplied by the alpha, from BT.601 studio range. Empty for
    // other glyphs.
    std::vector<uint8_t> m_vecColourY;
    std::vector<uint8_t> m_vecColourCb;
    std::vector<uint8_t> m_vecColourCr;
};

// A cache key: face, render mode, code point (or, with bit 31 set, the glyph index of a shaped
// text's glyph).
struct glyph_key {
    uint32_t v_Face;
    uint32_t v_Mode;
    uint32_t v_Code;
    bool operator==(const glyph_key& o) const {
        return v_Face == o.v_Face && v_Mode == o.v_Mode && v_Code == o.v_Code;
    }
};
struct glyph_key_hash {
    std::size_t operator()(const glyph_key& k) const {
        return (static_cast<std::size_t>(k.v_Face) * 0x9E3779B1u) ^ (static_cast<std::size_t>(k.v_Mode) << 24) ^
               k.v_Code;
    }
};

// Process-wide FreeType library, faces, glyph cache and failure counters. Only statics: the class
// is a base of qv_overlay_ctx and is not meant to be used on its own.
class QV_MEDIA_API qv_font_cache {
public:
    // Opens the default font file (SetDefaultFontFile, else the library's configured file) at
    // `fontSize` (see OpenFace) and makes it the default face when there is none yet. Returns 0 on
    // success or when that face is already open, otherwise the FreeType error code (logged), or
    // -1 for a size of 0 or above 512 (logged). A failure leaves everything as it was.
    static int FT_init(unsigned fontSize);

    // The face of `file` (empty: the default font file) at `pixelSize`, opened on first use and
    // shared afterwards. Starts the FreeType library when needed. Empty, with a log line, when the
    // size is 0 or above 512, or the file is missing, unreadable or not a font; *error (when
    // given) then holds the FreeType error code, or -1 for a refused size.
    static std::shared_ptr<qv_font_face> OpenFace(const std::string& file, unsigned pixelSize,
                                                  int* error = nullptr);

    // The font file FT_init and OpenFace use when none is named; empty restores the library's
    // configured file (QV_FONT_FILE). Faces already open stay as they are.
    static void SetDefaultFontFile(const std::string& path);
    static std::string GetDefaultFontFile();

    // The glyph of `code` in the default face (the first face opened), mono: see get_glyph.
    // Empty when FreeType has not been started (logged).
    static std::shared_ptr<FontCacheItem> get_bitmap(unsigned code);

    // The glyph of `code` from the cache, rendered and cached on a miss. Empty when the font has
    // no glyph for the code point or it fails to load or render (counted in m_FT_Error), or when
    // the bitmap copy fails (not counted).
    static std::shared_ptr<FontCacheItem> get_glyph(const qv_font_face& face, unsigned code,
                                                    e_glyph_render mode);

    // Kerning between two glyph indices of the face, 26.6 fixed point (0 without kerning).
    static long get_kerning(const qv_font_face& face, uint32_t left, uint32_t right);

    // Bound of the cache in glyphs (at least 1; 500 unless set). A smaller bound takes effect as
    // glyphs are added.
    static void SetCacheCapacity(std::size_t glyphs);
    static std::size_t GetCacheCapacity();

    // Diagnostic for the host: renders every code point below 0xFFFF in the default face and logs
    // each outcome. The cache and the failure counter are not touched. Before FreeType has
    // started it only logs.
    static void qv_test_fontcacheitem();

    // The periodic glyph failure report of WriteFrame: when m_FT_Error is not 0, records the
    // current second on the first call and logs "FT ERROR Count %u" (as "WriteFrame") when more
    // than 10 seconds have passed since the last report.
    static void ReportGlyphFailures();

    // Second (1000 ms tick) of the last glyph failure report, 0 until the first failure is seen.
    // Written and read only by ReportGlyphFailures (drawing threads, no lock).
    static std::atomic<uint32_t> m_FT_ErrorPrintSecond;
    // Glyph failures since process start, never reset. Incremented by get_glyph under the lock,
    // read by ReportGlyphFailures without it.
    static std::atomic<uint32_t> m_FT_Error;
    // True once the library and a face are set up; never cleared. Written by OpenFace under the
    // lock, read by WriteFrame and the glyph calls without it.
    static std::atomic<bool> m_FT_init;
    // Serialises FreeType, the faces and the cache.
    static std::mutex s_FT_lock;
    // The cached glyphs, most recently used first (under s_FT_lock).
    static std::list<std::shared_ptr<FontCacheItem>> m_lruGlyphs;
    // The glyph cache: key -> position in m_lruGlyphs (under s_FT_lock).
    static std::unordered_map<glyph_key, std::list<std::shared_ptr<FontCacheItem>>::iterator,
                              glyph_key_hash>
        m_fontMap;
    // The default face (the first one opened); FT_Done_Face on the last release. Empty until a
    // face is open.
    static std::shared_ptr<FT_FaceRec_> m_spFTFace;
    // The library; releasing the last owner calls FT_Done_FreeType. Empty until FT_init succeeds.
    static std::shared_ptr<FT_LibraryRec_> m_spFTLib;

    // Default bound of the cache, and the largest pixel size a face may be opened at.
    static constexpr std::size_t kMaxCachedGlyphs = 500;
    static constexpr unsigned kMaxPixelSize = 512;

protected:
    qv_font_cache() = default;
    ~qv_font_cache() = default;
};

}  // namespace media
}  // namespace qv
