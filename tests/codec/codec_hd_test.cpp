// SPDX-License-Identifier: MIT
// G.722, Opus and AMR-WB through the encoder and decoder components, their settings, and loss
// concealment for every decoder.
#include "codec/codec_hd_util.h"
#include "support/log_capture.h"

#include <qv/media/qv_audio_codec.h>
#include <qv/media/qv_audio_param.h>

#include <opencore-amrwb/dec_if.h>
#include <opus/opus.h>
#include <vo-amrwbenc/enc_if.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

using namespace qv::media;
using namespace qv::test;

namespace {

constexpr unsigned kWide = 16000;
constexpr size_t kWideFrame = 320;  // 20 ms at 16 kHz

// The component's output for the same frames must be what the library gives directly.
std::vector<std::vector<uint8_t>> opus_direct(const std::vector<int16_t>& pcm, int rate, int frame, int bitRate) {
    int err = 0;
    OpusEncoder* e = opus_encoder_create(rate, 1, OPUS_APPLICATION_VOIP, &err);
    opus_encoder_ctl(e, OPUS_SET_BITRATE(bitRate));
    std::vector<std::vector<uint8_t>> out;
    for (size_t at = 0; at + frame <= pcm.size(); at += frame) {
        unsigned char b[1275];
        const int n = opus_encode(e, pcm.data() + at, frame, b, sizeof(b));
        out.emplace_back(b, b + n);
    }
    opus_encoder_destroy(e);
    return out;
}

std::vector<uint8_t> amrwb_direct(const std::vector<int16_t>& pcm, int mode) {
    void* e = E_IF_init();
    std::vector<uint8_t> out;
    for (size_t at = 0; at + kWideFrame <= pcm.size(); at += kWideFrame) {
        short block[kWideFrame];
        std::memcpy(block, pcm.data() + at, sizeof(block));
        unsigned char b[64];
        const int n = E_IF_encode(e, mode, block, b, 0);
        out.insert(out.end(), b, b + n);
    }
    E_IF_exit(e);
    return out;
}

double snr_delayed(const std::vector<int16_t>& ref, const std::vector<int16_t>& got, size_t delay) {
    if (got.size() <= delay) return -100;
    std::vector<int16_t> shifted(got.begin() + static_cast<long>(delay), got.end());
    std::vector<int16_t> r(ref.begin(), ref.begin() + static_cast<long>(std::min(ref.size(), shifted.size())));
    return snr_db(r, shifted);
}

// The best SNR over delays up to `maxDelay` samples (codecs with look-ahead).
double best_snr(const std::vector<int16_t>& ref, const std::vector<int16_t>& got, size_t maxDelay, size_t* at = nullptr) {
    double best = -100;
    for (size_t d = 0; d <= maxDelay; ++d) {
        const double s = snr_delayed(ref, got, d);
        if (s > best) {
            best = s;
            if (at) *at = d;
        }
    }
    return best;
}

}  // namespace

// G.722 at each bit rate and both input rates: the round trip keeps the waveform, and each 20 ms
// frame codes to the bytes the bit rate gives.
TEST(G722Components, RoundTripAtEveryRate) {
    struct g722_case {
        unsigned bitRate, sampleRate, frameBytes;
        double floorDb;
    };
    const g722_case cases[] = {
        {64000, 16000, 160, 39.9}, {56000, 16000, 140, 35.6}, {48000, 16000, 120, 30.4}, {64000, 8000, 160, 40.2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bitRate);
        SCOPED_TRACE(c.sampleRate);
        hd_run run;
        const auto pcm = make_speech(2.0, 7, c.sampleRate);
        const size_t frame = c.sampleRate / 50;
        auto enc = run.encoder(hd_param(AUDIO_FRAME_FORMAT_G722, AUDIO_FRAME_FORMAT_PCM, {c.bitRate, c.sampleRate}));
        auto dec = run.decoder(hd_param(AUDIO_FRAME_FORMAT_PCM, AUDIO_FRAME_FORMAT_G722, {c.bitRate, c.sampleRate}));
        ASSERT_EQ(enc->Open(), 1);
        ASSERT_EQ(dec->Open(), 1);
        const auto packets = run.encode(*enc, pcm, frame);
        ASSERT_EQ(packets.size(), pcm.size() / frame);
        for (const auto& p : packets) EXPECT_EQ(p.size(), c.frameBytes);
        EXPECT_EQ(run.encoded.frames()[0]->m_spInfo->v_FrameFormat, AUDIO_FRAME_FORMAT_G722);
        auto out = run.decode(*dec, packets);
        // A packed code word may wait in the decoder for the next payload.
        ASSERT_LE(out.size(), pcm.size());
        ASSERT_GE(out.size() + 2, pcm.size());
        size_t delay = 0;
        const double snr = best_snr(pcm, out, 40, &delay);
        std::printf("[ SNR      ] G.722 %u bit/s at %u Hz: %.2f dB (delay %zu)\n", c.bitRate, c.sampleRate, snr, delay);
        // Floors about 0.5 dB under what spandsp gives on this signal; the QMF pair delays the
        // 16 kHz signal by 22 samples.
        EXPECT_GE(snr, c.floorDb);
        EXPECT_EQ(delay, c.sampleRate == 16000 ? 22u : 0u);
    }
}

// Opus: the encoder component gives what libopus gives on the same frames (default VBR and
// complexity), at each rate; the decoder gives back frames of the packet's duration.
TEST(OpusComponents, EncodesAsLibopusAndDecodesEveryRate) {
    for (unsigned rate : {8000u, 16000u, 48000u}) {
        SCOPED_TRACE(rate);
        hd_run run;
        const auto pcm8 = make_speech(1.0, 7, rate == 8000 ? 8000 : 16000);
        std::vector<int16_t> pcm = pcm8;
        if (rate == 48000) {  // repeat each 16 kHz sample three times: enough signal for the test
            pcm.clear();
            for (int16_t s : pcm8) pcm.insert(pcm.end(), 3, s);
        }
        const size_t frame = rate / 50;
        auto enc = run.encoder(hd_param(AUDIO_FRAME_FORMAT_OPUS, AUDIO_FRAME_FORMAT_PCM, {24000, rate, 20, 0, 0}));
        auto dec = run.decoder(hd_param(AUDIO_FRAME_FORMAT_PCM, AUDIO_FRAME_FORMAT_OPUS, {0, rate}));
        ASSERT_EQ(enc->Open(), 1);
        ASSERT_EQ(dec->Open(), 1);
        const auto packets = run.encode(*enc, pcm, frame);
        EXPECT_EQ(packets, opus_direct(pcm, static_cast<int>(rate), static_cast<int>(frame), 24000));
        const auto out = run.decode(*dec, packets);
        EXPECT_EQ(out.size(), packets.size() * frame);
        EXPECT_EQ(run.decoded.frames()[0]->m_spFrame->m_nLength, 2 * frame);
    }
}

// 10 ms packets give two callbacks per 20 ms frame; 40 and 60 ms packets wait for two and three
// frames, silently. The decoder takes each packet whole.
TEST(OpusComponents, PacketDurations) {
    struct dur_case {
        unsigned ms;
    };
    for (const dur_case& c : {dur_case{10}, dur_case{20}, dur_case{40}, dur_case{60}}) {
        SCOPED_TRACE(c.ms);
        hd_run run;
        log_capture log;
        const auto pcm = make_speech(1.2, 7, kWide);  // 60 frames of 20 ms
        auto enc = run.encoder(hd_param(AUDIO_FRAME_FORMAT_OPUS, AUDIO_FRAME_FORMAT_PCM, {32000, kWide, c.ms, 0, 0}));
        auto dec = run.decoder(hd_param(AUDIO_FRAME_FORMAT_PCM, AUDIO_FRAME_FORMAT_OPUS, {0, kWide}));
        ASSERT_EQ(enc->Open(), 1);
        ASSERT_EQ(dec->Open(), 1);
        const auto packets = run.encode(*enc, pcm, kWideFrame);
        EXPECT_EQ(packets.size(), 60 * 20 / c.ms);
        EXPECT_EQ(log.count("raw frame size"), 0u);  // waiting frames log nothing
        for (const auto& p : packets)
            EXPECT_EQ(opus_packet_get_nb_samples(p.data(), static_cast<int>(p.size()), kWide), static_cast<int>(16 * c.ms));
        const auto out = run.decode(*dec, packets);
        EXPECT_EQ(out.size(), pcm.size());
    }
}

// AMR-WB: the nine modes code as vo-amrwbenc does, into RFC 4867 storage frames of the mode's
// size, and decode into 640 bytes a frame.
TEST(AmrWbComponents, EveryModeEncodesAsTheLibraryAndDecodes) {
    const unsigned rates[9] = {6600, 8850, 12650, 14250, 15850, 18250, 19850, 23050, 23850};
    const unsigned bytes[9] = {18, 24, 33, 37, 41, 47, 51, 59, 61};
    const auto pcm = make_speech(0.6, 7, kWide);
    for (int mode = 0; mode < 9; ++mode) {
        SCOPED_TRACE(rates[mode]);
        hd_run run;
        auto enc = run.encoder(hd_param(AUDIO_FRAME_FORMAT_AMRWB, AUDIO_FRAME_FORMAT_PCM, {rates[mode], 0}));
        auto dec = run.decoder(hd_param(AUDIO_FRAME_FORMAT_PCM, AUDIO_FRAME_FORMAT_AMRWB, {}));
        ASSERT_EQ(enc->Open(), 1);
        ASSERT_EQ(dec->Open(), 1);
        const auto packets = run.encode(*enc, pcm, kWideFrame);
        ASSERT_EQ(packets.size(), pcm.size() / kWideFrame);
        for (const auto& p : packets) {
            ASSERT_EQ(p.size(), bytes[mode]);
            EXPECT_EQ((p[0] >> 3) & 0x0F, mode);
        }
        EXPECT_EQ(concat(packets), amrwb_direct(pcm, mode));
        // All frames in one payload decode as frames one by one do.
        const auto out = run.decode(*dec, packets);
        ASSERT_EQ(out.size(), pcm.size());
        auto dec2 = run.decoder(hd_param(AUDIO_FRAME_FORMAT_PCM, AUDIO_FRAME_FORMAT_AMRWB, {}));
        ASSERT_EQ(dec2->Open(), 1);
        EXPECT_EQ(run.decode(*dec2, {concat(packets)}), out);
    }
    // Default bit rate 12650; DTX codes silence as SID / NO_DATA frames.
    hd_run run;
    auto enc = run.encoder(hd_param(AUDIO_FRAME_FORMAT_AMRWB, AUDIO_FRAME_FORMAT_PCM, {0, 1}));
    ASSERT_EQ(enc->Open(), 1);
    std::vector<int16_t> silence(kWideFrame * 20, 0);
    const auto packets = run.encode(*enc, silence, kWideFrame);
    ASSERT_EQ(packets.size(), 20u);
    size_t small = 0;
    for (const auto& p : packets) small += p.size() <= 6;
    EXPECT_GE(small, 10u);
    EXPECT_EQ((packets[0][0] >> 3) & 0x0F, 2);  // 12.65 kbit/s before DTX sets in
}

// Settings the codecs do not know are refused at Open with a log line; the component then codes
// nothing.
TEST(HdComponents, UnknownSettingsAreRefusedWithALogLine) {
    struct bad_case {
        const char* name;
        uint32_t format;
        std::vector<uint32_t> words;
        bool encoderOnly;
    };
    const bad_case cases[] = {
        {"G.722 bit rate", AUDIO_FRAME_FORMAT_G722, {32000, 0}, false},
        {"G.722 sample rate", AUDIO_FRAME_FORMAT_G722, {64000, 44100}, false},
        {"Opus sample rate", AUDIO_FRAME_FORMAT_OPUS, {0, 44100}, false},
        {"Opus duration", AUDIO_FRAME_FORMAT_OPUS, {0, 16000, 30}, true},
        {"Opus bit rate", AUDIO_FRAME_FORMAT_OPUS, {1000, 16000, 20}, true},
        {"Opus huge bit rate", AUDIO_FRAME_FORMAT_OPUS, {0xFFFFFFFFu, 16000, 20}, true},
        {"Opus complexity", AUDIO_FRAME_FORMAT_OPUS, {0, 16000, 20, 12}, true},
        {"Opus unknown flag", AUDIO_FRAME_FORMAT_OPUS, {0, 16000, 20, 1u << 9}, true},
        {"Opus loss", AUDIO_FRAME_FORMAT_OPUS, {0, 16000, 20, 0, 101}, true},
        {"AMR-WB mode", AUDIO_FRAME_FORMAT_AMRWB, {12200, 0}, true},
        {"AMR-WB dtx", AUDIO_FRAME_FORMAT_AMRWB, {12650, 2}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool encode : {true, false}) {
            if (!encode && c.encoderOnly) continue;
            hd_run run;
            log_capture log;
            t_media_encode_param ep = hd_param(encode ? c.format : AUDIO_FRAME_FORMAT_PCM,
                                               encode ? AUDIO_FRAME_FORMAT_PCM : c.format, {});
            for (size_t i = 0; i < c.words.size(); ++i) ep.v_FormatParam[i] = c.words[i];
            std::shared_ptr<qv_media_dev_base> comp;
            if (encode)
                comp = run.encoder(ep);
            else
                comp = run.decoder(ep);
            EXPECT_EQ(comp->Open(), 0);
            size_t errors = 0;
            for (const auto& l : log.lines()) errors += l.level == QV_LOG_LEVEL_ERROR;
            EXPECT_GE(errors, 1u);
            const std::vector<int16_t> pcm(kWideFrame, 100);
            comp->WriteFrame(host_frame(as_bytes(pcm.data(), pcm.size())));
            run.ex->Drain();
            EXPECT_EQ(run.encoded.size() + run.decoded.size(), 0u);
        }
    }
}

// Corrupt packets are refused (a log line, no callback) or decode within their bounds.
TEST(HdComponents, CorruptPacketsAreRefusedOrDecodeWithinBounds) {
    log_capture log;
    lcg rng(3);
    for (uint32_t format : {AUDIO_FRAME_FORMAT_G722, AUDIO_FRAME_FORMAT_OPUS, AUDIO_FRAME_FORMAT_AMRWB}) {
        SCOPED_TRACE(format);
        hd_run run;
        auto dec = run.decoder(hd_param(AUDIO_FRAME_FORMAT_PCM, format, {0, format == AUDIO_FRAME_FORMAT_OPUS ? 48000u : 0u}));
        ASSERT_EQ(dec->Open(), 1);
        for (int i = 0; i < 300; ++i) {
            std::vector<uint8_t> b((rng.next() >> 24) + 1);
            for (auto& x : b) x = static_cast<uint8_t>(rng.next() >> 24);
            dec->WriteFrame(host_frame(b));
        }
        dec->WriteFrame(host_frame({}));
        run.ex->Drain();
        for (const auto& f : run.decoded.frames()) {
            EXPECT_LE(f->m_spFrame->m_nLength, f->m_spFrame->m_nSize);
            EXPECT_EQ(f->m_spFrame->m_nLength % 2, 0u);
        }
        EXPECT_GT(log.count("raw frame size"), 0u);
    }
}

// A lost frame gives 20 ms of concealment from every decoder: the right size, carrying on the
// signal rather than falling silent, and closer to the lost audio than silence would be.
TEST(Concealment, EveryDecoderConcealsALostFrame) {
    struct conceal_case {
        const char* name;
        uint32_t format;
        unsigned rate;
        std::vector<uint32_t> words;
    };
    const conceal_case cases[] = {
        {"G.711 A-law", AUDIO_FRAME_FORMAT_G711_LAW0, 8000, {}},
        {"G.711 mu-law", AUDIO_FRAME_FORMAT_G711_LAW1, 8000, {}},
        {"G.726-32", AUDIO_FRAME_FORMAT_G726, 8000, {32000}},
        {"AMR-NB", AUDIO_FRAME_FORMAT_AMR, 8000, {}},
        {"G.722", AUDIO_FRAME_FORMAT_G722, 16000, {64000, 16000}},
        {"G.722 8 kHz", AUDIO_FRAME_FORMAT_G722, 8000, {64000, 8000}},
        {"Opus", AUDIO_FRAME_FORMAT_OPUS, 16000, {24000, 16000, 20, 0, 0}},
        {"AMR-WB", AUDIO_FRAME_FORMAT_AMRWB, 16000, {23850, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hd_run run;
        t_media_encode_param ep = hd_param(c.format, AUDIO_FRAME_FORMAT_PCM, {});
        for (size_t i = 0; i < c.words.size(); ++i) ep.v_FormatParam[i] = c.words[i];
        t_media_encode_param dp = ep;
        dp.v_FrameFormat = AUDIO_FRAME_FORMAT_PCM;
        dp.v_SrcFrameFormat = static_cast<e_audio_frame_format>(c.format);
        auto enc = run.encoder(ep);
        auto dec = run.decoder(dp);
        auto ref = run.decoder(dp);
        ASSERT_EQ(enc->Open(), 1);
        ASSERT_EQ(dec->Open(), 1);
        ASSERT_EQ(ref->Open(), 1);
        // A steady vowel: what concealment is made for.
        const size_t frame = c.rate / 50;
        std::vector<int16_t> pcm(frame * 30);
        for (size_t i = 0; i < pcm.size(); ++i) {
            const double t = static_cast<double>(i) / c.rate;
            pcm[i] = static_cast<int16_t>(4000 * std::sin(2 * 3.14159265 * 150 * t) + 2000 * std::sin(2 * 3.14159265 * 450 * t));
        }
        const auto packets = run.encode(*enc, pcm, frame);
        ASSERT_EQ(packets.size(), 30u);
        const auto lossless = run.decode(*ref, packets);
        std::vector<bool> lost(30, false);
        lost[20] = true;
        const auto concealed = run.decode(*dec, packets, lost);
        ASSERT_EQ(concealed.size(), lossless.size());
        const auto frames = run.decoded.frames();
        ASSERT_EQ(frames.size(), 30u);
        EXPECT_EQ(frames[20]->m_spFrame->m_nLength, 2 * frame);
        EXPECT_EQ(frames[20]->m_spInfo->v_Command, MEDIA_FRAME_COMMAND_LOST);
        std::vector<int16_t> lostRef(lossless.begin() + 20 * frame, lossless.begin() + 21 * frame);
        std::vector<int16_t> lostGot(concealed.begin() + 20 * frame, concealed.begin() + 21 * frame);
        double energy = 0;
        for (int16_t s : lostGot) energy += static_cast<double>(s) * s;
        const double rms = std::sqrt(energy / frame);
        const double snr = snr_db(lostRef, lostGot);  // silence would score 0 dB
        std::printf("[ CONCEAL  ] %-12s rms %.0f, %.2f dB against the lossless decode\n", c.name, rms, snr);
        EXPECT_GT(rms, 500.0);
        EXPECT_GT(snr, 0.5);
    }
}

// Opus in-band FEC: with the next packet attached to the lost frame, the decoder rebuilds the
// lost 20 ms from it, closer to the lossless decode than its PLC alone.
TEST(Concealment, OpusRecoversLostFramesFromFec) {
    hd_run run;
    const auto pcm = make_speech(3.0, 11, kWide);
    auto enc = run.encoder(hd_param(AUDIO_FRAME_FORMAT_OPUS, AUDIO_FRAME_FORMAT_PCM,
                                    {32000, kWide, 20, opus_flags(-1, false, true), 20}));
    ASSERT_EQ(enc->Open(), 1);
    const auto packets = run.encode(*enc, pcm, kWideFrame);
    const t_media_encode_param dp = hd_param(AUDIO_FRAME_FORMAT_PCM, AUDIO_FRAME_FORMAT_OPUS, {0, kWide});
    auto ref = run.decoder(dp);
    auto plc = run.decoder(dp);
    auto fec = run.decoder(dp);
    ASSERT_EQ(ref->Open(), 1);
    ASSERT_EQ(plc->Open(), 1);
    ASSERT_EQ(fec->Open(), 1);
    std::vector<bool> lost(packets.size(), false);
    for (size_t i = 5; i < lost.size(); i += 7) lost[i] = true;
    const auto lossless = run.decode(*ref, packets);
    const auto withPlc = run.decode(*plc, packets, lost, false);
    const auto withFec = run.decode(*fec, packets, lost, true);
    ASSERT_EQ(withPlc.size(), lossless.size());
    ASSERT_EQ(withFec.size(), lossless.size());
    const double snrPlc = snr_db(lossless, withPlc);
    const double snrFec = snr_db(lossless, withFec);
    std::printf("[ FEC      ] PLC %.2f dB, FEC %.2f dB against the lossless decode\n", snrPlc, snrFec);
    EXPECT_GT(snrFec, snrPlc + 1.0);
}

// Losses at every phase of the concealer's history (20 ms frames do not divide it), single and
// in runs: each concealed frame has its 20 ms, and under AddressSanitizer no copy overlaps.
TEST(Concealment, LossesAtEveryHistoryPhase) {
    for (uint32_t format : {AUDIO_FRAME_FORMAT_G711_LAW0, AUDIO_FRAME_FORMAT_G726, AUDIO_FRAME_FORMAT_G722}) {
        SCOPED_TRACE(format);
        hd_run run;
        const unsigned rate = format == AUDIO_FRAME_FORMAT_G722 ? 16000 : 8000;
        const uint32_t w0 = format == AUDIO_FRAME_FORMAT_G726 ? 32000 : 0;
        auto enc = run.encoder(hd_param(format, AUDIO_FRAME_FORMAT_PCM, {w0}));
        auto dec = run.decoder(hd_param(AUDIO_FRAME_FORMAT_PCM, format, {w0}));
        ASSERT_EQ(enc->Open(), 1);
        ASSERT_EQ(dec->Open(), 1);
        const auto packets = run.encode(*enc, make_speech(1.2, 3, rate), rate / 50);
        std::vector<bool> lost(packets.size(), false);
        for (size_t i = 3; i < 20; i += 2) lost[i] = true;  // single losses, phases 3..19
        for (size_t i = 30; i < 36; ++i) lost[i] = true;     // a run of six
        const auto out = run.decode(*dec, packets, lost);
        EXPECT_EQ(out.size(), packets.size() * rate / 50);
    }
}

// A host that lets each frame go in its callback still gets every packet of a frame whole (the
// second packet is not read from the first one's released buffer; AddressSanitizer checks).
TEST(OpusComponents, PacketsOfOneFrameSurviveTheHostDroppingTheFirst) {
    auto ex = std::make_shared<qv_executor>();
    std::vector<std::vector<uint8_t>> copied;
    const auto ep = hd_param(AUDIO_FRAME_FORMAT_OPUS, AUDIO_FRAME_FORMAT_PCM, {32000, kWide, 10, 0, 0});
    auto enc = std::make_shared<qv_aenc_ctx>(
        std::make_shared<qv_aenc_param>(ex, &ep, nullptr,
                                        [&copied](int, std::shared_ptr<qv_aenc_frame> f, void*) {
                                            copied.push_back(payload_of(*f));
                                            f.reset();
                                            return 0;
                                        }),
        1, 0);
    ASSERT_EQ(enc->Open(), 1);
    hd_run run;
    auto ref = run.encoder(ep);
    ASSERT_EQ(ref->Open(), 1);
    const auto pcm = make_speech(0.4, 7, kWide);
    for (size_t at = 0; at + kWideFrame <= pcm.size(); at += kWideFrame) {
        enc->WriteFrame(host_frame(as_bytes(pcm.data() + at, kWideFrame)));
        ex->Drain();
    }
    EXPECT_EQ(copied, run.encode(*ref, pcm, kWideFrame));
    EXPECT_EQ(copied.size(), 40u);
}

// A lost frame needs no payload object; an ordinary frame without one is still refused.
TEST(Concealment, LostFrameWithoutPayloadIsTaken) {
    hd_run run;
    log_capture log;
    auto dec = run.decoder(hd_param(AUDIO_FRAME_FORMAT_PCM, AUDIO_FRAME_FORMAT_G711_LAW1, {}));
    ASSERT_EQ(dec->Open(), 1);
    ASSERT_EQ(dec->WriteFrame(host_frame(std::vector<uint8_t>(160, 0x55))), 160);
    auto lost = std::make_shared<qv_adec_frame>(0u);
    lost->m_spFrame.reset();
    lost->m_spInfo->v_Command = MEDIA_FRAME_COMMAND_LOST;
    EXPECT_EQ(dec->WriteFrame(lost), 0);
    auto bare = std::make_shared<qv_adec_frame>(0u);
    bare->m_spFrame.reset();
    EXPECT_EQ(dec->WriteFrame(bare), -1);
    run.ex->Drain();
    const auto frames = run.decoded.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1]->m_spFrame->m_nLength, 320u);
    EXPECT_EQ(log.count("frame without payload"), 1u);
}

// The rate in a frame's PCM record, as the capture path writes it (v_FormatParam words 0 to 2).
namespace {
t_pcm_raw_param record_of(const t_media_frame_info& info) {
    t_pcm_raw_param pcm{};
    std::memcpy(&pcm, info.v_FormatParam, sizeof(pcm));
    return pcm;
}
}  // namespace

// An encoder takes captured frames at its codec's rate and refuses those whose PCM record names
// another (one log line naming both rates); frames without a record are coded as before. A
// decoder whose output is audio PCM writes the rate it decoded at into the output's record.
TEST(PcmRate, EncodersRefuseFramesOfAnotherRateAndDecodersNameTheirs) {
    struct rate_case {
        const char* name;
        uint32_t format;
        unsigned rate;       // the codec's PCM rate
        unsigned otherRate;  // a capture rate it must refuse
        std::vector<uint32_t> words;
    };
    const rate_case cases[] = {
        {"G.711 A-law", AUDIO_FRAME_FORMAT_G711_LAW0, 8000, 16000, {}},
        {"G.711 mu-law", AUDIO_FRAME_FORMAT_G711_LAW1, 8000, 16000, {}},
        {"G.726-32", AUDIO_FRAME_FORMAT_G726, 8000, 16000, {32000}},
        {"AMR-NB", AUDIO_FRAME_FORMAT_AMR, 8000, 16000, {}},
        {"G.722", AUDIO_FRAME_FORMAT_G722, 16000, 8000, {64000, 16000}},
        {"G.722 8 kHz", AUDIO_FRAME_FORMAT_G722, 8000, 16000, {64000, 8000}},
        {"Opus 8 kHz", AUDIO_FRAME_FORMAT_OPUS, 8000, 16000, {24000, 8000, 20}},
        {"Opus 16 kHz", AUDIO_FRAME_FORMAT_OPUS, 16000, 8000, {24000, 16000, 20}},
        {"Opus 48 kHz", AUDIO_FRAME_FORMAT_OPUS, 48000, 16000, {24000, 48000, 20}},
        {"AMR-WB", AUDIO_FRAME_FORMAT_AMRWB, 16000, 8000, {23850, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hd_run run;
        log_capture log;
        t_media_encode_param ep = hd_param(c.format, AUDIO_FRAME_FORMAT_PCM, {});
        for (size_t i = 0; i < c.words.size(); ++i) ep.v_FormatParam[i] = c.words[i];
        t_media_encode_param dp = ep;
        dp.v_MediaType = 4;  // the decoded frames are audio PCM, as the playback path takes them
        dp.v_FrameFormat = AUDIO_FRAME_FORMAT_PCM;
        dp.v_SrcFrameFormat = static_cast<e_audio_frame_format>(c.format);
        auto enc = run.encoder(ep);
        auto dec = run.decoder(dp);
        ASSERT_EQ(enc->Open(), 1);
        ASSERT_EQ(dec->Open(), 1);

        const unsigned samples = c.rate / 50;
        const std::vector<int16_t> tone = [&] {
            std::vector<int16_t> s(samples);
            for (unsigned i = 0; i < samples; ++i) s[i] = static_cast<int16_t>(3000 * std::sin(2 * 3.14159265 * 400.0 * i / c.rate));
            return s;
        }();
        auto captured = [&](unsigned rate) {
            t_pcm_raw_param pcm{};
            pcm.v_SampleRate = static_cast<uint16_t>(rate);
            pcm.v_FramesPerBuffer = static_cast<uint16_t>(rate / 10);
            pcm.v_SampleFormat = PSF_INT16;
            pcm.v_Channels = 1;
            auto f = std::make_shared<qv_ai_frame>(2 * samples, 0, 0, 1, 0ull, &pcm);
            std::memcpy(f->m_spFrame->m_spBuffer.get(), tone.data(), 2 * samples);
            return f;
        };

        // At the codec's rate, with a record: coded.
        EXPECT_EQ(enc->WriteFrame(captured(c.rate)), static_cast<int>(2 * samples));
        run.ex->Drain();
        ASSERT_EQ(run.encoded.size(), 1u);
        // Another rate: refused at once, logged with both rates, nothing coded.
        EXPECT_EQ(enc->WriteFrame(captured(c.otherRate)), -1);
        run.ex->Drain();
        EXPECT_EQ(run.encoded.size(), 1u);
        const std::string both = std::to_string(c.otherRate) + " Hz, the codec codes " + std::to_string(c.rate) + " Hz";
        EXPECT_EQ(log.count(QV_LOG_LEVEL_ERROR, "WriteFrame", both), 1u);
        // No record (a host frame), or a record with no rate: coded as before.
        EXPECT_EQ(enc->WriteFrame(host_frame(as_bytes(tone.data(), samples))), static_cast<int>(2 * samples));
        EXPECT_EQ(enc->WriteFrame(captured(0)), static_cast<int>(2 * samples));
        run.ex->Drain();
        ASSERT_EQ(run.encoded.size(), 3u);

        // The decoder's output record: audio PCM at the codec's rate, mono, the frame's samples.
        auto coded = run.encoded.frames()[1];
        ASSERT_EQ(dec->WriteFrame(coded), static_cast<int>(coded->m_spFrame->m_nLength));
        run.ex->Drain();
        ASSERT_EQ(run.decoded.size(), 1u);
        const auto& out = *run.decoded.frames()[0];
        EXPECT_EQ(out.m_spInfo->v_MediaType, 4u);
        EXPECT_EQ(out.m_spInfo->v_FrameFormat, static_cast<uint32_t>(AUDIO_FRAME_FORMAT_PCM));
        const t_pcm_raw_param got = record_of(*out.m_spInfo);
        EXPECT_EQ(got.v_SampleRate, c.rate);
        EXPECT_EQ(got.v_FramesPerBuffer, out.m_spFrame->m_nLength / 2);
        EXPECT_EQ(got.v_SampleFormat, PSF_INT16);
        EXPECT_EQ(got.v_Channels, 1u);
        // Words past the record are the parameters' own.
        for (unsigned w = 3; w < 6; ++w) EXPECT_EQ(out.m_spInfo->v_FormatParam[w], dp.v_FormatParam[w]);
    }
}
