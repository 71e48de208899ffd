// SPDX-License-Identifier: MIT
// Process-wide FreeType state, faces and glyph cache.
#include <qv/media/qv_font_cache.h>

#include "overlay/font_cache_internal.h"
#include "overlay/rate_limit.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_BITMAP_H
#include FT_GLYPH_H
#include FT_STROKER_H

#include <hb-ft.h>
#include <hb.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace qv {
namespace media {

// Defined in construction order library, face, cache: at exit the cache goes first. Bitmaps and
// faces also keep the library alive through their owners, so a glyph a holder releases late
// still finds it.
std::atomic<uint32_t> qv_font_cache::m_FT_ErrorPrintSecond{0};
std::atomic<uint32_t> qv_font_cache::m_FT_Error{0};
std::atomic<bool> qv_font_cache::m_FT_init{false};
std::mutex qv_font_cache::s_FT_lock;
std::shared_ptr<FT_LibraryRec_> qv_font_cache::m_spFTLib;
std::shared_ptr<FT_FaceRec_> qv_font_cache::m_spFTFace;
std::list<std::shared_ptr<FontCacheItem>> qv_font_cache::m_lruGlyphs;
std::unordered_map<glyph_key, std::list<std::shared_ptr<FontCacheItem>>::iterator, glyph_key_hash>
    qv_font_cache::m_fontMap;

namespace {

std::atomic<detail::font_clock_fn> g_clock{nullptr};

// Under s_FT_lock: the default font file (empty: QV_FONT_FILE), the open faces (the first is the
// default face), the next face id, the cache bound and the render count.
std::string g_defaultFile;
std::vector<std::shared_ptr<qv_font_face>> g_faces;
uint32_t g_nextFaceId = 1;
std::size_t g_capacity = qv_font_cache::kMaxCachedGlyphs;
uint64_t g_renders = 0;

std::string default_file() { return g_defaultFile.empty() ? std::string(QV_FONT_FILE) : g_defaultFile; }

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

// True when some pixel of the (downward) mono or grey bitmap is set.
bool has_ink(const FT_Bitmap& bitmap) {
    for (unsigned i = 0; i < bitmap.rows; ++i) {
        const unsigned char* row = bitmap.buffer + static_cast<size_t>(i) * bitmap.pitch;
        for (unsigned k = 0; k < bitmap.width; ++k) {
            const bool set = bitmap.pixel_mode == FT_PIXEL_MODE_MONO
                                 ? (row[k >> 3] & (0x80u >> (k & 7))) != 0
                                 : row[k] != 0;
            if (set) return true;
        }
    }
    return false;
}

// Copies a bitmap into a record of its own. Empty when the copy fails. A bitmap with no pixel
// set (FreeType renders a space as a 1 x 1 blank) is kept as a zero-size bitmap so that the
// drawing routines treat it as the blank glyph it is.
std::shared_ptr<FT_Bitmap> copy_bitmap(const std::shared_ptr<FT_LibraryRec_>& lib, const FT_Bitmap& from) {
    auto holder = std::make_shared<owned_bitmap>(lib);
    if (!has_ink(from)) {
        holder->m_stBitmap.pixel_mode = from.pixel_mode;
        return std::shared_ptr<FT_Bitmap>(holder, &holder->m_stBitmap);
    }
    if (FT_Bitmap_Copy(lib.get(), &from, &holder->m_stBitmap) != 0) {
        return {};
    }
    return std::shared_ptr<FT_Bitmap>(holder, &holder->m_stBitmap);
}

// The drawing routines read one bit (mono) or one byte (smooth) per pixel, rows downward from the
// buffer's start. A face that hands out anything else (an embedded colour bitmap, upward rows) is
// treated as failing to render.
bool is_drawable(const FT_Bitmap& bitmap, bool smooth) {
    if (bitmap.rows == 0 || bitmap.width == 0) {
        return true;  // blank glyph: nothing is read
    }
    if (bitmap.pitch <= 0 || bitmap.buffer == nullptr) return false;
    if (smooth) {
        return bitmap.pixel_mode == FT_PIXEL_MODE_GRAY && bitmap.num_grays == 256 &&
               static_cast<unsigned>(bitmap.pitch) >= bitmap.width;
    }
    return bitmap.pixel_mode == FT_PIXEL_MODE_MONO &&
           static_cast<unsigned>(bitmap.pitch) >= (bitmap.width + 7) / 8;
}

enum class render_result { ok, no_glyph, load_failed, render_failed };

// Loads and renders `code` into the face's glyph slot. Caller holds s_FT_lock. The smooth modes
// load outlines only (no embedded bitmaps), so that they can be stroked and anti-aliased.
render_result render_code(FT_Face face, unsigned code, e_glyph_render mode, FT_UInt* indexOut = nullptr) {
    const FT_UInt index = FT_Get_Char_Index(face, code);
    if (indexOut != nullptr) *indexOut = index;
    if (index == 0) {
        return render_result::no_glyph;
    }
    const bool smooth = mode != GLYPH_RENDER_MONO;
    if (FT_Load_Glyph(face, index, smooth ? FT_LOAD_NO_BITMAP : FT_LOAD_DEFAULT) != 0) {
        return render_result::load_failed;
    }
    if (smooth && face->glyph->format != FT_GLYPH_FORMAT_OUTLINE) {
        return render_result::render_failed;
    }
    // The stroked edge is made from the outline before the slot is rendered.
    if (FT_Render_Glyph(face->glyph, smooth ? FT_RENDER_MODE_NORMAL : FT_RENDER_MODE_MONO) != 0 ||
        !is_drawable(face->glyph->bitmap, smooth)) {
        return render_result::render_failed;
    }
    return render_result::ok;
}

// The outline of the loaded (not yet rendered) glyph stroked `width` pixels wide on its outside,
// rendered as coverage. Empty when FreeType fails.
struct stroked_edge {
    std::shared_ptr<FT_Bitmap> bitmap;
    int left = 0, top = 0;
};

stroked_edge stroke_slot(const std::shared_ptr<FT_LibraryRec_>& lib, FT_GlyphSlot slot, unsigned width) {
    stroked_edge edge;
    FT_Glyph glyph = nullptr;
    if (FT_Get_Glyph(slot, &glyph) != 0) return edge;
    std::shared_ptr<FT_GlyphRec_> glyphOwner(glyph, [](FT_Glyph g) { FT_Done_Glyph(g); });
    FT_Stroker stroker = nullptr;
    if (FT_Stroker_New(lib.get(), &stroker) != 0) return edge;
    std::shared_ptr<FT_StrokerRec_> strokerOwner(stroker, [](FT_Stroker s) { FT_Stroker_Done(s); });
    FT_Stroker_Set(stroker, static_cast<FT_Fixed>(width) * 64, FT_STROKER_LINECAP_ROUND,
                   FT_STROKER_LINEJOIN_ROUND, 0);
    FT_Glyph stroked = glyph;
    if (FT_Glyph_StrokeBorder(&stroked, stroker, 0, 0) != 0) return edge;
    std::shared_ptr<FT_GlyphRec_> strokedOwner(stroked, [](FT_Glyph g) { FT_Done_Glyph(g); });
    FT_Glyph bitmapGlyph = stroked;
    if (FT_Glyph_To_Bitmap(&bitmapGlyph, FT_RENDER_MODE_NORMAL, nullptr, 0) != 0) return edge;
    std::shared_ptr<FT_GlyphRec_> bitmapOwner(bitmapGlyph, [](FT_Glyph g) { FT_Done_Glyph(g); });
    const auto* bg = reinterpret_cast<FT_BitmapGlyph>(bitmapGlyph);
    if (!is_drawable(bg->bitmap, true)) return edge;
    edge.bitmap = copy_bitmap(lib, bg->bitmap);
    edge.left = bg->left;
    edge.top = bg->top;
    return edge;
}

unsigned outline_width(e_glyph_render mode) {
    return mode == GLYPH_RENDER_SMOOTH_OUTLINE1 ? 1u : mode == GLYPH_RENDER_SMOOTH_OUTLINE2 ? 2u : 0u;
}

// Row length of a padded coverage copy: the width rounded up to 16, plus 32 zero bytes.
size_t padded_pitch(unsigned width) { return ((static_cast<size_t>(width) + 15) & ~size_t{15}) + 32; }

// Block means of a coverage layer (rows `pitch` apart, width x rows) for the four parities.
glyph_block_means block_means(const uint8_t* cov, size_t pitch, unsigned width, unsigned rows) {
    glyph_block_means m;
    if (width == 0 || rows == 0) return m;
    const auto at = [&](int64_t row, int64_t col) -> unsigned {
        return row >= 0 && col >= 0 && row < rows && col < width ? cov[static_cast<size_t>(row) * pitch + col] : 0;
    };
    for (unsigned parity = 0; parity < 4; ++parity) {
        const int64_t px = parity & 1, py = parity >> 1;
        const unsigned bx = (width + px + 1) / 2, by = (rows + py + 1) / 2;
        const size_t rowBytes = padded_pitch(2 * bx);
        std::vector<uint8_t>& out = m.m_vecMeans[parity];
        out.assign(rowBytes * by, 0);
        for (unsigned i = 0; i < by; ++i) {
            for (unsigned j = 0; j < bx; ++j) {
                const int64_t r = 2 * int64_t(i) - py, c = 2 * int64_t(j) - px;
                const unsigned sum = at(r, c) + at(r, c + 1) + at(r + 1, c) + at(r + 1, c + 1);
                out[rowBytes * i + 2 * j] = out[rowBytes * i + 2 * j + 1] = static_cast<uint8_t>((sum + 2) >> 2);
            }
        }
        m.m_nPitch[parity] = rowBytes;
        m.m_nBlocksX[parity] = bx;
        m.m_nBlocksY[parity] = by;
    }
    return m;
}

// Copies the item's glyph coverage onto its outline's grid when it lies within it.
void lay_fill_on_edge(FontCacheItem& item) {
    const FT_Bitmap& e = *item.m_spEdge;
    const FT_Bitmap& f = *item.m_spBitmap;
    const int dx = item.m_nLeft - item.m_nEdgeLeft;
    const int dy = item.m_nTop - item.m_nEdgeTop;
    if (e.pitch <= 0 || dx < 0 || dy < 0 || dx + f.width > e.width || dy + f.rows > e.rows) return;
    const size_t pitch = padded_pitch(e.width);
    item.m_nEdgePitch = pitch;
    item.m_vecFillOnEdge.assign(pitch * e.rows, 0);
    for (unsigned i = 0; i < f.rows; ++i) {
        std::memcpy(&item.m_vecFillOnEdge[pitch * (dy + i) + dx], f.buffer + static_cast<size_t>(f.pitch) * i,
                    f.width);
    }
    item.m_vecEdgeUnderFill.assign(item.m_vecFillOnEdge.size(), 0);
    for (unsigned i = 0; i < e.rows; ++i) {
        for (unsigned k = 0; k < e.width; ++k) {
            const size_t at = pitch * i + k;
            const unsigned t = e.buffer[static_cast<size_t>(e.pitch) * i + k] * (255u - item.m_vecFillOnEdge[at]) + 128;
            item.m_vecEdgeUnderFill[at] = static_cast<uint8_t>((t + (t >> 8)) >> 8);
        }
    }
    item.m_stEdgeMeans = block_means(item.m_vecEdgeUnderFill.data(), pitch, e.width, e.rows);
    item.m_stFillOnEdgeMeans = block_means(item.m_vecFillOnEdge.data(), pitch, e.width, e.rows);
}

// The glyph's coverage with padded rows (smooth modes).
void pad_coverage(FontCacheItem& item) {
    const FT_Bitmap& f = *item.m_spBitmap;
    if (f.rows == 0 || f.width == 0 || f.buffer == nullptr) return;
    item.m_nCoveragePitch = padded_pitch(f.width);
    item.m_vecCoverage.assign(item.m_nCoveragePitch * f.rows, 0);
    for (unsigned i = 0; i < f.rows; ++i) {
        std::memcpy(&item.m_vecCoverage[item.m_nCoveragePitch * i], f.buffer + static_cast<size_t>(f.pitch) * i,
                    f.width);
    }
    item.m_stGlyphMeans = block_means(item.m_vecCoverage.data(), item.m_nCoveragePitch, f.width, f.rows);
}

// A bitmap whose pixels the library holds itself (a scaled colour glyph's alpha).
struct vector_bitmap {
    FT_Bitmap m_stBitmap{};
    std::vector<uint8_t> m_vecPixels;
};

// BT.601 studio range of a premultiplied BGRA pixel, each value premultiplied by the alpha: the
// colour conversion of the regions (integer form) applied to the premultiplied channels, plus the
// offsets scaled by the alpha.
void premultiplied_yuv(unsigned b, unsigned g, unsigned r, unsigned a, uint8_t& y, uint8_t& cb, uint8_t& cr) {
    const int R = static_cast<int>(r), G = static_cast<int>(g), B = static_cast<int>(b), A = static_cast<int>(a);
    const int offY = (16 * A + 127) / 255, offC = (128 * A + 127) / 255;
    y = static_cast<uint8_t>(std::min(255, std::max(0, ((66 * R + 129 * G + 25 * B + 128) >> 8) + offY)));
    cb = static_cast<uint8_t>(std::min(255, std::max(0, ((-38 * R - 74 * G + 112 * B + 128) >> 8) + offC)));
    cr = static_cast<uint8_t>(std::min(255, std::max(0, ((112 * R - 94 * G - 18 * B + 128) >> 8) + offC)));
}

// The colour glyph in the slot (BGRA, premultiplied) scaled by `scale` with an area average, as
// an item whose coverage is the alpha and whose colour planes hold premultiplied Y, Cb, Cr.
// Caller holds s_FT_lock.
std::shared_ptr<FontCacheItem> colour_item(FT_GlyphSlot slot, double scale, long ascender, unsigned code) {
    const FT_Bitmap& src = slot->bitmap;
    if (src.width == 0 || src.rows == 0) {
        // A blank glyph (a space of the colour font): nothing to draw.
        auto holder = std::make_shared<vector_bitmap>();
        holder->m_stBitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
        auto item = std::make_shared<FontCacheItem>(std::shared_ptr<FT_Bitmap>(holder, &holder->m_stBitmap), 0, 0,
                                                    ascender, code);
        return item;
    }
    if (src.pixel_mode != FT_PIXEL_MODE_BGRA || src.pitch <= 0 || src.buffer == nullptr) return {};
    const unsigned dw = std::max(1u, static_cast<unsigned>(src.width * scale + 0.5));
    const unsigned dh = std::max(1u, static_cast<unsigned>(src.rows * scale + 0.5));
    if (dw > 4096 || dh > 4096) return {};
    const double sx = static_cast<double>(src.width) / dw, sy = static_cast<double>(src.rows) / dh;
    const size_t pitch = padded_pitch(dw);
    auto holder = std::make_shared<vector_bitmap>();
    holder->m_vecPixels.assign(pitch * dh, 0);
    std::vector<uint8_t> cy(pitch * dh, 0), ccb(pitch * dh, 0), ccr(pitch * dh, 0);
    for (unsigned i = 0; i < dh; ++i) {
        const double y0 = i * sy, y1 = (i + 1) * sy;
        for (unsigned k = 0; k < dw; ++k) {
            const double x0 = k * sx, x1 = (k + 1) * sx;
            double acc[4] = {0, 0, 0, 0}, area = 0;
            for (unsigned r = static_cast<unsigned>(y0); r < src.rows && r < y1; ++r) {
                const double wy = std::min<double>(r + 1, y1) - std::max<double>(r, y0);
                const unsigned char* row = src.buffer + static_cast<size_t>(r) * src.pitch;
                for (unsigned c = static_cast<unsigned>(x0); c < src.width && c < x1; ++c) {
                    const double w = wy * (std::min<double>(c + 1, x1) - std::max<double>(c, x0));
                    for (int ch = 0; ch < 4; ++ch) acc[ch] += w * row[4 * c + ch];
                    area += w;
                }
            }
            unsigned v[4];
            for (int ch = 0; ch < 4; ++ch) v[ch] = area > 0 ? std::min(255u, static_cast<unsigned>(acc[ch] / area + 0.5)) : 0;
            const size_t at = pitch * i + k;
            holder->m_vecPixels[at] = static_cast<uint8_t>(v[3]);
            premultiplied_yuv(v[0], v[1], v[2], v[3], cy[at], ccb[at], ccr[at]);
        }
    }
    FT_Bitmap& b = holder->m_stBitmap;
    b.rows = dh;
    b.width = dw;
    b.pitch = static_cast<int>(pitch);
    b.buffer = holder->m_vecPixels.data();
    b.num_grays = 256;
    b.pixel_mode = FT_PIXEL_MODE_GRAY;
    std::shared_ptr<FT_Bitmap> bitmap(holder, &holder->m_stBitmap);
    const int left = static_cast<int>(std::lround(slot->bitmap_left * scale));
    const int top = static_cast<int>(std::lround(slot->bitmap_top * scale));
    auto item = std::make_shared<FontCacheItem>(std::move(bitmap), left, top, ascender, code);
    item->m_nCoveragePitch = pitch;
    item->m_vecCoverage = holder->m_vecPixels;
    item->m_vecColourY = std::move(cy);
    item->m_vecColourCb = std::move(ccb);
    item->m_vecColourCr = std::move(ccr);
    return item;
}

// The face entry of a FreeType face (caller holds s_FT_lock).
const qv_font_face* entry_of(FT_Face face);

// Renders `code` and builds its item. Empty when the font has no glyph or FreeType fails; *counted
// tells whether the failure counts in m_FT_Error. Caller holds s_FT_lock.
std::shared_ptr<FontCacheItem> render_item(const std::shared_ptr<FT_LibraryRec_>& lib, FT_Face face,
                                           uint32_t faceId, unsigned code, e_glyph_render mode,
                                           bool* counted) {
    *counted = true;
    FT_UInt index = 0;
    const bool smooth = mode != GLYPH_RENDER_MONO;
    const bool byIndex = (code & detail::kGlyphIndexKey) != 0;
    stroked_edge edge;
    if (byIndex && !smooth) return {};
    if (smooth) {
        index = byIndex ? (code & ~detail::kGlyphIndexKey) : FT_Get_Char_Index(face, code);
        const qv_font_face* entry = entry_of(face);
        if (entry != nullptr && entry->m_bColour) {
            // A colour strike: the BGRA glyph scaled to the face's size, no edge.
            if (index == 0 || FT_Load_Glyph(face, index, FT_LOAD_COLOR) != 0) return {};
            const double scale = entry->m_nStrikeSize != 0
                                     ? static_cast<double>(entry->m_nPixelSize) / entry->m_nStrikeSize
                                     : 1.0;
            std::shared_ptr<FontCacheItem> item = colour_item(face->glyph, scale, entry->m_nAscender, code);
            if (!item) return {};
            ++g_renders;
            *counted = false;
            item->m_nFace = faceId;
            item->m_eMode = mode;
            item->m_nIndex = index;
            item->m_nAdvance = static_cast<long>(std::lround(face->glyph->advance.x * scale));
            item->m_stGlyphMeans = block_means(item->m_vecCoverage.data(), item->m_nCoveragePitch,
                                               item->m_spBitmap->width, item->m_spBitmap->rows);
            return item;
        }
        if (index == 0 || FT_Load_Glyph(face, index, FT_LOAD_NO_BITMAP) != 0 ||
            face->glyph->format != FT_GLYPH_FORMAT_OUTLINE) {
            return {};
        }
        if (outline_width(mode) != 0) {
            edge = stroke_slot(lib, face->glyph, outline_width(mode));
            if (!edge.bitmap) return {};
        }
        if (FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0 ||
            !is_drawable(face->glyph->bitmap, true)) {
            return {};
        }
    } else if (render_code(face, code, mode, &index) != render_result::ok) {
        return {};
    }
    ++g_renders;
    *counted = false;
    std::shared_ptr<FT_Bitmap> bitmap = copy_bitmap(lib, face->glyph->bitmap);
    if (!bitmap) {
        return {};
    }
    auto item = std::make_shared<FontCacheItem>(std::move(bitmap), face->glyph->bitmap_left,
                                                face->glyph->bitmap_top, face->size->metrics.ascender,
                                                code);
    item->m_nFace = faceId;
    item->m_eMode = mode;
    item->m_nIndex = index;
    item->m_nAdvance = face->glyph->advance.x;
    if (edge.bitmap) {
        item->m_spEdge = std::move(edge.bitmap);
        item->m_nEdgeLeft = edge.left;
        item->m_nEdgeTop = static_cast<int>(face->size->metrics.ascender >> 6) - edge.top;
        lay_fill_on_edge(*item);
    }
    if (smooth) pad_coverage(*item);
    return item;
}

// Drops the least recently used glyph that only the cache holds. False when every cached glyph
// is held elsewhere (by a frame being drawn, or a host). Caller holds s_FT_lock.
bool evict_one() {
    auto& lru = qv_font_cache::m_lruGlyphs;
    for (auto it = lru.end(); it != lru.begin();) {
        --it;
        // New holders only come from the cache, under the lock: a count of 1 stays 1.
        if (it->use_count() == 1) {
            const FontCacheItem& item = **it;
            qv_font_cache::m_fontMap.erase(glyph_key{item.m_nFace, item.m_eMode, item.m_nCode});
            lru.erase(it);
            return true;
        }
    }
    return false;
}

// Stores a new glyph at the front, evicting while the cache is at its bound. A glyph that finds
// every other one in use is returned uncached. Caller holds s_FT_lock.
void store(const glyph_key& key, const std::shared_ptr<FontCacheItem>& item) {
    uint32_t evicted = 0;
    while (qv_font_cache::m_fontMap.size() >= g_capacity) {
        if (!evict_one()) {
            QV_LOG_LIMITED(QV_LOG_LEVEL_WARN, "get_bitmap",
                           "qv_media: FontCache Full: all %u glyphs in use, glyph %u not cached",
                           static_cast<unsigned>(qv_font_cache::m_fontMap.size()), key.v_Code);
            return;
        }
        ++evicted;
    }
    if (evicted != 0) {
        static detail::rate_limit limit;
        const uint32_t n = limit.Hit(evicted);
        if (n != 0) {
            QV_LOG_AS(QV_LOG_LEVEL_WARN, "get_bitmap", "qv_media: FontCache Full erase:%u", n);
        }
    }
    qv_font_cache::m_lruGlyphs.push_front(item);
    qv_font_cache::m_fontMap.emplace(key, qv_font_cache::m_lruGlyphs.begin());
}

const qv_font_face* entry_of(FT_Face face) {
    for (const auto& entry : g_faces) {
        if (entry->m_spFace.get() == face) return entry.get();
    }
    return nullptr;
}

// Opens `file` at `pixelSize` and measures it. Caller holds s_FT_lock and has started the library.
std::shared_ptr<qv_font_face> open_face(const std::shared_ptr<FT_LibraryRec_>& lib, const std::string& file,
                                        unsigned pixelSize, int* error) {
    FT_Face rawFace = nullptr;
    FT_Error result = FT_New_Face(lib.get(), file.c_str(), 0, &rawFace);
    if (result != 0) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "FT_init", "FT_New_Face failed, result = %08x",
                  static_cast<unsigned>(result));
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "FT_init", "font file %s is missing, unreadable or not a font",
                  file.c_str());
        *error = result;
        return {};
    }
    // The face's owner keeps the library alive: FT_Done_FreeType would free the face itself.
    std::shared_ptr<FT_FaceRec_> face(rawFace, [lib](FT_Face f) { FT_Done_Face(f); });
    unsigned strike = 0;
    if (!FT_IS_SCALABLE(face.get()) && face->num_fixed_sizes > 0) {
        // Bitmap strikes only (colour emoji): the smallest strike at least as large as the size,
        // else the largest; glyphs are scaled from it.
        int best = -1;
        for (int i = 0; i < face->num_fixed_sizes; ++i) {
            const FT_Pos ppem = face->available_sizes[i].y_ppem;
            const bool large = ppem >= static_cast<FT_Pos>(pixelSize) * 64;
            if (best < 0) {
                best = i;
                continue;
            }
            const FT_Pos bestPpem = face->available_sizes[best].y_ppem;
            const bool bestLarge = bestPpem >= static_cast<FT_Pos>(pixelSize) * 64;
            if ((large && (!bestLarge || ppem < bestPpem)) || (!large && !bestLarge && ppem > bestPpem)) best = i;
        }
        result = FT_Select_Size(face.get(), best);
        strike = static_cast<unsigned>((face->available_sizes[best].y_ppem + 32) >> 6);
        if (result == 0 && strike == 0) result = FT_Err_Invalid_Pixel_Size;
    } else {
        result = FT_Set_Pixel_Sizes(face.get(), pixelSize, 0);
    }
    if (result != 0) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "FT_init", "FT_Set_Pixel_Sizes failed, result = %08x",
                  static_cast<unsigned>(result));
        *error = result;
        return {};
    }
    auto entry = std::make_shared<qv_font_face>();
    entry->m_nId = g_nextFaceId++;
    entry->m_strFile = file;
    entry->m_nPixelSize = pixelSize;
    entry->m_nAscender = face->size->metrics.ascender;
    entry->m_nStrikeSize = strike;
    entry->m_bColour = FT_HAS_COLOR(face.get());
    if (strike != 0) {
        entry->m_nAscender = static_cast<long>(std::lround(static_cast<double>(entry->m_nAscender) * pixelSize / strike));
    }
    entry->m_bKerning = FT_HAS_KERNING(face.get());
    // HarfBuzz reads the face through hb-ft at the size set above; it holds its own reference
    // to the face.
    if (hb_font_t* hb = hb_ft_font_create_referenced(face.get())) {
        entry->m_spHbFont.reset(hb, [](hb_font_t* f) { hb_font_destroy(f); });
    }
    for (unsigned digit = '0'; strike == 0 && digit <= '9'; ++digit) {
        const FT_UInt index = FT_Get_Char_Index(face.get(), digit);
        if (index != 0 && FT_Load_Glyph(face.get(), index, FT_LOAD_NO_BITMAP) == 0) {
            entry->m_nDigitAdvance = std::max<long>(entry->m_nDigitAdvance, face->glyph->advance.x);
        }
    }
    entry->m_spFace = std::move(face);
    return entry;
}

}  // namespace

namespace detail {

void set_font_cache_clock(font_clock_fn clock) { g_clock.store(clock); }

uint64_t font_cache_ticks(unsigned tick_ms) {
    const font_clock_fn clock = g_clock.load();
    return clock != nullptr ? clock(tick_ms) : qv::osal::get_tickcount64(tick_ms);
}

void reset_font_cache() {
    std::lock_guard<std::mutex> lock(qv_font_cache::s_FT_lock);
    qv_font_cache::m_fontMap.clear();
    qv_font_cache::m_lruGlyphs.clear();
    g_faces.clear();
    g_capacity = qv_font_cache::kMaxCachedGlyphs;
    g_renders = 0;
    qv_font_cache::m_spFTFace.reset();
    qv_font_cache::m_spFTLib.reset();
    qv_font_cache::m_FT_init.store(false);
    qv_font_cache::m_FT_Error.store(0);
    qv_font_cache::m_FT_ErrorPrintSecond.store(0);
}

uint64_t glyph_renders() {
    std::lock_guard<std::mutex> lock(qv_font_cache::s_FT_lock);
    return g_renders;
}

}  // namespace detail

FontCacheItem::FontCacheItem(std::shared_ptr<FT_Bitmap> bitmap, int bitmapLeft, int bitmapTop,
                             long ascender, unsigned code)
    : m_nTick(detail::font_cache_ticks(10)),
      m_spBitmap(std::move(bitmap)),
      m_nLeft(bitmapLeft),
      m_nTop(static_cast<int>(ascender >> 6) - bitmapTop),
      m_nCode(code) {}

void qv_font_cache::SetDefaultFontFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(s_FT_lock);
    g_defaultFile = path;
}

std::string qv_font_cache::GetDefaultFontFile() {
    std::lock_guard<std::mutex> lock(s_FT_lock);
    return default_file();
}

std::shared_ptr<qv_font_face> qv_font_cache::OpenFace(const std::string& file, unsigned pixelSize,
                                                      int* error) {
    int ignored = 0;
    int& err = error != nullptr ? *error : ignored;
    err = 0;
    if (pixelSize == 0 || pixelSize > kMaxPixelSize) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "FT_init", "invalid font size %u (1 to %u)", pixelSize,
                  kMaxPixelSize);
        err = -1;
        return {};
    }
    std::lock_guard<std::mutex> lock(s_FT_lock);
    const std::string path = file.empty() ? default_file() : file;
    for (const auto& face : g_faces) {
        if (face->m_nPixelSize == pixelSize && face->m_strFile == path) return face;
    }

    std::shared_ptr<FT_LibraryRec_> lib = m_spFTLib;
    if (!lib) {
        FT_Library rawLib = nullptr;
        const FT_Error result = FT_Init_FreeType(&rawLib);
        if (result != 0) {
            QV_LOG_AS(QV_LOG_LEVEL_ERROR, "FT_init", "FT_Init_FreeType failed, result = %08x",
                      static_cast<unsigned>(result));
            err = result;
            return {};
        }
        lib.reset(rawLib, [](FT_Library l) { FT_Done_FreeType(l); });
    }
    std::shared_ptr<qv_font_face> face = open_face(lib, path, pixelSize, &err);
    if (!face) {
        return {};  // a library started here goes with `lib`
    }
    m_spFTLib = std::move(lib);
    if (g_faces.empty()) m_spFTFace = face->m_spFace;
    g_faces.push_back(face);
    m_FT_init.store(true);
    return face;
}

int qv_font_cache::FT_init(unsigned fontSize) {
    int error = 0;
    return OpenFace(std::string(), fontSize, &error) ? 0 : error;
}

namespace {

// The cache lookup of get_glyph; caller holds s_FT_lock.
std::shared_ptr<FontCacheItem> lookup_locked(const qv_font_face& face, unsigned code, e_glyph_render mode) {
    const glyph_key key{face.m_nId, mode, code};

    // Hit: refresh the tick and move to the front.
    const auto found = qv_font_cache::m_fontMap.find(key);
    auto& lru = qv_font_cache::m_lruGlyphs;
    if (found != qv_font_cache::m_fontMap.end()) {
        const auto position = found->second;
        (*position)->m_nTick = detail::font_cache_ticks(10);
        if (position != lru.begin()) lru.splice(lru.begin(), lru, position);
        return *position;
    }

    // Miss: render, copy, store.
    bool counted = false;
    std::shared_ptr<FontCacheItem> item =
        qv_font_cache::m_spFTLib
            ? render_item(qv_font_cache::m_spFTLib, face.m_spFace.get(), face.m_nId, code, mode, &counted)
            : nullptr;
    if (!item) {
        if (counted) qv_font_cache::m_FT_Error.fetch_add(1);
        return {};
    }
    store(key, item);
    return item;
}

}  // namespace

std::shared_ptr<FontCacheItem> qv_font_cache::get_glyph(const qv_font_face& face, unsigned code,
                                                        e_glyph_render mode) {
    if ((code & detail::kGlyphIndexKey) != 0) {
        m_FT_Error.fetch_add(1);  // no font maps such a code point (the bit marks glyph indices)
        return {};
    }
    std::lock_guard<std::mutex> lock(s_FT_lock);
    return lookup_locked(face, code, mode);
}

namespace detail {

std::shared_ptr<FontCacheItem> get_glyph_index(const qv_font_face& face, uint32_t index, e_glyph_render mode) {
    if (mode == GLYPH_RENDER_MONO || (index & kGlyphIndexKey) != 0) return {};
    std::lock_guard<std::mutex> lock(qv_font_cache::s_FT_lock);
    return lookup_locked(face, index | kGlyphIndexKey, mode);
}

}  // namespace detail

std::shared_ptr<FontCacheItem> qv_font_cache::get_bitmap(unsigned code) {
    std::lock_guard<std::mutex> lock(s_FT_lock);
    if (!m_FT_init.load() || g_faces.empty()) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "get_bitmap", "FreeType not started, no glyph for %u", code);
        return {};
    }
    if ((code & detail::kGlyphIndexKey) != 0) {
        m_FT_Error.fetch_add(1);
        return {};
    }
    return lookup_locked(*g_faces.front(), code, GLYPH_RENDER_MONO);
}

long qv_font_cache::get_kerning(const qv_font_face& face, uint32_t left, uint32_t right) {
    if (!face.m_bKerning || left == 0 || right == 0) return 0;
    std::lock_guard<std::mutex> lock(s_FT_lock);
    FT_Vector delta{0, 0};
    if (FT_Get_Kerning(face.m_spFace.get(), left, right, FT_KERNING_DEFAULT, &delta) != 0) return 0;
    return delta.x;
}

void qv_font_cache::SetCacheCapacity(std::size_t glyphs) {
    std::lock_guard<std::mutex> lock(s_FT_lock);
    g_capacity = std::max<std::size_t>(glyphs, 1);
}

std::size_t qv_font_cache::GetCacheCapacity() {
    std::lock_guard<std::mutex> lock(s_FT_lock);
    return g_capacity;
}

void qv_font_cache::qv_test_fontcacheitem() {
    std::lock_guard<std::mutex> lock(s_FT_lock);
    if (!m_FT_init.load() || g_faces.empty()) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "qv_test_fontcacheitem", "FreeType not started, nothing tried");
        return;
    }

    FT_Face face = g_faces.front()->m_spFace.get();
    unsigned successes = 0;
    for (unsigned c = 0; c < 0xFFFF; ++c) {
        switch (render_code(face, c, GLYPH_RENDER_MONO)) {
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
            // Built as the cache would, then discarded.
            (void)copy_bitmap(m_spFTLib, face->glyph->bitmap);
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
