// SPDX-License-Identifier: MIT
// The video run: 1280x720 NV12 frames at 25 fps from a moving test pattern, a picture-in-picture
// scaled and copied into the corner (nv12_nearest_scale, nv12_overlay_nv12), and the on-screen
// display drawn in place by qv_overlay_ctx: a millisecond clock, a title in Greek and Cyrillic
// with automatic contrast, a line in fixed colour, a rectangle and lines, and a label in the smooth
// text style (anti-aliased, kerned, with an outline). Halfway the second line and the lines change
// through Ioctl command 1. Before the run, the same clock and texts are drawn over the same
// picture in the default and in the smooth style, one above the other, as overlay_styles.png (the
// smooth one's last text in several scripts and an emoji, from fallback fonts).
#include "demo.h"

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <thread>

namespace demo {

using namespace qv::media;

namespace {

using clock_type = std::chrono::steady_clock;

constexpr unsigned kWidth = 1280, kHeight = 720, kFps = 25;
constexpr unsigned kPipWidth = 384, kPipHeight = 216;  // whole groups of 8 rows and columns
constexpr unsigned kPipX = kWidth - kPipWidth - 24, kPipY = 24;
// The summary's limits: drawing the overlay, and scaling and copying the picture-in-picture, each
// take at most a tenth of a frame's time at 25 fps on average.
constexpr double kMaxOverlayMeanUs = 4000.0;
constexpr double kMaxPipMeanUs = 4000.0;
// Pixels the overlay must change in the first frame: its texts, clock and lines are there.
constexpr std::size_t kMinChangedPixels = 1000;

// A camera frame: an NV12 payload of the full picture and its metadata.
class video_frame : public qv_media_frame {
public:
    video_frame(unsigned width, unsigned height) {
        InitSized(width * height * 3 / 2);
        m_spFrame->m_nLength = m_spFrame->m_nSize;
        m_spInfo->v_Width = width;
        m_spInfo->v_Height = height;
        m_spInfo->v_FrameFormat = IMAGE_FRAME_FORMAT_NV12;
    }
    uint8_t* data() { return m_spFrame->m_spBuffer.get(); }
};

// The main camera: a diagonal luma gradient that moves, bright and dark bars that cross it, and
// a slow colour wash.
void draw_pattern(uint8_t* p, unsigned w, unsigned h, unsigned n) {
    for (unsigned y = 0; y < h; ++y) {
        uint8_t* row = p + static_cast<std::size_t>(y) * w;
        for (unsigned x = 0; x < w; ++x) {
            unsigned v = (x * 256 / w + y * 64 / h + n * 3) & 0xFF;
            if (((x + n * 8) / 96) % 5 == 0) v = 255 - v;  // bars moving right
            row[x] = static_cast<uint8_t>(16 + v * 219 / 255);
        }
    }
    uint8_t* chroma = p + static_cast<std::size_t>(w) * h;
    for (unsigned y = 0; y < h / 2; ++y)
        for (unsigned x = 0; x < w; x += 2) {
            chroma[y * w + x] = static_cast<uint8_t>(128 + (static_cast<int>(x * 64 / w) - 32));
            int wave = std::abs(static_cast<int>((y * 2 + n * 4) % (2 * h)) - static_cast<int>(h));  // 0..h, no seam
            chroma[y * w + x + 1] = static_cast<uint8_t>(128 + wave * 64 / static_cast<int>(h) - 32);
        }
}

// A second camera for the picture-in-picture: a checkerboard that drifts down.
void draw_second_camera(uint8_t* p, unsigned w, unsigned h, unsigned n) {
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            p[y * w + x] = (((x / 80) + ((y + n * 6) / 80)) & 1) ? 200 : 40;
    std::memset(p + static_cast<std::size_t>(w) * h, 128, static_cast<std::size_t>(w) * h / 2);
    uint8_t* chroma = p + static_cast<std::size_t>(w) * h;
    for (unsigned y = 0; y < h / 2; ++y)
        for (unsigned x = 0; x < w; x += 2) chroma[y * w + x + 1] = 170;  // reddish
}

std::vector<t_media_spss_rect> make_regions(const std::string& now) {
    std::vector<t_media_spss_rect> regions(6);
    regions[0].v_Type = SPSS_TYPE_CLOCK_MS;  // the clock, from the device's local time
    regions[0].v_X = 30;
    regions[0].v_Y = 40;
    regions[0].v_Text = now;
    regions[0].v_Color = SPSS_COLOR_AUTO;
    regions[1].v_Text = "Κάμερα εισόδου · Камера у входа";  // static title, automatic contrast
    regions[1].v_X = 30;
    regions[1].v_Y = -120;
    regions[1].v_Color = SPSS_COLOR_AUTO;
    regions[2].v_Text = "Channel 1 · 1280x720 · 25 fps";  // fixed colour: yellow
    regions[2].v_X = 30;
    regions[2].v_Y = -60;
    regions[2].v_Color = 0x00FFFF00;
    regions[3].v_Type = SPSS_TYPE_RECTANGLES;  // a frame around the picture-in-picture
    regions[3].v_Points = {{static_cast<int32_t>(kPipX) - 4, static_cast<int32_t>(kPipY) - 4},
                           {static_cast<int32_t>(kPipX + kPipWidth) + 4, static_cast<int32_t>(kPipY + kPipHeight) + 4}};
    regions[3].v_Color = 0x00EB8080;  // white
    regions[4].v_Type = SPSS_TYPE_LINES;  // a detection zone: two lines
    regions[4].v_Points = {{200, 300}, {700, 260}, {700, 260}, {760, 520}};
    regions[4].v_Color = 0x0051F05A;  // red: luma 0x51, Cr 0xF0, Cb 0x5A
    regions[5].v_Text = "Front door · Haustür · Entrée";  // the smooth style: legible on any picture
    regions[5].v_X = 30;
    regions[5].v_Y = 160;
    regions[5].v_Color = 0x00FFFFFF;
    regions[5].v_Style = TEXT_STYLE_SMOOTH;
    regions[5].v_Edge = TEXT_EDGE_OUTLINE;
    regions[5].v_EdgeWidth = 2;
    return regions;
}

// The clock and two texts over the demo's picture, once in the default style and once in the
// smooth style (2 px outline), stacked into one picture and written as overlay_styles.png.
void write_style_pictures(const options& opt, report& rep) {
    constexpr unsigned w = 960, h = 240;
    const std::size_t half = static_cast<std::size_t>(w) * h;
    std::vector<uint8_t> both(half * 2 * 3 / 2);
    for (int smooth = 0; smooth < 2; ++smooth) {
        auto config = std::make_shared<qv_overlay_config>(std::make_shared<qv_executor>(), 32, kFps);
        // The smooth style's third text mixes scripts: fonts for CJK, Devanagari and emoji.
        if (smooth) {
            config->m_vecFallbackFontFiles = {"/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc",
                                              "/usr/share/fonts/truetype/noto/NotoSansDevanagari-Regular.ttf",
                                              "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf"};
        }
        auto osd = std::make_shared<qv_overlay_ctx>(config, 2, 0);
        if (osd->Open() != 1) return;
        std::vector<t_media_spss_rect> regions(3);
        regions[0].v_Type = SPSS_TYPE_CLOCK_MS;
        regions[0].v_Text = "2024-05-01 12:00:00";
        regions[1].v_Text = "Front door camera 01";
        regions[2].v_Text = smooth ? "Entrance 入口 مدخل प्रवेश 🚪" : "Entrance, building A";
        const uint32_t colours[3] = {0x00FFFFFF, 0x00FFFF00, SPSS_COLOR_AUTO};
        for (int i = 0; i < 3; ++i) {
            regions[i].v_X = 120;
            regions[i].v_Y = 60 + 300 * i;
            regions[i].v_Color = colours[i];
            if (smooth) {
                regions[i].v_Style = TEXT_STYLE_SMOOTH;
                regions[i].v_EdgeWidth = 2;
            }
        }
        osd->Ioctl(0, &regions);
        // A whole-second frame sets the clock's second, the next one shows 40 ms more.
        video_frame frame(w, h);
        const uint64_t base = osd->GetRegions()[0]->GetTimeCtx()->GetBaseTickUs();
        for (unsigned sequence = 0; sequence < 2; ++sequence) {
            draw_pattern(frame.data(), w, h, 40);
            frame.m_spInfo->v_TimeStamp = base + 3723000000ull + sequence * 40000ull;
            frame.m_spInfo->v_Sequence = sequence;
            osd->WriteFrame(std::shared_ptr<qv_media_frame>(std::shared_ptr<qv_media_frame>{}, &frame));
        }
        // Luma rows, then chroma rows, of the stacked picture.
        std::memcpy(both.data() + half * smooth, frame.data(), half);
        std::memcpy(both.data() + half * 2 + half / 2 * smooth, frame.data() + half, half / 2);
    }
    const std::string path = opt.outDir + "/overlay_styles.png";
    if (write_nv12_png(path, both.data(), w, h * 2)) rep.wrote(path);
}

// Pixels of `after` that differ from `before`.
std::size_t changed_pixels(const std::vector<uint8_t>& before, const uint8_t* after, std::size_t n) {
    std::size_t c = 0;
    for (std::size_t i = 0; i < n; ++i) c += before[i] != after[i];
    return c;
}

}  // namespace

bool run_video(const options& opt, report& rep) {
    const unsigned frames = static_cast<unsigned>(opt.seconds * kFps);
    const std::size_t pictureBytes = static_cast<std::size_t>(kWidth) * kHeight * 3 / 2;

    // The overlay's parameter object: font size and frame rate (the clock steps per frame).
    auto executor = std::make_shared<qv_executor>();  // the overlay posts nothing; it is required
    auto config = std::make_shared<qv_overlay_config>(executor, /*font size*/ 36, kFps);
    auto osd = std::make_shared<qv_overlay_ctx>(config, /*id*/ 1, /*channel*/ 0);
    osd->Open();  // opens the font at its size (FreeType starts once per process)
    write_style_pictures(opt, rep);

    qv_time_ctx timeCtx(false);
    std::string now;
    timeCtx.GetCurTime(now);  // the device's local time, "YYYY-MM-DD HH:MM:SS"
    std::vector<t_media_spss_rect> regions = make_regions(now);
    osd->Ioctl(0, &regions);
    progress("video: %u frames of %ux%u NV12 at %u fps, clock from %s", frames, kWidth, kHeight, kFps, now.c_str());

    auto frame = std::make_shared<video_frame>(kWidth, kHeight);
    auto second = std::make_shared<video_frame>(kWidth, kHeight);
    std::vector<uint8_t> pip(static_cast<std::size_t>(kPipWidth) * kPipHeight * 3 / 2, 128);
    std::vector<uint8_t> before;
    double osdTotalUs = 0, osdMaxUs = 0, pipTotalUs = 0;
    unsigned drawnOk = 0;
    std::size_t firstChanged = 0;
    const unsigned snapshots[3] = {0, frames / 2, frames - 1};
    auto start = clock_type::now();

    for (unsigned n = 0; n < frames; ++n) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000000ull * n / kFps));
        // The camera delivers a frame: picture, capture time, sequence number.
        draw_pattern(frame->data(), kWidth, kHeight, n);
        frame->m_spInfo->v_TimeStamp = qv::osal::get_tick_us64();
        frame->m_spInfo->v_Sequence = n;

        // Picture-in-picture: the second camera scaled down and copied into the corner.
        draw_second_camera(second->data(), kWidth, kHeight, n);
        auto t0 = clock_type::now();
        nv12_nearest_scale(second->data(), pip.data(), kWidth, kHeight, kPipWidth, kPipHeight);
        image_info_s dst{frame->data(), kWidth, kHeight}, src{pip.data(), kPipWidth, kPipHeight};
        int copied = qv_overlay_draw::nv12_overlay_nv12(&dst, &src, kPipX, kPipY);
        auto t1 = clock_type::now();

        // Halfway the second line and the detection zone change.
        if (n == frames / 2) {
            t_media_spss_update line;
            line.v_Index = 2;
            line.v_Text = "Bewegung erkannt · Движение · Κίνηση";
            osd->Ioctl(1, &line);
            t_media_spss_update zone;
            zone.v_Index = 4;
            zone.v_Points = {{300, 500}, {900, 420}, {900, 420}, {980, 650}};
            osd->Ioctl(1, &zone);
        }
        if (n == 0) before.assign(frame->data(), frame->data() + pictureBytes);

        auto t2 = clock_type::now();
        int drawn = osd->WriteFrame(frame);  // draws in place; done when it returns
        auto t3 = clock_type::now();

        double osdUs = std::chrono::duration<double, std::micro>(t3 - t2).count();
        osdTotalUs += osdUs;
        osdMaxUs = std::max(osdMaxUs, osdUs);
        pipTotalUs += std::chrono::duration<double, std::micro>(t1 - t0).count();
        drawnOk += drawn == 0 && copied == 1;
        if (n == 0) firstChanged = changed_pixels(before, frame->data(), pictureBytes);
        for (unsigned k = 0; k < 3; ++k)
            if (n == snapshots[k]) {
                static const char* names[3] = {"first", "middle", "last"};
                std::string path = opt.outDir + "/frame_" + names[k] + ".png";
                if (write_nv12_png(path, frame->data(), kWidth, kHeight)) rep.wrote(path);
            }
        if ((n + 1) % (kFps * 2) == 0) progress("video: %u of %u frames", n + 1, frames);
    }
    osd->Close(false);

    rep.add("video", "frames drawn (text whole, PiP copied)", fmt("%u of %u", drawnOk, frames), drawnOk == frames);
    rep.add("video", "pixels the overlay changed (frame 0)", fmt("%zu", firstChanged), firstChanged >= kMinChangedPixels);
    rep.add("video", "overlay cost per frame", fmt("%.0f us mean, %.0f us max", osdTotalUs / frames, osdMaxUs),
            osdTotalUs / frames <= kMaxOverlayMeanUs);
    rep.add("video", "PiP scale + copy per frame", fmt("%.0f us mean", pipTotalUs / frames),
            pipTotalUs / frames <= kMaxPipMeanUs);
    return drawnOk == frames;
}

}  // namespace demo
