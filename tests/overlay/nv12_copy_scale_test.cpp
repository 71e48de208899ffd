// SPDX-License-Identifier: MIT
// The NV12 copy and the nearest-neighbour scaler against a direct evaluation of their formulas,
// on unpadded and padded pictures. The scaler's tests run on every path this processor has
// (AVX2, SSSE3 or NEON) and on the portable loops (nv12_set_simd(0)), which must all give the
// same bytes.
#include "overlay/glyph_fixture.h"
#include "support/log_capture.h"

#include <qv/media/qv_nv12.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#if defined(__arm__) && !defined(__aarch64__)
#include <sys/auxv.h>
#endif

using qv::media::image_info_s;
using qv::media::nv12_nearest_scale;
using qv::media::nv12_set_simd;
using qv::media::qv_overlay_draw;
using qv::test::log_capture;

namespace {

// A w x h picture of exactly w x h x 3 / 2 bytes, every byte different from its neighbours.
std::vector<uint8_t> pattern(unsigned w, unsigned h, unsigned seed) {
    std::vector<uint8_t> pic(static_cast<size_t>(w) * h * 3 / 2);
    for (size_t i = 0; i < pic.size(); ++i) pic[i] = static_cast<uint8_t>(i * 13 + seed * 71 + (i >> 8));
    return pic;
}

// ---------------------------------------------------------------------------------------------
// Copy

// The copy as its formula reads: n bytes per row, luma rows while y + l < dst height, chroma rows
// while (y >> 1) + i < dst height >> 1.
std::vector<uint8_t> copy_formula(std::vector<uint8_t> dst, unsigned dw, unsigned dh,
                                  const std::vector<uint8_t>& src, unsigned sw, unsigned sh,
                                  unsigned x, unsigned y) {
    const unsigned n = std::min(dw - x, sw);
    for (unsigned l = 0; l < sh; ++l) {
        if (y + l < dh) std::copy_n(&src[size_t(l) * sw], n, &dst[size_t(y + l) * dw + x]);
    }
    for (unsigned i = 0; i < (sh >> 1); ++i) {
        if ((y >> 1) + i < (dh >> 1)) {
            std::copy_n(&src[size_t(sw) * sh + size_t(i) * sw], n,
                        &dst[size_t(dw) * dh + x + size_t((y >> 1) + i) * dw]);
        }
    }
    return dst;
}

TEST(Nv12Copy, MatchesItsFormula) {
    struct row {
        unsigned dw, dh, sw, sh, x, y;
    };
    const row rows[] = {
        {16, 8, 6, 4, 0, 0},    {16, 8, 6, 4, 4, 2},
        {16, 8, 6, 4, 12, 6},   {16, 8, 6, 4, 14, 6},                        // clipped right and bottom
        {16, 8, 6, 4, 16, 0},   {16, 8, 6, 4, 0, 8},                         // on the edge: nothing
        {16, 8, 20, 10, 0, 0},  {16, 8, 6, 3, 2, 2},   {16, 9, 6, 5, 2, 4},  // larger source, odd heights
        {15, 7, 6, 4, 10, 4},   {2, 2, 2, 2, 0, 0},                          // odd destination, smallest
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.sw << "x" << r.sh << " into " << r.dw << "x" << r.dh
                                        << " at " << r.x << "," << r.y);
        std::vector<uint8_t> dst = pattern(r.dw, r.dh, 1);
        std::vector<uint8_t> src = pattern(r.sw, r.sh, 2);
        const std::vector<uint8_t> expected = copy_formula(dst, r.dw, r.dh, src, r.sw, r.sh, r.x, r.y);
        image_info_s d{dst.data(), r.dw, r.dh};
        image_info_s s{src.data(), r.sw, r.sh};
        EXPECT_EQ(qv_overlay_draw::nv12_overlay_nv12(&d, &s, r.x, r.y), 1);
        EXPECT_EQ(dst, expected);
    }
}

TEST(Nv12Copy, ClipsAtTheRightAndBottomOfA720pFrame) {
    std::vector<uint8_t> dst = pattern(1280, 720, 3);
    const std::vector<uint8_t> before = dst;
    std::vector<uint8_t> src = pattern(100, 50, 4);
    image_info_s d{dst.data(), 1280, 720};
    image_info_s s{src.data(), 100, 50};
    ASSERT_EQ(qv_overlay_draw::nv12_overlay_nv12(&d, &s, 1200, 700), 1);
    size_t changedLuma = 0, changedChroma = 0;
    for (size_t i = 0; i < dst.size(); ++i) {
        if (dst[i] == before[i]) continue;
        const bool luma = i < 1280u * 720u;
        const size_t row = luma ? i / 1280 : (i - 1280u * 720u) / 1280;
        const size_t column = i % 1280;
        EXPECT_GE(column, 1200u);
        EXPECT_TRUE(luma ? row >= 700 : (row >= 350 && row < 360)) << row;
        ++(luma ? changedLuma : changedChroma);
    }
    EXPECT_LE(changedLuma, 80u * 20u);
    EXPECT_LE(changedChroma, 80u * 10u);
    EXPECT_EQ(dst, copy_formula(before, 1280, 720, src, 100, 50, 1200, 700));
    EXPECT_TRUE(std::equal(&src[0], &src[80], &dst[700 * 1280 + 1200]));
    EXPECT_TRUE(std::equal(&src[100 * 50 + 9 * 100], &src[100 * 50 + 9 * 100 + 80],
                           &dst[1280 * 720 + 359 * 1280 + 1200]));
}

TEST(Nv12Copy, RefusesUnusableArguments) {
    std::vector<uint8_t> dstBytes = pattern(16, 8, 5);
    std::vector<uint8_t> srcBytes = pattern(8, 4, 6);
    const std::vector<uint8_t> before = dstBytes;
    struct row {
        const char* name;
        bool nullDst, nullSrc, nullDstData, nullSrcData;
        unsigned dw, dh, sw, sh, x, y;
    };
    const row rows[] = {
        {"null destination", true, false, false, false, 16, 8, 8, 4, 0, 0},
        {"null source", false, true, false, false, 16, 8, 8, 4, 0, 0},
        {"null destination data", false, false, true, false, 16, 8, 8, 4, 0, 0},
        {"null source data", false, false, false, true, 16, 8, 8, 4, 0, 0},
        {"zero destination width", false, false, false, false, 0, 8, 8, 4, 0, 0},
        {"zero destination height", false, false, false, false, 16, 0, 8, 4, 0, 0},
        {"zero source width", false, false, false, false, 16, 8, 0, 4, 0, 0},
        {"zero source height", false, false, false, false, 16, 8, 8, 0, 0, 0},
        {"odd source width", false, false, false, false, 16, 8, 7, 4, 0, 0},
        {"x beyond the width", false, false, false, false, 16, 8, 8, 4, 17, 0},
        {"y beyond the height", false, false, false, false, 16, 8, 8, 4, 0, 9},
        {"y wrapping round", false, false, false, false, 16, 8, 8, 4, 0, 0xFFFFFFFEu},
        // One chroma pair covers 2 x 2 pixels: an odd column would swap Cb and Cr, an odd row
        // shift the chroma rows.
        {"odd x", false, false, false, false, 16, 8, 8, 4, 3, 0},
        {"odd y", false, false, false, false, 16, 8, 8, 4, 0, 1},
        {"odd x and y", false, false, false, false, 16, 8, 8, 4, 15, 7},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        log_capture log;
        image_info_s d{r.nullDstData ? nullptr : dstBytes.data(), r.dw, r.dh};
        image_info_s s{r.nullSrcData ? nullptr : srcBytes.data(), r.sw, r.sh};
        EXPECT_EQ(qv_overlay_draw::nv12_overlay_nv12(r.nullDst ? nullptr : &d, r.nullSrc ? nullptr : &s,
                                                     r.x, r.y),
                  -1);
        EXPECT_EQ(dstBytes, before);
        EXPECT_EQ(log.count(300, "nv12_overlay_nv12", "invalid param"), 1u);
    }
}

// ---------------------------------------------------------------------------------------------
// Scale

// One path of the scaler: the processor-specific paths allowed while a test runs.
struct simd_path {
    const char* name;
    unsigned allowed;
};

void PrintTo(const simd_path& path, std::ostream* os) { *os << path.name; }

const simd_path k_paths[] = {
    {"best", qv::media::NV12_SIMD_ALL},
    {"ssse3", qv::media::NV12_SIMD_SSSE3},
    {"neon", qv::media::NV12_SIMD_NEON},
    {"portable", 0},
};

// The paths this build's target must have, found without asking the library: a test of such a
// path fails when the library does not take it. aarch64 always has NEON; a 32-bit ARM processor
// has it when the kernel reports HWCAP_NEON (and the cross build's tests, run under qemu,
// require it: QV_TEST_REQUIRE_NEON); x86-64 has SSSE3 when the processor says so.
unsigned required_simd() {
    unsigned paths = 0;
#if defined(__x86_64__)
    if (__builtin_cpu_supports("ssse3")) paths |= qv::media::NV12_SIMD_SSSE3;
    if (__builtin_cpu_supports("avx2")) paths |= qv::media::NV12_SIMD_AVX2;
#elif defined(__aarch64__)
    paths |= qv::media::NV12_SIMD_NEON;
#elif defined(__arm__)
    constexpr unsigned long k_hwcapNeon = 1ul << 12;  // HWCAP_NEON of 32-bit ARM Linux
    if ((getauxval(AT_HWCAP) & k_hwcapNeon) != 0) paths |= qv::media::NV12_SIMD_NEON;
#if defined(QV_TEST_REQUIRE_NEON)
    paths |= qv::media::NV12_SIMD_NEON;
#endif
#endif
    return paths;
}

class Nv12ScalePath : public testing::TestWithParam<simd_path> {
protected:
    void SetUp() override {
        const unsigned allowed = GetParam().allowed;
        if (allowed != 0 && nv12_set_simd(allowed) == 0) {
            nv12_set_simd(qv::media::NV12_SIMD_ALL);
            // A path the target has must be taken: no skip for it.
            ASSERT_EQ(required_simd() & allowed, 0u)
                << GetParam().name << ": the target has this path but the scaler does not take it";
            GTEST_SKIP() << GetParam().name << ": not on this processor";
        }
    }
    void TearDown() override { nv12_set_simd(qv::media::NV12_SIMD_ALL); }
};

INSTANTIATE_TEST_SUITE_P(Paths, Nv12ScalePath, testing::ValuesIn(k_paths),
                         [](const testing::TestParamInfo<simd_path>& info) { return std::string(info.param.name); });

// The scaler as its formula reads, 16.16 steps rounded up, whole groups of 8 only (the unpadded
// call) or, with `whole`, every row and column (the image_info_s call). With `clampToSource`,
// source positions past the last column or row are taken from that column or row (only extreme
// enlargements and odd heights reach there); otherwise such a position fails.
std::vector<uint8_t> scale_formula(const std::vector<uint8_t>& src, int sw, int sh,
                                   std::vector<uint8_t> dst, int dw, int dh, bool clampToSource,
                                   bool whole = false) {
    const int64_t xs = (int64_t(sw) << 16) / dw + 1;
    const int64_t ys = (int64_t(sh) << 16) / dh + 1;
    const auto index = [&](int64_t v, int64_t limit) {
        if (v >= limit) {
            if (!clampToSource) ADD_FAILURE() << "source position " << v << " of " << limit;
            return limit - 1;
        }
        return v;
    };
    const int rows = whole ? dh : (dh / 8) * 8, columns = whole ? dw : (dw / 8) * 8;
    for (int i = 0; i < rows; ++i) {
        const int64_t sy = i * ys;
        for (int j = 0; j < columns; ++j) {
            const int64_t sx = j * xs;
            const int64_t column = index(sx >> 16, sw);
            dst[size_t(i) * dw + j] = src[size_t(sw) * index(sy >> 16, sh) + column];
            if (i % 2 == 0 && j % 2 == 0) {
                const size_t in = size_t(sw) * sh + size_t(sw) * index(sy >> 17, sh / 2) + (column & ~1);
                const size_t out = size_t(dw) * dh + size_t(i >> 1) * dw + j;
                dst[out] = src[in];
                dst[out + 1] = src[in + 1];
            }
        }
    }
    return dst;
}

TEST_P(Nv12ScalePath, MatchesItsFormula) {
    struct row {
        int sw, sh, dw, dh;
        bool clamp;
    };
    const row rows[] = {
        {1920, 1080, 640, 360, false}, {1920, 1080, 643, 363, false}, {1280, 720, 1920, 1080, false},
        {64, 32, 64, 32, false},       {16, 16, 8, 8, false},         {10, 6, 16, 8, false},
        {64, 32, 24, 16, false},       {2, 2, 8, 8, false},           {14, 9, 8, 8, false},
        {64, 48, 17, 9, false},        {640, 360, 1920, 1080, false}, {1280, 720, 640, 360, false},
        {256, 64, 64, 16, false},      {320, 64, 64, 16, false},      {66, 20, 22, 10, false},
        // Enlargements past the source's last column or row, odd source heights.
        {2, 2, 1000, 8, true},         {2, 2, 8, 1000, true},         {16, 3, 16, 8, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.sw << "x" << r.sh << " -> " << r.dw << "x" << r.dh);
        const std::vector<uint8_t> src = pattern(r.sw, r.sh, 7);
        std::vector<uint8_t> dst(size_t(r.dw) * r.dh * 3 / 2, 0xEE);
        const std::vector<uint8_t> expected = scale_formula(src, r.sw, r.sh, dst, r.dw, r.dh, r.clamp);
        nv12_nearest_scale(const_cast<uint8_t*>(src.data()), dst.data(), r.sw, r.sh, r.dw, r.dh);
        ASSERT_EQ(dst, expected);
    }
}

TEST_P(Nv12ScalePath, WritesOnlyWholeGroupsOfEight) {
    const std::vector<uint8_t> src = pattern(1920, 1080, 8);
    std::vector<uint8_t> dst(643 * 363 * 3 / 2, 0xEE);
    nv12_nearest_scale(const_cast<uint8_t*>(src.data()), dst.data(), 1920, 1080, 643, 363);
    for (int y = 0; y < 363; ++y) {
        for (int x = 640; x < 643; ++x) ASSERT_EQ(dst[size_t(y) * 643 + x], 0xEE) << x << "," << y;
    }
    for (int y = 360; y < 363; ++y) {
        for (int x = 0; x < 643; ++x) ASSERT_EQ(dst[size_t(y) * 643 + x], 0xEE) << x << "," << y;
    }
    // Fewer than 8 rows or columns: nothing at all.
    for (const auto& size : {std::pair<int, int>{640, 7}, std::pair<int, int>{7, 360}}) {
        std::vector<uint8_t> small(size_t(size.first) * size.second * 3 / 2, 0xEE);
        nv12_nearest_scale(const_cast<uint8_t*>(src.data()), small.data(), 1920, 1080, size.first,
                           size.second);
        EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](uint8_t b) { return b == 0xEE; }));
    }
}

TEST_P(Nv12ScalePath, RefusesUnusableArguments) {
    std::vector<uint8_t> src = pattern(16, 8, 9);
    std::vector<uint8_t> dst(16 * 8 * 3 / 2, 0xEE);
    struct row {
        const char* name;
        bool nullSrc, nullDst;
        int sw, sh, dw, dh;
    };
    const row rows[] = {
        {"null source", true, false, 16, 8, 8, 8},   {"null destination", false, true, 16, 8, 8, 8},
        {"zero source width", false, false, 0, 8, 8, 8}, {"negative source height", false, false, 16, -8, 8, 8},
        {"zero destination width", false, false, 16, 8, 0, 8},
        {"negative destination height", false, false, 16, 8, 8, -8},
        {"odd source width", false, false, 15, 8, 8, 8}, {"single source row", false, false, 16, 1, 8, 8},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        log_capture log;
        nv12_nearest_scale(r.nullSrc ? nullptr : src.data(), r.nullDst ? nullptr : dst.data(), r.sw,
                           r.sh, r.dw, r.dh);
        EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](uint8_t b) { return b == 0xEE; }));
        EXPECT_EQ(log.count(300, "nv12_nearest_scale", "invalid param"), 1u);
    }
}

// The image_info_s call writes every row and column of the destination, the same bytes as the
// formula on every path: sizes that are not groups of 8 (1920x1080 -> 480x270 leaves 6 rows past
// the last group), below 8, down to 2x2, and enlargements.
TEST_P(Nv12ScalePath, StridedScaleWritesEveryPixel) {
    struct row {
        int sw, sh, dw, dh;
    };
    const row rows[] = {
        {1920, 1080, 480, 270}, {1920, 1080, 4, 4},  {1920, 1080, 642, 362}, {1280, 720, 1918, 1078},
        {16, 8, 2, 2},          {64, 32, 6, 40},     {2, 2, 14, 6},          {640, 360, 1280, 720},
        {1920, 1080, 1280, 718}, {96, 64, 30, 22},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.sw << "x" << r.sh << " -> " << r.dw << "x" << r.dh);
        const std::vector<uint8_t> src = pattern(unsigned(r.sw), unsigned(r.sh), 17);
        std::vector<uint8_t> dst(size_t(r.dw) * r.dh * 3 / 2, 0xEE);
        const std::vector<uint8_t> expected = scale_formula(src, r.sw, r.sh, dst, r.dw, r.dh, true, true);
        image_info_s s{const_cast<uint8_t*>(src.data()), unsigned(r.sw), unsigned(r.sh)};
        image_info_s d{dst.data(), unsigned(r.dw), unsigned(r.dh)};
        ASSERT_EQ(nv12_nearest_scale(&s, &d), 1);
        ASSERT_EQ(dst, expected);
    }
}

// The unpadded call keeps its rule (whole groups of 8) and says when that leaves it nothing to
// write, at most once a second.
TEST(Nv12Scale, UnpaddedCallSaysWhenItWritesNothing) {
    qv::test::test_clock_ms().store(5000000);
    qv::media::detail::set_font_cache_clock(&qv::test::test_clock);
    std::vector<uint8_t> src = pattern(64, 32, 5);
    std::vector<uint8_t> dst(8 * 8 * 3 / 2, 0xEE);
    log_capture log;
    nv12_nearest_scale(src.data(), dst.data(), 64, 32, 4, 4);
    nv12_nearest_scale(src.data(), dst.data(), 64, 32, 8, 6);
    EXPECT_EQ(log.count(300, "nv12_nearest_scale", "nothing written: 4x4 has fewer than 8 rows or columns"), 1u);
    EXPECT_EQ(log.lines().size(), 1u);
    qv::test::test_clock_ms().fetch_add(1000);
    nv12_nearest_scale(src.data(), dst.data(), 64, 32, 8, 6);
    EXPECT_EQ(log.count(300, "nv12_nearest_scale", "(2 times since the last report)"), 1u);
    EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](uint8_t b) { return b == 0xEE; }));
    qv::media::detail::set_font_cache_clock(nullptr);
}

// Random sizes, odd ones included, and exactly sized buffers.
TEST(Nv12Copy, RandomPlacementsMatchTheFormula) {
    std::mt19937 random(3);
    for (int n = 0; n < 2000; ++n) {
        const unsigned dw = 1 + random() % 40, dh = 1 + random() % 30;
        const unsigned sw = 2 * (1 + random() % 24), sh = 1 + random() % 30;
        const unsigned x = (random() % (dw + 1)) & ~1u, y = (random() % (dh + 1)) & ~1u;
        SCOPED_TRACE(testing::Message() << "case " << n << ": " << sw << "x" << sh << " into " << dw << "x"
                                        << dh << " at " << x << "," << y);
        std::vector<uint8_t> dst = pattern(dw, dh, n);
        std::vector<uint8_t> src = pattern(sw, sh, n + 1);
        const std::vector<uint8_t> expected = copy_formula(dst, dw, dh, src, sw, sh, x, y);
        image_info_s d{dst.data(), dw, dh};
        image_info_s s{src.data(), sw, sh};
        ASSERT_EQ(qv_overlay_draw::nv12_overlay_nv12(&d, &s, x, y), 1);
        ASSERT_EQ(dst, expected);
    }
}

TEST_P(Nv12ScalePath, RandomSizesMatchTheFormula) {
    std::mt19937 random(4);
    for (int n = 0; n < 2000; ++n) {
        const int sw = 2 * (1 + static_cast<int>(random() % 30)), sh = 2 + static_cast<int>(random() % 50);
        const int dw = 1 + static_cast<int>(random() % 70), dh = 1 + static_cast<int>(random() % 70);
        SCOPED_TRACE(testing::Message() << "case " << n << ": " << sw << "x" << sh << " -> " << dw << "x" << dh);
        const std::vector<uint8_t> src = pattern(sw, sh, n);
        std::vector<uint8_t> dst(size_t(dw) * dh * 3 / 2, 0xEE);
        const std::vector<uint8_t> expected = scale_formula(src, sw, sh, dst, dw, dh, true);
        nv12_nearest_scale(const_cast<uint8_t*>(src.data()), dst.data(), sw, sh, dw, dh);
        ASSERT_EQ(dst, expected);
    }
}


// ---------------------------------------------------------------------------------------------
// Padded pictures

constexpr uint8_t k_guard = 0xA5;

// How a picture sits in its buffer: luma and chroma strides (0: the defaults of image_info_s),
// and where the chroma plane starts: `gap` bytes after the luma rows' stride x height, or, with
// `chromaFirst`, at the start of the buffer with the luma plane `gap` bytes after it.
struct layout {
    unsigned stride, uvStride, gap;
    bool chromaFirst;
};

// A w x h picture in a buffer laid out as `l`, every byte that is not picture holding k_guard
// (padding after each row, the gap, 64 bytes at the end).
class padded_picture {
public:
    padded_picture(unsigned w, unsigned h, layout l) : m_w(w), m_h(h), m_l(l) {
        m_strideY = l.stride != 0 ? l.stride : w;
        m_strideUV = l.uvStride != 0 ? l.uvStride : m_strideY;
        const size_t luma = size_t(m_strideY) * h, chroma = size_t(m_strideUV) * (h / 2);
        m_offY = l.chromaFirst ? chroma + l.gap : 0;
        m_offUV = l.chromaFirst ? 0 : luma + l.gap;
        m_block.assign(luma + chroma + l.gap + 64, k_guard);
        m_isPicture.assign(m_block.size(), false);
        for (size_t i = 0; i < size_t(w) * h * 3 / 2; ++i) m_isPicture[position(i)] = true;
    }
    // Byte i of the unpadded picture (luma rows, then chroma rows) in the buffer.
    size_t position(size_t i) const {
        const size_t lumaBytes = size_t(m_w) * m_h;
        if (i < lumaBytes) return m_offY + (i / m_w) * m_strideY + i % m_w;
        i -= lumaBytes;
        return m_offUV + (i / m_w) * m_strideUV + i % m_w;
    }
    void put(const std::vector<uint8_t>& packed) {
        for (size_t i = 0; i < packed.size(); ++i) m_block[position(i)] = packed[i];
    }
    std::vector<uint8_t> get() const {
        std::vector<uint8_t> packed(size_t(m_w) * m_h * 3 / 2);
        for (size_t i = 0; i < packed.size(); ++i) packed[i] = m_block[position(i)];
        return packed;
    }
    // Padding bytes that no longer hold the guard.
    size_t touched_padding() const {
        size_t n = 0;
        for (size_t i = 0; i < m_block.size(); ++i) n += !m_isPicture[i] && m_block[i] != k_guard;
        return n;
    }
    // The description: the chroma pointer only when the chroma plane is not right after luma.
    image_info_s info() {
        image_info_s pic{m_block.data() + m_offY, m_w, m_h};
        pic.stride = m_l.stride;
        pic.uv_stride = m_l.uvStride;
        if (m_l.chromaFirst || m_l.gap != 0) pic.uv = m_block.data() + m_offUV;
        return pic;
    }
    uint8_t* block() { return m_block.data(); }

private:
    unsigned m_w, m_h;
    layout m_l;
    unsigned m_strideY, m_strideUV;
    size_t m_offY, m_offUV;
    std::vector<uint8_t> m_block;
    std::vector<bool> m_isPicture;
};

// Padded pictures copy exactly as unpadded ones do, and no padding byte changes.
TEST(Nv12Copy, PaddedPicturesCopyLikeUnpaddedOnes) {
    struct row {
        unsigned dw, dh, sw, sh, x, y;
        layout d, s;
    };
    const row rows[] = {
        {64, 36, 20, 10, 8, 4, {64, 0, 0, false}, {32, 0, 0, false}},      // stride = width, source padded
        {64, 36, 20, 10, 8, 4, {80, 0, 0, false}, {20, 0, 0, false}},      // destination padded
        {64, 36, 20, 10, 8, 4, {128, 96, 256, false}, {32, 48, 16, false}}, // chroma strides and gaps
        {64, 36, 20, 10, 8, 4, {65, 67, 3, false}, {21, 0, 5, false}},     // odd strides
        {64, 36, 20, 10, 50, 30, {72, 0, 0, true}, {24, 0, 8, true}},      // chroma first; clipped
        {62, 35, 40, 21, 4, 2, {64, 0, 0, false}, {48, 64, 0, false}},     // odd height
        {1280, 720, 100, 50, 1200, 700, {1344, 0, 4096, false}, {128, 0, 0, false}},  // 720p corner
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.sw << "x" << r.sh << " stride " << r.s.stride << "/" << r.s.uvStride
                                        << " into " << r.dw << "x" << r.dh << " stride " << r.d.stride << "/"
                                        << r.d.uvStride << " at " << r.x << "," << r.y);
        const std::vector<uint8_t> dstPacked = pattern(r.dw, r.dh, 11), srcPacked = pattern(r.sw, r.sh, 12);
        padded_picture dst(r.dw, r.dh, r.d), src(r.sw, r.sh, r.s);
        dst.put(dstPacked);
        src.put(srcPacked);
        image_info_s d = dst.info(), s = src.info();
        ASSERT_EQ(qv_overlay_draw::nv12_overlay_nv12(&d, &s, r.x, r.y), 1);
        EXPECT_EQ(dst.get(), copy_formula(dstPacked, r.dw, r.dh, srcPacked, r.sw, r.sh, r.x, r.y));
        EXPECT_EQ(dst.touched_padding(), 0u);
        EXPECT_EQ(src.get(), srcPacked);
    }
}

// Padded pictures scale exactly as unpadded ones do, on every path, and no padding byte changes.
TEST_P(Nv12ScalePath, PaddedPicturesScaleLikeUnpaddedOnes) {
    struct row {
        int sw, sh, dw, dh;
        layout s, d;
    };
    const row rows[] = {
        {1920, 1080, 1280, 720, {2048, 0, 0, false}, {1280, 0, 0, false}},    // 1.5:1
        {1920, 1080, 960, 540, {1920, 0, 0, false}, {1024, 0, 4096, false}},  // 2:1
        {1920, 1080, 640, 360, {1984, 2048, 64, false}, {704, 768, 0, false}}, // 3:1
        {1280, 720, 384, 216, {1344, 0, 0, true}, {448, 0, 0, true}},         // 3.33:1, chroma first
        {256, 64, 64, 16, {257, 259, 1, false}, {67, 65, 7, false}},          // 4:1, odd strides
        {64, 48, 18, 10, {80, 0, 0, false}, {24, 32, 0, false}},              // not groups of 8
        {16, 6, 40, 16, {32, 0, 0, false}, {48, 0, 0, false}},                // enlargement
        {2, 2, 1000, 8, {16, 0, 0, false}, {1024, 0, 0, false}},              // past the last column
        {66, 20, 66, 20, {96, 0, 0, false}, {80, 0, 0, false}},               // 1:1
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.sw << "x" << r.sh << " stride " << r.s.stride << "/" << r.s.uvStride
                                        << " -> " << r.dw << "x" << r.dh << " stride " << r.d.stride << "/"
                                        << r.d.uvStride);
        const std::vector<uint8_t> srcPacked = pattern(unsigned(r.sw), unsigned(r.sh), 13);
        const std::vector<uint8_t> dstPacked(size_t(r.dw) * r.dh * 3 / 2, 0xEE);
        padded_picture src(unsigned(r.sw), unsigned(r.sh), r.s), dst(unsigned(r.dw), unsigned(r.dh), r.d);
        src.put(srcPacked);
        dst.put(dstPacked);
        image_info_s s = src.info(), d = dst.info();
        ASSERT_EQ(nv12_nearest_scale(&s, &d), 1);
        ASSERT_EQ(dst.get(), scale_formula(srcPacked, r.sw, r.sh, dstPacked, r.dw, r.dh, true, true));
        EXPECT_EQ(dst.touched_padding(), 0u);
        EXPECT_EQ(src.get(), srcPacked);
    }
}

// Descriptions that do not describe a picture are refused by both routines, with one line and
// nothing written. The chroma plane may start right after the luma plane's last row of width
// bytes (padding after that row is not picture), not one byte earlier.
TEST_P(Nv12ScalePath, UnusablePaddedPicturesAreRefused) {
    std::vector<uint8_t> srcBlock(64 * 24 * 2, 0x11), dstBlock(64 * 24 * 2, k_guard);
    const std::vector<uint8_t> before = dstBlock;
    struct row {
        const char* name;
        unsigned stride, uvStride;
        long uvOffset;  // from the luma start; -1: right after luma (no pointer)
        bool onSource;
        bool accepted;
    };
    const row rows[] = {
        {"luma stride below the width", 31, 0, -1, true, false},
        {"chroma stride below the width", 0, 30, -1, true, false},
        {"destination luma stride below the width", 16, 0, -1, false, false},
        {"chroma inside the luma rows", 40, 0, 40 * 10, true, false},
        {"chroma one byte into the last luma row", 40, 0, 40 * 15 + 31, false, false},
        {"chroma right after the last luma row's width", 40, 0, 40 * 15 + 32, false, true},
        {"chroma ending on the first luma byte", 40, 32, -(32 * 7 + 32) + 1, true, false},
        {"chroma ending just before the luma plane", 40, 32, -(32 * 7 + 32), true, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::fill(dstBlock.begin(), dstBlock.end(), k_guard);
        // 32 x 16 pictures with their luma 1024 bytes into their blocks.
        image_info_s s{srcBlock.data() + 1024, 32, 16}, d{dstBlock.data() + 1024, 32, 16};
        image_info_s& bad = r.onSource ? s : d;
        bad.stride = r.stride;
        bad.uv_stride = r.uvStride;
        if (r.uvOffset != -1) bad.uv = bad.data + r.uvOffset;
        for (int routine = 0; routine < 2; ++routine) {
            SCOPED_TRACE(routine == 0 ? "copy" : "scale");
            log_capture log;
            const char* function = routine == 0 ? "nv12_overlay_nv12" : "nv12_nearest_scale";
            const int result = routine == 0 ? qv_overlay_draw::nv12_overlay_nv12(&d, &s, 0, 0) : nv12_nearest_scale(&s, &d);
            if (r.accepted) {
                EXPECT_EQ(result, 1);
                EXPECT_EQ(log.count(300, function, "invalid param"), 0u);
            } else {
                EXPECT_EQ(result, -1);
                EXPECT_EQ(dstBlock, before);
                EXPECT_EQ(log.count(300, function, "invalid param"), 1u);
            }
        }
    }
}

// The padded scale refuses what the unpadded one refuses (odd source width, a single source
// row, null pictures) and sizes the unpadded call cannot express.
TEST_P(Nv12ScalePath, PaddedScaleRefusesWhatTheUnpaddedOneRefuses) {
    std::vector<uint8_t> src(64 * 64, 0x22), dst(64 * 64, k_guard);
    const std::vector<uint8_t> before = dst;
    struct row {
        const char* name;
        unsigned sw, sh, dw, dh;
        bool nullData;
    };
    const row rows[] = {
        {"odd source width", 15, 8, 8, 8, false},      {"single source row", 16, 1, 8, 8, false},
        {"zero destination height", 16, 8, 8, 0, false}, {"null data", 16, 8, 8, 8, true},
        {"width above 2^31 - 1", 0x80000000u, 2, 8, 8, false},
        // The last column or row of an odd destination has no whole chroma pair.
        {"odd destination width", 16, 8, 7, 8, false}, {"odd destination height", 16, 8, 8, 9, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        log_capture log;
        image_info_s s{r.nullData ? nullptr : src.data(), r.sw, r.sh}, d{dst.data(), r.dw, r.dh};
        EXPECT_EQ(nv12_nearest_scale(&s, &d), -1);
        EXPECT_EQ(nv12_nearest_scale(nullptr, &d), -1);
        EXPECT_EQ(dst, before);
        EXPECT_EQ(log.count(300, "nv12_nearest_scale", "invalid param"), 2u);
    }
}

TEST(Nv12Simd, TheSwitchReportsThePathsInUse) {
    EXPECT_EQ(nv12_set_simd(0), 0u);
    const unsigned all = nv12_set_simd(qv::media::NV12_SIMD_ALL);
    EXPECT_EQ(all & required_simd(), required_simd());
#if defined(__aarch64__) || defined(__arm__)
    EXPECT_EQ(all & ~unsigned(qv::media::NV12_SIMD_NEON), 0u);
#elif defined(__x86_64__)
    EXPECT_EQ(all & ~unsigned(qv::media::NV12_SIMD_SSSE3 | qv::media::NV12_SIMD_AVX2), 0u);
#endif
    EXPECT_EQ(nv12_set_simd(all), all);
    EXPECT_EQ(nv12_set_simd(qv::media::NV12_SIMD_ALL & ~all), 0u);
    nv12_set_simd(qv::media::NV12_SIMD_ALL);
}

}  // namespace
