// SPDX-License-Identifier: MIT
// The on-screen-display component.
#include <qv/media/qv_overlay.h>

#include "core/refusal_limit.h"
#include "overlay/rate_limit.h"
#include "overlay/text_shaper.h"

#include <algorithm>
#include <cstdint>

namespace qv {
namespace media {

namespace detail {

// One shaped text and what it was shaped from.
struct shape_slot {
    std::wstring v_Text;
    bool v_Tabular = false;
    bool v_Valid = false;
    shaped_text v_Shaped;
};

struct shape_cache {
    std::vector<shape_slot> v_Regions;  // parallel to m_vecRegions
    shape_slot v_Other;                 // overlay_string called outside WriteFrame
    std::size_t v_Current = SIZE_MAX;   // the region being drawn
};

}  // namespace detail

namespace {

// The contrast memory is emptied once it holds more choices than this.
constexpr std::size_t kMaxLumaChoices = 500;

// A shape region's colour word holds Cr in bits 8-15 and Cb in bits 0-7. The line routines put
// bits 8-15 first for NV12 and bits 0-7 first for NV21, so a shape is drawn with the routines'
// other format: Cb first into an NV12 frame, Cr first into an NV21 one. Frames of any other format
// keep the NV12 frame's byte order.
e_image_frame_format shape_format(e_image_frame_format frame) {
    return frame == IMAGE_FRAME_FORMAT_NV21 ? IMAGE_FRAME_FORMAT_NV12 : IMAGE_FRAME_FORMAT_NV21;
}

// A text or clock region whose style fields are out of range draws nothing; its installation says
// so once, whatever the per-frame lines' rate limit lets through later.
void check_text_style(const t_media_spss_rect& r, std::size_t index) {
    if (r.v_Type == SPSS_TYPE_RECTANGLES || r.v_Type == SPSS_TYPE_LINES) return;
    if (r.v_Style == TEXT_STYLE_CLASSIC) return;
    if (r.v_Style == TEXT_STYLE_SMOOTH && (r.v_Edge == TEXT_EDGE_OUTLINE || r.v_Edge == TEXT_EDGE_SHADOW) &&
        r.v_EdgeWidth <= 2)
        return;
    QV_LOG_AS(QV_LOG_LEVEL_ERROR, "Ioctl",
              "region %zu: text style %u, edge %u, edge width %u out of range (style 0 or 1, edge 0 or 1, "
              "width 0 to 2): it draws nothing",
              index, r.v_Style, r.v_Edge, r.v_EdgeWidth);
}

// Values of qv_overlay_ctx::m_nOpenState.
enum e_open_state : int { OPEN_STATE_NONE = 0, OPEN_STATE_OPEN, OPEN_STATE_FAILED, OPEN_STATE_CLOSED };

// Whether WriteFrame must draw nothing; logs (rate-limited) why.
bool refused(int state, detail::refusal_limit& limit) {
    switch (state) {
    case OPEN_STATE_OPEN:
        return false;
    case OPEN_STATE_NONE:
        limit.Log("WriteFrame", "frame not drawn: not opened");
        return true;
    case OPEN_STATE_FAILED:
        limit.Log("WriteFrame", "frame not drawn: Open failed");
        return true;
    default:
        limit.Log("WriteFrame", "frame not drawn: closed");
        return true;
    }
}

}  // namespace

qv_overlay_ctx::qv_overlay_ctx(std::shared_ptr<qv_asio_param_base> param, int id, int channel)
    : qv_media_dev_base(param, id, channel),
      m_spConfig(std::dynamic_pointer_cast<qv_overlay_config>(param)),
      m_spShapes(std::make_shared<detail::shape_cache>()),
      m_upRefusals(std::make_unique<detail::refusal_limit>()) {}

qv_overlay_ctx::~qv_overlay_ctx() {
    Close(false);
    for (auto& region : m_vecRegions) region.reset();  // first to last
    m_vecRegions.clear();
    m_spConfig.reset();
    m_mapLumaChoice.clear();
}

unsigned qv_overlay_ctx::GetFontSize() const { return m_spConfig ? m_spConfig->m_nFontSize : 0; }

int qv_overlay_ctx::Open() {
    // Until this Open succeeds the component draws nothing, not even in a font it opened before.
    m_spFace.reset();
    m_vecFaces.clear();
    m_nOpenState = OPEN_STATE_FAILED;
    m_upRefusals->Reset();
    if (!m_spConfig) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "no overlay configuration");
        return 0;
    }
    int error = 0;
    std::shared_ptr<qv_font_face> face =
        OpenFace(m_spConfig->m_strFontFile, m_spConfig->m_nFontSize, &error);
    if (!face) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "font %s at %u px not opened, result = %d",
               m_spConfig->m_strFontFile.empty() ? GetDefaultFontFile().c_str()
                                                 : m_spConfig->m_strFontFile.c_str(),
               m_spConfig->m_nFontSize, error);
        return 0;
    }
    // Fallback faces at the same size; one that does not open is left out.
    std::vector<std::shared_ptr<qv_font_face>> faces{face};
    for (const std::string& file : m_spConfig->m_vecFallbackFontFiles) {
        std::shared_ptr<qv_font_face> fallback = file.empty() ? nullptr : OpenFace(file, m_spConfig->m_nFontSize, &error);
        if (!fallback) {
            QV_LOG(QV_LOG_LEVEL_WARN, "fallback font \"%s\" not opened, skipped", file.c_str());
            continue;
        }
        if (std::find(faces.begin(), faces.end(), fallback) == faces.end()) faces.push_back(std::move(fallback));
    }
    m_spFace = std::move(face);
    m_vecFaces = std::move(faces);
    // Texts shaped with other faces are shaped again.
    for (auto& slot : m_spShapes->v_Regions) slot.v_Valid = false;
    m_spShapes->v_Other.v_Valid = false;
    m_nOpenState = OPEN_STATE_OPEN;
    return 1;
}

int qv_overlay_ctx::init(unsigned fontSize) { return FT_init(fontSize) == 0 ? 1 : 0; }

int qv_overlay_ctx::Close(bool) {
    m_spFace.reset();
    m_vecFaces.clear();
    m_nOpenState = OPEN_STATE_CLOSED;
    m_upRefusals->Reset();
    return 1;
}


int qv_overlay_ctx::Start() {
    QV_LOG(QV_LOG_LEVEL_ERROR, "vpss No run here");
    return -1;
}

int qv_overlay_ctx::Stop() {
    QV_LOG(QV_LOG_LEVEL_ERROR, "vpss No run here");
    return -1;
}

int qv_overlay_ctx::Config(std::shared_ptr<qv_media_cfg_base>) {
    QV_LOG(QV_LOG_LEVEL_ERROR, "vpss config no run to Config");
    return -1;
}

int qv_overlay_ctx::Ioctl(long cmd, void* arg) {
    if ((cmd == 0 || cmd == 1) && arg == nullptr) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "command %ld without its argument", cmd);
        return -1;
    }
    if (cmd == 0) {
        if (!m_spConfig) {
            QV_LOG(QV_LOG_LEVEL_ERROR, "no overlay configuration");
            return -1;
        }
        auto& records = *static_cast<std::vector<t_media_spss_rect>*>(arg);
        // Built whole first: a record that throws leaves the installed list as it was.
        std::vector<std::shared_ptr<qv_overlay_info>> regions;
        regions.reserve(records.size());
        for (t_media_spss_rect& record : records) {
            regions.push_back(std::make_shared<qv_overlay_info>(&record, m_spConfig->m_nFps));
            check_text_style(record, regions.size() - 1);
        }
        m_vecRegions.swap(regions);
        m_spShapes->v_Regions.assign(m_vecRegions.size(), detail::shape_slot{});
        return 0;
    }
    if (cmd == 1) {
        const auto* update = static_cast<const t_media_spss_update*>(arg);
        if (update->v_Index >= m_vecRegions.size()) return -1;
        m_vecRegions[update->v_Index]->Update(update);
        return 0;
    }
    return -1;
}

bool qv_overlay_ctx::TakePicture(const qv_media_frame& frame, picture& pic) {
    if (!frame.m_spInfo || !frame.m_spFrame || !frame.m_spFrame->m_spBuffer) {
        QV_LOG_LIMITED(QV_LOG_LEVEL_ERROR, "WriteFrame", "frame without %s",
                       frame.m_spInfo ? "payload" : "record");
        return false;
    }
    const t_media_frame_info& info = *frame.m_spInfo;
    const qv_frame& payload = *frame.m_spFrame;
    if (info.v_Width == 0 || info.v_Height == 0 || (info.v_Width & 1u) != 0 ||
        (info.v_Height & 1u) != 0) {
        QV_LOG_LIMITED(QV_LOG_LEVEL_ERROR, "WriteFrame", "invalid frame size %ux%u", info.v_Width,
                       info.v_Height);
        return false;
    }
    // Layout: strides and the chroma offset from the record, 0 meaning packed.
    const uint64_t width = info.v_Width, height = info.v_Height;
    const uint64_t stride = info.v_FormatParam[0] != 0 ? info.v_FormatParam[0] : width;
    const uint64_t uvStride = info.v_FormatParam[1] != 0 ? info.v_FormatParam[1] : stride;
    const uint64_t uvOffset = info.v_FormatParam[2] != 0 ? info.v_FormatParam[2] : stride * height;
    if (stride < width || uvStride < width) {
        QV_LOG_LIMITED(QV_LOG_LEVEL_ERROR, "WriteFrame", "frame %ux%u: stride %llu/%llu below the width",
                       info.v_Width, info.v_Height, static_cast<unsigned long long>(stride),
                       static_cast<unsigned long long>(uvStride));
        return false;
    }
    if (uvOffset < stride * height) {
        QV_LOG_LIMITED(QV_LOG_LEVEL_ERROR, "WriteFrame",
                       "frame %ux%u: chroma offset %llu overlaps the luma plane of %llu bytes",
                       info.v_Width, info.v_Height, static_cast<unsigned long long>(uvOffset),
                       static_cast<unsigned long long>(stride * height));
        return false;
    }
    // The valid bytes of the payload, never more than it has allocated.
    const uint64_t held = std::min(payload.m_nLength, payload.m_nSize);
    const uint64_t needed = uvOffset + uvStride * (height / 2);
    if (held < needed) {
        QV_LOG_LIMITED(QV_LOG_LEVEL_ERROR, "WriteFrame", "frame %ux%u needs %llu bytes, payload holds %llu",
                       info.v_Width, info.v_Height, static_cast<unsigned long long>(needed),
                       static_cast<unsigned long long>(held));
        return false;
    }
    uint8_t* data = payload.m_spBuffer.get();
    pic.image = image_info_s{data, info.v_Width, info.v_Height, static_cast<uint32_t>(stride),
                             static_cast<uint32_t>(uvStride), data + uvOffset};
    pic.timeStamp = info.v_TimeStamp;
    pic.sequence = info.v_Sequence;
    pic.format = static_cast<e_image_frame_format>(info.v_FrameFormat);
    return true;
}

void qv_overlay_ctx::DrawShapes(const picture& pic, const t_media_spss_rect& r) {
    const std::vector<t_media_spss_point>& points = r.v_Points;
    if (points.empty() || points.size() % 2 != 0) return;
    const e_image_frame_format format = shape_format(pic.format);
    for (std::size_t k = 0; k + 1 < points.size(); k += 2) {
        if (r.v_Type == SPSS_TYPE_RECTANGLES) {
            (void)DrawRectangleFunc(pic.image, format, points[k], points[k + 1], r.v_Color);
        } else {
            (void)DrawlineFunc(pic.image, format, points[k], points[k + 1], r.v_Color);
        }
    }
}

int qv_overlay_ctx::DrawRegions(const picture& pic) {
    bool lastText = false;
    for (std::size_t index = 0; index < m_vecRegions.size(); ++index) {
        const auto& region = m_vecRegions[index];
        if (!region->IsShow()) continue;
        const t_media_spss_rect& r = *region->GetConfig(pic.image.width, pic.image.height);
        if (r.v_Type == SPSS_TYPE_RECTANGLES || r.v_Type == SPSS_TYPE_LINES) {
            DrawShapes(pic, r);
            continue;
        }
        const std::wstring& text = region->GetWString(pic.timeStamp, pic.sequence);
        m_spShapes->v_Current = index;
        lastText = overlay_string(pic.image, r, text, *region->Getyuv(), pic.format);
        m_spShapes->v_Current = SIZE_MAX;
    }
    return lastText ? 0 : -1;
}

int qv_overlay_ctx::WriteFrame(std::shared_ptr<qv_media_frame> frame) {
    int result = -1;
    if (!refused(m_nOpenState, *m_upRefusals) && frame && m_FT_init.load()) {
        if (m_mapLumaChoice.size() > kMaxLumaChoices) m_mapLumaChoice.clear();
        picture pic{};
        if (TakePicture(*frame, pic) && !m_vecRegions.empty()) {
            // The frame's glyphs stay held until it is drawn, so the cache never evicts them.
            m_pFrameGlyphs = &m_vecFrameGlyphs;
            try {
                result = DrawRegions(pic);
            } catch (...) {
                m_vecFrameGlyphs.clear();
                m_pFrameGlyphs = nullptr;
                throw;  // invalid UTF-8 of a clock text reaches the host
            }
            m_vecFrameGlyphs.clear();
            m_pFrameGlyphs = nullptr;
        }
    }
    ReportGlyphFailures();
    return result;
}

bool qv_overlay_ctx::overlay_string(unsigned char* buffer, unsigned width, unsigned height,
                                    const t_media_spss_rect& rect, const std::wstring& text,
                                    font_yuv_color_s colour, const e_image_frame_format& format) {
    if (buffer == nullptr) return false;
    return overlay_string(image_info_s{buffer, width, height}, rect, text, colour, format);
}

bool qv_overlay_ctx::overlay_string(const image_info_s& pic, const t_media_spss_rect& rect,
                                    const std::wstring& text, font_yuv_color_s colour,
                                    const e_image_frame_format& format) {
    const unsigned width = pic.width, height = pic.height;
    // Negative positions count from the right and bottom edges.
    int64_t x = rect.v_X;
    int64_t y = rect.v_Y;
    if (x < 0) x += width;
    if (y < 0) y += height;
    if (text.empty()) return false;
    // A pen on or left of column 0, or on or above row 0, never moves: every character is
    // skipped and nothing is drawn.
    if (x <= 0 || y <= 0) return false;
    int penX = static_cast<int>(std::min<int64_t>(x, width));
    int penY = static_cast<int>(std::min<int64_t>(y, height));
    if (rect.v_Style != TEXT_STYLE_CLASSIC) {
        if (rect.v_Style != TEXT_STYLE_SMOOTH) {
            QV_LOG_LIMITED(QV_LOG_LEVEL_ERROR, "overlay_string", "invalid text style %u", rect.v_Style);
            return false;
        }
        if (penX >= static_cast<int64_t>(width) || penY >= static_cast<int64_t>(height)) return false;
        t_text_style style;
        style.v_Style = TEXT_STYLE_SMOOTH;
        style.v_Edge = static_cast<e_text_edge>(rect.v_Edge);
        style.v_EdgeWidth = rect.v_EdgeWidth;
        style.v_TabularDigits = rect.v_Type == SPSS_TYPE_CLOCK || rect.v_Type == SPSS_TYPE_CLOCK_MS;
        if (m_vecFaces.empty()) return overlay_smooth_string(pic, penX, penY, text, colour, format, style);
        // Shaped once per text: a static text once, a clock when its text changes.
        detail::shape_cache& shapes = *m_spShapes;
        detail::shape_slot& slot =
            shapes.v_Current < shapes.v_Regions.size() ? shapes.v_Regions[shapes.v_Current] : shapes.v_Other;
        if (!slot.v_Valid || slot.v_Tabular != style.v_TabularDigits || slot.v_Text != text) {
            slot.v_Text = text;
            slot.v_Tabular = style.v_TabularDigits;
            detail::shape_text(m_vecFaces, text, style.v_TabularDigits, slot.v_Shaped);
            slot.v_Valid = true;
            if (!slot.v_Shaped.v_Complete) {
                QV_LOG_LIMITED(QV_LOG_LEVEL_WARN, "overlay_string",
                               "text of %zu characters: %s", text.size(),
                               text.size() > detail::kMaxShapedChars ? "cut to its first 512 characters"
                                                                     : "a character no font holds is not drawn");
            }
        }
        return detail::overlay_shaped_text(pic, penX, penY, slot.v_Shaped, m_vecFaces, colour, format, style,
                                           m_pFrameGlyphs);
    }
    bool result = false;
    for (wchar_t c : text) {
        if (penX >= static_cast<int64_t>(width) || penY >= static_cast<int64_t>(height)) break;
        result = overlay_char(pic, static_cast<unsigned>(c), &penX, &penY, format, colour);
        if (!result) return false;
    }
    return result;
}

}  // namespace media
}  // namespace qv
