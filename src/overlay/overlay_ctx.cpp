// The on-screen-display component.
#include <qv/media/qv_overlay.h>

#include <algorithm>
#include <cstdint>

namespace qv {
namespace media {

namespace {

// The contrast memory is emptied once it holds more choices than this.
constexpr std::size_t kMaxLumaChoices = 500;

// Lines and rectangles are drawn with chroma in this order whatever the frame's format.
constexpr e_image_frame_format kShapeFormat = IMAGE_FRAME_FORMAT_NV21;

}  // namespace

qv_overlay_ctx::qv_overlay_ctx(std::shared_ptr<qv_asio_param_base> param, int id, int channel)
    : qv_media_dev_base(param, id, channel),
      m_spConfig(std::dynamic_pointer_cast<qv_overlay_config>(param)) {}

qv_overlay_ctx::~qv_overlay_ctx() {
    Close(false);
    for (auto& region : m_vecRegions) region.reset();  // first to last
    m_vecRegions.clear();
    m_spConfig.reset();
    m_mapLumaChoice.clear();
}

unsigned qv_overlay_ctx::GetFontSize() const { return m_spConfig ? m_spConfig->m_nFontSize : 0; }

int qv_overlay_ctx::Open() {
    if (!m_spConfig) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "no overlay configuration");
        return 0;
    }
    (void)init(m_spConfig->m_nFontSize);
    return 1;
}

int qv_overlay_ctx::init(unsigned fontSize) { return FT_init(fontSize) == 0 ? 1 : 0; }

int qv_overlay_ctx::Close(bool) { return 1; }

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
        m_vecRegions.clear();
        for (t_media_spss_rect& record : records) {
            m_vecRegions.push_back(std::make_shared<qv_overlay_info>(&record, m_spConfig->m_nFps));
        }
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
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "WriteFrame", "frame without %s",
                  frame.m_spInfo ? "payload" : "record");
        return false;
    }
    const t_media_frame_info& info = *frame.m_spInfo;
    const qv_frame& payload = *frame.m_spFrame;
    if (info.v_Width == 0 || info.v_Height == 0 || (info.v_Width & 1u) != 0 ||
        (info.v_Height & 1u) != 0) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "WriteFrame", "invalid frame size %ux%u", info.v_Width,
                  info.v_Height);
        return false;
    }
    // The valid bytes of the payload, never more than it has allocated.
    const uint64_t held = std::min(payload.m_nLength, payload.m_nSize);
    const uint64_t needed = static_cast<uint64_t>(info.v_Width) * info.v_Height * 3 / 2;
    if (held < needed) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "WriteFrame", "frame %ux%u needs %llu bytes, payload holds %llu",
                  info.v_Width, info.v_Height, static_cast<unsigned long long>(needed),
                  static_cast<unsigned long long>(held));
        return false;
    }
    pic.data = payload.m_spBuffer.get();
    pic.width = info.v_Width;
    pic.height = info.v_Height;
    pic.timeStamp = info.v_TimeStamp;
    pic.sequence = info.v_Sequence;
    pic.format = static_cast<e_image_frame_format>(info.v_FrameFormat);
    return true;
}

void qv_overlay_ctx::DrawShapes(const picture& pic, const t_media_spss_rect& r) {
    const std::vector<t_media_spss_point>& points = r.v_Points;
    if (points.empty() || points.size() % 2 != 0) return;
    const int width = static_cast<int>(pic.width);
    const int height = static_cast<int>(pic.height);
    const auto draw = r.v_Type == SPSS_TYPE_RECTANGLES ? &qv_overlay_draw::DrawRectangleFunc
                                                       : &qv_overlay_draw::DrawlineFunc;
    for (std::size_t k = 0; k + 1 < points.size(); k += 2) {
        (void)draw(pic.data, kShapeFormat, width, height, points[k], points[k + 1], r.v_Color);
    }
}

int qv_overlay_ctx::DrawRegions(const picture& pic) {
    bool lastText = false;
    for (const auto& region : m_vecRegions) {
        if (!region->IsShow()) continue;
        const t_media_spss_rect& r = *region->GetConfig(pic.width, pic.height);
        if (r.v_Type == SPSS_TYPE_RECTANGLES || r.v_Type == SPSS_TYPE_LINES) {
            DrawShapes(pic, r);
            continue;
        }
        const std::wstring& text = region->GetWString(pic.timeStamp, pic.sequence);
        lastText = overlay_string(pic.data, pic.width, pic.height, r, text, *region->Getyuv(),
                                  pic.format);
    }
    return lastText ? 0 : -1;
}

int qv_overlay_ctx::WriteFrame(std::shared_ptr<qv_media_frame> frame) {
    int result = -1;
    if (frame && m_FT_init.load()) {
        if (m_mapLumaChoice.size() > kMaxLumaChoices) m_mapLumaChoice.clear();
        picture pic{};
        if (TakePicture(*frame, pic) && !m_vecRegions.empty()) result = DrawRegions(pic);
    }
    ReportGlyphFailures();
    return result;
}

bool qv_overlay_ctx::overlay_string(unsigned char* buffer, unsigned width, unsigned height,
                                    const t_media_spss_rect& rect, const std::wstring& text,
                                    font_yuv_color_s colour, const e_image_frame_format& format) {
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
    bool result = false;
    for (wchar_t c : text) {
        if (penX >= static_cast<int64_t>(width) || penY >= static_cast<int64_t>(height)) break;
        result = overlay_char(buffer, width, height, static_cast<unsigned>(c), &penX, &penY, format,
                              colour);
        if (!result) return false;
    }
    return result;
}

}  // namespace media
}  // namespace qv
