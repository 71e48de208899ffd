// The process-wide FreeType state and the glyph cache, with the real FreeType and DejaVu Sans.
#include "glyph_fixture.h"
#include "support/log_capture.h"

#include <qv/media/qv_font_cache.h>
#include <qv/media/qv_nv12.h>

#include <set>
#include <thread>

using qv::media::FontCacheItem;
using qv::media::qv_font_cache;
using qv::test::log_capture;
using qv::test::reference_face;
using qv::test::test_clock_ms;

namespace {

using FontCache = qv::test::glyph_test;

constexpr unsigned kMissingCode = 0x1FFFF;  // unassigned: no font has a glyph for it

void advance_clock_ms(uint64_t ms) { test_clock_ms().fetch_add(ms); }

TEST_F(FontCache, StartsOnceWithTheFirstFontSize) {
    EXPECT_FALSE(qv_font_cache::m_FT_init.load());
    EXPECT_EQ(qv_font_cache::FT_init(24), 0);
    EXPECT_TRUE(qv_font_cache::m_FT_init.load());
    FT_Face face = qv_font_cache::m_spFTFace.get();
    ASSERT_NE(face, nullptr);
    EXPECT_NE(qv_font_cache::m_spFTLib.get(), nullptr);

    EXPECT_EQ(qv_font_cache::FT_init(32), 0);
    EXPECT_EQ(qv_font_cache::m_spFTFace.get(), face);  // same face, still sized 24
    EXPECT_EQ(face->size->metrics.x_ppem, 24);
    EXPECT_EQ(face->size->metrics.y_ppem, 24);
}

TEST_F(FontCache, FailedStartLeavesNothingAndIsRetried) {
    log_capture log;
    qv::media::detail::set_font_file("/nonexistent/qv_subfont.ttf");
    const int result = qv_font_cache::FT_init(24);
    EXPECT_NE(result, 0);
    char expected[64];
    std::snprintf(expected, sizeof expected, "FT_New_Face failed, result = %08x",
                  static_cast<unsigned>(result));
    EXPECT_EQ(log.count(300, "FT_init", expected), 1u);
    EXPECT_FALSE(qv_font_cache::m_FT_init.load());
    EXPECT_FALSE(qv_font_cache::m_spFTFace);
    EXPECT_FALSE(qv_font_cache::m_spFTLib);

    qv::media::detail::set_font_file(QV_TEST_FONT_FILE);
    EXPECT_EQ(qv_font_cache::FT_init(24), 0);
    EXPECT_TRUE(qv_font_cache::m_FT_init.load());
    EXPECT_TRUE(qv_font_cache::get_bitmap('A'));
}

TEST_F(FontCache, CallsBeforeStartOnlyLog) {
    log_capture log;
    EXPECT_FALSE(qv_font_cache::get_bitmap('A'));
    qv_font_cache::qv_test_fontcacheitem();
    EXPECT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.count(300, "get_bitmap", "FreeType not started"), 1u);
    EXPECT_EQ(log.count(300, "qv_test_fontcacheitem", "FreeType not started"), 1u);
    EXPECT_EQ(qv_font_cache::m_FT_Error.load(), 0u);
    EXPECT_TRUE(qv_font_cache::m_fontMap.empty());
}

TEST_F(FontCache, GlyphIsFreeTypesOwnMonochromeBitmap) {
    ASSERT_EQ(qv_font_cache::FT_init(32), 0);
    reference_face ref(32);
    for (unsigned code : {unsigned('A'), unsigned('g'), unsigned('j'), unsigned(' '), 0xC5u, 0x20ACu}) {
        SCOPED_TRACE(code);
        std::shared_ptr<FontCacheItem> item = qv_font_cache::get_bitmap(code);
        ASSERT_TRUE(item);
        const qv::test::reference_glyph g = ref.render(code);
        const FT_Bitmap& b = *item->m_spBitmap;
        EXPECT_EQ(item->m_nCode, code);
        EXPECT_EQ(item->m_nLeft, g.left);
        EXPECT_EQ(item->m_nTop, g.top);
        if (code == ' ') {
            // FreeType's blank bitmap for a space has no pixel set; the cache keeps it empty.
            for (unsigned i = 0; i < g.rows; ++i)
                for (unsigned k = 0; k < g.width; ++k) EXPECT_FALSE(g.bit(i, k));
            EXPECT_EQ(b.rows, 0u);
            EXPECT_EQ(b.width, 0u);
            continue;
        }
        EXPECT_EQ(b.pixel_mode, FT_PIXEL_MODE_MONO);
        ASSERT_EQ(b.rows, g.rows);
        ASSERT_EQ(b.width, g.width);
        ASSERT_EQ(b.pitch, g.pitch);
        if (g.rows > 0) {
            EXPECT_EQ(std::memcmp(b.buffer, g.bits.data(), g.bits.size()), 0);
        }
    }
}

TEST_F(FontCache, HitReturnsTheCachedItemAndRefreshesItsTick) {
    ASSERT_EQ(qv_font_cache::FT_init(16), 0);
    auto first = qv_font_cache::get_bitmap('x');
    ASSERT_TRUE(first);
    const uint64_t madeAt = first->m_nTick;
    EXPECT_EQ(madeAt, test_clock_ms().load() / 10);
    advance_clock_ms(1230);
    auto second = qv_font_cache::get_bitmap('x');
    EXPECT_EQ(second, first);
    EXPECT_EQ(second->m_nTick, madeAt + 123);
    EXPECT_EQ(qv_font_cache::m_fontMap.size(), 1u);
}

TEST_F(FontCache, MissingGlyphCountsEveryRequest) {
    ASSERT_EQ(qv_font_cache::FT_init(16), 0);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_FALSE(qv_font_cache::get_bitmap(kMissingCode));
        EXPECT_EQ(qv_font_cache::m_FT_Error.load(), static_cast<uint32_t>(i));
    }
    EXPECT_TRUE(qv_font_cache::m_fontMap.empty());
}

// The 500th glyph is stored, the 501st comes back uncached with an eviction walk that finds
// nothing old enough; an entry exactly 3000 ticks old is dropped, one 2999 ticks old kept.
TEST_F(FontCache, FullCacheEvictsGlyphsUnusedFor30Seconds) {
    ASSERT_EQ(qv_font_cache::FT_init(12), 0);
    reference_face ref(12);
    const std::vector<unsigned> codes = ref.codes_with_glyph(0x21, 503);
    ASSERT_EQ(codes.size(), 503u);

    // 250 glyphs at tick t, 250 at tick t + 1.
    for (size_t i = 0; i < 500; ++i) {
        if (i == 250) advance_clock_ms(10);
        ASSERT_TRUE(qv_font_cache::get_bitmap(codes[i]));
    }
    EXPECT_EQ(qv_font_cache::m_fontMap.size(), 500u);

    log_capture log;
    auto uncached = qv_font_cache::get_bitmap(codes[500]);
    ASSERT_TRUE(uncached);
    EXPECT_EQ(uncached->m_nCode, codes[500]);
    EXPECT_EQ(qv_font_cache::m_fontMap.size(), 500u);
    EXPECT_EQ(qv_font_cache::m_fontMap.count(codes[500]), 0u);
    EXPECT_EQ(log.count(400, "get_bitmap", "qv_media: FontCache Full erase:0"), 1u);

    // Another request finds it still uncached and walks again.
    EXPECT_TRUE(qv_font_cache::get_bitmap(codes[500]));
    EXPECT_EQ(log.count(400, "get_bitmap", "qv_media: FontCache Full erase:0"), 2u);

    // 2999 ticks after the second batch, 3000 after the first.
    advance_clock_ms(29990);
    log.clear();
    EXPECT_TRUE(qv_font_cache::get_bitmap(codes[501]));
    EXPECT_EQ(log.count(400, "get_bitmap", "qv_media: FontCache Full erase:250"), 1u);
    ASSERT_EQ(qv_font_cache::m_fontMap.size(), 250u);
    for (size_t i = 0; i < 500; ++i) {
        EXPECT_EQ(qv_font_cache::m_fontMap.count(codes[i]), i < 250 ? 0u : 1u) << i;
    }
    // The glyph that triggered the walk went back uncached; the next request stores it.
    EXPECT_EQ(qv_font_cache::m_fontMap.count(codes[501]), 0u);
    EXPECT_TRUE(qv_font_cache::get_bitmap(codes[501]));
    EXPECT_EQ(qv_font_cache::m_fontMap.count(codes[501]), 1u);
}

TEST_F(FontCache, EvictedItemStaysValidForItsHolder) {
    ASSERT_EQ(qv_font_cache::FT_init(12), 0);
    reference_face ref(12);
    const std::vector<unsigned> codes = ref.codes_with_glyph(0x21, 501);
    std::shared_ptr<FontCacheItem> held = qv_font_cache::get_bitmap(codes[0]);
    const qv::test::reference_glyph expected = ref.render(codes[0]);
    for (size_t i = 1; i < 500; ++i) ASSERT_TRUE(qv_font_cache::get_bitmap(codes[i]));
    advance_clock_ms(30000);
    qv_font_cache::get_bitmap(codes[500]);  // evicts all 500
    EXPECT_TRUE(qv_font_cache::m_fontMap.empty());
    qv::media::detail::reset_font_cache();  // even the library goes from the statics
    ASSERT_EQ(held->m_spBitmap->rows, expected.rows);
    EXPECT_EQ(std::memcmp(held->m_spBitmap->buffer, expected.bits.data(), expected.bits.size()), 0);
}

// The report: the first call after a failure records the second; reports come once more than 10
// seconds have passed, with the running total.
TEST_F(FontCache, FailureReportEveryElevenSeconds) {
    log_capture log;
    test_clock_ms().store(100 * 1000);
    qv_font_cache::ReportGlyphFailures();  // no failure yet: nothing recorded
    EXPECT_EQ(qv_font_cache::m_FT_ErrorPrintSecond.load(), 0u);

    ASSERT_EQ(qv_font_cache::FT_init(16), 0);
    qv_font_cache::get_bitmap(kMissingCode);
    struct step {
        uint64_t second;
        uint32_t reports;  // "FT ERROR Count 1" lines so far
        uint32_t printSecond;
    };
    const step steps[] = {{100, 0, 100}, {105, 0, 100}, {110, 0, 100}, {111, 1, 111},
                          {121, 1, 111}, {122, 2, 122}, {122, 2, 122}};
    for (const step& s : steps) {
        SCOPED_TRACE(s.second);
        test_clock_ms().store(s.second * 1000 + 999);
        qv_font_cache::ReportGlyphFailures();
        EXPECT_EQ(log.count(300, "WriteFrame", "FT ERROR Count 1"), s.reports);
        EXPECT_EQ(qv_font_cache::m_FT_ErrorPrintSecond.load(), s.printSecond);
    }
    qv_font_cache::get_bitmap(kMissingCode);
    test_clock_ms().store(133 * 1000);
    qv_font_cache::ReportGlyphFailures();
    EXPECT_EQ(log.count(300, "WriteFrame", "FT ERROR Count 2"), 1u);
}

TEST_F(FontCache, DiagnosticTriesEveryCodePointBelowFFFF) {
    ASSERT_EQ(qv_font_cache::FT_init(8), 0);
    reference_face ref(8);
    std::set<unsigned> withGlyph;
    for (unsigned c = 0; c < 0xFFFF; ++c) {
        if (ref.has_glyph(c)) withGlyph.insert(c);
    }
    x_log_set_threshold(QV_LOG_LEVEL_INFO);
    log_capture log;
    qv_font_cache::qv_test_fontcacheitem();
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 0xFFFFu);
    unsigned successes = 0;
    for (unsigned c = 0; c < 0xFFFF; ++c) {
        const qv::test::log_line& line = lines[c];
        ASSERT_EQ(line.function, "qv_test_fontcacheitem");
        if (withGlyph.count(c) != 0) {
            ++successes;
            ASSERT_EQ(line.level, 600);
            ASSERT_EQ(line.text, "to cache: " + std::to_string(c) + "/" + std::to_string(successes));
        } else {
            ASSERT_EQ(line.level, 300);
            ASSERT_EQ(line.text, "FT_Get_Char_Index failed " + std::to_string(c));
        }
    }
    EXPECT_EQ(successes, withGlyph.size());
    EXPECT_TRUE(qv_font_cache::m_fontMap.empty());
    EXPECT_EQ(qv_font_cache::m_FT_Error.load(), 0u);
}

// Several threads start FreeType and look glyphs up at once: one start, one item per code point.
TEST_F(FontCache, ConcurrentStartAndLookups) {
    reference_face ref(16);
    const std::vector<unsigned> codes = ref.codes_with_glyph(0x41, 64);
    constexpr int kThreads = 4;
    std::vector<std::vector<std::shared_ptr<FontCacheItem>>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            EXPECT_EQ(qv_font_cache::FT_init(16 + t), 0);
            for (int round = 0; round < 3; ++round) {
                for (unsigned code : codes) seen[t].push_back(qv_font_cache::get_bitmap(code));
                qv_font_cache::get_bitmap(kMissingCode);
            }
        });
    }
    for (auto& th : threads) th.join();
    const unsigned size = qv_font_cache::m_spFTFace->size->metrics.x_ppem;  // the first start's
    EXPECT_GE(size, 16u);
    EXPECT_LT(size, 16u + kThreads);
    EXPECT_EQ(qv_font_cache::m_fontMap.size(), codes.size());
    EXPECT_EQ(qv_font_cache::m_FT_Error.load(), static_cast<uint32_t>(kThreads * 3));
    for (int t = 0; t < kThreads; ++t) {
        for (size_t i = 0; i < seen[t].size(); ++i) {
            ASSERT_TRUE(seen[t][i]);
            EXPECT_EQ(seen[t][i], qv_font_cache::m_fontMap.at(codes[i % codes.size()]));
        }
    }
}

// Drawers on several threads share only the cache: each thread's picture comes out as it does
// when drawn alone.
class text_drawer : public qv::media::qv_overlay_draw {
public:
    unsigned GetFontSize() const override { return 20; }
    std::vector<uint8_t> draw(const std::u32string& text, bool fixedColour) {
        std::vector<uint8_t> pic(400 * 40 * 3 / 2, 100);
        int x = 2, y = 4;
        for (char32_t c : text) {
            overlay_char(pic.data(), 400, 40, c, &x, &y, qv::media::IMAGE_FRAME_FORMAT_NV12,
                         qv::media::font_yuv_color_s{235, 16, 240, fixedColour ? uint8_t(1) : uint8_t(0)});
        }
        return pic;
    }
};

TEST_F(FontCache, DrawersOnSeveralThreadsShareTheCache) {
    ASSERT_EQ(qv_font_cache::FT_init(20), 0);
    const std::u32string texts[] = {U"2026-12-20 20:23:59.125", U"Gate 3 \u00c5\u00e9\u20ac", U"Cam 01 / Front"};
    std::vector<uint8_t> alone[3][2];
    {
        text_drawer d;
        for (int t = 0; t < 3; ++t)
            for (int f = 0; f < 2; ++f) alone[t][f] = d.draw(texts[t], f == 1);
    }
    qv::media::detail::reset_font_cache();  // the threads start FreeType and fill the cache
    qv::media::detail::set_font_cache_clock(&qv::test::test_clock);
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            EXPECT_EQ(qv_font_cache::FT_init(20), 0);
            text_drawer d;
            for (int round = 0; round < 10; ++round) {
                if (d.draw(texts[t % 3], t % 2 == 1) != alone[t % 3][t % 2]) ++mismatches;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
