// SPDX-License-Identifier: MIT
// Heap allocations on the real-time paths, counted by replacing operator new (and, in builds
// without a sanitizer, malloc) in this test binary:
//  - the callback bodies, driven directly: capture (mono, a routed stereo stream, partial
//    buffers through the staging block) and playback (data, silence, the end-of-playback event)
//    allocate nothing once the stream runs;
//  - a coded frame costs at most one allocation (its output comes from the component's pools);
//  - real streams on the virtual card: over more than 10 s of capture and playback audio,
//    nothing is allocated on PortAudio's threads. The same with echo cancellation is a separate
//    test (see its comment).
#include "audio_test_support.h"

#include <qv/media/qv_audio_codec.h>
#include <qv/media/qv_audio_input.h>
#include <qv/media/qv_audio_output.h>
#include <qv/media/qv_platform.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QV_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_TEST_SANITIZED 1
#endif

namespace {

thread_local uint64_t t_nAllocs = 0;   // this thread's allocations, always counted
thread_local bool t_bHostThread = false;  // the test's own threads and the executors'
std::atomic<bool> g_bCounting{false};
std::atomic<uint64_t> g_nForeignAllocs{0};  // while counting, on threads that are not the host's

inline void note_allocation() {
    ++t_nAllocs;
    if (g_bCounting.load(std::memory_order_relaxed) && !t_bHostThread)
        g_nForeignAllocs.fetch_add(1, std::memory_order_relaxed);
}

void* counted(std::size_t n) {
    note_allocation();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

void* counted_aligned(std::size_t n, std::size_t align) {
    note_allocation();
    void* p = nullptr;
    if (posix_memalign(&p, align < sizeof(void*) ? sizeof(void*) : align, n ? n : 1) != 0) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    note_allocation();
    return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    note_allocation();
    return std::malloc(n ? n : 1);
}
void* operator new(std::size_t n, std::align_val_t a) { return counted_aligned(n, std::size_t(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_aligned(n, std::size_t(a)); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

#ifndef QV_TEST_SANITIZED
// The C allocator too (PortAudio, ALSA and the C parts of the dependencies use it); the
// sanitizers own it in their builds.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* malloc(std::size_t n) {
    note_allocation();
    return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t m) {
    note_allocation();
    return __libc_calloc(n, m);
}
void* realloc(void* p, std::size_t n) {
    note_allocation();
    return __libc_realloc(p, n);
}
}
#endif

using namespace qv::media;
using qv::test::card;
using qv::test::interleaved;
using qv::test::make_pcm;
using qv::test::make_property;

namespace {

// Runs `fn` and returns how many allocations it made on this thread.
template <class Fn>
uint64_t allocations_of(Fn&& fn) {
    const uint64_t before = t_nAllocs;
    fn();
    return t_nAllocs - before;
}

void mark_executor_threads(qv_executor& executor, unsigned threads) {
    std::atomic<unsigned> marked{0};
    executor.StartThreads(threads);
    for (unsigned i = 0; i < threads; ++i) {
        ::asio::post(executor.GetIoContext(), [&marked] {
            t_bHostThread = true;
            marked.fetch_add(1);
        });
    }
    while (marked.load() < threads) std::this_thread::yield();
}

}  // namespace

TEST(AllocCount, CallbackBodiesAllocateNothingOnceRunning) {
    t_bHostThread = true;
    auto executor = std::make_shared<qv_executor>();
    struct {
        const char* name;
        unsigned channels;
        bool map;
        unsigned frames[3];  // callback sizes, cycled
        unsigned rate = 8000;
    } cases[] = {
        {"mono, 800 frames", 1, false, {800, 800, 800}},
        {"stereo routed to three outputs", 2, true, {800, 800, 800}},
        {"mono, partial buffers through the staging block", 1, false, {100, 100, 1000}},
        {"16000 Hz, stereo routed to three outputs", 2, true, {1600, 1600, 1600}, 16000},
        {"16000 Hz, mono, partial buffers through the staging block", 1, false, {100, 100, 1600}, 16000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<t_qv_ch_map> map;
        if (c.map) {
            map = std::make_shared<t_qv_ch_map>();
            map->emplace(0u, 2u);
            map->emplace(0u, 5u);
        }
        std::atomic<uint64_t> delivered{0};
        auto param = std::make_shared<qv_ai_param>(
            executor, make_property(c.channels),
            [&delivered](int, std::shared_ptr<qv_ai_frame>, void*) {
                delivered.fetch_add(1);
                return 0;
            },
            c.map ? (1u << 1) | (1u << 2) | (1u << 5) : 0x1u, map);
        ASSERT_TRUE(param->SetSampleRate(c.rate));
        qv_audio_hw hw(1, param, 0);
        const std::vector<short> input = interleaved(1600, c.channels);
        PaStreamCallbackTimeInfo t{};
        uint64_t inCallbacks = 0;
        for (unsigned round = 0; round < 300; ++round) {
            const unsigned frames = c.frames[round % 3];
            t.inputBufferAdcTime += frames / static_cast<double>(c.rate);
            const uint64_t n = allocations_of([&] { hw.OnEvent(input.data(), nullptr, frames, &t, 0); });
            if (round >= 3) inCallbacks += n;  // the first callbacks may set up asio's thread state
            executor->Drain();
        }
        EXPECT_EQ(inCallbacks, 0u);
        EXPECT_GT(delivered.load(), 200u);
        EXPECT_EQ(hw.GetStats().v_PoolMisses, 0u);
    }

    // Playback: data, a shortfall filled with silence, empty callbacks and the end-of-playback
    // event, round after round.
    std::atomic<uint64_t> events{0};
    auto aoParam = std::make_shared<qv_ao_param>(executor, make_pcm(8000, 1), make_property(1),
                                                 [&events](int, std::shared_ptr<qv_ao_frame>, void*) {
                                                     events.fetch_add(1);
                                                     return 0;
                                                 });
    qv_audio_hw ao(2, aoParam, 0);
    const std::vector<short> pcm = interleaved(1000, 1);
    std::vector<short> out(800);
    uint64_t inCallbacks = 0;
    for (unsigned round = 0; round < 50; ++round) {
        ASSERT_EQ(ao.Write(pcm.data(), 2000), 2000);
        for (unsigned cb = 0; cb < 8; ++cb) {
            const uint64_t n = allocations_of([&] { ao.OnEvent(nullptr, out.data(), 800, nullptr, 0); });
            if (round > 0) inCallbacks += n;
        }
        executor->Drain();
    }
    EXPECT_EQ(inCallbacks, 0u);
    EXPECT_EQ(events.load(), 50u);
}

// A coded frame: WriteFrame, coding and the callback together make at most one allocation (the
// posted work); the output frame comes from the component's pools.
TEST(AllocCount, CodedFramesAllocateAtMostOnce) {
    t_bHostThread = true;
    struct {
        const char* name;
        bool encoder;
        uint32_t format;
        unsigned bytes;
    } cases[] = {
        {"G.711 encoder", true, AUDIO_FRAME_FORMAT_G711_LAW0, 320},
        {"G.726 encoder", true, AUDIO_FRAME_FORMAT_G726, 320},
        {"AMR encoder", true, AUDIO_FRAME_FORMAT_AMR, 320},
        {"G.711 decoder", false, AUDIO_FRAME_FORMAT_G711_LAW1, 160},
        {"G.726 decoder", false, AUDIO_FRAME_FORMAT_G726, 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto executor = std::make_shared<qv_executor>();
        t_media_encode_param ep;
        ep.v_FrameFormat = static_cast<e_audio_frame_format>(c.encoder ? c.format : AUDIO_FRAME_FORMAT_PCM);
        ep.v_SrcFrameFormat = static_cast<e_audio_frame_format>(c.format);
        ep.v_FormatParam[0] = 32000;
        uint64_t results = 0;
        std::shared_ptr<qv_media_dev_base> ctx;
        if (c.encoder) {
            ctx = std::make_shared<qv_aenc_ctx>(
                std::make_shared<qv_aenc_param>(executor, &ep, nullptr,
                                                [&results](int, std::shared_ptr<qv_aenc_frame>, void*) {
                                                    ++results;
                                                    return 0;
                                                }),
                1, 0);
        } else {
            ctx = std::make_shared<qv_adec_ctx>(
                std::make_shared<qv_adec_param>(executor, &ep, nullptr,
                                                [&results](int, std::shared_ptr<qv_adec_frame>, void*) {
                                                    ++results;
                                                    return 0;
                                                }),
                1, 0);
        }
        ASSERT_EQ(ctx->Open(), 1);
        std::vector<std::shared_ptr<qv_media_frame>> inputs;
        const std::vector<short> pcm = interleaved(c.bytes / 2, 1);
        for (int i = 0; i < 8; ++i) inputs.push_back(std::make_shared<qv_aenc_frame>(pcm.data(), c.bytes));
        uint64_t total = 0;
        constexpr unsigned kFrames = 400;
        for (unsigned i = 0; i < kFrames + 4; ++i) {
            const uint64_t n = allocations_of([&] {
                ctx->WriteFrame(inputs[i % inputs.size()]);
                executor->Drain();
            });
            if (i >= 4) total += n;
        }
        EXPECT_EQ(results, kFrames + 4u);
        EXPECT_LE(total, uint64_t(kFrames)) << double(total) / kFrames << " per frame";
    }
}

namespace {

// Capture and playback on the virtual card until both have run more than 10 s of audio,
// counting what PortAudio's threads allocate after the first second.
void run_streams(bool echo, unsigned rate = 8000) {
    t_bHostThread = true;
    ASSERT_TRUE(card().ok());
    card().set_capture(interleaved(rate, 1));
    auto executor = std::make_shared<qv_executor>();
    mark_executor_threads(*executor, 1);

    std::atomic<uint64_t> captured{0};
    auto aiParam = std::make_shared<qv_ai_param>(executor, make_property(1),
                                                 [&captured](int, std::shared_ptr<qv_ai_frame>, void*) {
                                                     captured.fetch_add(1);
                                                     return 0;
                                                 },
                                                 0x1u, nullptr);
    ASSERT_TRUE(aiParam->SetSampleRate(rate));
    if (echo) {
        ASSERT_TRUE(aiParam->SetupEchoCancellation(true, 3));
    }
    auto aoParam = std::make_shared<qv_ao_param>(executor, make_pcm(rate, 1), make_property(1),
                                                 [](int, std::shared_ptr<qv_ao_frame>, void*) { return 0; });
    auto ai = std::make_shared<qv_ai_device>(aiParam, 1, card().capture_device());
    auto ao = std::make_shared<qv_ao_ctx>(aoParam, 2, card().playback_device());
    ASSERT_EQ(ao->Open(), 1);
    ASSERT_EQ(ai->Open(), 1);

    const std::vector<short> pcm = interleaved(800, 1);
    uint64_t written = 0;
    auto play = [&] {
        if (ao->m_spAudioHw->GetStats().v_PlaybackQueuedBytes < 16000 && ao->Write(pcm.data(), 1600, nullptr) > 0)
            written += 800;
    };
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };
    while (elapsed() < std::chrono::seconds(1)) play();
    const uint64_t capturedAtStart = captured.load();
    const uint64_t writtenAtStart = written;
    g_bCounting = true;
    const uint64_t tenSeconds = uint64_t(rate) * 10;
    while ((captured.load() - capturedAtStart < 500 || written - writtenAtStart < tenSeconds) &&
           elapsed() < std::chrono::seconds(60)) {
        play();
    }
    g_bCounting = false;
    const uint64_t foreign = g_nForeignAllocs.exchange(0);
    EXPECT_EQ(ai->Close(false), 1);
    EXPECT_EQ(ao->Close(false), 1);
    executor->StopThreads();
    EXPECT_GE(captured.load() - capturedAtStart, 500u) << "10 s of capture";
    EXPECT_GE(written - writtenAtStart, tenSeconds) << "10 s of playback";
    EXPECT_EQ(foreign, 0u) << "allocations on PortAudio's threads";
}

}  // namespace

TEST(AllocCount, RealStreamsAllocateNothingOnPortAudioThreads) { run_streams(false); }

// The same with echo cancellation on the mono capture: the canceller's rings and the cleaned
// buffer are made at Open, so pairing and cancelling allocate nothing either.
TEST(AllocCount, RealStreamsWithEchoCancellationAllocateNothingOnPortAudioThreads) {
    run_streams(true);
}

// Both again with capture and playback at 16000 Hz (320-sample blocks, the wide record pool).
TEST(AllocCount, WidebandStreamsAllocateNothingOnPortAudioThreads) { run_streams(false, 16000); }
TEST(AllocCount, WidebandStreamsWithEchoCancellationAllocateNothingOnPortAudioThreads) {
    run_streams(true, 16000);
}
