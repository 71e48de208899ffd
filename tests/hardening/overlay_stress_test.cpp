// SPDX-License-Identifier: MIT
// Four overlay components drawing at once on four threads while the glyph cache misses, fills
// and evicts: a fifth thread moves the cache's clock on by more than the eviction age again and
// again, so full-cache walks drop glyphs that other threads have just taken. Every frame must
// come out exactly as the same regions drawn alone. Run under ThreadSanitizer (label "threaded").
#include "overlay/glyph_fixture.h"
#include "support/log_capture.h"

#include <qv/media/qv_overlay.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace qv::media;

namespace {

constexpr unsigned kFontSize = 16;
constexpr unsigned kWidth = 320, kHeight = 64;
constexpr unsigned kVariants = 64;  // 640 distinct code points in all
constexpr unsigned kCodesPerText = 10;
constexpr unsigned kFramesPerThread = 48;

std::string utf8(const std::vector<unsigned>& codes) {
    std::string s;
    for (unsigned c : codes) {
        if (c < 0x80) {
            s += char(c);
        } else if (c < 0x800) {
            s += char(0xC0 | (c >> 6));
            s += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            s += char(0xE0 | (c >> 12));
            s += char(0x80 | ((c >> 6) & 0x3F));
            s += char(0x80 | (c & 0x3F));
        } else {
            s += char(0xF0 | (c >> 18));
            s += char(0x80 | ((c >> 12) & 0x3F));
            s += char(0x80 | ((c >> 6) & 0x3F));
            s += char(0x80 | (c & 0x3F));
        }
    }
    return s;
}

std::vector<t_media_spss_rect> regions_of(const std::string& text, unsigned variant) {
    t_media_spss_rect t;
    t.v_X = 20 + int32_t(variant % 5) * 10;
    t.v_Y = 150;
    t.v_Text = text;
    t.v_Color = 0x00FFFF00;  // a fixed colour: the result does not depend on earlier frames
    t_media_spss_rect r;
    r.v_Type = SPSS_TYPE_RECTANGLES;
    r.v_Color = 0x00804020;
    r.v_Points = {{2, 2}, {int32_t(kWidth) - 3, int32_t(kHeight) - 3}};
    t_media_spss_rect l;
    l.v_Type = SPSS_TYPE_LINES;
    l.v_Color = 0x00FF8080;
    l.v_Points = {{0, int32_t(variant)}, {int32_t(kWidth), int32_t(kHeight) - 1}};
    return {t, r, l};
}

std::shared_ptr<qv_media_frame> blank_frame() {
    auto f = std::make_shared<qv_media_frame>();
    f->m_spFrame = std::make_shared<qv_frame>();
    f->m_spFrame->Resize(kWidth * kHeight * 3 / 2);
    f->m_spFrame->m_nLength = f->m_spFrame->m_nSize;
    unsigned char* p = f->m_spFrame->m_spBuffer.get();
    for (unsigned i = 0; i < kWidth * kHeight * 3 / 2; ++i) p[i] = uint8_t(40 + (i * 13) % 150);
    f->m_spInfo = std::make_shared<t_media_frame_info>();
    f->m_spInfo->v_Width = kWidth;
    f->m_spInfo->v_Height = kHeight;
    f->m_spInfo->v_FrameFormat = IMAGE_FRAME_FORMAT_NV12;
    return f;
}

std::vector<unsigned char> bytes_of(const qv_media_frame& f) {
    const unsigned char* p = f.m_spFrame->m_spBuffer.get();
    return std::vector<unsigned char>(p, p + f.m_spFrame->m_nLength);
}

using OverlayStress = qv::test::glyph_test;

}  // namespace

TEST_F(OverlayStress, FourComponentsDrawWhileTheGlyphCacheMissesAndEvicts) {
    // More distinct glyphs than the cache holds.
    qv::test::reference_face ref(kFontSize);
    const std::vector<unsigned> pool = ref.codes_with_glyph(0x21, kVariants * kCodesPerText);
    ASSERT_GT(pool.size(), qv_font_cache::kMaxCachedGlyphs + 100);
    std::vector<std::string> texts;
    for (unsigned v = 0; v < kVariants; ++v) {
        std::vector<unsigned> codes;
        for (unsigned k = 0; k < kCodesPerText; ++k) codes.push_back(pool[v * kCodesPerText + k]);
        texts.push_back(utf8(codes));
    }
    auto executor = std::make_shared<qv_executor>();

    // What each variant looks like drawn alone.
    std::vector<std::vector<unsigned char>> want;
    for (unsigned v = 0; v < kVariants; ++v) {
        auto ctx = std::make_shared<qv_overlay_ctx>(std::make_shared<qv_overlay_config>(executor, kFontSize), 1, 0);
        ASSERT_EQ(ctx->Open(), 1);
        auto regions = regions_of(texts[v], v);
        ASSERT_EQ(ctx->Ioctl(0, &regions), 0);
        auto frame = blank_frame();
        ASSERT_EQ(ctx->WriteFrame(frame), 0);
        want.push_back(bytes_of(*frame));
    }

    // Drop everything cached and fill the cache from scratch while drawing.
    qv::media::detail::reset_font_cache();
    qv::test::log_capture log;
    std::atomic<bool> stop{false};
    std::thread clock([&] {
        while (!stop.load()) {
            qv::test::test_clock_ms().fetch_add(31000);  // past the eviction age each time
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::atomic<unsigned> mismatches{0}, drawn{0};
    std::vector<std::thread> drawers;
    for (unsigned t = 0; t < 4; ++t) {
        drawers.emplace_back([&, t] {
            auto ctx = std::make_shared<qv_overlay_ctx>(std::make_shared<qv_overlay_config>(executor, kFontSize), 10 + int(t), 0);
            if (ctx->Open() != 1) {
                mismatches.fetch_add(1000);
                return;
            }
            unsigned installed = kVariants;
            for (unsigned f = 0; f < kFramesPerThread; ++f) {
                const unsigned v = (t * 7 + f * 5) % kVariants;
                if (installed == kVariants || f % 2 == 0) {
                    auto regions = regions_of(texts[v], v);
                    ctx->Ioctl(0, &regions);
                } else {
                    // Same position as the installed list: change only the text and the line.
                    if ((installed % 5) != (v % 5)) {
                        auto regions = regions_of(texts[v], v);
                        ctx->Ioctl(0, &regions);
                    } else {
                        t_media_spss_update text;
                        text.v_Index = 0;
                        text.v_Text = texts[v];
                        ctx->Ioctl(1, &text);
                        t_media_spss_update line;
                        line.v_Index = 2;
                        line.v_Points = regions_of(texts[v], v)[2].v_Points;
                        ctx->Ioctl(1, &line);
                    }
                }
                installed = v;
                auto frame = blank_frame();
                if (ctx->WriteFrame(frame) != 0 || bytes_of(*frame) != want[v]) mismatches.fetch_add(1);
                drawn.fetch_add(1);
            }
        });
    }
    for (auto& d : drawers) d.join();
    stop.store(true);
    clock.join();

    EXPECT_EQ(drawn.load(), 4 * kFramesPerThread);
    EXPECT_EQ(mismatches.load(), 0u);
    EXPECT_LE(qv_font_cache::m_fontMap.size(), qv_font_cache::kMaxCachedGlyphs);
    EXPECT_EQ(qv_font_cache::m_FT_Error.load(), 0u);
    // The cache filled up, and full-cache walks dropped glyphs while the threads drew.
    unsigned walks = 0, dropped = 0;
    for (const auto& line : log.lines()) {
        const auto at = line.text.find("FontCache Full erase:");
        if (line.function != "get_bitmap" || at == std::string::npos) continue;
        ++walks;
        dropped += unsigned(std::stoul(line.text.substr(at + 21)));
    }
    EXPECT_GT(walks, 0u);
    EXPECT_GT(dropped, 0u);
}
