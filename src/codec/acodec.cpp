// SPDX-License-Identifier: MIT
// The codec layer over spandsp (G.711, G.726) and opencore-amrnb (AMR-NB).
//
// PCM crosses the layer as bytes that need not be aligned for int16_t, so every call moves the
// samples through a small aligned block on the stack; the libraries only ever see those blocks
// (and, for the G.726 encoder, the caller's output bytes).
#include <qv/media/qv_acodec.h>

#include "codec/amr_storage.h"
#include <qv/media/qv_platform.h>

extern "C" {
#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/g711.h>
#include <spandsp/g726.h>
}
#include "codec/plc_concealer.h"
#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace qv {
namespace acodec {

namespace {

constexpr unsigned kBlockSamples = 160;

// Buffers the library and the host allocate hold samples at even addresses; only those are
// handed to spandsp as they are, anything else goes through an aligned copy.
bool is_sample_aligned(const void* p) { return reinterpret_cast<uintptr_t>(p) % alignof(int16_t) == 0; }

g711_state_t* g711(const std::shared_ptr<void>& sp) { return static_cast<g711_state_t*>(sp.get()); }
g726_state_t* g726(const std::shared_ptr<void>& sp) { return static_cast<g726_state_t*>(sp.get()); }

std::shared_ptr<void> make_g726_state(unsigned bitRate) {
    g726_state_t* s = g726_init(nullptr, static_cast<int>(bitRate), G726_ENCODING_LINEAR,
                                G726_PACKING_RIGHT);
    if (s == nullptr) return nullptr;
    return std::shared_ptr<void>(s, [](void* p) { g726_free(static_cast<g726_state_t*>(p)); });
}

unsigned checked_g726_rate(unsigned bitRate) {
    switch (bitRate) {
    case 16000:
    case 24000:
    case 32000:
    case 40000:
        return bitRate;
    default:
        QV_LOG_AS(QV_LOG_LEVEL_WARN, "g726_codec", "bit rate %u invalid, using 32000", bitRate);
        return 32000;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Concealment of the sample codecs

bool codec_base::EnableConcealment() {
    if (m_spPlc != nullptr) return true;
    m_spPlc = plc_concealer::Make();
    if (m_spPlc == nullptr) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "plc_init failed");
        return false;
    }
    return true;
}

void codec_base::ConcealerReceived(int16_t* block, unsigned samples) {
    if (m_spPlc != nullptr) static_cast<plc_concealer*>(m_spPlc.get())->Received(block, samples);
}

int codec_base::Conceal(unsigned char* out, unsigned samples) {
    if (m_spPlc == nullptr || out == nullptr || samples == 0 || samples > INT_MAX / 2) return 0;
    int16_t block[kBlockSamples];
    unsigned done = 0;
    while (done < samples) {
        const unsigned k = std::min(kBlockSamples, samples - done);
        static_cast<plc_concealer*>(m_spPlc.get())->Fill(block, k);
        std::memcpy(out + 2u * done, block, 2u * k);
        done += k;
    }
    return static_cast<int>(2u * samples);
}

// ---------------------------------------------------------------------------------------------
// G.711

g711_codec::g711_codec(e_g711_format format)
    : m_eFormat(format == G711_FORMAT_ULAW ? G711_FORMAT_ULAW : G711_FORMAT_ALAW) {
    if (format != G711_FORMAT_ALAW && format != G711_FORMAT_ULAW)
        QV_LOG(QV_LOG_LEVEL_WARN, "format %d invalid, using A-law", static_cast<int>(format));
    g711_state_t* s = g711_init(nullptr, m_eFormat == G711_FORMAT_ULAW ? G711_ULAW : G711_ALAW);
    if (s == nullptr) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "g711_init failed");
        return;
    }
    m_spState = std::shared_ptr<void>(s, [](void* p) { g711_free(static_cast<g711_state_t*>(p)); });
    m_bReady = true;
}

int g711_codec::Encode(unsigned char* out, const unsigned char* in, unsigned count) {
    if (!m_bReady || out == nullptr || in == nullptr) return 0;
    const unsigned samples = count / 2;
    if (samples == 0) return 0;
    if (is_sample_aligned(in)) {
        // The common case (pooled and heap buffers): spandsp reads the samples where they are.
        g711_encode(g711(m_spState), out, reinterpret_cast<const int16_t*>(in), static_cast<int>(samples));
        return static_cast<int>(samples);
    }
    int16_t block[kBlockSamples];
    unsigned done = 0;
    while (done < samples) {
        const unsigned k = std::min(kBlockSamples, samples - done);
        std::memcpy(block, in + 2u * done, 2u * k);
        g711_encode(g711(m_spState), out + done, block, static_cast<int>(k));
        done += k;
    }
    return static_cast<int>(samples);
}

int g711_codec::Decode(unsigned char* out, const unsigned char* in, unsigned count) {
    if (!m_bReady || out == nullptr || in == nullptr) return 0;
    if (count > INT_MAX / 2) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "input of %u bytes too large", count);
        return 0;
    }
    if (count == 0) return 0;
    if (is_sample_aligned(out)) {
        // Decoded where the samples go; the concealer's history takes them from there.
        int16_t* pcm = reinterpret_cast<int16_t*>(out);
        g711_decode(g711(m_spState), pcm, in, static_cast<int>(count));
        ConcealerReceived(pcm, count);
        return static_cast<int>(2u * count);
    }
    int16_t block[kBlockSamples];
    unsigned done = 0;
    while (done < count) {
        const unsigned k = std::min(kBlockSamples, count - done);
        g711_decode(g711(m_spState), block, in + done, static_cast<int>(k));
        ConcealerReceived(block, k);
        std::memcpy(out + 2u * done, block, 2u * k);
        done += k;
    }
    return static_cast<int>(2u * count);
}

// ---------------------------------------------------------------------------------------------
// G.726

g726_codec::g726_codec(unsigned bitRate) : m_nBitRate(checked_g726_rate(bitRate)) {
    m_bCountsSamples = true;
    m_spEncState = make_g726_state(m_nBitRate);
    m_spDecState = make_g726_state(m_nBitRate);
    if (m_spEncState == nullptr || m_spDecState == nullptr) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "g726_init failed for %u bit/s", m_nBitRate);
        return;
    }
    m_bReady = true;
}

uint64_t g726_codec::MaxDecodedSamples(uint64_t count) const {
    const uint64_t bits = GetBitsPerCode();
    // Fewer than `bits` bits may be pending from the previous call.
    return (8u * count + bits - 1u) / bits;
}

int g726_codec::Encode(unsigned char* out, const unsigned char* in, unsigned count) {
    if (!m_bReady || out == nullptr || in == nullptr) return 0;
    if (count > INT_MAX) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "input of %u samples too large", count);
        return 0;
    }
    int16_t block[kBlockSamples];
    unsigned done = 0;
    unsigned written = 0;
    while (done < count) {
        const unsigned k = std::min(kBlockSamples, count - done);
        std::memcpy(block, in + 2u * done, 2u * k);
        // At most k bytes: (pending < 8 bits + k x at most 5 bits) / 8 <= k for every k >= 1.
        written += static_cast<unsigned>(
            g726_encode(g726(m_spEncState), out + written, block, static_cast<int>(k)));
        done += k;
    }
    return static_cast<int>(written);
}

int g726_codec::Decode(unsigned char* out, const unsigned char* in, unsigned count) {
    if (!m_bReady || out == nullptr || in == nullptr) return 0;
    if (MaxDecodedSamples(count) > INT_MAX / 2) {
        QV_LOG(QV_LOG_LEVEL_ERROR, "input of %u bytes too large", count);
        return 0;
    }
    constexpr unsigned kChunkBytes = 40;
    int16_t block[4 * kChunkBytes];  // 40 bytes decode to at most 160 samples (2 bits a code)
    unsigned done = 0;
    unsigned samples = 0;
    while (done < count) {
        const unsigned k = std::min(kChunkBytes, count - done);
        const int got = g726_decode(g726(m_spDecState), block, in + done, static_cast<int>(k));
        if (got > 0) {
            ConcealerReceived(block, static_cast<unsigned>(got));
            std::memcpy(out + 2u * samples, block, 2u * static_cast<unsigned>(got));
            samples += static_cast<unsigned>(got);
        }
        done += k;
    }
    return static_cast<int>(samples);
}

// ---------------------------------------------------------------------------------------------
// AMR-NB

amr_codec::amr_codec(bool encode, unsigned char dtx) : m_bEncode(encode) {
    if (encode) {
        void* s = Encoder_Interface_init(dtx != 0 ? 1 : 0);
        if (s != nullptr) m_spState = std::shared_ptr<void>(s, Encoder_Interface_exit);
    } else {
        void* s = Decoder_Interface_init();
        if (s != nullptr) m_spState = std::shared_ptr<void>(s, Decoder_Interface_exit);
    }
    if (m_spState == nullptr)
        QV_LOG(QV_LOG_LEVEL_ERROR, "%s_Interface_init failed", encode ? "Encoder" : "Decoder");
}

unsigned amr_codec::StorageFrameBytes(unsigned char toc) {
    // ToC byte plus speech bytes per frame type (3GPP TS 26.101); 8 is SID, 15 NO_DATA.
    static const unsigned char kBytes[16] = {13, 14, 16, 18, 20, 21, 27, 32,
                                             6,  0,  0,  0,  0,  0,  0,  1};
    return kBytes[(toc >> 3) & 0x0F];
}

uint64_t amr_codec::CountFrames(const unsigned char* in, uint64_t length) {
    return detail::count_storage_frames(in, length, &amr_codec::StorageFrameBytes);
}

int amr_codec::Encode(unsigned char* out, unsigned room, const unsigned char* in, unsigned length) {
    if (!m_bEncode || m_spState == nullptr || out == nullptr || in == nullptr) return 0;
    const unsigned samples = length / 2;
    unsigned written = 0;
    for (unsigned done = 0; done < samples; done += kBlockSamples) {
        // opencore writes into the PCM it is given, so it codes a private copy; the copy also
        // zero-pads a trailing part of a frame.
        int16_t block[kBlockSamples] = {};
        const unsigned k = std::min(kBlockSamples, samples - done);
        std::memcpy(block, in + 2u * done, 2u * k);
        unsigned char coded[2 * kMaxFrameBytes];
        const int n = Encoder_Interface_Encode(m_spState.get(), MR122, block, coded, 0);
        if (n <= 0 || static_cast<unsigned>(n) > room - written) break;
        std::memcpy(out + written, coded, static_cast<unsigned>(n));
        written += static_cast<unsigned>(n);
        if (written > static_cast<unsigned>(INT_MAX) - sizeof(coded)) break;
    }
    return static_cast<int>(written);
}

int amr_codec::Conceal(unsigned char* out, unsigned room) {
    if (m_bEncode || m_spState == nullptr || out == nullptr || room < kPcmFrameBytes) return 0;
    // A frame flagged bad: the decoder substitutes and mutes from the last good frame's
    // parameters (3GPP TS 26.091) whatever the bytes say.
    unsigned char frame[kMaxFrameBytes] = {};
    frame[0] = 0x3C;  // 12.2 kbit/s, the mode the encoder codes
    int16_t pcm[kBlockSamples];
    Decoder_Interface_Decode(m_spState.get(), frame, pcm, 1);
    std::memcpy(out, pcm, kPcmFrameBytes);
    return static_cast<int>(kPcmFrameBytes);
}

int amr_codec::Decode(unsigned char* out, unsigned room, const unsigned char* in, unsigned length) {
    if (m_bEncode || m_spState == nullptr || out == nullptr || in == nullptr) return 0;
    unsigned written = 0;
    unsigned pos = 0;
    while (pos < length && room - written >= kPcmFrameBytes &&
           written <= static_cast<unsigned>(INT_MAX) - kPcmFrameBytes) {
        const unsigned size = StorageFrameBytes(in[pos]);
        if (size == 0 || size > length - pos) break;
        // The decoder reads a fixed number of bytes per frame type: give it a full-size copy.
        unsigned char frame[kMaxFrameBytes] = {};
        std::memcpy(frame, in + pos, size);
        int16_t pcm[kBlockSamples];
        Decoder_Interface_Decode(m_spState.get(), frame, pcm, 0);
        std::memcpy(out + written, pcm, kPcmFrameBytes);
        written += kPcmFrameBytes;
        pos += size;
    }
    return static_cast<int>(written);
}

}  // namespace acodec
}  // namespace qv
