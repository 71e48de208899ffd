// SPDX-License-Identifier: MIT
// The overlay's parameter object and its regions.
#include <qv/media/qv_overlay_config.h>
#include <qv/media/qv_platform.h>

#include "overlay/rate_limit.h"

#include <stdexcept>

namespace qv {
namespace media {

qv_overlay_config::qv_overlay_config(std::shared_ptr<qv_executor> executor, unsigned fontSize)
    : qv_overlay_config(std::move(executor), fontSize, 25) {}

qv_overlay_config::qv_overlay_config(std::shared_ptr<qv_executor> executor, unsigned fontSize,
                                     unsigned fps)
    : qv_asio_media_mgr_param(std::move(executor)), m_nFontSize(fontSize), m_nFps(fps) {}

qv_overlay_config::~qv_overlay_config() = default;

namespace {

// BT.601 studio range, integer form; R, G, B from 0x00RRGGBB.
font_yuv_color_s yuv_from_rgb(uint32_t color) {
    const int r = static_cast<int>((color >> 16) & 0xFF);
    const int g = static_cast<int>((color >> 8) & 0xFF);
    const int b = static_cast<int>(color & 0xFF);
    font_yuv_color_s yuv;
    yuv.y = static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
    yuv.u = static_cast<uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
    yuv.v = static_cast<uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
    yuv.valid = color != SPSS_COLOR_AUTO ? 1 : 0;
    return yuv;
}

// One axis of GetConfig: the centre rule, a per-mille position, or the previous value kept
// (false: the position is out of range).
bool position_to_pixels(int32_t permille, unsigned size, int32_t centreOffset, int32_t& pixels) {
    if (permille == 1) {
        pixels = static_cast<int32_t>(static_cast<int64_t>(size >> 1) - centreOffset);
    } else if (permille < -1000 || permille > 1000) {
        return false;
    } else {
        pixels = static_cast<int32_t>(static_cast<int64_t>(size) * permille / 1000);
    }
    return true;
}

[[noreturn]] void throw_invalid_utf8() { throw std::range_error("wstring_convert::from_bytes"); }

// Decodes into `out` (cleared first, its storage reused). Rejects what is not UTF-8: stray
// continuation bytes, overlong forms, surrogates, code points past U+10FFFF, cut sequences.
void decode_utf8(const std::string& text, std::wstring& out) {
    out.clear();
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    while (p < end) {
        const unsigned lead = *p++;
        if (lead < 0x80) {
            out.push_back(static_cast<wchar_t>(lead));
            continue;
        }
        // Length of the sequence and the smallest code point it may carry (no overlong forms).
        int more;
        uint32_t cp, least;
        if (lead >= 0xC2 && lead <= 0xDF) {
            more = 1, cp = lead & 0x1F, least = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            more = 2, cp = lead & 0x0F, least = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            more = 3, cp = lead & 0x07, least = 0x10000;
        } else {
            throw_invalid_utf8();  // a continuation byte, C0, C1 or F5..FF
        }
        if (end - p < more) throw_invalid_utf8();
        for (int i = 0; i < more; ++i) {
            const unsigned next = *p++;
            if ((next & 0xC0) != 0x80) throw_invalid_utf8();
            cp = (cp << 6) | (next & 0x3F);
        }
        if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) throw_invalid_utf8();
        out.push_back(static_cast<wchar_t>(cp));
    }
}

}  // namespace

std::wstring qv_overlay_info::utf8_to_wstring(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    decode_utf8(text, out);
    return out;
}

qv_overlay_info::qv_overlay_info(t_media_spss_rect* rect, unsigned fps)
    : m_stRect(*rect),
      m_bHide(false),
      m_nFps(fps),
      m_nXPermille(0),
      m_nYPermille(0),
      m_stYuv{0, 0, 0, 0} {
    if (m_stRect.v_Type == SPSS_TYPE_CLOCK_MS) {
        m_spTime = std::make_shared<qv_time_ctx>(true);
    } else if (m_stRect.v_Type == SPSS_TYPE_CLOCK) {
        m_spTime = std::make_shared<qv_time_ctx>(false);
    }
    if (m_spTime) {
        m_spTime->SetFps(fps);
        if (!m_stRect.v_Text.empty()) m_spTime->SetBaseTime(m_stRect.v_Text);
    } else if (!m_stRect.v_Text.empty()) {
        m_wstrText = utf8_to_wstring(m_stRect.v_Text);
    }
    m_stYuv = yuv_from_rgb(m_stRect.v_Color);
    m_nXPermille = m_stRect.v_X;
    m_nYPermille = m_stRect.v_Y;
    m_bHide = m_stRect.v_Hide;
}

qv_overlay_info::~qv_overlay_info() = default;

t_media_spss_rect* qv_overlay_info::GetConfig(unsigned width, unsigned height) {
    // A bad position is drawn on every frame: its line comes at most once per second.
    if (!position_to_pixels(m_nXPermille, width, 60, m_stRect.v_X)) {
        QV_LOG_LIMITED(QV_LOG_LEVEL_ERROR, "GetConfig", "t_media_spss_rect invalid param v_X %d", m_nXPermille);
    }
    if (!position_to_pixels(m_nYPermille, height, 12, m_stRect.v_Y)) {
        QV_LOG_LIMITED(QV_LOG_LEVEL_ERROR, "GetConfig", "t_media_spss_rect invalid param v_Y %d", m_nYPermille);
    }
    return &m_stRect;
}

const std::wstring& qv_overlay_info::GetWString(unsigned long long timeStamp, unsigned sequence) {
    if (m_spTime) {
        m_spTime->GetTimeStr(m_strTime, timeStamp, sequence);
        decode_utf8(m_strTime, m_wstrText);  // reuses the text's storage frame after frame
    }
    return m_wstrText;
}

void qv_overlay_info::Update(const t_media_spss_update* update) {
    m_stRect.v_Text = update->v_Text;
    m_stRect.v_Points = update->v_Points;
    if (m_spTime) {
        if (m_nFps != m_spTime->GetFps()) m_spTime->SetFps(m_nFps);
        m_spTime->SetBaseTime(m_stRect.v_Text);
    } else {
        m_wstrText = utf8_to_wstring(m_stRect.v_Text);
    }
    m_bHide = update->v_Hide;
}

}  // namespace media
}  // namespace qv
