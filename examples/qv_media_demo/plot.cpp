// SPDX-License-Identifier: MIT
// The echo run's plot: echo reduction per second for each canceller, with its limit as a dashed
// line in the same colour, on a grid of 10 dB and 1 s (5 s on long runs). Labels use a 3x5 pixel
// font of the few characters they need.
#include "demo.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace demo {

namespace {

// Draws one chart in memory and writes it as an RGB PNG. The drawing calls of the canvas all end
// in its clipping pixel setter, so shapes may run over the edge. The plot function first fixes the
// two scales from the data, then paints grid, axis and labels, then each series with its limit and
// legend entry. Later drawing overwrites earlier, so this order decides what stays visible. Saving
// comes last.
struct rgb {
    uint8_t r, g, b;
};

constexpr rgb kBack{255, 255, 255}, kGrid{225, 225, 225}, kAxis{60, 60, 60};
constexpr rgb kColours[] = {{30, 90, 200}, {210, 60, 40}, {40, 150, 60}};

// 3x5 glyphs, one row of three bits per entry, top row first.
struct glyph {
    char c;
    // Bit 4 is the left column and bit 1 the right: 6 is binary 110 and lights the left two.
    uint8_t rows[5];
};
constexpr glyph kFont[] = {
    {'0', {7, 5, 5, 5, 7}}, {'1', {2, 6, 2, 2, 7}}, {'2', {7, 1, 7, 4, 7}}, {'3', {7, 1, 7, 1, 7}},
    {'4', {5, 5, 7, 1, 1}}, {'5', {7, 4, 7, 1, 7}}, {'6', {7, 4, 7, 5, 7}}, {'7', {7, 1, 1, 1, 1}},
    {'8', {7, 5, 7, 5, 7}}, {'9', {7, 5, 7, 1, 7}}, {'A', {2, 5, 7, 5, 5}}, {'B', {6, 5, 6, 5, 6}},
    {'C', {7, 4, 4, 4, 7}}, {'E', {7, 4, 6, 4, 7}}, {'M', {5, 7, 7, 5, 5}}, {'P', {7, 5, 7, 4, 4}},
    {'d', {1, 1, 7, 5, 7}}, {'k', {4, 5, 6, 5, 5}}, {'s', {0, 7, 6, 1, 7}}, {'-', {0, 0, 7, 0, 0}}, {' ', {0, 0, 0, 0, 0}},
};

class canvas {
public:
    canvas(unsigned w, unsigned h) : m_w(w), m_h(h), m_px(static_cast<std::size_t>(w) * h, kBack) {}
    // Pixels outside the picture are dropped, so callers need no bounds checks of their own.
    void set(int x, int y, rgb c) {
        if (x >= 0 && y >= 0 && x < static_cast<int>(m_w) && y < static_cast<int>(m_h))
            m_px[static_cast<std::size_t>(y) * m_w + static_cast<std::size_t>(x)] = c;
    }
    // With dash 6, offsets 0 to 5 are drawn, 6 to 11 are left out, and so on; 0 gives a solid
    // line.
    void hline(int x0, int x1, int y, rgb c, unsigned dash = 0) {
        for (int x = x0; x <= x1; ++x)
            if (!dash || ((x - x0) / static_cast<int>(dash)) % 2 == 0) set(x, y, c);
    }
    void vline(int x, int y0, int y1, rgb c) {
        for (int y = y0; y <= y1; ++y) set(x, y, c);
    }
    void line(int x0, int y0, int x1, int y1, rgb c) {  // two pixels wide
        // One step per pixel along the longer axis leaves no gaps. Equal end points give 0 steps,
        // and the division is then skipped.
        const int steps = std::max(std::abs(x1 - x0), std::abs(y1 - y0));
        for (int i = 0; i <= steps; ++i) {
            const int x = x0 + (steps ? (x1 - x0) * i / steps : 0), y = y0 + (steps ? (y1 - y0) * i / steps : 0);
            set(x, y, c);
            set(x, y + 1, c);
        }
    }
    void box(int x, int y, int size, rgb c) {
        for (int j = -size; j <= size; ++j)
            for (int i = -size; i <= size; ++i) set(x + i, y + j, c);
    }
    // Text at scale 2 (6x10 pixels a character), left edge at x, top at y.
    void text(int x, int y, const std::string& s, rgb c) {
        // A character without a glyph draws nothing but still advances 8 pixels, so it shows as a
        // space.
        for (char ch : s) {
            for (const glyph& g : kFont) {
                if (g.c != ch) continue;
                for (int r = 0; r < 5; ++r)
                    for (int b = 0; b < 3; ++b)
                        if (g.rows[r] & (4 >> b))
                            for (int k = 0; k < 4; ++k) set(x + b * 2 + (k & 1), y + r * 2 + (k >> 1), c);
            }
            x += 8;
        }
    }
    bool save(const std::string& path) const {
        std::unique_ptr<FILE, int (*)(FILE*)> fp(std::fopen(path.c_str(), "wb"), std::fclose);
        if (!fp) return false;
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png ? png_create_info_struct(png) : nullptr;
        if (!info) {
            png_destroy_write_struct(&png, nullptr);
            return false;
        }
        // This must come before the first write call. png and info are not changed after it, so
        // both still hold valid pointers when libpng jumps back here.
        if (setjmp(png_jmpbuf(png))) {  // libpng reports its errors by longjmp
            png_destroy_write_struct(&png, &info);
            return false;
        }
        png_init_io(png, fp.get());
        png_set_IHDR(png, info, m_w, m_h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (unsigned y = 0; y < m_h; ++y)
            png_write_row(png, reinterpret_cast<png_const_bytep>(&m_px[static_cast<std::size_t>(y) * m_w]));
        png_write_end(png, nullptr);
        png_destroy_write_struct(&png, &info);
        return true;
    }

private:
    unsigned m_w, m_h;
    std::vector<rgb> m_px;
};
static_assert(sizeof(rgb) == 3, "the rows are written as packed RGB");

}  // namespace

bool write_erle_plot(const std::string& path, const std::vector<erle_series>& series) {
    // Starting at 1 keeps xOf from dividing by zero when there is no data.
    std::size_t seconds = 1;
    // The top grows in whole tens: a peak of 43.2 gives 50, while 95 gives 100 and is then capped
    // at 80.
    double top = 40.0;
    for (const auto& s : series) {
        seconds = std::max(seconds, s.db.size());
        for (double v : s.db)
            if (!std::isnan(v)) top = std::max(top, std::ceil(v / 10.0) * 10.0);
    }
    top = std::min(top, 80.0);
    const double bottom = -10.0;
    const int left = 40, right = 620, upper = 30, lower = 240;  // the plotting area
    canvas c(640, 270);
    // Each second is placed in the middle of its slot: with 10 seconds a slot is 58 pixels wide
    // and second 1 lands at 40 + 29 = 69.
    auto xOf = [&](double second) { return left + static_cast<int>((second - 0.5) * (right - left) / seconds); };
    auto yOf = [&](double db) {
        // Values off the scale are held at its edge. With top at 40, 0 dB lies 42 pixels above the
        // lower edge, at y = 198.
        db = std::max(bottom, std::min(top, db));
        return lower - static_cast<int>((db - bottom) * (lower - upper) / (top - bottom));
    };
    for (double db = bottom; db <= top; db += 10.0) {
        c.hline(left, right, yOf(db), db == 0.0 ? kAxis : kGrid);
        c.text(left - 30, yOf(db) - 5, fmt("%3.0f", db), kAxis);
    }
    const std::size_t step = seconds > 20 ? 5 : 1;
    for (std::size_t s = step; s <= seconds; s += step) {
        c.vline(xOf(static_cast<double>(s)), upper, lower, kGrid);
        c.text(xOf(static_cast<double>(s)) - 4, lower + 6, fmt("%zu", s), kAxis);
    }
    c.vline(left, upper, lower, kAxis);
    c.text(left - 30, upper - 22, "dB", kAxis);
    c.text(right + 6, lower + 6, "s", kAxis);
    int legend = left + 20;
    for (std::size_t k = 0; k < series.size(); ++k) {
        const auto& s = series[k];
        const rgb col = kColours[k % 3];
        c.hline(xOf(s.fromSecond) - 6, right, yOf(s.limitDb), col, 6);  // the limit, from its first second
        // A negative px means there is no previous point to join.
        int px = -1, py = -1;
        for (std::size_t i = 0; i < s.db.size(); ++i) {
            if (std::isnan(s.db[i])) {
                // A NaN second breaks the curve, so no line bridges the gap; a lone value still
                // shows as its box.
                px = -1;
                continue;
            }
            const int x = xOf(static_cast<double>(i + 1)), y = yOf(s.db[i]);
            if (px >= 0) c.line(px, py, x, y, col);
            c.box(x, y, 2, col);
            px = x;
            py = y;
        }
        c.box(legend, upper - 17, 4, col);
        c.text(legend + 8, upper - 22, s.engine + " " + fmt("%.0f", s.limitDb) + " dB", col);
        // Advances by the name plus 8 characters of 8 pixels, and a gap of 24: a three-letter name
        // moves the next entry 112 pixels right.
        legend += 8 * static_cast<int>(s.engine.size() + 8) + 24;
    }
    return c.save(path);
}

}  // namespace demo
