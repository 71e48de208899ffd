// SPDX-License-Identifier: MIT
// What the host tells the overlay: its parameter object, the region records it installs and
// updates, and the region object the overlay component builds from each record.
//
// Threads: none of these types has a lock. The host fills the records on its own thread and
// hands them to the overlay component's Ioctl, which copies them; the regions are then used only
// on the thread that drives that component (Ioctl and WriteFrame, one thread at a time). The
// component reads its qv_overlay_config on that thread; the host must not change it meanwhile.
#pragma once

#include <qv/media/qv_export.h>

#include <qv/media/qv_frame.h>
#include <qv/media/qv_overlay_types.h>
#include <qv/media/qv_time_ctx.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qv {
namespace media {

// Parameter object of the overlay component.
class QV_MEDIA_API qv_overlay_config : public qv_asio_media_mgr_param {
public:
    qv_overlay_config(std::shared_ptr<qv_executor> executor, unsigned fontSize);
    qv_overlay_config(std::shared_ptr<qv_executor> executor, unsigned fontSize, unsigned fps);
    ~qv_overlay_config() override;

    uint32_t m_nFontSize;  // pixels (1 to 512): the size this component's glyphs are drawn at
    uint32_t m_nFps;       // video frame rate handed to every region (clocks accept 5 to 30)
    // The font file this component draws with (face index 0); empty: the process default
    // (qv_font_cache::SetDefaultFontFile, else the library's configured QV_FONT_FILE). Read by
    // Open: a file that is missing, unreadable or not a font makes Open fail.
    std::string m_strFontFile;
    // Fonts the smooth text style falls back on, in order: a code point that the font above
    // lacks is drawn from the first of these that has it (a colour emoji font among them draws
    // its glyphs in colour, scaled to m_nFontSize). Read by Open, opened at m_nFontSize; a file
    // that is missing, unreadable or not a font is skipped (logged) and Open still succeeds.
    // The classic style draws from the font above only.
    std::vector<std::string> m_vecFallbackFontFiles;
};

// Region kinds (t_media_spss_rect::v_Type); any other value is a static text.
enum : int32_t {
    SPSS_TYPE_CLOCK = 1,        // time text, whole seconds
    SPSS_TYPE_CLOCK_MS = 2,     // time text with milliseconds
    SPSS_TYPE_RECTANGLES = 3,   // one outline per pair of points
    SPSS_TYPE_LINES = 4,        // one line per pair of points
};

// Colour word meaning automatic black-or-white contrast for a text region.
constexpr uint32_t SPSS_COLOR_AUTO = 0xFFFFFFFFu;

// One region as the host describes it.
struct t_media_spss_rect {
    int32_t v_X = 0;          // per mille of the width, -1000..1000 (negative: from the right), 1: centre
    int32_t v_Y = 0;          // per mille of the height, -1000..1000 (negative: from the bottom), 1: centre
    uint32_t v_Reserved1 = 0;
    uint32_t v_Reserved2 = 0;
    uint32_t v_Reserved3 = 0;
    int32_t v_Type = 0;       // region kind, see above
    std::string v_Text;       // UTF-8 text, or a clock's base time "YYYY-MM-DD HH:MM:SS" (may be empty)
    bool v_Hide = false;      // not drawn while true
    uint32_t v_Color = 0;     // text: 0x00RRGGBB or SPSS_COLOR_AUTO; lines: a line colour word
    uint32_t v_Reserved4 = 0;
    std::vector<t_media_spss_point> v_Points;  // lines and rectangles: pairs of points, pixels
    // Text style of a text or clock region; left at zero: the classic style, pixel for pixel.
    uint32_t v_Style = 0;      // 0 classic, 1 smooth (e_text_style of qv_nv12.h)
    uint32_t v_Edge = 0;       // smooth style: 0 outline, 1 shadow (e_text_edge)
    uint32_t v_EdgeWidth = 0;  // smooth style: outline or shadow width, 0 to 2 pixels
};

// Argument of the overlay component's Ioctl command 1.
struct t_media_spss_update {
    uint32_t v_Index = 0;  // the region's position in the component's list
    bool v_Hide = false;
    std::string v_Text;    // UTF-8
    std::vector<t_media_spss_point> v_Points;
};

// One region: its position in pixels for a picture size, its visibility, its text (a clock's
// current time) and its text colour.
class QV_MEDIA_API qv_overlay_info {
public:
    // Copies the record. A clock region gets its clock (frame rate `fps`, base time from
    // v_Text when given); another region takes v_Text as its text. Throws std::range_error
    // for text that is not UTF-8.
    qv_overlay_info(t_media_spss_rect* rect, unsigned fps);
    virtual ~qv_overlay_info();

    // Turns the per-mille position into pixels for a width x height picture and returns the
    // record. A position outside -1000..1000 (other than 1) is logged and keeps its last value.
    t_media_spss_rect* GetConfig(unsigned width, unsigned height);
    bool IsShow() { return !m_bHide; }
    font_yuv_color_s* Getyuv() { return &m_stYuv; }
    // The text to draw: a clock region's time for this frame, else the region's text. Throws
    // std::range_error when a clock text is not UTF-8.
    const std::wstring& GetWString(unsigned long long timeStamp, unsigned sequence);
    // Replaces text and points, then the hidden flag; a clock takes the text as its base time.
    // Throws std::range_error for text that is not UTF-8 (text and points are then replaced,
    // the hidden flag is not).
    void Update(const t_media_spss_update* update);

    // UTF-8 to one 32-bit character per code point, at most U+10FFFF. Invalid or truncated
    // input throws std::range_error("wstring_convert::from_bytes").
    static std::wstring utf8_to_wstring(const std::string& text);

    const std::shared_ptr<qv_time_ctx>& GetTimeCtx() const { return m_spTime; }

private:
    std::wstring m_wstrText;              // what is drawn: v_Text, or a clock's current time
    t_media_spss_rect m_stRect;           // the record; v_X, v_Y in pixels after GetConfig
    bool m_bHide;                         // hidden
    uint32_t m_nFps;                      // frame rate given at construction
    std::shared_ptr<qv_time_ctx> m_spTime;  // clock regions only
    int32_t m_nXPermille;                 // v_X as given
    int32_t m_nYPermille;                 // v_Y as given
    font_yuv_color_s m_stYuv;             // text colour from v_Color
    std::string m_strTime;                // scratch for the clock text
};

static_assert(sizeof(wchar_t) == 4, "texts hold one 32-bit character per code point");

}  // namespace media
}  // namespace qv
