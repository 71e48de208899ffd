// SPDX-License-Identifier: MIT
// The HD call, after its wideband echo call (echo.cpp): what the far end of a door call sends at
// 16000 Hz, speech and then the resident's DTMF digits, coded through the G.722 and Opus encoder
// components (qv_aenc_ctx) and decoded (qv_adec_ctx). The coded streams are stored as files a
// player takes (raw .g722, Ogg Opus .opus). The same packets are decoded again with 10 % of them
// lost: once told of each loss (MEDIA_FRAME_COMMAND_LOST, the decoder conceals), once with
// silence in their place, as a host without concealment would play them. The DTMF detector
// (qv_dtmf_ctx) listens to each lossless decode, as the door station does, and must find the
// digits the generator (qv_dtmf_generator) made, in order.
//
// Everything here runs on the main thread and the executor's threads, faster than real time; no
// sound device is involved.
#include "demo.h"

#include "codec/codec_hd_util.h"  // the Ogg Opus writer the codec tests store their files with

#include <qv/media/qv_dtmf.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>

namespace demo {

using namespace qv::media;

namespace {

constexpr unsigned kRate = 16000;
constexpr unsigned kFrame = 320;  // 20 ms
constexpr double kMinSpeechSeconds = 2.0;

// The digits the far end sends after its speech, with the generator's tone, gap and level.
constexpr const char* kDigits = "1590*#AD";
constexpr unsigned kDigitOnMs = 100, kDigitOffMs = 100;
constexpr int kDigitLevelDbm0 = -10;
constexpr unsigned kTailMs = 300;  // silence after the last digit, so that its end is heard
// Each digit's start as the detector reports it, against where the generator put it, and its
// duration against the tone's.
constexpr double kMaxDigitStartErrorMs = 30.0;
constexpr double kMaxDigitLengthErrorMs = 30.0;

// Packet loss: this share of the packets (seeded, the same packets every run), never the first.
constexpr double kLossPct = 10.0;
constexpr uint32_t kLossSeed = 19;

// ffmpeg's decode of a stored file holds the stream's samples, give or take one frame, and is as
// close to the input as the decoder's (spectral distance; ffmpeg decodes Opus at 48 kHz and
// resamples, so its waveform is not the decoder's).
constexpr long kMaxFfmpegLengthError = kFrame;
constexpr double kMaxFfmpegDistanceGapDb = 1.0;

// One HD codec: its settings (docs/formats.md) and what its decode must reach on the demo's
// speech. The spectral distance is the mean, over the 20 ms frames with speech, of the RMS
// difference in dB of 16 bands of 500 Hz between the decode and the input (0: the same spectrum).
struct hd_codec {
    const char* name;
    const char* file;  // file name part
    const char* extension;
    e_audio_frame_format format;
    uint32_t encoderWords[6];
    uint32_t decoderWords[6];
    double minSnrDb;
    double maxDistanceDb;
};

constexpr uint32_t kOpusFec = 1u << 5;  // word 3: in-band FEC, for the loss below
const hd_codec kHdCodecs[] = {
    {"G.722 64 kbit/s", "g722", "g722", AUDIO_FRAME_FORMAT_G722, {64000, kRate, 0, 0, 0, 0},
     {64000, kRate, 0, 0, 0, 0}, 10.0, 5.0},
    {"Opus 24 kbit/s", "opus", "opus", AUDIO_FRAME_FORMAT_OPUS, {24000, kRate, 20, kOpusFec, 10, 0},
     {0, kRate, 0, 0, 0, 0}, 3.0, 4.0},
};

// ---- components ----

// What a component handed to its callback, by sequence number (the frames' records carry the
// number the demo gave each input frame). Filled on the executor's threads.
struct collected {
    std::mutex lock;
    std::condition_variable changed;
    std::map<uint32_t, std::vector<uint8_t>> payloads;
    std::map<uint32_t, int> commands;
    std::size_t count = 0;

    void put(const qv_media_frame& f) {
        const uint8_t* b = f.m_spFrame->m_spBuffer.get();
        std::lock_guard<std::mutex> guard(lock);
        const uint32_t seq = f.m_spInfo->v_Sequence;
        payloads[seq].assign(b, b + f.m_spFrame->m_nLength);
        commands[seq] = f.m_spInfo->v_Command;
        ++count;
        changed.notify_all();
    }
    // Waits until `n` frames are in (at most 10 s: a component that lost frames would say so in
    // the counts).
    bool wait_for(std::size_t n) {
        std::unique_lock<std::mutex> lk(lock);
        return changed.wait_for(lk, std::chrono::seconds(10), [&] { return count >= n; });
    }
};

// A component queues at most 512 frames: keep what is in flight well below that.
constexpr std::size_t kInFlight = 128;

t_media_encode_param codec_param(e_audio_frame_format out, e_audio_frame_format in, const uint32_t (&words)[6]) {
    t_media_encode_param p;
    p.v_MediaType = 4;
    p.v_FrameFormat = out;
    p.v_SrcFrameFormat = in;
    for (unsigned i = 0; i < 6; ++i) p.v_FormatParam[i] = words[i];
    return p;
}

// Encodes `pcm` in 20 ms frames; the packets in order (empty when the encoder did not open or a
// frame did not come back).
std::vector<std::vector<uint8_t>> encode(const hd_codec& c, const std::vector<int16_t>& pcm,
                                         const std::shared_ptr<qv_executor>& executor, std::string& problem) {
    auto store = std::make_shared<collected>();  // outlives the callbacks that may follow Close
    const t_media_encode_param ep = codec_param(c.format, AUDIO_FRAME_FORMAT_PCM, c.encoderWords);
    auto param = std::make_shared<qv_aenc_param>(executor, &ep, std::make_shared<tag_qv_media_property>(),
                                                 [store](int, std::shared_ptr<qv_aenc_frame> f, void*) {
                                                     store->put(*f);
                                                     return 0;
                                                 });
    auto encoder = std::make_shared<qv_aenc_ctx>(param, 50, 0);
    std::vector<std::vector<uint8_t>> packets;
    if (encoder->Open() != 1) {
        problem = "the encoder did not open";
        return packets;
    }
    const std::size_t frames = pcm.size() / kFrame;
    std::size_t written = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        {
            std::unique_lock<std::mutex> lk(store->lock);
            store->changed.wait_for(lk, std::chrono::seconds(5), [&] { return written < store->count + kInFlight; });
        }
        auto f = std::make_shared<qv_aenc_frame>(&pcm[i * kFrame], kFrame * 2);
        f->m_spInfo->v_Sequence = static_cast<uint32_t>(i + 1);
        f->m_spInfo->v_TimeStamp = (i + 1) * 20000ull;
        if (encoder->WriteFrame(f) > 0) ++written;
    }
    const bool all = written == frames && store->wait_for(frames);
    encoder->Close(false);
    std::lock_guard<std::mutex> guard(store->lock);
    if (!all || store->payloads.size() != frames) {
        problem = fmt("%zu of %zu frames coded", store->payloads.size(), frames);
        return packets;
    }
    for (auto& [seq, bytes] : store->payloads) packets.push_back(std::move(bytes));
    return packets;
}

enum class loss_mode { none, conceal, silence };

struct decoded {
    std::vector<int16_t> pcm;
    std::size_t frames = 0;         // frames the decoder gave
    std::size_t concealed = 0;      // of them, said to stand in for a lost frame
    std::size_t wrongLength = 0;    // frames that were not 20 ms
    bool opened = false;
};

// Decodes the packets in order. A packet marked in `lost` is, with loss_mode::conceal, a frame
// with the "lost" command (carrying the next packet when that one arrived, which an Opus decoder
// rebuilds the lost one from); with loss_mode::silence it is not written at all and 20 ms of
// silence take its place.
decoded decode(const hd_codec& c, const std::vector<std::vector<uint8_t>>& packets, const std::vector<bool>& lost,
               loss_mode mode, const std::shared_ptr<qv_executor>& executor) {
    auto store = std::make_shared<collected>();
    const t_media_encode_param dp = codec_param(AUDIO_FRAME_FORMAT_PCM, c.format, c.decoderWords);
    auto param = std::make_shared<qv_adec_param>(executor, &dp, std::make_shared<tag_qv_media_property>(),
                                                 [store](int, std::shared_ptr<qv_adec_frame> f, void*) {
                                                     store->put(*f);
                                                     return 0;
                                                 });
    auto decoder = std::make_shared<qv_adec_ctx>(param, 51, 0);
    decoded out;
    out.opened = decoder->Open() == 1;
    std::size_t expected = 0, written = 0;  // frames the decoder took
    for (std::size_t i = 0; out.opened && i < packets.size(); ++i) {
        const bool isLost = mode != loss_mode::none && lost[i];
        if (isLost && mode == loss_mode::silence) continue;
        {
            std::unique_lock<std::mutex> lk(store->lock);
            store->changed.wait_for(lk, std::chrono::seconds(5), [&] { return written < store->count + kInFlight; });
        }
        std::shared_ptr<qv_adec_frame> f;
        if (!isLost) {
            f = std::make_shared<qv_adec_frame>(packets[i].data(), static_cast<unsigned>(packets[i].size()));
        } else if (i + 1 < packets.size() && !lost[i + 1]) {
            f = std::make_shared<qv_adec_frame>(packets[i + 1].data(), static_cast<unsigned>(packets[i + 1].size()));
            f->m_spInfo->v_Command = MEDIA_FRAME_COMMAND_LOST;
        } else {
            f = std::make_shared<qv_adec_frame>(0u);
            f->m_spInfo->v_Command = MEDIA_FRAME_COMMAND_LOST;
        }
        f->m_spInfo->v_Sequence = static_cast<uint32_t>(i + 1);
        if (decoder->WriteFrame(f) >= 0) ++written;
    }
    expected = written;
    if (out.opened) store->wait_for(expected);
    decoder->Close(false);
    std::lock_guard<std::mutex> guard(store->lock);
    out.frames = store->payloads.size();
    for (std::size_t i = 0; i < packets.size(); ++i) {
        auto it = store->payloads.find(static_cast<uint32_t>(i + 1));
        std::vector<int16_t> samples(kFrame, 0);  // silence where nothing came
        if (it != store->payloads.end()) {
            if (it->second.size() != kFrame * 2) ++out.wrongLength;
            if (store->commands[it->first] == MEDIA_FRAME_COMMAND_LOST) ++out.concealed;
            std::memcpy(samples.data(), it->second.data(), std::min<std::size_t>(it->second.size(), kFrame * 2));
        }
        out.pcm.insert(out.pcm.end(), samples.begin(), samples.end());
    }
    return out;
}

// ---- DTMF ----

struct heard_digits {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<t_dtmf_event> ends;  // one per digit, when it stopped
    unsigned starts = 0;
};

// Listens to `pcm` in 20 ms frames stamped from 20 ms on, as the door station's detector does
// with the decoded stream; the digits' end events.
std::vector<t_dtmf_event> detect_digits(const std::vector<int16_t>& pcm, const std::shared_ptr<qv_executor>& executor,
                                        std::size_t expected, unsigned& starts, bool& opened) {
    auto heard = std::make_shared<heard_digits>();
    auto param = std::make_shared<qv_dtmf_param>(
        executor,
        [heard](int, std::shared_ptr<qv_dtmf_frame> f, void*) {
            std::lock_guard<std::mutex> guard(heard->lock);
            if (f->m_stEvent.v_End) heard->ends.push_back(f->m_stEvent);
            else ++heard->starts;
            heard->changed.notify_all();
            return 0;
        },
        kRate);
    auto detector = std::make_shared<qv_dtmf_ctx>(param, 52, 0);  // it posts through a weak reference to itself
    opened = detector->Open() == 1;
    for (std::size_t i = 0; opened && i + kFrame <= pcm.size(); i += kFrame) {
        auto f = std::make_shared<qv_adec_frame>(&pcm[i], kFrame * 2);
        f->m_spInfo->v_TimeStamp = (i / kFrame + 1) * 20000ull;
        detector->WriteFrame(f);
    }
    {
        std::unique_lock<std::mutex> lk(heard->lock);
        heard->changed.wait_for(lk, std::chrono::seconds(2), [&] { return heard->ends.size() >= expected; });
    }
    detector->Close(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // events already posted
    std::lock_guard<std::mutex> guard(heard->lock);
    starts = heard->starts;
    return heard->ends;
}

// The row of one detection: the digits back exactly, each where and as long as it was sent.
void judge_digits(const std::string& part, const std::string& after, const std::vector<int16_t>& pcm,
                  double firstToneMs, const std::shared_ptr<qv_executor>& executor, report& rep) {
    const std::size_t n = std::strlen(kDigits);
    unsigned starts = 0;
    bool opened = false;
    const std::vector<t_dtmf_event> ends = detect_digits(pcm, executor, n, starts, opened);
    std::string got;
    double worstStartMs = 0.0, worstLengthMs = 0.0;
    bool codesOk = true;
    for (std::size_t k = 0; k < ends.size(); ++k) {
        const t_dtmf_event& e = ends[k];
        got += e.v_Digit ? e.v_Digit : '?';
        codesOk = codesOk && static_cast<int>(e.v_EventCode) == qv_dtmf_event_code(e.v_Digit) && e.v_SampleRate == kRate;
        // The frames are stamped from 20 ms on: sample 0 is at 20 ms.
        const double sentMs = firstToneMs + static_cast<double>(k) * (kDigitOnMs + kDigitOffMs);
        const double startMs = static_cast<double>(e.v_TimeStamp) / 1000.0 - 20.0;
        worstStartMs = std::max(worstStartMs, std::abs(startMs - sentMs));
        worstLengthMs = std::max(worstLengthMs, std::abs(1000.0 * e.v_Duration / kRate - kDigitOnMs));
    }
    const bool ok = opened && got == kDigits && starts == n && codesOk && worstStartMs <= kMaxDigitStartErrorMs &&
                    worstLengthMs <= kMaxDigitLengthErrorMs;
    rep.add(part, "digits detected " + after,
            !opened ? std::string("the detector did not open")
                    : fmt("sent %s, detected %s; starts within %.1f ms, lengths within %.1f ms%s", kDigits,
                          got.empty() ? "nothing" : got.c_str(), worstStartMs, worstLengthMs,
                          codesOk ? "" : "; wrong RFC 4733 event code"),
            ok);
}

// ---- measures ----

// The Hann window of a 20 ms frame and one period of the cosine, for band_powers.
struct dft_tables {
    double window[kFrame];
    double cosine[kFrame];
    dft_tables() {
        for (unsigned i = 0; i < kFrame; ++i) {
            window[i] = 0.5 - 0.5 * std::cos(2.0 * 3.14159265358979323846 * i / kFrame);
            cosine[i] = std::cos(2.0 * 3.14159265358979323846 * i / kFrame);
        }
    }
};

// Power of 16 bands of 500 Hz of one 20 ms frame (Hann window, DFT bins of 50 Hz).
void band_powers(const int16_t* s, double (&bands)[16]) {
    static const dft_tables t;
    double x[kFrame];
    for (unsigned i = 0; i < kFrame; ++i) x[i] = s[i] * t.window[i];
    for (double& b : bands) b = 0.0;
    for (unsigned k = 1; k < kFrame / 2; ++k) {
        double re = 0.0, im = 0.0;
        for (unsigned i = 0; i < kFrame; ++i) {
            const unsigned a = (i * k) % kFrame;
            re += x[i] * t.cosine[a];
            im -= x[i] * t.cosine[(a + kFrame * 3 / 4) % kFrame];  // sin(t) = cos(t - pi/2)
        }
        bands[std::min(15u, k / 10)] += re * re + im * im;
    }
}

// Mean spectral distance of `test` to `ref` (test delayed by `lag`) over the frames where `ref`
// has speech (within 40 dB of its loudest frame), restricted to the frames `only` marks when
// given. In each frame, band powers more than 40 dB below the reference's strongest band count
// as that level (what is that much quieter is masked for a listener and would only weigh the
// coding noise of empty bands), so silence has a finite distance too.
double spectral_distance_db(const std::vector<int16_t>& ref, const std::vector<int16_t>& test, unsigned lag,
                            const std::vector<bool>* only = nullptr) {
    const std::size_t frames = std::min(ref.size(), test.size() > lag ? test.size() - lag : 0) / kFrame;
    std::vector<double> energyOf(frames);
    double loudest = 0.0;
    for (std::size_t f = 0; f < frames; ++f) {
        energyOf[f] = energy(&ref[f * kFrame], kFrame);
        loudest = std::max(loudest, energyOf[f]);
    }
    const double floorPower = std::pow(10.0, -9.0) * 32768.0 * 32768.0 * kFrame * kFrame / 8.0;
    double sum = 0.0;
    std::size_t used = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        if (energyOf[f] < loudest * 1e-4 || energyOf[f] == 0.0) continue;
        if (only && (f >= only->size() || !(*only)[f])) continue;
        double a[16], b[16];
        band_powers(&ref[f * kFrame], a);
        band_powers(&test[f * kFrame + lag], b);
        const double level = std::max(floorPower, *std::max_element(a, a + 16) * 1e-4);
        double d2 = 0.0;
        for (unsigned k = 0; k < 16; ++k) {
            const double d = 10.0 * std::log10(std::max(a[k], level) / std::max(b[k], level));
            d2 += d * d;
        }
        sum += std::sqrt(d2 / 16.0);
        ++used;
    }
    return used ? sum / static_cast<double>(used) : NAN;
}

// ---- files and ffmpeg ----

bool write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

std::string shell_quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

bool have_ffmpeg() { return std::system("command -v ffmpeg >/dev/null 2>&1") == 0; }

// ffmpeg's decode of a stored file as 16 kHz mono samples; false when ffmpeg failed.
bool ffmpeg_decode(const std::string& inputArgs, std::vector<int16_t>& pcm) {
    const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error " + inputArgs +
                            " -f s16le -ac 1 -ar 16000 - 2>/dev/null";
    std::FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) return false;
    int16_t buf[4096];
    std::size_t got;
    while ((got = std::fread(buf, 2, 4096, pipe)) > 0) pcm.insert(pcm.end(), buf, buf + got);
    return ::pclose(pipe) == 0 && !pcm.empty();
}

// ---- the parts ----

// Which packets are lost: kLossPct of them, chosen with a fixed seed, never the first.
std::vector<bool> choose_losses(std::size_t packets, std::size_t& count) {
    std::vector<std::size_t> order(packets > 1 ? packets - 1 : 0);
    std::iota(order.begin(), order.end(), std::size_t{1});
    std::mt19937 rng(kLossSeed);
    std::shuffle(order.begin(), order.end(), rng);
    count = static_cast<std::size_t>(std::lround(packets * kLossPct / 100.0));
    count = std::min(count, order.size());
    std::vector<bool> lost(packets, false);
    for (std::size_t k = 0; k < count; ++k) lost[order[k]] = true;
    return lost;
}

bool run_codec(const options& opt, const hd_codec& c, const std::vector<int16_t>& far, double firstToneMs,
               bool ffmpeg, const std::shared_ptr<qv_executor>& executor, report& rep) {
    const std::string part = std::string("hd ") + c.file;
    std::string problem;
    const std::vector<std::vector<uint8_t>> packets = encode(c, far, executor, problem);
    if (packets.empty()) {
        rep.add(part, fmt("%s round trip", c.name), problem, false);
        return false;
    }
    std::size_t bytes = 0;
    for (const auto& p : packets) bytes += p.size();
    const double kbps = bytes * 8.0 / (packets.size() * 0.020) / 1000.0;

    // The coded file: G.722 as the raw stream ffmpeg's "g722" format reads, Opus in Ogg.
    const std::string coded = opt.outDir + "/hd_coded." + c.extension;
    std::vector<uint8_t> file;
    if (c.format == AUDIO_FRAME_FORMAT_OPUS) {
        file = qv::test::ogg_opus(packets, kRate, 20);
    } else {
        for (const auto& p : packets) file.insert(file.end(), p.begin(), p.end());
    }
    if (write_bytes(coded, file)) rep.wrote(coded);

    // Lossless.
    const std::vector<bool> none(packets.size(), false);
    const decoded clean = decode(c, packets, none, loss_mode::none, executor);
    unsigned lag = 0;
    const double snr = snr_db(far, clean.pcm, 800, &lag);
    const double distance = spectral_distance_db(far, clean.pcm, lag);
    std::string path = opt.outDir + "/hd_decoded_" + c.file + ".wav";
    if (write_wav(path, clean.pcm, 1, kRate)) rep.wrote(path);
    const bool cleanOk = clean.opened && clean.frames == packets.size() && clean.wrongLength == 0 &&
                         snr >= c.minSnrDb && distance <= c.maxDistanceDb;
    progress("hd %s: %zu packets, %.1f kbit/s, SNR %.1f dB (delay %u samples), spectral distance %.2f dB", c.name,
             packets.size(), kbps, snr, lag, distance);
    rep.add(part, fmt("%s round trip", c.name),
            fmt("SNR %.1f dB, spectral distance %.2f dB, %.1f kbit/s; %zu of %zu frames back", snr, distance, kbps,
                clean.frames, packets.size()) +
                (clean.wrongLength ? fmt(", %zu not 20 ms", clean.wrongLength) : std::string()),
            cleanOk);

    // The stored file plays: ffmpeg decodes it to as many samples, close to the decoder's.
    if (!ffmpeg) {
        rep.add(part, "coded file plays in ffmpeg", "not checked: ffmpeg is not installed", true);
    } else {
        std::vector<int16_t> played;
        const std::string input =
            (c.format == AUDIO_FRAME_FORMAT_OPUS ? std::string("-c:a libopus -i ") : std::string("-f g722 -i ")) +
            shell_quoted(coded);
        const bool decodedOk = ffmpeg_decode(input, played);
        const long lengthError = static_cast<long>(played.size()) - static_cast<long>(clean.pcm.size());
        unsigned lagFf = 0;
        const double snrFf = decodedOk ? snr_db(far, played, 800, &lagFf) : -INFINITY;
        const double distFf = decodedOk ? spectral_distance_db(far, played, lagFf) : NAN;
        rep.add(part, fmt("%s plays in ffmpeg", coded.substr(opt.outDir.size() + 1).c_str()),
                decodedOk ? fmt("%.2f s (the decoder %.2f s); SNR %.1f dB, spectral distance %.2f dB to the input",
                                played.size() / 16000.0, clean.pcm.size() / 16000.0, snrFf, distFf)
                          : std::string("no: ffmpeg did not decode it"),
                decodedOk && std::labs(lengthError) <= kMaxFfmpegLengthError &&
                    std::abs(distFf - distance) <= kMaxFfmpegDistanceGapDb);
    }

    // The digits, heard in the lossless decode.
    judge_digits("hd dtmf", std::string("after ") + c.name, clean.pcm, firstToneMs, executor, rep);

    // 10 % loss: concealment against silence, both against the lossless decode, on the lost
    // frames with speech.
    std::size_t lostCount = 0;
    const std::vector<bool> lost = choose_losses(packets.size(), lostCount);
    const decoded concealed = decode(c, packets, lost, loss_mode::conceal, executor);
    const decoded silence = decode(c, packets, lost, loss_mode::silence, executor);
    path = opt.outDir + "/hd_concealed_" + c.file + ".wav";
    if (write_wav(path, concealed.pcm, 1, kRate)) rep.wrote(path);
    path = opt.outDir + "/hd_silence_" + c.file + ".wav";
    if (write_wav(path, silence.pcm, 1, kRate)) rep.wrote(path);
    const double distConcealed = spectral_distance_db(clean.pcm, concealed.pcm, 0, &lost);
    const double distSilence = spectral_distance_db(clean.pcm, silence.pcm, 0, &lost);
    const double snrConcealed = snr_db(clean.pcm, concealed.pcm, 0);
    const double snrSilence = snr_db(clean.pcm, silence.pcm, 0);
    const bool lossOk = concealed.opened && silence.opened && concealed.frames == packets.size() &&
                        concealed.concealed == lostCount && concealed.wrongLength == 0 &&
                        silence.frames == packets.size() - lostCount && distConcealed < distSilence;
    progress("hd %s: %zu of %zu packets lost; spectral distance %.2f dB concealed, %.2f dB silence; SNR %.1f / %.1f dB",
             c.name, lostCount, packets.size(), distConcealed, distSilence, snrConcealed, snrSilence);
    rep.add("hd loss", fmt("%s, %.0f %% of packets lost", c.name, kLossPct),
            fmt("%zu of %zu lost, %zu concealed; spectral distance on them %.2f dB (silence %.2f dB), SNR %.1f dB "
                "(silence %.1f dB)",
                lostCount, packets.size(), concealed.concealed, distConcealed, distSilence, snrConcealed, snrSilence),
            lossOk);
    return cleanOk && lossOk;
}

}  // namespace

bool run_hd(const options& opt, std::shared_ptr<qv_executor> executor, report& rep) {
    // The far end: speech, then the digits after a pause, then a little silence.
    const double speechSeconds = std::max(opt.seconds, kMinSpeechSeconds);
    std::vector<int16_t> far = make_wideband_speech(static_cast<unsigned>(speechSeconds * kRate), 3);
    far.resize(far.size() + kRate / 5, 0);  // 200 ms pause
    const double firstToneMs = 1000.0 * far.size() / kRate;
    qv_dtmf_generator generator(kRate);
    const int queued = generator.IsValid() ? generator.Put(kDigits, kDigitOnMs, kDigitOffMs, kDigitLevelDbm0) : -1;
    if (queued != static_cast<int>(std::strlen(kDigits))) {
        rep.add("hd dtmf", "digits generated", fmt("%d of %zu queued", queued, std::strlen(kDigits)), false);
        return false;
    }
    std::vector<int16_t> tones(static_cast<std::size_t>(generator.PendingSamples()));
    const int made = generator.Generate(tones.data(), static_cast<unsigned>(tones.size()));
    far.insert(far.end(), tones.begin(), tones.end());
    far.resize((far.size() + static_cast<std::size_t>(kTailMs) * kRate / 1000 + kFrame - 1) / kFrame * kFrame, 0);
    std::string path = opt.outDir + "/hd_far.wav";
    if (write_wav(path, far, 1, kRate)) rep.wrote(path);
    rep.add("hd", "far-end signal",
            fmt("%.1f s of synthetic wideband speech, then the digits %s (16000 Hz)", speechSeconds, kDigits),
            made == static_cast<int>(tones.size()));
    // The detector delivers its events in the order found, on the demo's executor like every
    // other component.
    judge_digits("hd dtmf", "in what the far end sends", far, firstToneMs, executor, rep);

    const bool ffmpeg = have_ffmpeg();
    bool ok = true;
    for (const hd_codec& c : kHdCodecs)
        ok = run_codec(opt, c, far, firstToneMs, ffmpeg, executor, rep) && ok;
    return ok;
}

}  // namespace demo
