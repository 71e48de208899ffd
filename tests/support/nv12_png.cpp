// SPDX-License-Identifier: MIT
#include "support/nv12_png.h"

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace qv {
namespace test {

namespace {

// Converts a two-plane YUV picture to RGB one row at a time and streams the rows into a PNG
// through libpng. Each pixel takes its own luma and the chroma pair of its 2 x 2 block, and the
// result is clamped to a byte. The dump function only picks the path from the environment and
// hands over to the writer.
uint8_t clamp_byte(int v) { return static_cast<uint8_t>(std::min(255, std::max(0, v))); }

// BT.601 studio range to full-range RGB, integer form.
void yuv_to_rgb(int y, int u, int v, uint8_t* rgb) {
    // Factors are scaled by 256, so adding 128 before the shift by 8 rounds. Luma 16 gives 0, and
    // 235 gives (298 * 219 + 128) >> 8 = 255.
    const int c = 298 * (y - 16);
    const int d = u - 128;
    const int e = v - 128;
    rgb[0] = clamp_byte((c + 409 * e + 128) >> 8);
    rgb[1] = clamp_byte((c - 100 * d - 208 * e + 128) >> 8);
    rgb[2] = clamp_byte((c + 516 * d + 128) >> 8);
}

void to_rgb_row(const uint8_t* data, unsigned width, unsigned height, unsigned row, bool nv21,
                uint8_t* rgb) {
    const uint8_t* chroma = data + static_cast<size_t>(width) * height;
    const unsigned chromaRows = height / 2;
    const unsigned pairColumns = width & ~1u;  // columns with a whole pair
    for (unsigned x = 0; x < width; ++x) {
        int u = 128, v = 128;
        // A picture one pixel wide or high has no whole pair and stays at neutral 128; the test
        // also keeps the subtractions below from wrapping around.
        if (chromaRows > 0 && pairColumns > 0) {
            const unsigned cr = std::min(row / 2, chromaRows - 1);
            // With width 5 there are 4 paired columns, so column 4 is pulled back to the pair at
            // 2. Rows are limited the same way above.
            const unsigned cc = std::min(x & ~1u, pairColumns - 2);
            const uint8_t* pair = chroma + static_cast<size_t>(cr) * width + cc;
            u = nv21 ? pair[1] : pair[0];
            v = nv21 ? pair[0] : pair[1];
        }
        yuv_to_rgb(data[static_cast<size_t>(row) * width + x], u, v, rgb + x * 3);
    }
}

}  // namespace

bool write_nv12_png(const std::string& path, const uint8_t* data, unsigned width, unsigned height,
                    bool nv21) {
    if (data == nullptr || width == 0 || height == 0) {
        std::fprintf(stderr, "write_nv12_png: no picture for %s\n", path.c_str());
        return false;
    }
    // Closes the file on every return below, including the one reached by longjmp.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!file) {
        std::fprintf(stderr, "write_nv12_png: cannot open %s\n", path.c_str());
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (png == nullptr || info == nullptr) {
        png_destroy_write_struct(&png, &info);
        std::fprintf(stderr, "write_nv12_png: libpng set-up failed\n");
        return false;
    }
    // libpng reports errors by longjmp: everything with a destructor exists before setjmp.
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * 3);
    // Returns 0 when first called; a libpng error in the calls below comes back here with a
    // nonzero value.
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        std::fprintf(stderr, "write_nv12_png: libpng failed writing %s\n", path.c_str());
        return false;
    }
    png_init_io(png, file.get());
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (unsigned row = 0; row < height; ++row) {
        to_rgb_row(data, width, height, row, nv21, rgb.data());
        png_write_row(png, rgb.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

bool dump_nv12_png(const std::string& name, const uint8_t* data, unsigned width, unsigned height,
                   bool nv21) {
    const char* dir = std::getenv("QV_TEST_PNG_DIR");
    // An empty variable counts as unset; otherwise the path would start at the root directory.
    if (dir == nullptr || *dir == '\0') {
        return false;
    }
    return write_nv12_png(std::string(dir) + "/" + name + ".png", data, width, height, nv21);
}

}  // namespace test
}  // namespace qv
