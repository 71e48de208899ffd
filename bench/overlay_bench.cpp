// WriteFrame per frame with a millisecond clock and two static texts of about 20 characters at
// font size 32 (one in a fixed colour, one with automatic contrast), glyphs cached, against
//  - Floor: the same glyph bits written from pre-rendered bitmaps, bit by bit, no lookups;
//  - FFmpeg: libavfilter's drawtext drawing the same three texts on a frame of the same size.
// Compare the times within one run: WriteFrame / Floor and FFmpeg / WriteFrame.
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

// Positions in per mille, as the host gives them.
constexpr int32_t kClockX = 20, kClockY = 40;
constexpr int32_t kText1X = 20, kText1Y = 120;
constexpr int32_t kText2X = 20, kText2Y = 200;

std::vector<t_media_spss_rect> bench_regions() {
    std::vector<t_media_spss_rect> r(3);
    r[0].v_Type = 2, r[0].v_X = kClockX, r[0].v_Y = kClockY, r[0].v_Text = kClockBase;
    r[0].v_Color = 0x00FFFFFF;
    r[1].v_X = kText1X, r[1].v_Y = kText1Y, r[1].v_Text = kText1, r[1].v_Color = 0x00FFFF00;
    r[2].v_X = kText2X, r[2].v_Y = kText2Y, r[2].v_Text = kText2, r[2].v_Color = 0xFFFFFFFF;
    return r;
}

class nv12_frame : public qv_media_frame {
public:
    nv12_frame(unsigned width, unsigned height) {
        const unsigned n = width * height * 3 / 2;
        InitSized(n);
        m_spFrame->m_nLength = n;
        std::memset(m_spFrame->m_spBuffer.get(), 100, width * height);
        std::memset(m_spFrame->m_spBuffer.get() + width * height, 128, n - width * height);
        m_spInfo->v_Width = width;
        m_spInfo->v_Height = height;
        m_spInfo->v_FrameFormat = IMAGE_FRAME_FORMAT_NV12;
    }
    uint8_t* data() { return m_spFrame->m_spBuffer.get(); }
};

// ---------------------------------------------------------------------------------------------
// The library.

void BM_WriteFrame(benchmark::State& state) {
    const unsigned width = static_cast<unsigned>(state.range(0));
    const unsigned height = static_cast<unsigned>(state.range(1));
    detail::set_font_file(QV_BENCH_FONT_FILE);
    auto config = std::make_shared<qv_overlay_config>(std::make_shared<qv_executor>(), kFontSize);
    auto ctx = std::make_shared<qv_overlay_ctx>(config, 0, 0);
    if (ctx->Open() != 1 || !qv_overlay_ctx::m_FT_init.load()) {
        state.SkipWithError("FreeType did not start");
        return;
    }
    std::vector<t_media_spss_rect> regions = bench_regions();
    ctx->Ioctl(0, &regions);
    auto frame = std::make_shared<nv12_frame>(width, height);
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
std::string drawtext(const std::string& text, int x, int y, const char* colour) {
    return "drawtext=fontfile=" QV_BENCH_FONT_FILE ":fontsize=" + std::to_string(kFontSize) +
           ":fontcolor=" + colour + ":x=" + std::to_string(x) + ":y=" + std::to_string(y) +
           ":text='" + text + "'";
}

void BM_FFmpegDrawtext(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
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
    const std::string chain =
        drawtext("2024-05-01 %{pts\\:hms}", px(kClockX, width), px(kClockY, height), "white") + "," +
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
    for (auto _ : state) {
        if (!one_frame()) {
            state.SkipWithError("drawtext graph failed");
            break;
        }
    }
    if (av_frame_is_writable(frame.get()) == 0) state.SetLabel("frame was not writable: copies");
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
}

}  // namespace

BENCHMARK(BM_WriteFrame)->Apply(sizes);
BENCHMARK(BM_Floor)->Apply(sizes);
BENCHMARK(BM_FFmpegDrawtext)->Apply(sizes);
BENCHMARK(BM_ClockText)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
