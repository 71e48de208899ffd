// SPDX-License-Identifier: MIT
// Loss concealment of every decoder component on speech, against silence fill.
//
// Speech: espeak-ng reads a passage, ffmpeg resamples it to 8 and 16 kHz (both must be
// installed). Each codec's encoder component codes it into 20 ms frames; the decoder component
// decodes them three times:
//  - lossless: every frame (the reference);
//  - concealed: a random 5 % or 20 % of the frames written as lost frames
//    (MEDIA_FRAME_COMMAND_LOST); for Opus once with an empty payload (PLC) and once with the
//    next packet attached (FEC; the encoder codes with in-band FEC at that loss rate);
//  - silence: the lost frames not written at all, 20 ms of zeros in their place (what a decoder
//    without concealment leaves).
// Reported, against the lossless decode, over 20 ms segments of active speech:
//  - segmental SNR (each segment clamped to -10..35 dB), over all segments and over the lost
//    ones: a waveform measure, which scores any concealment that is not in phase with the lost
//    audio at about 0 dB, as silence is;
//  - log-spectral distance of the lost segments (dB, Hann-windowed spectra, power floor 70 dB
//    under full scale): how far the sound of the concealment is from the lost sound, lower is
//    better (the PESQ-like measure).
//
//   qv_conceal_bench [seconds of speech, default all of the passage]
#include <qv/media/qv_audio_codec.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace qv::media;

namespace {

const char* const kPassage =
    "The door station calls the flat when a visitor presses the button. "
    "Please wait while we connect your call. The parcel has been left at the front door. "
    "Seven, three, nine, one. Open the gate for the delivery van, and close it again after five minutes. "
    "Thank you for calling. Nobody answered, please leave a message after the tone.";

std::vector<int16_t> speech(unsigned rate) {
    const std::string cmd = std::string("espeak-ng -v en -s 150 --stdout \"") + kPassage +
                            "\" | ffmpeg -nostdin -hide_banner -loglevel error -f wav -i - -ar " +
                            std::to_string(rate) + " -ac 1 -f s16le -";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return {};
    std::vector<int16_t> pcm;
    int16_t buf[4096];
    size_t n;
    while ((n = fread(buf, 2, 4096, p)) > 0) pcm.insert(pcm.end(), buf, buf + n);
    if (pclose(p) != 0) return {};
    return pcm;
}

class lcg {
public:
    explicit lcg(uint32_t seed) : m_state(seed) {}
    double uniform() {
        m_state = m_state * 1664525u + 1013904223u;
        return (m_state >> 8) / 16777216.0;
    }

private:
    uint32_t m_state;
};

struct runner {
    std::shared_ptr<qv_executor> ex = std::make_shared<qv_executor>();
    std::vector<std::vector<uint8_t>> out;

    template <class Frame>
    std::function<int(int, std::shared_ptr<Frame>, void*)> sink() {
        return [this](int, std::shared_ptr<Frame> f, void*) {
            const qv_frame& p = *f->m_spFrame;
            out.emplace_back(p.m_spBuffer.get(), p.m_spBuffer.get() + p.m_nLength);
            return 0;
        };
    }
    std::vector<std::vector<uint8_t>> encode(const t_media_encode_param& ep, const std::vector<int16_t>& pcm, size_t frame) {
        out.clear();
        auto enc = std::make_shared<qv_aenc_ctx>(std::make_shared<qv_aenc_param>(ex, &ep, nullptr, sink<qv_aenc_frame>()), 1, 0);
        if (enc->Open() != 1) return {};
        for (size_t at = 0; at + frame <= pcm.size(); at += frame) {
            enc->WriteFrame(std::make_shared<qv_aenc_frame>(pcm.data() + at, static_cast<unsigned>(2 * frame)));
            ex->Drain();
        }
        return out;
    }
    // mode 0: lossless; 1: lost frames as lost frames; 2: as lost frames with the next packet;
    // 3: lost frames left out, zeros in their place.
    std::vector<int16_t> decode(const t_media_encode_param& dp, const std::vector<std::vector<uint8_t>>& packets,
                                const std::vector<bool>& lost, int mode, size_t frame) {
        auto dec = std::make_shared<qv_adec_ctx>(std::make_shared<qv_adec_param>(ex, &dp, nullptr, sink<qv_adec_frame>()), 2, 0);
        std::vector<int16_t> pcm;
        if (dec->Open() != 1) return pcm;
        for (size_t i = 0; i < packets.size(); ++i) {
            out.clear();
            const bool isLost = mode != 0 && lost[i];
            if (isLost && mode == 3) {
                pcm.insert(pcm.end(), frame, 0);
                continue;
            }
            std::shared_ptr<qv_adec_frame> f;
            if (!isLost) {
                f = std::make_shared<qv_adec_frame>(packets[i].data(), static_cast<unsigned>(packets[i].size()));
            } else {
                const bool next = mode == 2 && i + 1 < packets.size();
                f = next ? std::make_shared<qv_adec_frame>(packets[i + 1].data(), static_cast<unsigned>(packets[i + 1].size()))
                         : std::make_shared<qv_adec_frame>(0u);
                f->m_spInfo->v_Command = MEDIA_FRAME_COMMAND_LOST;
            }
            dec->WriteFrame(f);
            ex->Drain();
            // Exactly one frame's samples per frame written, whatever the decoder gave.
            std::vector<int16_t> got;
            for (const auto& o : out) {
                const size_t k = o.size() / 2;
                const size_t at = got.size();
                got.resize(at + k);
                std::memcpy(got.data() + at, o.data(), 2 * k);
            }
            got.resize(frame, 0);
            pcm.insert(pcm.end(), got.begin(), got.end());
        }
        return pcm;
    }
};

struct seg_snr {
    double all = 0, lost = 0, lsd = 0;
};

// Log-spectral distance of two segments of n samples.
double log_spectral_distance(const int16_t* ref, const int16_t* got, size_t n) {
    const double pi = 3.14159265358979323846;
    const double floorPower = 32768.0 * 32768.0 * static_cast<double>(n) * 1e-7;
    double sum = 0;
    unsigned bins = 0;
    for (size_t k = 1; k < n / 2; ++k) {
        double rr = 0, ri = 0, gr = 0, gi = 0;
        for (size_t i = 0; i < n; ++i) {
            const double w = 0.5 - 0.5 * std::cos(2 * pi * static_cast<double>(i) / static_cast<double>(n));
            const double a = 2 * pi * static_cast<double>(k * i) / static_cast<double>(n);
            const double c = std::cos(a), s = std::sin(a);
            rr += w * ref[i] * c;
            ri -= w * ref[i] * s;
            gr += w * got[i] * c;
            gi -= w * got[i] * s;
        }
        const double d = 10.0 * std::log10((rr * rr + ri * ri + floorPower) / (gr * gr + gi * gi + floorPower));
        sum += d * d;
        ++bins;
    }
    return std::sqrt(sum / bins);
}

seg_snr segmental(const std::vector<int16_t>& ref, const std::vector<int16_t>& got, const std::vector<bool>& lost,
                  size_t frame) {
    double sumAll = 0, sumLost = 0, sumLsd = 0;
    unsigned nAll = 0, nLost = 0;
    for (size_t f = 0; (f + 1) * frame <= std::min(ref.size(), got.size()); ++f) {
        double sig = 0, err = 0;
        for (size_t i = f * frame; i < (f + 1) * frame; ++i) {
            sig += static_cast<double>(ref[i]) * ref[i];
            const double d = static_cast<double>(ref[i]) - got[i];
            err += d * d;
        }
        if (sig / frame < 100.0 * 100.0) continue;  // not active speech (below -50 dBFS)
        const double s = std::min(35.0, std::max(-10.0, 10.0 * std::log10(sig / std::max(err, 1e-9))));
        sumAll += s;
        ++nAll;
        if (f < lost.size() && lost[f]) {
            sumLost += s;
            sumLsd += log_spectral_distance(ref.data() + f * frame, got.data() + f * frame, frame);
            ++nLost;
        }
    }
    return {nAll ? sumAll / nAll : 0, nLost ? sumLost / nLost : 0, nLost ? sumLsd / nLost : 0};
}

t_media_encode_param param(uint32_t format, bool encode, std::initializer_list<uint32_t> words) {
    t_media_encode_param p;
    p.v_FrameFormat = static_cast<e_audio_frame_format>(encode ? format : AUDIO_FRAME_FORMAT_PCM);
    p.v_SrcFrameFormat = static_cast<e_audio_frame_format>(format);
    unsigned i = 0;
    for (uint32_t w : words) p.v_FormatParam[i++] = w;
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 0;
    const std::vector<int16_t> narrow = speech(8000), wide = speech(16000);
    if (narrow.empty() || wide.empty()) {
        std::fprintf(stderr, "conceal_bench: espeak-ng and ffmpeg are needed for the speech\n");
        return 1;
    }
    struct codec_case {
        const char* name;
        uint32_t format;
        unsigned rate;
        std::vector<uint32_t> words;
        bool opus;
    };
    const codec_case cases[] = {
        {"G.711 A-law", AUDIO_FRAME_FORMAT_G711_LAW0, 8000, {0}, false},
        {"G.726-32", AUDIO_FRAME_FORMAT_G726, 8000, {32000}, false},
        {"AMR-NB 12.2", AUDIO_FRAME_FORMAT_AMR, 8000, {0}, false},
        {"G.722 64k", AUDIO_FRAME_FORMAT_G722, 16000, {64000, 16000}, false},
        {"AMR-WB 23.85", AUDIO_FRAME_FORMAT_AMRWB, 16000, {23850, 0}, false},
        {"Opus 24k", AUDIO_FRAME_FORMAT_OPUS, 16000, {24000, 16000, 20, 0, 0}, true},
    };
    std::printf("%-14s %5s | %-29s | %-29s | %-29s\n", "", "loss", "concealed", "Opus FEC", "silence");
    std::printf("%-14s %5s | %-29s | %-29s | %-29s\n", "", "", "segSNR all / lost, LSD lost", "segSNR all / lost, LSD lost",
                "segSNR all / lost, LSD lost");
    for (const auto& c : cases) {
        std::vector<int16_t> pcm = c.rate == 8000 ? narrow : wide;
        if (seconds > 0) pcm.resize(std::min(pcm.size(), static_cast<size_t>(seconds * c.rate)));
        const size_t frame = c.rate / 50;
        for (unsigned percent : {5u, 20u}) {
            runner run;
            t_media_encode_param ep = param(c.format, true, {});
            for (size_t i = 0; i < c.words.size(); ++i) ep.v_FormatParam[i] = c.words[i];
            if (c.opus) {  // in-band FEC tuned to the loss rate
                ep.v_FormatParam[3] = 1u << 5;
                ep.v_FormatParam[4] = percent;
            }
            t_media_encode_param dp = ep;
            dp.v_FrameFormat = AUDIO_FRAME_FORMAT_PCM;
            const auto packets = run.encode(ep, pcm, frame);
            lcg rng(1234 + percent);
            std::vector<bool> lost(packets.size());
            for (size_t i = 0; i < lost.size(); ++i) lost[i] = rng.uniform() < percent / 100.0;
            const auto ref = run.decode(dp, packets, lost, 0, frame);
            const seg_snr conceal = segmental(ref, run.decode(dp, packets, lost, 1, frame), lost, frame);
            const seg_snr silence = segmental(ref, run.decode(dp, packets, lost, 3, frame), lost, frame);
            char fec[48] = "-";
            if (c.opus) {
                const seg_snr f = segmental(ref, run.decode(dp, packets, lost, 2, frame), lost, frame);
                std::snprintf(fec, sizeof(fec), "%6.2f / %6.2f, %6.2f", f.all, f.lost, f.lsd);
            }
            std::printf("%-14s %4u%% | %6.2f / %6.2f, %6.2f        | %-29s | %6.2f / %6.2f, %6.2f\n", c.name, percent,
                        conceal.all, conceal.lost, conceal.lsd, fec, silence.all, silence.lost, silence.lsd);
        }
    }
    return 0;
}
