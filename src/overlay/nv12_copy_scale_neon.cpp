// SPDX-License-Identifier: MIT
// The scaler's NEON path (aarch64, and 32-bit ARM processors that report NEON): whole-number
// reductions with de-interleaving loads (vld2/vld3/vld4 keep every k-th byte or pair), the
// other ratios by 16-byte table lookups (tbl) along a gather plan. Same bytes as the portable
// loops.
//
// On 32-bit ARM this file alone is compiled with NEON enabled: everything here has internal
// linkage or is one of the two entry points, and reads the geometry's data members only.
#include "overlay/nv12_copy_scale_internal.h"

#include <arm_neon.h>

#include <cstring>

namespace qv {
namespace media {
namespace nv12_scale_detail {

namespace {

const uint8_t* src_luma(const scale_geometry& g, int i) {
    int64_t r = (i * g.ys) >> 16;
    if (r > g.srcHeight - 1) r = g.srcHeight - 1;
    return g.srcY + g.srcStrideY * static_cast<size_t>(r);
}

const uint8_t* src_chroma(const scale_geometry& g, int i) {
    int64_t r = (i * g.ys) >> 17;
    if (r > g.srcHeight / 2 - 1) r = g.srcHeight / 2 - 1;
    return g.srcUV + g.srcStrideUV * static_cast<size_t>(r);
}

uint8_t* dst_luma(const scale_geometry& g, int i) { return g.dstY + g.dstStrideY * static_cast<size_t>(i); }
uint8_t* dst_chroma(const scale_geometry& g, int i) { return g.dstUV + g.dstStrideUV * static_cast<size_t>(i >> 1); }

// Output byte j of a luma row is source byte K * j; 16 at a time, the rest one by one. The
// loads end at byte K * 16 - 1 past the block's first source byte, inside the row because the
// source row is K times the destination's width.
template <int K>
void luma_row(const uint8_t* in, uint8_t* out, int n) {
    int j = 0;
    for (; j + 16 <= n; j += 16) {
        const uint8_t* p = in + K * j;
        if (K == 2) {
            vst1q_u8(out + j, vld2q_u8(p).val[0]);
        } else if (K == 3) {
            vst1q_u8(out + j, vld3q_u8(p).val[0]);
        } else {
            vst1q_u8(out + j, vld4q_u8(p).val[0]);
        }
    }
    for (; j < n; ++j) out[j] = in[K * j];
}

// Output pair m of a chroma row is source pair K * m; 8 pairs at a time.
template <int K>
void chroma_row(const uint8_t* in, uint8_t* out, int bytes) {
    int b = 0;
    for (; b + 16 <= bytes; b += 16) {
        const uint16_t* p = reinterpret_cast<const uint16_t*>(in + K * b);
        uint16x8_t pairs;
        if (K == 2) {
            pairs = vld2q_u16(p).val[0];
        } else if (K == 3) {
            pairs = vld3q_u16(p).val[0];
        } else {
            pairs = vld4q_u16(p).val[0];
        }
        vst1q_u8(out + b, vreinterpretq_u8_u16(pairs));
    }
    for (; b < bytes; b += 2) {
        out[b] = in[K * b];
        out[b + 1] = in[K * b + 1];
    }
}

template <int K>
void whole_ratio(const scale_geometry& g) {
    for (int i = 0; i < g.rows; ++i) {
        luma_row<K>(src_luma(g, i), dst_luma(g, i), g.columns);
        if ((i & 1) == 0) chroma_row<K>(src_chroma(g, i), dst_chroma(g, i), g.columns);
    }
}

// 16 source bytes from `p` shuffled by the first 8 indices of `mask` (16 or more: 0).
inline uint8x8_t lookup(const uint8_t* p, const uint8_t* mask) {
#if defined(__aarch64__)
    return vqtbl1_u8(vld1q_u8(p), vld1_u8(mask));
#else
    uint8x8x2_t table;
    table.val[0] = vld1_u8(p);
    table.val[1] = vld1_u8(p + 8);
    return vtbl2_u8(table, vld1_u8(mask));
#endif
}

template <int W>
void gather_row(const uint8_t* in, uint8_t* out, gather_view plan, int bytes) {
    const uint32_t* off = plan.offsets;
    const uint8_t* mask = plan.masks;
    for (int b = 0; b < bytes; b += 8, off += W, mask += 16 * W) {
        uint8x8_t acc = lookup(in + off[0], mask);
        for (int w = 1; w < W; ++w) acc = vorr_u8(acc, lookup(in + off[w], mask + 16 * w));
        vst1_u8(out + b, acc);
    }
}

void gather_any(const uint8_t* in, uint8_t* out, gather_view plan, int bytes) {
    switch (plan.windows) {
    case 1: gather_row<1>(in, out, plan, bytes); break;
    case 2: gather_row<2>(in, out, plan, bytes); break;
    default: gather_row<4>(in, out, plan, bytes); break;
    }
}

}  // namespace

void scale_whole_ratio_neon(const scale_geometry& g, int k) {
    switch (k) {
    case 1:
        for (int i = 0; i < g.rows; ++i) {
            std::memcpy(dst_luma(g, i), src_luma(g, i), static_cast<size_t>(g.columns));
            if ((i & 1) == 0) std::memcpy(dst_chroma(g, i), src_chroma(g, i), static_cast<size_t>(g.columns));
        }
        break;
    case 2: whole_ratio<2>(g); break;
    case 3: whole_ratio<3>(g); break;
    default: whole_ratio<4>(g); break;
    }
}

void gather_rows_neon(const scale_geometry& g, gather_view luma, gather_view chroma) {
    for (int i = 0; i < g.rows; ++i) {
        gather_any(src_luma(g, i), dst_luma(g, i), luma, g.columns);
        if ((i & 1) == 0) gather_any(src_chroma(g, i), dst_chroma(g, i), chroma, g.columns);
    }
}

}  // namespace nv12_scale_detail
}  // namespace media
}  // namespace qv
