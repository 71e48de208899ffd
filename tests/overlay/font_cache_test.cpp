// SPDX-License-Identifier: MIT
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

// Moves the shared test clock forward. Cache ticks are this clock divided by 10, so 1230 ms adds
// 123 ticks, while the log limits and failure reports work in whole seconds.
void advance_clock_ms(uint64_t ms) { test_clock_ms().fetch_add(ms); }

TEST_F(FontCache, StartsOnceWithTheFirstFontSize) {
    EXPECT_FALSE(qv_font_cache::m_FT_init.load());
    EXPECT_EQ(qv_font_cache::FT_init(24), 0);
    EXPECT_TRUE(qv_font_cache::m_FT_init.load());
    FT_Face face = qv_font_cache::m_spFTFace.get();
    ASSERT_NE(face, nullptr);
    EXPECT_NE(qv_font_cache::m_spFTLib.get(), nullptr);

    // Another size opens a face of its own; the default face stays the first one, sized 24.
    EXPECT_EQ(qv_font_cache::FT_init(32), 0);
    EXPECT_EQ(qv_font_cache::m_spFTFace.get(), face);
    // The face is still sized 24 after the call for 32, so opening another size must not resize a
    // face that others already use.
    EXPECT_EQ(face->size->metrics.x_ppem, 24);
    EXPECT_EQ(face->size->metrics.y_ppem, 24);
    auto at32 = qv_font_cache::OpenFace("", 32);
    auto at24 = qv_font_cache::OpenFace(QV_TEST_FONT_FILE, 24);
    ASSERT_TRUE(at32);
    ASSERT_TRUE(at24);
    EXPECT_EQ(at24->m_spFace.get(), face);  // the same file and size: the same face
    EXPECT_EQ(at32->m_spFace->size->metrics.y_ppem, 32);
    EXPECT_NE(at32->m_nId, at24->m_nId);
    // Asking again for the same file and size gives back the same object, so its id stays stable
    // and glyphs cached for it can still be found.
    EXPECT_EQ(qv_font_cache::OpenFace("", 32), at32);
}

// Faces that cannot be had: logged, nothing opened, and a later good call still works.
TEST_F(FontCache, UnusableFontsAndSizesAreRefused) {
    // A file that exists and can be read but holds no font, so the failure comes from its content
    // and not from a missing path.
    const std::string notAFont = std::string(QV_TEST_SOURCE_DIR) + "/CMakeLists.txt";
    struct row {
        const char* name;
        std::string file;
        unsigned size;
        const char* log;
    } rows[] = {
        {"missing file", "/nonexistent/qv_subfont.ttf", 24, "FT_New_Face failed"},
        {"a directory", "/usr", 24, "FT_New_Face failed"},
        {"not a font", notAFont, 24, "FT_New_Face failed"},
        {"size 0", "", 0, "invalid font size 0 (1 to 512)"},
        {"size 513", "", 513, "invalid font size 513 (1 to 512)"},
    };
    // The sizes 0 and 513 lie just outside the accepted range of 1 to 512. The rows can share one
    // test because a refused open leaves no state behind for the next row.
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        log_capture log;
        int error = 0;
        EXPECT_FALSE(qv_font_cache::OpenFace(r.file, r.size, &error));
        EXPECT_NE(error, 0);
        // The capture is new for each row, so exactly one line per refusal is required. The line
        // is logged under FT_init even though the call came through OpenFace.
        EXPECT_EQ(log.count(300, "FT_init", r.log), 1u);
        EXPECT_FALSE(qv_font_cache::m_FT_init.load());
        EXPECT_FALSE(qv_font_cache::m_spFTFace);
    }
    EXPECT_NE(qv_font_cache::FT_init(0), 0);
    // 512 is the largest size allowed, and it must give a usable face after all the refusals
    // above. Rendering a glyph shows that the face works and was not merely opened.
    auto biggest = qv_font_cache::OpenFace("", 512);
    ASSERT_TRUE(biggest);
    EXPECT_TRUE(qv_font_cache::get_glyph(*biggest, 'W', qv::media::GLYPH_RENDER_MONO));
}

// A start that fails must leave the flag, the face and the library all unset. If the flag stayed
// set, the later call would take FreeType as running and not try again.
TEST_F(FontCache, FailedStartLeavesNothingAndIsRetried) {
    log_capture log;
    qv_font_cache::SetDefaultFontFile("/nonexistent/qv_subfont.ttf");
    const int result = qv_font_cache::FT_init(24);
    EXPECT_NE(result, 0);
    char expected[64];
    // The log carries the same code that FT_init returned, as eight hex digits padded with zeros:
    // a result of 1 would read 00000001.
    std::snprintf(expected, sizeof expected, "FT_New_Face failed, result = %08x",
                  static_cast<unsigned>(result));
    EXPECT_EQ(log.count(300, "FT_init", expected), 1u);
    EXPECT_FALSE(qv_font_cache::m_FT_init.load());
    EXPECT_FALSE(qv_font_cache::m_spFTFace);
    EXPECT_FALSE(qv_font_cache::m_spFTLib);

    qv_font_cache::SetDefaultFontFile(QV_TEST_FONT_FILE);
    EXPECT_EQ(qv_font_cache::FT_init(24), 0);
    EXPECT_TRUE(qv_font_cache::m_FT_init.load());
    EXPECT_TRUE(qv_font_cache::get_bitmap('A'));
}

// Before a start, each call logs one line and returns without touching the cache. The failure
// counter stays at 0, because it counts glyphs the font lacks and not calls made too early.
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
    // A second face of the same size, rendered by the test itself, gives the expected pixels, so
    // the cache is compared with FreeType's output and not with stored data.
    reference_face ref(32);
    // The set mixes a plain capital, two letters that reach below the baseline, a blank, and two
    // code points outside ASCII: 0xC5 (197) and 0x20AC (8364).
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
        // Rows, width and pitch are asserted first because the byte comparison below covers whole
        // rows with their padding. With another pitch the two buffers would differ in layout and
        // length.
        ASSERT_EQ(b.pitch, g.pitch);
        // A glyph without rows may have no buffer at all, so the bytes are compared only when
        // there are some.
        if (g.rows > 0) {
            EXPECT_EQ(std::memcmp(b.buffer, g.bits.data(), g.bits.size()), 0);
        }
    }
}

TEST_F(FontCache, HitReturnsTheCachedItemAndRefreshesItsTick) {
    ASSERT_EQ(qv_font_cache::FT_init(16), 0);
    auto first = qv_font_cache::get_bitmap('x');
    ASSERT_TRUE(first);
    // The tick is copied because a hit updates the cached item itself: first and second are the
    // same object, and first->m_nTick would already show the new value.
    const uint64_t madeAt = first->m_nTick;
    EXPECT_EQ(madeAt, test_clock_ms().load() / 10);
    advance_clock_ms(1230);
    auto second = qv_font_cache::get_bitmap('x');
    EXPECT_EQ(second, first);
    // 1230 ms at 10 ms per tick is 123 ticks.
    EXPECT_EQ(second->m_nTick, madeAt + 123);
    EXPECT_EQ(qv_font_cache::m_fontMap.size(), 1u);
}

// A missing glyph is not remembered in the map, so each request looks it up again and adds one to
// the counter: 1, 2, 3.
TEST_F(FontCache, MissingGlyphCountsEveryRequest) {
    ASSERT_EQ(qv_font_cache::FT_init(16), 0);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_FALSE(qv_font_cache::get_bitmap(kMissingCode));
        EXPECT_EQ(qv_font_cache::m_FT_Error.load(), static_cast<uint32_t>(i));
    }
    EXPECT_TRUE(qv_font_cache::m_fontMap.empty());
}

// A full cache drops its least recently used glyph that nobody else holds; a glyph that finds
// every cached one held goes back uncached. Evictions are logged once per second with a count.
TEST_F(FontCache, FullCacheEvictsTheLeastRecentlyUsedGlyph) {
    ASSERT_EQ(qv_font_cache::FT_init(12), 0);
    reference_face ref(12);
    // 500 glyphs fill the cache to its default capacity, and those from codes[500] on force
    // evictions. The size is asserted because the test indexes up to codes[511].
    const std::vector<unsigned> codes = ref.codes_with_glyph(0x21, 520);
    ASSERT_EQ(codes.size(), 520u);
    // Asks the cache without get_bitmap, which would render and insert a missing glyph and so hide
    // that it had been evicted.
    const auto cached = [](unsigned code) { return static_cast<bool>(qv::test::cached_glyph(code)); };

    for (size_t i = 0; i < 500; ++i) ASSERT_TRUE(qv_font_cache::get_bitmap(codes[i]));
    EXPECT_EQ(qv_font_cache::m_fontMap.size(), 500u);
    // Used again: codes[0..9] become the most recent.
    for (size_t i = 0; i < 10; ++i) ASSERT_TRUE(qv_font_cache::get_bitmap(codes[i]));

    log_capture log;
    // A host holds codes[10], now the least recently used: codes[11] goes instead.
    std::shared_ptr<FontCacheItem> held = qv::test::cached_glyph(codes[10]);
    // The render counter is read as a difference, since the glyphs that filled the cache have
    // already raised it.
    const uint64_t rendersBefore = qv::media::detail::glyph_renders();
    ASSERT_TRUE(qv_font_cache::get_bitmap(codes[500]));
    EXPECT_EQ(qv::media::detail::glyph_renders(), rendersBefore + 1);
    EXPECT_EQ(qv_font_cache::m_fontMap.size(), 500u);
    EXPECT_TRUE(cached(codes[500]));
    EXPECT_TRUE(cached(codes[0]));
    EXPECT_TRUE(cached(codes[10]));
    EXPECT_FALSE(cached(codes[11]));
    EXPECT_TRUE(cached(codes[12]));
    // The first eviction is reported at once with a count of 1.
    EXPECT_EQ(log.count(400, "get_bitmap", "qv_media: FontCache Full erase:1"), 1u);

    // More evictions in the same second are counted, then reported with the next second.
    for (size_t i = 501; i < 510; ++i) ASSERT_TRUE(qv_font_cache::get_bitmap(codes[i]));
    // Nine more evictions happen without the clock moving, so the number of report lines stays at
    // one.
    EXPECT_EQ(log.count(400, "get_bitmap", "qv_media: FontCache Full erase"), 1u);
    advance_clock_ms(1000);
    ASSERT_TRUE(qv_font_cache::get_bitmap(codes[510]));
    // The count covers what happened since the last report: the nine silent evictions plus the one
    // for codes[510] make 10. The very first eviction was already reported and is not counted
    // again.
    EXPECT_EQ(log.count(400, "get_bitmap", "qv_media: FontCache Full erase:10"), 1u);
    EXPECT_EQ(qv_font_cache::m_fontMap.size(), 500u);
    // A hit renders nothing.
    const uint64_t renders = qv::media::detail::glyph_renders();
    for (size_t i = 501; i <= 510; ++i) ASSERT_TRUE(qv_font_cache::get_bitmap(codes[i]));
    EXPECT_EQ(qv::media::detail::glyph_renders(), renders);

    // Every cached glyph held: the next one comes back uncached, with a warning.
    std::vector<std::shared_ptr<FontCacheItem>> all(qv_font_cache::m_lruGlyphs.begin(),
                                                    qv_font_cache::m_lruGlyphs.end());
    advance_clock_ms(1000);
    // Earlier eviction lines are dropped so that the check below sees only what this one request
    // logs.
    log.clear();
    auto uncached = qv_font_cache::get_bitmap(codes[511]);
    ASSERT_TRUE(uncached);
    EXPECT_EQ(uncached->m_nCode, codes[511]);
    EXPECT_FALSE(cached(codes[511]));
    EXPECT_EQ(qv_font_cache::m_fontMap.size(), 500u);
    EXPECT_EQ(log.count(400, "get_bitmap", "all 500 glyphs in use"), 1u);
    // Letting go of the copies makes the glyphs evictable again. The next request for codes[511]
    // can then enter the cache, which the uncached item never did.
    all.clear();
    EXPECT_TRUE(qv_font_cache::get_bitmap(codes[511]));
    EXPECT_TRUE(cached(codes[511]));
}

TEST_F(FontCache, CapacityIsTheHostsToSet) {
    ASSERT_EQ(qv_font_cache::FT_init(12), 0);
    reference_face ref(12);
    const std::vector<unsigned> codes = ref.codes_with_glyph(0x21, 40);
    EXPECT_EQ(qv_font_cache::GetCacheCapacity(), 500u);
    qv_font_cache::SetCacheCapacity(30);
    for (unsigned code : codes) ASSERT_TRUE(qv_font_cache::get_bitmap(code));
    // 40 glyphs pass through 30 places, so the first ten, codes[0] to codes[9], are gone again.
    EXPECT_EQ(qv_font_cache::m_fontMap.size(), 30u);
    qv_font_cache::SetCacheCapacity(10);  // shrinks as glyphs come
    // Setting a lower capacity only takes effect with a new glyph. codes[0] was evicted above, so
    // this is a miss: 21 of the 30 glyphs go and one comes in, which leaves 10.
    ASSERT_TRUE(qv_font_cache::get_bitmap(codes[0]));
    EXPECT_EQ(qv_font_cache::m_fontMap.size(), 10u);
    qv_font_cache::SetCacheCapacity(0);
    // A capacity of 0 is raised to 1, so there is room for at least one glyph.
    EXPECT_EQ(qv_font_cache::GetCacheCapacity(), 1u);
}

TEST_F(FontCache, EvictedItemStaysValidForItsHolder) {
    ASSERT_EQ(qv_font_cache::FT_init(12), 0);
    reference_face ref(12);
    const std::vector<unsigned> codes = ref.codes_with_glyph(0x21, 2);
    qv_font_cache::SetCacheCapacity(1);
    std::shared_ptr<FontCacheItem> held = qv_font_cache::get_bitmap(codes[0]);
    const qv::test::reference_glyph expected = ref.render(codes[0]);
    qv::media::detail::reset_font_cache();  // the cache and even the library go from the statics
    // The pixels are compared after the reset on purpose: an item must keep its bitmap readable
    // for as long as someone holds it, whatever happens to the cache and the library pointer.
    ASSERT_EQ(held->m_spBitmap->rows, expected.rows);
    EXPECT_EQ(std::memcmp(held->m_spBitmap->buffer, expected.bits.data(), expected.bits.size()), 0);
}

// Glyphs are cached per face: the same code point at two sizes is two glyphs, each FreeType's.
TEST_F(FontCache, GlyphsAreCachedPerFaceAndMode) {
    // There is no FT_init call here: opening a face is enough to get FreeType running.
    auto small = qv_font_cache::OpenFace("", 16);
    auto large = qv_font_cache::OpenFace("", 48);
    ASSERT_TRUE(small && large);
    auto a16 = qv_font_cache::get_glyph(*small, 'A', qv::media::GLYPH_RENDER_MONO);
    auto a48 = qv_font_cache::get_glyph(*large, 'A', qv::media::GLYPH_RENDER_MONO);
    auto s48 = qv_font_cache::get_glyph(*large, 'A', qv::media::GLYPH_RENDER_SMOOTH);
    ASSERT_TRUE(a16 && a48 && s48);
    // Three entries for one code point: size 16 mono, size 48 mono and size 48 smooth. Face, code
    // point and render mode are all part of what tells glyphs apart.
    EXPECT_EQ(qv_font_cache::m_fontMap.size(), 3u);
    EXPECT_EQ(a16->m_spBitmap->rows, reference_face(16).render('A').rows);
    EXPECT_EQ(a48->m_spBitmap->rows, reference_face(48).render('A').rows);
    EXPECT_EQ(s48->m_spBitmap->pixel_mode, FT_PIXEL_MODE_GRAY);
    EXPECT_GT(s48->m_nAdvance, 0);
    EXPECT_EQ(qv_font_cache::get_glyph(*small, 'A', qv::media::GLYPH_RENDER_MONO), a16);
    auto o48 = qv_font_cache::get_glyph(*large, 'A', qv::media::GLYPH_RENDER_SMOOTH_OUTLINE2);
    ASSERT_TRUE(o48 && o48->m_spEdge);
    // The outline reaches 2 pixels beyond the glyph on both sides, so the edge bitmap is at least
    // 2 + 2 = 4 pixels wider: a 30 pixel glyph needs 34 or more.
    EXPECT_GE(o48->m_spEdge->width, s48->m_spBitmap->width + 4);
}

// The report: the first call after a failure records the second; reports come once more than 10
// seconds have passed, with the running total.
TEST_F(FontCache, FailureReportEveryElevenSeconds) {
    log_capture log;
    test_clock_ms().store(100 * 1000);
    qv_font_cache::ReportGlyphFailures();  // no failure yet: nothing recorded
    // Recording a second without a failure would start the waiting time too early, so the field
    // must stay 0.
    EXPECT_EQ(qv_font_cache::m_FT_ErrorPrintSecond.load(), 0u);

    ASSERT_EQ(qv_font_cache::FT_init(16), 0);
    qv_font_cache::get_bitmap(kMissingCode);
    struct step {
        uint64_t second;
        uint32_t reports;  // "FT ERROR Count 1" lines so far
        uint32_t printSecond;
    };
    // The first call records second 100 and reports nothing. 110 - 100 = 10 is not more than 10,
    // so it stays quiet; 111 - 100 = 11 reports and becomes the new start. 121 is again exactly 10
    // later, 122 reports, and a repeat in second 122 does not.
    const step steps[] = {{100, 0, 100}, {105, 0, 100}, {110, 0, 100}, {111, 1, 111},
                          {121, 1, 111}, {122, 2, 122}, {122, 2, 122}};
    for (const step& s : steps) {
        SCOPED_TRACE(s.second);
        // The extra 999 ms shows that fractions are cut off: 100.999 s is recorded as 100, not
        // rounded up to 101.
        test_clock_ms().store(s.second * 1000 + 999);
        qv_font_cache::ReportGlyphFailures();
        EXPECT_EQ(log.count(300, "WriteFrame", "FT ERROR Count 1"), s.reports);
        EXPECT_EQ(qv_font_cache::m_FT_ErrorPrintSecond.load(), s.printSecond);
    }
    qv_font_cache::get_bitmap(kMissingCode);
    // The last report was in second 122, and 133 - 122 = 11, so this one is due. It gives the
    // total of 2 failures since the start, not just the new one.
    test_clock_ms().store(133 * 1000);
    qv_font_cache::ReportGlyphFailures();
    EXPECT_EQ(log.count(300, "WriteFrame", "FT ERROR Count 2"), 1u);
}

TEST_F(FontCache, DiagnosticTriesEveryCodePointBelowFFFF) {
    ASSERT_EQ(qv_font_cache::FT_init(8), 0);
    reference_face ref(8);
    std::set<unsigned> withGlyph;
    // Builds the expected answer from a separate face first. The range ends at 0xFFFE, as in the
    // diagnostic, which gives 65535 code points.
    for (unsigned c = 0; c < 0xFFFF; ++c) {
        if (ref.has_glyph(c)) withGlyph.insert(c);
    }
    // The success lines come at level 600, so the threshold must let them through or the line
    // count would fall short.
    x_log_set_threshold(QV_LOG_LEVEL_INFO);
    log_capture log;
    qv_font_cache::qv_test_fontcacheitem();
    const auto lines = log.lines();
    // One line per code point, in order, is what allows lines[c] to be matched with code point c
    // below.
    ASSERT_EQ(lines.size(), 0xFFFFu);
    unsigned successes = 0;
    for (unsigned c = 0; c < 0xFFFF; ++c) {
        const qv::test::log_line& line = lines[c];
        ASSERT_EQ(line.function, "qv_test_fontcacheitem");
        if (withGlyph.count(c) != 0) {
            ++successes;
            ASSERT_EQ(line.level, 600);
            // The second number is a running count of successes: if 33 lower code points have
            // glyphs, 65 logs "to cache: 65/34".
            ASSERT_EQ(line.text, "to cache: " + std::to_string(c) + "/" + std::to_string(successes));
        } else {
            ASSERT_EQ(line.level, 300);
            ASSERT_EQ(line.text, "FT_Get_Char_Index failed " + std::to_string(c));
        }
    }
    EXPECT_EQ(successes, withGlyph.size());
    // Despite the log text, the diagnostic leaves the map empty, and its misses do not raise the
    // failure counter.
    EXPECT_TRUE(qv_font_cache::m_fontMap.empty());
    EXPECT_EQ(qv_font_cache::m_FT_Error.load(), 0u);
}

// Several threads start FreeType and look glyphs up at once: one start, one item per code point.
TEST_F(FontCache, ConcurrentStartAndLookups) {
    reference_face ref(16);
    const std::vector<unsigned> codes = ref.codes_with_glyph(0x41, 64);
    constexpr int kThreads = 4;
    // The outer vector gets its full size before the threads start, and each thread appends only
    // to its own element, so no lock is needed here.
    std::vector<std::vector<std::shared_ptr<FontCacheItem>>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // The threads ask for sizes 16 to 19. Whichever comes first sets the default face, and
            // the others must still get 0.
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
    // 4 threads times 3 rounds times 64 codes is 768 lookups, yet only 64 items may exist. Two
    // threads missing on the same glyph must end up with one shared item.
    EXPECT_EQ(qv_font_cache::m_fontMap.size(), codes.size());
    // Each thread asks for the missing glyph once per round, 4 * 3 = 12 in all; a lower number
    // would mean lost increments.
    EXPECT_EQ(qv_font_cache::m_FT_Error.load(), static_cast<uint32_t>(kThreads * 3));
    for (int t = 0; t < kThreads; ++t) {
        for (size_t i = 0; i < seen[t].size(); ++i) {
            ASSERT_TRUE(seen[t][i]);
            // Each thread saw the 64 codes three times in the same order, so entry 130 belongs to
            // codes[2]. 64 glyphs are well below the capacity, so nothing was evicted and the
            // pointers must match.
            EXPECT_EQ(seen[t][i], qv::test::cached_glyph(codes[i % codes.size()]));
        }
    }
}

// Drawers on several threads share only the cache: each thread's picture comes out as it does
// when drawn alone.
class text_drawer : public qv::media::qv_overlay_draw {
public:
    // Matches the size given to FT_init in the test below.
    unsigned GetFontSize() const override { return 20; }
    std::vector<uint8_t> draw(const std::u32string& text, bool fixedColour) {
        // NV12 holds one luma byte per pixel and half as many chroma bytes: 16000 + 8000 = 24000
        // for 400 by 40. The even grey of 100 gives every drawing the same background.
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
        // The reference pictures are drawn on one thread. The braces end the drawer's life before
        // the cache is reset.
        text_drawer d;
        for (int t = 0; t < 3; ++t)
            for (int f = 0; f < 2; ++f) alone[t][f] = d.draw(texts[t], f == 1);
    }
    qv::media::detail::reset_font_cache();  // the threads start FreeType and fill the cache
    // Set after the reset and before any thread starts, so the refilled cache takes its ticks from
    // the test clock.
    qv::media::detail::set_font_cache_clock(&qv::test::test_clock);
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    // t % 3 picks the text and t % 2 the colour mode. As 2 and 3 share no factor, six threads
    // cover all six pairs once: thread 4 draws text 1 without fixed colour.
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            EXPECT_EQ(qv_font_cache::FT_init(20), 0);
            // Each thread has its own drawer, because a drawer is not what is being shared here.
            text_drawer d;
            for (int round = 0; round < 10; ++round) {
                // Whole pictures are compared, so one wrong byte in any of the 60 drawings counts.
                // The counter is atomic because all the threads may raise it.
                if (d.draw(texts[t % 3], t % 2 == 1) != alone[t % 3][t % 2]) ++mismatches;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
