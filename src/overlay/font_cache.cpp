// Process-wide FreeType state and glyph cache.
#include <qv/media/qv_font_cache.h>

#include "overlay/font_cache_internal.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_BITMAP_H

#include <utility>

namespace qv {
namespace media {

// Defined in construction order library, face, cache: at exit the cache goes first. Bitmaps and
// the face also keep the library alive through their owners, so a glyph a holder releases late
// still finds it.
std::atomic<uint32_t> qv_font_cache::m_FT_ErrorPrintSecond{0};
std::atomic<uint32_t> qv_font_cache::m_FT_Error{0};
std::atomic<bool> qv_font_cache::m_FT_init{false};
std::mutex qv_font_cache::s_FT_lock;
std::shared_ptr<FT_LibraryRec_> qv_font_cache::m_spFTLib;
std::shared_ptr<FT_FaceRec_> qv_font_cache::m_spFTFace;
std::map<uint32_t, std::shared_ptr<FontCacheItem>> qv_font_cache::m_fontMap;

namespace {

std::atomic<detail::font_clock_fn> g_clock{nullptr};
std::atomic<const char*> g_fontFile{nullptr};

const char* font_file() {
    const char* path = g_fontFile.load();
    return path != nullptr ? path : QV_FONT_FILE;
}

// A bitmap copy and the library it was made with, in one allocation; FT_Bitmap_Done on release.
struct owned_bitmap {
    explicit owned_bitmap(std::shared_ptr<FT_LibraryRec_> lib) : m_spLib(std::move(lib)) {
        FT_Bitmap_Init(&m_stBitmap);
    }
    ~owned_bitmap() { FT_Bitmap_Done(m_spLib.get(), &m_stBitmap); }
    owned_bitmap(const owned_bitmap&) = delete;
    owned_bitmap& operator=(const owned_bitmap&) = delete;

    FT_Bitmap m_stBitmap;
    std::shared_ptr<FT_LibraryRec_> m_spLib;
};

// True when some pixel of the (monochrome, downward) bitmap is set.
bool has_ink(const FT_Bitmap& bitmap) {
    for (unsigned i = 0; i < bitmap.rows; ++i) {
        const unsigned char* row = bitmap.buffer + static_cast<size_t>(i) * bitmap.pitch;
        for (unsigned k = 0; k < bitmap.width; ++k) {
            if ((row[k >> 3] & (0x80u >> (k & 7))) != 0) {
                return true;
            }
        }
    }
    return false;
}

// Copies the glyph slot's bitmap into a record of its own. Empty when the copy fails.
// FreeType renders an empty outline (a space) as a 1 x 1 bitmap with no pixel set; it is kept as
// a zero-size bitmap so that the drawing routines treat it as the blank glyph it is.
std::shared_ptr<FT_Bitmap> copy_slot_bitmap(const std::shared_ptr<FT_LibraryRec_>& lib,
                                            FT_GlyphSlot slot) {
    auto holder = std::make_shared<owned_bitmap>(lib);
    if (!has_ink(slot->bitmap)) {
        return std::shared_ptr<FT_Bitmap>(holder, &holder->m_stBitmap);
    }
    if (FT_Bitmap_Copy(lib.get(), &slot->bitmap, &holder->m_stBitmap) != 0) {
        return {};
    }
    return std::shared_ptr<FT_Bitmap>(holder, &holder->m_stBitmap);
}

// The drawing routines read one bit per pixel, rows downward from the buffer's start. A face that
// hands out anything else (an embedded grey bitmap, upward rows) is treated as failing to render.
bool is_drawable(const FT_Bitmap& bitmap) {
    if (bitmap.rows == 0 || bitmap.width == 0) {
        return true;  // blank glyph: nothing is read
    }
    return bitmap.pixel_mode == FT_PIXEL_MODE_MONO && bitmap.pitch > 0 &&
           static_cast<unsigned>(bitmap.pitch) >= (bitmap.width + 7) / 8 && bitmap.buffer != nullptr;
}

enum class render_result { ok, no_glyph, load_failed, render_failed };

// Loads and renders `code` into the face's glyph slot (monochrome). Caller holds s_FT_lock.
render_result render_code(FT_Face face, unsigned code) {
    const FT_UInt index = FT_Get_Char_Index(face, code);
    if (index == 0) {
        return render_result::no_glyph;
    }
    if (FT_Load_Glyph(face, index, FT_LOAD_DEFAULT) != 0) {
        return render_result::load_failed;
    }
    if (FT_Render_Glyph(face->glyph, FT_RENDER_MODE_MONO) != 0 || !is_drawable(face->glyph->bitmap)) {
        return render_result::render_failed;
    }
    return render_result::ok;
}

// The item for the glyph now in the slot. Empty when the bitmap copy fails.
std::shared_ptr<FontCacheItem> make_item(const std::shared_ptr<FT_LibraryRec_>& lib, FT_Face face,
                                         unsigned code) {
    std::shared_ptr<FT_Bitmap> bitmap = copy_slot_bitmap(lib, face->glyph);
    if (!bitmap) {
        return {};
    }
    return std::make_shared<FontCacheItem>(std::move(bitmap), face->glyph->bitmap_left,
                                           face->glyph->bitmap_top, face->size->metrics.ascender,
                                           code);
}

}  // namespace

namespace detail {

void set_font_cache_clock(font_clock_fn clock) { g_clock.store(clock); }

uint64_t font_cache_ticks(unsigned tick_ms) {
    const font_clock_fn clock = g_clock.load();
    return clock != nullptr ? clock(tick_ms) : qv::osal::get_tickcount64(tick_ms);
}

void set_font_file(const char* path) { g_fontFile.store(path); }

void reset_font_cache() {
    std::lock_guard<std::mutex> lock(qv_font_cache::s_FT_lock);
    qv_font_cache::m_fontMap.clear();
    qv_font_cache::m_spFTFace.reset();
    qv_font_cache::m_spFTLib.reset();
    qv_font_cache::m_FT_init.store(false);
    qv_font_cache::m_FT_Error.store(0);
    qv_font_cache::m_FT_ErrorPrintSecond.store(0);
}

}  // namespace detail

FontCacheItem::FontCacheItem(std::shared_ptr<FT_Bitmap> bitmap, int bitmapLeft, int bitmapTop,
                             long ascender, unsigned code)
    : m_nTick(detail::font_cache_ticks(10)),
      m_spBitmap(std::move(bitmap)),
      m_nLeft(bitmapLeft),
      m_nTop(static_cast<int>(ascender >> 6) - bitmapTop),
      m_nCode(code) {}

int qv_font_cache::FT_init(unsigned fontSize) {
    std::lock_guard<std::mutex> lock(s_FT_lock);
    if (m_FT_init.load()) {
        return 0;
    }

    FT_Library rawLib = nullptr;
    FT_Error result = FT_Init_FreeType(&rawLib);
    if (result != 0) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "FT_init", "FT_Init_FreeType failed, result = %08x",
                  static_cast<unsigned>(result));
        return result;
    }
    std::shared_ptr<FT_LibraryRec_> lib(rawLib, [](FT_Library l) { FT_Done_FreeType(l); });

    FT_Face rawFace = nullptr;
    result = FT_New_Face(lib.get(), font_file(), 0, &rawFace);
    if (result != 0) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "FT_init", "FT_New_Face failed, result = %08x",
                  static_cast<unsigned>(result));
        return result;
    }
    // The face's owner keeps the library alive: FT_Done_FreeType would free the face itself.
    std::shared_ptr<FT_FaceRec_> face(rawFace, [lib](FT_Face f) { FT_Done_Face(f); });

    result = FT_Set_Pixel_Sizes(face.get(), fontSize, 0);
    if (result != 0) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "FT_init", "FT_Set_Pixel_Sizes failed, result = %08x",
                  static_cast<unsigned>(result));
        return result;
    }

    m_spFTLib = std::move(lib);
    m_spFTFace = std::move(face);
    m_FT_init.store(true);
    return 0;
}

std::shared_ptr<FontCacheItem> qv_font_cache::get_bitmap(unsigned code) {
    std::lock_guard<std::mutex> lock(s_FT_lock);
    if (!m_FT_init.load()) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "get_bitmap", "FreeType not started, no glyph for %u", code);
        return {};
    }

    // Hit: refresh the tick.
    const auto found = m_fontMap.find(code);
    if (found != m_fontMap.end()) {
        found->second->m_nTick = detail::font_cache_ticks(10);
        return found->second;
    }

    // Miss: render, copy, store while there is room.
    FT_Face face = m_spFTFace.get();
    if (render_code(face, code) != render_result::ok) {
        m_FT_Error.fetch_add(1);
        return {};
    }
    std::shared_ptr<FontCacheItem> item = make_item(m_spFTLib, face, code);
    if (!item) {
        return {};
    }
    if (m_fontMap.size() < kMaxCachedGlyphs) {
        m_fontMap.emplace(code, item);
        return item;
    }

    // Full: drop everything unused for 30 seconds; the new glyph goes back uncached.
    const uint64_t now = detail::font_cache_ticks(10);
    uint32_t erased = 0;
    for (auto it = m_fontMap.begin(); it != m_fontMap.end();) {
        if (now - it->second->m_nTick >= kEvictAgeTicks) {
            it = m_fontMap.erase(it);
            ++erased;
        } else {
            ++it;
        }
    }
    QV_LOG_AS(QV_LOG_LEVEL_WARN, "get_bitmap", "qv_media: FontCache Full erase:%u", erased);
    return item;
}

void qv_font_cache::qv_test_fontcacheitem() {
    std::lock_guard<std::mutex> lock(s_FT_lock);
    if (!m_FT_init.load()) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "qv_test_fontcacheitem", "FreeType not started, nothing tried");
        return;
    }

    FT_Face face = m_spFTFace.get();
    unsigned successes = 0;
    for (unsigned c = 0; c < 0xFFFF; ++c) {
        switch (render_code(face, c)) {
        case render_result::no_glyph:
            QV_LOG_AS(QV_LOG_LEVEL_ERROR, "qv_test_fontcacheitem", "FT_Get_Char_Index failed %u", c);
            break;
        case render_result::load_failed:
            QV_LOG_AS(QV_LOG_LEVEL_ERROR, "qv_test_fontcacheitem", "FT_Load_Glyph failed %u", c);
            break;
        case render_result::render_failed:
            QV_LOG_AS(QV_LOG_LEVEL_ERROR, "qv_test_fontcacheitem", "FT_Render_Glyph failed %u", c);
            break;
        case render_result::ok:
            ++successes;
            QV_LOG_AS(QV_LOG_LEVEL_INFO, "qv_test_fontcacheitem", "to cache: %u/%u", c, successes);
            make_item(m_spFTLib, face, c);  // built as the cache would, then discarded
            break;
        }
    }
}

void qv_font_cache::ReportGlyphFailures() {
    const uint32_t failures = m_FT_Error.load();
    if (failures == 0) {
        return;
    }
    const uint32_t now = static_cast<uint32_t>(detail::font_cache_ticks(1000));
    const uint32_t last = m_FT_ErrorPrintSecond.load();
    if (last == 0) {
        m_FT_ErrorPrintSecond.store(now);
        return;
    }
    if (now - last > 10) {
        m_FT_ErrorPrintSecond.store(now);
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "WriteFrame", "FT ERROR Count %u", failures);
    }
}

}  // namespace media
}  // namespace qv
