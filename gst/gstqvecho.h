// SPDX-License-Identifier: MIT
// qvechoprobe and qvechocancel: libqv_media's echo canceller (qv_audio_aec) in a pipeline, in two
// elements. The probe sits on the playback branch and hands every played buffer to the canceller
// of the capture branch that names it (property "probe"), stamped with the moment it will play:
// its running time plus the latency the pipeline reported to the probe. The canceller stamps each
// captured block with its running time; the library pairs the blocks by these times (both on the
// pipeline clock) and removes the echo.
//
// Threads:
//  - Application thread: properties (under each element's object lock).
//  - The canceller's streaming thread: set-up of the canceller when caps arrive (opening
//    qv_audio_aec and attaching it to the probe), every near-end call, the statistics messages,
//    and on stop detaching from the probe and closing the canceller.
//  - The probe's streaming thread: every far-end call. The probe holds the attached canceller
//    under its own mutex for the length of each call, and the canceller attaches and detaches
//    under the same mutex, so Open and Close never overlap a far-end call.
//  - Hand-off between the two streaming threads: the library's far-end ring (qv_audio_aec.h).
#pragma once

#include <gst/audio/gstaudiofilter.h>
#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_QV_ECHO_PROBE (gst_qv_echo_probe_get_type())
G_DECLARE_FINAL_TYPE(GstQvEchoProbe, gst_qv_echo_probe, GST, QV_ECHO_PROBE, GstAudioFilter)

#define GST_TYPE_QV_ECHO_CANCEL (gst_qv_echo_cancel_get_type())
G_DECLARE_FINAL_TYPE(GstQvEchoCancel, gst_qv_echo_cancel, GST, QV_ECHO_CANCEL, GstAudioFilter)

gboolean gst_qv_echo_register(GstPlugin* plugin);

G_END_DECLS
