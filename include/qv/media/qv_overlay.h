// SPDX-License-Identifier: MIT
// The on-screen-display component: draws static texts, clock texts, rectangle outlines and lines
// into the host's NV12 frames, in place.
//
// Threads:
//  - The host calls every operation. Ioctl and WriteFrame of one component share its regions
//    and its contrast memory without a lock: the host calls them for one component from one
//    thread at a time. WriteFrame draws on the calling thread; nothing is posted to the executor
//    and no callback is made.
//  - Several components may draw at once on different threads. They share only the process-wide
//    FreeType state and glyph cache (qv_font_cache: every lookup under s_FT_lock; the started
//    flag and the failure counters are atomic words). Shaping a smooth-style text also holds
//    s_FT_lock; the shaped texts a component keeps per region are its own, used by the thread
//    that drives it.
//
// Use: construct with a qv_overlay_config (std::make_shared), Open (opens the configured font
// file at the configured size; FreeType starts once per process),
// Ioctl(QV_OVERLAY_IOCTL_SET_REGIONS, &regions) to install the regions,
// Ioctl(QV_OVERLAY_IOCTL_UPDATE_REGION, &update) to change one, WriteFrame(frame) for every
// frame, Close. Components of one process may use different sizes and font files; glyphs are
// cached per face.
//
// Frames: the payload holds an NV12 or NV21 picture of v_Width x v_Height (both even and
// non-zero). The record's v_FormatParam[0] is the luma row stride in bytes, v_FormatParam[1] the
// chroma row stride and v_FormatParam[2] the chroma plane's byte offset in the payload; each 0
// means the packed layout (stride = width, chroma stride = luma stride, chroma right after the
// luma plane). WriteFrame refuses (-1, logged at most once per second, nothing drawn) a frame
// whose strides are smaller than the width, whose chroma plane overlaps the luma plane, or whose
// planes do not fit the payload's valid bytes. Padding bytes are never read or written. Text
// positions, region records and point lists cannot make it read or write outside the picture.
#pragma once

#include <qv/media/qv_export.h>

#include <qv/media/qv_media_dev_base.h>
#include <qv/media/qv_nv12.h>
#include <qv/media/qv_overlay_config.h>

#include <memory>
#include <string>
#include <vector>

namespace qv {
namespace media {
namespace detail {
class refusal_limit;
}

namespace detail {
struct shape_cache;
}

// Commands of qv_overlay_ctx::Ioctl.
constexpr long QV_OVERLAY_IOCTL_SET_REGIONS = 0;    // arg: std::vector<t_media_spss_rect>*
constexpr long QV_OVERLAY_IOCTL_UPDATE_REGION = 1;  // arg: t_media_spss_update*

class QV_MEDIA_API qv_overlay_ctx : public qv_media_dev_base, public qv_overlay_draw {
public:
    // The parameter object should be a qv_overlay_config; with any other the component refuses
    // Open and Ioctl command 0 (logged) and so never draws.
    qv_overlay_ctx(std::shared_ptr<qv_asio_param_base> param, int id, int channel);
    ~qv_overlay_ctx() override;

    // Opens the configured font file at the configured size (FreeType starts once per process).
    // Returns 1, or 0 (logged) without a qv_overlay_config, for a font size of 0 or above 512, or
    // a font file that is missing, unreadable or not a font. After a failed Open the component
    // draws nothing (whatever font other components opened) until an Open succeeds; Open after
    // Close opens it again.
    int Open() override;
    // 1 when FreeType is started, else 0.
    int init(unsigned fontSize);
    // Lets the component's font go: WriteFrame draws nothing until the next Open. Regions stay.
    // Returns 1.
    int Close(bool bForce) override;
    // Not supported: log and return -1.
    int Start() override;
    int Stop() override;
    int Config(std::shared_ptr<qv_media_cfg_base> cfg) override;

    // 0: `arg` is a std::vector<t_media_spss_rect>*; replaces every region by one built from each
    //    record, in order. The new list is built whole before it replaces the old one: invalid
    //    UTF-8 throws std::range_error out of Ioctl and leaves the old list as it was. Returns 0.
    // 1: `arg` is a t_media_spss_update*; updates region v_Index. Returns 0, or -1 when the index
    //    is out of range (invalid UTF-8 throws as above).
    // Other commands, and a null `arg`, return -1.
    int Ioctl(long cmd, void* arg) override;

    // Draws every visible region, in list order, into the frame's picture. Returns 0 when the
    // last text region drawn succeeded, else -1 (not opened, the last Open failed, closed, no
    // frame, FreeType not started, a refused frame, no regions, or only rectangles and lines
    // drawn; the first three log a rate-limited line). Reports glyph failures at most every 11 s.
    // Lines and rectangles take their colour word as 0x00YYVVUU (bits 8-15 Cr, 0-7 Cb) and come
    // out in that colour on NV12 and NV21 frames alike.
    int WriteFrame(std::shared_ptr<qv_media_frame> frame) override;

    // Draws one line of text with its pen at (rect.v_X, rect.v_Y) (negative: from the right or
    // bottom edge). Returns the last overlay_char result, false when no character was tried.
    bool overlay_string(unsigned char* buffer, unsigned width, unsigned height,
                        const t_media_spss_rect& rect, const std::wstring& text,
                        font_yuv_color_s colour, const e_image_frame_format& format);
    // The same on a padded picture, in the region's style (rect.v_Style; tabular digits for
    // clock regions). The smooth style shapes the text: bidirectional order (FriBidi), HarfBuzz's
    // glyphs and positions, the fallback fonts of qv_overlay_config::m_vecFallbackFontFiles and
    // their colour glyphs. False also when a code point no font holds was left out or a text of
    // more than 512 code points was cut.
    bool overlay_string(const image_info_s& pic, const t_media_spss_rect& rect,
                        const std::wstring& text, font_yuv_color_s colour,
                        const e_image_frame_format& format);

    // The installed regions, for the host's inspection.
    const std::vector<std::shared_ptr<qv_overlay_info>>& GetRegions() const { return m_vecRegions; }
    // The number of remembered contrast choices.
    std::size_t GetLumaChoiceCount() const { return m_mapLumaChoice.size(); }

protected:
    unsigned GetFontSize() const override;

private:
    // The checked picture of one frame.
    struct picture {
        image_info_s image;
        unsigned long long timeStamp;
        unsigned sequence;
        e_image_frame_format format;
    };
    bool TakePicture(const qv_media_frame& frame, picture& pic);
    int DrawRegions(const picture& pic);
    void DrawShapes(const picture& pic, const t_media_spss_rect& r);

    std::shared_ptr<qv_overlay_config> m_spConfig;  // the parameter object, empty if of another class
    std::vector<std::shared_ptr<qv_overlay_info>> m_vecRegions;  // drawing order; Ioctl 1 indexes it
    // The glyphs of the frame being drawn, held so that the cache keeps them (WriteFrame only;
    // emptied at its end, its storage kept).
    std::vector<std::shared_ptr<FontCacheItem>> m_vecFrameGlyphs;
    // m_mapLumaChoice (contrast memory) and m_spFace (set by Open) come from qv_overlay_draw.
    // The faces of the smooth style, set by Open: the primary face (m_spFace), then the fallback
    // faces that opened, in the configuration's order.
    std::vector<std::shared_ptr<qv_font_face>> m_vecFaces;
    // The shaped texts of the smooth style, one per region (a text is shaped again only when it
    // changes), and one for overlay_string calls outside WriteFrame.
    std::shared_ptr<detail::shape_cache> m_spShapes;

    // Whether WriteFrame draws: only after a successful Open, until Close or a failed Open
    // (0 never opened, 1 open, 2 Open failed, 3 closed). The host's thread of this component.
    int m_nOpenState = 0;
    std::unique_ptr<detail::refusal_limit> m_upRefusals;  // set at construction
};

}  // namespace media
}  // namespace qv
