// SPDX-License-Identifier: MIT
// speexdsp's mono resampler, owned: made ready to stream (its filter's lead-in skipped, so the
// first sample out is the first sample in) and destroyed with its owner. DTMF at 16000 Hz and
// playback rate conversion use it.
#pragma once

#include <qv/media/qv_platform.h>

#include <speex/speex_resampler.h>

#include <memory>

namespace qv {
namespace media {
namespace detail {

struct speex_resampler_deleter {
    void operator()(SpeexResamplerState* r) const { speex_resampler_destroy(r); }
};
using speex_resampler_ptr = std::unique_ptr<SpeexResamplerState, speex_resampler_deleter>;

// A resampler from `from` to `to` Hz at speexdsp's `quality` (0 to 10); null (logged) when
// speexdsp refuses the rates.
inline speex_resampler_ptr make_speex_resampler(unsigned from, unsigned to, int quality) {
    int err = 0;
    speex_resampler_ptr r(speex_resampler_init(1, from, to, quality, &err));
    if (!r || err != RESAMPLER_ERR_SUCCESS) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "make_speex_resampler", "speexdsp resampler %u -> %u Hz failed: %d", from,
                  to, err);
        return nullptr;
    }
    speex_resampler_skip_zeros(r.get());
    return r;
}

}  // namespace detail
}  // namespace media
}  // namespace qv
