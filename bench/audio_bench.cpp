// SPDX-License-Identifier: MIT
// Cost of the audio callbacks against plain copies of the same samples, in the same run.
//
//   BM_CaptureCallback/<channels>: one 800-frame capture callback (five blocks cut, split, taken
//     from the pools and posted); the host side (running the posted handlers, every tenth
//     callback) is not timed. With 4 channels a map feeds input 0 to outputs 0 and 4, so 5 frames
//     per block.
//   BM_DeinterleaveCopy/<channels>: the same de-interleaving into preallocated buffers.
//   BM_PlaybackCallback: one 800-frame playback callback draining 1600 queued bytes.
//   BM_PlaybackMemcpy: memcpy of the same 1600 bytes.
// Counter "allocs/frame": heap allocations per posted capture frame.
#include <qv/media/qv_audio_hw.h>
#include <qv/media/qv_audio_param.h>

#include "audio/audio_hw_queue.h"

#include <benchmark/benchmark.h>
#include <portaudio.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

std::atomic<std::size_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace qv::media;

constexpr unsigned kFrames = 800;

std::vector<short> Signal(unsigned channels) {
    std::vector<short> v(kFrames * channels);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<short>(i * 7);
    return v;
}

std::shared_ptr<t_qv_ch_map> MapFor(unsigned channels) {
    if (channels != 4) return nullptr;
    auto map = std::make_shared<t_qv_ch_map>();
    map->emplace(0u, 0u);
    map->emplace(0u, 4u);
    return map;
}

unsigned OutputsFor(unsigned channels) { return channels == 4 ? 5 : channels; }

void BM_CaptureCallback(benchmark::State& state) {
    const unsigned channels = static_cast<unsigned>(state.range(0));
    auto executor = std::make_shared<qv_executor>();
    auto property = std::make_shared<tag_qv_media_property>();
    property->v_ChannelCount = static_cast<uint8_t>(channels);
    std::size_t delivered = 0;
    auto param = std::make_shared<qv_ai_param>(
        executor, property,
        [&delivered](int, std::shared_ptr<qv_ai_frame>, void*) {
            ++delivered;
            return 0;
        },
        0xFFFFFFFFu, MapFor(channels));
    qv_audio_hw hw(1, param, 0);
    const std::vector<short> input = Signal(channels);
    PaStreamCallbackTimeInfo t{};
    std::size_t allocations = 0;
    std::size_t frames = 0;
    for (auto _ : state) {
        t.inputBufferAdcTime += 0.1;
        const std::size_t before = g_allocations.load(std::memory_order_relaxed);
        hw.OnEvent(input.data(), nullptr, kFrames, &t, 0);
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
        frames += 5 * OutputsFor(channels);
        // Handlers run every tenth callback (well inside the 2 s in-flight bound), so that
        // pausing the clock does not weigh on every callback.
        if (frames % (50 * OutputsFor(channels)) == 0) {
            state.PauseTiming();
            executor->Drain();
            state.ResumeTiming();
        }
    }
    executor->Drain();
    state.counters["allocs/frame"] = static_cast<double>(allocations) / static_cast<double>(frames);
    state.counters["frames/callback"] = 5.0 * OutputsFor(channels);
    if (delivered != frames) state.SkipWithError("frames lost");
}

void BM_DeinterleaveCopy(benchmark::State& state) {
    const unsigned channels = static_cast<unsigned>(state.range(0));
    const unsigned outputs = OutputsFor(channels);
    const std::vector<short> input = Signal(channels);
    std::vector<std::vector<short>> out(5 * outputs, std::vector<short>(160));
    for (auto _ : state) {
        for (unsigned b = 0; b < 5; ++b) {
            const short* block = input.data() + b * 160 * channels;
            for (unsigned o = 0; o < outputs; ++o) {
                const unsigned in = o < channels ? o : 0;  // output 4 is fed by input 0
                short* dst = out[b * outputs + o].data();
                for (unsigned k = 0; k < 160; ++k) dst[k] = block[in + k * channels];
            }
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

void BM_PlaybackCallback(benchmark::State& state) {
    auto executor = std::make_shared<qv_executor>();
    t_pcm_raw_param pcm{};
    pcm.v_SampleRate = 8000;
    pcm.v_Channels = 1;
    auto param = std::make_shared<qv_ao_param>(executor, pcm, nullptr, nullptr);
    qv_audio_hw hw(1, param, 0);
    const std::vector<short> input = Signal(1);
    std::vector<short> out(kFrames);
    for (auto _ : state) {
        if (hw.m_aoQueue->Size() < kFrames * 2) {
            state.PauseTiming();
            for (int i = 0; i < 256; ++i) hw.Write(input.data(), kFrames * 2);
            state.ResumeTiming();
        }
        hw.OnEvent(nullptr, out.data(), kFrames, nullptr, 0);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_PlaybackMemcpy(benchmark::State& state) {
    const std::vector<short> input = Signal(1);
    std::vector<short> out(kFrames);
    for (auto _ : state) {
        std::memcpy(out.data(), input.data(), kFrames * 2);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_CaptureCallback)->Arg(1)->Arg(2)->Arg(4);
BENCHMARK(BM_DeinterleaveCopy)->Arg(1)->Arg(2)->Arg(4);
BENCHMARK(BM_PlaybackCallback);
BENCHMARK(BM_PlaybackMemcpy);

}  // namespace

BENCHMARK_MAIN();
