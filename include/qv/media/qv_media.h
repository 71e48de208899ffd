// SPDX-License-Identifier: MIT
// libqv_media: everything a host needs, in one include.
//
// Which thread calls what, in short (each header says it in full for its classes):
//  - host threads build parameter objects and components and call Open, Close, Start, Stop,
//    Ioctl, Write and WriteFrame;
//  - the executor's io context, run by the host, runs the components' deferred work and every
//    result callback of the host (capture frames, coded frames, the end-of-playback event);
//  - PortAudio's callback threads run capture framing, playback draining and echo cancellation;
//    they never call the host, never block and take no lock of this library.
//
// This header brings asio (through qv_platform.h). A file that only uses some components
// compiles faster with just their family headers (qv_audio_codec.h, qv_audio_input.h,
// qv_audio_output.h, qv_audio_aec.h, qv_overlay.h, ...), which do not include asio; see
// docs/host.md.
//
// Namespaces: qv::asio is the platform's namespace (stream base, frames, parameter bases), not
// the asio library. After `using namespace qv;` a plain `asio::...` is ambiguous between the two;
// write `using namespace qv::media;` instead (it also names the frame, parameter, stream and
// executor types of qv::asio and qv::osal) and spell the library `::asio`.
#pragma once

#include <qv/media/qv_platform.h>
#include <qv/media/qv_frame.h>
#include <qv/media/qv_media_dev_base.h>

#include <qv/media/qv_acodec.h>
#include <qv/media/qv_audio_codec.h>

#include <qv/media/qv_audio_param.h>
#include <qv/media/qv_audio_hw.h>
#include <qv/media/qv_audio_input.h>
#include <qv/media/qv_audio_output.h>
#include <qv/media/qv_audio_aec.h>
#include <qv/media/qv_dtmf.h>

#include <qv/media/qv_overlay_types.h>
#include <qv/media/qv_time_ctx.h>
#include <qv/media/qv_overlay_config.h>
#include <qv/media/qv_font_cache.h>
#include <qv/media/qv_nv12.h>
#include <qv/media/qv_overlay.h>
