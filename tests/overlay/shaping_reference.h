// SPDX-License-Identifier: MIT
// References for the smooth text style: HarfBuzz's own command-line shaper (hb-shape, run as a
// separate process with FreeType's font functions, the font and the pixel size the overlay uses)
// for glyphs and positions, and a plain FreeType rendering of those glyphs blended by the
// smooth style's formula.
#pragma once

#include <qv/media/qv_overlay_types.h>

#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace qv {
namespace test {

// One glyph of a reference layout: the font it comes from (position in the test's font list),
// its index, and its origin in 26.6 pixels right of the pen's start and below the baseline.
struct shaped_ref_glyph {
    unsigned font;
    unsigned index;
    long x, y;
    bool operator==(const shaped_ref_glyph& o) const { return font == o.font && index == o.index && x == o.x && y == o.y; }
};
inline std::ostream& operator<<(std::ostream& os, const shaped_ref_glyph& g) {
    return os << "{font " << g.font << ", glyph " << g.index << ", x " << g.x << ", y " << g.y << "}";
}

// One run as hb-shape is given it: a font, a direction and script (empty: hb-shape guesses) and
// the code points in logical order.
struct ref_run {
    unsigned font;
    std::string direction;
    std::string script;
    std::u32string text;
};

// Runs hb-shape on one run at `size` pixels (a scale of 64 units per pixel, so that its numbers
// are 26.6) and appends its glyphs, the pen starting at *pen, which moves by their advances.
inline void hb_shape_run(const std::string& fontFile, unsigned font, unsigned size, const ref_run& r, long* pen,
                         std::vector<shaped_ref_glyph>& out) {
    std::string cmd = "hb-shape --font-funcs=ft --font-size=" + std::to_string(size * 64) +
                      " --no-glyph-names --output-format=json --no-clusters";
    if (!r.direction.empty()) cmd += " --direction=" + r.direction;
    if (!r.script.empty()) cmd += " --script=" + r.script;
    cmd += " --unicodes=";
    char hex[16];
    for (size_t i = 0; i < r.text.size(); ++i) {
        std::snprintf(hex, sizeof hex, "%sU+%04X", i == 0 ? "" : ",", static_cast<unsigned>(r.text[i]));
        cmd += hex;
    }
    cmd += " '" + fontFile + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr) << cmd;
    std::string json;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) json.append(buf, n);
    ASSERT_EQ(pclose(p), 0) << cmd << "\n" << json;
    // [{"g":47,"dx":0,"dy":0,"ax":447,"ay":0},...]
    const auto field = [&](size_t from, const char* name) -> long {
        const size_t at = json.find(std::string("\"") + name + "\":", from);
        return at == std::string::npos ? 0 : std::strtol(json.c_str() + at + std::char_traits<char>::length(name) + 3, nullptr, 10);
    };
    for (size_t at = json.find('{'); at != std::string::npos; at = json.find('{', at + 1)) {
        const long g = field(at, "g"), dx = field(at, "dx"), dy = field(at, "dy"), ax = field(at, "ax");
        out.push_back(shaped_ref_glyph{font, static_cast<unsigned>(g), *pen + dx, -dy});
        *pen += ax;
    }
    ASSERT_FALSE(out.empty()) << cmd << "\n" << json;
}

// Plain FreeType faces of the test's font list at one size, and the smooth style drawn from them:
// each glyph's 8-bit coverage mixed into luma per pixel and into each 2 x 2 chroma block by the
// block's mean coverage, a shadow (when given) first; every glyph on the first face's baseline.
struct smooth_reference {
    smooth_reference(const std::vector<std::string>& files, unsigned size) {
        EXPECT_EQ(FT_Init_FreeType(&lib), 0);
        for (const std::string& file : files) {
            FT_Face face = nullptr;
            EXPECT_EQ(FT_New_Face(lib, file.c_str(), 0, &face), 0) << file;
            if (face != nullptr) {
                EXPECT_EQ(FT_Set_Pixel_Sizes(face, size, 0), 0);
            }
            faces.push_back(face);
        }
    }
    smooth_reference(const std::string& file, unsigned size) : smooth_reference(std::vector<std::string>{file}, size) {}
    ~smooth_reference() {
        for (FT_Face f : faces) {
            if (f != nullptr) FT_Done_Face(f);
        }
        FT_Done_FreeType(lib);
    }
    static uint8_t mix(uint8_t back, uint8_t fore, unsigned a) {
        return static_cast<uint8_t>(std::lround((back * (255.0 - a) + fore * double(a)) / 255.0));
    }
    static void blend(std::vector<uint8_t>& pic, unsigned w, unsigned h, const FT_Bitmap& b, int x0, int r0,
                      uint8_t y, uint8_t c0, uint8_t c1) {
        const auto cov = [&](int row, int col) -> unsigned {
            if (row < r0 || col < x0 || row >= r0 + int(b.rows) || col >= x0 + int(b.width)) return 0;
            if (row < 0 || col < 0 || row >= int(h) || col >= int(w)) return 0;
            return b.buffer[(row - r0) * b.pitch + (col - x0)];
        };
        for (int row = r0; row < r0 + int(b.rows); ++row)
            for (int col = x0; col < x0 + int(b.width); ++col)
                if (const unsigned a = cov(row, col)) pic[w * row + col] = mix(pic[w * row + col], y, a);
        for (int br = std::max(0, r0) / 2; br <= (r0 + int(b.rows)) / 2 && br < int(h / 2); ++br) {
            for (int bc = std::max(0, x0) / 2; bc <= (x0 + int(b.width)) / 2 && bc < int(w / 2); ++bc) {
                const unsigned sum = cov(2 * br, 2 * bc) + cov(2 * br, 2 * bc + 1) + cov(2 * br + 1, 2 * bc) +
                                     cov(2 * br + 1, 2 * bc + 1);
                if (sum == 0) continue;
                uint8_t* pair = &pic[w * h + w * br + 2 * bc];
                pair[0] = mix(pair[0], c0, (sum + 2) / 4);
                pair[1] = mix(pair[1], c1, (sum + 2) / 4);
            }
        }
    }
    // Draws `glyphs` with the pen starting at column x, the text line's top at row y.
    void draw(std::vector<uint8_t>& pic, unsigned w, unsigned h, int x, int y, const std::vector<shaped_ref_glyph>& glyphs,
              media::font_yuv_color_s fill, bool nv21, int shadow) {
        const media::font_yuv_color_s edge =
            fill.y >= 126 ? media::font_yuv_color_s{16, 128, 128, 1} : media::font_yuv_color_s{235, 128, 128, 1};
        const int baseline = static_cast<int>(faces[0]->size->metrics.ascender >> 6);
        for (const shaped_ref_glyph& g : glyphs) {
            FT_Face face = faces.at(g.font);
            ASSERT_EQ(FT_Load_Glyph(face, g.index, FT_LOAD_NO_BITMAP), 0);
            ASSERT_EQ(FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL), 0);
            const FT_Bitmap& b = face->glyph->bitmap;
            const int gx = static_cast<int>((x * 64 + g.x + 32) >> 6);
            const int x0 = gx + face->glyph->bitmap_left;
            const int r0 = y + baseline + static_cast<int>((g.y + 32) >> 6) - face->glyph->bitmap_top;
            if (shadow != 0) {
                blend(pic, w, h, b, x0 + shadow, r0 + shadow, edge.y, nv21 ? edge.v : edge.u, nv21 ? edge.u : edge.v);
            }
            blend(pic, w, h, b, x0, r0, fill.y, nv21 ? fill.v : fill.u, nv21 ? fill.u : fill.v);
        }
    }
    FT_Library lib = nullptr;
    std::vector<FT_Face> faces;
};

}  // namespace test
}  // namespace qv
