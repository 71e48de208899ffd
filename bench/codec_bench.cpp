// SPDX-License-Identifier: MIT
// Per-frame cost of the encoder and decoder components against the codec libraries called
// directly on the same 20 ms frames, in the same run. Every figure is CPU time per frame ("ns/frame"
// counter), so that other load on the machine does not count:
//  Raw/<codec>:       the library's own call (spandsp g711/g726/g722, opencore-amrnb, vo-amrwbenc /
//                     opencore-amrwb, libopus) on aligned buffers: the peer.
//  Direct/<codec>:    the codec layer's Encode/Decode into a ready buffer.
//  InlineOne/<codec>: as a host feeds frames, one every 20 ms: WriteFrame, then the benchmark thread
//                     runs the io context (Drain) and the callback arrives before the next frame.
//                     The thread's CPU time.
//  InlineBurst:       50 frames (one second) written, then one Drain: what a host that catches up
//                     after a stall pays per frame.
//  ExecOne/<codec>:   one frame at a time on an executor thread: WriteFrame on the benchmark thread
//                     (its time, the wake-up of the executor thread included), the next frame only
//                     after the callback has arrived (the executor thread sleeps in between, as it
//                     does between frames 20 ms apart). Cost: WriteFrame's time plus the executor
//                     thread's CPU time (waking, coding, the callback, going back to sleep).
//  ExecBurst:         50 frames written at once to the executor thread, the same costs.
// Component runs also run the peer (Raw) on the same frames, a batch before each batch of frames,
// and report it ("peer ns/frame") and their cost as a ratio of it ("x peer"): the table's figure.
// Counter "allocs/frame" (component runs): heap allocations per frame after warm-up.
// After the runs a table gives every Direct and component cost as a ratio of Raw (with
// --benchmark_repetitions, the least of each run's costs). Figures in docs/host.md come from
// --benchmark_min_time=0.2 --benchmark_repetitions=3.
#include <qv/media/qv_acodec.h>
#include <qv/media/qv_audio_codec.h>
#include <qv/media/qv_platform.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <time.h>

extern "C" {
#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/g711.h>
#include <spandsp/g722.h>
#include <spandsp/g726.h>
}
#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>
#include <opencore-amrwb/dec_if.h>
#include <opus/opus.h>
#include <vo-amrwbenc/enc_if.h>

namespace {
std::atomic<std::size_t> g_allocations{0};
}  // namespace

// Every heap allocation of the process through operator new is counted (the library's included).
void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace qv::media;
using namespace qv::acodec;

namespace {

constexpr unsigned kFrames = 50;  // one second, cycled
constexpr unsigned kBatch = 50;   // frames per benchmark iteration (a burst: one second)

uint64_t clock_ns(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}
uint64_t thread_cpu_ns() { return clock_ns(CLOCK_THREAD_CPUTIME_ID); }
uint64_t wall_ns() { return clock_ns(CLOCK_MONOTONIC); }

// Every run reports its CPU time per frame in this counter; the table reads it.
void report_cost(benchmark::State& state, uint64_t ns, uint64_t frames) {
    state.counters["ns/frame"] = static_cast<double>(ns) / static_cast<double>(std::max<uint64_t>(frames, 1));
}

enum codec_id { G711A, G726_16, G726_32, AMR, G722, OPUS, AMRWB };

struct codec_info {
    codec_id id;
    const char* name;
    uint32_t format;
    unsigned rate;
    uint32_t words[5];
};
const codec_info kCodecs[] = {
    {G711A, "G711A", AUDIO_FRAME_FORMAT_G711_LAW0, 8000, {0}},
    {G726_16, "G726_16", AUDIO_FRAME_FORMAT_G726, 8000, {16000}},
    {G726_32, "G726_32", AUDIO_FRAME_FORMAT_G726, 8000, {32000}},
    {AMR, "AMR", AUDIO_FRAME_FORMAT_AMR, 8000, {0}},
    {G722, "G722", AUDIO_FRAME_FORMAT_G722, 16000, {64000, 16000}},
    {OPUS, "OPUS", AUDIO_FRAME_FORMAT_OPUS, 16000, {24000, 16000, 20, 0, 0}},
    {AMRWB, "AMRWB", AUDIO_FRAME_FORMAT_AMRWB, 16000, {23850, 0}},
};
const codec_info& info_of(codec_id c) { return kCodecs[c]; }
unsigned samples_of(codec_id c) { return info_of(c).rate / 50; }

// Voiced syllables with a syllabic envelope: enough like speech for the coders' costs.
std::vector<std::vector<uint8_t>> pcm_frames(codec_id c) {
    const unsigned rate = info_of(c).rate, n = samples_of(c);
    std::vector<int16_t> pcm(kFrames * n);
    double phase = 0;
    for (size_t i = 0; i < pcm.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        const double env = std::pow(std::sin(3.14159265 * std::fmod(t, 0.25) / 0.25), 2);
        phase += 2 * 3.14159265 * (120 + 30 * std::sin(4 * t)) / rate;
        double v = 0;
        for (int h = 1; h < 12; ++h) v += std::sin(h * phase) / h;
        pcm[i] = static_cast<int16_t>(6000 * env * v);
    }
    std::vector<std::vector<uint8_t>> frames;
    for (unsigned f = 0; f < kFrames; ++f) {
        std::vector<uint8_t> b(2 * n);
        std::memcpy(b.data(), pcm.data() + f * n, b.size());
        frames.push_back(std::move(b));
    }
    return frames;
}

// The libraries' own calls, on aligned buffers, with the settings the components use.
class raw_codec {
public:
    explicit raw_codec(codec_id c) : m_id(c) {
        switch (c) {
        case G711A:
            m_g711 = g711_init(nullptr, G711_ALAW);
            break;
        case G726_16:
        case G726_32:
            m_g726e = g726_init(nullptr, static_cast<int>(info_of(c).words[0]), G726_ENCODING_LINEAR, G726_PACKING_RIGHT);
            m_g726d = g726_init(nullptr, static_cast<int>(info_of(c).words[0]), G726_ENCODING_LINEAR, G726_PACKING_RIGHT);
            break;
        case AMR:
            m_enc = Encoder_Interface_init(0);
            m_dec = Decoder_Interface_init();
            break;
        case G722:
            m_g722e = g722_encode_init(nullptr, 64000, 0);
            m_g722d = g722_decode_init(nullptr, 64000, 0);
            break;
        case OPUS: {
            int err = 0;
            m_opusE = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &err);
            opus_encoder_ctl(m_opusE, OPUS_SET_BITRATE(24000));
            m_opusD = opus_decoder_create(16000, 1, &err);
            break;
        }
        case AMRWB:
            m_enc = E_IF_init();
            m_dec = D_IF_init();
            break;
        }
    }
    ~raw_codec() {
        if (m_g711) g711_free(m_g711);
        if (m_g726e) g726_free(m_g726e);
        if (m_g726d) g726_free(m_g726d);
        if (m_g722e) g722_encode_free(m_g722e);
        if (m_g722d) g722_decode_free(m_g722d);
        if (m_opusE) opus_encoder_destroy(m_opusE);
        if (m_opusD) opus_decoder_destroy(m_opusD);
        if (m_id == AMR) {
            Encoder_Interface_exit(m_enc);
            Decoder_Interface_exit(m_dec);
        }
        if (m_id == AMRWB) {
            E_IF_exit(m_enc);
            D_IF_exit(m_dec);
        }
    }
    raw_codec(const raw_codec&) = delete;
    raw_codec& operator=(const raw_codec&) = delete;

    int Encode(uint8_t* out, const int16_t* pcm, int n) {
        switch (m_id) {
        case G711A: return g711_encode(m_g711, out, pcm, n);
        case G726_16:
        case G726_32: return g726_encode(m_g726e, out, pcm, n);
        case AMR: return Encoder_Interface_Encode(m_enc, MR122, const_cast<int16_t*>(pcm), out, 0);
        case G722: return g722_encode(m_g722e, out, pcm, n);
        case OPUS: return opus_encode(m_opusE, pcm, n, out, 1275);
        case AMRWB: return E_IF_encode(m_enc, 8, pcm, out, 0);
        }
        return 0;
    }
    int Decode(int16_t* pcm, const uint8_t* in, int n) {
        switch (m_id) {
        case G711A: return g711_decode(m_g711, pcm, in, n);
        case G726_16:
        case G726_32: return g726_decode(m_g726d, pcm, in, n);
        case AMR: Decoder_Interface_Decode(m_dec, in, pcm, 0); return 160;
        case G722: return g722_decode(m_g722d, pcm, in, n);
        case OPUS: return opus_decode(m_opusD, in, n, pcm, 320, 0);
        case AMRWB: D_IF_decode(m_dec, in, pcm, _good_frame); return 320;
        }
        return 0;
    }

private:
    codec_id m_id;
    g711_state_t* m_g711 = nullptr;
    g726_state_t* m_g726e = nullptr;
    g726_state_t* m_g726d = nullptr;
    g722_encode_state_t* m_g722e = nullptr;
    g722_decode_state_t* m_g722d = nullptr;
    OpusEncoder* m_opusE = nullptr;
    OpusDecoder* m_opusD = nullptr;
    void* m_enc = nullptr;
    void* m_dec = nullptr;
};

// The frames coded by the library, for the decoders (the raw decoders need full-size AMR frames,
// which the storage frames of the default modes are).
std::vector<std::vector<uint8_t>> coded_frames(codec_id c) {
    raw_codec raw(c);
    std::vector<std::vector<uint8_t>> out;
    for (auto& f : pcm_frames(c)) {
        std::vector<int16_t> pcm(f.size() / 2);
        std::memcpy(pcm.data(), f.data(), f.size());
        std::vector<uint8_t> b(1275);
        const int n = raw.Encode(b.data(), pcm.data(), static_cast<int>(pcm.size()));
        b.resize(static_cast<size_t>(std::max(n, 0)));
        out.push_back(std::move(b));
    }
    return out;
}

void BM_RawEncode(benchmark::State& state, codec_id c) {
    raw_codec raw(c);
    std::vector<std::vector<int16_t>> frames;
    for (auto& f : pcm_frames(c)) {
        frames.emplace_back(f.size() / 2);
        std::memcpy(frames.back().data(), f.data(), f.size());
    }
    std::vector<int16_t> scratch(samples_of(c));
    std::vector<uint8_t> out(1275);
    uint64_t done = 0;
    const uint64_t cpu0 = thread_cpu_ns();
    for (auto _ : state) {
        for (unsigned k = 0; k < kBatch; ++k) {
            const auto& f = frames[done++ % kFrames];
            const int16_t* in = f.data();
            if (c == AMR) {  // opencore writes into its input: the component codes a copy too
                std::memcpy(scratch.data(), f.data(), 2 * f.size());
                in = scratch.data();
            }
            benchmark::DoNotOptimize(raw.Encode(out.data(), in, static_cast<int>(f.size())));
            benchmark::ClobberMemory();
        }
    }
    report_cost(state, thread_cpu_ns() - cpu0, done);
    state.SetItemsProcessed(static_cast<int64_t>(done));
}

void BM_RawDecode(benchmark::State& state, codec_id c) {
    raw_codec raw(c);
    auto frames = coded_frames(c);
    std::vector<int16_t> out(960);
    uint64_t done = 0;
    const uint64_t cpu0 = thread_cpu_ns();
    for (auto _ : state) {
        for (unsigned k = 0; k < kBatch; ++k) {
            const auto& f = frames[done++ % kFrames];
            benchmark::DoNotOptimize(raw.Decode(out.data(), f.data(), static_cast<int>(f.size())));
            benchmark::ClobberMemory();
        }
    }
    report_cost(state, thread_cpu_ns() - cpu0, done);
    state.SetItemsProcessed(static_cast<int64_t>(done));
}

// The codec layer's objects for one codec and direction.
struct layer_codec {
    std::shared_ptr<codec_base> sample;
    std::shared_ptr<amr_codec> amr;
    std::shared_ptr<frame_codec> frame;
    layer_codec(codec_id c, bool encode) {
        const codec_info& i = info_of(c);
        if (c == G711A) sample = std::make_shared<g711_codec>(G711_FORMAT_ALAW);
        if (c == G726_16 || c == G726_32) sample = std::make_shared<g726_codec>(i.words[0]);
        if (c == AMR) amr = std::make_shared<amr_codec>(encode, 0);
        if (c == G722) frame = std::make_shared<g722_codec>(encode, 64000, 16000);
        if (c == AMRWB) frame = std::make_shared<amrwb_codec>(encode, 23850, false);
        if (c == OPUS) {
            t_opus_settings s;
            s.v_BitRate = 24000;
            frame = std::make_shared<opus_codec>(encode, s);
        }
        if (!encode && sample) sample->EnableConcealment();  // as the decoder component has it
    }
};

void BM_DirectEncode(benchmark::State& state, codec_id c) {
    auto frames = pcm_frames(c);
    layer_codec codec(c, true);
    std::vector<uint8_t> out(1275);
    uint64_t done = 0;
    const uint64_t cpu0 = thread_cpu_ns();
    for (auto _ : state) {
        for (unsigned k = 0; k < kBatch; ++k) {
            const auto& f = frames[done++ % kFrames];
            const unsigned n = static_cast<unsigned>(f.size());
            int r = 0;
            if (codec.sample) r = codec.sample->Encode(out.data(), f.data(), c == G711A ? n : n / 2);
            if (codec.amr) r = codec.amr->Encode(out.data(), n / 2, f.data(), n);
            if (codec.frame) r = codec.frame->Encode(out.data(), 1275, f.data(), n);
            benchmark::DoNotOptimize(r);
            benchmark::ClobberMemory();
        }
    }
    report_cost(state, thread_cpu_ns() - cpu0, done);
    state.SetItemsProcessed(static_cast<int64_t>(done));
}

void BM_DirectDecode(benchmark::State& state, codec_id c) {
    auto frames = coded_frames(c);
    layer_codec codec(c, false);
    std::vector<uint8_t> out(1920);
    uint64_t done = 0;
    const uint64_t cpu0 = thread_cpu_ns();
    for (auto _ : state) {
        for (unsigned k = 0; k < kBatch; ++k) {
            const auto& f = frames[done++ % kFrames];
            const unsigned n = static_cast<unsigned>(f.size());
            int r = 0;
            if (codec.sample) r = codec.sample->Decode(out.data(), f.data(), n);
            if (codec.amr) r = codec.amr->Decode(out.data(), 1920, f.data(), n);
            if (codec.frame) r = codec.frame->Decode(out.data(), 1920, f.data(), n);
            benchmark::DoNotOptimize(r);
            benchmark::ClobberMemory();
        }
    }
    report_cost(state, thread_cpu_ns() - cpu0, done);
    state.SetItemsProcessed(static_cast<int64_t>(done));
}

enum run_mode { INLINE_ONE, INLINE_BURST, EXEC_ONE, EXEC_BURST };
const char* const kModeNames[] = {"InlineOne", "InlineBurst", "ExecOne", "ExecBurst"};

template <class Ctx, class Param, class Frame>
void run_component(benchmark::State& state, codec_id c, const std::vector<std::vector<uint8_t>>& raw,
                   run_mode mode) {
    const bool threaded = mode == EXEC_ONE || mode == EXEC_BURST;
    const bool burst = mode == INLINE_BURST || mode == EXEC_BURST;
    auto ex = std::make_shared<qv_executor>();
    std::atomic<uint64_t> done{0};
    t_media_encode_param ep;
    const bool encoder = std::is_same<Ctx, qv_aenc_ctx>::value;
    ep.v_FrameFormat = static_cast<e_audio_frame_format>(encoder ? info_of(c).format : AUDIO_FRAME_FORMAT_PCM);
    ep.v_SrcFrameFormat = static_cast<e_audio_frame_format>(info_of(c).format);
    for (unsigned w = 0; w < 5; ++w) ep.v_FormatParam[w] = info_of(c).words[w];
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
    clockid_t executorClock = CLOCK_THREAD_CPUTIME_ID;
    if (threaded) {
        ex->StartThreads(1);
        std::atomic<bool> known{false};
        ::asio::post(ex->GetIoContext(), [&] {
            pthread_getcpuclockid(pthread_self(), &executorClock);
            known.store(true, std::memory_order_release);
        });
        while (!known.load(std::memory_order_acquire)) std::this_thread::yield();
    }
    // The benchmark thread sleeps while it waits, as a host does between frames: spinning beside
    // the executor thread would slow it down (a shared core) and count against the component.
    auto wait_for = [&](uint64_t n) {
        while (done.load(std::memory_order_acquire) < n) std::this_thread::sleep_for(std::chrono::microseconds(20));
    };
    // Warm-up: a second of frames through the component (pools, the drain's handler block).
    for (const auto& f : frames) ctx->WriteFrame(f);
    if (!threaded) ex->Drain();
    wait_for(frames.size());
    done.store(0);
    if (threaded) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the executor goes idle

    // The peer runs in the same loop, a batch of the library's own calls before every batch of
    // frames, so that both see the same machine (load from elsewhere, clock changes).
    raw_codec peer(c);
    std::vector<std::vector<int16_t>> peerPcm;
    for (const auto& r : raw) {
        peerPcm.emplace_back(r.size() / 2);
        std::memcpy(peerPcm.back().data(), r.data(), peerPcm.back().size() * 2);
    }
    std::vector<int16_t> peerScratch(960);
    std::vector<uint8_t> peerOut(1920);
    uint64_t peerAt = 0, peerNs = 0;
    auto peer_batch = [&] {
        const uint64_t t0 = thread_cpu_ns();
        for (unsigned k = 0; k < kBatch; ++k) {
            const unsigned i = static_cast<unsigned>(peerAt++ % kFrames);
            if (encoder) {
                const int16_t* in = peerPcm[i].data();
                if (c == AMR) {  // opencore writes into its input: the component codes a copy too
                    std::memcpy(peerScratch.data(), in, 2 * peerPcm[i].size());
                    in = peerScratch.data();
                }
                benchmark::DoNotOptimize(peer.Encode(peerOut.data(), in, static_cast<int>(peerPcm[i].size())));
            } else {
                benchmark::DoNotOptimize(peer.Decode(peerScratch.data(), raw[i].data(), static_cast<int>(raw[i].size())));
            }
            benchmark::ClobberMemory();
        }
        peerNs += thread_cpu_ns() - t0;
    };

    std::size_t allocs = 0;
    const uint64_t exec0 = threaded ? clock_ns(executorClock) : 0;
    uint64_t written = 0, hostNs = 0, inlineNs = 0;
    for (auto _ : state) {
        peer_batch();
        const std::size_t allocsBefore = g_allocations.load(std::memory_order_relaxed);
        const uint64_t cpu0 = thread_cpu_ns();
        for (unsigned k = 0; k < kBatch; ++k) {
            const auto& frame = frames[written++ % kFrames];
            if (threaded) {
                const uint64_t t0 = wall_ns();
                const int r = ctx->WriteFrame(frame);
                hostNs += wall_ns() - t0;
                if (r < 0) state.SkipWithError("frame refused");
                if (!burst) wait_for(written);
            } else {
                if (ctx->WriteFrame(frame) < 0) state.SkipWithError("frame refused");
                if (!burst) ex->Drain();
            }
        }
        if (!threaded && burst) ex->Drain();
        wait_for(written);
        inlineNs += thread_cpu_ns() - cpu0;
        allocs += g_allocations.load(std::memory_order_relaxed) - allocsBefore;
    }
    uint64_t cost = 0;
    if (threaded) {
        // The executor thread sleeps while the peer runs, so its CPU time over the loop is the
        // frames' alone.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the last handler's end
        cost = hostNs + (clock_ns(executorClock) - exec0);
    } else {
        cost = inlineNs;
    }
    if (threaded) ex->StopThreads();
    report_cost(state, cost, written);
    state.counters["peer ns/frame"] = static_cast<double>(peerNs) / static_cast<double>(std::max<uint64_t>(peerAt, 1));
    state.counters["x peer"] = peerNs > 0 ? static_cast<double>(cost) / static_cast<double>(written) /
                                                (static_cast<double>(peerNs) / static_cast<double>(peerAt))
                                          : 0.0;
    state.counters["allocs/frame"] = static_cast<double>(allocs) / static_cast<double>(std::max<uint64_t>(written, 1));
    state.SetItemsProcessed(static_cast<int64_t>(written));
}

void BM_ComponentEncode(benchmark::State& state, codec_id c, run_mode mode) {
    run_component<qv_aenc_ctx, qv_aenc_param, qv_aenc_frame>(state, c, pcm_frames(c), mode);
}
void BM_ComponentDecode(benchmark::State& state, codec_id c, run_mode mode) {
    run_component<qv_adec_ctx, qv_adec_param, qv_adec_frame>(state, c, coded_frames(c), mode);
}

// Collects every run's cost per frame, for the ratio table.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.error_occurred) continue;
            if (r.run_type != Run::RT_Iteration) continue;
            // Component runs: the ratio to the peer measured in the same loop. Raw and Direct:
            // their cost. With --benchmark_repetitions the table shows the median.
            auto ratio = r.counters.find("x peer");
            auto cost = r.counters.find("ns/frame");
            const std::string name = r.run_name.str();
            if (ratio != r.counters.end())
                m_values[name].push_back(ratio->second.value);
            else if (cost != r.counters.end())
                m_values[name].push_back(cost->second.value);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nCPU time per 20 ms frame as a ratio of the library's own call: Direct against the Raw run,\n"
                    "the components against the peer calls interleaved with their frames (medians):\n");
        std::printf("%-16s %10s %8s %10s %12s %9s %10s\n", "", "Raw ns", "Direct", "InlineOne", "InlineBurst",
                    "ExecOne", "ExecBurst");
        for (const auto& c : kCodecs) {
            for (const char* dir : {"Encode", "Decode"}) {
                const std::string base = std::string(dir) + "/";
                auto t = [&](const char* kind) {
                    auto it = m_values.find(base + kind + "/" + c.name);
                    if (it == m_values.end() || it->second.empty()) return 0.0;
                    std::vector<double> v = it->second;
                    std::sort(v.begin(), v.end());
                    return v[v.size() / 2];
                };
                const double raw = t("Raw");
                if (raw <= 0) continue;
                std::printf("%-16s %10.0f %7.2fx %9.2fx %11.2fx %8.2fx %9.2fx\n", (base + c.name).c_str(), raw,
                            t("Direct") / raw, t("InlineOne"), t("InlineBurst"), t("ExecOne"), t("ExecBurst"));
            }
        }
    }

private:
    std::map<std::string, std::vector<double>> m_values;
};

void register_all() {
    for (const auto& c : kCodecs) {
        const std::string n = c.name;
        benchmark::RegisterBenchmark(("Encode/Raw/" + n).c_str(), BM_RawEncode, c.id);
        benchmark::RegisterBenchmark(("Encode/Direct/" + n).c_str(), BM_DirectEncode, c.id);
        for (run_mode m : {INLINE_ONE, INLINE_BURST, EXEC_ONE, EXEC_BURST})
            benchmark::RegisterBenchmark(("Encode/" + std::string(kModeNames[m]) + "/" + n).c_str(), BM_ComponentEncode,
                                         c.id, m);
        benchmark::RegisterBenchmark(("Decode/Raw/" + n).c_str(), BM_RawDecode, c.id);
        benchmark::RegisterBenchmark(("Decode/Direct/" + n).c_str(), BM_DirectDecode, c.id);
        for (run_mode m : {INLINE_ONE, INLINE_BURST, EXEC_ONE, EXEC_BURST})
            benchmark::RegisterBenchmark(("Decode/" + std::string(kModeNames[m]) + "/" + n).c_str(), BM_ComponentDecode,
                                         c.id, m);
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
