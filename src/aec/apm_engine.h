// SPDX-License-Identifier: MIT
// WebRTC's audio processing module as an echo-cancelling engine: one owner for the module, one
// place that maps its error codes to text. Private to the library.
//
// The module runs its echo canceller, noise suppression and (optionally) adaptive digital gain
// control on 10 ms mono blocks at 8000 or 16000 Hz, as apm_settings says; the library uses
// apm_default_settings. Created on a host thread (Open); used only on the capture callback
// thread.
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
    // The suppression choice (see apm_settings); capture callback thread only.
    int m_nTracking = -1;    // the level to move to once the filter follows the echo; -1: none
    int m_nLevel = 2;        // the level set now
    unsigned m_nBlocks = 0;  // blocks processed since the last look at the metrics
};

// What the module runs. Levels are the module's own enumerations as integers.
//
// Suppression: with `trackingSuppression` at -1 the echo suppression stays at `suppression`.
// Otherwise it starts at `suppression` and moves, once, to `trackingSuppression` when the
// module's linear filter removes at least 6 dB of the echo on its own (its running A_NLP metric
// since the start, read once a second): a filter that cannot follow the echo path (capture and
// playback on clocks apart) leaves the residual to the stronger suppression, and a filter that
// follows it lets a near-end talker through in double talk.
//
// Filter: fixed at creation for the whole call. The defaults keep the extended filter with
// delay-agnostic mode even when the caller gives the measured delay: the normal filter costs
// about a third less, but with it webrtc-audio-processing's arm64 build turns silent within
// blocks on some far-end signals once noise suppression runs after the canceller (at every
// noise level, with delay-agnostic mode on or off, made so or switched to it mid-call), and
// the near-end talker goes with it; with the mode on it also lets the module's own estimate
// pull it off the given delay.
struct apm_settings {
    int suppression = 2;          // echo suppression: 0 low, 1 moderate, 2 high
    int trackingSuppression = 0;  // the same once the filter follows the echo; -1: no change
    bool extendedFilter = true;   // 32-partition filter (about 256 ms) rather than 12 (about 96 ms)
    bool delayAgnostic = true;    // the module's own delay estimation on top of the given delay
    int noiseLevel = 2;           // noise suppression: -1 off, 0 low, 1 moderate, 2 high, 3 very high
    bool gainControl = true;      // adaptive digital gain control after the canceller
    int gainTargetDbfs = 3;       // its target level, dB below full scale
    int compressionGainDb = 6;    // its most compression gain
};

// The settings the audio path uses for `echoMode` (0-4).
apm_settings apm_default_settings(int echoMode);

// Makes and configures a module for `rate` with `settings`; at 8000 Hz it then processes 450 ms
// of far-end silence and a faint noise floor (its echo reduction would otherwise depend on how
// soon echo reaches it). 0 and `engine` filled, or the module's error code (logged by the caller
// with apm_error_text). Host thread: the quiet start takes a millisecond or two.
int apm_create(unsigned rate, const apm_settings& settings, apm_engine& engine);
// The same with apm_default_settings(echoMode); an echo mode outside 0-4 is a bad parameter.
int apm_create(unsigned rate, int echoMode, apm_engine& engine);
// One pair: the far-end block goes to the module's reverse stream, then the near-end block is
// processed with `delayMs` (the echo's delay behind the far-end block, as far as the caller
// knows it) into `out`. 0 or the module's error code.
int apm_process(apm_engine& engine, const int16_t* far, const int16_t* near, int16_t* out,
                unsigned samples, unsigned rate, int delayMs);
// The text of one of the module's error codes.
const char* apm_error_text(int code);

}  // namespace media
}  // namespace qv
