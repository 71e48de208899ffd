// SPDX-License-Identifier: MIT
// The NV12 drawing routines called directly: glyphs (fixed colour and automatic contrast), smooth
// text (outline, shadow, any widths), shaped text (mixed directions and scripts, marks, bidi
// controls, emoji, with fallback and colour fonts), lines, rectangles, the picture copy and the scaler, with any
// sizes, layouts (strides, chroma offsets), points, code points and formats.
//
// Every picture lives in a heap block of exactly its layout's size (packed: width x height x 3 / 2
// bytes), so AddressSanitizer reports any byte written or read outside it; the drawing routines
// also draw into padded layouts, whose padding they must leave as it was.
#include "fuzz_common.h"
#include "fuzz_input.h"

#include <qv/media/qv_nv12.h>

#include "overlay/text_shaper.h"

#include <cstdlib>
#include <memory>
#include <vector>

using namespace qv::media;

namespace {

constexpr unsigned k_fontSize = 24;

class drawer : public qv_overlay_draw {
public:
    drawer() { m_spFace = qv_font_cache::OpenFace("", k_fontSize); }
    unsigned GetFontSize() const override { return k_fontSize; }
    std::size_t ContrastEntries() const { return m_mapLumaChoice.size(); }
    void Forget() { m_mapLumaChoice.clear(); }
};

// A picture in a block of exactly its size; the block is filled from the input's next byte.
// Padded pictures: luma rows `stride` apart, chroma rows `uvStride` apart from `uvOffset`.
struct picture {
    picture(unsigned w, unsigned h, uint8_t fill, unsigned padY = 0, unsigned padUV = 0, unsigned gap = 0)
        : width(w), height(h), stride(w + padY), uvStride(w + padUV), uvOffset(std::size_t(w + padY) * h + gap),
          bytes(uvOffset + std::size_t(uvStride) * (h / 2)), block(new uint8_t[bytes > 0 ? bytes : 1]) {
        for (std::size_t i = 0; i < bytes; ++i) block[i] = uint8_t(fill + i * 37);
    }
    unsigned width, height, stride, uvStride;
    std::size_t uvOffset, bytes;
    std::unique_ptr<uint8_t[]> block;
    bool packed() const { return stride == width && uvStride == width && uvOffset == std::size_t(width) * height; }
    image_info_s Info() { return image_info_s{block.get(), width, height}; }
    image_info_s Layout() { return image_info_s{block.get(), width, height, stride, uvStride, block.get() + uvOffset}; }
};

e_image_frame_format pick_format(uint8_t b) {
    static const uint32_t formats[] = {IMAGE_FRAME_FORMAT_NV12, IMAGE_FRAME_FORMAT_NV21, 0, 5, 8,
                                       0xFFFFFFFFu, IMAGE_FRAME_FORMAT_NV12, IMAGE_FRAME_FORMAT_NV21};
    return static_cast<e_image_frame_format>(formats[b & 7]);
}

// A coordinate mostly near the picture (edges included), sometimes anywhere.
int32_t pick_coord(qv::fuzz::fuzz_input& in, unsigned extent) {
    uint8_t how = in.Byte();
    if (how < 200) return int32_t(in.Range(0, extent + 2)) - 1;
    return in.Take<int32_t>();
}

unsigned pick_code(qv::fuzz::fuzz_input& in) {
    switch (in.Byte() & 3) {
    case 0: return in.Range(0x20, 0x7E);  // printable ASCII
    case 1: return in.Range(0, 0x2FFF);   // the font's range and blanks
    case 2: return in.Range(0, 0x10FFFF);
    default: return in.Take<uint32_t>();
    }
}

void draw_glyphs(drawer& d, picture& pic, qv::fuzz::fuzz_input& in) {
    e_image_frame_format format = pick_format(in.Byte());
    font_yuv_color_s colour{in.Byte(), in.Byte(), in.Byte(), uint8_t(in.Byte() & 1)};
    int x = pick_coord(in, pic.width), y = pick_coord(in, pic.height);
    unsigned count = in.Range(1, 12);
    const bool layout = !pic.packed() || (in.Byte() & 1) != 0;
    for (unsigned i = 0; i < count; ++i) {
        if (layout) {
            d.overlay_char(pic.Layout(), pick_code(in), &x, &y, format, colour);
        } else {
            d.overlay_char(pic.block.get(), pic.width, pic.height, pick_code(in), &x, &y, format, colour);
        }
    }
}

void draw_smooth(drawer& d, picture& pic, qv::fuzz::fuzz_input& in) {
    e_image_frame_format format = pick_format(in.Byte());
    font_yuv_color_s colour{in.Byte(), in.Byte(), in.Byte(), uint8_t(in.Byte() & 1)};
    int x = pick_coord(in, pic.width), y = pick_coord(in, pic.height);
    t_text_style style;
    style.v_Style = TEXT_STYLE_SMOOTH;
    const uint8_t edge = in.Byte();
    style.v_Edge = static_cast<e_text_edge>(edge < 250 ? edge & 1 : in.Take<uint32_t>());
    const uint8_t width = in.Byte();
    style.v_EdgeWidth = width < 240 ? width % 4 : in.Take<uint32_t>();
    style.v_TabularDigits = (in.Byte() & 1) != 0;
    std::wstring text(in.Range(0, 10), L' ');
    for (auto& c : text) c = static_cast<wchar_t>(pick_code(in) & 0x1FFFFF);
    d.overlay_smooth_string(pic.Layout(), x, y, text, colour, format, style);
}

// A code point of the scripts, marks and controls that shaping and bidirectional ordering treat
// specially, or any.
unsigned pick_shaped_code(qv::fuzz::fuzz_input& in) {
    static const uint32_t ranges[][2] = {
        {0x20, 0x7E},       {0x0300, 0x036F}, {0x0590, 0x05FF}, {0x0600, 0x06FF},   {0x0900, 0x097F},
        {0x0E00, 0x0E7F},   {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2066, 0x2069},   {0x4E00, 0x4FFF},
        {0xFE00, 0xFE0F},   {0x1F300, 0x1FAFF}, {0x1F3FB, 0x1F3FF}, {0xE0000, 0xE007F}, {0, 0x10FFFF}};
    const auto& r = ranges[in.Byte() % (sizeof ranges / sizeof ranges[0])];
    return in.Range(r[0], r[1]);
}

// The fonts a shaped text draws from: the default font, then fallbacks when installed.
const std::vector<std::shared_ptr<qv_font_face>>& shaped_faces() {
    static const std::vector<std::shared_ptr<qv_font_face>> faces = [] {
        std::vector<std::shared_ptr<qv_font_face>> f{qv_font_cache::OpenFace("", k_fontSize)};
        for (const char* file : {"/usr/share/fonts/truetype/noto/NotoSansArabic-Regular.ttf",
                                 "/usr/share/fonts/truetype/noto/NotoSansDevanagari-Regular.ttf",
                                 "/usr/share/fonts/truetype/tlwg/Loma.ttf", "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc",
                                 "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf"}) {
            if (auto face = qv_font_cache::OpenFace(file, k_fontSize)) f.push_back(std::move(face));
        }
        return f;
    }();
    return faces;
}

void draw_shaped(picture& pic, qv::fuzz::fuzz_input& in) {
    e_image_frame_format format = pick_format(in.Byte());
    font_yuv_color_s colour{in.Byte(), in.Byte(), in.Byte(), uint8_t(in.Byte() & 1)};
    int x = pick_coord(in, pic.width), y = pick_coord(in, pic.height);
    t_text_style style;
    style.v_Style = TEXT_STYLE_SMOOTH;
    style.v_Edge = static_cast<e_text_edge>(in.Byte() & 1);
    style.v_EdgeWidth = in.Byte() % 3;
    style.v_TabularDigits = (in.Byte() & 1) != 0;
    std::wstring text(in.Byte() == 0xFF ? in.Range(500, 700) : in.Range(0, 40), L' ');
    for (auto& c : text) c = static_cast<wchar_t>(pick_shaped_code(in));
    const auto& faces = shaped_faces();
    // A face list that is a prefix of the full one (the primary alone included).
    const std::vector<std::shared_ptr<qv_font_face>> some(faces.begin(), faces.begin() + in.Range(1, faces.size()));
    qv::media::detail::shaped_text shaped;
    qv::media::detail::shape_text(some, text, style.v_TabularDigits, shaped);
    if (text.size() > qv::media::detail::kMaxShapedChars && shaped.v_Complete) std::abort();
    qv::media::detail::overlay_shaped_text(pic.Layout(), x, y, shaped, some, colour, format, style, nullptr);
}

void draw_bitmap_direct(drawer& d, picture& pic, qv::fuzz::fuzz_input& in) {
    // overlay_bitmap with a placement the caller makes up: it must clip on its own.
    auto item = qv_font_cache::get_bitmap(pick_code(in));
    if (!item) return;
    font_bitmap_rect_s rect{};
    qv_overlay_draw::fill_overlay_parameter(item, &rect, unsigned(pick_coord(in, pic.width)),
                                            unsigned(pick_coord(in, pic.height)));
    font_yuv_color_s colour{in.Byte(), in.Byte(), in.Byte(), in.Byte()};
    d.overlay_bitmap(item, pic.block.get(), pic.width, pic.height, &rect, pick_format(in.Byte()),
                     colour);
}

void draw_lines(picture& pic, qv::fuzz::fuzz_input& in, bool rectangle) {
    e_image_frame_format format = pick_format(in.Byte());
    // The stated sizes may differ from the picture's only downwards (the buffer must hold them).
    int w = int(pic.width) - int(in.Byte() % 2 == 0 ? 0 : in.Range(0, pic.width));
    int h = int(pic.height) - int(in.Byte() % 2 == 0 ? 0 : in.Range(0, pic.height));
    t_media_spss_point p1, p2;
    p1.v_X = pick_coord(in, pic.width);
    p1.v_Y = pick_coord(in, pic.height);
    p2.v_X = pick_coord(in, pic.width);
    p2.v_Y = pick_coord(in, pic.height);
    unsigned colour = in.Take<uint32_t>();
    if (!pic.packed()) {
        // Padded pictures are drawn through their layout, at their own size.
        if (rectangle)
            qv_overlay_draw::DrawRectangleFunc(pic.Layout(), format, p1, p2, colour);
        else
            qv_overlay_draw::DrawlineFunc(pic.Layout(), format, p1, p2, colour);
        return;
    }
    unsigned char* buffer = in.Byte() == 0xFF ? nullptr : pic.block.get();
    if (rectangle)
        qv_overlay_draw::DrawRectangleFunc(buffer, format, w, h, p1, p2, colour);
    else
        qv_overlay_draw::DrawlineFunc(buffer, format, w, h, p1, p2, colour);
}

void copy_picture(picture& dst, qv::fuzz::fuzz_input& in) {
    picture src(in.Range(0, 96), in.Range(0, 96), in.Byte());
    image_info_s di = dst.Info(), si = src.Info();
    unsigned x = in.Byte() < 220 ? in.Range(0, dst.width + 2) : in.Take<uint32_t>();
    unsigned y = in.Byte() < 220 ? in.Range(0, dst.height + 2) : in.Take<uint32_t>();
    uint8_t nulls = in.Byte();
    qv_overlay_draw::nv12_overlay_nv12(nulls == 1 ? nullptr : &di, nulls == 2 ? nullptr : &si, x, y);
}

void scale_picture(picture& src, qv::fuzz::fuzz_input& in) {
    unsigned dw = in.Range(0, 200), dh = in.Range(0, 200);
    picture dst(dw, dh, 0);
    int sw = int(src.width), sh = int(src.height), idw = int(dw), idh = int(dh);
    uint8_t odd = in.Byte();
    if (odd == 1) sw = -sw;
    if (odd == 2) idw = -idw;
    nv12_nearest_scale(src.block.get(), dst.block.get(), sw, sh, idw, idh);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qv::fuzz::quiet_log();
    static const int ready = qv_font_cache::FT_init(k_fontSize);
    if (ready != 0) std::abort();  // the font must load for this target to mean anything
    qv::fuzz::fuzz_input in(data, size);

    const unsigned w = in.Range(0, 320), h = in.Range(0, 240);
    const uint8_t fill = in.Byte();
    const uint8_t padded = in.Byte();
    picture pic = padded < 160 ? picture(w, h, fill)
                               : picture(w, h, fill, in.Range(0, 70), in.Range(0, 70), in.Range(0, 600));
    drawer d;
    while (!in.Empty()) {
        switch (in.Byte() % 8) {
        case 0: draw_glyphs(d, pic, in); break;
        case 7: draw_shaped(pic, in); break;
        case 6: draw_smooth(d, pic, in); break;
        case 1: draw_bitmap_direct(d, pic, in); break;
        case 2: draw_lines(pic, in, false); break;
        case 3: draw_lines(pic, in, true); break;
        case 4: copy_picture(pic, in); break;
        default: scale_picture(pic, in); break;
        }
        (void)d.font_byte_size(nullptr, in.Take<uint32_t>());
    }
    return 0;
}
