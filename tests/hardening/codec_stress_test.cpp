// SPDX-License-Identifier: MIT
// The codec components on one io context run by four threads, fed by several host threads at
// once: every component's results must be those of the same frames coded alone on one thread,
// in the same order, while short-lived decoders are opened, fed, closed and dropped with work in
// flight beside them. Run under ThreadSanitizer (label "threaded").
#include <qv/media/qv_audio_codec.h>
#include <qv/media/qv_platform.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

using namespace qv::media;

namespace {

struct codec_case {
    e_audio_frame_format format;
    uint32_t rate;  // G.726 bit rate
};
const codec_case k_cases[] = {
    {AUDIO_FRAME_FORMAT_G711_LAW0, 0}, {AUDIO_FRAME_FORMAT_G711_LAW1, 0},
    {AUDIO_FRAME_FORMAT_G726, 16000},  {AUDIO_FRAME_FORMAT_G726, 24000},
    {AUDIO_FRAME_FORMAT_G726, 32000},  {AUDIO_FRAME_FORMAT_G726, 40000},
    {AUDIO_FRAME_FORMAT_AMR, 0},
};
constexpr unsigned kFrames = 120;      // 20 ms PCM frames per component
constexpr unsigned kFrameBytes = 320;  // 160 samples

// A tone with a slow sweep and a little noise, different per component.
std::vector<unsigned char> pcm_frame(unsigned component, unsigned index) {
    std::vector<unsigned char> bytes(kFrameBytes);
    uint32_t noise = 12345u + component * 7919u + index;
    for (unsigned k = 0; k < kFrameBytes / 2; ++k) {
        const double t = (index * 160.0 + k) / 8000.0;
        noise = noise * 1664525u + 1013904223u;
        const double v = 9000.0 * std::sin(2 * M_PI * (300.0 + 40.0 * component + 50.0 * t) * t) +
                         double(int(noise >> 20) - 2048);
        const int16_t s = int16_t(v);
        bytes[2 * k] = uint8_t(s & 0xFF);
        bytes[2 * k + 1] = uint8_t((s >> 8) & 0xFF);
    }
    return bytes;
}

// One component and everything it returned, in callback order. The component's strand runs
// its callbacks one at a time; the test reads `out` only after the executor's threads stopped.
struct coder {
    std::shared_ptr<qv_media_dev_base> component;
    std::vector<unsigned char> out;
    unsigned results = 0;
};

template <typename Param, typename Ctx, typename Frame>
std::unique_ptr<coder> make_coder(std::shared_ptr<qv_executor> executor, const codec_case& c,
                                  bool decoder) {
    auto k = std::make_unique<coder>();
    t_media_encode_param ep;
    if (decoder) {
        ep.v_SrcFrameFormat = c.format;
        ep.v_FrameFormat = AUDIO_FRAME_FORMAT_PCM;
    } else {
        ep.v_FrameFormat = c.format;
    }
    ep.v_FormatParam[0] = c.rate;
    coder* raw = k.get();
    auto param = std::make_shared<Param>(executor, &ep, std::make_shared<tag_qv_media_property>(),
                                         [raw](int, std::shared_ptr<Frame> f, void*) {
                                             const qv_frame& p = *f->m_spFrame;
                                             raw->out.insert(raw->out.end(), p.m_spBuffer.get(),
                                                             p.m_spBuffer.get() + p.m_nLength);
                                             ++raw->results;
                                             return 0;
                                         });
    k->component = std::make_shared<Ctx>(param, 1, 0);
    EXPECT_EQ(k->component->Open(), 1);
    return k;
}

std::unique_ptr<coder> make_encoder(std::shared_ptr<qv_executor> e, const codec_case& c) {
    return make_coder<qv_aenc_param, qv_aenc_ctx, qv_aenc_frame>(std::move(e), c, false);
}
std::unique_ptr<coder> make_decoder(std::shared_ptr<qv_executor> e, const codec_case& c) {
    return make_coder<qv_adec_param, qv_adec_ctx, qv_adec_frame>(std::move(e), c, true);
}

void write(coder& k, const std::vector<unsigned char>& payload) {
    k.component->WriteFrame(std::make_shared<qv_aenc_frame>(payload.data(), unsigned(payload.size())));
}

// The coded frames of one encoder run alone: what the decoders are fed.
struct reference {
    std::vector<std::vector<unsigned char>> coded;  // one per PCM frame
    std::vector<unsigned char> encoded, decoded;    // whole streams
};

reference code_alone(const codec_case& c, unsigned component) {
    reference r;
    auto executor = std::make_shared<qv_executor>();
    auto enc = make_encoder(executor, c);
    for (unsigned i = 0; i < kFrames; ++i) {
        const size_t before = enc->out.size();
        write(*enc, pcm_frame(component, i));
        executor->Drain();
        r.coded.emplace_back(enc->out.begin() + long(before), enc->out.end());
    }
    r.encoded = enc->out;
    auto dec = make_decoder(executor, c);
    for (const auto& f : r.coded) {
        write(*dec, f);
        executor->Drain();
    }
    r.decoded = dec->out;
    enc->component->Close(false);
    dec->component->Close(false);
    executor->Shutdown();
    return r;
}

}  // namespace

TEST(CodecStress, FourExecutorThreadsKeepEveryComponentsResultsAndOrder) {
    const size_t n = sizeof(k_cases) / sizeof(k_cases[0]);
    std::vector<reference> refs;
    for (size_t i = 0; i < n; ++i) refs.push_back(code_alone(k_cases[i], unsigned(i)));

    auto executor = std::make_shared<qv_executor>();
    std::vector<std::unique_ptr<coder>> encoders, decoders;
    for (size_t i = 0; i < n; ++i) {
        encoders.push_back(make_encoder(executor, k_cases[i]));
        decoders.push_back(make_decoder(executor, k_cases[i]));
    }
    ASSERT_TRUE(executor->StartThreads(4));

    // Three host threads: each feeds every third component pair, frame by frame, interleaved.
    std::atomic<bool> churnStop{false};
    std::vector<std::thread> hosts;
    for (unsigned h = 0; h < 3; ++h) {
        hosts.emplace_back([&, h] {
            for (unsigned f = 0; f < kFrames; ++f) {
                for (size_t i = h; i < n; i += 3) {
                    write(*encoders[i], pcm_frame(unsigned(i), f));
                    write(*decoders[i], refs[i].coded[f]);
                }
            }
        });
    }
    // A fourth host thread: decoders that live for a few frames and go with work still queued.
    // Their callback only counts into a record that outlives the executor.
    auto churned = std::make_shared<std::atomic<unsigned>>(0);
    std::thread churn([&] {
        unsigned round = 0;
        while (!churnStop.load()) {
            const size_t i = round++ % n;
            t_media_encode_param ep;
            ep.v_SrcFrameFormat = k_cases[i].format;
            ep.v_FormatParam[0] = k_cases[i].rate;
            auto param = std::make_shared<qv_adec_param>(
                executor, &ep, std::make_shared<tag_qv_media_property>(),
                [churned](int, std::shared_ptr<qv_adec_frame>, void*) {
                    churned->fetch_add(1);
                    return 0;
                });
            auto dec = std::make_shared<qv_adec_ctx>(param, 2, 0);
            if (round % 3 != 0) dec->Open();  // some are never opened
            for (unsigned f = 0; f < 4; ++f) {
                const auto& c = refs[i].coded[f];
                dec->WriteFrame(std::make_shared<qv_adec_frame>(c.data(), unsigned(c.size())));
            }
            if (round % 2) dec->Close(false);
            const auto& c = refs[i].coded[4];
            dec->WriteFrame(std::make_shared<qv_adec_frame>(c.data(), unsigned(c.size())));
        }
    });
    for (auto& t : hosts) t.join();
    churnStop.store(true);
    churn.join();
    executor->StopThreads();

    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(testing::Message() << "format " << k_cases[i].format << " rate " << k_cases[i].rate);
        EXPECT_EQ(encoders[i]->results, kFrames);
        EXPECT_EQ(decoders[i]->results, kFrames);
        EXPECT_TRUE(encoders[i]->out == refs[i].encoded);
        EXPECT_TRUE(decoders[i]->out == refs[i].decoded);
        encoders[i]->component->Close(false);
        decoders[i]->component->Close(false);
    }
    executor->Shutdown();
}
