// NV12 picture copy and nearest-neighbour scaler.
#include <qv/media/qv_nv12.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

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

// Source column (luma byte) of every output column, 16.16 fixed point with the step rounded up;
// clamped to the last column so that extreme enlargements never read past a row.
void column_offsets(std::vector<uint32_t>& out, int srcWidth, int dstWidth, int columns) {
    const int64_t xs = (static_cast<int64_t>(srcWidth) << 16) / dstWidth + 1;
    const uint32_t last = static_cast<uint32_t>(srcWidth - 1);
    out.resize(static_cast<size_t>(columns));
    for (int j = 0; j < columns; ++j) {
        out[j] = std::min<uint32_t>(static_cast<uint32_t>((j * xs) >> 16), last);
    }
}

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
    // Whole groups of 8 rows and columns only.
    const int rows = dstHeight & ~7;
    const int columns = dstWidth & ~7;
    if (rows == 0 || columns == 0) {
        return;
    }

    std::vector<uint32_t> xoff;
    try {
        column_offsets(xoff, srcWidth, dstWidth, columns);
    } catch (const std::bad_alloc&) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "nv12_nearest_scale", "no memory for %d column offsets", columns);
        return;
    }

    const int64_t ys = (static_cast<int64_t>(srcHeight) << 16) / dstHeight + 1;
    const size_t srcStride = static_cast<size_t>(srcWidth);
    const size_t dstStride = static_cast<size_t>(dstWidth);
    const unsigned char* srcChroma = src + srcStride * static_cast<size_t>(srcHeight);
    unsigned char* dstChroma = dst + dstStride * static_cast<size_t>(dstHeight);
    const int64_t lastRow = srcHeight - 1;
    const int64_t lastChromaRow = srcHeight / 2 - 1;
    const uint32_t* offsets = xoff.data();

    for (int i = 0; i < rows; ++i) {
        const int64_t sy = i * ys;
        // Luma row.
        const unsigned char* in = src + srcStride * static_cast<size_t>(std::min(sy >> 16, lastRow));
        unsigned char* out = dst + dstStride * static_cast<size_t>(i);
        for (int j = 0; j < columns; j += 8) {
            out[j + 0] = in[offsets[j + 0]];
            out[j + 1] = in[offsets[j + 1]];
            out[j + 2] = in[offsets[j + 2]];
            out[j + 3] = in[offsets[j + 3]];
            out[j + 4] = in[offsets[j + 4]];
            out[j + 5] = in[offsets[j + 5]];
            out[j + 6] = in[offsets[j + 6]];
            out[j + 7] = in[offsets[j + 7]];
        }
        if ((i & 1) != 0) {
            continue;
        }
        // Chroma row: the pair of the sampled luma column's 2 x 2 block.
        const unsigned char* cin =
            srcChroma + srcStride * static_cast<size_t>(std::min(sy >> 17, lastChromaRow));
        unsigned char* cout = dstChroma + dstStride * static_cast<size_t>(i >> 1);
        for (int j = 0; j < columns; j += 2) {
            const uint32_t c = offsets[j] & ~1u;
            cout[j] = cin[c];
            cout[j + 1] = cin[c + 1];
        }
    }
}

}  // namespace media
}  // namespace qv
