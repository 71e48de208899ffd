// SPDX-License-Identifier: MIT
// The frame codecs of the codec layer: G.722 (spandsp), AMR-WB (vo-amrwbenc, opencore-amrwb) and
// Opus (libopus).
//
// As in the sample codecs, PCM crosses the layer as bytes that need not be aligned for int16_t:
// the libraries only ever see aligned blocks on the stack or in the codec object.
#include <qv/media/qv_acodec.h>

#include "codec/amr_storage.h"
#include <qv/media/qv_platform.h>

extern "C" {
#include <spandsp/telephony.h>
#include <spandsp/g722.h>
}
#include "codec/plc_concealer.h"
#include <opencore-amrwb/dec_if.h>
#include <opus/opus.h>
#include <vo-amrwbenc/enc_if.h>

#include "core/refusal_limit.h"

#include <algorithm>
#include <climits>
#include <cstring>

// A refused call's line: the first at once, then at most one a second for this call site, each
// counting the refusals it stands for (a stream of corrupt packets logs one line a second).
#define QV_CODEC_REFUSE(func, ...)                                  \
    do {                                                            \
        static ::qv::media::detail::refusal_limit s_limit;          \
        s_limit.Log(func, __VA_ARGS__);                             \
    } while (0)

namespace qv {
namespace acodec {

namespace {

// The G.722 loops work through stack blocks of this size. It is even, so cutting 16 kHz input into
// blocks never splits a pair of samples, and it must also hold ConcealBytes() / 2 samples for
// Conceal.
constexpr unsigned kBlockSamples = 320;  // 20 ms at 16 kHz

// The pointer is held as void, so this cast is right only for m_spPlc, which the decoding
// constructor fills from plc_concealer::Make().
plc_concealer* plc(const std::shared_ptr<void>& sp) { return static_cast<plc_concealer*>(sp.get()); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// G.722

g722_codec::g722_codec(bool encode, unsigned bitRate, unsigned sampleRate)
    : frame_codec(encode), m_nBitRate(bitRate) {
    // The rate is stored before the checks, so a rejected codec keeps it. Each early return below
    // leaves before m_bReady is set, and without that flag Encode, Decode and Conceal return 0.
    m_nSampleRate = sampleRate;
    if (bitRate != 64000 && bitRate != 56000 && bitRate != 48000) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "g722_codec", "bit rate %u invalid (64000, 56000 or 48000)", bitRate);
        return;
    }
    if (sampleRate != 16000 && sampleRate != 8000) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "g722_codec", "sample rate %u invalid (16000 or 8000)", sampleRate);
        return;
    }
    int options = sampleRate == 8000 ? G722_SAMPLE_RATE_8000 : 0;
    // Below 64000 bit/s a code word is 7 or 6 bits, not a whole byte. Packing runs the words
    // together across byte borders, which is why the size calculations below allow for bits left
    // over between calls.
    if (bitRate != 64000) options |= G722_PACKED;
    if (encode) {
        g722_encode_state_t* s = g722_encode_init(nullptr, static_cast<int>(bitRate), options);
        // A shared_ptr to void cannot know how to free the state, so it gets a deleter that
        // restores the type. The encoder and decoder states need different free functions.
        if (s != nullptr)
            m_spState = std::shared_ptr<void>(s, [](void* p) { g722_encode_free(static_cast<g722_encode_state_t*>(p)); });
    } else {
        g722_decode_state_t* s = g722_decode_init(nullptr, static_cast<int>(bitRate), options);
        if (s != nullptr)
            m_spState = std::shared_ptr<void>(s, [](void* p) { g722_decode_free(static_cast<g722_decode_state_t*>(p)); });
        m_spPlc = plc_concealer::Make();
    }
    // A decoder needs its concealer as well as its state, since Decode and Conceal use m_spPlc
    // without testing it.
    if (m_spState == nullptr || (!encode && m_spPlc == nullptr)) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "g722_codec", "g722 state for %u bit/s at %u Hz failed", bitRate, sampleRate);
        return;
    }
    m_bReady = true;
}

// Upper bound for the output of Encode, which refuses a call whose room is smaller. For 640 PCM
// bytes at 16 kHz and 48000 bit/s: 320 samples, 160 code words of 6 bits, (960 + 7) / 8 = 120,
// plus 1 gives 121 bytes. At 64000 bit/s the same input needs exactly 160.
uint64_t g722_codec::EncodedRoom(uint64_t length) const {
    const uint64_t samples = length / 2;
    const uint64_t codes = m_nSampleRate == 16000 ? samples / 2 : samples;
    if (m_nBitRate == 64000) return codes;  // one byte a code word, nothing pending
    const uint64_t bits = m_nBitRate / 8000;
    // Fewer than 8 bits may be pending from the last call.
    return (codes * bits + 7u) / 8u + 1u;
}

// Upper bound, not the exact size, because the pending bits are assumed at their worst. For 120
// bytes at 48000 bit/s and 16 kHz: (960 + 7) / 6 = 161 code words, so 644 bytes, although the 120
// bytes alone carry 160 words, or 640 bytes. The 64-bit arithmetic keeps a large length from
// wrapping.
uint64_t g722_codec::DecodedBytes(const unsigned char*, unsigned length) const {
    const uint64_t bits = m_nBitRate / 8000;
    // Packed code words: at most 7 bits wait from the last call.
    const uint64_t codes = m_nBitRate == 64000 ? length : (8u * static_cast<uint64_t>(length) + 7u) / bits;
    return 2u * (m_nSampleRate == 16000 ? 2u * codes : codes);
}

int g722_codec::Encode(unsigned char* out, unsigned room, const unsigned char* in, unsigned length) {
    // Cleared before any check, so a refused call does not leave the packet count of the call
    // before it.
    m_nPackets = 0;
    if (!m_bEncode || !m_bReady || out == nullptr || in == nullptr) return 0;
    // The whole output is checked up front because g722_encode is not told how much space is left.
    // The INT_MAX test keeps the result within the int that is returned.
    if (EncodedRoom(length) > room || EncodedRoom(length) > INT_MAX) {
        QV_CODEC_REFUSE("g722_codec", "%u PCM bytes need more room than %u bytes", length, room);
        return 0;
    }
    unsigned samples = length / 2;
    // An odd last sample is dropped, not kept for the next call: 321 samples code as 320.
    if (m_nSampleRate == 16000) samples &= ~1u;  // the QMF codes pairs of samples
    int16_t block[kBlockSamples];
    unsigned done = 0;
    unsigned written = 0;
    auto* s = static_cast<g722_encode_state_t*>(m_spState.get());
    // The encoder state carries the filter history and any pending bits from one block to the
    // next, so the blocks have to be coded in order with the same state.
    while (done < samples) {
        const unsigned k = std::min(kBlockSamples, samples - done);
        std::memcpy(block, in + 2u * done, 2u * k);
        written += static_cast<unsigned>(g722_encode(s, out + written, block, static_cast<int>(k)));
        done += k;
    }
    if (written > 0) {
        m_nPackets = 1;
        // The size field has 16 bits: a larger output is recorded as 65535, while the return value
        // keeps the full count.
        m_aPacketBytes[0] = static_cast<uint16_t>(std::min<unsigned>(written, UINT16_MAX));
    }
    return static_cast<int>(written);
}

int g722_codec::Decode(unsigned char* out, unsigned room, const unsigned char* in, unsigned length) {
    if (m_bEncode || !m_bReady || out == nullptr || in == nullptr) return 0;
    if (DecodedBytes(in, length) > room || DecodedBytes(in, length) > INT_MAX) {
        QV_CODEC_REFUSE("g722_codec", "%u code bytes need more room than %u bytes", length, room);
        return 0;
    }
    // g722_decode is not told the size of the block, so this constant is what keeps it within
    // kBlockSamples. 40 bytes are 320 bits; with up to 5 bits pending, 6-bit words give 325 / 6 =
    // 54 words, and two samples each make 108. Raise it only after redoing this sum.
    constexpr unsigned kChunkBytes = 40;  // at most 54 code words, 108 samples at 16 kHz
    int16_t block[kBlockSamples];
    auto* s = static_cast<g722_decode_state_t*>(m_spState.get());
    unsigned done = 0;
    unsigned samples = 0;
    while (done < length) {
        const unsigned k = std::min(kChunkBytes, length - done);
        const int got = g722_decode(s, block, in + done, static_cast<int>(k));
        // How many samples a chunk yields depends on the pending bits, so the exact count is known
        // only after decoding. On a break the decoder has already consumed this chunk, and the
        // samples of the earlier chunks are still returned.
        if (got > 0 && 2u * (samples + static_cast<unsigned>(got)) > room) {
            QV_CODEC_REFUSE("g722_codec", "%u code bytes decode past %u bytes", length, room);
            break;
        }
        if (got > 0) {
            // Each decoded block is passed to the concealer in stream order, because Conceal later
            // fills a gap from this same object.
            plc(m_spPlc)->Received(block, static_cast<unsigned>(got));
            std::memcpy(out + 2u * samples, block, 2u * static_cast<unsigned>(got));
            samples += static_cast<unsigned>(got);
        }
        done += k;
    }
    return static_cast<int>(2u * samples);
}

// Fills a gap from the concealer alone: the following packet is ignored and the G.722 decoder
// state is left as it was.
int g722_codec::Conceal(unsigned char* out, unsigned room, const unsigned char*, unsigned) {
    if (m_bEncode || !m_bReady || out == nullptr || room < ConcealBytes()) return 0;
    int16_t block[kBlockSamples];
    const unsigned samples = ConcealBytes() / 2;
    plc(m_spPlc)->Fill(block, samples);
    std::memcpy(out, block, 2u * samples);
    return static_cast<int>(2u * samples);
}

// ---------------------------------------------------------------------------------------------
// AMR-WB

namespace {

// The nine AMR-WB modes' bit rates (3GPP TS 26.171), mode 0 first.
constexpr unsigned kAmrWbRates[9] = {6600, 8850, 12650, 14250, 15850, 18250, 19850, 23050, 23850};
// 20 ms at 16 kHz. Decode and Conceal copy kPcmFrameBytes out of a block of this many samples, so
// the two constants have to agree.
constexpr unsigned kAmrWbFrameSamples = 320;
// The frame type that Conceal writes into the ToC byte; it has no speech bytes, so
// StorageFrameBytes gives 1 for it.
constexpr unsigned char kAmrWbSpeechLost = 14;

}  // namespace

// The bit rate matters only to the encoder, where it must match a mode exactly. The decoder
// ignores it, since each storage frame names its own type in the ToC byte.
amrwb_codec::amrwb_codec(bool encode, unsigned bitRate, bool dtx) : frame_codec(encode), m_bDtx(dtx) {
    m_nSampleRate = 16000;
    if (encode) {
        const unsigned* mode = std::find(std::begin(kAmrWbRates), std::end(kAmrWbRates), bitRate);
        if (mode == std::end(kAmrWbRates)) {
            QV_LOG_AS(QV_LOG_LEVEL_ERROR, "amrwb_codec", "bit rate %u is no AMR-WB mode", bitRate);
            return;
        }
        // The position in the table is the mode number the encoder expects: 12650 is the third
        // entry, so mode 2. Reordering the table would change the coded rate.
        m_nMode = static_cast<int>(mode - std::begin(kAmrWbRates));
        void* s = E_IF_init();
        // E_IF_exit takes a void pointer, so it can serve as the deleter directly, as D_IF_exit
        // does for the decoder.
        if (s != nullptr) m_spState = std::shared_ptr<void>(s, E_IF_exit);
    } else {
        void* s = D_IF_init();
        if (s != nullptr) m_spState = std::shared_ptr<void>(s, D_IF_exit);
    }
    if (m_spState == nullptr) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "amrwb_codec", "%s failed", encode ? "E_IF_init" : "D_IF_init");
        return;
    }
    m_bReady = true;
}

// The frame type is the four bits above the lowest three of the ToC byte. For 0x14, 0x14 >> 3 is
// 2, so the frame has 33 bytes: the ToC and 32 speech bytes. Types 10 to 13 give 0, on which both
// CountFrames and Decode stop.
unsigned amrwb_codec::StorageFrameBytes(unsigned char toc) {
    // ToC byte plus speech bytes per frame type (3GPP TS 26.201); 9 is SID, 14 SPEECH_LOST,
    // 15 NO_DATA.
    static const unsigned char kBytes[16] = {18, 24, 33, 37, 41, 47, 51, 59, 61, 6, 0, 0, 0, 0, 1, 1};
    return kBytes[(toc >> 3) & 0x0F];
}

uint64_t amrwb_codec::CountFrames(const unsigned char* in, uint64_t length) {
    return detail::count_storage_frames(in, length, &amrwb_codec::StorageFrameBytes);
}

// Rounds up because Encode pads a short last frame, and takes the largest frame for each, whatever
// the mode. 700 PCM bytes are 350 samples, so (350 + 319) / 320 = 2 frames.
uint64_t amrwb_codec::EncodedRoom(uint64_t length) const {
    const uint64_t samples = length / 2;
    return (samples + kAmrWbFrameSamples - 1u) / kAmrWbFrameSamples * kMaxFrameBytes;
}

// Counts only whole frames from the start of the payload. Decode stops at the same point, so bytes
// from an unknown or cut-off frame onwards add no PCM here either.
uint64_t amrwb_codec::DecodedBytes(const unsigned char* in, unsigned length) const {
    return CountFrames(in, length) * kPcmFrameBytes;
}

// Codes whole 20 ms frames and joins them into one packet. Nothing is held over between calls,
// unlike in the Opus encoder, so input that is not a multiple of 320 samples gets silence added at
// its end.
int amrwb_codec::Encode(unsigned char* out, unsigned room, const unsigned char* in, unsigned length) {
    m_nPackets = 0;
    if (!m_bEncode || !m_bReady || out == nullptr || in == nullptr) return 0;
    const unsigned samples = length / 2;
    unsigned written = 0;
    for (unsigned done = 0; done < samples; done += kAmrWbFrameSamples) {
        // The zeros are the padding of a short last frame: with 350 samples the second block holds
        // 30 samples and 290 zeros.
        int16_t block[kAmrWbFrameSamples] = {};
        const unsigned k = std::min(kAmrWbFrameSamples, samples - done);
        std::memcpy(block, in + 2u * done, 2u * k);
        // The encoder gets no output size, so it writes to this oversized block first and the
        // frame is copied only once its length is known to fit.
        unsigned char coded[2 * kMaxFrameBytes];
        const int n = E_IF_encode(m_spState.get(), m_nMode, block, coded, m_bDtx ? 1 : 0);
        // Frames already written are still returned. The encoder has advanced past the one dropped
        // here. Since written never exceeds room, the subtraction cannot wrap.
        if (n <= 0 || static_cast<unsigned>(n) > room - written) break;
        std::memcpy(out + written, coded, static_cast<unsigned>(n));
        written += static_cast<unsigned>(n);
        // Stops while another frame could still be added without passing INT_MAX, the limit of the
        // return value.
        if (written > static_cast<unsigned>(INT_MAX) - sizeof(coded)) break;
    }
    if (written > 0) {
        m_nPackets = 1;
        m_aPacketBytes[0] = static_cast<uint16_t>(std::min<unsigned>(written, UINT16_MAX));
    }
    return static_cast<int>(written);
}

// Decodes frame by frame until the payload ends, the room is short of a full PCM frame or a frame
// is unusable. What was decoded before that point is returned, so a damaged tail does not lose the
// frames ahead of it.
int amrwb_codec::Decode(unsigned char* out, unsigned room, const unsigned char* in, unsigned length) {
    if (m_bEncode || !m_bReady || out == nullptr || in == nullptr) return 0;
    unsigned written = 0;
    unsigned pos = 0;
    while (pos < length && room - written >= kPcmFrameBytes &&
           written <= static_cast<unsigned>(INT_MAX) - kPcmFrameBytes) {
        const unsigned size = StorageFrameBytes(in[pos]);
        // Checked before the copy, so it never reads past the payload. The copy also relies on
        // kMaxFrameBytes being at least 61, the largest size in the table.
        if (size == 0 || size > length - pos) break;
        // The decoder reads a fixed number of bytes per frame type: give it a full-size copy.
        unsigned char frame[kMaxFrameBytes] = {};
        std::memcpy(frame, in + pos, size);
        int16_t pcm[kAmrWbFrameSamples];
        D_IF_decode(m_spState.get(), frame, pcm, _good_frame);
        std::memcpy(out + written, pcm, kPcmFrameBytes);
        written += kPcmFrameBytes;
        pos += size;
    }
    return static_cast<int>(written);
}

int amrwb_codec::Conceal(unsigned char* out, unsigned room, const unsigned char*, unsigned) {
    if (m_bEncode || !m_bReady || out == nullptr || room < kPcmFrameBytes) return 0;
    // Only the ToC byte is set, to 14 << 3 | 0x04 = 0x74; the rest stays zero because the decoder
    // still receives a full-size frame.
    unsigned char frame[kMaxFrameBytes] = {};
    // A SPEECH_LOST frame: the decoder's bad-frame handling (3GPP TS 26.191) substitutes it.
    frame[0] = static_cast<unsigned char>(kAmrWbSpeechLost << 3 | 0x04);
    int16_t pcm[kAmrWbFrameSamples];
    // This runs on the same state as Decode and advances it, so a lost frame has to be concealed
    // at its place in the stream, before the next one is decoded.
    D_IF_decode(m_spState.get(), frame, pcm, _good_frame);
    std::memcpy(out, pcm, kPcmFrameBytes);
    return static_cast<int>(kPcmFrameBytes);
}

// ---------------------------------------------------------------------------------------------
// Opus

namespace {

// Both directions allocate a block of this size. The encoder needs less: its longest packet is 60
// ms, or 2880 samples at 48 kHz.
constexpr unsigned kOpusMaxSamples = 5760;  // 120 ms at 48 kHz: the longest packet

OpusEncoder* opus_enc(const std::shared_ptr<void>& sp) { return static_cast<OpusEncoder*>(sp.get()); }
OpusDecoder* opus_dec(const std::shared_ptr<void>& sp) { return static_cast<OpusDecoder*>(sp.get()); }

// A decoder uses only the sample rate, so the remaining settings are checked for an encoder alone.
bool check_opus(const t_opus_settings& s, bool encode) {
    if (s.v_SampleRate != 8000 && s.v_SampleRate != 16000 && s.v_SampleRate != 48000) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "opus_codec", "sample rate %u invalid (8000, 16000 or 48000)", s.v_SampleRate);
        return false;
    }
    if (!encode) return true;
    if (s.v_FrameMs != 10 && s.v_FrameMs != 20 && s.v_FrameMs != 40 && s.v_FrameMs != 60) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "opus_codec", "frame duration %u ms invalid (10, 20, 40 or 60)", s.v_FrameMs);
        return false;
    }
    if (s.v_BitRate != 0 && (s.v_BitRate < 6000 || s.v_BitRate > 510000)) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "opus_codec", "bit rate %d invalid (6000 to 510000, 0 automatic)", s.v_BitRate);
        return false;
    }
    // -1 is accepted and means that the constructor leaves the library's own complexity in place.
    if (s.v_Complexity < -1 || s.v_Complexity > 10) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "opus_codec", "complexity %d invalid (0 to 10)", s.v_Complexity);
        return false;
    }
    if (s.v_PacketLossPercent > 100) {
        QV_LOG_AS(QV_LOG_LEVEL_ERROR, "opus_codec", "packet loss %u %% invalid (0 to 100)", s.v_PacketLossPercent);
        return false;
    }
    return true;
}

}  // namespace

opus_codec::opus_codec(bool encode, const t_opus_settings& settings)
    : frame_codec(encode), m_stSettings(settings) {
    m_nSampleRate = settings.v_SampleRate;
    if (!check_opus(settings, encode)) return;
    // Samples in one packet: at 16 kHz and 20 ms, 16 * 20 = 320. Encode collects this many before
    // it codes. The accepted rates are multiples of 1000, so the division loses nothing.
    m_nPacketSamples = settings.v_SampleRate / 1000u * settings.v_FrameMs;
    int err = OPUS_OK;
    if (encode) {
        OpusEncoder* e = opus_encoder_create(static_cast<opus_int32>(settings.v_SampleRate), 1,
                                             OPUS_APPLICATION_VOIP, &err);
        if (e == nullptr || err != OPUS_OK) {
            QV_LOG_AS(QV_LOG_LEVEL_ERROR, "opus_codec", "opus_encoder_create: %s", opus_strerror(err));
            // The shared_ptr does not own the encoder yet, so this path has to destroy it itself.
            if (e != nullptr) opus_encoder_destroy(e);
            return;
        }
        m_spState = std::shared_ptr<void>(e, [](void* p) { opus_encoder_destroy(static_cast<OpusEncoder*>(p)); });
        opus_encoder_ctl(e, OPUS_SET_BITRATE(settings.v_BitRate == 0 ? OPUS_AUTO : settings.v_BitRate));
        if (settings.v_Complexity >= 0) opus_encoder_ctl(e, OPUS_SET_COMPLEXITY(settings.v_Complexity));
        opus_encoder_ctl(e, OPUS_SET_VBR(settings.v_Vbr ? 1 : 0));
        opus_encoder_ctl(e, OPUS_SET_INBAND_FEC(settings.v_Fec ? 1 : 0));
        opus_encoder_ctl(e, OPUS_SET_DTX(settings.v_Dtx ? 1 : 0));
        opus_encoder_ctl(e, OPUS_SET_PACKET_LOSS_PERC(static_cast<int>(settings.v_PacketLossPercent)));
        // Holds the samples of an unfinished packet between calls, and also gives opus_encode its
        // aligned input.
        m_upPending.reset(new int16_t[kOpusMaxSamples]);
    } else {
        OpusDecoder* d = opus_decoder_create(static_cast<opus_int32>(settings.v_SampleRate), 1, &err);
        if (d == nullptr || err != OPUS_OK) {
            QV_LOG_AS(QV_LOG_LEVEL_ERROR, "opus_codec", "opus_decoder_create: %s", opus_strerror(err));
            if (d != nullptr) opus_decoder_destroy(d);
            return;
        }
        m_spState = std::shared_ptr<void>(d, [](void* p) { opus_decoder_destroy(static_cast<OpusDecoder*>(p)); });
        m_upPending.reset(new int16_t[kOpusMaxSamples]);  // the decoder's aligned output block
    }
    m_bReady = true;
}

// Counts the packets this call can complete, including samples already held. With 320 per packet,
// 100 held and 640 new bytes, (100 + 320) / 320 = 1 packet, and 100 samples stay held. The result
// is 0 when no packet fills up.
uint64_t opus_codec::EncodedRoom(uint64_t length) const {
    const uint64_t packets = (m_nPending + length / 2) / m_nPacketSamples;
    return std::min<uint64_t>(packets, kMaxPackets) * kMaxPacketBytes;
}

// Works out the duration from the packet itself without decoding it or touching the decoder state.
// An invalid packet gives a negative count, reported as 0 bytes.
uint64_t opus_codec::DecodedBytes(const unsigned char* in, unsigned length) const {
    if (in == nullptr || length == 0 || length > INT_MAX) return 0;
    const int n = opus_packet_get_nb_samples(in, static_cast<opus_int32>(length),
                                             static_cast<opus_int32>(m_nSampleRate));
    return n > 0 ? 2u * static_cast<uint64_t>(n) : 0u;
}

// Collects PCM until a packet is full, codes it and repeats, so a call may yield no packet or
// several. The packets lie back to back in the output, and m_aPacketBytes holds the length of
// each, which is needed to separate them.
int opus_codec::Encode(unsigned char* out, unsigned room, const unsigned char* in, unsigned length) {
    m_nPackets = 0;
    m_bWaiting = false;
    if (!m_bEncode || !m_bReady || out == nullptr || in == nullptr) return 0;
    const unsigned samples = length / 2;
    unsigned written = 0;
    unsigned done = 0;
    while (done < samples) {
        const unsigned k = std::min(m_nPacketSamples - m_nPending, samples - done);
        std::memcpy(m_upPending.get() + m_nPending, in + 2u * done, 2u * k);
        m_nPending += k;
        done += k;
        // The input ran out before the packet was full: the samples stay in m_upPending for the
        // next call.
        if (m_nPending < m_nPacketSamples) break;
        // Cleared before coding, so a packet that is refused or fails is dropped and the next call
        // starts an empty one. The break in those cases also discards the rest of this input.
        m_nPending = 0;
        // Bounds the packet by the remaining room as well as by kMaxPacketBytes, so opus_encode
        // cannot write past the output.
        const unsigned limit = std::min(kMaxPacketBytes, room - written);
        if (m_nPackets == kMaxPackets || limit < 2) {
            QV_CODEC_REFUSE("opus_codec", "no room for packet %u of %u PCM bytes", m_nPackets + 1, length);
            break;
        }
        const int n = opus_encode(opus_enc(m_spState), m_upPending.get(), static_cast<int>(m_nPacketSamples),
                                  out + written, static_cast<opus_int32>(limit));
        if (n < 0) {
            QV_CODEC_REFUSE("opus_codec", "opus_encode: %s", opus_strerror(n));
            break;
        }
        // With DTX a packet of one or two bytes says "nothing to send": it is not sent.
        if (m_stSettings.v_Dtx && n <= 2) continue;
        m_aPacketBytes[m_nPackets++] = static_cast<uint16_t>(n);
        written += static_cast<unsigned>(n);
    }
    // Qualifies a result of 0: it is set if samples are held for a later packet or, with DTX on,
    // if the call brought any samples. For example, 160 samples towards a 320-sample packet return
    // 0 with the flag set.
    m_bWaiting = written == 0 && (m_nPending > 0 || (m_stSettings.v_Dtx && samples > 0));
    return static_cast<int>(written);
}

int opus_codec::Decode(unsigned char* out, unsigned room, const unsigned char* in, unsigned length) {
    if (m_bEncode || !m_bReady || out == nullptr || in == nullptr || length == 0 || length > INT_MAX) return 0;
    // The limit is in samples, so the room is halved, and it is capped at the size of the block.
    // opus_decode returns an error if the packet is longer than the limit.
    const int n = opus_decode(opus_dec(m_spState), in, static_cast<opus_int32>(length), m_upPending.get(),
                              static_cast<int>(std::min<unsigned>(room / 2, kOpusMaxSamples)), 0);
    if (n <= 0) {
        QV_CODEC_REFUSE("opus_codec", "opus_decode of %u bytes: %s", length, opus_strerror(n));
        return 0;
    }
    std::memcpy(out, m_upPending.get(), 2u * static_cast<unsigned>(n));
    // Keeps the length of this packet for later concealment, capped at 60 ms. At 48 kHz a 120 ms
    // packet has 5760 samples; the cap of 48 * 60 = 2880 leaves 5760 bytes.
    m_nConcealBytes = 2u * static_cast<unsigned>(std::min(n, static_cast<int>(m_nSampleRate / 1000u * 60u)));
    return 2 * n;
}

// Rebuilds a lost packet in two attempts: first from the error correction data that the following
// packet may carry, then by the decoder's own concealment. Both advance the decoder state, so this
// must run before the following packet is decoded. That packet still has to go through Decode
// afterwards for its own audio.
int opus_codec::Conceal(unsigned char* out, unsigned room, const unsigned char* next, unsigned nextLength) {
    if (m_bEncode || !m_bReady || out == nullptr || room < ConcealBytes()) return 0;
    const int samples = static_cast<int>(ConcealBytes() / 2);
    // Starts as a failure, so that without a usable following packet the plain concealment below
    // runs.
    int n = -1;
    if (next != nullptr && nextLength > 0 && nextLength <= kMaxPacketBytes * 6u)
        n = opus_decode(opus_dec(m_spState), next, static_cast<opus_int32>(nextLength), m_upPending.get(), samples, 1);
    // A null packet asks the decoder to extrapolate from what it decoded before. This also covers
    // a first attempt that failed or returned a different number of samples.
    if (n != samples) n = opus_decode(opus_dec(m_spState), nullptr, 0, m_upPending.get(), samples, 0);
    if (n != samples) {
        // opus_strerror explains negative codes only, so a wrong but non-negative sample count is
        // reported as an internal error.
        QV_CODEC_REFUSE("opus_codec", "concealment: %s", opus_strerror(n < 0 ? n : OPUS_INTERNAL_ERROR));
        return 0;
    }
    std::memcpy(out, m_upPending.get(), 2u * static_cast<unsigned>(n));
    return 2 * n;
}

}  // namespace acodec
}  // namespace qv
