// SPDX-License-Identifier: MIT
// The scaler's pictures against libyuv's NV12Scale without filtering, at the scale factors where
// both sample the same source pixels: 1:1 and enlargements. (libyuv centres its samples when it
// shrinks, and at exactly 2:1 takes the odd pixels, so shrunk pictures differ by design.)
#include <qv/media/qv_nv12.h>

#include <libyuv.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Nv12ScaleVsLibyuv, SamePictureWhereBothSampleAlike) {
    struct row {
        int sw, sh, dw, dh;
    };
    const row rows[] = {{64, 32, 64, 32},   {640, 360, 640, 360}, {64, 32, 128, 64},
                        {32, 16, 128, 64},  {64, 32, 96, 48},     {320, 240, 640, 480},
                        {640, 360, 1280, 720}};
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.sw << "x" << r.sh << " -> " << r.dw << "x" << r.dh);
        std::vector<uint8_t> src(size_t(r.sw) * r.sh * 3 / 2);
        for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 131 + (i >> 7));
        std::vector<uint8_t> ours(size_t(r.dw) * r.dh * 3 / 2, 0);
        std::vector<uint8_t> theirs(ours.size(), 0);
        qv::media::nv12_nearest_scale(src.data(), ours.data(), r.sw, r.sh, r.dw, r.dh);
        ASSERT_EQ(libyuv::NV12Scale(src.data(), r.sw, src.data() + r.sw * r.sh, r.sw, r.sw, r.sh,
                                    theirs.data(), r.dw, theirs.data() + r.dw * r.dh, r.dw, r.dw,
                                    r.dh, libyuv::kFilterNone),
                  0);
        EXPECT_EQ(ours, theirs);
    }
}

}  // namespace
