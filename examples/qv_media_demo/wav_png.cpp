// SPDX-License-Identifier: MIT
// WAV files through libsndfile, raw sample files, and PNG snapshots of NV12 pictures through
// libpng.
#include "demo.h"

#include <png.h>
#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>

namespace demo {

// Moves 16-bit interleaved samples between disk and memory, and turns an NV12 picture into an RGB
// PNG. The WAV pair leaves format conversion to libsndfile; the raw pair stores bare sample bytes,
// so the caller must know the rate and channel count. The functions share no state, and each file
// is closed by its owning object on return. Failure is reported as false, except that read_raw
// yields an empty vector for a file it cannot open.
bool read_wav(const std::string& path, std::vector<int16_t>& samples, int& channels, int& rate,
              std::string& error) {
    SF_INFO info{};
    std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> file(sf_open(path.c_str(), SFM_READ, &info), sf_close);
    if (!file) {
        error = sf_strerror(nullptr);
        return false;
    }
    if (info.channels < 1 || info.frames <= 0) {
        error = "no audio in the file";
        return false;
    }
    samples.assign(static_cast<std::size_t>(info.frames) * info.channels, 0);
    sf_count_t got = sf_readf_short(file.get(), samples.data(), info.frames);
    // The read may deliver fewer frames than the header announced; trimming removes the zeros left
    // at the end.
    samples.resize(static_cast<std::size_t>(got) * info.channels);
    channels = info.channels;
    rate = info.samplerate;
    return true;
}

bool write_wav(const std::string& path, const std::vector<int16_t>& samples, int channels, int rate) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> file(sf_open(path.c_str(), SFM_WRITE, &info), sf_close);
    if (!file) {
        std::fprintf(stderr, "demo: cannot write %s: %s\n", path.c_str(), sf_strerror(nullptr));
        return false;
    }
    // Counts whole frames, so channels must not be zero: 7 stereo samples give 3 frames and the
    // last sample is left out.
    sf_count_t frames = static_cast<sf_count_t>(samples.size() / channels);
    return sf_writef_short(file.get(), samples.data(), frames) == frames;
}

bool write_raw(const std::string& path, const std::vector<int16_t>& samples) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(samples.data()),
              static_cast<std::streamsize>(samples.size() * sizeof(int16_t)));
    // A failed open makes the write do nothing and keeps the stream in its failed state, so this
    // one test covers both steps.
    return static_cast<bool>(out);
}

std::vector<int16_t> read_raw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Rounds down to whole samples: 5 bytes give 2 samples and the odd byte is dropped.
    std::vector<int16_t> samples(bytes.size() / sizeof(int16_t));
    std::copy_n(bytes.data(), samples.size() * sizeof(int16_t), reinterpret_cast<char*>(samples.data()));
    return samples;
}

namespace {

// BT.601 studio range (luma 16-235, chroma 16-240), as the overlay converts its text colours.
void yuv_to_rgb(int y, int u, int v, png_byte* rgb) {
    auto clamp = [](int x) { return static_cast<png_byte>(std::min(255, std::max(0, x))); };
    // Coefficients are scaled by 256; adding 128 before the shift by 8 rounds to nearest. For
    // y=81, u=90, v=240 the results are 255, 0 and -1, and the clamp lifts the -1 to 0.
    int c = 298 * (y - 16), d = u - 128, e = v - 128;
    rgb[0] = clamp((c + 409 * e + 128) >> 8);
    rgb[1] = clamp((c - 100 * d - 208 * e + 128) >> 8);
    rgb[2] = clamp((c + 516 * d + 128) >> 8);
}

}  // namespace

bool write_nv12_png(const std::string& path, const uint8_t* nv12, unsigned width, unsigned height) {
    std::unique_ptr<FILE, int (*)(FILE*)> fp(std::fopen(path.c_str(), "wb"), std::fclose);
    if (!fp) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // Also catches a failed png, since info is then null too.
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // Allocated before setjmp, so a longjmp cannot skip its construction and the error return
    // still frees it.
    std::vector<png_byte> row(static_cast<std::size_t>(width) * 3);
    if (setjmp(png_jmpbuf(png))) {  // libpng reports its errors by longjmp
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, fp.get());
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 3);
    png_write_info(png, info);
    const uint8_t* chroma = nv12 + static_cast<std::size_t>(width) * height;
    for (unsigned r = 0; r < height; ++r) {
        const uint8_t* luma = nv12 + static_cast<std::size_t>(r) * width;
        // Chroma has half the rows, so picture rows 0 and 1 both read chroma row 0.
        const uint8_t* pairs = chroma + static_cast<std::size_t>(r / 2) * width;
        for (unsigned c = 0; c < width; ++c) {
            // Rounds down to the even column where the U, V pair starts: columns 4 and 5 both use
            // bytes 4 and 5.
            unsigned pc = c & ~1u;
            yuv_to_rgb(luma[c], pairs[pc], pairs[pc + 1], &row[c * 3]);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace demo
