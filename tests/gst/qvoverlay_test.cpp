// SPDX-License-Identifier: MIT
// qvoverlay under GstHarness and in pipelines: caps, padded frames with GstVideoMeta, the bytes
// against the library's own WriteFrame, live property changes, the clock, refused values and a
// missing font.
#include "gst_test_env.h"
#include "qv_overlay_text.h"

#include <gst/check/gstharness.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <qv/media/qv_overlay.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qv::media;

const char* const kFont = QV_TEST_FONT_FILE;

// A packed NV12/NV21 picture the test computes: a luma ramp and a chroma pattern.
struct picture {
    // Tests that only need the dimensions, for example to build caps, may leave the bytes empty.
    unsigned width, height;
    std::vector<uint8_t> bytes;  // width x height luma, then height / 2 rows of width chroma bytes
};

picture make_picture(unsigned width, unsigned height) {
    // For 640 x 480 this is 307200 luma bytes and 153600 chroma bytes. Rows follow each other
    // without padding.
    picture p{width, height, std::vector<uint8_t>(width * height + width * (height / 2))};
    // The luma values run from 16 to 215 and change along both axes, so a row or column shift
    // shows up in a byte comparison.
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) p.bytes[y * width + x] = static_cast<uint8_t>(16 + (x * 3 + y * 2) % 200);
    // Even and odd chroma bytes follow different patterns: the even ones fall with x from 160, the
    // odd ones rise with y from 100. Swapping the two components therefore changes the picture.
    for (unsigned y = 0; y < height / 2; ++y)
        for (unsigned x = 0; x < width; ++x)
            p.bytes[width * height + y * width + x] = static_cast<uint8_t>(x % 2 ? 100 + y % 50 : 160 - x % 40);
    return p;
}

// What the element should install for a left/top text at (xpad, ypad).
t_media_spss_rect region(const picture& p, const std::string& text, int xpad, int ypad, uint32_t colour = 0xffffff) {
    t_media_spss_rect r;
    // The library takes positions in thousandths of the picture size and not in pixels, so the
    // padding is converted with the element's own helpers. The expected drawing then has the same
    // rounding as the element's.
    r.v_X = qv::gst::permille_for_pixel(xpad, p.width);
    r.v_Y = qv::gst::permille_for_pixel(ypad, p.height);
    r.v_Text = text;
    r.v_Color = colour;
    return r;
}

// The library's own drawing of the same picture.
std::vector<uint8_t> reference(const picture& p, e_image_frame_format format, const t_media_spss_rect& r,
                               unsigned fontSize = 24) {
    auto config = std::make_shared<qv_overlay_config>(nullptr, fontSize);
    // The font must be the one that overlay_harness sets, or the glyphs could not match byte for
    // byte.
    config->m_strFontFile = kFont;
    auto ctx = std::make_shared<qv_overlay_ctx>(config, 0, 0);
    // Open reports success with 1, while Ioctl and WriteFrame below report it with 0.
    EXPECT_EQ(ctx->Open(), 1);
    std::vector<t_media_spss_rect> regions{r};
    EXPECT_EQ(ctx->Ioctl(QV_OVERLAY_IOCTL_SET_REGIONS, &regions), 0);
    auto frame = std::make_shared<qv_media_frame>();
    frame->m_spFrame = std::make_shared<qv_frame>();
    frame->m_spFrame->Resize(static_cast<unsigned>(p.bytes.size()));
    // The order matters: Resize replaces the array and sets the length to 0, so the bytes are
    // copied after it and the length is stored last.
    std::memcpy(frame->m_spFrame->m_spBuffer.get(), p.bytes.data(), p.bytes.size());
    frame->m_spFrame->m_nLength = static_cast<uint32_t>(p.bytes.size());
    frame->m_spInfo = std::make_shared<t_media_frame_info>();
    frame->m_spInfo->v_Width = p.width;
    frame->m_spInfo->v_Height = p.height;
    frame->m_spInfo->v_FrameFormat = format;
    EXPECT_EQ(ctx->WriteFrame(frame), 0);
    // WriteFrame draws into the frame it is given, so the result is read from that frame. The
    // picture passed in is const and stays available for comparison.
    const uint8_t* data = frame->m_spFrame->m_spBuffer.get();
    return std::vector<uint8_t>(data, data + p.bytes.size());
}

GstBuffer* packed_buffer(const picture& p, GstClockTime pts = 0) {
    // The buffer carries no video meta, so its layout follows from the caps. GStreamer's default
    // NV12 and NV21 layout rounds rows up to 4 bytes and heights to 2, so a packed picture matches
    // it only when the width is a multiple of 4 and the height is even. The test pictures sent
    // this way keep to that; other sizes need a GstVideoInfo layout.
    GstBuffer* b = gst_buffer_new_memdup(p.bytes.data(), p.bytes.size());
    GST_BUFFER_PTS(b) = pts;
    GST_BUFFER_DURATION(b) = 40 * GST_MSECOND;
    return b;
}

std::vector<uint8_t> bytes_of(GstBuffer* b) {
    GstMapInfo map;
    EXPECT_TRUE(gst_buffer_map(b, &map, GST_MAP_READ));
    // The bytes are copied out because the mapped memory may not be used after the unmap.
    std::vector<uint8_t> out(map.data, map.data + map.size);
    gst_buffer_unmap(b, &map);
    return out;
}

std::string caps_for(const picture& p, const char* format) {
    return "video/x-raw,format=" + std::string(format) + ",width=" + std::to_string(p.width) +
           ",height=" + std::to_string(p.height) + ",framerate=25/1";
}

// A harness around a qvoverlay set up with the font and `text` at (25, 25).
struct overlay_harness {
    GstHarness* h = nullptr;
    GstElement* element = nullptr;
    overlay_harness(const picture& p, const char* format, const char* text) {
        // This keeps a reference of its own, so tests can set and read properties through
        // `element` for as long as the object lives.
        element = GST_ELEMENT(gst_object_ref_sink(gst_element_factory_make("qvoverlay", nullptr)));
        g_object_set(element, "font-file", kFont, "text", text, nullptr);
        h = gst_harness_new_with_element(element, "sink", "src");
        gst_harness_set_src_caps_str(h, caps_for(p, format).c_str());
    }
    ~overlay_harness() {
        // The harness is taken down first because it still drives the element; only then does the
        // struct give up its own reference.
        gst_harness_teardown(h);
        gst_object_unref(element);
    }
    std::vector<uint8_t> Push(GstBuffer* in) {
        // The push takes ownership of the input buffer, so callers must not touch or release it
        // afterwards.
        EXPECT_EQ(gst_harness_push(h, in), GST_FLOW_OK);
        GstBuffer* out = gst_harness_pull(h);
        EXPECT_NE(out, nullptr);
        // After a missing buffer an empty vector is returned. The caller's comparison then fails
        // too, and no null pointer is dereferenced.
        if (out == nullptr) return {};
        std::vector<uint8_t> bytes = bytes_of(out);
        gst_buffer_unref(out);
        return bytes;
    }
};

TEST(QvOverlayCaps, AcceptsNv12AndNv21AtAnySizeRefusesOthers) {
    GstElement* element = gst_element_factory_make("qvoverlay", nullptr);
    ASSERT_NE(element, nullptr);
    gst_object_ref_sink(element);
    GstPad* sink = gst_element_get_static_pad(element, "sink");
    struct {
        const char* caps;
        bool accepted;
    } cases[] = {
        {"video/x-raw,format=NV12,width=1280,height=720,framerate=25/1", true},
        {"video/x-raw,format=NV21,width=1920,height=1080,framerate=30/1", true},
        {"video/x-raw,format=NV12,width=321,height=241,framerate=25/1", true},
        {"video/x-raw,format=NV12,width=1,height=1,framerate=25/1", true},
        {"video/x-raw,format=I420,width=640,height=480,framerate=25/1", false},
        {"video/x-raw,format=RGBA,width=640,height=480,framerate=25/1", false},
        {"audio/x-raw,format=S16LE,rate=8000,channels=1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caps);
        GstCaps* caps = gst_caps_from_string(c.caps);
        EXPECT_EQ(static_cast<bool>(gst_pad_query_accept_caps(sink, caps)), c.accepted);
        gst_caps_unref(caps);
    }
    gst_object_unref(sink);
    gst_object_unref(element);

    // Refused at negotiation: the buffer does not flow.
    const picture p = make_picture(64, 48);
    GstElement* e = GST_ELEMENT(gst_object_ref_sink(gst_element_factory_make("qvoverlay", nullptr)));
    g_object_set(e, "font-file", kFont, "text", "x", nullptr);
    GstHarness* h = gst_harness_new_with_element(e, "sink", "src");
    // An I420 picture of 64 x 48 has 4608 bytes, just like the NV12 one in the buffer, so the
    // refusal comes from the caps and not from a wrong buffer size.
    gst_harness_set_src_caps_str(h, "video/x-raw,format=I420,width=64,height=48,framerate=25/1");
    EXPECT_EQ(gst_harness_push(h, packed_buffer(p)), GST_FLOW_NOT_NEGOTIATED);
    gst_harness_teardown(h);
    gst_object_unref(e);
}

TEST(QvOverlayFrames, PackedFrameIsTheLibrarysOwnDrawing) {
    struct {
        unsigned width, height;
        const char* format;
        e_image_frame_format qv;
    } cases[] = {{640, 480, "NV12", IMAGE_FRAME_FORMAT_NV12},
                 {640, 480, "NV21", IMAGE_FRAME_FORMAT_NV21},
                 {1280, 720, "NV12", IMAGE_FRAME_FORMAT_NV12}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.width));
        const picture p = make_picture(c.width, c.height);
        overlay_harness oh(p, c.format, "Door 1 ÅÉ 12:34");
        // The property value has an extra top byte of 0xff, which the region's colour 0x20c040
        // does not have. The remaining three bytes must arrive unchanged.
        g_object_set(oh.element, "color", 0xff20c040u, nullptr);
        const std::vector<uint8_t> out = oh.Push(packed_buffer(p));
        const std::vector<uint8_t> want = reference(p, c.qv, region(p, "Door 1 ÅÉ 12:34", 25, 25, 0x20c040));
        // This guards the next check: if the reference had drawn nothing, an element that also
        // drew nothing would pass.
        EXPECT_NE(want, p.bytes);
        // The vectors are compared inside EXPECT_TRUE so that a failure does not print hundreds of
        // thousands of bytes.
        EXPECT_TRUE(out == want);
    }
}

TEST(QvOverlayFrames, PaddedFrameWithVideoMetaDrawsThePictureAndNeverThePadding) {
    const picture p = make_picture(320, 240);
    // All four values differ from the packed layout, and luma and chroma have different strides.
    // The chroma plane starts at 96 + 384 * 240 + 1000 = 93256, so code that derives it from the
    // luma plane's size draws in the wrong place.
    const unsigned lumaOffset = 96, stride = 384, uvStride = 448, uvOffset = lumaOffset + stride * 240 + 1000;
    // The total is 93256 + 448 * 120 + 64 = 147080 bytes, which leaves 64 bytes behind the last
    // chroma row to catch writes past the end.
    const std::size_t size = uvOffset + uvStride * 120 + 64;
    const uint8_t kPad = 0xA5;
    std::vector<uint8_t> raw(size, kPad);
    // Only the 320 picture bytes of each row are overwritten. The bytes between the rows keep the
    // padding value.
    for (unsigned y = 0; y < 240; ++y) std::memcpy(&raw[lumaOffset + y * stride], &p.bytes[y * 320], 320);
    for (unsigned y = 0; y < 120; ++y)
        std::memcpy(&raw[uvOffset + y * uvStride], &p.bytes[320 * 240 + y * 320], 320);
    GstBuffer* in = gst_buffer_new_memdup(raw.data(), raw.size());
    // Offsets count from the start of the buffer, one entry per plane. The entries for unused
    // planes are zero.
    gsize offsets[GST_VIDEO_MAX_PLANES] = {lumaOffset, uvOffset};
    gint strides[GST_VIDEO_MAX_PLANES] = {static_cast<gint>(stride), static_cast<gint>(uvStride)};
    // The meta describes the real layout and takes precedence over the one that follows from the
    // caps. Without it the element would read the planes from the wrong positions.
    gst_buffer_add_video_meta_full(in, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_NV12, 320, 240, 2, offsets, strides);
    GST_BUFFER_PTS(in) = 0;

    overlay_harness oh(p, "NV12", "Padded 0123");
    const std::vector<uint8_t> out = oh.Push(in);
    ASSERT_EQ(out.size(), size);
    // The reference is drawn on the packed picture, so equality also shows that the drawing does
    // not depend on the strides.
    const std::vector<uint8_t> want = reference(p, IMAGE_FRAME_FORMAT_NV12, region(p, "Padded 0123", 25, 25));
    ASSERT_NE(want, p.bytes);
    // Picture bytes as the library draws the packed picture; every other byte untouched.
    std::vector<uint8_t> expected(size, kPad);
    for (unsigned y = 0; y < 240; ++y) std::memcpy(&expected[lumaOffset + y * stride], &want[y * 320], 320);
    for (unsigned y = 0; y < 120; ++y)
        std::memcpy(&expected[uvOffset + y * uvStride], &want[320 * 240 + y * 320], 320);
    EXPECT_TRUE(out == expected);
}

TEST(QvOverlayFrames, AnnouncesVideoMetaInTheAllocationQuery) {
    const picture p = make_picture(64, 48);
    overlay_harness oh(p, "NV12", "x");
    GstCaps* caps = gst_caps_from_string(caps_for(p, "NV12").c_str());
    // This is the query an upstream element sends before it allocates. Finding the video meta in
    // the answer tells it that it may use its own strides and offsets.
    GstQuery* query = gst_query_new_allocation(caps, TRUE);
    // The peer of the harness's source pad is the element's sink pad, so the query reaches the
    // element as it would from a real source.
    EXPECT_TRUE(gst_pad_peer_query(oh.h->srcpad, query));
    EXPECT_TRUE(gst_query_find_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr));
    gst_query_unref(query);
    gst_caps_unref(caps);
}

TEST(QvOverlayFrames, OddSizesDrawTheEvenPartAndTinyFramesPassUnchanged) {
    struct {
        unsigned width, height;
    } cases[] = {{321, 241}, {1, 1}, {2, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        GstVideoInfo info;
        // GStreamer works out the default layout for the odd size. For 321 x 241 a row takes 324
        // bytes, the luma plane 242 rows and the chroma plane 121, which gives 117612 bytes.
        gst_video_info_set_format(&info, GST_VIDEO_FORMAT_NV12, c.width, c.height);
        // The frame is one uniform grey, so whatever is drawn shows as a difference from the
        // input.
        std::vector<uint8_t> raw(GST_VIDEO_INFO_SIZE(&info), 0x80);
        GstBuffer* in = gst_buffer_new_memdup(raw.data(), raw.size());
        // Only the width and height are needed here, to build the caps, so the bytes stay empty.
        picture p{c.width, c.height, {}};
        overlay_harness oh(p, "NV12", "Odd size text");
        const std::vector<uint8_t> out = oh.Push(in);
        ASSERT_EQ(out.size(), raw.size());
        // A chroma sample pair covers 2 x 2 pixels. A frame with fewer than two columns or rows
        // has no such block to draw on, so it must come back unchanged.
        if (c.width < 2 || c.height < 2) {
            EXPECT_TRUE(out == raw);
        } else {
            EXPECT_FALSE(out == raw);
        }
    }
}

// The box of luma bytes that differ between two packed pictures: {x0, y0, x1, y1} (exclusive).
std::vector<unsigned> changed_box(const picture& p, const std::vector<uint8_t>& out) {
    // The box starts inside out, with the minimum at the far edge and the maximum at 0. The first
    // difference sets all four: a single changed pixel at (5, 7) gives {5, 7, 6, 8}. Without any
    // difference the box stays inverted, and callers have to test for that.
    unsigned x0 = p.width, y0 = p.height, x1 = 0, y1 = 0;
    for (unsigned y = 0; y < p.height; ++y)
        for (unsigned x = 0; x < p.width; ++x)
            if (out[y * p.width + x] != p.bytes[y * p.width + x]) {
                x0 = std::min(x0, x);
                y0 = std::min(y0, y);
                x1 = std::max(x1, x + 1);
                y1 = std::max(y1, y + 1);
            }
    return {x0, y0, x1, y1};
}

TEST(QvOverlayProperties, AlignmentsAndPaddingPlaceTheText) {
    const picture p = make_picture(640, 480);
    struct {
        const char* halign;
        const char* valign;
        int xpad, ypad, deltax, deltay;
        const char* style;
    } cases[] = {
        {"left", "top", 25, 25, 0, 0, "default"},     {"right", "bottom", 25, 25, 0, 0, "default"},
        {"right", "bottom", 0, 0, 0, 0, "smooth"},    {"center", "center", 25, 25, 0, 0, "default"},
        {"left", "top", 40, 30, 100, 50, "smooth"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.halign) + " " + c.valign + " " + c.style);
        overlay_harness oh(p, "NV12", "Gate 7 open");
        // The enumerated properties are set by their nicknames, the same strings a gst-launch line
        // would use.
        gst_util_set_object_arg(G_OBJECT(oh.element), "halignment", c.halign);
        gst_util_set_object_arg(G_OBJECT(oh.element), "valignment", c.valign);
        gst_util_set_object_arg(G_OBJECT(oh.element), "style", c.style);
        g_object_set(oh.element, "xpad", c.xpad, "ypad", c.ypad, "deltax", c.deltax, "deltay", c.deltay,
                     "draw-outline", TRUE, nullptr);
        const std::vector<unsigned> box = changed_box(p, oh.Push(packed_buffer(p)));
        // This fails when nothing was drawn, because the box is then still inverted and the sizes
        // below would be negative.
        ASSERT_LT(box[0], box[2]);
        const int width = static_cast<int>(box[2] - box[0]), height = static_cast<int>(box[3] - box[1]);
        // The text's ink sits where the alignment puts it, within a few pixels (glyph side
        // bearings and the per-mille grid of the overlay's positions).
        int wantX = 0, wantY = 0;
        if (std::string(c.halign) == "left") wantX = c.xpad + c.deltax;
        // The expected left edge is worked out from the measured width of the drawn text, so no
        // font metrics are needed. With 25 pixels of padding and a text 150 pixels wide it is 640
        // - 25 - 150 = 465. The deltas are left out here because the right and bottom cases have
        // them at 0.
        if (std::string(c.halign) == "right") wantX = 640 - c.xpad - width;
        if (std::string(c.halign) == "center") wantX = (640 - width) / 2;
        if (std::string(c.valign) == "top") wantY = c.ypad + c.deltay;
        if (std::string(c.valign) == "bottom") wantY = 480 - c.ypad - height;
        if (std::string(c.valign) == "center") wantY = (480 - height) / 2;
        // One thousandth of 640 is 0.64 pixels, so most of this allowance is for the space the
        // font leaves around its glyphs. The vertical limit is wider because the drawn height
        // depends on which letters occur.
        EXPECT_NEAR(static_cast<int>(box[0]), wantX, 6);
        EXPECT_NEAR(static_cast<int>(box[1]), wantY, 8);
        EXPECT_LE(box[2], 640u);
        EXPECT_LE(box[3], 480u);
    }
}

TEST(QvOverlayProperties, ChangesWhilePlayingShowOnTheNextFrame) {
    const picture p = make_picture(640, 480);
    // One harness serves the whole test, so each step also shows that the settings it does not
    // touch are still in force.
    overlay_harness oh(p, "NV12", "first");
    EXPECT_TRUE(oh.Push(packed_buffer(p)) == reference(p, IMAGE_FRAME_FORMAT_NV12, region(p, "first", 25, 25)));

    g_object_set(oh.element, "text", "second", "xpad", 200, "ypad", 100, nullptr);
    EXPECT_TRUE(oh.Push(packed_buffer(p)) == reference(p, IMAGE_FRAME_FORMAT_NV12, region(p, "second", 200, 100)));

    // Only the size changes. The text and position of the previous step must survive the change of
    // font size, as the reference with 40 in place of its default 24 shows.
    g_object_set(oh.element, "font-size", 40u, nullptr);
    EXPECT_TRUE(oh.Push(packed_buffer(p)) ==
                reference(p, IMAGE_FRAME_FORMAT_NV12, region(p, "second", 200, 100), 40));

    g_object_set(oh.element, "text", "", nullptr);
    EXPECT_TRUE(oh.Push(packed_buffer(p)) == p.bytes);
}

TEST(QvOverlayProperties, OutOfRangeValuesAreRefusedAndTheOldValueKept) {
    GstElement* e = GST_ELEMENT(gst_object_ref_sink(gst_element_factory_make("qvoverlay", nullptr)));
    g_object_set(e, "font-size", 30u, "edge-width", 2u, "text", "kept", nullptr);
    // GLib refuses values outside a property's range with a warning and keeps the old one.
    g_object_set(e, "font-size", 0u, nullptr);
    g_object_set(e, "font-size", 513u, nullptr);
    g_object_set(e, "edge-width", 3u, nullptr);
    // GLib has no range to check on a string property, so this refusal has to come from the
    // element itself.
    g_object_set(e, "text", "\xff\xfe not UTF-8", nullptr);
    guint size = 0, edge = 0;
    gchar* text = nullptr;
    // The string returned is a copy that belongs to the caller, so it is freed below.
    g_object_get(e, "font-size", &size, "edge-width", &edge, "text", &text, nullptr);
    EXPECT_EQ(size, 30u);
    EXPECT_EQ(edge, 2u);
    EXPECT_STREQ(text, "kept");
    g_free(text);
    gst_object_unref(e);
}

TEST(QvOverlayProperties, ChangesFromAnotherThreadWhileFramesFlow) {
    const picture p = make_picture(320, 240);
    overlay_harness oh(p, "NV12", "a");
    std::atomic<bool> stop{false};
    std::thread setter([&] {
        unsigned i = 0;
        // The loop changes properties without a pause, so that changes fall between frames as well
        // as into the middle of one.
        while (!stop.load()) {
            const std::string text = "text " + std::to_string(i);
            // GLib applies the listed properties one after the other, so a frame may see the new
            // text with the old size. That is why the frames drawn meanwhile are not compared with
            // a reference.
            g_object_set(oh.element, "text", text.c_str(), "xpad", static_cast<int>(i % 100), "font-size",
                         16u + i % 20, "style", static_cast<int>(i % 2), nullptr);
            ++i;
        }
    });
    // Push still checks that each of the 60 frames flows and comes out. Only the picture content
    // is left open.
    for (int i = 0; i < 60; ++i) oh.Push(packed_buffer(p, i * 40 * GST_MSECOND));
    stop = true;
    // The join must come before the final settings, or one more round of the setter could
    // overwrite them.
    setter.join();
    // The last settings show on the next frame.
    g_object_set(oh.element, "text", "final", "xpad", 25, "font-size", 24u, "style", 0, nullptr);
    // The vertical padding was never changed, so it still has its initial 25. The other properties
    // that the thread varied were set again just above.
    EXPECT_TRUE(oh.Push(packed_buffer(p)) == reference(p, IMAGE_FRAME_FORMAT_NV12, region(p, "final", 25, 25)));
}

TEST(QvOverlayClock, MillisecondClockChangesEveryFrameByTheBufferTimeStamps) {
    const picture p = make_picture(640, 360);
    overlay_harness oh(p, "NV12", "Cam");
    g_object_set(oh.element, "time-format", "%H:%M:%S.%L", "time-source", 1 /* running-time */, nullptr);
    std::vector<uint8_t> previous;
    // 30 fps time stamps: every frame shows another millisecond value.
    for (int i = 0; i < 8; ++i) {
        // The stamps begin at one hour, which gives the fixed part 01:00:00. The frames then
        // follow at thirtieths of a second: frame 1 is 33333333 ns later and frame 2 is 66666666
        // ns later.
        const GstClockTime pts = 3600 * GST_SECOND + i * GST_SECOND / 30;
        char expect[32];
        // The division drops the fraction, as the element must do too: the frames show 000, 033,
        // 066, 100 and so on up to 233.
        const unsigned ms = static_cast<unsigned>((pts / GST_MSECOND) % 1000);
        std::snprintf(expect, sizeof expect, "Cam 01:00:00.%03u", ms);
        SCOPED_TRACE(expect);
        const std::vector<uint8_t> out = oh.Push(packed_buffer(p, pts));
        EXPECT_TRUE(out == reference(p, IMAGE_FRAME_FORMAT_NV12, region(p, expect, 25, 25)));
        // For the first frame the previous picture is empty and the check passes trivially. From
        // the second on it catches a text that is drawn once and then reused.
        EXPECT_FALSE(out == previous);
        previous = out;
    }
}

TEST(QvOverlayClock, WallClockFollowsTheBufferTimeStampsOnThePipelineClock) {
    const picture p = make_picture(320, 240);
    overlay_harness oh(p, "NV12", "");
    gst_harness_use_testclock(oh.h);  // the pipeline clock stands at 0, the base time is 0
    // The format %s gives seconds since the epoch, so the expected text does not depend on the
    // time zone of the machine.
    g_object_set(oh.element, "time-format", "%s", nullptr);  // the default source: wall clock
    // The time is read before the frames are pushed, so the displayed second can only be this one
    // or a later one. The comparison below therefore searches forward only.
    const int64_t now = g_get_real_time() / 1000000;
    const std::vector<uint8_t> first = oh.Push(packed_buffer(p, 0));
    // The clock is a test clock that stands still, so the 100 s exist only in the time stamp and
    // the test does not wait for them.
    const std::vector<uint8_t> later = oh.Push(packed_buffer(p, 100 * GST_SECOND));
    // Each frame shows the local time at its own moment on the pipeline clock (within the
    // second or two this test may take).
    auto shows = [&](const std::vector<uint8_t>& out, int64_t seconds) {
        // The glyphs cannot be read back as text, so each candidate second is drawn as a reference
        // and compared with the frame.
        for (int64_t d = 0; d <= 2; ++d) {
            if (out == reference(p, IMAGE_FRAME_FORMAT_NV12, region(p, std::to_string(seconds + d), 25, 25))) return true;
        }
        return false;
    };
    EXPECT_TRUE(shows(first, now));
    EXPECT_TRUE(shows(later, now + 100));
}

TEST(QvOverlayClock, FormatTable) {
    struct {
        const char* format;
        int64_t us;
        const char* text;
    } cases[] = {
        {"%H:%M:%S.%L", 0, "00:00:00.000"},
        {"%H:%M:%S.%L", 3723004999, "01:02:03.004"},
        {"%L ms", 999999, "999 ms"},
        {"100%% %S", 5000000, "100% 05"},
        {"%Y-%m-%d", 86400LL * 1000000 * 365, "1971-01-01"},
        {"", 1000, ""},
    };
    // The string is shared by the cases and not cleared between them, so format_clock has to
    // replace its content and not append to it.
    std::string out;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        // Times are microseconds since the epoch, and with false as the third argument the results
        // are in UTC. 3723004999 is 3723 s, or 01:02:03, plus 4999 us, which is cut to 004 ms. In
        // the same way 999999 us gives 999 and does not round up to a full second.
        qv::gst::format_clock(c.format, c.us, false, out);
        EXPECT_EQ(out, c.text);
    }
}

TEST(QvOverlayLayout, PerMilleLandsNearTheWantedPixelAndIsAlwaysDrawn) {
    // The sizes start at 2 because std::clamp below needs its lower bound not to exceed the upper
    // one, and with a size of 1 the bounds would be 1 and 0.
    for (unsigned size : {2u, 3u, 64u, 321u, 640u, 720u, 1080u, 1920u, 4096u}) {
        for (int64_t px : {int64_t(0), int64_t(1), int64_t(25), int64_t(size / 2), int64_t(size) - 1,
                           int64_t(size) + 10}) {
            SCOPED_TRACE(std::to_string(size) + " " + std::to_string(px));
            const int32_t p = qv::gst::permille_for_pixel(px, size);
            EXPECT_NE(p, 1);
            EXPECT_GE(p, -1000);
            EXPECT_LE(p, 1000);
            const int64_t x = qv::gst::pixel_for_permille(p, size);
            // The last pixel offered lies 10 beyond the picture and the first is 0. Both are moved
            // to the nearest position from 1 to size - 1 before the comparison, because the result
            // has to land inside the picture.
            const int64_t wanted = std::clamp<int64_t>(px, 1, size - 1);
            EXPECT_GE(x, 1);
            // The integer division lets the limit grow with the grid: 1 pixel up to a size of 720,
            // 2 for 1080 and 1920, and 5 for 4096, where one thousandth is about 4.1 pixels.
            EXPECT_LE(std::llabs(x - wanted), static_cast<int64_t>(size / 1000 + 1));
        }
    }
}

TEST(QvOverlayPipelines, HeadlessPipelinesRunToTheEnd) {
    const std::string font = std::string("font-file=") + kFont;
    const std::string lines[] = {
        "videotestsrc num-buffers=20 ! video/x-raw,format=NV12,width=1280,height=720 ! qvoverlay text=Camera "
        "time-format=%H:%M:%S.%L time-source=running-time " + font + " ! fakesink",
        "videotestsrc num-buffers=10 ! video/x-raw,format=NV21,width=321,height=241 ! qvoverlay text=odd "
        "halignment=right valignment=bottom style=smooth draw-outline=true " + font + " ! fakesink",
        "videotestsrc num-buffers=10 ! video/x-raw,format=NV12,width=640,height=480 ! qvoverlay text=first " + font +
            " ! qvoverlay text=second valignment=center halignment=center auto-contrast=true " + font + " ! fakesink",
    };
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        // An empty result means the end of the stream was reached. run_pipeline also reports
        // warnings by default, so a pipeline that merely warns fails here.
        EXPECT_EQ(qv_gst_test::run_pipeline(line), "");
    }
}

TEST(QvOverlayPipelines, MissingFontFailsTheStateChangeWithAnErrorOnTheBus) {
    // The start fails here, yet the result carries the element's own message, because run_pipeline
    // reads the bus even after a failed state change.
    const std::string r = qv_gst_test::run_pipeline(
        "videotestsrc num-buffers=5 ! video/x-raw,format=NV12,width=320,height=240 ! "
        "qvoverlay text=x font-file=/nonexistent/font.ttf ! fakesink");
    EXPECT_NE(r.find("error: Could not open font file \"/nonexistent/font.ttf\""), std::string::npos) << r;

    GstElement* pipeline = gst_parse_launch(
        "videotestsrc ! video/x-raw,format=NV12,width=320,height=240 ! qvoverlay font-file=/nonexistent/font.ttf ! "
        "fakesink",
        nullptr);
    ASSERT_NE(pipeline, nullptr);
    // The second pipeline checks the return value that run_pipeline hides. The change must fail at
    // once on the way to PAUSED, not later when frames flow.
    EXPECT_EQ(gst_element_set_state(pipeline, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
    // A failed change can leave some elements in a higher state, so the pipeline is set to NULL
    // before it is released.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
}

TEST(QvOverlayPipelines, MissingFontWhilePlayingWarnsAndKeepsTheOldFont) {
    const picture p = make_picture(320, 240);
    overlay_harness oh(p, "NV12", "still drawn");
    GstBus* bus = gst_bus_new();
    // A harness alone does not show the element's messages to the test, so a bus is attached
    // before the font is changed.
    gst_element_set_bus(oh.element, bus);
    g_object_set(oh.element, "font-file", "/nonexistent/font.ttf", nullptr);
    // The harness is already running with a working font. A frame pushed after the failed change
    // must still be drawn, and with that font.
    EXPECT_TRUE(oh.Push(packed_buffer(p)) == reference(p, IMAGE_FRAME_FORMAT_NV12, region(p, "still drawn", 25, 25)));
    // This call does not wait, so the warning must have been posted by the time Push has returned.
    GstMessage* msg = gst_bus_pop_filtered(bus, GST_MESSAGE_WARNING);
    ASSERT_NE(msg, nullptr);
    GError* e = nullptr;
    gst_message_parse_warning(msg, &e, nullptr);
    EXPECT_NE(std::string(e->message).find("/nonexistent/font.ttf"), std::string::npos);
    g_error_free(e);
    gst_message_unref(msg);
    gchar* file = nullptr;
    // The property reports the font still in use and not the path that was refused.
    g_object_get(oh.element, "font-file", &file, nullptr);
    EXPECT_STREQ(file, kFont);
    g_free(file);
    gst_element_set_bus(oh.element, nullptr);
    gst_object_unref(bus);
}

}  // namespace
