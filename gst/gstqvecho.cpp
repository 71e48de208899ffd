// SPDX-License-Identifier: MIT
// qvechoprobe (playback branch) and qvechocancel (capture branch) around qv_audio_aec.
#include "gstqvecho.h"

#include <gst/audio/audio.h>
#include <gst/base/gstadapter.h>

#include <qv/media/qv_audio_aec.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Two elements share one echo canceller: the playback branch feeds it what is about to be played,
// and the capture branch runs microphone audio through it. The capture element finds its playback
// partner by name in a process-wide list when caps are set, opens a canceller at the stream's rate
// and attaches it to the partner under the partner's lock. From then on played buffers go in
// stamped with their play time, and captured audio is cut into 10 ms blocks, stamped with its
// capture time and cleaned in place. Both stamps are microseconds on the pipeline clock, which
// makes them comparable. Teardown detaches before closing, so a far-end call does not meet a
// closing canceller.
GST_DEBUG_CATEGORY_STATIC(qv_echo_debug);
#define GST_CAT_DEFAULT qv_echo_debug

namespace {

using namespace qv::media;

// One S16LE mono sample is exactly two bytes, and the byte arithmetic below (size / 2, rate / 100
// * 2, the int16_t casts) relies on it. Allowing more channels or formats here means changing all
// of that too.
#define QV_ECHO_CAPS "audio/x-raw, format=(string)S16LE, rate=(int){ 8000, 16000 }, channels=(int)1, " \
                     "layout=(string)interleaved"

// Ten blocks of 10 ms make at most 100 ms per output buffer: 1600 bytes at 8000 Hz, 3200 at 16000
// Hz.
constexpr unsigned kMaxBlocksPerCall = 10;  // what one near-end call of the canceller processes

// Far-end state of a probe.
struct probe_state {
    // Guards the attached canceller for the length of each far-end call; the canceller attaches
    // and detaches under it (so Open and Close never overlap a far-end call).
    std::mutex lock;
    // Null while no canceller is attached; played audio then passes by without being handed to
    // anyone. The capture element holds a second shared pointer to the same object.
    std::shared_ptr<qv_audio_aec> aec;  // under `lock`
    // The downstream latency the pipeline configured (LATENCY event), nanoseconds. Written by
    // the event's thread, read by the streaming thread.
    std::atomic<int64_t> latencyNs{0};
    // Streaming thread only.
    int rate = 0;
    // Limits the rate mismatch warning to one per caps setup, since the check runs for each played
    // buffer.
    bool warnedRate = false;
};

}  // namespace

struct _GstQvEchoProbe {
    GstAudioFilter parent;
    probe_state* state;
};

G_DEFINE_TYPE(GstQvEchoProbe, gst_qv_echo_probe, GST_TYPE_AUDIO_FILTER)

namespace {

// Every probe of the process, for the cancellers to find by name.
std::mutex g_probesLock;
// Plain pointers without references: an entry is valid because the element removes itself in
// dispose, under g_probesLock. Holding references here would keep the probes from ever being
// disposed.
std::vector<GstQvEchoProbe*> g_probes;

// The probe named `name`, with a reference; null when there is none.
GstQvEchoProbe* acquire_probe(const std::string& name) {
    // Held until the reference is taken, so a probe cannot leave the list and be freed between the
    // match and gst_object_ref.
    std::lock_guard<std::mutex> guard(g_probesLock);
    for (GstQvEchoProbe* p : g_probes) {
        // Returns a copy that must be freed, and may be null for an object that has no name yet.
        // Names are compared at lookup time, so a probe renamed after its creation is found under
        // its current name.
        gchar* n = gst_object_get_name(GST_OBJECT(p));
        const bool match = n != nullptr && name == n;
        g_free(n);
        if (match) return GST_QV_ECHO_PROBE(gst_object_ref(p));
    }
    return nullptr;
}

// Waits for a far-end call in progress, because the probe holds the same lock around it. Once this
// returns with a null `aec`, the probe no longer uses the earlier canceller, which may then be
// closed. The caller must hold a reference to the probe.
void probe_attach(GstQvEchoProbe* probe, std::shared_ptr<qv_audio_aec> aec) {
    std::lock_guard<std::mutex> guard(probe->state->lock);
    probe->state->aec = std::move(aec);
}

// Runs when caps are set. A non-zero rate is what lets probe_transform_ip start handing over
// audio, and new caps allow a new mismatch warning.
gboolean probe_setup(GstAudioFilter* filter, const GstAudioInfo* info) {
    probe_state& s = *GST_QV_ECHO_PROBE(filter)->state;
    s.rate = GST_AUDIO_INFO_RATE(info);
    s.warnedRate = false;
    return TRUE;
}

// LATENCY events travel upstream, so they arrive at the source pad. The value is only noted; the
// event still goes to the parent class, which passes it on to the elements further upstream.
gboolean probe_src_event(GstBaseTransform* trans, GstEvent* event) {
    if (GST_EVENT_TYPE(event) == GST_EVENT_LATENCY) {
        GstClockTime latency = 0;
        gst_event_parse_latency(event, &latency);
        // An invalid latency counts as 0, as it would otherwise be added to the play time as a
        // huge number. Relaxed order is enough because no other data is published through this
        // value.
        GST_QV_ECHO_PROBE(trans)->state->latencyNs.store(
            GST_CLOCK_TIME_IS_VALID(latency) ? static_cast<int64_t>(latency) : 0, std::memory_order_relaxed);
    }
    return GST_BASE_TRANSFORM_CLASS(gst_qv_echo_probe_parent_class)->src_event(trans, event);
}

// Hands the played buffer to the attached canceller, stamped with the moment it plays.
GstFlowReturn probe_transform_ip(GstBaseTransform* trans, GstBuffer* buffer) {
    GstQvEchoProbe* self = GST_QV_ECHO_PROBE(trans);
    probe_state& s = *self->state;
    const GstClockTime pts = GST_BUFFER_PTS(buffer);
    // Without a rate or a timestamp no play time can be computed, so the buffer is not handed
    // over. This and the other early exits return GST_FLOW_OK, so playback goes on whatever
    // happens to echo cancellation.
    if (s.rate == 0 || !GST_CLOCK_TIME_IS_VALID(pts)) return GST_FLOW_OK;
    // Invalid for a timestamp outside the segment; such a buffer has no moment on the clock and is
    // skipped.
    const GstClockTime running = gst_segment_to_running_time(&trans->segment, GST_FORMAT_TIME, pts);
    if (!GST_CLOCK_TIME_IS_VALID(running)) return GST_FLOW_OK;
    // Base time plus running time is the clock time at which the buffer is due, and the sink adds
    // the configured latency to that. For example, base 5 s, running time 2 s and latency 200 ms
    // give 7.2 s, passed on as 7200000 microseconds.
    const GstClockTime plays = gst_element_get_base_time(GST_ELEMENT(self)) + running +
                               static_cast<GstClockTime>(s.latencyNs.load(std::memory_order_relaxed));
    // Mapped for reading only: the element works in passthrough, so the buffer may be shared and
    // its samples must not be changed.
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_FLOW_OK;
    {
        // Held over the whole far-end call, not just the pointer check, so that
        // probe_attach(probe, nullptr) cannot return while the canceller is still in use here.
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.aec) {
            if (s.aec->GetSampleRate() == s.rate) {
                // The mask clears the lowest bit of the byte count, so that only whole 16-bit
                // samples are passed: 321 bytes become 320.
                s.aec->DealEcho_BufferFarend(reinterpret_cast<short*>(map.data),
                                             static_cast<unsigned>(map.size & ~gsize(1)), plays / 1000);
            } else if (!s.warnedRate) {
                GST_ELEMENT_WARNING(self, STREAM, FORMAT,
                                    ("Played audio at %d Hz, the echo canceller runs at %u Hz: not used", s.rate,
                                     static_cast<unsigned>(s.aec->GetSampleRate())),
                                    (nullptr));
                s.warnedRate = true;
            }
        }
    }
    gst_buffer_unmap(buffer, &map);
    return GST_FLOW_OK;
}

// The reset is done under the lock because the capture branch may detach the canceller at the same
// time. The canceller stays attached, so a restarted playback branch feeds it again once caps are
// set.
gboolean probe_stop(GstBaseTransform* trans) {
    probe_state& s = *GST_QV_ECHO_PROBE(trans)->state;
    std::lock_guard<std::mutex> guard(s.lock);
    // The played stream ends here: the canceller's far end starts afresh when it plays again.
    if (s.aec) s.aec->ResetFarEnd();
    s.rate = 0;
    return TRUE;
}

// Leaves the list in dispose, while the object still holds its last reference: a canceller that
// finds it meanwhile takes a reference of its own, which keeps it alive.
void probe_dispose(GObject* object) {
    // Dispose may run more than once on an object; a second pass finds nothing to erase and does
    // no harm.
    GstQvEchoProbe* self = GST_QV_ECHO_PROBE(object);
    {
        std::lock_guard<std::mutex> guard(g_probesLock);
        g_probes.erase(std::remove(g_probes.begin(), g_probes.end(), self), g_probes.end());
    }
    G_OBJECT_CLASS(gst_qv_echo_probe_parent_class)->dispose(object);
}

// Runs after the last reference is gone. A canceller holds a reference for as long as it is
// attached, so the state cannot be deleted under it.
void probe_finalize(GObject* object) {
    GstQvEchoProbe* self = GST_QV_ECHO_PROBE(object);
    delete self->state;
    self->state = nullptr;
    G_OBJECT_CLASS(gst_qv_echo_probe_parent_class)->finalize(object);
}

// Caps outside the templates are refused at negotiation; the debug log says why.
gboolean accept_echo_caps(GstBaseTransform* trans, GstPadDirection direction, GstCaps* caps) {
    // Both elements derive from GstAudioFilter: its accept_caps checks against the templates.
    GstBaseTransformClass* parent = GST_BASE_TRANSFORM_CLASS(gst_qv_echo_probe_parent_class);
    const gboolean ok = parent->accept_caps(trans, direction, caps);
    if (!ok) {
        GST_WARNING_OBJECT(trans, "refused %" GST_PTR_FORMAT ": S16LE mono audio at 8000 or 16000 Hz only", caps);
    }
    return ok;
}

// Shared by both elements, so their caps stay identical. Each template takes its own reference to
// the caps, which is why the one from gst_caps_from_string is released at the end.
void add_templates(GstElementClass* element) {
    GstCaps* caps = gst_caps_from_string(QV_ECHO_CAPS);
    gst_element_class_add_pad_template(element, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, caps));
    gst_element_class_add_pad_template(element, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, caps));
    gst_caps_unref(caps);
}

}  // namespace

static void gst_qv_echo_probe_class_init(GstQvEchoProbeClass* klass) {
    GObjectClass* gobject = G_OBJECT_CLASS(klass);
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    GstBaseTransformClass* trans = GST_BASE_TRANSFORM_CLASS(klass);
    gobject->dispose = probe_dispose;
    gobject->finalize = probe_finalize;
    add_templates(element);
    gst_element_class_set_static_metadata(element, "libqv_media echo probe", "Generic/Audio",
                                          "Hands played audio to the qvechocancel that names this probe",
                                          "libqv_media");
    // These two settings belong together: equal caps put the element in passthrough, where buffers
    // go on untouched, and the second flag makes the base class still call transform_ip so that
    // the audio can be observed.
    trans->passthrough_on_same_caps = TRUE;
    trans->transform_ip_on_passthrough = TRUE;
    trans->transform_ip = probe_transform_ip;
    trans->src_event = probe_src_event;
    trans->stop = probe_stop;
    trans->accept_caps = accept_echo_caps;
    GST_AUDIO_FILTER_CLASS(klass)->setup = probe_setup;
}

static void gst_qv_echo_probe_init(GstQvEchoProbe* self) {
    // The state has to exist before the element joins the list: once listed, a canceller on
    // another thread may find the probe and lock the mutex inside the state.
    self->state = new probe_state();
    gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(self), TRUE);
    std::lock_guard<std::mutex> guard(g_probesLock);
    g_probes.push_back(self);
}

// ---------------------------------------------------------------------------------------------

namespace {

// Uses the library's own constants as values, so that the property's integer can be cast straight
// to e_echo_canceller in cancel_setup.
enum qv_engine { ENGINE_AECM = ECHO_CANCELLER_AECM, ENGINE_APM = ECHO_CANCELLER_APM };

// These defaults are repeated in the property specs of class_init. The properties are not
// construct properties, so GObject does not apply the spec defaults; both places must be changed
// together.
struct cancel_settings {
    std::string probe = "qvechoprobe0";
    int engine = ENGINE_AECM;
    int echoMode = 3;
    unsigned statsIntervalMs = 1000;
};

// Splits settings by thread: `props` is what applications write at any time, `cur` is the copy the
// streaming code reads without a lock.
struct cancel_state {
    cancel_settings props;  // under the object lock

    // Streaming thread only.
    cancel_settings cur;
    // A counted reference, taken by acquire_probe and dropped in release_canceller. It keeps the
    // probe's state and mutex alive until the canceller has been detached.
    GstQvEchoProbe* probe = nullptr;
    std::shared_ptr<qv_audio_aec> aec;
    GstAdapter* adapter = nullptr;
    int rate = 0;
    unsigned blockBytes = 0;
    std::shared_ptr<qv_frame> out;
    // Statistics of the current interval.
    double energyIn = 0, energyOut = 0;
    // Counts samples and not wall time, so the interval between reports is measured in audio. Both
    // this and the energies restart after each report, while `unprocessedBlocks` keeps growing
    // until the next start.
    uint64_t samplesInInterval = 0;
    uint64_t unprocessedBlocks = 0;
};

}  // namespace

struct _GstQvEchoCancel {
    GstAudioFilter parent;
    cancel_state* state;
};

G_DEFINE_TYPE(GstQvEchoCancel, gst_qv_echo_cancel, GST_TYPE_AUDIO_FILTER)

namespace {

enum { CPROP_0, CPROP_PROBE, CPROP_ENGINE, CPROP_ECHO_MODE, CPROP_STATS_INTERVAL };

// g_once_init_enter lets one thread register the type while others wait for the result. The value
// table is static because GObject keeps the pointer instead of copying it.
GType engine_type() {
    static GType type = 0;
    if (g_once_init_enter(&type)) {
        static const GEnumValue values[] = {
            {ENGINE_AECM, "WebRTC's mobile echo canceller (AECM)", "aecm"},
            {ENGINE_APM, "WebRTC's audio processing module (echo canceller, noise suppression, gain control)", "apm"},
            {0, nullptr, nullptr}};
        g_once_init_leave(&type, g_enum_register_static("GstQvEchoCancelEngine", values));
    }
    return type;
}

// Writes under the object lock, as cancel_start copies all the settings under it and must not see
// a half-written string.
void cancel_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    GstQvEchoCancel* self = GST_QV_ECHO_CANCEL(object);
    cancel_settings& p = self->state->props;
    GST_OBJECT_LOCK(self);
    switch (id) {
        case CPROP_PROBE: {
            const char* s = g_value_get_string(value);
            // A null string is stored as empty, because constructing a std::string from null is
            // undefined.
            p.probe = s != nullptr ? s : "";
            break;
        }
        case CPROP_ENGINE: p.engine = g_value_get_enum(value); break;
        case CPROP_ECHO_MODE: p.echoMode = g_value_get_int(value); break;
        case CPROP_STATS_INTERVAL: p.statsIntervalMs = g_value_get_uint(value); break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
    }
    GST_OBJECT_UNLOCK(self);
}

void cancel_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    GstQvEchoCancel* self = GST_QV_ECHO_CANCEL(object);
    const cancel_settings& p = self->state->props;
    GST_OBJECT_LOCK(self);
    switch (id) {
        case CPROP_PROBE: g_value_set_string(value, p.probe.c_str()); break;
        case CPROP_ENGINE: g_value_set_enum(value, p.engine); break;
        case CPROP_ECHO_MODE: g_value_set_int(value, p.echoMode); break;
        case CPROP_STATS_INTERVAL: g_value_set_uint(value, p.statsIntervalMs); break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
    }
    GST_OBJECT_UNLOCK(self);
}

// Detaches the canceller from the probe, then closes it.
void release_canceller(cancel_state& s) {
    if (s.probe != nullptr) {
        probe_attach(s.probe, nullptr);
        gst_object_unref(s.probe);
        s.probe = nullptr;
    }
    if (s.aec) s.aec->Close();
    s.aec.reset();
    s.out.reset();
}

gboolean cancel_start(GstBaseTransform* trans) {
    GstQvEchoCancel* self = GST_QV_ECHO_CANCEL(trans);
    cancel_state& s = *self->state;
    GST_OBJECT_LOCK(self);
    // The one place where properties reach the streaming code, so a property changed while the
    // element runs takes effect at the next start.
    s.cur = s.props;
    GST_OBJECT_UNLOCK(self);
    s.adapter = gst_adapter_new();
    s.energyIn = s.energyOut = 0;
    s.samplesInInterval = 0;
    s.unprocessedBlocks = 0;
    return TRUE;
}

// The canceller goes first, then the adapter with any partial block still in it. The null adapter
// makes cancel_submit refuse and cancel_generate skip until the next start.
gboolean cancel_stop(GstBaseTransform* trans) {
    cancel_state& s = *GST_QV_ECHO_CANCEL(trans)->state;
    release_canceller(s);
    if (s.adapter != nullptr) g_object_unref(s.adapter);
    s.adapter = nullptr;
    s.rate = 0;
    return TRUE;
}

// Caps: opens a canceller at the stream's rate and attaches it to the probe.
gboolean cancel_setup(GstAudioFilter* filter, const GstAudioInfo* info) {
    GstQvEchoCancel* self = GST_QV_ECHO_CANCEL(filter);
    cancel_state& s = *self->state;
    const int rate = GST_AUDIO_INFO_RATE(info);
    // Repeated caps at the same rate keep the open canceller, with what it has adapted to, and the
    // samples waiting in the adapter.
    if (s.aec && s.rate == rate) return TRUE;
    release_canceller(s);
    // Samples left from the earlier rate cannot share a block or a timestamp calculation with the
    // new ones, so they are dropped.
    if (s.adapter != nullptr) gst_adapter_clear(s.adapter);

    GstQvEchoProbe* probe = acquire_probe(s.cur.probe);
    if (probe == nullptr) {
        GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("No qvechoprobe named \"%s\" in this process", s.cur.probe.c_str()),
                          ("set the canceller's \"probe\" property to the name of the playback branch's qvechoprobe"));
        return FALSE;
    }
    auto aec = std::make_shared<qv_audio_aec>(static_cast<unsigned short>(rate), static_cast<short>(s.cur.echoMode),
                                              static_cast<e_echo_canceller>(s.cur.engine));
    // Opened before it is attached, so the probe cannot feed a canceller that is not open. On
    // failure the probe's reference is returned here, as s.probe does not own it yet.
    if (aec->Open() != 1) {
        gst_object_unref(probe);
        GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("The echo canceller did not open at %d Hz, echo mode %d", rate,
                                                s.cur.echoMode),
                          (nullptr));
        return FALSE;
    }
    s.rate = rate;
    // Bytes in 10 ms of mono 16-bit audio: 8000 / 100 * 2 = 160, and 16000 / 100 * 2 = 320.
    s.blockBytes = static_cast<unsigned>(rate / 100) * 2;
    s.aec = aec;
    s.probe = probe;
    probe_attach(probe, std::move(aec));
    return TRUE;
}

// Sums in double because a single square can reach 32768 * 32768 = 2^30, so two of them would
// already overflow a 32-bit int.
double energy(const int16_t* p, std::size_t n) {
    double e = 0;
    for (std::size_t i = 0; i < n; ++i) e += static_cast<double>(p[i]) * p[i];
    return e;
}

void post_stats_if_due(GstQvEchoCancel* self) {
    cancel_state& s = *self->state;
    if (s.cur.statsIntervalMs == 0 || s.rate == 0) return;
    // Compares samples * 1000 with milliseconds * rate to avoid a division. With 1000 ms at 8000
    // Hz the report is due at 8000 samples. It is checked after each output buffer, so an interval
    // can run over by less than one buffer.
    if (s.samplesInInterval * 1000 < static_cast<uint64_t>(s.cur.statsIntervalMs) * s.rate) return;
    const t_aec_stats st = s.aec->GetStats();
    // ERLE estimate of the interval: captured energy over cleaned energy (near-end speech counts
    // in both, so double talk lowers it).
    const double erle = s.energyOut > 0 ? 10.0 * std::log10(s.energyIn / s.energyOut) : (s.energyIn > 0 ? 100.0 : 0.0);
    GstStructure* report = gst_structure_new(
        "qvechocancel", "paired", G_TYPE_UINT, st.v_Paired, "unpaired", G_TYPE_UINT, st.v_Unpaired, "far-dropped",
        G_TYPE_UINT, st.v_FarDropped, "near-dropped", G_TYPE_UINT, st.v_NearDropped, "dropped", G_TYPE_UINT,
        st.v_FarDropped + st.v_NearDropped, "errors", G_TYPE_UINT, st.v_Errors, "unprocessed", G_TYPE_UINT64,
        static_cast<guint64>(s.unprocessedBlocks), "erle", G_TYPE_DOUBLE, erle, nullptr);
    // The message takes ownership of the structure, and posting takes ownership of the message, so
    // nothing is freed here.
    gst_element_post_message(GST_ELEMENT(self), gst_message_new_element(GST_OBJECT(self), report));
    s.energyIn = s.energyOut = 0;
    s.samplesInInterval = 0;
}

// Takes ownership of `input`, so each path either hands it to the adapter or releases it. No
// cleaning happens here; the base class calls cancel_generate afterwards to fetch the output.
GstFlowReturn cancel_submit(GstBaseTransform* trans, gboolean discont, GstBuffer* input) {
    cancel_state& s = *GST_QV_ECHO_CANCEL(trans)->state;
    // Joining samples from both sides of a gap in one block would also give that block a wrong
    // time, so the remainder is pushed out before the new buffer enters.
    if (discont && s.adapter != nullptr && gst_adapter_available(s.adapter) > 0) {
        // The partial block before a discontinuity goes on as it came.
        GstBuffer* rest = gst_adapter_take_buffer(s.adapter, gst_adapter_available(s.adapter));
        s.unprocessedBlocks += 1;
        const GstFlowReturn r = gst_pad_push(GST_BASE_TRANSFORM_SRC_PAD(trans), rest);
        if (r != GST_FLOW_OK) {
            gst_buffer_unref(input);
            return r;
        }
    }
    if (s.adapter == nullptr) {
        gst_buffer_unref(input);
        return GST_FLOW_NOT_NEGOTIATED;
    }
    gst_adapter_push(s.adapter, input);
    return GST_FLOW_OK;
}

// Cleans whole blocks, at most kMaxBlocksPerCall at a time; a partial block waits for more.
GstFlowReturn cancel_generate(GstBaseTransform* trans, GstBuffer** outbuf) {
    GstQvEchoCancel* self = GST_QV_ECHO_CANCEL(trans);
    cancel_state& s = *self->state;
    *outbuf = nullptr;
    if (s.adapter == nullptr || !s.aec || s.blockBytes == 0) return GST_FLOW_OK;
    const gsize blocks = std::min<gsize>(gst_adapter_available(s.adapter) / s.blockBytes, kMaxBlocksPerCall);
    if (blocks == 0) return GST_FLOW_OK;
    const gsize bytes = blocks * s.blockBytes;

    guint64 distance = 0;
    // Must be read before samples are taken, because taking them moves the adapter's position.
    // `distance` is the number of bytes between the last timestamp seen and the next sample: 160
    // bytes at 8000 Hz are 80 samples, which adds 10 ms.
    GstClockTime pts = gst_adapter_prev_pts(s.adapter, &distance);
    if (GST_CLOCK_TIME_IS_VALID(pts)) pts += gst_util_uint64_scale_int(distance / 2, GST_SECOND, s.rate);
    // The adapter may return memory shared with the input buffer; a writable buffer is needed for
    // the new timestamps, and the READWRITE mapping below lets the samples be replaced in place.
    GstBuffer* buffer = gst_buffer_make_writable(gst_adapter_take_buffer(s.adapter, bytes));
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DURATION(buffer) = blocks * 10 * GST_MSECOND;

    // The capture time of the first sample, on the pipeline clock.
    uint64_t capturedUs = 0;
    if (GST_CLOCK_TIME_IS_VALID(pts)) {
        const GstClockTime running = gst_segment_to_running_time(&trans->segment, GST_FORMAT_TIME, pts);
        if (GST_CLOCK_TIME_IS_VALID(running)) capturedUs = (gst_element_get_base_time(GST_ELEMENT(self)) + running) / 1000;
    }

    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READWRITE)) {
        auto* samples = reinterpret_cast<int16_t*>(map.data);
        // Has to be measured before the cleaned samples overwrite the captured ones in the same
        // memory; the output energy is taken from there afterwards.
        s.energyIn += energy(samples, bytes / 2);
        const int r = s.aec->DealEcho_AiProcess(s.out, samples, static_cast<unsigned>(bytes), capturedUs);
        // The length must match exactly, since memcpy reads `bytes` bytes from the frame. A result
        // that fails any of these checks leaves the captured samples in the buffer, which then add
        // equally to both energies.
        if (r == 0 && s.out && s.out->m_nLength == bytes) {
            std::memcpy(map.data, s.out->m_spBuffer.get(), bytes);
        } else {
            // Not cleaned: the captured audio goes on as it came.
            s.unprocessedBlocks += blocks;
            GST_LOG_OBJECT(self, "blocks passed unprocessed (result %d)", r);
        }
        s.energyOut += energy(samples, bytes / 2);
        s.samplesInInterval += bytes / 2;
        gst_buffer_unmap(buffer, &map);
    }
    *outbuf = buffer;
    post_stats_if_due(self);
    return GST_FLOW_OK;
}

gboolean cancel_sink_event(GstBaseTransform* trans, GstEvent* event) {
    cancel_state& s = *GST_QV_ECHO_CANCEL(trans)->state;
    switch (GST_EVENT_TYPE(event)) {
        // After a flush the stream continues elsewhere, so samples from before it must not
        // complete a block with those that follow.
        case GST_EVENT_FLUSH_STOP:
            if (s.adapter != nullptr) gst_adapter_clear(s.adapter);
            break;
        case GST_EVENT_EOS:
            // The last partial block goes on as it came.
            if (s.adapter != nullptr && gst_adapter_available(s.adapter) > 0) {
                // Pushed before the parent forwards EOS, since downstream accepts no more data
                // after that event.
                GstBuffer* rest = gst_adapter_take_buffer(s.adapter, gst_adapter_available(s.adapter));
                gst_pad_push(GST_BASE_TRANSFORM_SRC_PAD(trans), rest);
            }
            break;
        default: break;
    }
    return GST_BASE_TRANSFORM_CLASS(gst_qv_echo_cancel_parent_class)->sink_event(trans, event);
}

// The adapter holds back up to one block: the canceller adds 10 ms of latency.
gboolean cancel_query(GstBaseTransform* trans, GstPadDirection direction, GstQuery* query) {
    // The parent answers first, as it collects the upstream latency that is extended below. A
    // query on the sink side, or of another type, is returned unchanged.
    const gboolean ok = GST_BASE_TRANSFORM_CLASS(gst_qv_echo_cancel_parent_class)->query(trans, direction, query);
    if (ok && direction == GST_PAD_SRC && GST_QUERY_TYPE(query) == GST_QUERY_LATENCY) {
        gboolean live = FALSE;
        GstClockTime min = 0, max = 0;
        gst_query_parse_latency(query, &live, &min, &max);
        min += 10 * GST_MSECOND;
        // An invalid maximum means there is no upper limit and has to stay so. With a minimum of
        // 20 ms and no limit, the answer becomes 30 ms and still no limit.
        if (GST_CLOCK_TIME_IS_VALID(max)) max += 10 * GST_MSECOND;
        gst_query_set_latency(query, live, min, max);
    }
    return ok;
}

// Repeats the cleanup of cancel_stop for an element finalized without being stopped; after a
// normal stop there is nothing left to release.
void cancel_finalize(GObject* object) {
    GstQvEchoCancel* self = GST_QV_ECHO_CANCEL(object);
    release_canceller(*self->state);
    if (self->state->adapter != nullptr) g_object_unref(self->state->adapter);
    delete self->state;
    self->state = nullptr;
    G_OBJECT_CLASS(gst_qv_echo_cancel_parent_class)->finalize(object);
}

// GST_PARAM_MUTABLE_READY tells applications that a change is meant for the NULL or READY state,
// which fits the copy taken in cancel_start. It is a declaration; the setter does not enforce it.
constexpr GParamFlags kReadyRW = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                          GST_PARAM_MUTABLE_READY);

}  // namespace

static void gst_qv_echo_cancel_class_init(GstQvEchoCancelClass* klass) {
    GObjectClass* gobject = G_OBJECT_CLASS(klass);
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    GstBaseTransformClass* trans = GST_BASE_TRANSFORM_CLASS(klass);
    gobject->set_property = cancel_set_property;
    gobject->get_property = cancel_get_property;
    gobject->finalize = cancel_finalize;

    g_object_class_install_property(
        gobject, CPROP_PROBE,
        g_param_spec_string("probe", "Probe", "Name of the qvechoprobe on the playback branch", "qvechoprobe0",
                            kReadyRW));
    g_object_class_install_property(
        gobject, CPROP_ENGINE,
        g_param_spec_enum("engine", "Engine", "The echo-cancelling engine", engine_type(), ENGINE_AECM, kReadyRW));
    g_object_class_install_property(
        gobject, CPROP_ECHO_MODE,
        g_param_spec_int("echo-mode", "Echo mode", "AECM's aggressiveness, 0 (mild) to 4 (strong)", 0, 4, 3,
                         kReadyRW));
    g_object_class_install_property(
        gobject, CPROP_STATS_INTERVAL,
        g_param_spec_uint("stats-interval", "Statistics interval",
                          "Milliseconds of audio between \"qvechocancel\" element messages (0: none)", 0, 3600000,
                          1000, static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    gst_type_mark_as_plugin_api(engine_type(), static_cast<GstPluginAPIFlags>(0));

    add_templates(element);
    gst_element_class_set_static_metadata(
        element, "libqv_media echo canceller", "Filter/Effect/Audio",
        "Removes the echo of what the named qvechoprobe played from the captured audio", "libqv_media");
    trans->start = cancel_start;
    trans->stop = cancel_stop;
    // Replacing these two functions separates input from output sizes: input buffers of any length
    // are collected, and output leaves in whole blocks.
    trans->submit_input_buffer = cancel_submit;
    trans->generate_output = cancel_generate;
    trans->sink_event = cancel_sink_event;
    trans->query = cancel_query;
    trans->accept_caps = accept_echo_caps;
    // Input and output caps are equal here, so passthrough on same caps would send the audio on
    // without cleaning it.
    trans->passthrough_on_same_caps = FALSE;
    GST_AUDIO_FILTER_CLASS(klass)->setup = cancel_setup;
}

static void gst_qv_echo_cancel_init(GstQvEchoCancel* self) { self->state = new cancel_state(); }

gboolean gst_qv_echo_register(GstPlugin* plugin) {
    // The debug category is set up before the elements are registered, so that it exists by the
    // time they log. If the first registration fails, the second is not attempted and the plugin
    // reports failure.
    GST_DEBUG_CATEGORY_INIT(qv_echo_debug, "qvecho", 0, "libqv_media echo cancellation");
    return gst_element_register(plugin, "qvechoprobe", GST_RANK_NONE, GST_TYPE_QV_ECHO_PROBE) &&
           gst_element_register(plugin, "qvechocancel", GST_RANK_NONE, GST_TYPE_QV_ECHO_CANCEL);
}
