// SPDX-License-Identifier: MIT
// What the scaler's processor-specific files share with nv12_copy_scale.cpp: the geometry of
// one call, the gather plan of the general ratios, and the kernels of each path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv {
namespace media {
namespace nv12_scale_detail {

// One validated scaling call. Rows and columns are the whole groups of 8 produced; strides and
// plane starts come from the pictures' descriptions (or their defaults).
struct scale_geometry {
    const uint8_t* srcY;
    const uint8_t* srcUV;
    size_t srcStrideY, srcStrideUV;
    uint8_t* dstY;
    uint8_t* dstUV;
    size_t dstStrideY, dstStrideUV;
    int srcWidth, srcHeight, dstWidth, dstHeight;
    int rows, columns;
    int64_t ys;  // 16.16 row step
    int64_t xs;  // 16.16 column step

    // Source luma row and chroma row of output row i (clamped to the last ones, so that extreme
    // enlargements and odd source heights never read past the picture).
    const uint8_t* luma_row(int i) const {
        int64_t r = (i * ys) >> 16;
        if (r > srcHeight - 1) r = srcHeight - 1;
        return srcY + srcStrideY * static_cast<size_t>(r);
    }
    const uint8_t* chroma_row(int i) const {
        int64_t r = (i * ys) >> 17;
        if (r > srcHeight / 2 - 1) r = srcHeight / 2 - 1;
        return srcUV + srcStrideUV * static_cast<size_t>(r);
    }
    uint8_t* dst_luma_row(int i) const { return dstY + dstStrideY * static_cast<size_t>(i); }
    uint8_t* dst_chroma_row(int i) const { return dstUV + dstStrideUV * static_cast<size_t>(i >> 1); }
};

// A row gather as 16-byte table lookups (x86 pshufb, ARM tbl): every 8 output bytes are made of
// `windows` loads of 16 source bytes, each shuffled by its mask (0x80: not from this window) and
// or-ed together. Windows lie inside the source row, so nothing outside the picture is read.
struct gather_plan {
    int windows = 0;                // per 8 output bytes: 1, 2 or 4; 0: no plan
    std::vector<uint32_t> offsets;  // blocks x windows window starts in the source row
    std::vector<uint8_t> masks;     // blocks x windows x 16 lookup indices
};

// Builds the plan that gathers bytes source[index[b]] for b in [0, index.size()) (a multiple of
// 8) from a row of rowBytes bytes. False when the row is shorter than 16 bytes or a block would
// need more than 4 windows.
bool make_gather_plan(const std::vector<uint32_t>& index, size_t rowBytes, gather_plan* plan);

// A plan as the kernels read it.
struct gather_view {
    int windows;
    const uint32_t* offsets;
    const uint8_t* masks;
};

#if defined(QV_NV12_NEON)
// NEON (nv12_copy_scale_neon.cpp). On 32-bit ARM that file alone is built with NEON enabled
// and called only when the processor reports NEON, so it reads plain data members only and
// calls no inline function that another file might also emit without NEON.
void scale_whole_ratio_neon(const scale_geometry& g, int k);
void gather_rows_neon(const scale_geometry& g, gather_view luma, gather_view chroma);
#endif

}  // namespace nv12_scale_detail
}  // namespace media
}  // namespace qv
