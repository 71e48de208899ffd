// SPDX-License-Identifier: MIT
// Helpers for the glyph tests: an independent FreeType face on the test font (the reference the
// library's glyphs are compared with), a settable clock for the glyph cache, and a fixture that
// starts every test from an unstarted cache.
#pragma once

#include "overlay/font_cache_internal.h"

#include <qv/media/qv_font_cache.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qv {
namespace test {

// Milliseconds of the glyph cache's clock while a glyph_test runs.
inline std::atomic<uint64_t>& test_clock_ms() {
    static std::atomic<uint64_t> ms{0};
    return ms;
}
inline uint64_t test_clock(unsigned tick_ms) { return test_clock_ms().load() / (tick_ms ? tick_ms : 1); }

// One glyph as FreeType itself renders it (monochrome), with the placement the cache derives.
struct reference_glyph {
    unsigned rows = 0, width = 0;
    int pitch = 0;
    int left = 0;  // bitmap_left
    int top = 0;   // ascender in whole pixels minus bitmap_top
    std::vector<uint8_t> bits;
    bool bit(unsigned i, unsigned k) const { return (bits[i * pitch + k / 8] >> (7 - k % 8)) & 1; }
};

// A face of its own on the test font, sized like the library's.
class reference_face {
public:
    explicit reference_face(unsigned pixelSize) {
        EXPECT_EQ(FT_Init_FreeType(&m_lib), 0);
        EXPECT_EQ(FT_New_Face(m_lib, QV_TEST_FONT_FILE, 0, &m_face), 0);
        EXPECT_EQ(FT_Set_Pixel_Sizes(m_face, pixelSize, 0), 0);
    }
    ~reference_face() {
        FT_Done_Face(m_face);
        FT_Done_FreeType(m_lib);
    }
    reference_face(const reference_face&) = delete;
    reference_face& operator=(const reference_face&) = delete;

    FT_Face face() const { return m_face; }
    bool has_glyph(unsigned code) const { return FT_Get_Char_Index(m_face, code) != 0; }

    reference_glyph render(unsigned code) const {
        reference_glyph g;
        EXPECT_EQ(FT_Load_Glyph(m_face, FT_Get_Char_Index(m_face, code), FT_LOAD_DEFAULT), 0);
        EXPECT_EQ(FT_Render_Glyph(m_face->glyph, FT_RENDER_MODE_MONO), 0);
        const FT_Bitmap& b = m_face->glyph->bitmap;
        g.rows = b.rows;
        g.width = b.width;
        g.pitch = b.pitch;
        g.left = m_face->glyph->bitmap_left;
        g.top = static_cast<int>(m_face->size->metrics.ascender >> 6) - m_face->glyph->bitmap_top;
        g.bits.assign(b.buffer, b.buffer + static_cast<size_t>(b.rows) * b.pitch);
        return g;
    }

    // The first `n` code points from `from` upward that the font has a glyph for.
    std::vector<unsigned> codes_with_glyph(unsigned from, size_t n) const {
        std::vector<unsigned> codes;
        for (unsigned c = from; codes.size() < n && c < 0x110000; ++c) {
            if (has_glyph(c)) codes.push_back(c);
        }
        return codes;
    }

private:
    FT_Library m_lib = nullptr;
    FT_Face m_face = nullptr;
};

// The cached mono glyph of `code` (in whichever face the test opened), or empty.
inline std::shared_ptr<media::FontCacheItem> cached_glyph(unsigned code,
                                                          media::e_glyph_render mode = media::GLYPH_RENDER_MONO) {
    std::lock_guard<std::mutex> lock(media::qv_font_cache::s_FT_lock);
    for (const auto& item : media::qv_font_cache::m_lruGlyphs) {
        if (item->m_nCode == code && item->m_eMode == mode) return item;
    }
    return {};
}

// Every test starts with FreeType unstarted, the test font and the test clock (at 1000 s).
class glyph_test : public ::testing::Test {
protected:
    void SetUp() override {
        test_clock_ms().store(1000000);
        media::qv_font_cache::SetDefaultFontFile(QV_TEST_FONT_FILE);
        media::detail::set_font_cache_clock(&test_clock);
        media::detail::reset_font_cache();
    }
    void TearDown() override {
        media::detail::reset_font_cache();
        media::detail::set_font_cache_clock(nullptr);
        media::qv_font_cache::SetDefaultFontFile("");
    }
};

}  // namespace test
}  // namespace qv
