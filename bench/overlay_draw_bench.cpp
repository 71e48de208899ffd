// SPDX-License-Identifier: MIT
// NV12 drawing routines against their peers, in the same run:
//  - nv12_nearest_scale 1920x1080 -> 640x360 against libyuv's NV12Scale with kFilterNone;
//  - nv12_overlay_nv12 against a plain per-row memcpy of the same rows;
//  - glyphs drawn with overlay_char against a bare blit of the same bits (the floor).
// After the run the ratios (ours / peer, real time) are printed.
#include <qv/media/qv_nv12.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Luma takes w * h bytes and interleaved chroma half as many, so 640x360 gives 345600 bytes; the
// halving assumes even dimensions. The fill depends only on size and seed, so two peers that pass
// the same values work on identical bytes.
std::vector<uint8_t> picture(int w, int h, unsigned seed) {
    std::vector<uint8_t> pic(static_cast<size_t>(w) * h * 3 / 2);
    for (size_t i = 0; i < pic.size(); ++i) pic[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 9));
    return pic;
}

// ---------------------------------------------------------------------------------------------
// Scale

void BM_Scale_Ours(benchmark::State& state) {
    const int sw = 1920, sh = 1080, dw = static_cast<int>(state.range(0)), dh = static_cast<int>(state.range(1));
    std::vector<uint8_t> src = picture(sw, sh, 1);
    std::vector<uint8_t> dst(static_cast<size_t>(dw) * dh * 3 / 2);
    for (auto _ : state) {
        qv::media::nv12_nearest_scale(src.data(), dst.data(), sw, sh, dw, dh);
        // The output is never read, so these two calls keep the compiler from discarding the
        // writes as dead work.
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
}

void BM_Scale_Libyuv(benchmark::State& state) {
    const int sw = 1920, sh = 1080, dw = static_cast<int>(state.range(0)), dh = static_cast<int>(state.range(1));
    std::vector<uint8_t> src = picture(sw, sh, 1);
    std::vector<uint8_t> dst(static_cast<size_t>(dw) * dh * 3 / 2);
    for (auto _ : state) {
        // Chroma starts right after sw * sh luma bytes. Its stride equals the luma stride, because
        // half as many columns carry two bytes each. kFilterNone picks single source pixels
        // without blending, which keeps the work comparable to nearest scaling.
        libyuv::NV12Scale(src.data(), sw, src.data() + sw * sh, sw, sw, sh, dst.data(), dw,
                          dst.data() + dw * dh, dw, dw, dh, libyuv::kFilterNone);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
}

// Both benchmarks of a pair need the same Args and the same unit: ratio_reporter matches them by
// the argument suffix of the name and divides the times as reported.
BENCHMARK(BM_Scale_Ours)->Args({640, 360})->Args({1280, 720})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Scale_Libyuv)->Args({640, 360})->Args({1280, 720})->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------------------------
// Copy: a picture of w x h into a 1920x1080 frame at (64, 64)

void BM_Copy_Ours(benchmark::State& state) {
    const unsigned w = static_cast<unsigned>(state.range(0)), h = static_cast<unsigned>(state.range(1));
    std::vector<uint8_t> frame = picture(1920, 1080, 2);
    std::vector<uint8_t> pip = picture(static_cast<int>(w), static_cast<int>(h), 3);
    qv::media::image_info_s dst{frame.data(), 1920, 1080};
    qv::media::image_info_s src{pip.data(), w, h};
    // A full-size picture must start at 0, since 64 + 1920 would run past the row. The 640x360 one
    // covers columns 64 to 703 and rows 64 to 423.
    const unsigned x = w == 1920 ? 0 : 64, y = h == 1080 ? 0 : 64;
    for (auto _ : state) {
        benchmark::DoNotOptimize(qv::media::qv_overlay_draw::nv12_overlay_nv12(&dst, &src, x, y));
        benchmark::ClobberMemory();
    }
}

void BM_Copy_Memcpy(benchmark::State& state) {
    const size_t w = static_cast<size_t>(state.range(0)), h = static_cast<size_t>(state.range(1));
    std::vector<uint8_t> frame = picture(1920, 1080, 2);
    std::vector<uint8_t> pip = picture(static_cast<int>(w), static_cast<int>(h), 3);
    const size_t x = w == 1920 ? 0 : 64, y = h == 1080 ? 0 : 64;
    for (auto _ : state) {
        // Luma row l lands at (y + l) * 1920 + x, so with x = y = 64 the first copy starts at byte
        // 122944.
        for (size_t l = 0; l < h; ++l) {
            std::memcpy(frame.data() + (y + l) * 1920 + x, pip.data() + l * w, w);
        }
        uint8_t* dstChroma = frame.data() + 1920 * 1080;
        const uint8_t* srcChroma = pip.data() + w * h;
        // Chroma has half the rows, so y is halved (64 becomes 32). x and w stay whole because a
        // U,V pair takes two bytes for two luma columns; x must be even or U and V would swap.
        for (size_t i = 0; i < h / 2; ++i) {
            std::memcpy(dstChroma + (y / 2 + i) * 1920 + x, srcChroma + i * w, w);
        }
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_Copy_Ours)->Args({640, 360})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Copy_Memcpy)->Args({640, 360})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------------------------
// Glyphs: a 20-character text at font size 32 into a 1280x720 frame, glyphs cached, against a
// floor that blits the same bits from bitmaps fetched beforehand (no lookup, no checks).

class bench_drawer : public qv::media::qv_overlay_draw {
public:
    // Kept equal to the 32 passed to FT_init in the glyph benchmarks.
    unsigned GetFontSize() const override { return 32; }
};

const char32_t kText[] = U"Front door 12:34:56";

// The pen position is passed by address, so it carries over from one character to the next. It
// restarts at (40, 40) on each call, so repeated calls begin at the same place.
void draw_text(bench_drawer& d, uint8_t* frame, bool fixedColour) {
    int x = 40, y = 40;
    const qv::media::font_yuv_color_s colour{235, 16, 240, fixedColour ? uint8_t(1) : uint8_t(0)};
    for (const char32_t* c = kText; *c != 0; ++c) {
        d.overlay_char(frame, 1280, 720, *c, &x, &y, qv::media::IMAGE_FRAME_FORMAT_NV12, colour);
    }
}

void BM_Glyphs_Ours(benchmark::State& state) {
    // Without a font there is nothing to measure; the run is marked as an error and must return
    // before the timed loop.
    if (qv::media::qv_font_cache::FT_init(32) != 0) {
        state.SkipWithError("no font");
        return;
    }
    std::vector<uint8_t> frame = picture(1280, 720, 4);
    bench_drawer d;
    const bool fixedColour = state.range(0) != 0;
    draw_text(d, frame.data(), fixedColour);  // fills the cache
    for (auto _ : state) {
        draw_text(d, frame.data(), fixedColour);
        benchmark::ClobberMemory();
    }
}

void BM_Glyphs_Floor(benchmark::State& state) {
    if (qv::media::qv_font_cache::FT_init(32) != 0) {
        state.SkipWithError("no font");
        return;
    }
    // Holds everything the timed loop needs for one glyph. The shared pointer keeps the bitmap
    // alive while the loop reads it by reference.
    struct placed {
        std::shared_ptr<qv::media::FontCacheItem> item;
        int x0, y0;
    };
    std::vector<placed> glyphs;
    int x = 40;
    for (const char32_t* c = kText; *c != 0; ++c) {
        auto item = qv::media::qv_font_cache::get_bitmap(*c);
        // A character without a bitmap is dropped and does not move the pen.
        if (!item) continue;
        glyphs.push_back({item, x + item->m_nLeft, 40 + item->m_nTop});
        // The pen moves by the bitmap width plus a gap of 3, so a width of 14 gives 17. An empty
        // bitmap, such as a space, moves it by 16.
        x += item->m_spBitmap->width != 0 ? int(item->m_spBitmap->width) + 3 : 16;
    }
    std::vector<uint8_t> frame = picture(1280, 720, 4);
    const bool fixedColour = state.range(0) != 0;
    for (auto _ : state) {
        for (const placed& g : glyphs) {
            const FT_Bitmap& b = *g.item->m_spBitmap;
            for (unsigned i = 0; i < b.rows; ++i) {
                // Rows are stepped by pitch, the byte distance between them, which can exceed the
                // bytes that width needs.
                const unsigned char* bits = b.buffer + i * b.pitch;
                uint8_t* luma = frame.data() + (g.y0 + i) * 1280 + g.x0;
                uint8_t* chroma = frame.data() + 1280 * 720 + ((g.y0 + i) / 2) * 1280;
                for (unsigned k = 0; k < b.width; ++k) {
                    // One bit per pixel, highest bit first: k = 10 reads byte 1 shifted right by
                    // 5.
                    if ((bits[k >> 3] >> (7 - (k & 7))) & 1) {
                        luma[k] = fixedColour ? 235 : 0;
                        // Two luma rows share a chroma row, so chroma is written on every second
                        // bitmap row only. Without fixedColour just luma is set, to 0.
                        if (fixedColour && (i & 1) == 0) {
                            // Clearing the low bit finds the U byte of the pair: column 45 gives
                            // 44, with V at 45.
                            uint8_t* p = chroma + ((g.x0 + k) & ~1u);
                            p[0] = 16;
                            p[1] = 240;
                        }
                    }
                }
            }
        }
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_Glyphs_Ours)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Glyphs_Floor)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------------------------
// Ratios: each "_Ours" run against the peer run with the same arguments.

class ratio_reporter : public benchmark::ConsoleReporter {
public:
    // Called as results come in, so times are only collected here; the ratios wait for Finalize,
    // when both peers are known. The base call keeps the usual console table.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // One time per benchmark: the median when repeated, else the single run.
        for (const Run& run : runs) {
            const std::string name = run.run_name.str();
            // run_name leaves out the aggregate suffix, so a median and its single runs share one
            // key. The flag stops a later single run from overwriting the median.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                m_times[name] = run.GetAdjustedRealTime();
                m_fromMedian[name] = true;
            } else if (run.run_type == Run::RT_Iteration && !m_fromMedian[name]) {
                m_times[name] = run.GetAdjustedRealTime();
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const std::pair<const char*, const char*> pairs[] = {{"BM_Scale_Ours", "BM_Scale_Libyuv"},
                                                             {"BM_Copy_Ours", "BM_Copy_Memcpy"},
                                                             {"BM_Glyphs_Ours", "BM_Glyphs_Floor"}};
        std::printf("\nratio (ours / peer, real time; below 1 is faster):\n");
        for (const auto& [ours, peer] : pairs) {
            for (const auto& [name, t] : m_times) {
                // True only when the name starts with the "_Ours" prefix.
                if (name.rfind(ours, 0) != 0) continue;
                // The argument suffix is carried over: "BM_Scale_Ours/640/360" looks up
                // "BM_Scale_Libyuv/640/360".
                const std::string peerName = peer + name.substr(std::strlen(ours));
                const auto found = m_times.find(peerName);
                // A peer that was filtered out, or has no positive time to divide by, yields no
                // ratio line.
                if (found == m_times.end() || found->second <= 0) continue;
                std::printf("  %-32s %8.3f  (%s)\n", name.c_str(), t / found->second, peerName.c_str());
            }
        }
    }

private:
    std::map<std::string, double> m_times;
    std::map<std::string, bool> m_fromMedian;
};

}  // namespace

int main(int argc, char** argv) {
    // Initialize takes the library's own flags out of argv, so it must come first; whatever
    // remains is reported as unrecognized and ends the program with 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
