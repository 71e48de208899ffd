// SPDX-License-Identifier: MIT
// G.722, Opus and AMR-WB against ffmpeg: ffmpeg decodes what the encoders produce and the files
// the tests store from their frames (Ogg Opus, .awb), and the decoders take ffmpeg's G.722 and
// Opus streams. ffmpeg must be installed: a missing ffmpeg fails these tests.
#include "codec/codec_hd_util.h"

#include <qv/media/qv_audio_codec.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

using namespace qv::media;
using namespace qv::test;

namespace {

// Runs ffmpeg as a child process to cross-check the encoders and decoders. Each test encodes the
// same synthetic speech, decodes the packets with the library's decoder, stores those packets in a
// temporary file for ffmpeg to decode, and compares the results by signal-to-noise ratio. The
// G.722 and Opus tests then go the other way, feeding a stream ffmpeg encoded to a newly opened
// decoder. Temporary files are removed at the end of a test or loop pass, so a failed ASSERT
// leaves them on disk.
constexpr unsigned kWide = 16000;
// 20 ms of samples: 320 / 16000 = 0.02 s.
constexpr size_t kWideFrame = 320;

// The process id keeps test processes running at the same time apart. Within one process the same
// name gives the same path, so loop passes reuse their files.
std::string temp_path(const std::string& name) {
    return testing::TempDir() + "qv_interop_" + std::to_string(getpid()) + "_" + name;
}

// Runs ffmpeg quietly; false (with the command printed) when it fails or is missing.
bool ffmpeg(const std::string& args) {
    // -y matters because an output file may remain from an earlier failure, and -nostdin keeps
    // ffmpeg from waiting for input.
    const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y " + args;
    // On POSIX this is a wait status, not the plain exit code: an exit code of 1 is printed as
    // 256, and the shell's 127 for a missing command as 32512.
    const int rc = std::system(cmd.c_str());
    if (rc != 0) std::fprintf(stderr, "failed (%d): %s\n", rc, cmd.c_str());
    return rc == 0;
}

std::vector<int16_t> read_pcm(const std::string& path) { return as_samples(read_file(path)); }

void write_pcm(const std::string& path, const std::vector<int16_t>& pcm) {
    write_file(path, as_bytes(pcm.data(), pcm.size()));
}

// Tries each delay d from 0 to maxDelay by dropping the first d samples of `got`, and keeps the
// best ratio. With 1000 samples on both sides and d = 22, samples 22 to 999 of `got` are compared
// with samples 0 to 977 of `ref`. Only a late `got` can be aligned, not an early one; an empty one
// returns -100.
double best_snr(const std::vector<int16_t>& ref, const std::vector<int16_t>& got, size_t maxDelay) {
    double best = -100;
    for (size_t d = 0; d <= maxDelay && d < got.size(); ++d) {
        std::vector<int16_t> shifted(got.begin() + static_cast<long>(d), got.end());
        best = std::max(best, snr_db(std::vector<int16_t>(ref.begin(), ref.begin() + static_cast<long>(std::min(ref.size(), shifted.size()))), shifted));
    }
    return best;
}

}  // namespace

TEST(G722Interop, FfmpegDecodesTheEncoderAndTheDecoderTakesFfmpegsStream) {
    hd_run run;
    const auto pcm = make_speech(3.0, 5, kWide);
    // The words fill v_FormatParam from index 0; the entries not listed stay as the record's
    // constructor left them.
    auto enc = run.encoder(hd_param(AUDIO_FRAME_FORMAT_G722, AUDIO_FRAME_FORMAT_PCM, {64000, kWide}));
    auto dec = run.decoder(hd_param(AUDIO_FRAME_FORMAT_PCM, AUDIO_FRAME_FORMAT_G722, {64000, kWide}));
    ASSERT_EQ(enc->Open(), 1);
    ASSERT_EQ(dec->Open(), 1);
    const auto packets = run.encode(*enc, pcm, kWideFrame);
    const auto ours = run.decode(*dec, packets);

    const std::string coded = temp_path("ours.g722"), decodedPath = temp_path("ours_ff.raw");
    write_file(coded, concat(packets));
    // The file is a bare G.722 stream with no header, so the input format has to be named.
    ASSERT_TRUE(ffmpeg("-f g722 -i " + coded + " -f s16le -ac 1 -ar 16000 " + decodedPath));
    const auto theirs = read_pcm(decodedPath);
    // The 2 is added on the left so that the unsigned sizes can't wrap. encode() drops a tail
    // shorter than one frame, so the bound also relies on the speech being a whole number of
    // 320-sample frames, give or take 2 samples.
    ASSERT_GE(theirs.size() + 2, pcm.size());
    // 40 samples are 2.5 ms at 16 kHz, room for the delay of the codec's filters.
    const double snrOurs = best_snr(pcm, ours, 40), snrTheirs = best_snr(pcm, theirs, 40);
    std::printf("[ G.722    ] spandsp decode %.2f dB, ffmpeg decode of the same stream %.2f dB\n", snrOurs, snrTheirs);
    // The two decoders are held to each other; no absolute quality is required.
    EXPECT_NEAR(snrTheirs, snrOurs, 0.5);

    // ffmpeg's encoder, our decoder.
    const std::string raw = temp_path("in16.raw"), theirsCoded = temp_path("ff.g722");
    write_pcm(raw, pcm);
    ASSERT_TRUE(ffmpeg("-f s16le -ar 16000 -ac 1 -i " + raw + " -c:a g722 -f g722 " + theirsCoded));
    const auto stream = read_file(theirsCoded);
    // At 64 kbit/s one byte carries two 16 kHz samples, hence half the sample count.
    ASSERT_GE(stream.size(), pcm.size() / 2 - 2);
    std::vector<std::vector<uint8_t>> frames;
    // 160 bytes are 20 ms at 64 kbit/s. The last chunk may be shorter, and std::min keeps its end
    // inside the stream.
    for (size_t at = 0; at < stream.size(); at += 160)
        frames.emplace_back(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(std::min(stream.size(), at + 160)));
    // G.722 is adaptive, so a decoder that has already run through the first stream would start
    // this one with the wrong state.
    auto dec2 = run.decoder(hd_param(AUDIO_FRAME_FORMAT_PCM, AUDIO_FRAME_FORMAT_G722, {64000, kWide}));
    ASSERT_EQ(dec2->Open(), 1);
    const auto fromFfmpeg = run.decode(*dec2, frames);
    const double snrFf = best_snr(pcm, fromFfmpeg, 40);
    std::printf("[ G.722    ] ffmpeg's stream through the decoder %.2f dB\n", snrFf);
    // Wider than above because these bits come from a different encoder.
    EXPECT_NEAR(snrFf, snrOurs, 1.0);
    for (const auto& f : {coded, decodedPath, raw, theirsCoded}) std::remove(f.c_str());
}

TEST(OpusInterop, FfmpegPlaysTheStoredStreamAndTheDecoderTakesFfmpegsStream) {
    const auto pcm = make_speech(3.0, 5, kWide);
    // Our packets in Ogg, at three packet durations, played by ffmpeg's libopus decoder (the same
    // library: the same samples) and its own Opus decoder (close to them).
    for (unsigned ms : {10u, 20u, 60u}) {
        SCOPED_TRACE(ms);
        hd_run run;
        // The fourth word, 0, equals opus_flags(-1): default complexity with CBR, FEC and DTX off.
        auto enc = run.encoder(hd_param(AUDIO_FRAME_FORMAT_OPUS, AUDIO_FRAME_FORMAT_PCM, {24000, kWide, ms, 0, 0}));
        auto dec = run.decoder(hd_param(AUDIO_FRAME_FORMAT_PCM, AUDIO_FRAME_FORMAT_OPUS, {0, 48000}));
        ASSERT_EQ(enc->Open(), 1);
        ASSERT_EQ(dec->Open(), 1);
        // The input stays in 20 ms frames whatever the packet duration, so the encoder has to
        // split one frame into two 10 ms packets or gather three into a 60 ms one. ogg_opus relies
        // on each packet lasting `ms`: it advances the granule position by 480 or 2880 per packet.
        const auto packets = run.encode(*enc, pcm, kWideFrame);
        const auto ours = run.decode(*dec, packets);
        const std::string ogg = temp_path("ours.opus"), lib = temp_path("lib.raw"), native = temp_path("native.raw");
        write_file(ogg, ogg_opus(packets, kWide, ms));
        // Placed before -i, -c:a selects the decoder; after it, it would select an encoder.
        ASSERT_TRUE(ffmpeg("-c:a libopus -i " + ogg + " -f s16le -ac 1 -ar 48000 " + lib));
        ASSERT_TRUE(ffmpeg("-c:a opus -i " + ogg + " -f s16le -ac 1 -ar 48000 " + native));
        const auto viaLib = read_pcm(lib), viaNative = read_pcm(native);
        // 960 samples are 20 ms at 48 kHz.
        ASSERT_GE(viaLib.size(), ours.size() - 960);
        ASSERT_GE(viaNative.size(), ours.size() - 960);
        // No delay search is needed, since ogg_opus writes a pre-skip of 0 and both outputs start
        // at the same sample.
        const double snrLib = snr_db(ours, viaLib), snrNative = snr_db(ours, viaNative);
        std::printf("[ Opus     ] %u ms: ffmpeg libopus %.2f dB, ffmpeg opus %.2f dB against the decoder\n", ms, snrLib,
                    snrNative);
        // 60 dB means an error about a thousandth of the signal's amplitude.
        EXPECT_GE(snrLib, 60.0);
        EXPECT_GE(snrNative, 15.0);  // another implementation: about 18 dB from libopus
        for (const auto& f : {ogg, lib, native}) std::remove(f.c_str());
    }

    // ffmpeg's encoder (libopus in Ogg), our decoder against ffmpeg's own decode of that file.
    hd_run run;
    const std::string raw = temp_path("in16.raw"), ogg = temp_path("ff.opus"), back = temp_path("ff_back.raw");
    write_pcm(raw, pcm);
    ASSERT_TRUE(ffmpeg("-f s16le -ar 16000 -ac 1 -i " + raw + " -c:a libopus -b:a 24k " + ogg));
    ASSERT_TRUE(ffmpeg("-c:a libopus -i " + ogg + " -f s16le -ac 1 -ar 48000 " + back));
    unsigned preSkip = 0;
    const auto packets = ogg_opus_packets(read_file(ogg), preSkip);
    ASSERT_GT(packets.size(), 100u);
    auto dec = run.decoder(hd_param(AUDIO_FRAME_FORMAT_PCM, AUDIO_FRAME_FORMAT_OPUS, {0, 48000}));
    ASSERT_EQ(dec->Open(), 1);
    auto ours = run.decode(*dec, packets);
    ASSERT_GT(ours.size(), preSkip);
    // The decoder gets bare packets and also outputs the pre-skip samples, which ffmpeg drops when
    // it reads the file. With a pre-skip of 312, ours[312] matches theirs[0]. The check above
    // keeps this range inside the vector.
    ours.erase(ours.begin(), ours.begin() + preSkip);
    const auto theirs = read_pcm(back);
    // Three output samples at 48 kHz for each input sample at 16 kHz.
    ASSERT_GE(theirs.size(), pcm.size() * 3 - 960);
    const double snr = snr_db(theirs, ours);
    std::printf("[ Opus     ] ffmpeg's stream: the decoder against ffmpeg's decode %.2f dB\n", snr);
    EXPECT_GE(snr, 60.0);
    for (const auto& f : {raw, ogg, back}) std::remove(f.c_str());
}

TEST(AmrWbInterop, FfmpegPlaysTheStoredStream) {
    const auto pcm = make_speech(3.0, 5, kWide);
    // The lowest, a middle and the highest AMR-WB bit rate.
    for (unsigned rate : {6600u, 12650u, 23850u}) {
        SCOPED_TRACE(rate);
        hd_run run;
        auto enc = run.encoder(hd_param(AUDIO_FRAME_FORMAT_AMRWB, AUDIO_FRAME_FORMAT_PCM, {rate, 0}));
        auto dec = run.decoder(hd_param(AUDIO_FRAME_FORMAT_PCM, AUDIO_FRAME_FORMAT_AMRWB, {}));
        ASSERT_EQ(enc->Open(), 1);
        ASSERT_EQ(dec->Open(), 1);
        const auto packets = run.encode(*enc, pcm, kWideFrame);
        const auto ours = run.decode(*dec, packets);
        // An .awb file: the magic line, then the storage frames as the encoder made them.
        std::vector<uint8_t> file = {'#', '!', 'A', 'M', 'R', '-', 'W', 'B', '\n'};
        // Storage frames can simply be joined: each starts with a header byte whose type gives its
        // length.
        const auto frames = concat(packets);
        file.insert(file.end(), frames.begin(), frames.end());
        const std::string awb = temp_path("ours.awb"), back = temp_path("awb.raw");
        write_file(awb, file);
        ASSERT_TRUE(ffmpeg("-i " + awb + " -f s16le -ac 1 -ar 16000 " + back));
        const auto theirs = read_pcm(back);
        ASSERT_GE(theirs.size(), pcm.size() - kWideFrame);
        // The search reaches 200 samples, 12.5 ms at 16 kHz, further than for G.722.
        const double snrOurs = best_snr(pcm, ours, 200), snrTheirs = best_snr(pcm, theirs, 200);
        // The ratio of the two decodes against each other is only printed, and without a delay
        // search; the check below uses the ratios against the input.
        std::printf("[ AMR-WB   ] %u bit/s: opencore decode %.2f dB, ffmpeg decode %.2f dB, against each other %.2f dB\n",
                    rate, snrOurs, snrTheirs, snr_db(ours, theirs));
        EXPECT_NEAR(snrTheirs, snrOurs, 1.0);
        for (const auto& f : {awb, back}) std::remove(f.c_str());
    }
}
