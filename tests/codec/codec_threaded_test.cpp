// SPDX-License-Identifier: MIT
// The components with several threads running the io context and several host threads: each
// component codes its frames one at a time and in posting order, and Close/Open racing with
// running work is safe. Run under ThreadSanitizer (label "threaded").
#include "codec/codec_hd_util.h"
#include "codec/codec_test_util.h"

#include <qv/media/qv_audio_codec.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace qv::media;
using namespace qv::test;

namespace {

// Runs encoders and decoders on an executor served by four threads and checks that their output
// matches what a single thread produces. Tests build the parameters with a collector or counting
// callback, open the components, write frames from one or more host threads, and stop the
// executor's threads before they compare results. Where output is counted, they first wait until
// the collector holds the expected number of frames. The reference bytes come from a second
// encoder that sees the same PCM, so a reordered or doubly coded frame shows up as a byte
// difference. Other tests race Open, Close or parameter changes against coding that is under way.
constexpr unsigned kExecutorThreads = 4;

// Copies 160 samples starting at frame * 160 and stamps the frame index as the sequence number, so
// frame 2 carries samples 320 to 479. There is no bounds check: the caller keeps frame below
// pcm.size() / 160.
std::shared_ptr<qv_media_frame> numbered(const std::vector<int16_t>& pcm, size_t frame) {
    auto f = host_frame(as_bytes(pcm.data() + frame * kFrameSamples, kFrameSamples));
    f->m_spInfo->v_Sequence = static_cast<uint32_t>(frame);
    return f;
}

// The same frames coded on one thread, in order, with a fresh codec object.
std::vector<uint8_t> sequential_encode(uint32_t format, uint32_t rate, const std::vector<int16_t>& pcm) {
    // No threads are started on this executor, so Drain does all the coding on the calling thread.
    auto ex = std::make_shared<qv_executor>();
    collector<qv_aenc_frame> out;
    const auto ep = encode_param(format, AUDIO_FRAME_FORMAT_PCM, rate);
    auto enc = std::make_shared<qv_aenc_ctx>(
        std::make_shared<qv_aenc_param>(ex, &ep, nullptr, out.callback()), 1, 0);
    enc->Open();
    // The integer division leaves out a trailing partial frame, which numbered would otherwise
    // read past the end of pcm.
    for (size_t i = 0; i < pcm.size() / kFrameSamples; ++i) enc->WriteFrame(numbered(pcm, i));
    // The collector is empty until the posted work has run, so Drain has to come before bytes().
    ex->Drain();
    return out.bytes();
}

}  // namespace

// Chains encoder and decoder on one executor. The coded bytes must equal the single-threaded ones,
// and the sequence numbers given to the encoder must leave the decoder as 0, 1, 2 and so on.
TEST(CodecThreaded, StatefulCodersKeepFramesInOrderOnManyThreads) {
    const auto pcm = make_speech(2.0);  // 100 frames
    const size_t frames = pcm.size() / kFrameSamples;
    struct order_case {
        const char* name;
        uint32_t format;
        uint32_t rate;
    };
    // Both codecs carry state from one frame to the next, so two swapped frames would also change
    // the bytes that follow them.
    for (const order_case& c : {order_case{"G.726-24", AUDIO_FRAME_FORMAT_G726, 24000},
                                order_case{"AMR", AUDIO_FRAME_FORMAT_AMR, 0}}) {
        SCOPED_TRACE(c.name);
        const auto expected_coded = sequential_encode(c.format, c.rate, pcm);

        auto ex = std::make_shared<qv_executor>();
        collector<qv_aenc_frame> coded;
        collector<qv_adec_frame> pcm_out;
        const auto eep = encode_param(c.format, AUDIO_FRAME_FORMAT_PCM, c.rate);
        const auto dep = encode_param(AUDIO_FRAME_FORMAT_PCM, c.format, c.rate);
        auto dec = std::make_shared<qv_adec_ctx>(
            std::make_shared<qv_adec_param>(ex, &dep, nullptr, pcm_out.callback()), 2, 0);
        // The decoder is opened before any encoding starts, because the encoder's callback writes
        // straight into it.
        ASSERT_EQ(dec->Open(), 1);
        // The encoder's callback feeds the decoder from the executor's threads.
        auto to_decoder = coded.callback();
        auto enc = std::make_shared<qv_aenc_ctx>(
            std::make_shared<qv_aenc_param>(ex, &eep, nullptr,
                                            [&](int id, std::shared_ptr<qv_aenc_frame> f, void* u) {
                                                // Recording comes before forwarding. Once the
                                                // decoder has delivered all frames, the coded list
                                                // is therefore complete too, and waiting on pcm_out
                                                // alone is enough.
                                                to_decoder(id, f, u);
                                                return dec->WriteFrame(f);
                                            }),
            1, 0);
        ASSERT_EQ(enc->Open(), 1);
        ASSERT_TRUE(ex->StartThreads(kExecutorThreads));
        for (size_t i = 0; i < frames; ++i) ASSERT_GT(enc->WriteFrame(numbered(pcm, i)), 0);
        // The 20 second limit turns a lost frame into a failed assertion instead of a hang.
        ASSERT_TRUE(ex->RunUntil([&] { return pcm_out.size() == frames; }, std::chrono::seconds(20)));
        ex->StopThreads();

        EXPECT_EQ(coded.bytes(), expected_coded);
        const auto out = pcm_out.frames();
        ASSERT_EQ(out.size(), frames);
        // The collector keeps arrival order, so index i has to match the sequence number stamped
        // on input frame i.
        for (size_t i = 0; i < frames; ++i) EXPECT_EQ(out[i]->m_spInfo->v_Sequence, i);
    }
}

// Each of 20 rounds has one thread writing frames without pause while another reopens and closes
// the same component. Only the state after both have finished is checked exactly, since results
// during the race depend on timing.
TEST(CodecThreaded, CloseAndOpenRacingWithRunningWorkAreSafe) {
    const auto pcm = make_speech(0.4);
    auto ex = std::make_shared<qv_executor>();
    // Counts deliveries over all rounds, because every round's component uses the same parameter
    // object. A round therefore compares against a snapshot instead of against zero.
    std::atomic<int> delivered{0};
    const auto ep = encode_param(AUDIO_FRAME_FORMAT_G726, AUDIO_FRAME_FORMAT_PCM, 32000);
    auto param = std::make_shared<qv_aenc_param>(
        ex, &ep, nullptr, [&](int, std::shared_ptr<qv_aenc_frame>, void*) { return ++delivered; });
    ASSERT_TRUE(ex->StartThreads(kExecutorThreads));
    for (int round = 0; round < 20; ++round) {
        auto enc = std::make_shared<qv_aenc_ctx>(param, round, 0);
        ASSERT_EQ(enc->Open(), 1);
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            // The index wraps over the 20 frames in 0.4 s of signal. The result of WriteFrame is
            // ignored because the component may be closed at that moment.
            for (size_t i = 0; !stop; i = (i + 1) % (pcm.size() / kFrameSamples))
                enc->WriteFrame(numbered(pcm, i));
        });
        // Let some work reach the host before the reopening starts, so every round races Open
        // and Close against frames that are really being coded.
        const int before = delivered.load();
        // Bounds the wait for the first delivery. If it expires the round simply goes on, and the
        // check on delivered at the end catches a run where nothing was coded.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (delivered.load() == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        std::thread reopener([&] {
            for (int k = 0; k < 20; ++k) enc->Open();
            enc->Close(false);
            enc->WriteFrame(nullptr);  // releases the codec while work may still run
            enc->Open();
            // Set last, so the writer keeps posting through the whole reopen and close sequence.
            stop = true;
        });
        // The writer ends only after the reopener has set stop. Both threads use stop and enc by
        // reference, so they must be joined before the round's locals go away.
        reopener.join();
        writer.join();
        // The last Open reopened the component; Close shuts it again.
        enc->Close(false);
        // With both threads joined nothing can reopen the component, so a refused write is the
        // only valid result.
        EXPECT_EQ(enc->WriteFrame(numbered(pcm, 0)), -1);
    }
    ex->StopThreads();
    EXPECT_GT(delivered.load(), 0);
}

// Four host threads each feed their own encoder and also one common decoder. The encoders must not
// disturb each other, and the decoder must not lose frames when written from several threads.
TEST(CodecThreaded, ManyHostThreadsAndComponentsShareOneExecutor) {
    const auto pcm = make_speech(0.6);  // 30 frames
    const size_t frames = pcm.size() / kFrameSamples;
    // One reference serves all four encoders, since they get the same frames and settings.
    const auto expected = sequential_encode(AUDIO_FRAME_FORMAT_G726, 16000, pcm);
    auto ex = std::make_shared<qv_executor>();
    ASSERT_TRUE(ex->StartThreads(kExecutorThreads));
    constexpr int kHosts = 4;
    // The callback keeps a pointer to its collector, so each collector sits behind a unique_ptr
    // and keeps its address when the vector grows.
    std::vector<std::unique_ptr<collector<qv_aenc_frame>>> outs;
    std::vector<std::shared_ptr<qv_aenc_ctx>> encs;
    for (int h = 0; h < kHosts; ++h) {
        outs.push_back(std::make_unique<collector<qv_aenc_frame>>());
        const auto ep = encode_param(AUDIO_FRAME_FORMAT_G726, AUDIO_FRAME_FORMAT_PCM, 16000);
        encs.push_back(std::make_shared<qv_aenc_ctx>(
            std::make_shared<qv_aenc_param>(ex, &ep, nullptr, outs.back()->callback()), h, 0));
        ASSERT_EQ(encs.back()->Open(), 1);
    }
    // A stateless G.711 decoder written from every host thread at once.
    collector<qv_adec_frame> shared_out;
    const auto dep = encode_param(AUDIO_FRAME_FORMAT_PCM, AUDIO_FRAME_FORMAT_G711_LAW0, 0);
    auto dec = std::make_shared<qv_adec_ctx>(
        std::make_shared<qv_adec_param>(ex, &dep, nullptr, shared_out.callback()), 9, 0);
    ASSERT_EQ(dec->Open(), 1);
    std::vector<std::thread> hosts;
    for (int h = 0; h < kHosts; ++h) {
        // h is captured by value because the loop changes it while earlier threads are running.
        hosts.emplace_back([&, h] {
            for (size_t i = 0; i < frames; ++i) {
                encs[h]->WriteFrame(numbered(pcm, i));
                // All frames to the shared decoder are identical, so the order in which the hosts'
                // writes interleave cannot affect the expected output.
                dec->WriteFrame(host_frame(std::vector<uint8_t>(160, 0xD5)));
            }
        });
    }
    for (auto& t : hosts) t.join();
    ASSERT_TRUE(ex->RunUntil(
        [&] {
            size_t done = shared_out.size();
            for (const auto& o : outs) done += o->size();
            // Each host writes 30 frames to its encoder and 30 to the decoder: 2 * 4 * 30 = 240
            // outputs in total.
            return done == 2 * kHosts * frames;
        },
        std::chrono::seconds(20)));
    ex->StopThreads();
    for (int h = 0; h < kHosts; ++h) EXPECT_EQ(outs[h]->bytes(), expected) << "host " << h;
    // A-law 0xD5 is +8.
    const auto eight = as_samples(shared_out.bytes());
    // One A-law byte decodes to one sample, giving 4 * 30 * 160 = 19200 samples.
    EXPECT_EQ(eight, std::vector<int16_t>(kHosts * frames * 160, 8));
}

// A host thread changes the coded fields of a running encoder and decoder (through
// UpdateEncodeParam) while four executor threads code: every output frame carries one whole
// set of fields, read once for that frame (the format and the markers in v_MediaType and
// v_FormatParam[1] agree), and ThreadSanitizer sees no race with the coding strand.
TEST(CodecThreaded, CodedFieldsChangedWhileCodingAreReadWholeOncePerFrame) {
    constexpr unsigned kFrames = 400;
    const auto pcm = make_speech(0.4);
    auto ex = std::make_shared<qv_executor>();
    collector<qv_aenc_frame> coded;
    collector<qv_adec_frame> decoded;
    // Writes the marker into two separate fields, so marker 2 gives media type 20 and marker 3
    // gives 30. A frame showing 20 together with 3 would have mixed two sets.
    auto fields = [](uint32_t format, uint32_t src, uint32_t marker) {
        auto p = encode_param(format, src, 0);
        p.v_MediaType = 10 * marker;
        p.v_FormatParam[1] = marker;
        return p;
    };
    // The encoder markers must equal the numeric values of the two formats, because the check
    // below compares v_FormatParam[1] with v_FrameFormat directly.
    const auto encA = fields(AUDIO_FRAME_FORMAT_G711_LAW0, AUDIO_FRAME_FORMAT_PCM, 2);
    const auto encB = fields(AUDIO_FRAME_FORMAT_G711_LAW1, AUDIO_FRAME_FORMAT_PCM, 3);
    // Both decoder sets output PCM, so here the format cannot tell them apart and the markers are
    // compared with each other.
    const auto decA = fields(AUDIO_FRAME_FORMAT_PCM, AUDIO_FRAME_FORMAT_G711_LAW0, 2);
    const auto decB = fields(AUDIO_FRAME_FORMAT_PCM, AUDIO_FRAME_FORMAT_G711_LAW1, 3);
    auto enc = std::make_shared<qv_aenc_ctx>(std::make_shared<qv_aenc_param>(ex, &encA, nullptr, coded.callback()), 1, 0);
    auto dec = std::make_shared<qv_adec_ctx>(std::make_shared<qv_adec_param>(ex, &decA, nullptr, decoded.callback()), 2, 0);
    ASSERT_EQ(enc->Open(), 1);
    ASSERT_EQ(dec->Open(), 1);
    ex->StartThreads(kExecutorThreads);

    std::atomic<bool> writing{true};
    std::thread changer([&] {
        for (unsigned i = 0; writing.load(); ++i) {
            enc->UpdateEncodeParam(i % 2 ? encB : encA);
            dec->UpdateEncodeParam(i % 2 ? decB : decA);
            std::this_thread::yield();
        }
    });
    for (unsigned i = 0; i < kFrames; ++i) {
        // The signal holds 20 frames, so the index wraps to reach 400 writes.
        enc->WriteFrame(numbered(pcm, i % 20));
        dec->WriteFrame(host_frame(std::vector<uint8_t>(160, static_cast<uint8_t>(i))));
    }
    const auto start = std::chrono::steady_clock::now();
    // The changer keeps swapping fields during this wait, so late frames are exposed to the race
    // as well. A timeout only ends the loop; the size assertions below report it.
    while ((coded.size() < kFrames || decoded.size() < kFrames) &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    writing = false;
    changer.join();
    ex->StopThreads();

    ASSERT_EQ(coded.size(), kFrames);
    ASSERT_EQ(decoded.size(), kFrames);
    for (const auto& f : coded.frames()) {
        const t_media_frame_info& i = *f->m_spInfo;
        ASSERT_EQ(i.v_FormatParam[1], i.v_FrameFormat);
        ASSERT_EQ(i.v_MediaType, 10 * i.v_FrameFormat);
        // G.711 uses one byte per sample: 160 samples make 160 bytes here, and 160 bytes decode to
        // 320 bytes of PCM below.
        ASSERT_EQ(f->m_spFrame->m_nLength, 160u);
    }
    for (const auto& f : decoded.frames()) {
        const t_media_frame_info& i = *f->m_spInfo;
        ASSERT_TRUE(i.v_FormatParam[1] == 2 || i.v_FormatParam[1] == 3);
        ASSERT_EQ(i.v_MediaType, 10 * i.v_FormatParam[1]);
        ASSERT_EQ(i.v_FrameFormat, static_cast<uint32_t>(AUDIO_FRAME_FORMAT_PCM));
        ASSERT_EQ(f->m_spFrame->m_nLength, 320u);
    }
}

// The frame codecs on four executor threads: Opus at 10 ms (two callbacks a frame), G.722 and
// AMR-WB, encoder feeding decoder, with lost frames written by the host between them: the same
// packets and PCM as on one thread.
TEST(CodecThreaded, FrameCodecsAndConcealmentOnManyThreads) {
    struct hd_case {
        const char* name;
        t_media_encode_param enc, dec;
        // A host frame of 320 samples at 16 kHz lasts 20 ms, so 10 ms Opus packets come out two
        // per frame, 100 for the 50 frames.
        size_t packetsPerFrame;
    };
    const hd_case cases[] = {
        {"Opus 10 ms", hd_param(AUDIO_FRAME_FORMAT_OPUS, AUDIO_FRAME_FORMAT_PCM, {24000, 16000, 10, 0, 0}),
         hd_param(AUDIO_FRAME_FORMAT_PCM, AUDIO_FRAME_FORMAT_OPUS, {0, 16000}), 2},
        {"G.722", hd_param(AUDIO_FRAME_FORMAT_G722, AUDIO_FRAME_FORMAT_PCM, {64000, 16000}),
         hd_param(AUDIO_FRAME_FORMAT_PCM, AUDIO_FRAME_FORMAT_G722, {64000, 16000}), 1},
        {"AMR-WB", hd_param(AUDIO_FRAME_FORMAT_AMRWB, AUDIO_FRAME_FORMAT_PCM, {23850, 0}),
         hd_param(AUDIO_FRAME_FORMAT_PCM, AUDIO_FRAME_FORMAT_AMRWB, {}), 1},
    };
    const auto pcm = make_speech(1.0, 7, 16000);  // 50 frames of 320 samples
    const size_t frames = pcm.size() / 320;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hd_run sequential;
        auto seqEnc = sequential.encoder(c.enc);
        ASSERT_EQ(seqEnc->Open(), 1);
        const auto expected = sequential.encode(*seqEnc, pcm, 320);
        ASSERT_EQ(expected.size(), frames * c.packetsPerFrame);

        auto ex = std::make_shared<qv_executor>();
        collector<qv_aenc_frame> coded;
        collector<qv_adec_frame> decoded;
        auto dec = std::make_shared<qv_adec_ctx>(std::make_shared<qv_adec_param>(ex, &c.dec, nullptr, decoded.callback()), 2, 0);
        ASSERT_EQ(dec->Open(), 1);
        auto to_list = coded.callback();
        auto enc = std::make_shared<qv_aenc_ctx>(
            std::make_shared<qv_aenc_param>(ex, &c.enc, nullptr,
                                            [&](int id, std::shared_ptr<qv_aenc_frame> f, void* u) {
                                                // Packets are only recorded here. The decoder gets
                                                // them later from a host thread, which can then mark
                                                // some as lost.
                                                to_list(id, f, u);
                                                return 0;
                                            }),
            1, 0);
        ASSERT_EQ(enc->Open(), 1);
        ASSERT_TRUE(ex->StartThreads(kExecutorThreads));
        for (size_t i = 0; i < frames; ++i)
            ASSERT_GT(enc->WriteFrame(host_frame(as_bytes(pcm.data() + i * 320, 320))), 0);
        ASSERT_TRUE(ex->RunUntil([&] { return coded.size() == expected.size(); }, std::chrono::seconds(20)));
        // The packets again through the decoder from a host thread, every fifth one lost.
        const auto packets = coded.frames();
        std::thread host([&] {
            for (size_t i = 0; i < packets.size(); ++i) {
                // The decoder gets a new frame with a copied payload, leaving the collected
                // packets untouched for the comparison with expected.
                std::shared_ptr<qv_media_frame> f = host_frame(payload_of(*packets[i]));
                // Marks packets 3, 8, 13 and so on, which is 10 of 50 or 20 of 100.
                if (i % 5 == 3) f->m_spInfo->v_Command = MEDIA_FRAME_COMMAND_LOST;
                dec->WriteFrame(f);
            }
        });
        host.join();
        // A lost packet must also produce a decoded frame, otherwise this count is never reached.
        ASSERT_TRUE(ex->RunUntil([&] { return decoded.size() == packets.size(); }, std::chrono::seconds(20)));
        ex->StopThreads();
        std::vector<std::vector<uint8_t>> got;
        for (const auto& f : packets) got.push_back(payload_of(*f));
        // Comparing packet by packet checks the boundaries as well as the bytes.
        EXPECT_EQ(got, expected);
        size_t bytes = 0;
        for (const auto& f : decoded.frames()) bytes += f->m_spFrame->m_nLength;
        // 16000 input samples must give 32000 bytes of PCM, so concealment has to fill the full
        // duration of the lost packets.
        EXPECT_EQ(bytes, 2 * pcm.size());
    }
}
