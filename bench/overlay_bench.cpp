// SPDX-License-Identifier: MIT
// WriteFrame per frame with a millisecond clock and two static texts of about 20 characters at
// font size 32 (one in a fixed colour, one with automatic contrast), glyphs cached, against
//  - Floor: the same glyph bits written from pre-rendered bitmaps, bit by bit, no lookups;
//  - FFmpeg: libavfilter's drawtext drawing the same three texts on a frame of the same size.
// Compare the times within one run: WriteFrame / Floor and FFmpeg / WriteFrame.
// BM_WriteFrame's arguments: width, height, luma stride (0: packed), style (0 classic, 1 smooth,
// 2 smooth with a 1 px outline). BM_Regions, BM_Characters and BM_AfterFrames show the cost per
// frame against the number of regions, of characters and of frames already drawn; BM_CjkWorkingSet
// against the number of distinct CJK glyphs the frames cycle through (the cache holds 500).
// Shaped text: BM_ShapedFrame (a millisecond clock, a 20-character Latin and a 20-character Arabic
// text, smooth style with a 1 px outline, 720p) against BM_FFmpegShaped (drawtext with
// text_shaping=1 and a 1 px border on the same texts); BM_StaticSmooth draws one static
// 20-character text shaped (1, from the shaping cache) and unshaped (0, code point by code point).
// Instructions per frame, repeatable: run under
//   valgrind --tool=callgrind --callgrind-out-file=cg.%p overlay_bench --benchmark_filter='Shaped|StaticSmooth'
// each benchmark's last timed loop is dumped on its own as "<name> <iterations>" (callgrind_annotate
// per dump: its total / iterations).
#include "overlay/font_cache_internal.h"

#include <qv/media/qv_overlay.h>

#include <benchmark/benchmark.h>

#include <ft2build.h>
#include FT_FREETYPE_H

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define QV_BENCH_CALLGRIND 1
#endif

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace qv::media;

namespace {

constexpr unsigned kFontSize = 32;
const char* const kText1 = "Front door camera 01";   // fixed colour
const char* const kText2 = "Entrance, building A";   // automatic contrast
const char* const kClockBase = "2024-05-01 12:00:00";  // millisecond clock: 23 characters

const char* const kArabicText = "\u0643\u0627\u0645\u064A\u0631\u0627 \u0627\u0644\u0628\u0627\u0628 "
                                "\u0627\u0644\u0623\u0645\u0627\u0645\u064A";  // 20 characters

// Under callgrind: counts start at zero before a timed loop and are dumped after it, named
// after the benchmark and its iterations.
class callgrind_loop {
public:
    callgrind_loop(benchmark::State& state, std::string name) : m_state(state), m_strName(std::move(name)) {
#ifdef QV_BENCH_CALLGRIND
        CALLGRIND_ZERO_STATS;
#endif
    }
    ~callgrind_loop() {
#ifdef QV_BENCH_CALLGRIND
        const std::string name = m_strName + " " + std::to_string(m_state.iterations());
        CALLGRIND_DUMP_STATS_AT(name.c_str());
#endif
    }

private:
    benchmark::State& m_state;
    std::string m_strName;
};

// Positions in per mille, as the host gives them.
constexpr int32_t kClockX = 20, kClockY = 40;
constexpr int32_t kText1X = 20, kText1Y = 120;
constexpr int32_t kText2X = 20, kText2Y = 200;

std::vector<t_media_spss_rect> bench_regions(int style = 0) {
    std::vector<t_media_spss_rect> r(3);
    r[0].v_Type = 2, r[0].v_X = kClockX, r[0].v_Y = kClockY, r[0].v_Text = kClockBase;
    r[0].v_Color = 0x00FFFFFF;
    r[1].v_X = kText1X, r[1].v_Y = kText1Y, r[1].v_Text = kText1, r[1].v_Color = 0x00FFFF00;
    r[2].v_X = kText2X, r[2].v_Y = kText2Y, r[2].v_Text = kText2, r[2].v_Color = 0xFFFFFFFF;
    for (auto& region : r) {
        region.v_Style = style != 0 ? TEXT_STYLE_SMOOTH : TEXT_STYLE_CLASSIC;
        region.v_EdgeWidth = style == 2 ? 1 : 0;
    }
    return r;
}

// A frame of width x height, luma rows `stride` bytes apart (0: packed), the chroma plane right
// after the padded luma plane.
class nv12_frame : public qv_media_frame {
public:
    nv12_frame(unsigned width, unsigned height, unsigned stride = 0) {
        const unsigned s = stride != 0 ? stride : width;
        const unsigned n = s * height * 3 / 2;
        InitSized(n);
        m_spFrame->m_nLength = n;
        std::memset(m_spFrame->m_spBuffer.get(), 100, s * height);
        std::memset(m_spFrame->m_spBuffer.get() + s * height, 128, n - s * height);
        m_spInfo->v_Width = width;
        m_spInfo->v_Height = height;
        m_spInfo->v_FrameFormat = IMAGE_FRAME_FORMAT_NV12;
        m_spInfo->v_FormatParam[0] = stride;
    }
    uint8_t* data() { return m_spFrame->m_spBuffer.get(); }
};

std::shared_ptr<qv_overlay_ctx> open_ctx(unsigned size, const std::string& font = "") {
    qv_font_cache::SetDefaultFontFile(QV_BENCH_FONT_FILE);
    auto config = std::make_shared<qv_overlay_config>(std::make_shared<qv_executor>(), size);
    config->m_strFontFile = font;
    auto ctx = std::make_shared<qv_overlay_ctx>(config, 0, 0);
    if (ctx->Open() != 1) return {};
    return ctx;
}

// Draws `frames` frames with a running clock stamp; false when a WriteFrame fails.
bool run_frames(qv_overlay_ctx& ctx, nv12_frame& frame, uint64_t base, unsigned& sequence, unsigned frames) {
    for (unsigned i = 0; i < frames; ++i, ++sequence) {
        frame.m_spInfo->v_Sequence = sequence;
        frame.m_spInfo->v_TimeStamp = base + sequence * 40000ull;
        if (ctx.WriteFrame(std::shared_ptr<qv_media_frame>(std::shared_ptr<qv_media_frame>{}, &frame)) != 0) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// The library.

void BM_WriteFrame(benchmark::State& state) {
    const unsigned width = static_cast<unsigned>(state.range(0));
    const unsigned height = static_cast<unsigned>(state.range(1));
    const unsigned stride = static_cast<unsigned>(state.range(2));
    const int style = static_cast<int>(state.range(3));
    auto ctx = open_ctx(kFontSize);
    if (!ctx) {
        state.SkipWithError("FreeType did not start");
        return;
    }
    std::vector<t_media_spss_rect> regions = bench_regions(style);
    ctx->Ioctl(0, &regions);
    auto frame = std::make_shared<nv12_frame>(width, height, stride);
    const uint64_t base = ctx->GetRegions()[0]->GetTimeCtx()->GetBaseTickUs();
    unsigned sequence = 0;
    // Every glyph the clock can show, cached before timing.
    for (unsigned i = 0; i < 30; ++i, ++sequence) {
        frame->m_spInfo->v_Sequence = sequence;
        frame->m_spInfo->v_TimeStamp = base + sequence * 40000ull;
        ctx->WriteFrame(frame);
    }
    for (auto _ : state) {
        frame->m_spInfo->v_Sequence = sequence;
        frame->m_spInfo->v_TimeStamp = base + sequence * 40000ull;
        ++sequence;
        if (ctx->WriteFrame(frame) != 0) {
            state.SkipWithError("WriteFrame failed");
            break;
        }
        benchmark::ClobberMemory();
    }
}

// The part of WriteFrame that makes the clock's text: date printing and UTF-8 decoding.
void BM_ClockText(benchmark::State& state) {
    t_media_spss_rect rect = bench_regions()[0];
    qv_overlay_info clock(&rect, 25);
    const uint64_t base = clock.GetTimeCtx()->GetBaseTickUs();
    unsigned sequence = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(clock.GetWString(base + sequence * 40000ull, sequence).size());
        ++sequence;
    }
}

// ---------------------------------------------------------------------------------------------
// The floor: pre-rendered glyphs, written bit by bit.

struct placed_glyph {
    std::vector<uint8_t> bits;  // FreeType's monochrome rows
    int pitch;
    unsigned width, rows;
    int x0, r0;  // picture position of bitmap pixel (0, 0)
};

struct placed_text {
    std::vector<placed_glyph> glyphs;
    font_yuv_color_s colour;
};

// Lays a text out as the overlay does: pen at (x, y), first pixel at pen + bitmap_left and
// line top + ascender - bitmap_top, the pen moving by the bitmap width + size / 10.
placed_text lay_out(FT_Face face, const std::string& text, int x, int y, font_yuv_color_s colour) {
    placed_text out;
    out.colour = colour;
    const int ascender = static_cast<int>(face->size->metrics.ascender >> 6);
    for (unsigned char c : text) {
        FT_Load_Glyph(face, FT_Get_Char_Index(face, c), 0);
        FT_Render_Glyph(face->glyph, FT_RENDER_MODE_MONO);
        const FT_Bitmap& b = face->glyph->bitmap;
        if (b.width <= 1 && b.rows <= 1) {  // a space: FreeType's single unset pixel, skipped
            x += static_cast<int>(kFontSize / 2);
            continue;
        }
        placed_glyph g;
        g.pitch = b.pitch;
        g.width = b.width;
        g.rows = b.rows;
        g.bits.assign(b.buffer, b.buffer + static_cast<size_t>(b.pitch) * b.rows);
        g.x0 = x + face->glyph->bitmap_left;
        g.r0 = y + ascender - face->glyph->bitmap_top;
        out.glyphs.push_back(std::move(g));
        x += b.width != 0 ? static_cast<int>(b.width + kFontSize / 10) : static_cast<int>(kFontSize / 2);
    }
    return out;
}

void blit(const placed_text& text, uint8_t* frame, unsigned width, unsigned height) {
    uint8_t* const chroma = frame + static_cast<size_t>(width) * height;
    for (const placed_glyph& g : text.glyphs) {
        uint8_t f = 0;
        if (!text.colour.valid) {
            const uint8_t under = frame[static_cast<size_t>(width) * g.r0 + g.x0];
            f = under <= 84 ? 255 : 0;
        }
        for (unsigned i = 0; i < g.rows; ++i) {
            const uint8_t* row = g.bits.data() + static_cast<size_t>(g.pitch) * i;
            uint8_t* luma = frame + static_cast<size_t>(width) * (g.r0 + i) + g.x0;
            uint8_t* pairs = chroma + static_cast<size_t>(width) * ((g.r0 + i) / 2);
            for (unsigned k = 0; k < g.width; ++k) {
                if (!((row[k >> 3] >> (7 - (k & 7))) & 1)) continue;
                if (!text.colour.valid) {
                    luma[k] = f;
                    continue;
                }
                luma[k] = text.colour.y;
                if ((i & 1) == 0) {
                    uint8_t* pair = pairs + ((g.x0 + k) & ~1u);
                    pair[0] = text.colour.u;
                    pair[1] = text.colour.v;
                }
            }
        }
    }
}

void BM_Floor(benchmark::State& state) {
    const unsigned width = static_cast<unsigned>(state.range(0));
    const unsigned height = static_cast<unsigned>(state.range(1));
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    if (FT_Init_FreeType(&lib) != 0 || FT_New_Face(lib, QV_BENCH_FONT_FILE, 0, &face) != 0 ||
        FT_Set_Pixel_Sizes(face, kFontSize, 0) != 0) {
        state.SkipWithError("FreeType did not start");
        return;
    }
    const auto px = [](int32_t permille, unsigned size) {
        return static_cast<int>(static_cast<int64_t>(size) * permille / 1000);
    };
    std::vector<placed_text> texts;
    texts.push_back(lay_out(face, "2024-05-01 12:00:00.040", px(kClockX, width), px(kClockY, height),
                            {235, 128, 128, 1}));
    texts.push_back(lay_out(face, kText1, px(kText1X, width), px(kText1Y, height), {210, 16, 146, 1}));
    texts.push_back(lay_out(face, kText2, px(kText2X, width), px(kText2Y, height), {0, 0, 0, 0}));
    nv12_frame frame(width, height);
    for (auto _ : state) {
        for (const placed_text& t : texts) blit(t, frame.data(), width, height);
        benchmark::ClobberMemory();
    }
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
}

// ---------------------------------------------------------------------------------------------
// FFmpeg's drawtext: buffer -> drawtext x3 -> buffersink, NV12 throughout, the frame handed back
// and forth so that it stays writable (no copy).

struct graph_deleter {
    void operator()(AVFilterGraph* g) const { avfilter_graph_free(&g); }
};
struct frame_deleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};

// drawtext's own escaping for a text option value inside a filter description.
std::string drawtext(const std::string& text, int x, int y, const char* colour, const char* extra = "") {
    return "drawtext=fontfile=" QV_BENCH_FONT_FILE ":fontsize=" + std::to_string(kFontSize) +
           ":fontcolor=" + colour + ":x=" + std::to_string(x) + ":y=" + std::to_string(y) + extra +
           ":text='" + text + "'";
}

// range(2) 1: the shaped frame (clock, Latin and Arabic text, text_shaping=1, a 1 px border).
void BM_FFmpegDrawtext(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const bool shapedFrame = state.range(2) != 0;
    av_log_set_level(AV_LOG_ERROR);
    std::unique_ptr<AVFilterGraph, graph_deleter> graph(avfilter_graph_alloc());
    AVFilterContext* src = nullptr;
    AVFilterContext* sink = nullptr;
    char args[256];
    std::snprintf(args, sizeof(args), "video_size=%dx%d:pix_fmt=%d:time_base=1/25:pixel_aspect=1/1",
                  width, height, AV_PIX_FMT_NV12);
    if (avfilter_graph_create_filter(&src, avfilter_get_by_name("buffer"), "in", args, nullptr,
                                     graph.get()) < 0 ||
        avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr,
                                     nullptr, graph.get()) < 0) {
        state.SkipWithError("cannot create buffer filters");
        return;
    }
    const enum AVPixelFormat formats[] = {AV_PIX_FMT_NV12, AV_PIX_FMT_NONE};
    av_opt_set_int_list(sink, "pix_fmts", formats, AV_PIX_FMT_NONE, AV_OPT_SEARCH_CHILDREN);

    const auto px = [](int32_t permille, int size) {
        return static_cast<int>(static_cast<int64_t>(size) * permille / 1000);
    };
    // The clock: the date, then the frame's time as HH:MM:SS.mmm (23 characters like ours).
    const char* const shaping = ":text_shaping=1:borderw=1:bordercolor=black";
    const std::string chain =
        shapedFrame
            ? drawtext("2024-05-01 %{pts\\:hms}", px(kClockX, width), px(kClockY, height), "white", shaping) + "," +
                  drawtext(kText1, px(kText1X, width), px(kText1Y, height), "yellow", shaping) + "," +
                  drawtext(kArabicText, px(kText2X, width), px(kText2Y, height), "white", shaping)
            : drawtext("2024-05-01 %{pts\\:hms}", px(kClockX, width), px(kClockY, height), "white") + "," +
                  drawtext(kText1, px(kText1X, width), px(kText1Y, height), "yellow") + "," +
                  drawtext("Entrance\\, building A", px(kText2X, width), px(kText2Y, height), "black");
    AVFilterInOut* outputs = avfilter_inout_alloc();
    AVFilterInOut* inputs = avfilter_inout_alloc();
    outputs->name = av_strdup("in");
    outputs->filter_ctx = src;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = sink;
    const int parsed = avfilter_graph_parse_ptr(graph.get(), chain.c_str(), &inputs, &outputs, nullptr);
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    if (parsed < 0 || avfilter_graph_config(graph.get(), nullptr) < 0) {
        state.SkipWithError("cannot configure the drawtext graph");
        return;
    }
    for (unsigned i = 0; i < graph->nb_filters; ++i) {
        if (std::strcmp(graph->filters[i]->filter->name, "scale") == 0) {
            state.SkipWithError("drawtext needed a format conversion: not comparable");
            return;
        }
    }

    std::unique_ptr<AVFrame, frame_deleter> frame(av_frame_alloc());
    frame->format = AV_PIX_FMT_NV12;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame.get(), 0) < 0) {
        state.SkipWithError("no frame");
        return;
    }
    for (int y = 0; y < height; ++y) std::memset(frame->data[0] + y * frame->linesize[0], 100, width);
    for (int y = 0; y < height / 2; ++y) std::memset(frame->data[1] + y * frame->linesize[1], 128, width);

    int64_t pts = 0;
    const auto one_frame = [&]() {
        frame->pts = pts++;
        if (av_buffersrc_add_frame(src, frame.get()) < 0) return false;  // moves the reference
        return av_buffersink_get_frame(sink, frame.get()) >= 0;          // and takes it back
    };
    for (int i = 0; i < 30; ++i) one_frame();  // glyphs cached, as for the others
    long inked = 0;  // the texts were drawn: luma changed from the background's 100
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) inked += frame->data[0][y * frame->linesize[0] + x] != 100;
    }
    if (inked == 0) {
        state.SkipWithError("drawtext drew nothing");
        return;
    }
    state.counters["inked_pixels"] = static_cast<double>(inked);
    {
        callgrind_loop loop(state, std::string(shapedFrame ? "FFmpegShaped/" : "FFmpegDrawtext/") +
                                       std::to_string(width) + "x" + std::to_string(height));
        for (auto _ : state) {
            if (!one_frame()) {
                state.SkipWithError("drawtext graph failed");
                break;
            }
        }
    }
    if (av_frame_is_writable(frame.get()) == 0) state.SetLabel("frame was not writable: copies");
}

// ---------------------------------------------------------------------------------------------
// Scaling: regions, characters, frames drawn, CJK working sets.

// `regions` static texts of `chars` characters each, in rows and columns over a 1280 x 720 frame.
void BM_Regions(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const int chars = static_cast<int>(state.range(1));
    auto ctx = open_ctx(20);
    if (!ctx) {
        state.SkipWithError("FreeType did not start");
        return;
    }
    std::vector<t_media_spss_rect> regions(count);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int i = 0; i < count; ++i) {
        regions[i].v_X = 10 + 490 * (i % 2);
        regions[i].v_Y = 10 + 60 * (i / 2);
        regions[i].v_Color = 0x00FFFFFF;
        for (int k = 0; k < chars; ++k) regions[i].v_Text.push_back(alphabet[(i * 7 + k) % alphabet.size()]);
    }
    ctx->Ioctl(0, &regions);
    nv12_frame frame(1280, 720);
    unsigned sequence = 0;
    if (!run_frames(*ctx, frame, 0, sequence, 3)) {
        state.SkipWithError("WriteFrame failed");
        return;
    }
    for (auto _ : state) {
        run_frames(*ctx, frame, 0, sequence, 1);
        benchmark::ClobberMemory();
    }
    state.counters["us_per_char"] = benchmark::Counter(static_cast<double>(count * chars),
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}

// The bench frame after `range(0)` frames drawn already: the cost per frame stays flat.
void BM_AfterFrames(benchmark::State& state) {
    auto ctx = open_ctx(kFontSize);
    if (!ctx) {
        state.SkipWithError("FreeType did not start");
        return;
    }
    std::vector<t_media_spss_rect> regions = bench_regions(static_cast<int>(state.range(1)));
    ctx->Ioctl(0, &regions);
    nv12_frame frame(1280, 720);
    const uint64_t base = ctx->GetRegions()[0]->GetTimeCtx()->GetBaseTickUs();
    unsigned sequence = 0;
    if (!run_frames(*ctx, frame, base, sequence, static_cast<unsigned>(state.range(0)))) {
        state.SkipWithError("WriteFrame failed");
        return;
    }
    for (auto _ : state) {
        run_frames(*ctx, frame, base, sequence, 1);
        benchmark::ClobberMemory();
    }
}

// Frames of 40 CJK glyphs (two rows of 20 at 16 px) cycling through a working set of
// `range(0)` distinct glyphs: flat while the set fits the cache (500), rendering beyond.
void BM_CjkWorkingSet(benchmark::State& state) {
    const size_t set = static_cast<size_t>(state.range(0));
    auto ctx = open_ctx(16, "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc");
    if (!ctx) {
        state.SkipWithError("the CJK font did not open");
        return;
    }
    const auto utf8 = [](char32_t c) {
        return std::string{static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                           static_cast<char>(0x80 | (c & 0x3F))};
    };
    // Frame k shows glyphs (40 k .. 40 k + 39) modulo the set.
    const size_t frames = (set + 39) / 40;
    std::vector<std::vector<t_media_spss_rect>> lists(frames);
    for (size_t f = 0; f < frames; ++f) {
        lists[f].resize(2);
        for (size_t i = 0; i < 40; ++i) {
            t_media_spss_rect& r = lists[f][i / 20];
            r.v_X = 10, r.v_Y = 100 + 200 * static_cast<int32_t>(i / 20), r.v_Color = 0x00FFFFFF;
            r.v_Text += utf8(static_cast<char32_t>(0x4E00 + (f * 40 + i) % set));
        }
    }
    nv12_frame frame(1280, 720);
    unsigned sequence = 0;
    size_t next = 0;
    const auto one = [&] {
        ctx->Ioctl(0, &lists[next]);
        next = (next + 1) % frames;
        return run_frames(*ctx, frame, 0, sequence, 1);
    };
    for (size_t i = 0; i < 2 * frames; ++i) one();  // the set cached when it fits
    const uint64_t before = detail::glyph_renders();
    for (auto _ : state) {
        if (!one()) {
            state.SkipWithError("WriteFrame failed");
            break;
        }
    }
    state.counters["renders_per_frame"] = benchmark::Counter(
        static_cast<double>(detail::glyph_renders() - before), benchmark::Counter::kAvgIterations);
}

// ---------------------------------------------------------------------------------------------
// Shaped text.

std::vector<t_media_spss_rect> shaped_regions() {
    std::vector<t_media_spss_rect> r(3);
    r[0].v_Type = 2, r[0].v_X = kClockX, r[0].v_Y = kClockY, r[0].v_Text = kClockBase, r[0].v_Color = 0x00FFFFFF;
    r[1].v_X = kText1X, r[1].v_Y = kText1Y, r[1].v_Text = kText1, r[1].v_Color = 0x00FFFF00;
    r[2].v_X = kText2X, r[2].v_Y = kText2Y, r[2].v_Text = kArabicText, r[2].v_Color = 0x00FFFFFF;
    for (auto& region : r) {
        region.v_Style = TEXT_STYLE_SMOOTH;
        region.v_EdgeWidth = 1;
    }
    return r;
}

void BM_ShapedFrame(benchmark::State& state) {
    auto ctx = open_ctx(kFontSize);
    if (!ctx) {
        state.SkipWithError("FreeType did not start");
        return;
    }
    std::vector<t_media_spss_rect> regions = shaped_regions();
    ctx->Ioctl(0, &regions);
    auto frame = std::make_shared<nv12_frame>(1280, 720);
    const uint64_t base = ctx->GetRegions()[0]->GetTimeCtx()->GetBaseTickUs();
    unsigned sequence = 0;
    if (!run_frames(*ctx, *frame, base, sequence, 30)) {
        state.SkipWithError("WriteFrame failed");
        return;
    }
    const uint64_t shaped = detail::glyph_renders();
    {
        callgrind_loop loop(state, "ShapedFrame");
        for (auto _ : state) {
            frame->m_spInfo->v_Sequence = sequence;
            frame->m_spInfo->v_TimeStamp = base + sequence * 40000ull;
            ++sequence;
            if (ctx->WriteFrame(frame) != 0) {
                state.SkipWithError("WriteFrame failed");
                break;
            }
            benchmark::ClobberMemory();
        }
    }
    state.counters["renders"] = static_cast<double>(detail::glyph_renders() - shaped);
}

// One static 20-character Latin text (no ligature, so as many glyphs as characters) in the smooth
// style with a 1 px outline: range(0) 1 shaped (its shaping cached), 0 code point by code point.
void BM_StaticSmooth(benchmark::State& state) {
    const bool shaped = state.range(0) != 0;
    auto ctx = open_ctx(kFontSize);
    if (!ctx) {
        state.SkipWithError("FreeType did not start");
        return;
    }
    nv12_frame frame(1280, 720);
    const image_info_s pic{frame.data(), 1280, 720};
    t_media_spss_rect rect;
    rect.v_X = 40, rect.v_Y = 80, rect.v_Style = TEXT_STYLE_SMOOTH, rect.v_EdgeWidth = 1;
    const std::wstring text = qv_overlay_info::utf8_to_wstring(kText1);
    const font_yuv_color_s colour{210, 16, 146, 1};
    t_text_style style;
    style.v_Style = TEXT_STYLE_SMOOTH;
    style.v_EdgeWidth = 1;
    const auto draw = [&] {
        return shaped ? ctx->overlay_string(pic, rect, text, colour, IMAGE_FRAME_FORMAT_NV12)
                      : ctx->overlay_smooth_string(pic, 40, 80, text, colour, IMAGE_FRAME_FORMAT_NV12, style);
    };
    if (!draw()) {
        state.SkipWithError("text not drawn");
        return;
    }
    callgrind_loop loop(state, shaped ? "StaticSmooth/shaped" : "StaticSmooth/unshaped");
    for (auto _ : state) {
        benchmark::DoNotOptimize(draw());
        benchmark::ClobberMemory();
    }
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
}

}  // namespace

BENCHMARK(BM_WriteFrame)->Args({1280, 720, 0, 0})->Args({1920, 1080, 0, 0})->Unit(benchmark::kMicrosecond);
// Padded (stride 1344, 2048) against packed at 720p, and the smooth styles.
BENCHMARK(BM_WriteFrame)->Args({1280, 720, 1344, 0})->Args({1280, 720, 2048, 0})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteFrame)->Args({1280, 720, 0, 1})->Args({1280, 720, 0, 2})->Args({1280, 720, 2048, 2})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Regions)->Args({1, 20})->Args({4, 20})->Args({16, 20})->Args({4, 5})->Args({4, 40})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AfterFrames)->Args({30, 0})->Args({3000, 0})->Args({30000, 0})->Args({30, 2})->Args({30000, 2})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CjkWorkingSet)->Arg(80)->Arg(200)->Arg(480)->Arg(1000)->Arg(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Floor)->Apply(sizes);
BENCHMARK(BM_FFmpegDrawtext)->Args({1280, 720, 0})->Args({1920, 1080, 0})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShapedFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FFmpegDrawtext)->Name("BM_FFmpegShaped")->Args({1280, 720, 1})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StaticSmooth)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClockText)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
