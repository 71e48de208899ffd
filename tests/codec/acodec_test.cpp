// SPDX-License-Identifier: MIT
// The codec layer against the standards' formulas and against spandsp / opencore called
// directly.
#include "codec/codec_test_util.h"
#include "support/log_capture.h"

#include <qv/media/qv_acodec.h>

extern "C" {
#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/g726.h>
}
#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>

#include <gtest/gtest.h>

#include <array>

using namespace qv::acodec;
using namespace qv::test;

namespace {

// G.711 expansion written from the standard's segment tables (ITU-T G.711 tables 1 and 2).
int alaw_expand(uint8_t code) {
    // The XOR undoes the inversion of every other bit that A-law codes carry. For 0xD5 it leaves
    // 0x80: segment 0, mantissa 0, sign bit set, so the result is +8, the middle of the first
    // step, and not 0.
    const uint8_t a = code ^ 0x55;
    const int seg = (a >> 4) & 0x07;
    const int mant = a & 0x0F;
    // Segment 0 has no implied leading one and shares its step of 16 with segment 1. From segment
    // 1 on, 0x108 adds the leading one (0x100) and half a step (8), and each further segment
    // doubles the result. 0xAA becomes 0xFF after the XOR, segment 7 and mantissa 15: (240 + 264)
    // << 6 = 32256.
    const int mag = seg == 0 ? (mant << 4) + 8 : ((mant << 4) + 0x108) << (seg - 1);
    return (a & 0x80) ? mag : -mag;
}

int ulaw_expand(uint8_t code) {
    // mu-law codes carry all their bits inverted. 0xFF inverts to 0, where the bias 0x84 cancels
    // out and the sample is 0. 0x00 inverts to 0xFF: (120 + 132) << 7 = 32256, less the bias, so
    // -32124.
    const uint8_t u = static_cast<uint8_t>(~code);
    const int t = (((u & 0x0F) << 3) + 0x84) << ((u >> 4) & 0x07);
    // Once inverted, a set top bit means a negative sample, the reverse of alaw_expand.
    return (u & 0x80) ? 0x84 - t : t - 0x84;
}

// At 8000 samples a second these are 2, 3, 4 and 5 bits per code word. With 3 and 5 bits the code
// words straddle byte boundaries, which the packing and streaming tests rely on.
const unsigned kRates[] = {16000, 24000, 32000, 40000};

}  // namespace

TEST(G711Codec, KnownValues) {
    struct known {
        e_g711_format law;
        int16_t pcm;
        uint8_t code;
    };
    // Both zeros, both ends of the range and one ordinary value per law. 1000 in A-law is 0xFA:
    // after the XOR 0xAF, segment 2 and mantissa 15, which stands for 1008. In mu-law 0xCE inverts
    // to 0x31, segment 3 and mantissa 1: (140 << 3) - 132 = 988.
    const known cases[] = {
        {G711_FORMAT_ALAW, 0, 0xD5},      {G711_FORMAT_ULAW, 0, 0xFF},
        {G711_FORMAT_ALAW, -1, 0x55},     {G711_FORMAT_ULAW, -1, 0x7F},
        {G711_FORMAT_ALAW, 32767, 0xAA},  {G711_FORMAT_ULAW, 32767, 0x80},
        {G711_FORMAT_ALAW, -32768, 0x2A}, {G711_FORMAT_ULAW, -32768, 0x00},
        {G711_FORMAT_ALAW, 1000, 0xFA},   {G711_FORMAT_ULAW, 1000, 0xCE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "law " << c.law << " pcm " << c.pcm);
        g711_codec codec(c.law);
        uint8_t out = 0;
        // The G.711 encoder takes its length in bytes: 2 bytes are one sample and give one code.
        EXPECT_EQ(codec.Encode(&out, reinterpret_cast<const uint8_t*>(&c.pcm), 2), 1);
        EXPECT_EQ(out, c.code);
    }
}

TEST(G711Codec, EveryCodeDecodesToTheTableValueAndCodesBack) {
    for (e_g711_format law : {G711_FORMAT_ALAW, G711_FORMAT_ULAW}) {
        // Samples at an even address (coded in place) and at an odd one (through a copy); a
        // guard after the output: nothing written past.
        for (size_t offset : {size_t{0}, size_t{1}}) {
            SCOPED_TRACE(testing::Message() << (law == G711_FORMAT_ALAW ? "A-law" : "mu-law") << ", offset " << offset);
            g711_codec codec(law);
            std::array<uint8_t, 256> codes;
            for (int i = 0; i < 256; ++i) codes[i] = static_cast<uint8_t>(i);
            // One byte for the odd offset, 512 bytes of PCM and 4 of guard. The alignment makes
            // offset 0 truly even and offset 1 truly odd; without it the two cases could swap or
            // both miss the path they are meant to take.
            alignas(int16_t) uint8_t pcm[1 + 512 + 4];
            std::memset(pcm, 0xEE, sizeof(pcm));
            uint8_t* at = pcm + offset;
            ASSERT_EQ(codec.Decode(at, codes.data(), 256), 512);
            for (int i = 0; i < 4; ++i) EXPECT_EQ(at[512 + i], 0xEE);
            for (int i = 0; i < 256; ++i) {
                int16_t v;
                // memcpy and not a cast, because at offset 1 the sample is not aligned for an
                // int16_t.
                std::memcpy(&v, at + 2 * i, 2);
                EXPECT_EQ(v, law == G711_FORMAT_ALAW ? alaw_expand(i) : ulaw_expand(i)) << "code " << i;
            }
            std::array<uint8_t, 256> back{};
            ASSERT_EQ(codec.Encode(back.data(), at, 512), 256);
            for (int i = 0; i < 256; ++i) {
                // mu-law has two zeros; -0 (0x7F) decodes to 0, which codes as +0 (0xFF).
                const int expected = (law == G711_FORMAT_ULAW && i == 0x7F) ? 0xFF : i;
                EXPECT_EQ(back[i], expected) << "code " << i;
            }
        }
    }
}

TEST(G711Codec, OddLengthIgnoresTheLastByte) {
    g711_codec codec(G711_FORMAT_ALAW);
    const uint8_t pcm[5] = {0, 0, 0, 0, 0x7F};
    uint8_t out[3] = {0x11, 0x11, 0x11};
    // Five bytes are two whole samples and half a third. The two zeros code as 0xD5, and out[2]
    // keeps its 0x11, so the stray 0x7F neither yields a code nor causes a write. A single byte
    // holds no sample and gives 0.
    EXPECT_EQ(codec.Encode(out, pcm, 5), 2);
    EXPECT_EQ(out[0], 0xD5);
    EXPECT_EQ(out[1], 0xD5);
    EXPECT_EQ(out[2], 0x11);
    EXPECT_EQ(codec.Encode(out, pcm, 1), 0);
    EXPECT_EQ(codec.Decode(out, pcm, 0), 0);
}

// Packing: the code words spandsp produces unpacked, packed by hand as RTP carries them (RFC
// 3551: first code word in the least significant bits of the first byte).
TEST(G726Codec, PacksCodeWordsAsRtpDoes) {
    const auto pcm = make_speech(0.2);
    for (unsigned rate : kRates) {
        SCOPED_TRACE(testing::Message() << rate << " bit/s");
        const unsigned bits = rate / 8000;
        // A new state for each rate, as the codec under test also starts new: ADPCM codes depend
        // on all the samples before them, so both sides must begin alike. Without packing, spandsp
        // gives one code word per byte, hence the check for as many codes as samples.
        g726_state_t* ref = g726_init(nullptr, static_cast<int>(rate), G726_ENCODING_LINEAR,
                                      G726_PACKING_NONE);
        ASSERT_NE(ref, nullptr);
        std::vector<uint8_t> codes(pcm.size());
        ASSERT_EQ(g726_encode(ref, codes.data(), pcm.data(), static_cast<int>(pcm.size())),
                  static_cast<int>(pcm.size()));
        g726_free(ref);
        std::vector<uint8_t> expected;
        uint32_t acc = 0;
        unsigned have = 0;
        // Each code word goes in above the bits still waiting, and whole bytes leave from the
        // bottom. With 3 bits the third word lands on bits 6 to 8: one byte goes out and the
        // word's top bit stays as bit 0 of the next.
        for (uint8_t c : codes) {
            acc |= static_cast<uint32_t>(c) << have;
            have += bits;
            while (have >= 8) {
                expected.push_back(static_cast<uint8_t>(acc & 0xFF));
                acc >>= 8;
                have -= 8;
            }
        }

        g726_codec codec(rate);
        EXPECT_EQ(codec.GetBitRate(), rate);
        std::vector<uint8_t> out(pcm.size());
        // For G.726 the length counts samples, not bytes as in G.711; passing the byte count would
        // make the codec read past the end of pcm.
        const int n = codec.Encode(out.data(), reinterpret_cast<const uint8_t*>(pcm.data()),
                                   static_cast<unsigned>(pcm.size()));
        ASSERT_EQ(n, static_cast<int>(expected.size()));
        out.resize(n);
        EXPECT_EQ(out, expected);
    }
}

// The ADPCM state and pending bits carry across calls: coding in uneven pieces gives the same
// bytes and samples as coding all at once.
TEST(G726Codec, StreamOfPiecesCodesAsOneSignal) {
    const auto pcm = make_speech(0.5);
    const auto bytes = as_bytes(pcm.data(), pcm.size());
    for (unsigned rate : kRates) {
        SCOPED_TRACE(testing::Message() << rate << " bit/s");
        g726_codec whole(rate), pieces(rate);
        std::vector<uint8_t> a(pcm.size()), b(pcm.size() + 8, 0xEE);
        const int na = whole.Encode(a.data(), bytes.data(), static_cast<unsigned>(pcm.size()));
        unsigned nb = 0;
        // Advances by the piece just coded, then picks the next size: 1, 4, 7 and so on up to 37,
        // then 3, 6, 9. The sizes are often not a multiple of what fills a byte, so bits are left
        // pending between calls, and a call may return 0 bytes.
        for (unsigned at = 0, k = 1; at < pcm.size(); at += k, k = k % 37 + 3) {
            k = std::min<unsigned>(k, static_cast<unsigned>(pcm.size()) - at);
            const int got = pieces.Encode(b.data() + nb, bytes.data() + 2 * at, k);
            ASSERT_LE(got, static_cast<int>(k));
            nb += static_cast<unsigned>(got);
        }
        ASSERT_EQ(static_cast<int>(nb), na);
        a.resize(na);
        b.resize(nb);
        EXPECT_EQ(a, b);

        std::vector<uint8_t> da(2 * whole.MaxDecodedSamples(a.size()));
        const int sa = whole.Decode(da.data(), a.data(), static_cast<unsigned>(a.size()));
        // Every bit of the coded signal is used: at 24000 bit/s 1500 bytes are 12000 bits, which
        // give back the 4000 samples of half a second.
        EXPECT_EQ(static_cast<size_t>(sa), a.size() * 8 / (rate / 8000));
        std::vector<uint8_t> db;
        for (unsigned at = 0, k = 1; at < a.size(); at += k, k = k % 11 + 1) {
            k = std::min<unsigned>(k, static_cast<unsigned>(a.size()) - at);
            const uint64_t max = pieces.MaxDecodedSamples(k);
            // The bound has to cover bits pending from the piece before. At 3 bits a single byte
            // holds 2 samples, but with 2 bits left over from earlier it completes 3, so
            // MaxDecodedSamples must round up. The 4 guard bytes show that nothing is written
            // beyond it.
            std::vector<uint8_t> chunk(2 * max + 4, 0xEE);
            const int got = pieces.Decode(chunk.data(), a.data() + at, k);
            ASSERT_LE(static_cast<uint64_t>(got), max);
            for (int g = 0; g < 4; ++g) ASSERT_EQ(chunk[2 * max + g], 0xEE);
            db.insert(db.end(), chunk.begin(), chunk.begin() + 2 * got);
        }
        da.resize(2 * sa);
        EXPECT_EQ(da, db);
    }
}

TEST(G726Codec, UnknownBitRateLogsAndUses32000) {
    // The rate is in bit/s and only the four exact figures count: 32 is not read as 32 kbit/s but
    // reported as invalid like the others, even though the fallback is the same 32000.
    for (unsigned rate : {0u, 8000u, 32u, 64000u}) {
        SCOPED_TRACE(rate);
        log_capture log;
        g726_codec codec(rate);
        EXPECT_EQ(codec.GetBitRate(), 32000u);
        EXPECT_EQ(log.count(400, "g726_codec", "invalid, using 32000"), 1u);
    }
}

namespace {

// Storage frames made by opencore's encoder called directly (private copies: it writes into
// its input).
std::vector<std::vector<uint8_t>> opencore_encode(const std::vector<int16_t>& pcm, Mode mode,
                                                  int dtx) {
    void* enc = Encoder_Interface_init(dtx);
    std::vector<std::vector<uint8_t>> frames;
    for (size_t at = 0; at < pcm.size(); at += kFrameSamples) {
        // Cleared on each pass, so that a last block shorter than a frame is padded with zeros and
        // not with samples of the block before.
        short block[kFrameSamples] = {};
        std::memcpy(block, pcm.data() + at, 2 * std::min<size_t>(kFrameSamples, pcm.size() - at));
        uint8_t out[64];
        const int n = Encoder_Interface_Encode(enc, mode, block, out, 0);
        frames.emplace_back(out, out + n);
    }
    Encoder_Interface_exit(enc);
    return frames;
}

std::vector<uint8_t> opencore_decode(const std::vector<std::vector<uint8_t>>& frames) {
    void* dec = Decoder_Interface_init();
    std::vector<uint8_t> pcm;
    for (const auto& f : frames) {
        // The opencore decoder is given no length: it finds the frame's size from the ToC byte.
        // The zeroed 64 bytes give it room to read whatever that byte names.
        uint8_t padded[64] = {};
        std::memcpy(padded, f.data(), f.size());
        short out[kFrameSamples];
        Decoder_Interface_Decode(dec, padded, out, 0);
        const auto b = as_bytes(out, kFrameSamples);
        pcm.insert(pcm.end(), b.begin(), b.end());
    }
    Decoder_Interface_exit(dec);
    return pcm;
}

std::vector<uint8_t> concat(const std::vector<std::vector<uint8_t>>& frames) {
    std::vector<uint8_t> all;
    for (const auto& f : frames) all.insert(all.end(), f.begin(), f.end());
    return all;
}

}  // namespace

TEST(AmrCodec, EncodesAsOpencoreAndLeavesItsInputAlone) {
    // 10.5 frames: the trailing half frame is zero-padded into an eleventh.
    auto pcm = make_speech(0.21);
    pcm.resize(10 * kFrameSamples + kFrameSamples / 2);
    for (auto& s : pcm) s |= 5;  // low bits that opencore would clear in its input
    const auto input = as_bytes(pcm.data(), pcm.size());
    const auto copy = input;
    const auto expected = concat(opencore_encode(pcm, MR122, 0));
    ASSERT_EQ(expected.size(), 11u * 32u);
    EXPECT_EQ(expected[0], 0x3C);  // frame type 7, quality 1

    amr_codec codec(true, 0);
    std::vector<uint8_t> out(input.size() / 2, 0xEE);
    const int n = codec.Encode(out.data(), static_cast<unsigned>(out.size()), input.data(),
                               static_cast<unsigned>(input.size()));
    ASSERT_EQ(n, static_cast<int>(expected.size()));
    out.resize(n);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(input, copy);
}

TEST(AmrCodec, EncoderWritesWholeFramesIntoTheRoomOnly) {
    const auto pcm = make_speech(0.1);  // 5 frames
    const auto input = as_bytes(pcm.data(), pcm.size());
    struct room_case {
        unsigned room;
        int written;
    };
    // Frames here are 32 bytes, and a frame is written whole or not at all: 31 bytes take none, 95
    // take two with 31 left unused, and 1000 take just the five frames the input holds.
    for (const room_case& c : {room_case{0, 0}, room_case{31, 0}, room_case{32, 32},
                               room_case{95, 64}, room_case{1000, 160}}) {
        SCOPED_TRACE(c.room);
        amr_codec codec(true, 0);
        std::vector<uint8_t> out(c.room + 4, 0xEE);
        EXPECT_EQ(codec.Encode(out.data(), c.room, input.data(), static_cast<unsigned>(input.size())),
                  c.written);
        for (unsigned g = 0; g < 4; ++g) EXPECT_EQ(out[c.room + g], 0xEE);
    }
}

TEST(AmrCodec, DecodesFramesOfEveryModeAsOpencore) {
    const auto pcm = make_speech(0.4);
    for (int mode = MR475; mode <= MR122; ++mode) {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        const auto frames = opencore_encode(pcm, static_cast<Mode>(mode), 0);
        const auto payload = concat(frames);
        // The concatenated frames have no lengths between them; the count comes from stepping over
        // each ToC byte and the size it names, which differs from mode to mode.
        EXPECT_EQ(amr_codec::CountFrames(payload.data(), payload.size()), frames.size());
        const auto expected = opencore_decode(frames);
        amr_codec codec(false, 0);
        std::vector<uint8_t> out(expected.size());
        EXPECT_EQ(codec.Decode(out.data(), static_cast<unsigned>(out.size()), payload.data(),
                               static_cast<unsigned>(payload.size())),
                  static_cast<int>(expected.size()));
        EXPECT_EQ(out, expected);
    }
}

TEST(AmrCodec, DecodesSidAndNoDataFrames) {
    // DTX on a signal that falls silent: speech, then SID (type 8) and NO_DATA (type 15).
    auto pcm = make_speech(0.2);
    // 40 frames of silence (0.8 s), enough for the encoder to leave speech and send SID frames
    // with NO_DATA between them.
    pcm.resize(pcm.size() + 40 * kFrameSamples, 0);
    const auto frames = opencore_encode(pcm, MR122, 1);
    bool sid = false, nodata = false;
    for (const auto& f : frames) {
        sid |= ((f[0] >> 3) & 0x0F) == 8;
        nodata |= ((f[0] >> 3) & 0x0F) == 15;
    }
    // Asserted before decoding: if the encoder made only speech frames, the comparison below would
    // pass without having tried the other two types.
    ASSERT_TRUE(sid);
    ASSERT_TRUE(nodata);
    const auto payload = concat(frames);
    const auto expected = opencore_decode(frames);
    amr_codec codec(false, 0);
    std::vector<uint8_t> out(expected.size());
    // SID and NO_DATA frames also give a full 320 bytes each, so the decoded signal keeps its
    // length through the silence.
    ASSERT_EQ(codec.Decode(out.data(), static_cast<unsigned>(out.size()), payload.data(),
                           static_cast<unsigned>(payload.size())),
              static_cast<int>(frames.size() * 320));
    EXPECT_EQ(out, expected);
}

TEST(AmrCodec, DecoderStopsAtTruncatedOrInvalidFramesAndAtTheRoom) {
    const auto frames = opencore_encode(make_speech(0.06), MR122, 0);  // 3 frames of 32 bytes
    const auto payload = concat(frames);
    struct stop_case {
        const char* name;
        std::vector<uint8_t> bytes;
        unsigned room;
        int written;
    };
    auto with = [&](size_t at, uint8_t toc) {
        auto b = payload;
        b[at] = toc;
        return b;
    };
    // Decoding stops at the first frame that cannot be cut and keeps what came before. Type 9 at
    // byte 32 spoils the second ToC, so one frame's 320 bytes remain; at byte 0 nothing does. The
    // room counts in whole frames too: 959 is one byte short of three, so two are written.
    const stop_case cases[] = {
        {"whole", payload, 960, 960},
        {"truncated last frame", std::vector<uint8_t>(payload.begin(), payload.end() - 1), 960, 640},
        {"ToC byte only", std::vector<uint8_t>(payload.begin(), payload.begin() + 1), 960, 0},
        {"type 9 second", with(32, 9 << 3), 960, 320},
        {"type 14 first", with(0, 14 << 3), 960, 0},
        {"room for two", payload, 959, 640},
        {"no room", payload, 319, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        amr_codec codec(false, 0);
        std::vector<uint8_t> out(c.room + 4, 0xEE);
        EXPECT_EQ(codec.Decode(out.data(), c.room, c.bytes.data(),
                               static_cast<unsigned>(c.bytes.size())),
                  c.written);
        for (unsigned g = 0; g < 4; ++g) EXPECT_EQ(out[c.room + g], 0xEE);
    }
}

TEST(AmrCodec, WrongDirectionProducesNothing) {
    amr_codec enc(true, 0), dec(false, 0);
    std::vector<uint8_t> pcm(320, 0), out(4000);
    // A NO_DATA frame is its ToC byte alone, the shortest valid payload. The last check decodes it
    // to 320 bytes, so the 0 from the encoder object comes from the direction and not from the
    // payload.
    const uint8_t nodata = 15 << 3;
    EXPECT_EQ(enc.Decode(out.data(), 4000, &nodata, 1), 0);
    EXPECT_EQ(dec.Encode(out.data(), 4000, pcm.data(), 320), 0);
    EXPECT_EQ(dec.Decode(out.data(), 4000, &nodata, 1), 320);
}
