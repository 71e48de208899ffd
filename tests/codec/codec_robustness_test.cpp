// SPDX-License-Identifier: MIT
// Bad input never crashes or overruns (run under AddressSanitizer): random payloads, random AMR
// frames with valid headers, empty and huge frames.
#include "codec/codec_test_util.h"
#include "support/log_capture.h"

#include <qv/media/qv_audio_codec.h>

#include <gtest/gtest.h>

using namespace qv::media;
using namespace qv::test;
using qv::acodec::amr_codec;

namespace {

// Drives the decoders and encoders with random, empty and oversized input and checks that what
// comes out stays within its buffers. The tests take formats from one table, open contexts through
// a fixture whose executor and collectors they share, and queue frames with WriteFrame. Drain has
// to come before any look at the collectors. Seeds are fixed per test.
struct format_case {
    const char* name;
    uint32_t format;
    uint32_t rate;
};
// AMR must stay first: RandomAmrFramesDecodeWhole picks it as kFormats[0].
const format_case kFormats[] = {
    {"AMR", AUDIO_FRAME_FORMAT_AMR, 0},
    {"G.711 A-law", AUDIO_FRAME_FORMAT_G711_LAW0, 0},
    {"G.711 mu-law", AUDIO_FRAME_FORMAT_G711_LAW1, 0},
    {"G.726-16", AUDIO_FRAME_FORMAT_G726, 16000},
    {"G.726-24", AUDIO_FRAME_FORMAT_G726, 24000},
    {"G.726-32", AUDIO_FRAME_FORMAT_G726, 32000},
    {"G.726-40", AUDIO_FRAME_FORMAT_G726, 40000},
};

// Uses bits 24 to 31 of each draw; n = 0 gives an empty payload.
std::vector<uint8_t> random_bytes(lcg& rng, size_t n) {
    std::vector<uint8_t> b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng.next() >> 24);
    return b;
}

// AMR frames with valid ToC bytes (any type AMR-NB defines) and random contents.
std::vector<uint8_t> random_amr(lcg& rng, size_t frames) {
    static const uint8_t kTypes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 15};
    std::vector<uint8_t> b;
    for (size_t i = 0; i < frames; ++i) {
        // The type sits in bits 3 to 6, and the mask 0x87 randomises only the other bits, so it
        // can't alter the type. Type 7 gives 0x38, and random bits 0x85 make it 0xBD.
        const uint8_t toc = static_cast<uint8_t>(kTypes[(rng.next() >> 16) % 10] << 3 |
                                                 ((rng.next() >> 20) & 0x87));
        // The size counts the ToC byte itself, so the loop below starts at 1: type 7 takes 32
        // bytes, the ToC and 31 of speech data.
        const unsigned size = amr_codec::StorageFrameBytes(toc);
        b.push_back(toc);
        for (unsigned k = 1; k < size; ++k) b.push_back(static_cast<uint8_t>(rng.next() >> 24));
    }
    return b;
}

// GoogleTest builds a new fixture for each test, but not for each format inside one, so the loops
// over kFormats clear the collectors themselves.
struct robust_fixture : testing::Test {
    std::shared_ptr<qv_executor> ex = std::make_shared<qv_executor>();
    collector<qv_aenc_frame> encoded;
    collector<qv_adec_frame> decoded;
    qv::test::log_capture log;  // keeps the expected failure lines off the console

    std::shared_ptr<qv_adec_ctx> decoder(const format_case& f) {
        const auto ep = encode_param(AUDIO_FRAME_FORMAT_PCM, f.format, f.rate);
        auto c = std::make_shared<qv_adec_ctx>(
            std::make_shared<qv_adec_param>(ex, &ep, nullptr, decoded.callback()), 1, 0);
        // EXPECT, because ASSERT can't be used in a function that returns a value; a context that
        // failed to open is still returned.
        EXPECT_EQ(c->Open(), 1);
        return c;
    }
    std::shared_ptr<qv_aenc_ctx> encoder(const format_case& f) {
        const auto ep = encode_param(f.format, AUDIO_FRAME_FORMAT_PCM, f.rate);
        auto c = std::make_shared<qv_aenc_ctx>(
            std::make_shared<qv_aenc_param>(ex, &ep, nullptr, encoded.callback()), 1, 0);
        EXPECT_EQ(c->Open(), 1);
        return c;
    }
    template <class Frame>
    static void expect_sound(const collector<Frame>& c) {
        for (const auto& f : c.frames()) {
            ASSERT_NE(f->m_spFrame, nullptr);
            EXPECT_GT(f->m_spFrame->m_nLength, 0u);
            EXPECT_LE(f->m_spFrame->m_nLength, f->m_spFrame->m_nSize);
        }
    }
};

}  // namespace

TEST_F(robust_fixture, RandomPayloadsDecodeWithinBounds) {
    lcg rng(2024);
    for (const auto& f : kFormats) {
        SCOPED_TRACE(f.name);
        decoded.clear();
        auto dec = decoder(f);
        for (int i = 0; i < 60; ++i) {
            // 0 to 699 bytes, so empty payloads and ones that end inside a frame both occur.
            const size_t n = (rng.next() >> 8) % 700;
            dec->WriteFrame(host_frame(random_bytes(rng, n)));
        }
        ex->Drain();
        expect_sound(decoded);
    }
}

TEST_F(robust_fixture, RandomAmrFramesDecodeWhole) {
    lcg rng(99);
    auto dec = decoder(kFormats[0]);
    std::vector<size_t> counts;
    for (int i = 0; i < 40; ++i) {
        const size_t frames = 1 + (rng.next() >> 8) % 12;
        // Matched by index below, which relies on one output per input, in order.
        counts.push_back(frames);
        dec->WriteFrame(host_frame(random_amr(rng, frames)));
    }
    ex->Drain();
    const auto out = decoded.frames();
    // Must be an ASSERT: the loop indexes counts by the output's position. Each AMR frame decodes
    // to 160 samples of 16 bits, 320 bytes, so a payload of 5 frames gives 1600.
    ASSERT_EQ(out.size(), counts.size());
    for (size_t i = 0; i < out.size(); ++i)
        EXPECT_EQ(out[i]->m_spFrame->m_nLength, counts[i] * 320u) << "frame " << i;
}

TEST_F(robust_fixture, RandomPcmEncodesWithinBounds) {
    lcg rng(7);
    for (const auto& f : kFormats) {
        SCOPED_TRACE(f.name);
        encoded.clear();
        auto enc = encoder(f);
        for (int i = 0; i < 30; ++i) {
            // 0 to 1299 bytes; an odd count ends in half a sample.
            const size_t n = (rng.next() >> 8) % 1300;
            enc->WriteFrame(host_frame(random_bytes(rng, n)));
        }
        ex->Drain();
        expect_sound(encoded);
    }
}

TEST_F(robust_fixture, HugeFrames) {
    lcg rng(5);
    const auto big = random_bytes(rng, 1u << 18);  // some 800 ordinary frames
    for (const auto& f : kFormats) {
        SCOPED_TRACE(f.name);
        encoded.clear();
        decoded.clear();
        const bool amr = f.format == AUDIO_FRAME_FORMAT_AMR;
        // AMR costs far more per byte: a quarter of the size is enough.
        std::vector<uint8_t> payload = amr ? random_amr(rng, 2048) : big;
        auto dec = decoder(f);
        dec->WriteFrame(host_frame(payload));
        auto enc = encoder(f);
        // 65536 bytes are 204.8 AMR frames of 320 bytes, so the input also ends partway through a
        // frame.
        enc->WriteFrame(host_frame(amr ? std::vector<uint8_t>(big.begin(), big.begin() + (1 << 16))
                                       : big));
        ex->Drain();
        // However large the input, it must come back as a single output frame, not as several.
        ASSERT_EQ(decoded.size(), 1u);
        ASSERT_EQ(encoded.size(), 1u);
        expect_sound(decoded);
        expect_sound(encoded);
        if (amr) {
            // 655360 bytes: no frame of the payload may be dropped.
            EXPECT_EQ(decoded.frames()[0]->m_spFrame->m_nLength, 2048u * 320u);
        }
    }
}
