// SPDX-License-Identifier: MIT
// The NV12 scaler and copy against their peers, in the same run:
//  - nv12_nearest_scale against libyuv's NV12Scale with kFilterNone, at the ratios a camera's
//    sub streams use (2:1, 1.5:1, 3:1, 4K -> 1080p, 1280x720 -> 384x216);
//  - the same scales on the portable path (processor-specific paths switched off with
//    nv12_set_simd(0)), so that on an ARM board the NEON path is measured against it;
//  - nv12_overlay_nv12 against a plain per-row memcpy of the same rows, and on the portable path.
// After the run the ratios (ours / peer, real time) are printed.
//
// Built by the bench preset on x86-64 and by the cross presets (QV_MEDIA_BUILD_BENCH=ON) for
// an ARM board: copy build/<preset>/bench/qv_nv12_scale_bench and libqv_media.so.* to the board
// and run it there; under qemu-user the timings mean nothing.
#include <qv/media/qv_nv12.h>

#include <benchmark/benchmark.h>
#if defined(QV_BENCH_HAVE_LIBYUV)
#include <libyuv.h>
#endif

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> picture(int w, int h, unsigned seed) {
    std::vector<uint8_t> pic(static_cast<size_t>(w) * h * 3 / 2);
    for (size_t i = 0; i < pic.size(); ++i) pic[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 9));
    return pic;
}

// Arguments: source width, height, destination width, height.
void scale_sizes(benchmark::internal::Benchmark* b) {
    b->Args({1920, 1080, 960, 540})     // 2:1
        ->Args({1920, 1080, 1280, 720})  // 1.5:1
        ->Args({1920, 1080, 640, 360})   // 3:1
        ->Args({3840, 2160, 1920, 1080}) // 4K -> 1080p
        ->Args({1280, 720, 384, 216})    // 3.33:1
        ->Unit(benchmark::kMicrosecond);
}

void run_ours(benchmark::State& state, unsigned simd) {
    const int sw = int(state.range(0)), sh = int(state.range(1));
    const int dw = int(state.range(2)), dh = int(state.range(3));
    std::vector<uint8_t> src = picture(sw, sh, 1);
    std::vector<uint8_t> dst(static_cast<size_t>(dw) * dh * 3 / 2);
    qv::media::nv12_set_simd(simd);
    for (auto _ : state) {
        qv::media::nv12_nearest_scale(src.data(), dst.data(), sw, sh, dw, dh);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
}

void BM_Scale_Ours(benchmark::State& state) { run_ours(state, qv::media::NV12_SIMD_ALL); }
void BM_Scale_Portable(benchmark::State& state) { run_ours(state, 0); }
BENCHMARK(BM_Scale_Ours)->Apply(scale_sizes);
BENCHMARK(BM_Scale_Portable)->Apply(scale_sizes);

// The image_info_s call, which writes every row and column (as libyuv does).
void BM_Scale_Strided(benchmark::State& state) {
    const int sw = int(state.range(0)), sh = int(state.range(1));
    const int dw = int(state.range(2)), dh = int(state.range(3));
    std::vector<uint8_t> src = picture(sw, sh, 1);
    std::vector<uint8_t> dst(static_cast<size_t>(dw) * dh * 3 / 2);
    const qv::media::image_info_s s{src.data(), unsigned(sw), unsigned(sh)};
    qv::media::image_info_s d{dst.data(), unsigned(dw), unsigned(dh)};
    qv::media::nv12_set_simd(qv::media::NV12_SIMD_ALL);
    for (auto _ : state) {
        benchmark::DoNotOptimize(qv::media::nv12_nearest_scale(&s, &d));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Scale_Strided)->Apply(scale_sizes);

#if defined(QV_BENCH_HAVE_LIBYUV)
void BM_Scale_Libyuv(benchmark::State& state) {
    qv::media::nv12_set_simd(qv::media::NV12_SIMD_ALL);
    const int sw = int(state.range(0)), sh = int(state.range(1));
    const int dw = int(state.range(2)), dh = int(state.range(3));
    std::vector<uint8_t> src = picture(sw, sh, 1);
    std::vector<uint8_t> dst(static_cast<size_t>(dw) * dh * 3 / 2);
    for (auto _ : state) {
        libyuv::NV12Scale(src.data(), sw, src.data() + size_t(sw) * sh, sw, sw, sh, dst.data(), dw,
                          dst.data() + size_t(dw) * dh, dw, dw, dh, libyuv::kFilterNone);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Scale_Libyuv)->Apply(scale_sizes);
#endif

// ---------------------------------------------------------------------------------------------
// Copy: a picture of w x h into a 1920x1080 frame at (64, 64) (the whole frame at (0, 0)).

void run_copy(benchmark::State& state, unsigned simd) {
    const unsigned w = unsigned(state.range(0)), h = unsigned(state.range(1));
    std::vector<uint8_t> frame = picture(1920, 1080, 2);
    std::vector<uint8_t> pip = picture(int(w), int(h), 3);
    qv::media::image_info_s dst{frame.data(), 1920, 1080};
    qv::media::image_info_s src{pip.data(), w, h};
    const unsigned x = w == 1920 ? 0 : 64, y = h == 1080 ? 0 : 64;
    qv::media::nv12_set_simd(simd);
    for (auto _ : state) {
        benchmark::DoNotOptimize(qv::media::qv_overlay_draw::nv12_overlay_nv12(&dst, &src, x, y));
        benchmark::ClobberMemory();
    }
}

void BM_Copy_Ours(benchmark::State& state) { run_copy(state, qv::media::NV12_SIMD_ALL); }
void BM_Copy_Portable(benchmark::State& state) { run_copy(state, 0); }

void BM_Copy_Memcpy(benchmark::State& state) {
    qv::media::nv12_set_simd(qv::media::NV12_SIMD_ALL);
    const size_t w = size_t(state.range(0)), h = size_t(state.range(1));
    std::vector<uint8_t> frame = picture(1920, 1080, 2);
    std::vector<uint8_t> pip = picture(int(w), int(h), 3);
    const size_t x = w == 1920 ? 0 : 64, y = h == 1080 ? 0 : 64;
    for (auto _ : state) {
        for (size_t l = 0; l < h; ++l) std::memcpy(frame.data() + (y + l) * 1920 + x, pip.data() + l * w, w);
        uint8_t* dstChroma = frame.data() + 1920 * 1080;
        const uint8_t* srcChroma = pip.data() + w * h;
        for (size_t i = 0; i < h / 2; ++i) {
            std::memcpy(dstChroma + (y / 2 + i) * 1920 + x, srcChroma + i * w, w);
        }
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_Copy_Ours)->Args({64, 32})->Args({640, 360})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Copy_Portable)->Args({64, 32})->Args({640, 360})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Copy_Memcpy)->Args({64, 32})->Args({640, 360})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------------------------
// Ratios: each run against the peer run with the same arguments.

class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // One time per benchmark: the median when repeated, else the single run.
        for (const Run& run : runs) {
            const std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                m_times[name] = run.GetAdjustedRealTime();
                m_fromMedian[name] = true;
            } else if (run.run_type == Run::RT_Iteration && !m_fromMedian[name]) {
                m_times[name] = run.GetAdjustedRealTime();
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const std::pair<const char*, const char*> pairs[] = {{"BM_Scale_Ours", "BM_Scale_Libyuv"},
                                                             {"BM_Scale_Strided", "BM_Scale_Libyuv"},
                                                             {"BM_Scale_Ours", "BM_Scale_Portable"},
                                                             {"BM_Scale_Portable", "BM_Scale_Libyuv"},
                                                             {"BM_Copy_Ours", "BM_Copy_Memcpy"},
                                                             {"BM_Copy_Ours", "BM_Copy_Portable"}};
        std::printf("\nratio (ours / peer, real time; below 1 is faster):\n");
        for (const auto& [ours, peer] : pairs) {
            for (const auto& [name, t] : m_times) {
                if (name.rfind(ours, 0) != 0 || name[std::strlen(ours)] != '/') continue;
                const std::string peerName = peer + name.substr(std::strlen(ours));
                const auto found = m_times.find(peerName);
                if (found == m_times.end() || found->second <= 0) continue;
                std::printf("  %-40s %8.3f  (%s)\n", name.c_str(), t / found->second, peerName.c_str());
            }
        }
        std::printf("processor-specific paths in use: 0x%x\n", qv::media::nv12_set_simd(qv::media::NV12_SIMD_ALL));
    }

private:
    std::map<std::string, double> m_times;
    std::map<std::string, bool> m_fromMedian;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
