// SPDX-License-Identifier: MIT
// WebRTC's audio processing module wrapped as an echo-cancelling engine.
#include "aec/apm_engine.h"

// WebRTC's configuration finds an option by the address of a static variable in an inline
// template (webrtc::Config::identifier<T>). Built with hidden visibility, the library would have
// its own copies of those variables, and the module would never see the options set here
// (extended filter, delay-agnostic mode, the classic gain control). With default visibility for
// WebRTC's declarations, and the version script exporting those identifiers, the library's and
// the module's copies are one.
#pragma GCC visibility push(default)
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>
#pragma GCC visibility pop

#include <cstring>
#include <new>

namespace qv {
namespace media {

struct apm_frames {
    webrtc::AudioFrame far;
    webrtc::AudioFrame near;
};

namespace {

void delete_module(void* module) { delete static_cast<webrtc::AudioProcessing*>(module); }

webrtc::EchoCancellation::SuppressionLevel suppression_level(int level) {
    if (level <= 0) return webrtc::EchoCancellation::kLowSuppression;
    if (level == 1) return webrtc::EchoCancellation::kModerateSuppression;
    return webrtc::EchoCancellation::kHighSuppression;
}

webrtc::NoiseSuppression::Level noise_level(int level) {
    if (level <= 0) return webrtc::NoiseSuppression::kLow;
    if (level == 1) return webrtc::NoiseSuppression::kModerate;
    if (level == 2) return webrtc::NoiseSuppression::kHigh;
    return webrtc::NoiseSuppression::kVeryHigh;
}

// The module updates its metrics every 2 s; they are read once a second.
constexpr unsigned kMetricsBlocks = 100;
// The linear filter's running echo reduction (A_NLP, since the start) at which it counts as
// following the echo.
constexpr int kTrackingDb = 6;

// Moves the suppression to its level for a filter that follows the echo, once it does. The move
// is made once: changing the level restarts the module's metrics, and what they measure next
// includes any double talk, which would read as a filter that lost the echo.
void choose_suppression(webrtc::AudioProcessing& apm, apm_engine& engine) {
    webrtc::EchoCancellation::Metrics metrics;
    if (apm.echo_cancellation()->GetMetrics(&metrics) != 0) return;
    if (metrics.a_nlp.average < kTrackingDb) return;  // -100 until the module has measured it
    if (apm.echo_cancellation()->set_suppression_level(suppression_level(engine.m_nTracking)) != 0) return;
    engine.m_nLevel = engine.m_nTracking;
    engine.m_nTracking = -1;
}

void fill(webrtc::AudioFrame& frame, const int16_t* samples, unsigned count, unsigned rate) {
    std::memcpy(frame.data_, samples, count * sizeof(int16_t));
    frame.samples_per_channel_ = count;
    frame.sample_rate_hz_ = static_cast<int>(rate);
    frame.num_channels_ = 1;
}

// Blocks of far-end silence and a faint noise floor that a new module processes at 8000 Hz
// before the call's first block. At 8000 Hz a module whose microphone carries echo within about
// 440 ms of its start settles, for the whole call, about 25 dB short of one that first heard a
// quiet room (30 to 37 dB against 56 to 60 on the echo tests' scene and the demo's call): how
// soon the far end played after Open decided the call's echo reduction. At 16000 Hz the same
// start costs the double-talk scene 5 dB instead, so there the module starts as it is.
constexpr unsigned kQuietStartBlocks = 45;

int run_quiet_start(webrtc::AudioProcessing& apm, apm_frames& frames, unsigned rate) {
    const unsigned samples = rate / 100;
    const int16_t silence[160] = {};
    int16_t noise[160];
    uint32_t seed = 7;
    for (unsigned b = 0; b < kQuietStartBlocks; ++b) {
        fill(frames.far, silence, samples, rate);
        int err = apm.ProcessReverseStream(&frames.far);
        if (err != 0) return err;
        (void)apm.set_stream_delay_ms(0);
        for (unsigned i = 0; i < samples; ++i) {
            seed = seed * 1103515245u + 12345u;
            noise[i] = static_cast<int16_t>(static_cast<int>((seed >> 16) % 21u) - 10);  // about -75 dBFS
        }
        fill(frames.near, noise, samples, rate);
        err = apm.ProcessStream(&frames.near);
        if (err != 0) return err;
    }
    return 0;
}

}  // namespace

apm_settings apm_default_settings(int echoMode) {
    apm_settings s;
    s.suppression = 2;
    s.trackingSuppression = echoMode >= 4 ? -1 : 0;
    // The extended filter with delay-agnostic mode also once the delay is measured: see
    // apm_settings for why not the normal filter.
    s.extendedFilter = true;
    s.delayAgnostic = true;
    s.noiseLevel = 2;
    s.gainControl = true;
    return s;
}

int apm_create(unsigned rate, int echoMode, apm_engine& engine) {
    if (echoMode < 0 || echoMode > 4) return webrtc::AudioProcessing::kBadParameterError;
    return apm_create(rate, apm_default_settings(echoMode), engine);
}

int apm_create(unsigned rate, const apm_settings& settings, apm_engine& engine) {
    if (rate != 8000 && rate != 16000) return webrtc::AudioProcessing::kBadSampleRateError;
    webrtc::Config config;
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(settings.extendedFilter));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(settings.delayAgnostic));
    // The classic gain control, so that the mode and gains set below are the ones that apply
    // (the experimental one replaces them with its own analog-level emulation).
    config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
    std::shared_ptr<void> module(webrtc::AudioProcessing::Create(config), delete_module);
    auto* apm = static_cast<webrtc::AudioProcessing*>(module.get());
    if (apm == nullptr) return webrtc::AudioProcessing::kCreationFailedError;

    const int r = static_cast<int>(rate);
    const auto mono = webrtc::AudioProcessing::kMono;
    int err = apm->Initialize(r, r, r, mono, mono, mono);
    if (err == 0) err = apm->echo_cancellation()->enable_drift_compensation(false);
    if (err == 0) err = apm->echo_cancellation()->set_suppression_level(suppression_level(settings.suppression));
    if (err == 0) err = apm->echo_cancellation()->Enable(true);
    const bool tracking = settings.trackingSuppression >= 0 && settings.trackingSuppression != settings.suppression;
    if (err == 0 && tracking) err = apm->echo_cancellation()->enable_metrics(true);
    if (err == 0 && settings.noiseLevel >= 0) {
        err = apm->noise_suppression()->set_level(noise_level(settings.noiseLevel));
        if (err == 0) err = apm->noise_suppression()->Enable(true);
    }
    // Adaptive digital gain towards the target with a little compression gain: enough to lift a
    // quiet talker, little enough not to lift the residual echo back up.
    if (err == 0 && settings.gainControl) {
        err = apm->gain_control()->Enable(true);
        if (err == 0) err = apm->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital);
        if (err == 0) err = apm->gain_control()->set_target_level_dbfs(settings.gainTargetDbfs);
        if (err == 0) err = apm->gain_control()->set_compression_gain_db(settings.compressionGainDb);
        if (err == 0) err = apm->gain_control()->enable_limiter(true);
    }
    if (err != 0) return err;

    std::shared_ptr<apm_frames> frames(new (std::nothrow) apm_frames());
    if (!frames) return webrtc::AudioProcessing::kCreationFailedError;
    if (rate == 8000) {
        err = run_quiet_start(*apm, *frames, rate);
        if (err != 0) return err;
    }
    engine.m_spModule = std::move(module);
    engine.m_spFrames = std::move(frames);
    engine.m_nTracking = tracking ? settings.trackingSuppression : -1;
    engine.m_nLevel = settings.suppression;
    engine.m_nBlocks = 0;
    return 0;
}

int apm_process(apm_engine& engine, const int16_t* far, const int16_t* near, int16_t* out,
                unsigned samples, unsigned rate, int delayMs) {
    auto* apm = static_cast<webrtc::AudioProcessing*>(engine.m_spModule.get());
    if (apm == nullptr || !engine.m_spFrames) return webrtc::AudioProcessing::kNullPointerError;
    if (samples > webrtc::AudioFrame::kMaxDataSizeSamples) {
        return webrtc::AudioProcessing::kBadDataLengthError;
    }
    apm_frames& frames = *engine.m_spFrames;
    fill(frames.far, far, samples, rate);
    int err = apm->ProcessReverseStream(&frames.far);
    if (err != 0) return err;
    // The module takes no negative delay; a far-end block after its partner is given 0.
    (void)apm->set_stream_delay_ms(delayMs > 0 ? delayMs : 0);
    fill(frames.near, near, samples, rate);
    err = apm->ProcessStream(&frames.near);
    if (err != 0) return err;
    if (engine.m_nTracking >= 0 && ++engine.m_nBlocks >= kMetricsBlocks) {
        engine.m_nBlocks = 0;
        choose_suppression(*apm, engine);
    }
    std::memcpy(out, frames.near.data_, samples * sizeof(int16_t));
    return 0;
}

const char* apm_error_text(int code) {
    switch (code) {
    case webrtc::AudioProcessing::kNoError: return "no error";
    case webrtc::AudioProcessing::kUnspecifiedError: return "unspecified error";
    case webrtc::AudioProcessing::kCreationFailedError: return "creation failed";
    case webrtc::AudioProcessing::kUnsupportedComponentError: return "unsupported component";
    case webrtc::AudioProcessing::kUnsupportedFunctionError: return "unsupported function";
    case webrtc::AudioProcessing::kNullPointerError: return "null pointer";
    case webrtc::AudioProcessing::kBadParameterError: return "bad parameter";
    case webrtc::AudioProcessing::kBadSampleRateError: return "bad sample rate";
    case webrtc::AudioProcessing::kBadDataLengthError: return "bad data length";
    case webrtc::AudioProcessing::kBadNumberChannelsError: return "bad number of channels";
    case webrtc::AudioProcessing::kFileError: return "file error";
    case webrtc::AudioProcessing::kStreamParameterNotSetError: return "stream parameter not set";
    case webrtc::AudioProcessing::kNotEnabledError: return "not enabled";
    case webrtc::AudioProcessing::kBadStreamParameterWarning: return "bad stream parameter";
    default: return "unknown error";
    }
}

}  // namespace media
}  // namespace qv
