// SPDX-License-Identifier: MIT
// The overlay component: region lists (Ioctl 0), updates (Ioctl 1), all region kinds and text
// styles (classic, smooth with outlines and shadows, widths in and out of range), any texts
// (valid and invalid UTF-8; mixed-direction, combining, emoji and long texts that the smooth
// style shapes with fallback and colour fonts, some of them unusable files), positions, point lists and clock base texts, then frames of any
// size, layout (strides, chroma offsets) and payload length in both image formats through
// WriteFrame.
//
// The only exception allowed out of the component is the range error that invalid UTF-8 raises;
// any other escapes and libFuzzer reports it. Frame payloads live in blocks of exactly their size.
#include "fuzz_common.h"
#include "fuzz_input.h"

#include <qv/media/qv_overlay.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace qv::media;
using qv::fuzz::fuzz_input;

namespace {

int32_t pick_permille(fuzz_input& in) {
    switch (in.Byte() & 7) {
    case 0: return 1;  // centre
    case 1: return int32_t(in.Range(0, 2002)) - 1001;
    case 2: return in.Take<int32_t>();
    case 3: return -1000;
    case 4: return 1000;
    default: return int32_t(in.Range(0, 2000)) - 1000;
    }
}

std::string pick_text(fuzz_input& in) {
    switch (in.Byte() & 3) {
    case 0: {  // a clock base time with fuzzed fields
        char buf[64];
        std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", in.Range(0, 10000),
                      in.Range(0, 14), in.Range(0, 33), in.Range(0, 25), in.Range(0, 61),
                      in.Range(0, 61));
        return buf;
    }
    case 1: {  // code points encoded as UTF-8 (mostly valid)
        std::string s;
        unsigned n = in.Range(0, 16);
        for (unsigned i = 0; i < n; ++i) {
            uint32_t c = (in.Byte() & 1) ? in.Range(0x20, 0x7E) : in.Range(0, 0x10FFFF);
            if (c < 0x80) s += char(c);
            else if (c < 0x800) { s += char(0xC0 | (c >> 6)); s += char(0x80 | (c & 0x3F)); }
            else if (c < 0x10000) {
                s += char(0xE0 | (c >> 12)); s += char(0x80 | ((c >> 6) & 0x3F)); s += char(0x80 | (c & 0x3F));
            } else {
                s += char(0xF0 | (c >> 18)); s += char(0x80 | ((c >> 12) & 0x3F));
                s += char(0x80 | ((c >> 6) & 0x3F)); s += char(0x80 | (c & 0x3F));
            }
        }
        return s;
    }
    case 2: {  // scripts, marks, bidi controls and emoji, sometimes past the shaped length
        static const uint32_t ranges[][2] = {{0x20, 0x7E},     {0x0300, 0x036F},   {0x0590, 0x05FF},
                                             {0x0600, 0x06FF}, {0x0900, 0x097F},   {0x0E00, 0x0E7F},
                                             {0x200B, 0x200F}, {0x202A, 0x202E},   {0x2066, 0x2069},
                                             {0x4E00, 0x4FFF}, {0xFE00, 0xFE0F},   {0x1F300, 0x1FAFF},
                                             {0x1F3FB, 0x1F3FF}};
        std::string s;
        const unsigned n = in.Byte() == 0xFF ? in.Range(500, 2100) : in.Range(0, 24);
        for (unsigned i = 0; i < n; ++i) {
            const auto& r = ranges[in.Byte() % (sizeof ranges / sizeof ranges[0])];
            const uint32_t c = in.Range(r[0], r[1]);
            if (c < 0x80) s += char(c);
            else if (c < 0x800) { s += char(0xC0 | (c >> 6)); s += char(0x80 | (c & 0x3F)); }
            else if (c < 0x10000) {
                s += char(0xE0 | (c >> 12)); s += char(0x80 | ((c >> 6) & 0x3F)); s += char(0x80 | (c & 0x3F));
            } else {
                s += char(0xF0 | (c >> 18)); s += char(0x80 | ((c >> 12) & 0x3F));
                s += char(0x80 | ((c >> 6) & 0x3F)); s += char(0x80 | (c & 0x3F));
            }
        }
        return s;
    }
    default:  // raw bytes
        return in.String(48);
    }
}

std::vector<t_media_spss_point> pick_points(fuzz_input& in) {
    std::vector<t_media_spss_point> points(in.Range(0, 9));
    for (auto& p : points) {
        bool wild = in.Byte() >= 230;
        p.v_X = wild ? in.Take<int32_t>() : int32_t(in.Range(0, 700)) - 10;
        p.v_Y = wild ? in.Take<int32_t>() : int32_t(in.Range(0, 500)) - 10;
    }
    return points;
}

t_media_spss_rect pick_region(fuzz_input& in) {
    t_media_spss_rect r;
    r.v_X = pick_permille(in);
    r.v_Y = pick_permille(in);
    uint8_t kind = in.Byte();
    r.v_Type = kind < 250 ? int32_t(kind % 6) : in.Take<int32_t>();
    r.v_Text = pick_text(in);
    r.v_Hide = in.Byte() < 20;
    uint8_t colour = in.Byte();
    r.v_Color = colour < 80 ? SPSS_COLOR_AUTO : in.Take<uint32_t>();
    r.v_Points = pick_points(in);
    const uint8_t style = in.Byte();
    r.v_Style = style < 120 ? 0 : style < 250 ? 1 : in.Take<uint32_t>();
    const uint8_t edge = in.Byte();
    r.v_Edge = edge < 250 ? edge & 1 : in.Take<uint32_t>();
    const uint8_t width = in.Byte();
    r.v_EdgeWidth = width < 240 ? width % 4 : in.Take<uint32_t>();
    return r;
}


std::shared_ptr<qv_media_frame> pick_frame(fuzz_input& in) {
    auto frame = std::make_shared<qv_media_frame>();
    auto info = std::make_shared<t_media_frame_info>();
    bool wild = in.Byte() >= 240;
    info->v_Width = wild ? in.Take<uint32_t>() : in.Range(0, 400);
    info->v_Height = wild ? in.Take<uint32_t>() : in.Range(0, 300);
    static const uint32_t formats[] = {IMAGE_FRAME_FORMAT_NV12, IMAGE_FRAME_FORMAT_NV21, 0, 5};
    info->v_FrameFormat = formats[in.Byte() & 3];
    info->v_TimeStamp = in.Take<uint64_t>();
    info->v_Sequence = in.Take<uint32_t>();
    // The layout: mostly packed, often padded (strides, an aligned chroma plane), sometimes wild.
    uint64_t stride = info->v_Width, uvStride = info->v_Width, uvOffset = stride * info->v_Height;
    const uint8_t layout = in.Byte();
    if (layout >= 128) {
        const bool wildLayout = layout >= 240;
        info->v_FormatParam[0] = wildLayout ? in.Take<uint32_t>() : info->v_Width + in.Range(0, 130);
        info->v_FormatParam[1] = in.Byte() < 128 ? 0 : wildLayout ? in.Take<uint32_t>() : info->v_Width + in.Range(0, 70);
        stride = info->v_FormatParam[0] != 0 ? info->v_FormatParam[0] : info->v_Width;
        uvStride = info->v_FormatParam[1] != 0 ? info->v_FormatParam[1] : stride;
        uvOffset = stride * info->v_Height + in.Range(0, 3) * 512;
        info->v_FormatParam[2] = in.Byte() < 128 ? 0 : wildLayout ? in.Take<uint32_t>() : uint32_t(uvOffset);
        if (info->v_FormatParam[2] != 0) uvOffset = info->v_FormatParam[2];
        else uvOffset = stride * info->v_Height;
    }
    // The payload: mostly the layout's size, sometimes shorter or longer, or a length that
    // claims more than was allocated.
    uint64_t need = uvOffset + uvStride * (info->v_Height / 2);
    uint8_t how = in.Byte();
    uint64_t size = need;
    if (how < 40) size = in.Range(0, 300000);
    else if (how < 60) size = need > 0 ? need - 1 : 0;
    else if (how < 70) size = need + 1;
    if (size > 600u * 400u * 2u) size = in.Range(0, 1024);
    auto payload = std::make_shared<qv_frame>();
    payload->Resize(unsigned(size));
    if (size > 0) std::memset(payload->m_spBuffer.get(), in.Byte(), size);
    payload->m_nLength = unsigned(size);
    uint8_t lie = in.Byte();
    if (lie == 1) payload->m_nLength = unsigned(size) + 1;
    if (lie == 2) payload->m_nLength = 0;
    if (lie != 3) frame->m_spFrame = payload;
    if (lie != 4) frame->m_spInfo = info;
    return frame;
}

void install(qv_overlay_ctx& ctx, fuzz_input& in) {
    std::vector<t_media_spss_rect> regions(in.Range(0, 6));
    for (auto& r : regions) r = pick_region(in);
    try {
        ctx.Ioctl(0, &regions);
    } catch (const std::range_error&) {
        // invalid UTF-8: the documented outcome
    }
}

void update(qv_overlay_ctx& ctx, fuzz_input& in) {
    t_media_spss_update u;
    u.v_Index = in.Byte() < 240 ? in.Range(0, 7) : in.Take<uint32_t>();
    u.v_Hide = in.Byte() < 30;
    u.v_Text = pick_text(in);
    u.v_Points = pick_points(in);
    try {
        ctx.Ioctl(1, &u);
    } catch (const std::range_error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qv::fuzz::quiet_log();
    static auto executor = std::make_shared<qv_executor>();
    fuzz_input in(data, size);

    // The first component opened sets the process's font size; the spacing of each follows its own.
    uint8_t setup = in.Byte();
    auto config = std::make_shared<qv_overlay_config>(executor, 8 + (setup & 63), in.Range(0, 40));
    // Fallback fonts for the smooth style, a missing and a non-font file among them.
    static const char* const fallbacks[] = {
        "/usr/share/fonts/truetype/noto/NotoSansArabic-Regular.ttf", "/nonexistent.ttf",
        "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc", "/usr/share/fonts/truetype/noto/NotoSansDevanagari-Regular.ttf",
        "/proc/self/cmdline", "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf"};
    const uint8_t choice = in.Byte();
    for (unsigned i = 0; i < 6; ++i) {
        if ((choice >> i) & 1) config->m_vecFallbackFontFiles.push_back(fallbacks[i]);
    }
    auto ctx = std::make_shared<qv_overlay_ctx>(config, 1, 0);
    if (ctx->Open() != 1) std::abort();

    while (!in.Empty()) {
        switch (in.Byte() % 8) {
        case 0: case 1: install(*ctx, in); break;
        case 2: update(*ctx, in); break;
        case 3: ctx->Ioctl(long(in.Byte()) - 2, nullptr); break;
        default:
            try {
                ctx->WriteFrame(pick_frame(in));
            } catch (const std::range_error&) {
            }
            break;
        }
    }
    ctx->Close(false);
    return 0;
}
