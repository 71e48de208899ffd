// SPDX-License-Identifier: MIT
// The encoder and decoder components: round trips through both, metadata, states and errors.
#include "codec/codec_test_util.h"
#include "support/log_capture.h"

#include <qv/media/qv_audio_codec.h>

#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>

#include <gtest/gtest.h>

#include <map>

#include <cstdio>
#include <stdexcept>

using namespace qv::media;
using namespace qv::test;
using qv::acodec::amr_codec;
using qv::acodec::g726_codec;

namespace {

// The components with their codec members visible to the tests.
struct enc_probe : qv_aenc_ctx {
    using qv_aenc_ctx::qv_aenc_ctx;
    using qv_aenc_ctx::m_spAmr;
    using qv_aenc_ctx::m_spCodec;
};
// The using-declarations give the inherited members public access in this struct and change
// nothing in how the component works, so tests that need no look inside use qv_adec_ctx itself.
struct dec_probe : qv_adec_ctx {
    using qv_adec_ctx::qv_adec_ctx;
    using qv_adec_ctx::m_spAmr;
    using qv_adec_ctx::m_spCodec;
};

// Shared set-up: the components post their work to ex, and the tests run it with Drain. Until then
// nothing is coded and the collectors stay empty, which lets a test close, drop or overfill a
// component while frames wait. The collectors gather the output of all components in a test, so a
// test with several cases clears them in between.
struct codec_fixture : testing::Test {
    std::shared_ptr<qv_executor> ex = std::make_shared<qv_executor>();
    collector<qv_aenc_frame> encoded;
    collector<qv_adec_frame> decoded;
    int user = 0;

    // An encoder's source is PCM and its target the coded format; dec_param passes the two the
    // other way round. The address of user goes along so that a test can check that the callback
    // gets it back.
    std::shared_ptr<qv_aenc_param> enc_param(uint32_t format, uint32_t param0 = 0) {
        const auto ep = encode_param(format, AUDIO_FRAME_FORMAT_PCM, param0);
        auto p = std::make_shared<qv_aenc_param>(ex, &ep, std::make_shared<tag_qv_media_property>(),
                                                 encoded.callback());
        p->m_pUser = &user;
        return p;
    }
    std::shared_ptr<qv_adec_param> dec_param(uint32_t src, uint32_t param0 = 0) {
        const auto ep = encode_param(AUDIO_FRAME_FORMAT_PCM, src, param0);
        auto p = std::make_shared<qv_adec_param>(ex, &ep, std::make_shared<tag_qv_media_property>(),
                                                 decoded.callback());
        p->m_pUser = &user;
        return p;
    }
    // Ids 11 and 12 differ so that a collector's ids show which component called. A failed Open is
    // only an EXPECT here: the component is returned all the same, and the test goes on with it.
    std::shared_ptr<enc_probe> encoder(uint32_t format, uint32_t param0 = 0) {
        auto c = std::make_shared<enc_probe>(enc_param(format, param0), 11, 0);
        EXPECT_EQ(c->Open(), 1);
        return c;
    }
    std::shared_ptr<dec_probe> decoder(uint32_t src, uint32_t param0 = 0) {
        auto c = std::make_shared<dec_probe>(dec_param(src, param0), 12, 0);
        EXPECT_EQ(c->Open(), 1);
        return c;
    }
    // Writes the PCM in 20 ms frames and runs the executor.
    void encode_all(qv_aenc_ctx& c, const std::vector<int16_t>& pcm) {
        // The last piece may be shorter than a frame. All frames are queued before Drain runs, so
        // the signal must stay within the 512 frames a component lets wait, about 10 s; the
        // longest one passed here is 3 s, 150 frames. An ASSERT that fails leaves this method
        // only, not the calling test.
        for (size_t at = 0; at < pcm.size(); at += kFrameSamples) {
            const size_t k = std::min<size_t>(kFrameSamples, pcm.size() - at);
            ASSERT_EQ(c.WriteFrame(host_frame(as_bytes(pcm.data() + at, k))), static_cast<int>(2 * k));
        }
        ex->Drain();
    }
};

// One encoder codes the whole signal, since each AMR frame depends on those before it; a new one
// per frame would not match the component. The last block is padded with zeros.
std::vector<uint8_t> amr_direct_encode(const std::vector<int16_t>& pcm, Mode mode) {
    void* enc = Encoder_Interface_init(0);
    std::vector<uint8_t> all;
    for (size_t at = 0; at < pcm.size(); at += kFrameSamples) {
        short block[kFrameSamples] = {};
        std::memcpy(block, pcm.data() + at, 2 * std::min<size_t>(kFrameSamples, pcm.size() - at));
        uint8_t out[64];
        const int n = Encoder_Interface_Encode(enc, mode, block, out, 0);
        all.insert(all.end(), out, out + n);
    }
    Encoder_Interface_exit(enc);
    return all;
}

// Expects whole, valid frames, as amr_direct_encode makes them: each step copies and advances by
// the size that the ToC byte names, without a look at the end of the payload.
std::vector<uint8_t> amr_direct_decode(const std::vector<uint8_t>& payload) {
    void* dec = Decoder_Interface_init();
    std::vector<uint8_t> pcm;
    for (size_t at = 0; at < payload.size();) {
        const unsigned size = amr_codec::StorageFrameBytes(payload[at]);
        // The decoder takes a pointer without a length, so each frame is handed over in a zeroed
        // buffer larger than any frame.
        uint8_t frame[64] = {};
        std::memcpy(frame, payload.data() + at, size);
        short out[kFrameSamples];
        Decoder_Interface_Decode(dec, frame, out, 0);
        const auto b = as_bytes(out, kFrameSamples);
        pcm.insert(pcm.end(), b.begin(), b.end());
        at += size;
    }
    Decoder_Interface_exit(dec);
    return pcm;
}

}  // namespace

// Encoder -> decoder on a speech-like signal. Floors sit about 0.5 dB under the values these
// libraries give on this signal (printed by the test).
TEST_F(codec_fixture, RoundTripMeetsSnrFloors) {
    struct snr_case {
        const char* name;
        uint32_t format;
        uint32_t rate;
        unsigned frame_bytes;  // coded bytes per 20 ms
        double floor_db;
    };
    // Coded bytes per frame are 160 samples times the bits per code word over 8: at 24000 bit/s
    // 160 * 3 / 8 = 60. The G.726 floors rise by 5 to 6 dB with each added bit.
    const snr_case cases[] = {
        {"G.711 A-law", AUDIO_FRAME_FORMAT_G711_LAW0, 0, 160, 36.8},
        {"G.711 mu-law", AUDIO_FRAME_FORMAT_G711_LAW1, 0, 160, 36.3},
        {"G.726-16", AUDIO_FRAME_FORMAT_G726, 16000, 40, 15.4},
        {"G.726-24", AUDIO_FRAME_FORMAT_G726, 24000, 60, 21.7},
        {"G.726-32", AUDIO_FRAME_FORMAT_G726, 32000, 80, 28.0},
        {"G.726-40", AUDIO_FRAME_FORMAT_G726, 40000, 100, 33.1},
    };
    const auto pcm = make_speech(3.0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        encoded.clear();
        decoded.clear();
        // New components for each case: G.726 keeps state from frame to frame, so coding after
        // another signal would change the result.
        auto enc = encoder(c.format, c.rate);
        auto dec = decoder(c.format, c.rate);
        encode_all(*enc, pcm);
        const auto frames = encoded.frames();
        // One frame out for each frame in: 3 s are 24000 samples, 150 frames. The encoder's output
        // frames then go to the decoder as they are, without being rebuilt.
        ASSERT_EQ(frames.size(), pcm.size() / kFrameSamples);
        for (const auto& f : frames) {
            EXPECT_EQ(f->m_spFrame->m_nLength, c.frame_bytes);
            EXPECT_EQ(dec->WriteFrame(f), static_cast<int>(c.frame_bytes));
        }
        ex->Drain();
        const auto out = as_samples(decoded.bytes());
        ASSERT_EQ(out.size(), pcm.size());
        const double snr = snr_db(pcm, out);
        std::printf("[ SNR      ] %-12s %.2f dB\n", c.name, snr);
        EXPECT_GE(snr, c.floor_db);
    }
}

// AMR keeps the sound, not the waveform: the components must give exactly what opencore gives
// on the same frames.
TEST_F(codec_fixture, AmrComponentsAreBitIdenticalToOpencore) {
    const auto pcm = make_speech(1.0);
    auto enc = encoder(AUDIO_FRAME_FORMAT_AMR);
    auto dec = decoder(AUDIO_FRAME_FORMAT_AMR);
    encode_all(*enc, pcm);
    const auto coded = encoded.bytes();
    ASSERT_EQ(encoded.size(), 50u);
    // With a param0 of 0 the encoder component codes at MR122, 32 bytes per frame; this is the
    // mode the reference has to use.
    EXPECT_EQ(coded, amr_direct_encode(pcm, MR122));
    for (const auto& f : encoded.frames()) EXPECT_EQ(dec->WriteFrame(f), 32);
    ex->Drain();
    EXPECT_EQ(decoded.bytes(), amr_direct_decode(coded));
    // Printed for information only and held to no floor, because the decoded waveform is not meant
    // to follow the input closely.
    std::printf("[ SNR      ] %-12s %.2f dB\n", "AMR 12.2",
                snr_db(pcm, as_samples(decoded.bytes())));
}

// One frame holding many AMR frames of any mode decodes whole: 320 bytes per frame, which is
// more than ten times the coded size for every mode.
TEST_F(codec_fixture, AmrDecoderDecodesFramesOfEveryModeWhole) {
    const auto pcm = make_speech(0.3);
    for (int mode = MR475; mode <= MR122; ++mode) {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        decoded.clear();
        const auto payload = amr_direct_encode(pcm, static_cast<Mode>(mode));
        // A new decoder for each mode: amr_direct_decode starts from a fresh state, and one
        // carried over from the mode before would give other samples.
        auto dec = decoder(AUDIO_FRAME_FORMAT_AMR);
        EXPECT_EQ(dec->WriteFrame(host_frame(payload)), static_cast<int>(payload.size()));
        ex->Drain();
        ASSERT_EQ(decoded.size(), 1u);
        const auto& out = *decoded.frames()[0]->m_spFrame;
        // 0.3 s are 15 frames. At MR475 a frame is 13 bytes with its ToC, so 195 bytes come in and
        // 4800 go out. Size equal to length means that the output was sized by counting the frames
        // and not by a fixed factor.
        EXPECT_EQ(out.m_nLength, 15u * 320u);
        EXPECT_EQ(out.m_nSize, out.m_nLength);
        EXPECT_EQ(payload_of(*decoded.frames()[0]), amr_direct_decode(payload));
    }
}

// n G.726 bytes hold 8n/b samples: the output is sized for them (2n bytes would not do).
TEST_F(codec_fixture, G726DecoderOutputHoldsEverySample) {
    const std::vector<uint8_t> coded(40, 0x5A);
    for (unsigned rate : {16000u, 24000u, 32000u, 40000u}) {
        SCOPED_TRACE(rate);
        decoded.clear();
        auto dec = decoder(AUDIO_FRAME_FORMAT_G726, rate);
        dec->WriteFrame(host_frame(coded));
        ex->Drain();
        ASSERT_EQ(decoded.size(), 1u);
        const auto& out = *decoded.frames()[0]->m_spFrame;
        const unsigned bits = rate / 8000;
        // 40 bytes are 320 bits. At 24000 bit/s they hold 106 whole samples, 212 bytes, with 2
        // bits left over; the buffer is rounded up to 107 samples, 214 bytes, since bits pending
        // from an earlier frame could complete one more. At 16000 bit/s there are 160 samples, 320
        // bytes.
        EXPECT_EQ(out.m_nLength, 2u * (320u / bits));
        EXPECT_EQ(out.m_nSize, 2u * ((320u + bits - 1) / bits));
    }
}

TEST_F(codec_fixture, OutputSharesTheInputRecordWithFormatFieldsOverwritten) {
    // Of the format parameters, entry 0 carries the bit rate and entries 1 to 5 must come through
    // untouched, as must the time stamp, sequence and channel that stamp sets.
    auto check = [](const t_media_frame_info& info, uint32_t format) {
        EXPECT_EQ(info.v_MediaType, 9u);
        EXPECT_EQ(info.v_FrameFormat, format);
        EXPECT_EQ(info.v_FormatParam[0], 32000u);
        for (unsigned i = 1; i < 6; ++i) EXPECT_EQ(info.v_FormatParam[i], 100u + i);
        EXPECT_EQ(info.v_TimeStamp, 123456789u);
        EXPECT_EQ(info.v_Sequence, 42u);
        EXPECT_EQ(info.v_Channel, 3u);
        EXPECT_EQ(info.v_Width, 0u);
        EXPECT_EQ(info.v_Height, 0u);
        EXPECT_EQ(info.v_Command, MEDIA_FRAME_COMMAND_DATA);
    };
    // Gives the record values that can be recognised later, and PCM as its format, so that the
    // G.726 format seen after encoding can only have been written by the encoder.
    auto stamp = [](qv_media_frame& f) {
        f.m_spInfo->v_TimeStamp = 123456789;
        f.m_spInfo->v_Sequence = 42;
        f.m_spInfo->v_Channel = 3;
        f.m_spInfo->v_Width = 0;
        f.m_spInfo->v_Height = 0;
        f.m_spInfo->v_FrameFormat = AUDIO_FRAME_FORMAT_PCM;
    };
    auto enc = encoder(AUDIO_FRAME_FORMAT_G726, 32000);
    auto pcm = host_frame(std::vector<uint8_t>(320, 0));
    stamp(*pcm);
    enc->WriteFrame(pcm);
    ex->Drain();
    ASSERT_EQ(encoded.size(), 1u);
    // Compares pointers: the output frame carries the very record of the input. The encoder's
    // writes therefore show in the frame the host passed in, which is why the check below reads
    // pcm and not the output.
    EXPECT_EQ(encoded.frames()[0]->m_spInfo, pcm->m_spInfo);
    check(*pcm->m_spInfo, AUDIO_FRAME_FORMAT_G726);
    EXPECT_EQ(encoded.ids(), std::vector<int>{11});
    EXPECT_EQ(encoded.users(), std::vector<void*>{&user});

    // The decoder writes its own v_FrameFormat (the PCM it makes), not the source format.
    auto dec = decoder(AUDIO_FRAME_FORMAT_G726, 32000);
    auto coded = encoded.frames()[0];
    // coded still holds the record that pcm came with, so it is stamped afresh before its second
    // trip, this time through the decoder.
    stamp(*coded);
    dec->WriteFrame(coded);
    ex->Drain();
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded.frames()[0]->m_spInfo, coded->m_spInfo);
    check(*coded->m_spInfo, AUDIO_FRAME_FORMAT_PCM);
    EXPECT_EQ(decoded.ids(), std::vector<int>{12});
}

TEST_F(codec_fixture, ClosedComponentsRefuseFramesAndReleaseTheirCodecs) {
    log_capture log;
    auto enc = encoder(AUDIO_FRAME_FORMAT_G711_LAW0);
    auto dec = decoder(AUDIO_FRAME_FORMAT_AMR);
    auto pcm = host_frame(std::vector<uint8_t>(320, 0));
    // Queued before Close, dropped (logged) after.
    EXPECT_EQ(enc->WriteFrame(pcm), 320);
    // A NO_DATA frame, one byte long, is enough to be queued.
    EXPECT_EQ(dec->WriteFrame(host_frame({15 << 3})), 1);
    EXPECT_EQ(enc->Close(false), 1);
    EXPECT_EQ(dec->Close(true), 1);
    EXPECT_NE(enc->m_spCodec, nullptr);  // kept until the next WriteFrame
    EXPECT_NE(dec->m_spAmr, nullptr);
    // The jobs queued before Close still run; each finds its component closed, logs the frame and
    // codes nothing.
    ex->Drain();
    EXPECT_EQ(encoded.size() + decoded.size(), 0u);
    EXPECT_EQ(log.count(300, "DoCodec", "frame of 320 bytes written before Close dropped"), 1u);
    EXPECT_EQ(log.count(300, "DoCodec", "frame of 1 bytes written before Close dropped"), 1u);

    // The first WriteFrame after Close does two things: it refuses the frame and lets go of the
    // codec, as the null checks below show. A null frame does this as well and is logged as 0
    // bytes.
    EXPECT_EQ(enc->WriteFrame(pcm), -1);
    EXPECT_EQ(dec->WriteFrame(nullptr), -1);
    EXPECT_EQ(log.count(300, "WriteFrame", "frame of 320 bytes refused: closed"), 1u);
    EXPECT_EQ(log.count(300, "WriteFrame", "frame of 0 bytes refused: closed"), 1u);
    EXPECT_EQ(enc->m_spCodec, nullptr);
    EXPECT_EQ(dec->m_spAmr, nullptr);
    // Open makes codecs again and the component works as a new one.
    EXPECT_EQ(enc->Open(), 1);
    EXPECT_NE(enc->m_spCodec, nullptr);
    EXPECT_EQ(enc->WriteFrame(pcm), 320);
    // Drain returns the number of jobs it ran. One, so neither of the refused frames had been
    // posted.
    EXPECT_EQ(ex->Drain(), 1u);
    EXPECT_EQ(encoded.size(), 1u);
    // Two drops and two refusals. Opening again and coding a frame adds no line.
    EXPECT_EQ(log.lines().size(), 4u);
}

// Codecs that coded frames are freed as soon as Open replaces them or WriteFrame-after-Close
// releases them, when no frame is coding: nothing of the component keeps them.
TEST_F(codec_fixture, ReplacedAndReleasedCodecsAreFreedAtOnce) {
    auto enc = encoder(AUDIO_FRAME_FORMAT_G711_LAW0);
    auto dec = decoder(AUDIO_FRAME_FORMAT_G711_LAW0);
    auto pcm = host_frame(std::vector<uint8_t>(320, 0));
    ASSERT_EQ(enc->WriteFrame(pcm), 320);
    ASSERT_EQ(dec->WriteFrame(host_frame(std::vector<uint8_t>(160, 0xD5))), 160);
    // The frames must be coded before the codecs are replaced: a job still waiting or running
    // could hold its codec and make the checks below depend on it.
    ex->Drain();
    ASSERT_EQ(encoded.size() + decoded.size(), 2u);
    // A weak_ptr watches the codec without owning it, so it expires only if the component gave up
    // its last reference.
    std::weak_ptr<qv::acodec::codec_base> replaced = enc->m_spCodec;
    ASSERT_EQ(enc->Open(), 1);
    EXPECT_TRUE(replaced.expired());
    // The new codec codes, then goes with WriteFrame after Close.
    ASSERT_EQ(enc->WriteFrame(pcm), 320);
    ex->Drain();
    EXPECT_EQ(encoded.size(), 2u);
    std::weak_ptr<qv::acodec::codec_base> encCodec = enc->m_spCodec;
    std::weak_ptr<qv::acodec::codec_base> decCodec = dec->m_spCodec;
    EXPECT_EQ(enc->Close(false), 1);
    EXPECT_EQ(dec->Close(false), 1);
    EXPECT_FALSE(encCodec.expired());  // kept until the next WriteFrame
    EXPECT_EQ(enc->WriteFrame(pcm), -1);
    // The frame is refused, so its content does not matter; the call is made for the codec it
    // releases.
    EXPECT_EQ(dec->WriteFrame(pcm), -1);
    EXPECT_TRUE(encCodec.expired());
    EXPECT_TRUE(decCodec.expired());
}

TEST_F(codec_fixture, WriteFrameReportsTheQueuedLength) {
    auto enc = encoder(AUDIO_FRAME_FORMAT_G711_LAW1);
    auto dec = decoder(AUDIO_FRAME_FORMAT_G711_LAW1);
    EXPECT_EQ(enc->WriteFrame(nullptr), -1);
    EXPECT_EQ(dec->WriteFrame(nullptr), -1);
    // The return value is the length of the input in bytes, not of the coded result, which does
    // not exist until Drain: 77 bytes return 77, though they hold only 38 samples.
    EXPECT_EQ(enc->WriteFrame(host_frame(std::vector<uint8_t>(77, 0))), 77);
    EXPECT_EQ(dec->WriteFrame(host_frame(std::vector<uint8_t>(33, 0xFF))), 33);
    ex->Drain();
    ASSERT_EQ(decoded.size(), 1u);
    // The mu-law code 0xFF is zero, so 33 codes give 33 zero samples, 66 bytes.
    EXPECT_EQ(payload_of(*decoded.frames()[0]), std::vector<uint8_t>(66, 0));
}

TEST_F(codec_fixture, SecondOpenReplacesTheCodec) {
    log_capture log;
    auto param = enc_param(AUDIO_FRAME_FORMAT_G711_LAW0);
    auto enc = std::make_shared<enc_probe>(param, 1, 0);
    ASSERT_EQ(enc->Open(), 1);
    // Keeps the first codec alive as well as naming it. Were it freed, the new one could be put at
    // the same address and the comparison below could fail for a correct Open.
    const auto first = enc->m_spCodec;
    // Open reads the format from the parameter object that the test still shares with the
    // component, so a change here takes effect at the next Open.
    param->m_EncodeParam.v_FrameFormat = AUDIO_FRAME_FORMAT_G711_LAW1;
    ASSERT_EQ(enc->Open(), 1);
    EXPECT_NE(enc->m_spCodec, first);
    enc->WriteFrame(host_frame(std::vector<uint8_t>(2, 0)));
    ex->Drain();
    ASSERT_EQ(encoded.size(), 1u);
    EXPECT_EQ(payload_of(*encoded.frames()[0]), std::vector<uint8_t>{0xFF});  // mu-law zero

    param->m_EncodeParam.v_FrameFormat = AUDIO_FRAME_FORMAT_AMR;
    ASSERT_EQ(enc->Open(), 1);
    // Open leaves one kind of codec at a time: going to AMR clears m_spCodec, and the failed Open
    // further down clears m_spAmr as well, so no stale codec is left to code with.
    EXPECT_EQ(enc->m_spCodec, nullptr);
    EXPECT_NE(enc->m_spAmr, nullptr);

    // An unknown format leaves no codec; frames are then refused with a line.
    param->m_EncodeParam.v_FrameFormat = AUDIO_FRAME_FORMAT_PCM;
    EXPECT_EQ(enc->Open(), 0);
    EXPECT_EQ(log.count(300, "Open", "v_FrameFormat param invalid"), 1u);
    EXPECT_EQ(enc->m_spAmr, nullptr);
    EXPECT_EQ(enc->WriteFrame(host_frame(std::vector<uint8_t>(320, 0))), -1);
    // A frame refused for want of a codec is not posted, so there is no job to run and encoded
    // stays at one frame.
    EXPECT_EQ(ex->Drain(), 0u);
    EXPECT_EQ(encoded.size(), 1u);
    EXPECT_EQ(log.count(300, "WriteFrame", "frame of 320 bytes refused: Open failed"), 1u);
    EXPECT_EQ(log.lines().size(), 2u);

    // Source formats run from 1 to 4, so 5 is the first value past them.
    auto dec = std::make_shared<dec_probe>(dec_param(5), 1, 0);
    EXPECT_EQ(dec->Open(), 0);
    EXPECT_EQ(log.count(300, "Open", "v_SrcFrameFormat param invalid"), 1u);
}

// The format is read again for every frame; the existing codec objects are used with it.
TEST_F(codec_fixture, FormatChangedAfterOpen) {
    log_capture log;
    // Encoder, G.711 open, format now 4: the codec is told n / 2, so codes a quarter.
    {
        auto param = enc_param(AUDIO_FRAME_FORMAT_G711_LAW0);
        auto enc = std::make_shared<enc_probe>(param, 1, 0);
        ASSERT_EQ(enc->Open(), 1);
        param->m_EncodeParam.v_FrameFormat = AUDIO_FRAME_FORMAT_G726;
        enc->WriteFrame(host_frame(std::vector<uint8_t>(320, 0)));
        ex->Drain();
        ASSERT_EQ(encoded.size(), 1u);
        // 320 bytes are halved to 160 for the G.726 format, and the G.711 codec reads that as
        // bytes, so it codes 80 samples of silence, each 0xD5. The buffer was still sized for 160.
        EXPECT_EQ(payload_of(*encoded.frames()[0]), std::vector<uint8_t>(80, 0xD5));
        EXPECT_EQ(encoded.frames()[0]->m_spFrame->m_nSize, 160u);
        EXPECT_EQ(encoded.frames()[0]->m_spInfo->v_FrameFormat, AUDIO_FRAME_FORMAT_G726);
    }
    // Encoder, G.726 open, format now 2: a G.726 codec is always given samples.
    {
        encoded.clear();
        const auto pcm = make_speech(0.1);
        auto param = enc_param(AUDIO_FRAME_FORMAT_G726, 40000);
        auto enc = std::make_shared<enc_probe>(param, 1, 0);
        ASSERT_EQ(enc->Open(), 1);
        param->m_EncodeParam.v_FrameFormat = AUDIO_FRAME_FORMAT_G711_LAW0;
        encode_all(*enc, pcm);
        // The reference is told the number of samples. Equal bytes show that the component did not
        // pass the byte count that the G.711 format would call for.
        g726_codec direct(40000);
        std::vector<uint8_t> expected(pcm.size());
        // Encode runs first, as the argument of resize, so it writes into the full-sized vector,
        // which is then cut to the bytes it returned.
        expected.resize(direct.Encode(expected.data(), as_bytes(pcm.data(), pcm.size()).data(),
                                      static_cast<unsigned>(pcm.size())));
        EXPECT_EQ(encoded.bytes(), expected);
    }
    // Decoder, G.711 open, source format now 4: the output is G.711's 2n bytes, all decoded.
    {
        auto param = dec_param(AUDIO_FRAME_FORMAT_G711_LAW1);
        auto dec = std::make_shared<dec_probe>(param, 1, 0);
        ASSERT_EQ(dec->Open(), 1);
        param->m_EncodeParam.v_SrcFrameFormat = AUDIO_FRAME_FORMAT_G726;
        dec->WriteFrame(host_frame(std::vector<uint8_t>(10, 0xFF)));
        ex->Drain();
        ASSERT_EQ(decoded.size(), 1u);
        // 10 mu-law codes are 10 samples, 20 bytes. Sized as G.726, the output would have depended
        // on the bit rate.
        EXPECT_EQ(decoded.frames()[0]->m_spFrame->m_nLength, 20u);
        EXPECT_EQ(decoded.frames()[0]->m_spFrame->m_nSize, 20u);
        // ... and now 1: no AMR codec, so the frame is dropped with the size message.
        param->m_EncodeParam.v_SrcFrameFormat = AUDIO_FRAME_FORMAT_AMR;
        dec->WriteFrame(host_frame(std::vector<uint8_t>(10, 0xFF)));
        ex->Drain();
        EXPECT_EQ(decoded.size(), 1u);
        EXPECT_EQ(log.count(300, "DoCodec",
                            "ai ctx raw frame size = 10 , expected a source format other than 1 (no AMR codec open)"),
                  1u);
    }
    // Decoder, AMR open, source format now 3: dropped with the same message.
    {
        auto param = dec_param(AUDIO_FRAME_FORMAT_AMR);
        auto dec = std::make_shared<dec_probe>(param, 1, 0);
        ASSERT_EQ(dec->Open(), 1);
        param->m_EncodeParam.v_SrcFrameFormat = AUDIO_FRAME_FORMAT_G711_LAW1;
        dec->WriteFrame(host_frame({15 << 3}));
        ex->Drain();
        // Still the one frame from the block before, since decoded is not cleared in between: this
        // frame brought nothing.
        EXPECT_EQ(decoded.size(), 1u);
        EXPECT_EQ(log.count(300, "DoCodec",
                            "ai ctx raw frame size = 1 , expected source format 1 (the AMR codec open), not 3"),
                  1u);
    }
}

// Odd and zero lengths: the encoder's output holds n / 2 bytes; a result of 0 logs and drops.
TEST_F(codec_fixture, OddAndZeroLengths) {
    struct length_case {
        const char* name;
        uint32_t format;
        uint32_t rate;
        unsigned length;
        unsigned coded;       // 0: dropped with the size message
        const char* message;  // the size message: the real size and what the codec needs
    };
    // Length / 2 is both the number of samples and the room for output. G.726-16 on 6 bytes has 3
    // samples, 6 bits, so no full byte; 8 bytes are the least. At 40000 bit/s 2 samples give 10
    // bits, hence 4 bytes. An AMR frame needs 32 bytes of room, so at least 64 of PCM, though
    // shorter frames are padded: 650 bytes are 325 samples, two frames and 5 samples, which code
    // as three frames, 96 bytes.
    const length_case cases[] = {
        {"G.711 odd", AUDIO_FRAME_FORMAT_G711_LAW0, 0, 321, 160, ""},
        {"G.711 one byte", AUDIO_FRAME_FORMAT_G711_LAW0, 0, 1, 0,
         "ai ctx raw frame size = 1 , expected at least 2 bytes of PCM for G.711"},
        {"G.711 empty", AUDIO_FRAME_FORMAT_G711_LAW1, 0, 0, 0,
         "ai ctx raw frame size = 0 , expected at least 2 bytes of PCM for G.711"},
        {"G.726-32 odd", AUDIO_FRAME_FORMAT_G726, 32000, 321, 80, ""},
        {"G.726-16 too short for a byte", AUDIO_FRAME_FORMAT_G726, 16000, 6, 0,
         "ai ctx raw frame size = 6 , expected at least 8 bytes of PCM for G.726 at 16000 bit/s"},
        {"G.726-40 empty", AUDIO_FRAME_FORMAT_G726, 40000, 0, 0,
         "ai ctx raw frame size = 0 , expected at least 4 bytes of PCM for G.726 at 40000 bit/s"},
        {"AMR odd", AUDIO_FRAME_FORMAT_AMR, 0, 321, 32, ""},
        {"AMR two frames and a bit", AUDIO_FRAME_FORMAT_AMR, 0, 650, 96, ""},
        {"AMR 40 bytes", AUDIO_FRAME_FORMAT_AMR, 0, 40, 0,
         "ai ctx raw frame size = 40 , expected 320 bytes of PCM per AMR frame (at least 64)"},
        {"AMR too short for a frame", AUDIO_FRAME_FORMAT_AMR, 0, 63, 0,
         "ai ctx raw frame size = 63 , expected 320 bytes of PCM per AMR frame (at least 64)"},
        {"AMR empty", AUDIO_FRAME_FORMAT_AMR, 0, 0, 0,
         "ai ctx raw frame size = 0 , expected 320 bytes of PCM per AMR frame (at least 64)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_capture log;
        encoded.clear();
        auto enc = encoder(c.format, c.rate);
        std::vector<uint8_t> pcm(c.length, 0x11);
        // Odd and empty frames are accepted and queued; the trouble shows only when they are
        // coded. An empty frame returns 0, which is a length and not an error: refusal is -1.
        EXPECT_EQ(enc->WriteFrame(host_frame(pcm)), static_cast<int>(c.length));
        ex->Drain();
        if (c.coded == 0) {
            EXPECT_EQ(encoded.size(), 0u);
            EXPECT_EQ(log.count(300, "DoCodec", c.message), 1u) << log.lines().back().text;
        } else {
            ASSERT_EQ(encoded.size(), 1u);
            EXPECT_EQ(encoded.frames()[0]->m_spFrame->m_nLength, c.coded);
            // The size stays at half the input however little the codec wrote, so for G.726-32 the
            // frame has 80 bytes used of 160.
            EXPECT_EQ(encoded.frames()[0]->m_spFrame->m_nSize, c.length / 2);
        }
    }
    for (uint32_t src : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(testing::Message() << "decoder, empty frame, format " << src);
        log_capture log;
        auto dec = decoder(src, 16000);
        EXPECT_EQ(dec->WriteFrame(host_frame({})), 0);
        ex->Drain();
        EXPECT_EQ(log.count(300, "DoCodec", "ai ctx raw frame size = 0 , expected at least 1 byte"), 1u);
    }
    // AMR frames the decoder cannot cut: a ToC byte of no frame type, a frame cut short.
    struct amr_case {
        std::vector<uint8_t> payload;
        const char* message;
    };
    // 9 << 3 is 0x48, a type without a size, so the decoder cannot tell where the frame ends,
    // however many bytes follow. 7 << 3 is 0x38, a 12.2 kbit/s frame of 32 bytes, of which only 20
    // are there.
    const amr_case amr_cases[] = {
        {std::vector<uint8_t>(40, 9 << 3),
         "ai ctx raw frame size = 40 , expected an AMR frame: ToC 0x48 names frame type 9, which has no size"},
        {std::vector<uint8_t>(20, 7 << 3),
         "ai ctx raw frame size = 20 , expected 32 bytes for the AMR frame of ToC 0x38"},
    };
    for (const auto& c : amr_cases) {
        SCOPED_TRACE(c.message);
        log_capture log;
        auto dec = decoder(AUDIO_FRAME_FORMAT_AMR);
        EXPECT_EQ(dec->WriteFrame(host_frame(c.payload)), static_cast<int>(c.payload.size()));
        ex->Drain();
        EXPECT_EQ(log.count(300, "DoCodec", c.message), 1u);
    }
    // Covers both loops above: neither the empty frames nor the uncut AMR frames reached the
    // callback.
    EXPECT_EQ(decoded.size(), 0u);
}

TEST_F(codec_fixture, CallbackGuard) {
    log_capture log;
    auto param = enc_param(AUDIO_FRAME_FORMAT_G711_LAW0);
    int delivered = 0;
    // Throws on the first frame only, so the second shows whether the component goes on after an
    // exception from the host.
    param->m_fnCallback = [&](int, std::shared_ptr<qv_aenc_frame>, void*) -> int {
        if (delivered++ == 0) throw std::runtime_error("host is busy");
        return 0;
    };
    auto enc = std::make_shared<qv_aenc_ctx>(param, 1, 0);
    ASSERT_EQ(enc->Open(), 1);
    enc->WriteFrame(host_frame(std::vector<uint8_t>(320, 0)));
    enc->WriteFrame(host_frame(std::vector<uint8_t>(320, 0)));
    ex->Drain();
    // Both frames were delivered: the exception was caught around the callback and logged with its
    // own text, and it did not escape through Drain or cost the next frame.
    EXPECT_EQ(delivered, 2);
    EXPECT_EQ(log.count(300, "DoCodec", "ai ctx raw frame host is busy"), 1u);

    // An empty callback: every frame is coded, logged with the empty-call error, dropped.
    auto dparam = dec_param(AUDIO_FRAME_FORMAT_G711_LAW0);
    // Calling an empty std::function throws std::bad_function_call, which takes the same path as a
    // host's exception.
    dparam->m_fnCallback = nullptr;
    auto dec = std::make_shared<qv_adec_ctx>(dparam, 1, 0);
    ASSERT_EQ(dec->Open(), 1);
    dec->WriteFrame(host_frame(std::vector<uint8_t>(160, 0)));
    dec->WriteFrame(host_frame(std::vector<uint8_t>(160, 0)));
    ex->Drain();
    // The text of what() differs between standard libraries, so the expected line is built from
    // the one in use.
    const std::string empty_call = std::string("ai ctx raw frame ") + std::bad_function_call().what();
    EXPECT_EQ(log.count(300, "DoCodec", empty_call), 2u);
}

TEST_F(codec_fixture, StubsAndDefaults) {
    log_capture log;
    auto enc = encoder(AUDIO_FRAME_FORMAT_G711_LAW0);
    auto dec = decoder(AUDIO_FRAME_FORMAT_G711_LAW0);
    // Called through the common base, so the same checks run on the encoder and the decoder by way
    // of their overrides.
    for (qv_media_dev_base* c : {static_cast<qv_media_dev_base*>(enc.get()),
                                 static_cast<qv_media_dev_base*>(dec.get())}) {
        EXPECT_EQ(c->Write("x", 1, nullptr), -1);
        EXPECT_EQ(c->Start(), 0);
        EXPECT_EQ(c->Stop(), 0);
        EXPECT_EQ(c->Config(nullptr), -1);
        EXPECT_EQ(c->Ioctl(1, nullptr), -1);
        EXPECT_EQ(c->Flush(), 1);
    }
    for (const char* op : {"Write", "Start", "Stop", "Config"})
        EXPECT_EQ(log.count(300, op, "NOT DONE"), 2u) << op;
    // Four operations on two components make eight lines. Ioctl and Flush are therefore silent:
    // the first only returns -1 and the second reports 1.
    EXPECT_EQ(log.lines().size(), 8u);
}

TEST_F(codec_fixture, WrongParameterClassAndNoSharedOwner) {
    log_capture log;
    // A decoder's parameters given to an encoder: no parameters; refused, nothing posted.
    auto enc = std::make_shared<qv_aenc_ctx>(dec_param(AUDIO_FRAME_FORMAT_G711_LAW0), 1, 0);
    EXPECT_EQ(enc->Open(), 0);
    EXPECT_EQ(enc->WriteFrame(host_frame({1, 2})), -1);
    EXPECT_EQ(log.count(300, "Open", "param invalid"), 1u);
    EXPECT_EQ(ex->Drain(), 0u);

    qv_adec_ctx on_stack(dec_param(AUDIO_FRAME_FORMAT_G711_LAW0), 1, 0);
    ASSERT_EQ(on_stack.Open(), 1);
    // WriteFrame takes a shared reference to the component for the job it posts. An object on the
    // stack has no shared owner, so this throws, and it does so before anything is queued.
    // Components must be made with make_shared to accept frames.
    EXPECT_THROW(on_stack.WriteFrame(host_frame({1, 2})), std::bad_weak_ptr);
    EXPECT_EQ(ex->Drain(), 0u);
}

TEST_F(codec_fixture, NotOpenedRefusesFrames) {
    log_capture log;
    auto enc = std::make_shared<qv_aenc_ctx>(enc_param(AUDIO_FRAME_FORMAT_G711_LAW0), 1, 0);
    // The frame itself is sound; it is refused because no Open came first, and the log line tells
    // this case apart from a closed component or a failed Open.
    EXPECT_EQ(enc->WriteFrame(host_frame(std::vector<uint8_t>(320, 0))), -1);
    EXPECT_EQ(ex->Drain(), 0u);
    EXPECT_EQ(encoded.size(), 0u);
    EXPECT_EQ(log.count(300, "WriteFrame", "frame of 320 bytes refused: not opened"), 1u);
}

// Frames a host may build by hand: no payload, no record, a length past the allocation.
TEST_F(codec_fixture, IncompleteFrames) {
    log_capture log;
    auto enc = encoder(AUDIO_FRAME_FORMAT_G711_LAW0);
    auto bare = std::make_shared<qv_media_frame>();
    EXPECT_EQ(enc->WriteFrame(bare), -1);
    EXPECT_EQ(ex->Drain(), 0u);
    EXPECT_EQ(log.count(300, "WriteFrame", "frame without payload: refused"), 1u);

    auto no_record = host_frame(std::vector<uint8_t>(4, 0));
    no_record->m_spInfo.reset();
    // A missing record is no reason to refuse the frame: it is coded, and the output gets a record
    // of its own, as the checks after Drain show.
    enc->WriteFrame(no_record);
    auto too_long = host_frame(std::vector<uint8_t>(8, 0));
    too_long->m_spFrame->m_nLength = 1000;  // only 8 bytes exist
    EXPECT_EQ(enc->WriteFrame(too_long), -1);
    EXPECT_EQ(log.count(300, "WriteFrame", "frame length 1000 exceeds its size 8: refused"), 1u);
    ex->Drain();
    // Only the frame without a record was coded; the one with the false length was refused before
    // it could be queued or read.
    ASSERT_EQ(encoded.size(), 1u);
    ASSERT_NE(encoded.frames()[0]->m_spInfo, nullptr);
    EXPECT_EQ(encoded.frames()[0]->m_spInfo->v_FrameFormat, AUDIO_FRAME_FORMAT_G711_LAW0);

    // The decoder refuses the same frames.
    auto dec = decoder(AUDIO_FRAME_FORMAT_G711_LAW0);
    EXPECT_EQ(dec->WriteFrame(bare), -1);
    EXPECT_EQ(dec->WriteFrame(too_long), -1);
    EXPECT_EQ(ex->Drain(), 0u);
    // The count is 2 because the same log holds the encoder's line from above and now the
    // decoder's.
    EXPECT_EQ(log.count(300, "WriteFrame", "frame length 1000 exceeds its size 8: refused"), 2u);
}

// At most 512 frames wait for the executor per component: the next is refused (-1), counted
// and logged once per second, and nothing already queued is lost or reordered; once the
// executor has caught up, frames are accepted again.
TEST_F(codec_fixture, FullQueueRefusesFramesAndKeepsWhatItHolds) {
    log_capture log;
    auto enc = encoder(AUDIO_FRAME_FORMAT_G711_LAW0);
    // Mirrors the component's own limit and must change with it.
    constexpr uint32_t kBound = 512;
    for (uint32_t i = 0; i < kBound; ++i) {
        auto f = host_frame(std::vector<uint8_t>(320, 0));
        // Numbers the frames so that the outputs can be checked for loss and for order after
        // Drain.
        f->m_spInfo->v_Sequence = i;
        ASSERT_EQ(enc->WriteFrame(f), 320) << "frame " << i;
    }
    EXPECT_EQ(enc->WriteFrame(host_frame(std::vector<uint8_t>(320, 0))), -1);
    EXPECT_EQ(enc->WriteFrame(host_frame(std::vector<uint8_t>(320, 0))), -1);
    // The two refusals follow at once, within the same second, so they share one line; both still
    // return -1.
    EXPECT_EQ(log.count("frame refused"), 1u);
    ex->Drain();
    ASSERT_EQ(encoded.size(), kBound);
    for (uint32_t i = 0; i < kBound; ++i) ASSERT_EQ(encoded.frames()[i]->m_spInfo->v_Sequence, i);
    // The full queue leaves no lasting state behind: once Drain has emptied it, the next frame is
    // accepted without a new Open.
    EXPECT_EQ(enc->WriteFrame(host_frame(std::vector<uint8_t>(320, 0))), 320);
    ex->Drain();
    EXPECT_EQ(encoded.size(), kBound + 1);
}

TEST_F(codec_fixture, PostedFramesKeepTheComponentAlive) {
    auto enc = encoder(AUDIO_FRAME_FORMAT_G726, 24000);
    std::weak_ptr<qv_aenc_ctx> alive = enc;
    for (int i = 0; i < 3; ++i) enc->WriteFrame(host_frame(std::vector<uint8_t>(320, 0)));
    // Drops the last reference outside the executor. From here the three queued jobs alone own the
    // component, and it goes when the last of them has run.
    enc.reset();
    EXPECT_FALSE(alive.expired());
    ex->Drain();
    EXPECT_TRUE(alive.expired());
    EXPECT_EQ(encoded.size(), 3u);
}

// Output frames come from the component's pools: an output the host keeps (or only its payload)
// is never reused while it is held, however many frames are coded after it; the rest go round.
TEST_F(codec_fixture, PooledOutputsHeldByTheHostAreNeverReused) {
    const auto pcm = make_speech(8.0);  // 400 frames: the pools go round several times
    std::vector<std::shared_ptr<qv_aenc_frame>> kept;
    std::shared_ptr<qv_frame> keptPayload;
    std::shared_ptr<unsigned char> keptBuffer;  // frame 4's bytes alone
    std::shared_ptr<qv_aenc_frame> resized;     // frame 5, its bytes replaced by the host
    std::map<unsigned, std::vector<uint8_t>> keptBytes;  // what each kept output held when it came
    unsigned n = 0;
    const auto ep = encode_param(AUDIO_FRAME_FORMAT_G711_LAW0, AUDIO_FRAME_FORMAT_PCM, 0);
    auto param = std::make_shared<qv_aenc_param>(
        ex, &ep, nullptr, [&](int, std::shared_ptr<qv_aenc_frame> f, void*) {
            // n is the frame's index from 0. Each branch holds on to a different part of an
            // output: the whole frame, its payload object, or the bytes alone. keptBytes takes a
            // copy at delivery, so that later changes to the held memory can be seen.
            if (n == 1 || n == 2 || n == 70) {
                keptBytes[n] = payload_of(*f);
                kept.push_back(std::move(f));
            } else if (n == 3) {
                keptBytes[n] = payload_of(*f);
                keptPayload = f->m_spFrame;
            } else if (n == 4) {
                keptBytes[n] = payload_of(*f);
                keptBuffer = f->m_spFrame->m_spBuffer;
            } else if (n == 5) {
                // The host gives the frame a payload of another size. The pool must neither take
                // this frame back while it is held nor restore its size.
                f->m_spFrame->Resize(7);
                resized = std::move(f);
            }
            ++n;
            return 0;
        });
    auto enc = std::make_shared<qv_aenc_ctx>(param, 1, 0);
    ASSERT_EQ(enc->Open(), 1);
    for (size_t at = 0; at < pcm.size(); at += kFrameSamples) {
        enc->WriteFrame(host_frame(as_bytes(pcm.data() + at, kFrameSamples)));
        // Drained after each frame, so outputs that the host lets go return to the pool before the
        // next is needed. With 400 frames in one go the outputs would hardly be used again, and
        // the limit on waiting frames would come close.
        ex->Drain();
    }
    ASSERT_EQ(n, 400u);
    // G.711 keeps no state between samples, so one fresh codec can work out any single frame by
    // itself, in any order.
    qv::acodec::g711_codec direct(qv::acodec::G711_FORMAT_ALAW);
    const unsigned frames[] = {1, 2, 70, 3};  // kept[0..2], then the payload alone
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(frames[i]);
        std::vector<uint8_t> want(160);
        direct.Encode(want.data(), as_bytes(pcm.data() + frames[i] * kFrameSamples, kFrameSamples).data(), 320);
        // Two comparisons with the same reference: the copy shows that the output was right when
        // it came, the held memory below that hundreds of later frames did not write over it.
        EXPECT_EQ(keptBytes[frames[i]], want);
        const qv_frame& p = i < 3 ? *kept[i]->m_spFrame : *keptPayload;
        EXPECT_EQ(std::vector<uint8_t>(p.m_spBuffer.get(), p.m_spBuffer.get() + p.m_nLength), want);
        EXPECT_EQ(p.m_nSize, 160u);
    }
    std::vector<uint8_t> want(160);
    direct.Encode(want.data(), as_bytes(pcm.data() + 4 * kFrameSamples, kFrameSamples).data(), 320);
    EXPECT_EQ(keptBytes[4], want);
    // Frame 4's frame object was let go and only its bytes were held. They are still intact, so a
    // pool must look at the owners of the buffer too, not just at those of the frame.
    EXPECT_EQ(std::vector<uint8_t>(keptBuffer.get(), keptBuffer.get() + 160), want);
    ASSERT_NE(resized, nullptr);
    // Still 7 bytes after nearly 400 further frames, with its record in place.
    EXPECT_EQ(resized->m_spFrame->m_nSize, 7u);
    EXPECT_EQ(resized->m_spInfo->v_FrameFormat, static_cast<uint32_t>(AUDIO_FRAME_FORMAT_G711_LAW0));
}
