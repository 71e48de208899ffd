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
// (GetAecData + DealEchoAoBuffer) / AecmDirect (the whole path).
#include <qv/media/qv_audio_aec.h>
#include <qv/media/qv_audio_hw.h>
#include <qv/media/qv_audio_param.h>
#include <qv/media/qv_platform.h>

#include "aec/aecm_api.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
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
    echo_path() {
        executor = std::make_shared<qv_executor>();
        auto property = std::make_shared<tag_qv_media_property>();
        property->v_ChannelCount = 1;
        auto aiParam = std::make_shared<qv_ai_param>(
            executor, property, [](int, std::shared_ptr<qv_ai_frame>, void*) { return 0; }, 1u, nullptr);
        aiParam->SetupEchoCancellation(true, 3);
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
