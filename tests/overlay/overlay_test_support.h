// SPDX-License-Identifier: MIT
// Shared pieces of the overlay component's tests: NV12 frames with a guard zone, and glyphs
// rendered straight with FreeType to say where a text's pixels must land.
#pragma once

#include "overlay/font_cache_internal.h"
#include "overlay/glyph_fixture.h"

#include <qv/media/qv_overlay.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qv {
namespace test {

// An NV12 frame whose payload holds the picture and, behind it, a guard zone the overlay must
// never touch.
class nv12_frame : public media::qv_media_frame {
public:
    static constexpr unsigned kGuard = 64;
    static constexpr uint8_t kGuardByte = 0xA5;

    nv12_frame(unsigned width, unsigned height, uint8_t luma, uint8_t chroma,
               uint32_t format = media::IMAGE_FRAME_FORMAT_NV12, unsigned guard = kGuard)
        : m_nPicture(static_cast<size_t>(width) * height * 3 / 2), m_nGuard(guard) {
        InitSized(static_cast<unsigned>(m_nPicture + guard));
        m_spFrame->m_nLength = m_spFrame->m_nSize;
        uint8_t* p = data();
        std::memset(p, luma, static_cast<size_t>(width) * height);
        std::memset(p + static_cast<size_t>(width) * height, chroma, m_nPicture - size_t(width) * height);
        std::memset(p + m_nPicture, kGuardByte, guard);
        m_spInfo->v_Width = width;
        m_spInfo->v_Height = height;
        m_spInfo->v_FrameFormat = format;
    }
    uint8_t* data() { return m_spFrame->m_spBuffer.get(); }
    std::vector<uint8_t> picture() { return std::vector<uint8_t>(data(), data() + m_nPicture); }
    bool guard_intact() {
        for (unsigned i = 0; i < m_nGuard; ++i) {
            if (data()[m_nPicture + i] != kGuardByte) return false;
        }
        return true;
    }

private:
    size_t m_nPicture;
    unsigned m_nGuard;
};

inline std::shared_ptr<nv12_frame> make_frame(unsigned width, unsigned height, uint8_t luma = 128,
                                              uint8_t chroma = 128,
                                              uint32_t format = media::IMAGE_FRAME_FORMAT_NV12) {
    return std::make_shared<nv12_frame>(width, height, luma, chroma, format);
}

// A glyph as FreeType renders it in monochrome, with its placement below the pen.
struct ref_glyph {
    int left = 0, top = 0;  // first bitmap pixel: pen column + left, text line top + top
    unsigned width = 0, rows = 0;
    std::vector<std::vector<bool>> bits;  // [row][column]
};

// Renders glyphs with a FreeType face of its own (the glyph tests' reference face), at one pixel
// size, as bit matrices placed below the pen.
class ref_font {
public:
    explicit ref_font(unsigned pixelSize) : m_face(pixelSize) {}

    const ref_glyph& glyph(unsigned code) {
        auto found = m_cache.find(code);
        if (found != m_cache.end()) return found->second;
        EXPECT_TRUE(m_face.has_glyph(code)) << code;
        const reference_glyph r = m_face.render(code);
        ref_glyph g;
        g.left = r.left;
        g.top = r.top;
        g.width = r.width;
        g.rows = r.rows;
        g.bits.assign(r.rows, std::vector<bool>(r.width));
        bool ink = false;
        for (unsigned i = 0; i < r.rows; ++i) {
            for (unsigned k = 0; k < r.width; ++k) {
                g.bits[i][k] = r.bit(i, k);
                ink = ink || g.bits[i][k];
            }
        }
        if (!ink) {
            // FreeType renders a space as one unset pixel; the overlay spaces it as a blank glyph.
            g.width = g.rows = 0;
            g.bits.clear();
        }
        return m_cache.emplace(code, std::move(g)).first->second;
    }

private:
    reference_face m_face;
    std::map<unsigned, ref_glyph> m_cache;
};

// Draws `text` into `pic` (width x height NV12) the way the overlay places it: pen at (x, y),
// glyphs that would reach the last column or row end the text, the pen moving by the bitmap
// width plus fontSize / 10, or fontSize / 2 for a blank glyph. A fixed colour writes luma and,
// on the glyph's even bitmap rows, the chroma pair of the pixel's own 2 x 2 block; automatic
// contrast writes `contrastLuma` (luma only). Returns whether every character was drawn.
inline bool reference_text(ref_font& font, std::vector<uint8_t>& pic, unsigned width, unsigned height,
                           int x, int y, const std::wstring& text, unsigned fontSize,
                           const media::font_yuv_color_s& colour, int contrastLuma = -1) {
    for (wchar_t c : text) {
        const ref_glyph& g = font.glyph(static_cast<unsigned>(c));
        if (x + g.left + static_cast<int>(g.width) >= static_cast<int>(width) ||
            y + g.top + static_cast<int>(g.rows) >= static_cast<int>(height)) {
            return false;
        }
        for (unsigned i = 0; i < g.rows; ++i) {
            for (unsigned k = 0; k < g.width; ++k) {
                if (!g.bits[i][k]) continue;
                const int row = y + g.top + static_cast<int>(i);
                const int col = x + g.left + static_cast<int>(k);
                if (contrastLuma >= 0) {
                    pic[size_t(width) * row + col] = static_cast<uint8_t>(contrastLuma);
                    continue;
                }
                pic[size_t(width) * row + col] = colour.y;
                if (i % 2 == 0) {
                    const size_t pair = size_t(width) * height + size_t(width) * (row / 2) + (col & ~1);
                    pic[pair] = colour.u;
                    pic[pair + 1] = colour.v;
                }
            }
        }
        x += g.width != 0 ? static_cast<int>(g.width + fontSize / 10) : static_cast<int>(fontSize / 2);
    }
    return true;
}

// Number of bytes in which two pictures differ, with the first difference described.
inline size_t count_differences(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want,
                                unsigned width, unsigned height, std::string* first = nullptr) {
    size_t n = 0;
    const size_t luma = size_t(width) * height;
    for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
        if (got[i] == want[i]) continue;
        if (n++ == 0 && first) {
            *first = i < luma ? "luma row " + std::to_string(i / width) + " col " +
                                    std::to_string(i % width)
                              : "chroma row " + std::to_string((i - luma) / width) + " byte " +
                                    std::to_string((i - luma) % width);
            *first += ": got " + std::to_string(got[i]) + " want " + std::to_string(want[i]);
        }
    }
    return n;
}

// Makes FreeType start afresh with the test font, as in a new process.
inline void fresh_font_cache() {
    media::qv_font_cache::SetDefaultFontFile(QV_TEST_FONT_FILE);
    media::detail::reset_font_cache();
}

}  // namespace test
}  // namespace qv
