// libqv_media: everything a host needs, in one include.
#pragma once

#include <qv/media/qv_platform.h>
#include <qv/media/qv_frame.h>
#include <qv/media/qv_media_dev_base.h>

#if __has_include(<qv/media/qv_acodec.h>)
#include <qv/media/qv_acodec.h>
#endif
#if __has_include(<qv/media/qv_audio_codec.h>)
#include <qv/media/qv_audio_codec.h>
#endif
#if __has_include(<qv/media/qv_audio_param.h>)
#include <qv/media/qv_audio_param.h>
#endif
#if __has_include(<qv/media/qv_audio_hw.h>)
#include <qv/media/qv_audio_hw.h>
#endif
#if __has_include(<qv/media/qv_audio_input.h>)
#include <qv/media/qv_audio_input.h>
#endif
#if __has_include(<qv/media/qv_audio_output.h>)
#include <qv/media/qv_audio_output.h>
#endif
#if __has_include(<qv/media/qv_audio_aec.h>)
#include <qv/media/qv_audio_aec.h>
#endif
#include <qv/media/qv_overlay_types.h>
#if __has_include(<qv/media/qv_time_ctx.h>)
#include <qv/media/qv_time_ctx.h>
#endif
#if __has_include(<qv/media/qv_overlay_config.h>)
#include <qv/media/qv_overlay_config.h>
#endif
#if __has_include(<qv/media/qv_font_cache.h>)
#include <qv/media/qv_font_cache.h>
#endif
#if __has_include(<qv/media/qv_nv12.h>)
#include <qv/media/qv_nv12.h>
#endif
#if __has_include(<qv/media/qv_overlay.h>)
#include <qv/media/qv_overlay.h>
#endif
