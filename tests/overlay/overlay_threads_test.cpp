// SPDX-License-Identifier: MIT
// Several overlay components drawing at once on different threads: they share FreeType, the
// glyph cache and the failure counters, and each must draw exactly what it draws alone.
#include "overlay_test_support.h"
#include "support/log_capture.h"

#include <qv/media/qv_overlay.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace qv::media;

namespace {

constexpr unsigned kWidth = 320, kHeight = 96, kFrames = 12, kThreads = 4;

// The regions of thread t: texts with characters of their own (so that the threads miss the
// cache at the same time), a clock, a rectangle and a line, a missing glyph in thread 0.
std::vector<t_media_spss_rect> regions_of(unsigned t) {
    static const char* const texts[kThreads] = {"ABC abc 012 \xEE\x80\x80", "DEF def 345 \xCE\xB1\xCE\xB2",
                                                "GHI ghi 678 \xD0\x96\xD0\xB8",
                                                "JKL jkl 9+- \xC3\xA9\xC3\xBC"};
    std::vector<t_media_spss_rect> r(5);
    r[0].v_X = 30, r[0].v_Y = 50, r[0].v_Text = texts[t], r[0].v_Color = 0x00FF8000;
    r[1].v_X = 30, r[1].v_Y = 400, r[1].v_Text = texts[(t + 1) % kThreads];
    r[1].v_Color = 0xFFFFFFFF;
    r[2].v_X = 30, r[2].v_Y = 700, r[2].v_Type = 2, r[2].v_Text = "2024-05-01 12:00:00";
    r[2].v_Color = 0x0000FF00;
    r[3].v_Type = 3, r[3].v_Points = {{2, 2}, {317, 93}}, r[3].v_Color = 0x00EB8080;
    r[4].v_Type = 4, r[4].v_Points = {{0, 95}, {319, 0}}, r[4].v_Color = 0x00515A60;
    return r;
}

// Draws the frames of thread t with a component of its own.
// `text`, when given, replaces the texts of the two text regions.
std::vector<std::vector<uint8_t>> draw_frames(unsigned t, std::shared_ptr<qv_overlay_config> config,
                                              uint32_t style = 0, const char* text = nullptr) {
    auto ctx = std::make_shared<qv_overlay_ctx>(config, static_cast<int>(t), 0);
    EXPECT_EQ(ctx->Open(), 1);
    std::vector<t_media_spss_rect> regions = regions_of(t);
    if (text != nullptr) regions[0].v_Text = regions[1].v_Text = text;
    for (auto& region : regions) {
        region.v_Style = style;
        region.v_EdgeWidth = style != 0 ? 1 + t % 2 : 0;
        region.v_Edge = t % 3 == 2 ? 1 : 0;
    }
    EXPECT_EQ(ctx->Ioctl(0, &regions), 0);
    const unsigned long long base = ctx->GetRegions()[2]->GetTimeCtx()->GetBaseTickUs();
    std::vector<std::vector<uint8_t>> pictures;
    for (unsigned n = 0; n < kFrames; ++n) {
        auto frame = qv::test::make_frame(kWidth, kHeight, static_cast<uint8_t>(40 + n * 15));
        frame->m_spInfo->v_TimeStamp = base + n * 40000ull;
        frame->m_spInfo->v_Sequence = n;
        (void)ctx->WriteFrame(frame);
        EXPECT_TRUE(frame->guard_intact());
        pictures.push_back(frame->picture());
    }
    return pictures;
}

}  // namespace

TEST(OverlayThreads, ComponentsDrawAtOnceAsTheyDrawAlone) {
    qv::test::log_capture log;  // missing glyphs and clipped texts log; keep the output short
    auto executor = std::make_shared<qv_executor>();
    auto config = std::make_shared<qv_overlay_config>(executor, 20);

    // Alone, one after the other.
    qv::test::fresh_font_cache();
    std::vector<std::vector<std::vector<uint8_t>>> alone;
    for (unsigned t = 0; t < kThreads; ++t) alone.push_back(draw_frames(t, config));

    // At once, from a process state where FreeType has not started: the threads also race to
    // start it and to fill the cache.
    qv::test::fresh_font_cache();
    std::vector<std::vector<std::vector<uint8_t>>> together(kThreads);
    std::atomic<unsigned> ready{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            together[t] = draw_frames(t, config);
        });
    }
    for (auto& th : threads) th.join();

    for (unsigned t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        ASSERT_EQ(together[t].size(), kFrames);
        for (unsigned n = 0; n < kFrames; ++n) {
            EXPECT_EQ(together[t][n], alone[t][n]) << "frame " << n;
        }
    }
    EXPECT_GT(qv_overlay_ctx::m_FT_Error.load(), 0u);  // thread 0's missing glyph, counted
}

// Components at four sizes (main and sub streams), half in the smooth style, draw at once through
// a cache far too small for all of them: evictions happen while other threads draw, and every
// picture still comes out as it does alone.
TEST(OverlayThreads, SizesAndStylesAtOnceThroughASmallCache) {
    qv::test::log_capture log;
    auto executor = std::make_shared<qv_executor>();
    const unsigned sizes[kThreads] = {16, 48, 20, 32};
    const auto run = [&](unsigned t) {
        auto config = std::make_shared<qv_overlay_config>(executor, sizes[t]);
        return draw_frames(t, config, t % 2);
    };

    qv::test::fresh_font_cache();
    qv_font_cache::SetCacheCapacity(24);
    std::vector<std::vector<std::vector<uint8_t>>> alone;
    for (unsigned t = 0; t < kThreads; ++t) alone.push_back(run(t));

    qv::test::fresh_font_cache();
    qv_font_cache::SetCacheCapacity(24);
    std::vector<std::vector<std::vector<uint8_t>>> together(kThreads);
    std::atomic<unsigned> ready{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            together[t] = run(t);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_LE(qv_font_cache::m_fontMap.size(), 24u);
    for (unsigned t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        ASSERT_EQ(together[t].size(), kFrames);
        for (unsigned n = 0; n < kFrames; ++n) EXPECT_EQ(together[t][n], alone[t][n]) << "frame " << n;
    }
    qv::media::detail::reset_font_cache();
}

// Shaped texts with fallback fonts (Arabic, CJK, a colour emoji) drawn by four components at once
// come out as they do alone: shaping, font choice and colour glyphs share the faces and the cache
// under the lock.
TEST(OverlayThreads, ShapedTextsWithFallbackFontsAtOnceAsAlone) {
    qv::test::log_capture log;
    auto executor = std::make_shared<qv_executor>();
    static const char* const texts[kThreads] = {
        "Cam 1 \u0645\u0631\u062D\u0628\u0627", "\u5317\u4EAC 2 \U0001F600", "\u0627\u0644\u0628\u0627\u0628 3 AV",
        "Gate \u6771\u4EAC \u0634\u0627\u0631\u0639"};
    const auto run = [&](unsigned t) {
        auto config = std::make_shared<qv_overlay_config>(executor, 20 + 4 * (t % 2));
        config->m_vecFallbackFontFiles = {"/usr/share/fonts/truetype/noto/NotoSansArabic-Regular.ttf",
                                          "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc",
                                          "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf"};
        return draw_frames(t, config, 1, texts[t]);
    };
    qv::test::fresh_font_cache();
    std::vector<std::vector<std::vector<uint8_t>>> alone;
    for (unsigned t = 0; t < kThreads; ++t) alone.push_back(run(t));

    qv::test::fresh_font_cache();
    std::vector<std::vector<std::vector<uint8_t>>> together(kThreads);
    std::atomic<unsigned> ready{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            together[t] = run(t);
        });
    }
    for (auto& th : threads) th.join();
    for (unsigned t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        ASSERT_EQ(together[t].size(), kFrames);
        for (unsigned n = 0; n < kFrames; ++n) EXPECT_EQ(together[t][n], alone[t][n]) << "frame " << n;
    }
    qv::media::detail::reset_font_cache();
}
