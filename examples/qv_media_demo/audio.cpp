// SPDX-License-Identifier: MIT
// The audio run: two-channel capture through a channel map and mask (qv_ai_device), passed on
// to a one-channel outlet (qv_ai_ctx) and an all-channel outlet (qv_ai_pcm), every
// output channel encoded and decoded with G.711 (both laws), G.726 and AMR (qv_aenc_ctx,
// qv_adec_ctx), the decoded audio played (qv_ao_ctx) until the end-of-playback event.
#include "demo.h"

#include "paced_room.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace demo {

using namespace qv::media;

namespace {

using clock_type = std::chrono::steady_clock;

// The limits of the summary's checks, where a figure is judged rather than counted.
constexpr unsigned kCaptureLeadTicks = 3;     // silence the capture source gives first (100 ms ticks)
constexpr double kMaxExtraSilencePct = 0.1;   // digital silence in the capture beyond the input's
// The end-of-playback event comes after the last sample has played, within this long: the
// library waits five empty 100 ms buffers, and the virtual card holds up to about 0.4 s more.
constexpr double kMaxEndEventLateS = 1.5;
// ... and never before the audio could have played at the real-time rate, less what the card
// takes at once when it starts.
constexpr double kMaxEndEventEarlyS = 0.6;
constexpr std::size_t kCodecInFlight = 128;   // frames written to an encoder and not yet decoded

// A PCM frame the host makes itself: the copying construction of qv_media_frame with a copy of
// another frame's metadata. Every codec gets its own copies, because a codec component writes
// its output format into the metadata record of the frame it is given.
class pcm_frame : public qv_media_frame {
public:
    pcm_frame(const int16_t* samples, unsigned count, const t_media_frame_info& info) {
        InitCopy(samples, count * 2);
        *m_spInfo = info;
    }
};

// ---- capture ----

// Capture frames by output channel and sequence number. The device's callback fills it on the
// executor's threads; the main thread waits on it.
struct capture_store {
    std::mutex lock;
    std::condition_variable changed;
    std::map<unsigned, std::map<uint32_t, std::shared_ptr<qv_ai_frame>>> frames;  // channel -> seq -> frame
    unsigned total = 0;
    unsigned badFrames = 0;  // frames that are not 160 samples of PCM
    // Outlets the device's frames are passed on to: one channel, and every channel.
    std::shared_ptr<qv_ai_ctx> outletCh0;
    std::shared_ptr<qv_ai_pcm> outletAll;
    std::atomic<unsigned> fromCh0{0}, fromAll{0}, wrongChannel{0};
};

int on_outlet_ch0(int, std::shared_ptr<qv_ai_frame> frame, void* user) {
    auto* store = static_cast<capture_store*>(user);
    store->fromCh0.fetch_add(1);
    if (frame->m_spInfo->v_Channel != 0) store->wrongChannel.fetch_add(1);
    return 0;
}

int on_outlet_all(int, std::shared_ptr<qv_ai_frame>, void* user) {
    static_cast<capture_store*>(user)->fromAll.fetch_add(1);
    return 0;
}

int on_capture(int /*id*/, std::shared_ptr<qv_ai_frame> frame, void* user) {
    auto* store = static_cast<capture_store*>(user);
    std::lock_guard<std::mutex> guard(store->lock);
    const t_media_frame_info& info = *frame->m_spInfo;
    if (frame->m_spFrame->m_nLength != 320 || info.v_FrameFormat != AUDIO_FRAME_FORMAT_PCM) ++store->badFrames;
    store->frames[info.v_Channel][info.v_Sequence] = frame;
    ++store->total;
    store->changed.notify_all();
    // Pass the frame on, as a host hands capture to its consumers (they post to their own
    // executors, so this returns at once).
    if (store->outletCh0) store->outletCh0->WriteFrame(frame);
    if (store->outletAll) store->outletAll->WriteFrame(frame);
    return 0;
}

// Joins one channel's frames in sequence order; counts the sequence numbers missing in between.
std::vector<int16_t> join_channel(const std::map<uint32_t, std::shared_ptr<qv_ai_frame>>& frames,
                                  unsigned& gaps, std::vector<std::shared_ptr<qv_ai_frame>>& ordered) {
    std::vector<int16_t> out;
    gaps = 0;
    uint32_t prev = 0;
    bool first = true;
    for (const auto& [seq, frame] : frames) {
        if (!first && seq != prev + 1) gaps += seq - prev - 1;
        first = false;
        prev = seq;
        const int16_t* s = reinterpret_cast<const int16_t*>(frame->m_spFrame->m_spBuffer.get());
        out.insert(out.end(), s, s + frame->m_spFrame->m_nLength / 2);
        ordered.push_back(frame);
    }
    return out;
}

std::vector<int16_t> channel_of(const std::vector<int16_t>& stereo, unsigned ch) {
    std::vector<int16_t> out(stereo.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = stereo[2 * i + ch];
    return out;
}

// Share of `s` in runs of at least 80 zero samples (10 ms), in percent.
double digital_silence(const std::vector<int16_t>& s) {
    std::size_t silent = 0, run = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i < s.size() && s[i] == 0) {
            ++run;
            continue;
        }
        if (run >= 80) silent += run;
        run = 0;
    }
    return s.empty() ? 0.0 : 100.0 * static_cast<double>(silent) / static_cast<double>(s.size());
}

struct captured {
    std::vector<int16_t> signal[2];                        // output channels 0 and 1
    std::vector<std::shared_ptr<qv_ai_frame>> frames[2];  // the same, as frames
};

bool capture(const options& opt, const devices& dev, const std::vector<int16_t>& input,
             std::shared_ptr<qv_executor> executor, report& rep, captured& cap) {
    const unsigned blocks = static_cast<unsigned>(input.size() / 2 / 160);
    // Frames posted before Close may still reach the callback after it: what the callback
    // writes to lives as long as the process.
    static capture_store store;

    // Two input channels. The map sends input 0 to outputs 1 and 2; the mask lets only output 0
    // through at first. Ioctl then enables output 1 and maps input 1 to output 0, so outputs 0 and
    // 1 carry the inputs swapped and output 2 stays masked.
    auto property = std::make_shared<tag_qv_media_property>();
    property->v_ChannelCount = 2;
    property->v_ChannelNo = 1;
    auto map = std::make_shared<t_qv_ch_map>();
    map->emplace(0u, 1u);
    map->emplace(0u, 2u);
    auto param = std::make_shared<qv_ai_param>(executor, property, on_capture, 0x1u, map);
    param->m_pUser = &store;
    auto device = std::make_shared<qv_ai_device>(param, /*id*/ 10, /*PortAudio device*/ dev.stereoIn);
    auto outletParam = [&](qv_ai_callback cb) {
        auto p = std::make_shared<qv_ai_param>(executor, property, std::move(cb), 0x1u, nullptr);
        p->m_pUser = &store;
        return p;
    };
    store.outletCh0 = std::make_shared<qv_ai_ctx>(outletParam(on_outlet_ch0), /*id*/ 11, /*channel*/ 0);
    store.outletAll = std::make_shared<qv_ai_pcm>(outletParam(on_outlet_all), /*id*/ 12, 0);
    store.outletCh0->Open();
    store.outletAll->Open();
    device->Ioctl(0, reinterpret_cast<void*>(uintptr_t{1}));           // enable output 1
    device->Ioctl(3, reinterpret_cast<void*>(uintptr_t{(1u << 8) | 0u}));  // map input 1 -> output 0

    progress("capture: %u blocks of 20 ms, two channels, from device %d", blocks, dev.stereoIn);
    // The virtual device's source starts with a little silence while the stream starts, then
    // delivers the input at the real-time rate.
    if (dev.captureSource) dev.captureSource->Start(input, kCaptureLeadTicks);
    auto start = clock_type::now();
    if (device->Open() != 1) {
        rep.add("capture", "open the capture device", fmt("device %d", dev.stereoIn), false);
        if (dev.captureSource) dev.captureSource->Stop();
        return false;
    }
    // Wait until both outputs have the whole input and a little after it (it comes in real time).
    auto deadline = start + std::chrono::milliseconds(static_cast<int>(opt.seconds * 1000) + 5000);
    {
        std::unique_lock<std::mutex> lk(store.lock);
        unsigned lastShown = 0;
        const unsigned want = blocks + kCaptureLeadTicks * 5 + 10;
        while (store.frames[0].size() < want || store.frames[1].size() < want) {
            if (store.changed.wait_until(lk, deadline) == std::cv_status::timeout) break;
            unsigned have = static_cast<unsigned>(store.frames[0].size());
            if (have >= lastShown + blocks / 4 + 1 && have <= blocks) {
                progress("capture: %u of %u blocks", have, blocks);
                lastShown = have;
            }
        }
    }
    device->Close(false);
    if (dev.captureSource) dev.captureSource->Stop();  // after Close: the stream reads from it
    double took = std::chrono::duration<double>(clock_type::now() - start).count();
    // Blocks the library dropped because the executor fell 2 s behind (counted, their sequence
    // numbers skipped): none should be, at the real-time rate.
    const uint64_t droppedBlocks = device->m_spAudioHw->GetStats().v_CaptureDroppedBlocks;
    const unsigned lostTicks = dev.captureSource ? dev.captureSource->LostInputTicks() : 0;
    // Let the frames already posted arrive before the counts are read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    store.outletCh0->Close(false);
    store.outletAll->Close(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    std::lock_guard<std::mutex> guard(store.lock);
    unsigned gaps[3] = {0, 0, 0};
    for (unsigned ch = 0; ch < 2; ++ch) cap.signal[ch] = join_channel(store.frames[ch], gaps[ch], cap.frames[ch]);
    std::size_t masked = store.frames.count(2) ? store.frames[2].size() : 0;
    progress("capture: %u frames in %.2f s", store.total, took);

    for (unsigned ch = 0; ch < 2; ++ch) {
        rep.add("capture", fmt("frames on output channel %u", ch), fmt("%zu", store.frames[ch].size()),
                store.frames[ch].size() >= blocks);
        rep.add("capture", fmt("sequence gaps on channel %u", ch),
                droppedBlocks == 0 ? fmt("%u", gaps[ch])
                                   : fmt("%u (%llu blocks dropped: the executor fell 2 s behind)", gaps[ch],
                                         static_cast<unsigned long long>(droppedBlocks)),
                gaps[ch] == 0 && droppedBlocks == 0);
    }
    if (dev.captureSource)
        rep.add("capture", "source ticks the stream did not read", fmt("%u of 100 ms", lostTicks), lostTicks == 0);
    rep.add("capture", "frames on masked channel 2", fmt("%zu", masked), masked == 0);
    rep.add("capture", "outlets: channel 0 / all channels",
            fmt("%u / %u of %zu / %u", store.fromCh0.load(), store.fromAll.load(), store.frames[0].size(), store.total),
            store.fromCh0.load() == store.frames[0].size() && store.fromAll.load() == store.total &&
                store.wrongChannel.load() == 0);
    rep.add("capture", "frames of 320 bytes PCM", store.badFrames ? fmt("%u bad", store.badFrames) : "all",
            store.badFrames == 0);

    // Routing: output 0 must carry input 1 and output 1 input 0, bit for bit, at one offset, the
    // whole input without a sample missing or added.
    if (dev.virtualDevice) {
        const std::vector<int16_t> want[2] = {channel_of(input, 1), channel_of(input, 0)};
        long off0 = find_exact(cap.signal[0], want[0], 4000);
        long off1 = find_exact(cap.signal[1], want[1], 4000);
        bool ok = off0 >= 0 && off0 == off1;
        std::size_t same = 0;  // samples equal from the offset on, both channels
        if (ok) {
            const std::size_t o = static_cast<std::size_t>(off0);
            while (same < want[0].size() && o + same < cap.signal[0].size() && o + same < cap.signal[1].size() &&
                   cap.signal[0][o + same] == want[0][same] && cap.signal[1][o + same] == want[1][same])
                ++same;
            ok = same == want[0].size();
        }
        rep.add("capture", "map 1->0, 0->1 bit-exact",
                ok ? fmt("yes, all %zu samples, from sample %ld", same, off0)
                   : (off0 >= 0 && off0 == off1 ? fmt("no: %zu of %zu samples, then different", same, want[0].size())
                                                : std::string("no")),
                ok);
        // From here on the channels are the input's, without what the device delivered before it:
        // the signals from the exact sample, the frames from the frame that holds it.
        for (unsigned ch = 0; ch < 2 && off0 >= 0 && off0 == off1; ++ch) {
            const std::size_t o = static_cast<std::size_t>(off0);
            const std::size_t skipFrames = o / 160;
            cap.frames[ch].erase(cap.frames[ch].begin(),
                                 cap.frames[ch].begin() + static_cast<long>(std::min(skipFrames, cap.frames[ch].size())));
            if (cap.frames[ch].size() > blocks) cap.frames[ch].resize(blocks);
            const std::size_t n = std::min(want[ch].size(), cap.signal[ch].size() - o);
            cap.signal[ch] = std::vector<int16_t>(cap.signal[ch].begin() + static_cast<long>(o),
                                                  cap.signal[ch].begin() + static_cast<long>(o + n));
        }
        // Digital silence (runs of 10 ms or more of zero samples) in what was captured against
        // the same in the input: a capture that lost or padded audio shows more.
        const double silentIn = (digital_silence(want[0]) + digital_silence(want[1])) / 2.0;
        const double silentCap = (digital_silence(cap.signal[0]) + digital_silence(cap.signal[1])) / 2.0;
        rep.add("capture", "digital silence in captured.wav", fmt("%.1f %% (input %.1f %%)", silentCap, silentIn),
                silentCap <= silentIn + kMaxExtraSilencePct);
    }
    std::vector<int16_t> stereo(cap.signal[0].size() * 2);
    for (std::size_t i = 0; i < cap.signal[0].size() && i < cap.signal[1].size(); ++i) {
        stereo[2 * i] = cap.signal[0][i];
        stereo[2 * i + 1] = cap.signal[1][i];
    }
    std::string path = opt.outDir + "/captured.wav";
    if (write_wav(path, stereo, 2, 8000)) rep.wrote(path);
    return !cap.frames[0].empty() && !cap.frames[1].empty();
}

// ---- codecs ----

struct codec_case {
    const char* name;
    const char* file;
    e_audio_frame_format format;
    uint32_t param0;     // G.726 bit rate
    double minSnrDb;     // what this codec reaches easily on the test signals
};

const codec_case kCodecs[] = {
    {"G.711 A-law", "g711a", AUDIO_FRAME_FORMAT_G711_LAW0, 0, 30.0},
    {"G.711 mu-law", "g711u", AUDIO_FRAME_FORMAT_G711_LAW1, 0, 30.0},
    {"G.726 32 kbit/s", "g726_32", AUDIO_FRAME_FORMAT_G726, 32000, 15.0},
    {"G.726 16 kbit/s", "g726_16", AUDIO_FRAME_FORMAT_G726, 16000, 5.0},
    {"AMR 12.2 kbit/s", "amr", AUDIO_FRAME_FORMAT_AMR, 0, 3.0},
};

// Results of one encoder -> decoder chain, filled on the executor's threads.
struct codec_chain {
    std::mutex lock;
    std::condition_variable changed;
    std::shared_ptr<qv_adec_ctx> decoder;
    std::map<uint32_t, std::vector<int16_t>> decoded;  // sequence -> PCM
    std::vector<uint8_t> coded;                        // every coded frame, in order
    std::size_t codedFrames = 0;
    std::size_t refused = 0;  // frames the encoder refused (main thread)
};

int on_encoded(int, std::shared_ptr<qv_aenc_frame> frame, void* user) {
    auto* chain = static_cast<codec_chain*>(user);
    const uint8_t* b = frame->m_spFrame->m_spBuffer.get();
    {
        std::lock_guard<std::mutex> guard(chain->lock);
        chain->coded.insert(chain->coded.end(), b, b + frame->m_spFrame->m_nLength);
        ++chain->codedFrames;
    }
    // Straight on to the decoder, as a device would send the frame and a peer decode it.
    chain->decoder->WriteFrame(frame);
    return 0;
}

int on_decoded(int, std::shared_ptr<qv_adec_frame> frame, void* user) {
    auto* chain = static_cast<codec_chain*>(user);
    const int16_t* s = reinterpret_cast<const int16_t*>(frame->m_spFrame->m_spBuffer.get());
    std::lock_guard<std::mutex> guard(chain->lock);
    chain->decoded[frame->m_spInfo->v_Sequence].assign(s, s + frame->m_spFrame->m_nLength / 2);
    chain->changed.notify_all();
    return 0;
}

// Encodes and decodes one channel's frames; returns the decoded signal.
std::vector<int16_t> run_codec(const codec_case& cc, const std::vector<std::shared_ptr<qv_ai_frame>>& frames,
                               std::shared_ptr<qv_executor> executor, codec_chain& chain, bool& opened) {
    t_media_encode_param ep;
    ep.v_MediaType = 4;
    ep.v_FrameFormat = cc.format;           // the encoder's output
    ep.v_SrcFrameFormat = AUDIO_FRAME_FORMAT_PCM;
    ep.v_FormatParam[0] = cc.param0;
    auto encParam = std::make_shared<qv_aenc_param>(executor, &ep, std::make_shared<tag_qv_media_property>(), on_encoded);
    encParam->m_pUser = &chain;

    t_media_encode_param dp = ep;
    dp.v_SrcFrameFormat = cc.format;        // the decoder's input
    dp.v_FrameFormat = AUDIO_FRAME_FORMAT_PCM;
    auto decParam = std::make_shared<qv_adec_param>(executor, &dp, std::make_shared<tag_qv_media_property>(), on_decoded);
    decParam->m_pUser = &chain;

    auto encoder = std::make_shared<qv_aenc_ctx>(encParam, 20, 0);
    chain.decoder = std::make_shared<qv_adec_ctx>(decParam, 21, 0);
    opened = encoder->Open() == 1 && chain.decoder->Open() == 1;
    if (opened) {
        std::size_t written = 0;
        for (const auto& f : frames) {
            // A codec component queues at most 512 frames: keep what is in flight (written, not
            // yet decoded) well below that, as a host's capture does at 50 frames a second.
            {
                std::unique_lock<std::mutex> lk(chain.lock);
                chain.changed.wait_for(lk, std::chrono::seconds(5),
                                       [&] { return written < chain.decoded.size() + kCodecInFlight; });
            }
            auto copy = std::make_shared<pcm_frame>(reinterpret_cast<const int16_t*>(f->m_spFrame->m_spBuffer.get()),
                                                    f->m_spFrame->m_nLength / 2, *f->m_spInfo);
            if (encoder->WriteFrame(copy) > 0) ++written;
            else ++chain.refused;
        }
        std::unique_lock<std::mutex> lk(chain.lock);
        chain.changed.wait_for(lk, std::chrono::seconds(10), [&] { return chain.decoded.size() >= frames.size(); });
    }
    encoder->Close(false);
    chain.decoder->Close(false);
    std::lock_guard<std::mutex> guard(chain.lock);
    std::vector<int16_t> out;
    for (const auto& [seq, pcm] : chain.decoded) out.insert(out.end(), pcm.begin(), pcm.end());
    return out;
}

// The SNR limits hold for the demo's own test signal; other audio (a WAV, a real microphone,
// silence) is only measured.
bool codecs(const options& opt, const captured& cap, bool testSignal, std::shared_ptr<qv_executor> executor,
            report& rep, std::vector<int16_t>& toPlay) {
    bool allOk = true;
    for (const codec_case& cc : kCodecs) {
        std::vector<int16_t> decodedCh[2];
        double snr[2] = {0, 0};
        double kbps = 0;
        bool ok = true;
        std::size_t lost = 0;  // frames refused or not decoded, both channels
        for (unsigned ch = 0; ch < 2; ++ch) {
            static std::deque<codec_chain> chains;  // outlive every callback, as above
            codec_chain& chain = chains.emplace_back();
            bool opened = false;
            decodedCh[ch] = run_codec(cc, cap.frames[ch], executor, chain, opened);
            std::lock_guard<std::mutex> guard(chain.lock);
            unsigned lag = 0;
            snr[ch] = snr_db(cap.signal[ch], decodedCh[ch], 400, &lag);
            lost += cap.frames[ch].size() - std::min(cap.frames[ch].size(), chain.decoded.size());
            ok = ok && opened && chain.refused == 0 && chain.decoded.size() == cap.frames[ch].size() &&
                 (!testSignal || snr[ch] >= cc.minSnrDb);
            if (ch == 0) {
                kbps = chain.codedFrames ? chain.coded.size() * 8.0 / (chain.codedFrames * 0.020) / 1000.0 : 0.0;
                std::string path = opt.outDir + "/coded_ch0." + (cc.format == AUDIO_FRAME_FORMAT_AMR ? "amr" : cc.file);
                if (cc.format == AUDIO_FRAME_FORMAT_AMR) {  // the storage format .amr files hold
                    static const char magic[] = "#!AMR\n";
                    chain.coded.insert(chain.coded.begin(), magic, magic + 6);
                }
                std::FILE* f = std::fopen(path.c_str(), "wb");
                if (f) {
                    std::fwrite(chain.coded.data(), 1, chain.coded.size(), f);
                    std::fclose(f);
                    rep.wrote(path);
                }
            }
            progress("codec %s, channel %u: %zu of %zu frames back, SNR %.1f dB (delay %u samples)", cc.name, ch,
                     chain.decoded.size(), cap.frames[ch].size(), snr[ch], lag);
        }
        rep.add("codec", fmt("%s SNR ch0 / ch1", cc.name),
                fmt("%.1f / %.1f dB at %.1f kbit/s", snr[0], snr[1], kbps) +
                    (lost ? fmt(", %zu frames not back", lost) : std::string()),
                ok);
        allOk = allOk && ok;
        std::vector<int16_t> stereo(std::min(decodedCh[0].size(), decodedCh[1].size()) * 2);
        for (std::size_t i = 0; i < stereo.size() / 2; ++i) {
            stereo[2 * i] = decodedCh[0][i];
            stereo[2 * i + 1] = decodedCh[1][i];
        }
        std::string path = opt.outDir + "/decoded_" + cc.file + ".wav";
        if (write_wav(path, stereo, 2, 8000)) rep.wrote(path);
        toPlay.insert(toPlay.end(), decodedCh[0].begin(), decodedCh[0].end());
    }
    return allOk;
}

// ---- playback ----

struct playback_events {
    std::mutex lock;
    std::condition_variable changed;
    unsigned drained = 0;
    unsigned other = 0;
};

int on_playback_event(int, std::shared_ptr<qv_ao_frame> frame, void* user) {
    auto* ev = static_cast<playback_events*>(user);
    std::lock_guard<std::mutex> guard(ev->lock);
    if (frame && frame->m_spInfo && frame->m_spInfo->v_Command == MEDIA_FRAME_COMMAND_DRAINED) ++ev->drained;
    else ++ev->other;
    ev->changed.notify_all();
    return 0;
}

bool playback(const options& opt, const devices& dev, const std::vector<int16_t>& pcm,
              std::shared_ptr<qv_executor> executor, report& rep) {
    static playback_events events;  // outlives every callback, as above
    t_pcm_raw_param raw{};
    raw.v_SampleRate = 8000;
    raw.v_Channels = 1;
    auto param = std::make_shared<qv_ao_param>(executor, raw, std::make_shared<tag_qv_media_property>(), on_playback_event);
    param->m_pUser = &events;
    auto out = std::make_shared<qv_ao_ctx>(param, /*id*/ 30, /*PortAudio device*/ dev.out);

    // Write as a host writes a received stream: the jitter buffer, then Open, then 20 ms frames
    // as they fall due, a second ahead (demo.h). The virtual card plays at the real-time rate
    // into a paced room, which keeps what the loudspeaker played.
    if (dev.playbackRoom) dev.playbackRoom->Start();
    progress("playback: %.1f s of decoded audio, written live to device %d", pcm.size() / 8000.0, dev.out);
    auto start = clock_type::now();
    bool opened = false;
    live_feed feed = feed_live(*out, pcm, nullptr, [&] {
        start = clock_type::now();
        opened = out->Open() == 1;
        return opened;
    });
    bool got = false;
    if (opened) {
        std::unique_lock<std::mutex> lk(events.lock);
        got = events.changed.wait_until(lk, start + std::chrono::milliseconds(static_cast<int>(pcm.size() / 8) + 5000),
                                        [&] { return events.drained > 0; });
    }
    double took = std::chrono::duration<double>(clock_type::now() - start).count();
    out->Close(false);
    // Events posted before Close still arrive; a second one would be a fault.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (dev.playbackRoom) dev.playbackRoom->Stop();
    const t_audio_hw_stats stats = out->m_spAudioHw->GetStats();

    rep.add("playback", "written live (20 ms frames, 1 s ahead)",
            fmt("%zu of %zu bytes, %u refused; queue %.0f to %.0f ms", feed.written, feed.bytes, feed.refusedWrites,
                feed.minQueuedMs, feed.maxQueuedMs),
            opened && feed.written == pcm.size() * 2 && feed.refusedWrites == 0 &&
                stats.v_PlaybackRefusedWrites == 0);
    const double seconds = pcm.size() / 8000.0;
    {
        std::lock_guard<std::mutex> guard(events.lock);
        rep.add("playback", "end-of-playback events",
                fmt("%u, %.2f s after the start of %.2f s of audio", events.drained, took, seconds),
                got && events.drained == 1 && events.other == 0 && took >= seconds - kMaxEndEventEarlyS &&
                    took <= seconds + kMaxEndEventLateS);
    }
    if (dev.playbackRoom) {
        // The room kept what the loudspeaker played, tick by tick: the written audio must be in
        // it, unchanged and without a gap. Keep the audio and a little of the silence around it.
        std::vector<int16_t> played = dev.playbackRoom->Far();
        long at = find_exact(played, pcm, pcm.size());
        rep.add("playback", "played audio bit-exact, no gap",
                at >= 0 ? fmt("yes, after %.2f s of silence", at / 8000.0) : "no", at >= 0);
        if (at >= 0) {
            std::size_t from = static_cast<std::size_t>(std::max(0L, at - 800));
            std::size_t to = std::min(played.size(), static_cast<std::size_t>(at) + pcm.size() + 800);
            played = std::vector<int16_t>(played.begin() + static_cast<long>(from), played.begin() + static_cast<long>(to));
        } else if (played.size() > pcm.size() + 8000) {
            played.resize(pcm.size() + 8000);
        }
        std::string path = opt.outDir + "/played.wav";
        if (write_wav(path, played, 1, 8000)) rep.wrote(path);
    }
    return opened && got;
}

}  // namespace

bool make_audio_pipes(const std::string& dir, devices& dev) {
    dev.captureSource = std::make_shared<paced_source>();
    qv::paced::room_config config;
    config.dir = dir;
    config.farName = "played.raw";      // the names demo_asound.conf uses
    config.nearName = "played_mic.raw";  // the room's microphone: not read in this run
    config.tickFrames = 800;
    dev.playbackRoom = std::make_shared<qv::paced::paced_room>(config);
    return dev.captureSource->Open(dir + "/capture_in.raw", 2) && dev.playbackRoom->Open();
}

bool run_capture_codecs_playback(const options& opt, const devices& dev, const std::vector<int16_t>& input,
                                 std::shared_ptr<qv_executor> executor, report& rep) {
    std::string path = opt.outDir + "/input.wav";
    if (write_wav(path, input, 2, 8000)) rep.wrote(path);
    if (dev.stereoIn < 0 || dev.out < 0) {
        rep.add("capture", "audio devices", fmt("capture %d, playback %d", dev.stereoIn, dev.out), false);
        return false;
    }
    captured cap;
    if (!capture(opt, dev, input, executor, rep, cap)) return false;
    std::vector<int16_t> toPlay;
    bool ok = codecs(opt, cap, dev.virtualDevice && opt.wavInput.empty(), executor, rep, toPlay);
    return playback(opt, dev, toPlay, executor, rep) && ok;
}

}  // namespace demo
