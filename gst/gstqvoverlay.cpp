// SPDX-License-Identifier: MIT
// qvoverlay: a GstVideoFilter drawing one text line (a static text followed by a clock) into
// NV12/NV21 frames in place through qv_overlay_ctx::WriteFrame. Several qvoverlay elements share
// the library's process-wide glyph cache, so more lines cost no more glyph rendering.
#include "gstqvoverlay.h"

#include "qv_overlay_text.h"

#include <gst/video/video.h>

#include <qv/media/qv_overlay.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

// File-local log category. GST_CAT_DEFAULT below routes the GST_WARNING_OBJECT calls here, and
// gst_qv_overlay_register initialises it before the element can be created.
GST_DEBUG_CATEGORY_STATIC(qv_overlay_debug);
#define GST_CAT_DEFAULT qv_overlay_debug

namespace {

using namespace qv::media;

// The values of these four enums are what the GEnum tables further down register and what the int
// fields of overlay_settings hold, so a new value needs an entry in its table too or the property
// will not accept it.
enum qv_time_source { TIME_SOURCE_WALL_CLOCK = 0, TIME_SOURCE_RUNNING_TIME = 1, TIME_SOURCE_STREAM_TIME = 2 };
enum qv_halign { HALIGN_LEFT = 0, HALIGN_CENTER = 1, HALIGN_RIGHT = 2 };
enum qv_valign { VALIGN_TOP = 0, VALIGN_CENTER = 1, VALIGN_BOTTOM = 2 };
enum qv_style { STYLE_DEFAULT = 0, STYLE_SMOOTH = 1 };

// These defaults serve both the settings record and the property specs in class_init, so that a
// fresh element really holds the values GObject reports as defaults.
constexpr unsigned kDefaultFontSize = 24;
constexpr int kDefaultPad = 25;
constexpr unsigned kDefaultColor = 0xffffffffu;

// Every property, as the application set it.
struct overlay_settings {
    std::string text;
    std::string timeFormat;
    // The enum-valued settings are plain ints because g_value_get_enum and g_value_set_enum work
    // with gint.
    int timeSource = TIME_SOURCE_WALL_CLOCK;
    int halign = HALIGN_LEFT;
    int valign = VALIGN_TOP;
    int xpad = kDefaultPad;
    int ypad = kDefaultPad;
    // The deltas are added after alignment and padding, so they also shift centred text, which
    // ignores xpad and ypad.
    int deltax = 0;
    int deltay = 0;
    std::string fontFile;  // empty: the library's default font file
    unsigned fontSize = kDefaultFontSize;
    int style = STYLE_DEFAULT;
    bool drawOutline = false;
    bool drawShadow = false;
    // Takes effect only in the smooth style with the outline or the shadow switched on; region_for
    // passes 0 otherwise.
    unsigned edgeWidth = 1;
    unsigned color = kDefaultColor;  // 0xAARRGGBB, alpha ignored
    bool autoContrast = false;
};

// Streaming-thread state: the overlay component and what is installed in it.
struct overlay_state {
    // Written by set_property, read by the streaming thread, both under the object lock.
    overlay_settings props;
    // Starts one ahead of curGeneration, so the first take_settings copies the settings even if no
    // property was ever set.
    uint64_t generation = 1;

    // Streaming thread only.
    overlay_settings cur;
    // Generation that cur was copied from; a mismatch with generation means props changed since.
    uint64_t curGeneration = 0;
    // config, ctx, metrics and the openFile/openSize pair are replaced together by open_font, so
    // the face that measures the text is opened from the same file and size as the component that
    // draws it.
    std::shared_ptr<qv_overlay_config> config;
    std::shared_ptr<qv_overlay_ctx> ctx;
    // Kept exactly as configured, so an empty string here stands for the default font file and
    // compares equal to an empty font-file property.
    std::string openFile;  // the font file and size ctx was opened with
    unsigned openSize = 0;
    qv::gst::text_metrics metrics;
    // False means ctx has no region matching installed, and the next install_region must send a
    // full record. It is cleared by a new font, by new caps and by stop.
    bool haveRegion = false;
    t_media_spss_rect installed;  // the region record installed in ctx
    // line, clock and codes are members rather than locals so that their storage is reused from
    // frame to frame.
    std::string line;             // the text drawn: text, then the clock
    std::string clock;
    std::u32string codes;
    // Sized to one element from the start because install_region assigns regions[0] without
    // growing the vector.
    std::vector<t_media_spss_rect> regions = std::vector<t_media_spss_rect>(1);  // the one region
    t_media_spss_update update;
    // Wrapper allocated once in start and refilled for each frame. Its buffer pointer is set only
    // while transform_frame_ip hands the mapped picture to WriteFrame.
    std::shared_ptr<qv_media_frame> frame;
    unsigned sequence = 0;
    // Limits the bus warning to one per element. Neither start nor stop clears it.
    bool warnedSplitPlanes = false;
};

}  // namespace

// GObject allocates this struct as zeroed memory and runs no C++ constructors, so the members that
// need construction live behind a pointer, created in gst_qv_overlay_init and deleted in finalize.
struct _GstQvOverlay {
    GstVideoFilter parent;
    overlay_state* state;
};

// The macro declares gst_qv_overlay_class_init and gst_qv_overlay_init as static functions at file
// scope, which is why both are defined outside the anonymous namespace. It also supplies
// gst_qv_overlay_parent_class, used wherever a method chains up.
G_DEFINE_TYPE(GstQvOverlay, gst_qv_overlay, GST_TYPE_VIDEO_FILTER)

namespace {

// GObject reserves property id 0, so PROP_0 only holds that place and real ids start at 1.
enum {
    PROP_0,
    PROP_TEXT,
    PROP_TIME_FORMAT,
    PROP_TIME_SOURCE,
    PROP_HALIGNMENT,
    PROP_VALIGNMENT,
    PROP_XPAD,
    PROP_YPAD,
    PROP_DELTAX,
    PROP_DELTAY,
    PROP_FONT_FILE,
    PROP_FONT_SIZE,
    PROP_STYLE,
    PROP_DRAW_OUTLINE,
    PROP_DRAW_SHADOW,
    PROP_EDGE_WIDTH,
    PROP_COLOR,
    PROP_AUTO_CONTRAST,
};

// Registers the enum type on first use. g_once_init_enter lets one thread register while others
// wait, since a second registration under the same name would fail. The three functions that
// follow work the same way.
GType time_source_type() {
    static GType type = 0;
    if (g_once_init_enter(&type)) {
        // The table must be static: g_enum_register_static keeps the pointer instead of copying
        // the entries. The all-zero entry ends the list.
        static const GEnumValue values[] = {
            {TIME_SOURCE_WALL_CLOCK, "Local time at the buffer's running time on the pipeline clock", "wall-clock"},
            {TIME_SOURCE_RUNNING_TIME, "The buffer's running time", "running-time"},
            {TIME_SOURCE_STREAM_TIME, "The buffer's stream time", "stream-time"},
            {0, nullptr, nullptr}};
        g_once_init_leave(&type, g_enum_register_static("GstQvOverlayTimeSource", values));
    }
    return type;
}

GType halign_type() {
    static GType type = 0;
    if (g_once_init_enter(&type)) {
        static const GEnumValue values[] = {{HALIGN_LEFT, "left", "left"},
                                            {HALIGN_CENTER, "center", "center"},
                                            {HALIGN_RIGHT, "right", "right"},
                                            {0, nullptr, nullptr}};
        g_once_init_leave(&type, g_enum_register_static("GstQvOverlayHAlign", values));
    }
    return type;
}

GType valign_type() {
    static GType type = 0;
    if (g_once_init_enter(&type)) {
        static const GEnumValue values[] = {{VALIGN_TOP, "top", "top"},
                                            {VALIGN_CENTER, "center", "center"},
                                            {VALIGN_BOTTOM, "bottom", "bottom"},
                                            {0, nullptr, nullptr}};
        g_once_init_leave(&type, g_enum_register_static("GstQvOverlayVAlign", values));
    }
    return type;
}

GType style_type() {
    static GType type = 0;
    if (g_once_init_enter(&type)) {
        static const GEnumValue values[] = {
            {STYLE_DEFAULT, "One-bit glyphs placed by their bitmap widths", "default"},
            {STYLE_SMOOTH, "Anti-aliased glyphs placed by the font's advances, with an outline or shadow",
             "smooth"},
            {0, nullptr, nullptr}};
        g_once_init_leave(&type, g_enum_register_static("GstQvOverlayStyle", values));
    }
    return type;
}

// Unchecked cast, good for any pointer to the element, because each parent instance struct is the
// first member of its child and all of them share one address.
GstQvOverlay* self_of(gpointer object) { return reinterpret_cast<GstQvOverlay*>(object); }

// Stores one value in props and leaves the work to the streaming thread, which picks it up through
// take_settings. A refused value returns early with the lock released and the generation
// untouched, so the record stays as it was.
void set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    GstQvOverlay* self = self_of(object);
    overlay_settings& p = self->state->props;
    GST_OBJECT_LOCK(self);
    switch (id) {
        case PROP_TEXT: {
            const char* s = g_value_get_string(value);
            // The check guards decode_utf8, which steps through the string by lead bytes and does
            // not test for malformed sequences. NULL is accepted and stored as the empty string.
            if (s != nullptr && !g_utf8_validate(s, -1, nullptr)) {
                // The lock is released before g_warning, so that a log handler which reads this
                // element's properties cannot deadlock on it.
                GST_OBJECT_UNLOCK(self);
                g_warning("qvoverlay: text is not UTF-8; the previous text is kept");
                return;
            }
            p.text = s != nullptr ? s : "";
            break;
        }
        case PROP_TIME_FORMAT: {
            const char* s = g_value_get_string(value);
            // The format's literal characters end up in the drawn line, so they must meet the same
            // UTF-8 rule as the text.
            if (s != nullptr && !g_utf8_validate(s, -1, nullptr)) {
                GST_OBJECT_UNLOCK(self);
                g_warning("qvoverlay: time-format is not UTF-8; the previous format is kept");
                return;
            }
            p.timeFormat = s != nullptr ? s : "";
            break;
        }
        case PROP_TIME_SOURCE: p.timeSource = g_value_get_enum(value); break;
        case PROP_HALIGNMENT: p.halign = g_value_get_enum(value); break;
        case PROP_VALIGNMENT: p.valign = g_value_get_enum(value); break;
        case PROP_XPAD: p.xpad = g_value_get_int(value); break;
        case PROP_YPAD: p.ypad = g_value_get_int(value); break;
        case PROP_DELTAX: p.deltax = g_value_get_int(value); break;
        case PROP_DELTAY: p.deltay = g_value_get_int(value); break;
        case PROP_FONT_FILE: {
            const char* s = g_value_get_string(value);
            // Not opened here: a bad path shows up when start or follow_font tries it.
            p.fontFile = s != nullptr ? s : "";
            break;
        }
        case PROP_FONT_SIZE: p.fontSize = g_value_get_uint(value); break;
        case PROP_STYLE: p.style = g_value_get_enum(value); break;
        case PROP_DRAW_OUTLINE: p.drawOutline = g_value_get_boolean(value); break;
        case PROP_DRAW_SHADOW: p.drawShadow = g_value_get_boolean(value); break;
        case PROP_EDGE_WIDTH: p.edgeWidth = g_value_get_uint(value); break;
        case PROP_COLOR: p.color = g_value_get_uint(value); break;
        case PROP_AUTO_CONTRAST: p.autoContrast = g_value_get_boolean(value); break;
        default:
            GST_OBJECT_UNLOCK(self);
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
            return;
    }
    // Reached only for accepted values. Setting a property to the value it already has also counts
    // as a change and costs one extra copy of the settings.
    ++self->state->generation;
    GST_OBJECT_UNLOCK(self);
}

// Reads props, not cur, so the application sees what it last set even before a frame has taken it.
// The exception is a font that failed to open while streaming: follow_font puts the previous one
// back into props.
void get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    GstQvOverlay* self = self_of(object);
    const overlay_settings& p = self->state->props;
    GST_OBJECT_LOCK(self);
    switch (id) {
        case PROP_TEXT: g_value_set_string(value, p.text.c_str()); break;
        case PROP_TIME_FORMAT: g_value_set_string(value, p.timeFormat.c_str()); break;
        case PROP_TIME_SOURCE: g_value_set_enum(value, p.timeSource); break;
        case PROP_HALIGNMENT: g_value_set_enum(value, p.halign); break;
        case PROP_VALIGNMENT: g_value_set_enum(value, p.valign); break;
        case PROP_XPAD: g_value_set_int(value, p.xpad); break;
        case PROP_YPAD: g_value_set_int(value, p.ypad); break;
        case PROP_DELTAX: g_value_set_int(value, p.deltax); break;
        case PROP_DELTAY: g_value_set_int(value, p.deltay); break;
        case PROP_FONT_FILE: g_value_set_string(value, p.fontFile.c_str()); break;
        case PROP_FONT_SIZE: g_value_set_uint(value, p.fontSize); break;
        case PROP_STYLE: g_value_set_enum(value, p.style); break;
        case PROP_DRAW_OUTLINE: g_value_set_boolean(value, p.drawOutline); break;
        case PROP_DRAW_SHADOW: g_value_set_boolean(value, p.drawShadow); break;
        case PROP_EDGE_WIDTH: g_value_set_uint(value, p.edgeWidth); break;
        case PROP_COLOR: g_value_set_uint(value, p.color); break;
        case PROP_AUTO_CONTRAST: g_value_set_boolean(value, p.autoContrast); break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
    }
    GST_OBJECT_UNLOCK(self);
}

// Takes the application's settings when they changed since the last frame.
void take_settings(GstQvOverlay* self) {
    overlay_state& s = *self->state;
    GST_OBJECT_LOCK(self);
    // Comparing the counters spares copying the strings for every frame. The copy is made under
    // the lock, so a setter cannot change a string halfway through it.
    if (s.curGeneration != s.generation) {
        s.cur = s.props;
        s.curGeneration = s.generation;
    }
    GST_OBJECT_UNLOCK(self);
}

// Opens a component on the configured font file and size. False when the library refuses them.
bool open_font(overlay_state& s) {
    // Everything is built in locals and moved into the state only once both the component and the
    // face have opened. An early return therefore leaves the previous font fully usable, which
    // follow_font relies on.
    auto config = std::make_shared<qv_overlay_config>(nullptr, s.cur.fontSize);
    config->m_strFontFile = s.cur.fontFile;
    auto ctx = std::make_shared<qv_overlay_ctx>(config, 0, 0);
    if (ctx->Open() != 1) return false;
    auto face = qv_font_cache::OpenFace(s.cur.fontFile, s.cur.fontSize);
    if (!face) return false;
    s.config = std::move(config);
    s.ctx = std::move(ctx);
    s.metrics.SetFace(std::move(face));
    s.openFile = s.cur.fontFile;
    s.openSize = s.cur.fontSize;
    // The new component has no regions yet, so the old record must not be taken for an installed
    // one.
    s.haveRegion = false;
    return true;
}

// Name for messages, with the default font file put in for an empty setting. The returned pointer
// belongs to scratch, so it is valid only while the caller keeps scratch alive and unchanged.
const char* font_name(const overlay_settings& p, std::string& scratch) {
    scratch = p.fontFile.empty() ? qv_font_cache::GetDefaultFontFile() : p.fontFile;
    return scratch.c_str();
}

// Runs before the first buffer. A font that cannot be opened is fatal here, as there is no earlier
// one to fall back on, whereas follow_font only warns and carries on with the font in use.
gboolean start(GstBaseTransform* trans) {
    GstQvOverlay* self = self_of(trans);
    overlay_state& s = *self->state;
    take_settings(self);
    if (!open_font(s)) {
        std::string name;
        GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ,
                          ("Could not open font file \"%s\" at %u px", font_name(s.cur, name), s.cur.fontSize),
                          ("qv_overlay_ctx::Open refused the font (missing, unreadable or not a font)"));
        return FALSE;
    }
    s.frame = std::make_shared<qv_media_frame>();
    s.frame->m_spFrame = std::make_shared<qv_frame>();
    s.frame->m_spInfo = std::make_shared<t_media_frame_info>();
    // Frame numbers begin again at 0 with each start.
    s.sequence = 0;
    return TRUE;
}

// Undoes start and open_font. The pointer test is needed because ctx may be null; once it is
// reset, transform_frame_ip lets frames through undrawn.
gboolean stop(GstBaseTransform* trans) {
    overlay_state& s = *self_of(trans)->state;
    if (s.ctx) s.ctx->Close(false);
    s.ctx.reset();
    s.config.reset();
    s.metrics.SetFace(nullptr);
    s.frame.reset();
    s.haveRegion = false;
    return TRUE;
}

// Positions in the region record were computed for the old picture size, so new caps force a full
// install on the next drawn frame, even if the record comes out equal.
gboolean set_info(GstVideoFilter* filter, GstCaps*, GstVideoInfo*, GstCaps*, GstVideoInfo*) {
    self_of(filter)->state->haveRegion = false;
    return TRUE;
}

// Caps outside the templates are refused at negotiation; the debug log says why.
gboolean accept_caps(GstBaseTransform* trans, GstPadDirection direction, GstCaps* caps) {
    const gboolean ok = GST_BASE_TRANSFORM_CLASS(gst_qv_overlay_parent_class)->accept_caps(trans, direction, caps);
    if (!ok) GST_WARNING_OBJECT(trans, "refused %" GST_PTR_FORMAT ": qvoverlay draws video/x-raw NV12 or NV21 only", caps);
    return ok;
}

// Tells upstream that buffers with GstVideoMeta are welcome, so it can hand over padded frames
// without first copying them into the default layout.
gboolean propose_allocation(GstBaseTransform* trans, GstQuery* decide_query, GstQuery* query) {
    if (!GST_BASE_TRANSFORM_CLASS(gst_qv_overlay_parent_class)->propose_allocation(trans, decide_query, query)) {
        return FALSE;
    }
    // Frames are mapped through GstVideoFrame: padded rows and planes at offsets are drawn as they are.
    if (!gst_query_find_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr)) {
        gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
    }
    return TRUE;
}

// The buffer's time for the clock, microseconds; false when the buffer has no usable time stamp.
bool clock_time(GstQvOverlay* self, GstBuffer* buffer, int source, int64_t& us) {
    GstBaseTransform* trans = GST_BASE_TRANSFORM(self);
    const GstClockTime pts = GST_BUFFER_PTS(buffer);
    // Also invalid when the time stamp lies outside the current segment.
    const GstClockTime running =
        GST_CLOCK_TIME_IS_VALID(pts) ? gst_segment_to_running_time(&trans->segment, GST_FORMAT_TIME, pts)
                                     : GST_CLOCK_TIME_NONE;
    switch (source) {
        case TIME_SOURCE_RUNNING_TIME:
            if (!GST_CLOCK_TIME_IS_VALID(running)) return false;
            // GStreamer counts in nanoseconds and the clock in microseconds: a running time of
            // 1,234,567,890 ns becomes 1,234,567 us.
            us = static_cast<int64_t>(running / 1000);
            return true;
        case TIME_SOURCE_STREAM_TIME: {
            if (!GST_CLOCK_TIME_IS_VALID(pts)) return false;
            const GstClockTime stream = gst_segment_to_stream_time(&trans->segment, GST_FORMAT_TIME, pts);
            if (!GST_CLOCK_TIME_IS_VALID(stream)) return false;
            us = static_cast<int64_t>(stream / 1000);
            return true;
        }
        default: {
            // Wall clock: now, moved by how far the buffer's moment on the pipeline clock lies
            // from the clock's present, so that the clock follows the buffers' time stamps.
            us = g_get_real_time();
            GstClock* clock = gst_element_get_clock(GST_ELEMENT(self));
            if (clock != nullptr) {
                if (GST_CLOCK_TIME_IS_VALID(running)) {
                    // Base time plus running time is the buffer's moment on the pipeline clock.
                    // With base 100 s, running time 5 s and the clock at 104.96 s, the buffer is
                    // due in 40 ms, so 40,000 us are added to the system time. For a late buffer
                    // the difference is negative, hence the signed casts.
                    const GstClockTime at = gst_element_get_base_time(GST_ELEMENT(self)) + running;
                    const GstClockTime now = gst_clock_get_time(clock);
                    us += (static_cast<int64_t>(at) - static_cast<int64_t>(now)) / 1000;
                }
                // gst_element_get_clock returned a reference that is ours to drop.
                gst_object_unref(clock);
            }
            return true;
        }
    }
}

// Splits UTF-8 into one code point per element, as Measure takes them: the two bytes of "é" become
// the single value U+00E9. The input must be valid UTF-8, which set_property checks for the text
// and the format.
void decode_utf8(const std::string& text, std::u32string& out) {
    out.clear();
    for (const char* p = text.c_str(); *p != '\0'; p = g_utf8_next_char(p)) {
        out.push_back(static_cast<char32_t>(g_utf8_get_char(p)));
    }
}

// The region record for the current line on a width x height picture.
t_media_spss_rect region_for(overlay_state& s, unsigned width, unsigned height) {
    const overlay_settings& p = s.cur;
    const bool smooth = p.style == STYLE_SMOOTH;
    // The edge width goes into Measure as well as into the record, so the box that gets aligned is
    // measured with the same edge that is drawn.
    const unsigned edge = smooth && (p.drawOutline || p.drawShadow) ? p.edgeWidth : 0;
    unsigned tw = 0, th = 0;
    decode_utf8(s.line, s.codes);
    s.metrics.Measure(s.codes, smooth, edge, tw, th);

    // Signed 64-bit arithmetic, because a text wider than the picture gives a negative position:
    // 400 px on a 320 px picture centres at (320 - 400) / 2 = -40, where unsigned subtraction
    // would wrap.
    int64_t x = 0, y = 0;
    switch (p.halign) {
        case HALIGN_CENTER: x = (static_cast<int64_t>(width) - tw) / 2; break;
        // On a 1280 px picture with a 200 px text and xpad 25, right alignment gives 1280 - 200 -
        // 25 = 1055, left gives 25 and centre gives 540.
        case HALIGN_RIGHT: x = static_cast<int64_t>(width) - tw - p.xpad; break;
        default: x = p.xpad; break;
    }
    switch (p.valign) {
        case VALIGN_CENTER: y = (static_cast<int64_t>(height) - th) / 2; break;
        case VALIGN_BOTTOM: y = static_cast<int64_t>(height) - th - p.ypad; break;
        default: y = p.ypad; break;
    }
    x += p.deltax;
    y += p.deltay;

    t_media_spss_rect r;
    r.v_X = qv::gst::permille_for_pixel(x, width);
    r.v_Y = qv::gst::permille_for_pixel(y, height);
    r.v_Type = 0;
    r.v_Text = s.line;
    // The mask drops the alpha byte, so 0xff102030 is passed on as 0x102030. Automatic contrast
    // replaces the colour altogether.
    r.v_Color = p.autoContrast ? SPSS_COLOR_AUTO : (p.color & 0x00ffffffu);
    r.v_Style = smooth ? TEXT_STYLE_SMOOTH : TEXT_STYLE_CLASSIC;
    // Outline wins when both are set. With neither set this still says shadow, but the width is
    // then 0.
    r.v_Edge = p.drawOutline ? TEXT_EDGE_OUTLINE : TEXT_EDGE_SHADOW;
    r.v_EdgeWidth = edge;
    return r;
}

// Leaves out the text, which install_region compares by itself, and v_Type, which region_for sets
// to 0 for every record.
bool same_layout(const t_media_spss_rect& a, const t_media_spss_rect& b) {
    return a.v_X == b.v_X && a.v_Y == b.v_Y && a.v_Color == b.v_Color && a.v_Style == b.v_Style &&
           a.v_Edge == b.v_Edge && a.v_EdgeWidth == b.v_EdgeWidth;
}

// Installs the line's region, or only its new text when the layout stayed.
void install_region(overlay_state& s, const t_media_spss_rect& r) {
    // A running clock usually changes only the text, which takes the lighter update. For
    // right-aligned or centred text a new width can also move v_X, and then the whole region is
    // installed again.
    if (s.haveRegion && same_layout(s.installed, r)) {
        if (s.installed.v_Text == r.v_Text) return;
        s.update.v_Index = 0;
        s.update.v_Hide = false;
        s.update.v_Text = r.v_Text;
        s.ctx->Ioctl(QV_OVERLAY_IOCTL_UPDATE_REGION, &s.update);
        // The record is brought up to date after the call, so if Ioctl throws, the new text is not
        // taken for installed and the next frame tries again.
        s.installed.v_Text = r.v_Text;
        return;
    }
    s.regions[0] = r;
    s.ctx->Ioctl(QV_OVERLAY_IOCTL_SET_REGIONS, &s.regions);
    s.installed = r;
    s.haveRegion = true;
}

// Reopens the font when its file or size changed; on failure keeps the face in use.
void follow_font(GstQvOverlay* self) {
    overlay_state& s = *self->state;
    if (s.cur.fontFile == s.openFile && s.cur.fontSize == s.openSize) return;
    // Copies, because cur is set back to the open font below while the requested values are still
    // needed for the comparison with props.
    const std::string wanted = s.cur.fontFile;
    const unsigned wantedSize = s.cur.fontSize;
    if (!open_font(s)) {
        std::string name;
        GST_ELEMENT_WARNING(self, RESOURCE, OPEN_READ,
                            ("Could not open font file \"%s\" at %u px; the previous font stays",
                             font_name(s.cur, name), wantedSize),
                            (nullptr));
        // Keep drawing with the open font until the application names another.
        s.cur.fontFile = s.openFile;
        // With cur equal to openFile and openSize again, the test at the top passes on the next
        // frame, so the failed font is not retried and reported for every buffer.
        s.cur.fontSize = s.openSize;
        GST_OBJECT_LOCK(self);
        // props goes back only if it still holds the font that failed; a newer choice made
        // meanwhile is kept for the next frame. The generation stays as it is, since cur already
        // has the same font.
        if (s.props.fontFile == wanted && s.props.fontSize == wantedSize) {
            s.props.fontFile = s.openFile;
            s.props.fontSize = s.openSize;
        }
        GST_OBJECT_UNLOCK(self);
    }
}

// Per-frame path: take settings, follow the font, build the line, install its region, then let the
// component draw into the mapped picture. Each case that cannot be drawn returns GST_FLOW_OK, so
// the buffer goes on downstream and the stream does not stop.
GstFlowReturn transform_frame_ip(GstVideoFilter* filter, GstVideoFrame* vframe) {
    GstQvOverlay* self = self_of(filter);
    overlay_state& s = *self->state;
    if (!s.ctx) return GST_FLOW_OK;
    take_settings(self);
    follow_font(self);

    // The line: the text, then the clock.
    s.line = s.cur.text;
    if (!s.cur.timeFormat.empty()) {
        int64_t us = 0;
        if (clock_time(self, vframe->buffer, s.cur.timeSource, us)) {
            // The flag tells format_clock whether us counts from the Unix epoch, as the wall clock
            // does, or from the start of the stream's own timeline.
            qv::gst::format_clock(s.cur.timeFormat, us, s.cur.timeSource == TIME_SOURCE_WALL_CLOCK, s.clock);
            // The separating space is added only between two non-empty parts, so a clock without a
            // text has no leading blank.
            if (!s.line.empty() && !s.clock.empty()) s.line += ' ';
            s.line += s.clock;
        }
    }
    // Nothing to draw, so WriteFrame is skipped. An installed region stays in ctx and is compared
    // again when a line returns.
    if (s.line.empty()) return GST_FLOW_OK;

    // The picture: even sizes (an odd last column or row is left as it is), planes as mapped.
    const unsigned width = static_cast<unsigned>(GST_VIDEO_FRAME_WIDTH(vframe)) & ~1u;
    const unsigned height = static_cast<unsigned>(GST_VIDEO_FRAME_HEIGHT(vframe)) & ~1u;
    if (width == 0 || height == 0) return GST_FLOW_OK;
    auto* y = static_cast<unsigned char*>(GST_VIDEO_FRAME_PLANE_DATA(vframe, 0));
    auto* uv = static_cast<unsigned char*>(GST_VIDEO_FRAME_PLANE_DATA(vframe, 1));
    // One past the last mapped byte of the memory that holds the luma plane. The chroma plane must
    // start between y and this point to be reachable as an offset from y.
    const unsigned char* end = static_cast<const unsigned char*>(vframe->map[0].data) + vframe->map[0].size;
    if (uv <= y || uv >= end) {
        // The planes live in separate memories: the library takes one payload.
        if (!s.warnedSplitPlanes) {
            GST_ELEMENT_WARNING(self, STREAM, FORMAT, ("Frames whose planes are in separate memories are not drawn"),
                                (nullptr));
            s.warnedSplitPlanes = true;
        }
        return GST_FLOW_OK;
    }

    // GStreamer calls this function from C code, which an exception must not cross, so both
    // library steps are caught here and cost only this frame's overlay.
    try {
        install_region(s, region_for(s, width, height));
    } catch (const std::exception& e) {
        GST_WARNING_OBJECT(self, "region not installed: %s", e.what());
        return GST_FLOW_OK;
    }

    qv_frame& payload = *s.frame->m_spFrame;
    // The aliasing constructor with an empty owner makes a shared_ptr that points at y but owns
    // nothing, so releasing it never frees GStreamer's memory.
    payload.m_spBuffer = std::shared_ptr<unsigned char>(std::shared_ptr<unsigned char>(), y);
    // Length from the luma plane to the end of the mapping. A tightly packed 1280 x 720 frame
    // gives 1,382,400 bytes, with the chroma offset below at 1280 * 720 = 921,600.
    payload.m_nLength = payload.m_nSize = static_cast<uint32_t>(end - y);
    t_media_frame_info& info = *s.frame->m_spInfo;
    info.v_Width = width;
    info.v_Height = height;
    info.v_FrameFormat = GST_VIDEO_FRAME_FORMAT(vframe) == GST_VIDEO_FORMAT_NV21 ? IMAGE_FRAME_FORMAT_NV21
                                                                                 : IMAGE_FRAME_FORMAT_NV12;
    // Luma stride, chroma stride and chroma offset as mapped, so that row padding and gaps between
    // the planes are respected.
    info.v_FormatParam[0] = static_cast<uint32_t>(GST_VIDEO_FRAME_PLANE_STRIDE(vframe, 0));
    info.v_FormatParam[1] = static_cast<uint32_t>(GST_VIDEO_FRAME_PLANE_STRIDE(vframe, 1));
    info.v_FormatParam[2] = static_cast<uint32_t>(uv - y);
    const GstClockTime pts = GST_BUFFER_PTS(vframe->buffer);
    // Microseconds; a buffer without a time stamp is passed as 0.
    info.v_TimeStamp = GST_CLOCK_TIME_IS_VALID(pts) ? pts / 1000 : 0;
    info.v_Sequence = s.sequence++;
    try {
        s.ctx->WriteFrame(s.frame);
    } catch (const std::exception& e) {
        GST_WARNING_OBJECT(self, "frame not drawn: %s", e.what());
    }
    // The mapping ends after this function returns, so the wrapper must not keep the pointer until
    // the next frame. This also runs after a caught exception.
    payload.m_spBuffer.reset();
    return GST_FLOW_OK;
}

// Runs when the last reference is gone. The state is deleted before chaining up, because the
// parent's finalize ends the life of the instance.
void finalize(GObject* object) {
    GstQvOverlay* self = self_of(object);
    delete self->state;
    self->state = nullptr;
    G_OBJECT_CLASS(gst_qv_overlay_parent_class)->finalize(object);
}

// STATIC_STRINGS lets GObject keep the pointers to names and descriptions without copying them, so
// each property must be installed with string literals.
constexpr GParamFlags kRW = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                     GST_PARAM_CONTROLLABLE | GST_PARAM_MUTABLE_PLAYING);

}  // namespace

// Runs once for the class: connects the functions above to the GObject, GstBaseTransform and
// GstVideoFilter slots, and declares the properties and pads.
static void gst_qv_overlay_class_init(GstQvOverlayClass* klass) {
    GObjectClass* gobject = G_OBJECT_CLASS(klass);
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    GstBaseTransformClass* trans = GST_BASE_TRANSFORM_CLASS(klass);
    GstVideoFilterClass* filter = GST_VIDEO_FILTER_CLASS(klass);

    gobject->set_property = set_property;
    gobject->get_property = get_property;
    gobject->finalize = finalize;

    g_object_class_install_property(
        gobject, PROP_TEXT, g_param_spec_string("text", "Text", "Text drawn before the clock (UTF-8)", "", kRW));
    g_object_class_install_property(
        gobject, PROP_TIME_FORMAT,
        g_param_spec_string("time-format", "Time format",
                            "strftime format of the clock, %L for milliseconds; empty: no clock", "", kRW));
    g_object_class_install_property(
        gobject, PROP_TIME_SOURCE,
        g_param_spec_enum("time-source", "Time source", "What the clock shows", time_source_type(),
                          TIME_SOURCE_WALL_CLOCK, kRW));
    g_object_class_install_property(
        gobject, PROP_HALIGNMENT,
        g_param_spec_enum("halignment", "Horizontal alignment", "Horizontal alignment of the text", halign_type(),
                          HALIGN_LEFT, kRW));
    g_object_class_install_property(
        gobject, PROP_VALIGNMENT,
        g_param_spec_enum("valignment", "Vertical alignment", "Vertical alignment of the text", valign_type(),
                          VALIGN_TOP, kRW));
    g_object_class_install_property(
        gobject, PROP_XPAD,
        g_param_spec_int("xpad", "Horizontal padding", "Pixels between the text and the left or right edge", 0,
                         32767, kDefaultPad, kRW));
    g_object_class_install_property(
        gobject, PROP_YPAD,
        g_param_spec_int("ypad", "Vertical padding", "Pixels between the text and the top or bottom edge", 0,
                         32767, kDefaultPad, kRW));
    g_object_class_install_property(
        gobject, PROP_DELTAX,
        g_param_spec_int("deltax", "X offset", "Pixels the text is moved right", -32767, 32767, 0, kRW));
    g_object_class_install_property(
        gobject, PROP_DELTAY,
        g_param_spec_int("deltay", "Y offset", "Pixels the text is moved down", -32767, 32767, 0, kRW));
    g_object_class_install_property(
        gobject, PROP_FONT_FILE,
        g_param_spec_string("font-file", "Font file",
                            "TrueType/OpenType font file; empty: the library's default font file", "", kRW));
    // The range is enforced by GObject before set_property is called, so a size of 0 does not
    // reach open_font through this property.
    g_object_class_install_property(
        gobject, PROP_FONT_SIZE,
        g_param_spec_uint("font-size", "Font size", "Font size in pixels", 1, 512, kDefaultFontSize, kRW));
    g_object_class_install_property(
        gobject, PROP_STYLE,
        g_param_spec_enum("style", "Style", "How glyphs are drawn", style_type(), STYLE_DEFAULT, kRW));
    g_object_class_install_property(
        gobject, PROP_DRAW_OUTLINE,
        g_param_spec_boolean("draw-outline", "Draw outline", "Smooth style: an outline around the glyphs", FALSE,
                             kRW));
    g_object_class_install_property(
        gobject, PROP_DRAW_SHADOW,
        g_param_spec_boolean("draw-shadow", "Draw shadow",
                             "Smooth style: a shadow beneath the glyphs (draw-outline wins when both are set)",
                             FALSE, kRW));
    g_object_class_install_property(
        gobject, PROP_EDGE_WIDTH,
        g_param_spec_uint("edge-width", "Edge width", "Width of the outline or shadow in pixels", 0, 2, 1, kRW));
    g_object_class_install_property(
        gobject, PROP_COLOR,
        g_param_spec_uint("color", "Colour", "Text colour as 0xAARRGGBB (alpha is ignored)", 0, G_MAXUINT32,
                          kDefaultColor, kRW));
    g_object_class_install_property(
        gobject, PROP_AUTO_CONTRAST,
        g_param_spec_boolean("auto-contrast", "Automatic contrast",
                             "Black or white text, whichever contrasts with the picture (instead of color)",
                             FALSE, kRW));

    // Marks the enum types as part of the plugin's API, so that the documentation tools list their
    // values.
    gst_type_mark_as_plugin_api(time_source_type(), static_cast<GstPluginAPIFlags>(0));
    gst_type_mark_as_plugin_api(halign_type(), static_cast<GstPluginAPIFlags>(0));
    gst_type_mark_as_plugin_api(valign_type(), static_cast<GstPluginAPIFlags>(0));
    gst_type_mark_as_plugin_api(style_type(), static_cast<GstPluginAPIFlags>(0));

    // The same caps go on both pads, as frames are drawn in place and never converted. Each
    // template takes its own reference, so the local one is released afterwards.
    GstCaps* caps = gst_caps_from_string(GST_VIDEO_CAPS_MAKE("{ NV12, NV21 }"));
    gst_element_class_add_pad_template(element, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, caps));
    gst_element_class_add_pad_template(element, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, caps));
    gst_caps_unref(caps);
    gst_element_class_set_static_metadata(element, "libqv_media text and clock overlay", "Filter/Editor/Video",
                                          "Draws a text and a millisecond clock into NV12/NV21 frames in place",
                                          "libqv_media");

    trans->start = start;
    trans->stop = stop;
    trans->propose_allocation = propose_allocation;
    trans->accept_caps = accept_caps;
    // Input and output caps are equal here, and passthrough on equal caps would hand buffers on
    // without calling transform_frame_ip.
    trans->passthrough_on_same_caps = FALSE;
    trans->transform_ip_on_passthrough = FALSE;
    filter->set_info = set_info;
    filter->transform_frame_ip = transform_frame_ip;
}

// Runs before a property can be set, so set_property and get_property can use state without a null
// test.
static void gst_qv_overlay_init(GstQvOverlay* self) { self->state = new overlay_state(); }

gboolean gst_qv_overlay_register(GstPlugin* plugin) {
    GST_DEBUG_CATEGORY_INIT(qv_overlay_debug, "qvoverlay", 0, "libqv_media overlay");
    // GST_RANK_NONE keeps autoplugging elements from picking the overlay by themselves; a pipeline
    // has to name it.
    return gst_element_register(plugin, "qvoverlay", GST_RANK_NONE, GST_TYPE_QV_OVERLAY);
}
