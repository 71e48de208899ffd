// SPDX-License-Identifier: MIT
// Cost of the echo path per 100 ms buffer at 8000 Hz, against AECM driven directly on the same
// 10 ms blocks in the same run:
//  - AecmDirect: ten WebRtcAecm_BufferFarend + WebRtcAecm_Process calls (the baseline);
//  - GetAecData: the capture hook (queueing, block cutting, pairing, the ten AECM calls);
//  - DealEchoAoBuffer: the playback hook (queueing and cutting ten far-end blocks).
// Each iteration covers one playback and one capture buffer; only the named part is timed. The
// baseline gets the same pairs as the echo path forms (a captured buffer with the next played one).
// On a loaded machine run with --benchmark_repetitions=10 --benchmark_enable_random_interleaving
// and compare medians.
// Compare GetAecData / AecmDirect (the capture side's overhead over AECM's own work) and
// (GetAecData + DealEchoAoBuffer) / AecmDirect (the whole path); GetAecDataApm / GetAecData is
// the full pipeline's cost per buffer against AECM's on the same path.
//
// Scene/<engine>/<noise>/<talk>: the engines side by side on the speech scene of the echo tests
// (40 ms bulk delay, 64 ms room response, mic noise at -50 or -70 dBFS), the far end alone or
// with a near-end talker: AECM, the audio processing module (as the library runs it: echo
// canceller with the extended filter and delay-agnostic mode, noise suppression, gain control)
// and, as the peer, speexdsp's echo canceller with its preprocessor (denoise and residual echo
// suppression). Counters: erle_db
// (far end alone, after 2 s), near_db (the near-end talker in the output against the talker
// alone while both talk; 0 is kept whole) and us_per_block (CPU per 10 ms block).
//
// CostVsAecm/<part>: what the audio processing module's parts cost against AECM in the same
// run, on the scene's far end alone at -70 dBFS. Each iteration runs a fresh AECM and a fresh
// module configured with only the named part over the whole scene, one after the other, each
// timed with the thread's CPU clock; ratio is the part's CPU over AECM's, summed over the
// iterations (so the machine's load hits both alike). Parts: 0 the pipeline as the library
// runs it, 1 the echo canceller alone with the extended filter and delay-agnostic mode (the
// library's), 2 the echo canceller with the normal filter (not the library's: see
// src/aec/apm_engine.h),
// 3 noise suppression alone (high), 4 gain control alone (adaptive digital, as configured).
// Under valgrind --tool=callgrind the same parts give repeatable instruction counts.
#include <qv/media/qv_audio_aec.h>
#include <qv/media/qv_audio_hw.h>
#include <qv/media/qv_audio_param.h>
#include <qv/media/qv_platform.h>

#include "aec/aecm_api.h"
#include "aec/apm_engine.h"
#include "aec/echo_scene.h"

#include <benchmark/benchmark.h>
// Default visibility for WebRTC's declarations, so that the configuration options set here are
// the ones the module looks up (see apm_engine.cpp).
#pragma GCC visibility push(default)
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>
#pragma GCC visibility pop
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

using namespace qv::media;

namespace {

constexpr std::size_t kBuffer = 800;  // frames of one callback
constexpr std::size_t kBlock = 80;    // 10 ms
constexpr std::size_t kBuffers = 50;  // 5 s of audio, played in a loop

// Far end: noise bursts; mic: the far end 40 ms later at half level plus low noise.
struct bench_signal {
    bench_signal() : far(kBuffer * kBuffers), mic(kBuffer * kBuffers) {
        uint32_t x = 12345;
        auto next = [&x] {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            return static_cast<int32_t>(x % 20001) - 10000;
        };
        for (std::size_t i = 0; i < far.size(); ++i) {
            const bool burst = (i / 2000) % 3 != 2;
            far[i] = static_cast<int16_t>(burst ? next() : next() / 100);
        }
        for (std::size_t i = 0; i < mic.size(); ++i) {
            const int echo = i >= 320 ? far[i - 320] / 2 : 0;
            mic[i] = static_cast<int16_t>(echo + next() / 300);
        }
    }
    const int16_t* far_buffer(std::size_t k) const { return far.data() + (k % kBuffers) * kBuffer; }
    const int16_t* mic_buffer(std::size_t k) const { return mic.data() + (k % kBuffers) * kBuffer; }
    std::vector<int16_t> far;
    std::vector<int16_t> mic;
};

const bench_signal& signal() {
    static const bench_signal s;
    return s;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A capture and a playback stream sharing one open canceller, their hooks called directly.
struct echo_path {
    explicit echo_path(e_echo_canceller kind = ECHO_CANCELLER_AECM) {
        executor = std::make_shared<qv_executor>();
        auto property = std::make_shared<tag_qv_media_property>();
        property->v_ChannelCount = 1;
        auto aiParam = std::make_shared<qv_ai_param>(
            executor, property, [](int, std::shared_ptr<qv_ai_frame>, void*) { return 0; }, 1u, nullptr);
        aiParam->SetupEchoCancellation(true, 3, kind);
        capture = std::make_shared<qv_audio_hw>(1, aiParam, -1);
        t_pcm_raw_param pcm{};
        pcm.v_SampleRate = 8000;
        pcm.v_FramesPerBuffer = 800;
        pcm.v_Channels = 1;
        auto aoParam = std::make_shared<qv_ao_param>(
            executor, pcm, property, [](int, std::shared_ptr<qv_ao_frame>, void*) { return 0; });
        playback = std::make_shared<qv_audio_hw>(2, aoParam, -1);
        capture->SetupEcho();
        played.resize(kBuffer);
    }
    ~echo_path() { capture->ReleaseEcho(); }

    void play(std::size_t k) {
        std::copy(signal().far_buffer(k), signal().far_buffer(k) + kBuffer, played.begin());
        playback->DealEcho_AoBuffer(played.data(), kBuffer * 2);
    }
    int capture_buffer(std::size_t k) {
        std::shared_ptr<qv_frame> out;
        return capture->GetAecData(out, 1, signal().mic_buffer(k), kBuffer);
    }

    std::shared_ptr<qv_executor> executor;
    std::shared_ptr<qv_audio_hw> capture;
    std::shared_ptr<qv_audio_hw> playback;
    std::vector<int16_t> played;
};

void AecmDirect(benchmark::State& state) {
    std::shared_ptr<void> aecm(WebRtcAecm_Create(), WebRtcAecm_Free);
    WebRtcAecm_Init(aecm.get(), 8000);
    WebRtcAecm_set_config(aecm.get(), AecmConfig{1, 3});
    std::vector<int16_t> out(kBuffer);
    std::size_t k = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        // The pairs the echo path forms: each captured buffer goes with the buffer played after it.
        const int16_t* far = signal().far_buffer(k + 1);
        const int16_t* mic = signal().mic_buffer(k);
        for (std::size_t b = 0; b < kBuffer; b += kBlock) {
            WebRtcAecm_BufferFarend(aecm.get(), far + b, kBlock);
            WebRtcAecm_Process(aecm.get(), mic + b, nullptr, out.data() + b, kBlock, 0);
        }
        benchmark::DoNotOptimize(out.data());
        state.SetIterationTime(seconds_since(t0));
        ++k;
    }
}
BENCHMARK(AecmDirect)->UseManualTime()->Unit(benchmark::kMicrosecond);

void GetAecData(benchmark::State& state) {
    echo_path path;
    std::size_t k = 0;
    for (int i = 0; i < 3; ++i, ++k) {  // reach the steady state: ten pairs per capture
        path.play(k);
        path.capture_buffer(k);
    }
    for (auto _ : state) {
        path.play(k);
        const auto t0 = std::chrono::steady_clock::now();
        const int r = path.capture_buffer(k);
        state.SetIterationTime(seconds_since(t0));
        if (r != 0) state.SkipWithError("capture hook did not clean the buffer");
        ++k;
    }
}
BENCHMARK(GetAecData)->UseManualTime()->Unit(benchmark::kMicrosecond);

void GetAecDataApm(benchmark::State& state) {
    echo_path path(ECHO_CANCELLER_APM);
    std::size_t k = 0;
    for (int i = 0; i < 3; ++i, ++k) {
        path.play(k);
        path.capture_buffer(k);
    }
    for (auto _ : state) {
        path.play(k);
        const auto t0 = std::chrono::steady_clock::now();
        const int r = path.capture_buffer(k);
        state.SetIterationTime(seconds_since(t0));
        if (r != 0) state.SkipWithError("capture hook did not clean the buffer");
        ++k;
    }
}
BENCHMARK(GetAecDataApm)->UseManualTime()->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------------------------
// The engines side by side on the scene.

enum engine_kind { kAecm = 0, kApm = 1, kSpeex = 2 };

// One engine over a whole scene, block by block; returns the output and the CPU per block.
class scene_engine {
public:
    explicit scene_engine(engine_kind kind) : m_kind(kind) {
        if (kind == kAecm) {
            m_spAecm = std::shared_ptr<void>(WebRtcAecm_Create(), WebRtcAecm_Free);
            WebRtcAecm_Init(m_spAecm.get(), 8000);
            WebRtcAecm_set_config(m_spAecm.get(), AecmConfig{1, 3});
        } else if (kind == kApm) {
            apm_create(8000, 3, m_apm);
        } else {
            // 128 ms filter: the bulk delay and the room response fit in it.
            m_pEcho = speex_echo_state_init(kBlock, 1024);
            int rate = 8000;
            speex_echo_ctl(m_pEcho, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
            m_pPre = speex_preprocess_state_init(kBlock, 8000);
            int on = 1;
            speex_preprocess_ctl(m_pPre, SPEEX_PREPROCESS_SET_DENOISE, &on);
            speex_preprocess_ctl(m_pPre, SPEEX_PREPROCESS_SET_ECHO_STATE, m_pEcho);
        }
    }
    ~scene_engine() {
        if (m_pPre != nullptr) speex_preprocess_state_destroy(m_pPre);
        if (m_pEcho != nullptr) speex_echo_state_destroy(m_pEcho);
    }
    scene_engine(const scene_engine&) = delete;
    scene_engine& operator=(const scene_engine&) = delete;

    void block(const int16_t* far, const int16_t* near, int16_t* out) {
        if (m_kind == kAecm) {
            WebRtcAecm_BufferFarend(m_spAecm.get(), far, kBlock);
            WebRtcAecm_Process(m_spAecm.get(), near, nullptr, out, kBlock, 0);
        } else if (m_kind == kApm) {
            apm_process(m_apm, far, near, out, kBlock, 8000, 0);
        } else {
            speex_echo_cancellation(m_pEcho, near, far, out);
            speex_preprocess_run(m_pPre, out);
        }
    }

private:
    engine_kind m_kind;
    std::shared_ptr<void> m_spAecm;
    apm_engine m_apm;
    SpeexEchoState* m_pEcho = nullptr;
    SpeexPreprocessState* m_pPre = nullptr;
};

// Scene/<engine>/<noise dBFS, negated>/<near-end talk: 0 none, 1 double talk>
void Scene(benchmark::State& state) {
    const auto kind = static_cast<engine_kind>(state.range(0));
    const double noiseDbfs = -static_cast<double>(state.range(1));
    const bool talk = state.range(2) != 0;
    static const char* names[] = {"AECM", "APM", "speexdsp"};
    state.SetLabel(names[kind]);
    using qv::test::echo_scene;
    const echo_scene scene = talk ? echo_scene::make(12.0, {{6.0, 9.0}}, noiseDbfs)
                                  : echo_scene::make(12.0, {}, noiseDbfs);
    std::vector<int16_t> out(scene.mic.size());
    double seconds = 0.0;
    std::size_t blocks = 0;
    for (auto _ : state) {
        scene_engine engine(kind);  // a fresh engine per run: every run converges from scratch
        const auto t0 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i + kBlock <= scene.mic.size(); i += kBlock) {
            engine.block(scene.far.data() + i, scene.mic.data() + i, out.data() + i);
        }
        const double dt = seconds_since(t0);
        state.SetIterationTime(dt);
        seconds += dt;
        blocks += scene.mic.size() / kBlock;
    }
    using qv::test::energy_ratio_db;
    state.counters["us_per_block"] = blocks > 0 ? seconds * 1e6 / static_cast<double>(blocks) : 0.0;
    if (!talk) {
        state.counters["erle_db"] = energy_ratio_db(scene.echo, out, 16000, out.size(), &scene.farOnly);
    } else {
        state.counters["near_db"] = energy_ratio_db(out, scene.nearTalk, 0, out.size(), &scene.doubleTalk);
    }
}
BENCHMARK(Scene)
    ->ArgsProduct({{kAecm, kApm, kSpeex}, {50, 70}, {0, 1}})
    ->ArgNames({"engine", "noise", "talk"})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// The module's parts against AECM.

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

enum apm_part { kPipeline = 0, kEchoExtended = 1, kEchoNormal = 2, kNoise = 3, kGain = 4 };

// A module with only `part` enabled, set up as apm_create sets that part up.
std::unique_ptr<webrtc::AudioProcessing> make_part(apm_part part) {
    webrtc::Config config;
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(part != kEchoNormal));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    const auto mono = webrtc::AudioProcessing::kMono;
    apm->Initialize(8000, 8000, 8000, mono, mono, mono);
    if (part == kEchoExtended || part == kEchoNormal) {
        apm->echo_cancellation()->enable_drift_compensation(false);
        apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kHighSuppression);
        apm->echo_cancellation()->Enable(true);
    } else if (part == kNoise) {
        apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
        apm->noise_suppression()->Enable(true);
    } else {
        apm->gain_control()->Enable(true);
        apm->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital);
        apm->gain_control()->set_target_level_dbfs(3);
        apm->gain_control()->set_compression_gain_db(6);
        apm->gain_control()->enable_limiter(true);
    }
    return apm;
}

void CostVsAecm(benchmark::State& state) {
    const auto part = static_cast<apm_part>(state.range(0));
    static const char* names[] = {"pipeline", "echo (extended filter)", "echo (normal filter)",
                                  "noise suppression", "gain control"};
    state.SetLabel(names[part]);
    using qv::test::echo_scene;
    const echo_scene scene = echo_scene::make(12.0, {}, -70.0);
    std::vector<int16_t> out(scene.mic.size());
    const std::size_t blocks = scene.mic.size() / kBlock;
    double aecmSeconds = 0.0, partSeconds = 0.0;
    std::size_t runs = 0;
    for (auto _ : state) {
        double t0 = thread_cpu_seconds();
        {
            scene_engine aecm(kAecm);
            for (std::size_t i = 0; i + kBlock <= scene.mic.size(); i += kBlock) {
                aecm.block(scene.far.data() + i, scene.mic.data() + i, out.data() + i);
            }
        }
        const double aecm = thread_cpu_seconds() - t0;
        t0 = thread_cpu_seconds();
        if (part == kPipeline) {
            scene_engine apm(kApm);
            for (std::size_t i = 0; i + kBlock <= scene.mic.size(); i += kBlock) {
                apm.block(scene.far.data() + i, scene.mic.data() + i, out.data() + i);
            }
        } else {
            const std::unique_ptr<webrtc::AudioProcessing> apm = make_part(part);
            webrtc::AudioFrame far, near;
            for (std::size_t i = 0; i + kBlock <= scene.mic.size(); i += kBlock) {
                for (webrtc::AudioFrame* f : {&far, &near}) {
                    f->samples_per_channel_ = kBlock;
                    f->sample_rate_hz_ = 8000;
                    f->num_channels_ = 1;
                }
                std::memcpy(far.data_, scene.far.data() + i, kBlock * sizeof(int16_t));
                apm->ProcessReverseStream(&far);
                apm->set_stream_delay_ms(0);
                std::memcpy(near.data_, scene.mic.data() + i, kBlock * sizeof(int16_t));
                apm->ProcessStream(&near);
                std::memcpy(out.data() + i, near.data_, kBlock * sizeof(int16_t));
            }
        }
        const double cost = thread_cpu_seconds() - t0;
        state.SetIterationTime(cost);
        aecmSeconds += aecm;
        partSeconds += cost;
        ++runs;
    }
    const double perBlock = 1e6 / static_cast<double>(runs * blocks);
    state.counters["aecm_us"] = aecmSeconds * perBlock;
    state.counters["part_us"] = partSeconds * perBlock;
    state.counters["ratio"] = aecmSeconds > 0.0 ? partSeconds / aecmSeconds : 0.0;
}
BENCHMARK(CostVsAecm)
    ->DenseRange(kPipeline, kGain)
    ->ArgName("part")
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

void DealEchoAoBuffer(benchmark::State& state) {
    echo_path path;
    std::size_t k = 0;
    for (int i = 0; i < 3; ++i, ++k) {
        path.play(k);
        path.capture_buffer(k);
    }
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        path.play(k);
        state.SetIterationTime(seconds_since(t0));
        path.capture_buffer(k);
        ++k;
    }
}
// Each iteration also runs an untimed capture hook, a hundred times the timed part: a fixed
// iteration count keeps the run short.
BENCHMARK(DealEchoAoBuffer)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
