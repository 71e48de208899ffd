// SPDX-License-Identifier: MIT
// The NV12 copy and scaler on padded pictures of any description (strides, chroma planes after
// a gap, in a block of their own, before the luma plane, or overlapping it), run twice: on the
// processor-specific path the input picks and on the portable loops. Both runs must leave the
// same bytes and return the same result, and no padding byte may change.
//
// Each plane lives in a heap block of exactly the bytes its description spans, so
// AddressSanitizer reports any byte read or written outside the picture.
#include "fuzz_common.h"
#include "fuzz_input.h"

#include <qv/media/qv_nv12.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using namespace qv::media;

namespace {

constexpr uint8_t k_guard = 0xA5;

// Bytes a plane of `rows` rows of `width` bytes spans at `stride`.
size_t span(size_t stride, size_t rows, size_t width) { return rows == 0 ? 0 : stride * (rows - 1) + width; }

struct picture {
    unsigned width = 0, height = 0, stride = 0, uvStride = 0;
    int chroma = 0;  // 0 after luma, 1 after a gap, 2 a block of its own, 3 inside the luma rows
    size_t gap = 0;
    std::vector<uint8_t> luma, own;  // luma (and chroma when it follows) / a chroma block of its own

    size_t strideY() const { return stride != 0 ? stride : width; }
    size_t strideUV() const { return uvStride != 0 ? uvStride : strideY(); }

    void make(qv::fuzz::fuzz_input& in) {
        width = in.Range(0, 72);
        height = in.Range(0, 40);
        const uint8_t how = in.Byte();
        // Mostly usable strides; sometimes too small ones, which must be refused.
        stride = (how & 3) == 0 ? 0 : (how & 3) == 3 ? in.Range(0, width + 1) : width + in.Range(0, 40);
        uvStride = (how & 12) == 0 ? 0 : (how & 12) == 12 ? in.Range(0, width + 1) : width + in.Range(0, 40);
        chroma = (how >> 4) & 3;
        gap = in.Range(0, 64);
        const size_t lumaSpan = span(strideY(), height, width);
        const size_t chromaSpan = span(strideUV(), height / 2, width);
        const size_t lumaRows = strideY() * height;  // where the default chroma plane starts
        if (chroma == 0) {
            luma.assign(std::max(lumaSpan, chromaSpan == 0 ? 0 : lumaRows + chromaSpan), k_guard);
        } else if (chroma == 1) {
            luma.assign(std::max(lumaSpan, chromaSpan == 0 ? 0 : lumaRows + gap + chromaSpan), k_guard);
        } else {
            luma.assign(lumaSpan, k_guard);
            own.assign(chroma == 2 ? chromaSpan : 0, k_guard);
        }
        if (luma.empty()) luma.assign(1, k_guard);  // data must not be null for a zero size
        // Picture bytes from the input's next byte; padding keeps the guard.
        const uint8_t seed = in.Byte();
        uint8_t* y = luma.data();
        for (unsigned r = 0; r < height; ++r) {
            for (unsigned c = 0; c < width; ++c) y[r * strideY() + c] = uint8_t(seed + r * 7 + c);
        }
        uint8_t* uv = chroma_start();
        if (chroma != 3 && uv != nullptr) {
            for (unsigned r = 0; r < height / 2; ++r) {
                for (unsigned c = 0; c < width; ++c) uv[r * strideUV() + c] = uint8_t(seed * 3 + r * 5 + c);
            }
        }
    }

    // Where the chroma rows are (null when there are none).
    uint8_t* chroma_start() {
        if (width == 0 || height < 2) return nullptr;
        switch (chroma) {
        case 1: return luma.data() + strideY() * height + gap;
        case 2: return own.data();
        case 3: return luma.data() + (gap % luma.size());
        default: return luma.data() + strideY() * height;
        }
    }

    image_info_s info() {
        image_info_s pic{luma.data(), width, height};
        pic.stride = stride;
        pic.uv_stride = uvStride;
        // The default place (null) when the chroma rows follow the luma rows.
        pic.uv = chroma == 0 ? nullptr : chroma_start();
        return pic;
    }

    // Whether byte `p` of block `b` (0 luma, 1 own chroma) is picture.
    bool is_picture(int b, size_t p) {
        const uint8_t* at = (b == 0 ? luma.data() : own.data()) + p;
        const uint8_t* y = luma.data();
        if (b == 0 && at >= y && at < y + span(strideY(), height, width) && size_t(at - y) % strideY() < width) {
            return true;
        }
        const uint8_t* uv = chroma_start();
        return uv != nullptr && at >= uv && at < uv + span(strideUV(), height / 2, width) &&
               size_t(at - uv) % strideUV() < width;
    }
};

// Runs the copy or the scale with `simd` allowed and returns its result (the scale's old
// entry point, which returns nothing, counts as 2).
int run(bool copy, bool oldScale, picture& dst, picture& src, unsigned x, unsigned y, unsigned simd) {
    nv12_set_simd(simd);
    image_info_s d = dst.info(), s = src.info();
    if (copy) return qv_overlay_draw::nv12_overlay_nv12(&d, &s, x, y);
    if (oldScale) {
        // Only unpadded pictures: the old entry point knows sizes only.
        nv12_nearest_scale(s.data, d.data, int(s.width), int(s.height), int(d.width), int(d.height));
        return 2;
    }
    return nv12_nearest_scale(&s, &d);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qv::fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qv::fuzz::fuzz_input in(data, size);
    const uint8_t op = in.Byte();
    const bool copy = (op & 1) != 0;
    const bool oldScale = !copy && (op & 6) == 6;
    const unsigned simd = (op & 8) != 0 ? NV12_SIMD_ALL : (NV12_SIMD_SSSE3 | NV12_SIMD_NEON);
    picture src, dst;
    src.make(in);
    dst.make(in);
    if (oldScale) {
        // The old entry point reads and writes unpadded pictures of the sizes it is given.
        for (picture* p : {&src, &dst}) {
            p->stride = p->uvStride = 0;
            p->chroma = 0;
            p->luma.assign(std::max<size_t>(1, size_t(p->width) * p->height * 3 / 2), k_guard);
        }
    }
    const unsigned x = in.Range(0, dst.width + 2), y = in.Range(0, dst.height + 2);

    picture dst2 = dst;
    const std::vector<uint8_t> srcBefore = src.luma, srcOwnBefore = src.own;
    const std::vector<uint8_t> dstBefore = dst.luma, dstOwnBefore = dst.own;
    const int fast = run(copy, oldScale, dst, src, x, y, simd);
    const int portable = run(copy, oldScale, dst2, src, x, y, 0);
    nv12_set_simd(NV12_SIMD_ALL);

    // The same result and bytes on both paths; the source unchanged.
    if (fast != portable || dst.luma != dst2.luma || dst.own != dst2.own) std::abort();
    if (src.luma != srcBefore || src.own != srcOwnBefore) std::abort();
    if (fast == -1 && (dst.luma != dstBefore || dst.own != dstOwnBefore)) std::abort();
    // Padding never written.
    if (dst.chroma != 3) {
        for (size_t p = 0; p < dst.luma.size(); ++p) {
            if (dst.luma[p] != dstBefore[p] && !dst.is_picture(0, p)) std::abort();
        }
        for (size_t p = 0; p < dst.own.size(); ++p) {
            if (dst.own[p] != dstOwnBefore[p] && !dst.is_picture(1, p)) std::abort();
        }
    }
    return 0;
}
