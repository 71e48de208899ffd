// Per-frame cost of the encoder and decoder components against the codec layer on the same
// 20 ms frames, in the same run.
//  Direct/<codec>:    the codec layer's Encode/Decode into a ready buffer.
//  Component/<codec>: WriteFrame from the benchmark thread, coding and the callback on one
//                     executor thread; the time runs until the last callback has arrived. The
//                     benchmark thread writes a refused frame again once the executor has caught
//                     up (the component's queue is bounded), so the time is its throughput.
//  Inline/<codec>:    WriteFrame, then the benchmark thread runs the handler itself (Drain):
//                     the component's whole CPU cost per frame without a thread hand-over.
#include <qv/media/qv_acodec.h>
#include <qv/media/qv_audio_codec.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using namespace qv::media;
using namespace qv::acodec;

namespace {

constexpr unsigned kFrameSamples = 160;
constexpr unsigned kFrames = 50;  // one second, cycled

enum codec_id { G711A, G726_16, G726_32, AMR };

uint32_t format_of(codec_id c) {
    switch (c) {
    case G711A: return AUDIO_FRAME_FORMAT_G711_LAW0;
    case G726_16:
    case G726_32: return AUDIO_FRAME_FORMAT_G726;
    default: return AUDIO_FRAME_FORMAT_AMR;
    }
}
uint32_t rate_of(codec_id c) { return c == G726_16 ? 16000 : 32000; }

// Voiced syllables with a syllabic envelope: enough like speech for the coders' costs.
std::vector<int16_t> speech() {
    std::vector<int16_t> pcm(kFrames * kFrameSamples);
    double phase = 0;
    for (size_t i = 0; i < pcm.size(); ++i) {
        const double t = i / 8000.0;
        const double env = std::pow(std::sin(3.14159265 * std::fmod(t, 0.25) / 0.25), 2);
        phase += 2 * 3.14159265 * (120 + 30 * std::sin(4 * t)) / 8000.0;
        double v = 0;
        for (int h = 1; h < 12; ++h) v += std::sin(h * phase) / h;
        pcm[i] = static_cast<int16_t>(6000 * env * v);
    }
    return pcm;
}

std::vector<std::vector<uint8_t>> pcm_frames() {
    const auto pcm = speech();
    std::vector<std::vector<uint8_t>> frames;
    for (unsigned f = 0; f < kFrames; ++f) {
        std::vector<uint8_t> b(2 * kFrameSamples);
        std::memcpy(b.data(), pcm.data() + f * kFrameSamples, b.size());
        frames.push_back(std::move(b));
    }
    return frames;
}

// The same frames coded by the layer, for the decoders.
std::vector<std::vector<uint8_t>> coded_frames(codec_id c) {
    auto pcm = pcm_frames();
    std::vector<std::vector<uint8_t>> out;
    std::shared_ptr<codec_base> codec;
    if (c == G711A) codec = std::make_shared<g711_codec>(G711_FORMAT_ALAW);
    if (c == G726_16 || c == G726_32) codec = std::make_shared<g726_codec>(rate_of(c));
    amr_codec amr(true, 0);
    for (auto& f : pcm) {
        std::vector<uint8_t> b(f.size() / 2);
        const int n = codec ? codec->Encode(b.data(), f.data(), c == G711A ? 320 : 160)
                            : amr.Encode(b.data(), 160, f.data(), 320);
        b.resize(static_cast<size_t>(n));
        out.push_back(std::move(b));
    }
    return out;
}

void BM_DirectEncode(benchmark::State& state, codec_id c) {
    auto frames = pcm_frames();
    std::shared_ptr<codec_base> codec;
    if (c == G711A) codec = std::make_shared<g711_codec>(G711_FORMAT_ALAW);
    if (c == G726_16 || c == G726_32) codec = std::make_shared<g726_codec>(rate_of(c));
    amr_codec amr(true, 0);
    std::vector<uint8_t> out(160);
    unsigned i = 0;
    for (auto _ : state) {
        const auto& f = frames[i++ % kFrames];
        const int n = codec ? codec->Encode(out.data(), f.data(), c == G711A ? 320 : 160)
                            : amr.Encode(out.data(), 160, f.data(), 320);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_DirectDecode(benchmark::State& state, codec_id c) {
    auto frames = coded_frames(c);
    std::shared_ptr<codec_base> codec;
    if (c == G711A) codec = std::make_shared<g711_codec>(G711_FORMAT_ALAW);
    if (c == G726_16 || c == G726_32) codec = std::make_shared<g726_codec>(rate_of(c));
    amr_codec amr(false, 0);
    std::vector<uint8_t> out(640);
    unsigned i = 0;
    for (auto _ : state) {
        const auto& f = frames[i++ % kFrames];
        const unsigned n = static_cast<unsigned>(f.size());
        const int r = codec ? codec->Decode(out.data(), f.data(), n)
                            : amr.Decode(out.data(), 640, f.data(), n);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

template <class Ctx, class Param, class Frame>
void run_component(benchmark::State& state, codec_id c, const std::vector<std::vector<uint8_t>>& raw,
                   bool threaded) {
    auto ex = std::make_shared<qv_executor>();
    std::atomic<uint64_t> done{0};
    t_media_encode_param ep;
    ep.v_FrameFormat = static_cast<e_audio_frame_format>(std::is_same<Ctx, qv_aenc_ctx>::value
                                                             ? format_of(c)
                                                             : AUDIO_FRAME_FORMAT_PCM);
    ep.v_SrcFrameFormat = static_cast<e_audio_frame_format>(format_of(c));
    ep.v_FormatParam[0] = rate_of(c);
    auto param = std::make_shared<Param>(
        ex, &ep, nullptr, [&done](int, std::shared_ptr<Frame>, void*) {
            done.fetch_add(1, std::memory_order_release);
            return 0;
        });
    auto ctx = std::make_shared<Ctx>(param, 1, 0);
    if (ctx->Open() != 1) {
        state.SkipWithError("Open failed");
        return;
    }
    std::vector<std::shared_ptr<qv_media_frame>> frames;
    for (const auto& r : raw)
        frames.push_back(std::make_shared<Frame>(r.data(), static_cast<unsigned>(r.size())));
    if (threaded) ex->StartThreads(1);
    uint64_t written = 0;
    for (auto _ : state) {
        // A component queues a bounded number of frames: after a refused one the benchmark
        // thread waits until the executor has coded half of what it had queued, then writes it
        // again, so the time is the executor's throughput.
        const auto& frame = frames[written % kFrames];
        while (ctx->WriteFrame(frame) < 0) {
            const uint64_t target = written - std::min<uint64_t>(written, 256);
            while (done.load(std::memory_order_acquire) < target) std::this_thread::yield();
        }
        ++written;
        if (!threaded) ex->Drain();
        // The last frame's time runs until every callback has arrived.
        if (written == static_cast<uint64_t>(state.max_iterations))
            while (done.load(std::memory_order_acquire) < written) std::this_thread::yield();
    }
    if (threaded) ex->StopThreads();
    state.SetItemsProcessed(state.iterations());
}

void BM_ComponentEncode(benchmark::State& state, codec_id c, bool threaded) {
    run_component<qv_aenc_ctx, qv_aenc_param, qv_aenc_frame>(state, c, pcm_frames(), threaded);
}
void BM_ComponentDecode(benchmark::State& state, codec_id c, bool threaded) {
    run_component<qv_adec_ctx, qv_adec_param, qv_adec_frame>(state, c, coded_frames(c), threaded);
}

struct codec_name {
    codec_id id;
    const char* name;
};
const codec_name kCodecs[] = {{G711A, "G711A"}, {G726_16, "G726_16"}, {G726_32, "G726_32"}, {AMR, "AMR"}};

int register_all() {
    for (const auto& c : kCodecs) {
        const std::string n = c.name;
        benchmark::RegisterBenchmark(("Encode/Direct/" + n).c_str(), BM_DirectEncode, c.id);
        benchmark::RegisterBenchmark(("Encode/Component/" + n).c_str(), BM_ComponentEncode, c.id, true)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("Encode/Inline/" + n).c_str(), BM_ComponentEncode, c.id, false);
        benchmark::RegisterBenchmark(("Decode/Direct/" + n).c_str(), BM_DirectDecode, c.id);
        benchmark::RegisterBenchmark(("Decode/Component/" + n).c_str(), BM_ComponentDecode, c.id, true)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("Decode/Inline/" + n).c_str(), BM_ComponentDecode, c.id, false);
    }
    return 0;
}
const int registered = register_all();

}  // namespace
