// SPDX-License-Identifier: MIT
// The PNG debugging aid writes what a person should see.
#include "support/nv12_png.h"

#include <png.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Decodes a PNG with libpng's simplified API into packed RGB rows, top row first. Any failure
// returns an empty vector and leaves `w` and `h` unwritten, so callers set them to 0 first and
// check them before indexing the pixels.
std::vector<uint8_t> read_rgb(const std::string& path, unsigned* w, unsigned* h) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
    image.format = PNG_FORMAT_RGB;
    // The format must be set before this line, because the size macro depends on it: 4 x 2 in RGB
    // gives 4 * 2 * 3 = 24 bytes.
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return {};
    *w = image.width;
    *h = image.height;
    return rgb;
}

TEST(Nv12Png, WritesTheColoursOfThePicture) {
    // 4 x 2: a white 2 x 2 block, then a red one (BT.601 studio range).
    const std::vector<uint8_t> nv12 = {235, 235, 81, 81, 235, 235, 81, 81, 128, 128, 90, 240};
    const std::string path = std::string(QV_TEST_BINARY_DIR) + "/nv12_png_test.png";
    struct row {
        bool nv21;
        uint8_t right[3];  // expected colour of the right block
    };
    // The right block has Y 81. With Cb 90 and Cr 240 it decodes to red; swapped, Cr 90 lowers red
    // to about 15 and Cb 240 pushes blue past 255, where it is clamped.
    const row rows[] = {{false, {254, 0, 0}}, {true, {15, 63, 255}}};  // NV21: the pair read as Cr, Cb
    for (const row& r : rows) {
        SCOPED_TRACE(r.nv21);
        ASSERT_TRUE(qv::test::write_nv12_png(path, nv12.data(), 4, 2, r.nv21));
        unsigned w = 0, h = 0;
        const std::vector<uint8_t> rgb = read_rgb(path, &w, &h);
        ASSERT_EQ(w, 4u);
        ASSERT_EQ(h, 2u);
        for (unsigned y = 0; y < 2; ++y) {
            for (unsigned x = 0; x < 4; ++x) {
                const uint8_t* p = &rgb[(y * 4 + x) * 3];
                for (int c = 0; c < 3; ++c) {
                    // White is expected in both orders, since its chroma pair 128, 128 reads the
                    // same swapped.
                    const int want = x < 2 ? 255 : r.right[c];
                    EXPECT_NEAR(p[c], want, 2) << x << "," << y << " channel " << c;
                }
            }
        }
    }
    std::remove(path.c_str());
}

TEST(Nv12Png, OddSizesAndUnwritablePaths) {
    std::vector<uint8_t> pic(5 * 3 * 3 / 2, 128);
    const std::string path = std::string(QV_TEST_BINARY_DIR) + "/nv12_png_odd.png";
    EXPECT_TRUE(qv::test::write_nv12_png(path, pic.data(), 5, 3));
    unsigned w = 0, h = 0;
    // 45 bytes mean that the odd column and row are kept; cropping to 4 x 2 would give 24.
    EXPECT_EQ(read_rgb(path, &w, &h).size(), 5u * 3u * 3u);
    std::remove(path.c_str());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(qv::test::write_nv12_png("/nonexistent/dir/x.png", pic.data(), 5, 3));
    // The path is the one written successfully above, so the refusal comes from the null picture.
    EXPECT_FALSE(qv::test::write_nv12_png(path, nullptr, 5, 3));
    testing::internal::GetCapturedStderr();
}

}  // namespace
