// SPDX-License-Identifier: MIT
// NV12 picture copy and nearest-neighbour scaler, on padded or unpadded pictures.
#include <qv/media/qv_nv12.h>

#include "overlay/nv12_copy_scale_internal.h"
#include "overlay/rate_limit.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QV_NV12_X86 1
#include <immintrin.h>
#endif
#if defined(QV_NV12_NEON) && defined(__arm__) && !defined(__aarch64__)
#include <sys/auxv.h>
#endif

// The strided loops are inlined into each processor-specific caller so that each is compiled
// for that caller's instruction set.
#if defined(__GNUC__) || defined(__clang__)
#define QV_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define QV_ALWAYS_INLINE inline
#endif

namespace qv {
namespace media {

using nv12_scale_detail::gather_plan;
using nv12_scale_detail::gather_view;
using nv12_scale_detail::scale_geometry;

namespace {

// ---------------------------------------------------------------------------------------------
// Picture descriptions

// Where the planes of one picture are, with the defaults of image_info_s applied.
struct planes {
    uint8_t* y;
    size_t strideY;
    uint8_t* uv;
    size_t strideUV;
};

// Bytes a plane of `rows` rows of `width` bytes spans at `stride` (its last row ends at width:
// padding after it is not part of the picture).
uint64_t plane_span(uint64_t stride, uint64_t rows, uint64_t width) {
    return rows == 0 ? 0 : stride * (rows - 1) + width;
}

// Resolves and checks the layout of `pic` (whose data, width and height are already checked);
// logs and returns false when a stride is below the width, a plane reaches past the end of the
// address space or the chroma plane overlaps the luma rows.
bool resolve_planes(const image_info_s& pic, const char* function, const char* which, planes* out) {
    const uint64_t strideY = pic.stride != 0 ? pic.stride : pic.width;
    const uint64_t strideUV = pic.uv_stride != 0 ? pic.uv_stride : strideY;
    if (strideY < pic.width || strideUV < pic.width) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, function, "invalid param: %s strides %u/%u below width %u", which,
                  pic.stride, pic.uv_stride, pic.width);
        return false;
    }
    const uintptr_t y = reinterpret_cast<uintptr_t>(pic.data);
    const uint64_t lumaBytes = plane_span(strideY, pic.height, pic.width);
    const uint64_t chromaBytes = plane_span(strideUV, pic.height >> 1, pic.width);
    const uint64_t addressEnd = std::numeric_limits<uintptr_t>::max();
    if (pic.uv == nullptr && strideY * pic.height > addressEnd - y) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, function, "invalid param: %s picture %ux%u stride %u too large",
                  which, pic.width, pic.height, static_cast<unsigned>(strideY));
        return false;
    }
    const uintptr_t uv = pic.uv != nullptr ? reinterpret_cast<uintptr_t>(pic.uv)
                                           : static_cast<uintptr_t>(y + strideY * pic.height);
    if (lumaBytes > addressEnd - y || chromaBytes > addressEnd - uv) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, function, "invalid param: %s picture %ux%u strides %u/%u too large",
                  which, pic.width, pic.height, static_cast<unsigned>(strideY), static_cast<unsigned>(strideUV));
        return false;
    }
    if (chromaBytes != 0 && uv < y + lumaBytes && y < uv + chromaBytes) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, function,
                  "invalid param: %s chroma plane at luma offset %lld overlaps the luma rows (%llu bytes)", which,
                  static_cast<long long>(static_cast<intptr_t>(uv - y)), static_cast<unsigned long long>(lumaBytes));
        return false;
    }
    out->y = pic.data;
    out->strideY = static_cast<size_t>(strideY);
    out->uv = reinterpret_cast<uint8_t*>(uv);
    out->strideUV = static_cast<size_t>(strideUV);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Path selection

std::atomic<unsigned> g_allowedSimd{NV12_SIMD_ALL};

unsigned available_simd() {
#if defined(QV_NV12_X86)
    static const unsigned paths = (__builtin_cpu_supports("ssse3") ? NV12_SIMD_SSSE3 : 0u) |
                                  (__builtin_cpu_supports("avx2") ? NV12_SIMD_AVX2 : 0u);
    return paths;
#elif defined(QV_NV12_NEON) && defined(__aarch64__)
    return NV12_SIMD_NEON;  // Advanced SIMD is part of every AArch64 processor
#elif defined(QV_NV12_NEON)
    // 32-bit ARM: Debian's armhf baseline has no NEON; the processor says whether it has it.
    constexpr unsigned long k_hwcapNeon = 1ul << 12;  // HWCAP_NEON of 32-bit ARM Linux
    static const unsigned paths = (getauxval(AT_HWCAP) & k_hwcapNeon) != 0 ? NV12_SIMD_NEON : 0u;
    return paths;
#else
    return 0;
#endif
}

unsigned usable_simd() { return g_allowedSimd.load(std::memory_order_relaxed) & available_simd(); }

// ---------------------------------------------------------------------------------------------
// Copy

bool copy_args_ok(const image_info_s* dst, const image_info_s* src, unsigned x, unsigned y) {
    if (dst == nullptr || src == nullptr || dst->data == nullptr || src->data == nullptr) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "nv12_overlay_nv12", "invalid param: null picture");
        return false;
    }
    if (dst->width == 0 || dst->height == 0 || src->width == 0 || src->height == 0) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "nv12_overlay_nv12", "invalid param: size dst %ux%u src %ux%u",
                  dst->width, dst->height, src->width, src->height);
        return false;
    }
    if ((src->width & 1u) != 0) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "nv12_overlay_nv12", "invalid param: odd source width %u",
                  src->width);
        return false;
    }
    if (x > dst->width || y > dst->height) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "nv12_overlay_nv12", "invalid param: position %u,%u outside %ux%u",
                  x, y, dst->width, dst->height);
        return false;
    }
    if (((x | y) & 1u) != 0) {
        // One chroma pair covers 2 x 2 pixels: at an odd column the source's Cb would land on the
        // destination's Cr, at an odd row its chroma rows would sit one luma row off.
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "nv12_overlay_nv12",
                  "invalid param: odd position %u,%u (NV12 chroma covers 2x2 pixels)", x, y);
        return false;
    }
    return true;
}

// The copy moves whole rows with memcpy on every path: the C library's memcpy is already the
// processor's fastest row move (AVX2 on x86-64, NEON on ARM).
void copy_rows(unsigned char* dst, size_t dstStride, const unsigned char* src, size_t srcStride,
               size_t rows, size_t bytes) {
    for (size_t r = 0; r < rows; ++r) {
        std::memcpy(dst + r * dstStride, src + r * srcStride, bytes);
    }
}

// ---------------------------------------------------------------------------------------------
// Scale: checks

bool scale_sizes_ok(bool nullPicture, int64_t srcWidth, int64_t srcHeight, int64_t dstWidth,
                    int64_t dstHeight) {
    if (nullPicture) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "nv12_nearest_scale", "invalid param: null picture");
        return false;
    }
    const int64_t most = std::numeric_limits<int>::max();
    if (srcWidth <= 0 || srcHeight <= 0 || dstWidth <= 0 || dstHeight <= 0 || srcWidth > most ||
        srcHeight > most || dstWidth > most || dstHeight > most) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "nv12_nearest_scale", "invalid param: size %lldx%lld -> %lldx%lld",
                  static_cast<long long>(srcWidth), static_cast<long long>(srcHeight),
                  static_cast<long long>(dstWidth), static_cast<long long>(dstHeight));
        return false;
    }
    if ((srcWidth & 1) != 0 || srcHeight < 2) {
        // An odd width has no whole chroma pair at its end; a single row has no chroma row.
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "nv12_nearest_scale", "invalid param: source %lldx%lld",
                  static_cast<long long>(srcWidth), static_cast<long long>(srcHeight));
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Scale: portable loops

inline void copy_pair(unsigned char* out, const unsigned char* in) {
    out[0] = in[0];
    out[1] = in[1];
}

// Any ratio: the source column of output column j is (j * xs) >> 16, walked by adding the
// step. Columns whose source position lies past the last source column (extreme enlargements
// only) take the last column and its pair. Acc is wide enough for columns * xs.
template <typename Acc>
void scale_stepping(const scale_geometry& g) {
    const int64_t xs = g.xs;
    const int64_t limit = static_cast<int64_t>(g.srcWidth) << 16;
    const int inside = static_cast<int>(std::min<int64_t>(g.columns, (limit + xs - 1) / xs));
    const Acc step = static_cast<Acc>(xs);
    const Acc step8 = static_cast<Acc>(8 * xs);
    const Acc pairStep = static_cast<Acc>(2 * xs);
    const size_t lastColumn = static_cast<size_t>(g.srcWidth - 1);
    const size_t lastPair = static_cast<size_t>(g.srcWidth - 2);
    for (int i = 0; i < g.rows; ++i) {
        const unsigned char* in = g.luma_row(i);
        unsigned char* out = g.dst_luma_row(i);
        Acc x = 0;
        int j = 0;
        // Eight independent positions per step keep the loads from waiting on each other.
        for (; j + 8 <= inside; j += 8, x += step8) {
            out[j + 0] = in[x >> 16];
            out[j + 1] = in[(x + step) >> 16];
            out[j + 2] = in[(x + 2 * step) >> 16];
            out[j + 3] = in[(x + 3 * step) >> 16];
            out[j + 4] = in[(x + 4 * step) >> 16];
            out[j + 5] = in[(x + 5 * step) >> 16];
            out[j + 6] = in[(x + 6 * step) >> 16];
            out[j + 7] = in[(x + 7 * step) >> 16];
        }
        for (; j < inside; ++j, x += step) {
            out[j] = in[x >> 16];
        }
        for (; j < g.columns; ++j) {
            out[j] = in[lastColumn];
        }
        if ((i & 1) != 0) {
            continue;
        }
        // The pair of the sampled luma column's 2 x 2 block.
        const unsigned char* cin = g.chroma_row(i);
        unsigned char* cout = g.dst_chroma_row(i);
        x = 0;
        j = 0;
        for (; j + 8 <= inside; j += 8, x += step8) {
            copy_pair(cout + j, cin + ((x >> 16) & ~Acc{1}));
            copy_pair(cout + j + 2, cin + (((x + pairStep) >> 16) & ~Acc{1}));
            copy_pair(cout + j + 4, cin + (((x + 2 * pairStep) >> 16) & ~Acc{1}));
            copy_pair(cout + j + 6, cin + (((x + 3 * pairStep) >> 16) & ~Acc{1}));
        }
        for (; j < g.columns; j += 2, x += pairStep) {
            const size_t c = j < inside ? (static_cast<size_t>(x >> 16) & ~size_t{1}) : lastPair;
            copy_pair(cout + j, cin + c);
        }
    }
}

void scale_stepping_any(const scale_geometry& g) {
    if (static_cast<uint64_t>(g.columns) * static_cast<uint64_t>(g.xs) < (uint64_t{1} << 32)) {
        scale_stepping<uint32_t>(g);
    } else {
        scale_stepping<uint64_t>(g);
    }
}

// A whole-number ratio k: with the step k + 1/65536 and fewer than 65536 columns, output column
// j samples column k * j exactly, and chroma pair j / 2 the source pair k * j / 2. Constant
// strides let the compiler vectorise these loops.
template <int K>
QV_ALWAYS_INLINE void stride_luma(const unsigned char* __restrict in, unsigned char* __restrict out, int n) {
    for (int j = 0; j < n; ++j) {
        out[j] = in[K * j];
    }
}

template <int K>
QV_ALWAYS_INLINE void stride_chroma(const unsigned char* __restrict in, unsigned char* __restrict out, int pairs) {
    for (int m = 0; m < pairs; ++m) {
        uint16_t pair;
        std::memcpy(&pair, in + 2 * K * m, 2);
        std::memcpy(out + 2 * m, &pair, 2);
    }
}

template <int K>
QV_ALWAYS_INLINE void scale_stride(const scale_geometry& g) {
    for (int i = 0; i < g.rows; ++i) {
        stride_luma<K>(g.luma_row(i), g.dst_luma_row(i), g.columns);
        if ((i & 1) == 0) {
            stride_chroma<K>(g.chroma_row(i), g.dst_chroma_row(i), g.columns / 2);
        }
    }
}

QV_ALWAYS_INLINE void scale_stride_any(const scale_geometry& g, int k) {
    switch (k) {
    case 1:
        scale_stride<1>(g);
        break;
    case 2:
        scale_stride<2>(g);
        break;
    case 3:
        scale_stride<3>(g);
        break;
    default:
        scale_stride<4>(g);
        break;
    }
}

// ---------------------------------------------------------------------------------------------
// Scale: x86-64 paths. The strided loops are also built for SSSE3 and AVX2 and picked by the
// processor's features at the call (no load-time resolver, which sanitizer runtimes and some C
// libraries do not support); the general ratios gather with pshufb.

#if defined(QV_NV12_X86)
// 2:1 with AVX2: each 16-bit word of the source keeps its low byte (luma) and each 32-bit word
// its low pair (chroma); packing 64 source bytes gives 32 output bytes, in order once the
// 64-bit quarters are put back in place.
// `next` is the source row of the next call: fetching it while this row is worked on keeps the
// memory busy across rows that are not next to each other (the prefetchers restart per page).
__attribute__((target("avx2"))) void half_row_avx2(const uint8_t* in, uint8_t* out, int n, const uint8_t* next) {
    const __m256i low = _mm256_set1_epi16(0x00FF);
    int j = 0;
    for (; j + 32 <= n; j += 32) {
        _mm_prefetch(reinterpret_cast<const char*>(next + 2 * j), _MM_HINT_T0);
        const __m256i a = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2 * j)), low);
        const __m256i b = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2 * j + 32)), low);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j),
                            _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8));
    }
    for (; j < n; ++j) out[j] = in[2 * j];
}

__attribute__((target("avx2"))) void half_pairs_avx2(const uint8_t* in, uint8_t* out, int bytes, const uint8_t* next) {
    const __m256i low = _mm256_set1_epi32(0x0000FFFF);
    int b = 0;
    for (; b + 32 <= bytes; b += 32) {
        _mm_prefetch(reinterpret_cast<const char*>(next + 2 * b), _MM_HINT_T0);
        const __m256i x = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2 * b)), low);
        const __m256i y = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2 * b + 32)), low);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + b),
                            _mm256_permute4x64_epi64(_mm256_packus_epi32(x, y), 0xD8));
    }
    for (; b < bytes; b += 2) {
        out[b] = in[2 * b];
        out[b + 1] = in[2 * b + 1];
    }
}

__attribute__((target("avx2"))) void scale_whole_ratio_avx2(const scale_geometry& g, int k) {
    if (k != 2) {
        scale_stride_any(g, k);
        return;
    }
    for (int i = 0; i < g.rows; ++i) {
        const int next = i + 1 < g.rows ? i + 1 : i;
        half_row_avx2(g.luma_row(i), g.dst_luma_row(i), g.columns, g.luma_row(next));
        if ((i & 1) == 0) {
            half_pairs_avx2(g.chroma_row(i), g.dst_chroma_row(i), g.columns, g.chroma_row(i + 2 < g.rows ? i + 2 : i));
        }
    }
}
__attribute__((target("ssse3"))) void scale_whole_ratio_ssse3(const scale_geometry& g, int k) {
    scale_stride_any(g, k);
}

template <int W>
__attribute__((target("ssse3"))) inline __m128i gather_block_ssse3(const uint8_t* in, const uint32_t* off,
                                                                   const uint8_t* mask) {
    __m128i acc = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + off[0])),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask)));
    for (int w = 1; w < W; ++w) {
        acc = _mm_or_si128(acc, _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + off[w])),
                                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask + 16 * w))));
    }
    return acc;
}

// One row of `bytes` output bytes (a multiple of 8) by the plan.
template <int W>
__attribute__((target("ssse3"))) void gather_row_ssse3(const uint8_t* in, uint8_t* out, gather_view p, int bytes) {
    const uint32_t* off = p.offsets;
    const uint8_t* mask = p.masks;
    int b = 0;
    for (; b + 16 <= bytes; b += 16, off += 2 * W, mask += 32 * W) {
        const __m128i lo = gather_block_ssse3<W>(in, off, mask);
        const __m128i hi = gather_block_ssse3<W>(in, off + W, mask + 16 * W);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + b), _mm_unpacklo_epi64(lo, hi));
    }
    if (b < bytes) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + b), gather_block_ssse3<W>(in, off, mask));
    }
}

__attribute__((target("ssse3"))) void gather_rows_ssse3(const scale_geometry& g, gather_view luma, gather_view chroma) {
    for (int i = 0; i < g.rows; ++i) {
        const uint8_t* in = g.luma_row(i);
        uint8_t* out = g.dst_luma_row(i);
        switch (luma.windows) {
        case 1: gather_row_ssse3<1>(in, out, luma, g.columns); break;
        case 2: gather_row_ssse3<2>(in, out, luma, g.columns); break;
        default: gather_row_ssse3<4>(in, out, luma, g.columns); break;
        }
        if ((i & 1) != 0) continue;
        in = g.chroma_row(i);
        out = g.dst_chroma_row(i);
        switch (chroma.windows) {
        case 1: gather_row_ssse3<1>(in, out, chroma, g.columns); break;
        case 2: gather_row_ssse3<2>(in, out, chroma, g.columns); break;
        default: gather_row_ssse3<4>(in, out, chroma, g.columns); break;
        }
    }
}
#endif

// ---------------------------------------------------------------------------------------------
// Scale: choosing the loops

// The general ratios through gather plans, on a path that has a gather kernel. False when there
// is none or no plan fits (rows shorter than 16 bytes, steep reductions).
bool scale_gather(const scale_geometry& g, unsigned simd) {
#if defined(QV_NV12_X86)
    const bool kernel = (simd & (NV12_SIMD_SSSE3 | NV12_SIMD_AVX2)) != 0;
#elif defined(QV_NV12_NEON)
    const bool kernel = (simd & NV12_SIMD_NEON) != 0;
#else
    const bool kernel = false;
#endif
    if (!kernel) {
        return false;
    }
    // Source byte of every output byte of a luma row and of a chroma row.
    const size_t n = static_cast<size_t>(g.columns);
    std::vector<uint32_t> lumaIndex(n), chromaIndex(n);
    const uint64_t last = static_cast<uint64_t>(g.srcWidth - 1);
    for (size_t j = 0; j < n; ++j) {
        lumaIndex[j] = static_cast<uint32_t>(std::min<uint64_t>((j * static_cast<uint64_t>(g.xs)) >> 16, last));
    }
    for (size_t b = 0; b < n; ++b) {
        chromaIndex[b] = (lumaIndex[b & ~size_t{1}] & ~1u) + static_cast<uint32_t>(b & 1);
    }
    gather_plan luma, chroma;
    if (!nv12_scale_detail::make_gather_plan(lumaIndex, static_cast<size_t>(g.srcWidth), &luma) ||
        !nv12_scale_detail::make_gather_plan(chromaIndex, static_cast<size_t>(g.srcWidth), &chroma)) {
        return false;
    }
    const gather_view lumaView{luma.windows, luma.offsets.data(), luma.masks.data()};
    const gather_view chromaView{chroma.windows, chroma.offsets.data(), chroma.masks.data()};
#if defined(QV_NV12_X86)
    gather_rows_ssse3(g, lumaView, chromaView);
#elif defined(QV_NV12_NEON)
    nv12_scale_detail::gather_rows_neon(g, lumaView, chromaView);
#else
    (void)lumaView;
    (void)chromaView;
#endif
    return true;
}

void scale_whole_ratio(const scale_geometry& g, int k, unsigned simd) {
#if defined(QV_NV12_X86)
    if ((simd & NV12_SIMD_AVX2) != 0) {
        scale_whole_ratio_avx2(g, k);
        return;
    }
    if ((simd & NV12_SIMD_SSSE3) != 0) {
        scale_whole_ratio_ssse3(g, k);
        return;
    }
#elif defined(QV_NV12_NEON)
    if ((simd & NV12_SIMD_NEON) != 0) {
        nv12_scale_detail::scale_whole_ratio_neon(g, k);
        return;
    }
#endif
    (void)simd;
    scale_stride_any(g, k);
}

// The columns from g.columns to the destination's width, in every row g.rows covers, by the
// formula (the clamps of scale_stepping included): the few columns of a width that is not a
// multiple of 8. The width is even, so the last pair is whole.
void scale_tail_columns(const scale_geometry& g) {
    if (g.columns >= g.dstWidth) {
        return;
    }
    const uint64_t lastColumn = static_cast<uint64_t>(g.srcWidth - 1);
    for (int i = 0; i < g.rows; ++i) {
        const unsigned char* in = g.luma_row(i);
        unsigned char* out = g.dst_luma_row(i);
        for (int j = g.columns; j < g.dstWidth; ++j) {
            out[j] = in[std::min<uint64_t>((static_cast<uint64_t>(j) * static_cast<uint64_t>(g.xs)) >> 16, lastColumn)];
        }
        if ((i & 1) != 0) {
            continue;
        }
        const unsigned char* cin = g.chroma_row(i);
        unsigned char* cout = g.dst_chroma_row(i);
        for (int j = g.columns; j < g.dstWidth; j += 2) {
            const uint64_t column =
                std::min<uint64_t>((static_cast<uint64_t>(j) * static_cast<uint64_t>(g.xs)) >> 16, lastColumn);
            copy_pair(cout + j, cin + (column & ~uint64_t{1}));
        }
    }
}

// `whole`: every row and column of the destination (the strided call); otherwise whole groups
// of 8 rows and columns only (the unpadded call's rule).
void scale(const planes& src, const planes& dst, int srcWidth, int srcHeight, int dstWidth, int dstHeight,
           bool whole) {
    scale_geometry g;
    g.srcY = src.y;
    g.srcStrideY = src.strideY;
    g.srcUV = src.uv;
    g.srcStrideUV = src.strideUV;
    g.dstY = dst.y;
    g.dstStrideY = dst.strideY;
    g.dstUV = dst.uv;
    g.dstStrideUV = dst.strideUV;
    g.srcWidth = srcWidth;
    g.srcHeight = srcHeight;
    g.dstWidth = dstWidth;
    g.dstHeight = dstHeight;
    // The processor-specific loops make whole groups of 8 columns; the strided call's rows are
    // all of them (its height is even), and scale_tail_columns adds the last columns.
    g.rows = whole ? dstHeight : dstHeight & ~7;
    g.columns = dstWidth & ~7;
    if (!whole && (g.rows == 0 || g.columns == 0)) {
        return;
    }
    g.ys = (static_cast<int64_t>(srcHeight) << 16) / dstHeight + 1;
    g.xs = (static_cast<int64_t>(srcWidth) << 16) / dstWidth + 1;
    const unsigned simd = usable_simd();

    if (g.columns != 0) {
        // A whole-number reduction (1920 -> 640) samples every k-th column: no table needed.
        const int k = srcWidth % dstWidth == 0 && dstWidth < 65536 ? srcWidth / dstWidth : 0;
        if (k >= 1 && k <= 4) {
            scale_whole_ratio(g, k, simd);
        } else if (!scale_gather(g, simd)) {
            scale_stepping_any(g);
        }
    }
    if (whole) {
        scale_tail_columns(g);
    }
}

}  // namespace

namespace nv12_scale_detail {

bool make_gather_plan(const std::vector<uint32_t>& index, size_t rowBytes, gather_plan* plan) {
    const size_t n = index.size();
    if (rowBytes < 16 || n % 8 != 0) {
        return false;
    }
    for (int windows = 1; windows <= 4; windows *= 2) {
        const size_t part = 8 / static_cast<size_t>(windows);  // output bytes per window
        bool fits = true;
        for (size_t start = 0; start < n && fits; start += part) {
            const auto range = std::minmax_element(index.begin() + start, index.begin() + start + part);
            fits = *range.second - *range.first < 16;
        }
        if (!fits) {
            continue;
        }
        plan->windows = windows;
        plan->offsets.assign(n / part, 0);
        plan->masks.assign(n / part * 16, 0x80);
        for (size_t start = 0, w = 0; start < n; start += part, ++w) {
            // The window starts at its first byte, moved left where 16 bytes from there would
            // pass the end of the row (its last byte is inside the row, so it still fits).
            const uint32_t first = *std::min_element(index.begin() + start, index.begin() + start + part);
            const uint32_t origin = std::min<uint32_t>(first, static_cast<uint32_t>(rowBytes - 16));
            plan->offsets[w] = origin;
            // This window's bytes land at their places among the block's 8 output bytes.
            const size_t block = start / 8 * 8;
            for (size_t b = start; b < start + part; ++b) {
                plan->masks[w * 16 + (b - block)] = static_cast<uint8_t>(index[b] - origin);
            }
        }
        return true;
    }
    return false;
}

}  // namespace nv12_scale_detail

int qv_overlay_draw::nv12_overlay_nv12(image_info_s* dst, image_info_s* src, unsigned x, unsigned y) {
    planes d, s;
    if (!copy_args_ok(dst, src, x, y) || !resolve_planes(*dst, "nv12_overlay_nv12", "destination", &d) ||
        !resolve_planes(*src, "nv12_overlay_nv12", "source", &s)) {
        return -1;
    }
    const size_t n = std::min<size_t>(dst->width - x, src->width);
    if (n == 0) {
        return 1;
    }

    // Luma rows y ... while inside dst.
    const size_t lumaRows = std::min<size_t>(src->height, dst->height - y);
    copy_rows(d.y + y * d.strideY + x, d.strideY, s.y, s.strideY, lumaRows, n);

    // Chroma rows (y >> 1) ... while inside dst's chroma plane.
    const size_t dstChromaRows = dst->height >> 1;
    const size_t firstChromaRow = y >> 1;
    const size_t chromaRows =
        firstChromaRow < dstChromaRows ? std::min<size_t>(src->height >> 1, dstChromaRows - firstChromaRow) : 0;
    copy_rows(d.uv + firstChromaRow * d.strideUV + x, d.strideUV, s.uv, s.strideUV, chromaRows, n);
    return 1;
}

void nv12_nearest_scale(unsigned char* src, unsigned char* dst, int srcWidth, int srcHeight,
                        int dstWidth, int dstHeight) {
    if (!scale_sizes_ok(src == nullptr || dst == nullptr, srcWidth, srcHeight, dstWidth, dstHeight)) {
        return;
    }
    const size_t srcLuma = static_cast<size_t>(srcWidth) * static_cast<size_t>(srcHeight);
    const size_t dstLuma = static_cast<size_t>(dstWidth) * static_cast<size_t>(dstHeight);
    const planes s{src, static_cast<size_t>(srcWidth), src + srcLuma, static_cast<size_t>(srcWidth)};
    const planes d{dst, static_cast<size_t>(dstWidth), dst + dstLuma, static_cast<size_t>(dstWidth)};
    if (dstWidth < 8 || dstHeight < 8) {
        QV_LOG_LIMITED(QV_LOG_LEVEL_ERROR, "nv12_nearest_scale",
                       "nothing written: %dx%d has fewer than 8 rows or columns (this call writes whole groups "
                       "of 8; the image_info_s call writes every pixel)",
                       dstWidth, dstHeight);
        return;
    }
    scale(s, d, srcWidth, srcHeight, dstWidth, dstHeight, false);
}

int nv12_nearest_scale(const image_info_s* src, image_info_s* dst) {
    const bool nullPicture = src == nullptr || dst == nullptr || src->data == nullptr || dst->data == nullptr;
    if (!scale_sizes_ok(nullPicture, nullPicture ? 1 : src->width, nullPicture ? 1 : src->height,
                        nullPicture ? 1 : dst->width, nullPicture ? 1 : dst->height)) {
        return -1;
    }
    if (((dst->width | dst->height) & 1u) != 0) {
        // Its last column or row would have no whole chroma pair to write.
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "nv12_nearest_scale",
                  "invalid param: odd destination %ux%u (NV12 chroma covers 2x2 pixels)", dst->width, dst->height);
        return -1;
    }
    planes s, d;
    if (!resolve_planes(*src, "nv12_nearest_scale", "source", &s) ||
        !resolve_planes(*dst, "nv12_nearest_scale", "destination", &d)) {
        return -1;
    }
    scale(s, d, static_cast<int>(src->width), static_cast<int>(src->height), static_cast<int>(dst->width),
          static_cast<int>(dst->height), true);
    return 1;
}

unsigned nv12_set_simd(unsigned allowed) {
    g_allowedSimd.store(allowed, std::memory_order_relaxed);
    return allowed & available_simd();
}

}  // namespace media
}  // namespace qv
