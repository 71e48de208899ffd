// WebRTC's audio processing module as an echo-cancelling engine: one owner for the module, one
// place that maps its error codes to text. Private to the library.
//
// The module runs its echo canceller (extended filter, delay-agnostic mode), noise suppression
// (high) and adaptive digital gain control (towards -3 dBFS, at most 6 dB of compression gain,
// limiter on) on 10 ms mono blocks at 8000 or 16000 Hz. Created on a host
// thread (Open); used only on the capture callback thread.
#pragma once

#include <cstdint>
#include <memory>

namespace qv {
namespace media {

// The module's working frames, made once at Open so that a block costs no allocation.
struct apm_frames;

struct apm_engine {
    std::shared_ptr<void> m_spModule;        // webrtc::AudioProcessing; deleted by its deleter
    std::shared_ptr<apm_frames> m_spFrames;  // the far-end and near-end frames
};

// Makes and configures a module for `rate` with suppression chosen by `echoMode` (0-1 low,
// 2 moderate, 3-4 high). 0 and `engine` filled, or the module's error code (logged by the caller
// with apm_error_text).
int apm_create(unsigned rate, int echoMode, apm_engine& engine);
// One pair: the far-end block goes to the module's reverse stream, then the near-end block is
// processed with `delayMs` into `out`. 0 or the module's error code.
int apm_process(apm_engine& engine, const int16_t* far, const int16_t* near, int16_t* out,
                unsigned samples, unsigned rate, int delayMs);
// The text of one of the module's error codes.
const char* apm_error_text(int code);

}  // namespace media
}  // namespace qv
