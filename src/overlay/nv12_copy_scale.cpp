// NV12 picture copy and nearest-neighbour scaler.
#include <qv/media/qv_nv12.h>

#include <algorithm>
#include <cstring>

// The strided loops are inlined into each processor-specific caller so that each is compiled
// for that caller's instruction set.
#if defined(__GNUC__) || defined(__clang__)
#define QV_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define QV_ALWAYS_INLINE inline
#endif

namespace qv {
namespace media {

namespace {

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
    return true;
}

void copy_rows(unsigned char* dst, size_t dstStride, const unsigned char* src, size_t srcStride,
               size_t rows, size_t bytes) {
    for (size_t r = 0; r < rows; ++r) {
        std::memcpy(dst + r * dstStride, src + r * srcStride, bytes);
    }
}

bool scale_args_ok(const unsigned char* src, const unsigned char* dst, int srcWidth, int srcHeight,
                   int dstWidth, int dstHeight) {
    if (src == nullptr || dst == nullptr) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "nv12_nearest_scale", "invalid param: null picture");
        return false;
    }
    if (srcWidth <= 0 || srcHeight <= 0 || dstWidth <= 0 || dstHeight <= 0) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "nv12_nearest_scale", "invalid param: size %dx%d -> %dx%d",
                  srcWidth, srcHeight, dstWidth, dstHeight);
        return false;
    }
    if ((srcWidth & 1) != 0 || srcHeight < 2) {
        // An odd width has no whole chroma pair at its end; a single row has no chroma row.
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "nv12_nearest_scale", "invalid param: source %dx%d",
                  srcWidth, srcHeight);
        return false;
    }
    return true;
}

// What one scaling call works on. Rows and columns are the whole groups of 8 produced.
struct scale_geometry {
    const unsigned char* src;
    unsigned char* dst;
    int srcWidth, srcHeight, dstWidth, dstHeight;
    int rows, columns;
    int64_t ys;  // 16.16 row step

    // Source luma row and chroma row of output row i (clamped to the last ones, so that extreme
    // enlargements and odd source heights never read past the picture).
    const unsigned char* luma_row(int i) const {
        const int64_t r = std::min<int64_t>((i * ys) >> 16, srcHeight - 1);
        return src + static_cast<size_t>(srcWidth) * static_cast<size_t>(r);
    }
    const unsigned char* chroma_row(int i) const {
        const int64_t r = std::min<int64_t>((i * ys) >> 17, srcHeight / 2 - 1);
        return src + static_cast<size_t>(srcWidth) * static_cast<size_t>(srcHeight) +
               static_cast<size_t>(srcWidth) * static_cast<size_t>(r);
    }
    unsigned char* dst_luma_row(int i) const { return dst + static_cast<size_t>(dstWidth) * i; }
    unsigned char* dst_chroma_row(int i) const {
        return dst + static_cast<size_t>(dstWidth) * dstHeight + static_cast<size_t>(dstWidth) * (i >> 1);
    }
};

inline void copy_pair(unsigned char* out, const unsigned char* in) {
    out[0] = in[0];
    out[1] = in[1];
}

// Any ratio: the source column of output column j is (j * xs) >> 16, walked by adding the
// step. Columns whose source position lies past the last source column (extreme enlargements
// only) take the last column and its pair. Acc is wide enough for columns * xs.
template <typename Acc>
void scale_stepping(const scale_geometry& g, int64_t xs) {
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

// On x86-64 the strided loops are also built for SSSE3 and AVX2 (byte shuffles) and picked by
// the processor's features at the call (no load-time resolver, which sanitizer runtimes and some
// C libraries do not support); elsewhere (ARM: NEON is the baseline) the plain build vectorises.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("avx2"))) void scale_whole_ratio_avx2(const scale_geometry& g, int k) {
    scale_stride_any(g, k);
}
__attribute__((target("ssse3"))) void scale_whole_ratio_ssse3(const scale_geometry& g, int k) {
    scale_stride_any(g, k);
}
void scale_whole_ratio(const scale_geometry& g, int k) {
    static const int level = __builtin_cpu_supports("avx2") ? 2 : __builtin_cpu_supports("ssse3") ? 1 : 0;
    if (level == 2) {
        scale_whole_ratio_avx2(g, k);
    } else if (level == 1) {
        scale_whole_ratio_ssse3(g, k);
    } else {
        scale_stride_any(g, k);
    }
}
#else
void scale_whole_ratio(const scale_geometry& g, int k) { scale_stride_any(g, k); }
#endif

}  // namespace

int qv_overlay_draw::nv12_overlay_nv12(image_info_s* dst, image_info_s* src, unsigned x, unsigned y) {
    if (!copy_args_ok(dst, src, x, y)) {
        return -1;
    }
    const size_t n = std::min<size_t>(dst->width - x, src->width);
    if (n == 0) {
        return 1;
    }
    const size_t dstStride = dst->width;
    const size_t srcStride = src->width;

    // Luma rows y ... while inside dst.
    const size_t lumaRows = std::min<size_t>(src->height, dst->height - y);
    copy_rows(dst->data + y * dstStride + x, dstStride, src->data, srcStride, lumaRows, n);

    // Chroma rows (y >> 1) ... while inside dst's chroma plane.
    const size_t dstChromaRows = dst->height >> 1;
    const size_t firstChromaRow = y >> 1;
    const size_t chromaRows =
        firstChromaRow < dstChromaRows ? std::min<size_t>(src->height >> 1, dstChromaRows - firstChromaRow) : 0;
    unsigned char* dstChroma = dst->data + dstStride * dst->height;
    const unsigned char* srcChroma = src->data + srcStride * src->height;
    copy_rows(dstChroma + firstChromaRow * dstStride + x, dstStride, srcChroma, srcStride, chromaRows, n);
    return 1;
}

void nv12_nearest_scale(unsigned char* src, unsigned char* dst, int srcWidth, int srcHeight,
                        int dstWidth, int dstHeight) {
    if (!scale_args_ok(src, dst, srcWidth, srcHeight, dstWidth, dstHeight)) {
        return;
    }
    scale_geometry g;
    g.src = src;
    g.dst = dst;
    g.srcWidth = srcWidth;
    g.srcHeight = srcHeight;
    g.dstWidth = dstWidth;
    g.dstHeight = dstHeight;
    // Whole groups of 8 rows and columns only.
    g.rows = dstHeight & ~7;
    g.columns = dstWidth & ~7;
    if (g.rows == 0 || g.columns == 0) {
        return;
    }
    g.ys = (static_cast<int64_t>(srcHeight) << 16) / dstHeight + 1;

    // A whole-number reduction (1920 -> 640) samples every k-th column: no table needed.
    if (srcWidth % dstWidth == 0 && dstWidth < 65536) {
        const int k = srcWidth / dstWidth;
        if (k >= 1 && k <= 4) {
            scale_whole_ratio(g, k);
            return;
        }
    }

    const int64_t xs = (static_cast<int64_t>(srcWidth) << 16) / dstWidth + 1;
    if (static_cast<uint64_t>(g.columns) * static_cast<uint64_t>(xs) < (uint64_t{1} << 32)) {
        scale_stepping<uint32_t>(g, xs);
    } else {
        scale_stepping<uint64_t>(g, xs);
    }
}

}  // namespace media
}  // namespace qv
