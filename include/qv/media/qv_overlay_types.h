// SPDX-License-Identifier: MIT
// Small records shared by the overlay's drawing routines and its region records.
//
// Threads: plain values, passed by value or copied; no thread shares them.
#pragma once

#include <cstdint>

namespace qv {
namespace media {

// Picture formats. Fixed 32-bit type: any value a frame record carries is representable; the
// drawing routines act on NV12 and NV21 and state what they do with other values.
enum e_image_frame_format : uint32_t {
    IMAGE_FRAME_FORMAT_NV12 = 6,  // luma plane, then interleaved chroma pairs Cb, Cr
    IMAGE_FRAME_FORMAT_NV21 = 7,  // luma plane, then interleaved chroma pairs Cr, Cb
};

// Text colour, passed by value.
struct font_yuv_color_s {
    uint8_t y;      // luma
    uint8_t u;      // Cb
    uint8_t v;      // Cr
    uint8_t valid;  // non-zero: draw with this fixed colour; zero: automatic contrast
};
static_assert(sizeof(font_yuv_color_s) == 4, "font_yuv_color_s is four bytes");

// A point in pixels.
struct t_media_spss_point {
    int32_t v_X = 0;  // column
    int32_t v_Y = 0;  // row
};

}  // namespace media
}  // namespace qv
