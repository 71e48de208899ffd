// SPDX-License-Identifier: MIT
// The codec layer: G.711, G.726 and G.722 (spandsp), AMR-NB 12.2 kbit/s (opencore-amrnb),
// AMR-WB (vo-amrwbenc encodes, opencore-amrwb decodes) and Opus (libopus).
//
// Threads: a codec object has no lock and keeps coder state between calls (G.726 ADPCM state,
// AMR encoder and decoder state), so one object is used by one thread at a time. The encoder
// and decoder components call their codecs only from their own strand. Different objects may
// be used on different threads at once.
//
// Buffers: no call reads past the `count`/`length` bytes or samples it is given or writes past
// the room stated for it below. Input and output pointers need no particular alignment.
#pragma once

#include <qv/media/qv_export.h>

#include <cstdint>
#include <memory>

namespace qv {
namespace acodec {

// G.711 companding law: 0 is A-law (ITU-T G.711 table 1, even bits inverted), 1 is mu-law
// (table 2). Silence codes to 0xD5 in A-law and 0xFF in mu-law.
enum e_g711_format : int {
    G711_FORMAT_ALAW = 0,
    G711_FORMAT_ULAW = 1,
};

// Base of the sample codecs. Encode and Decode return the amount written; 0 means nothing was
// produced (no input, or the codec could not be set up).
class QV_MEDIA_API codec_base {
public:
    virtual ~codec_base() = default;
    virtual int Encode(unsigned char* out, const unsigned char* in, unsigned count) = 0;
    virtual int Decode(unsigned char* out, const unsigned char* in, unsigned count) = 0;

    // False when the coder state could not be created (logged once at construction); every
    // call then returns 0.
    bool IsReady() const { return m_bReady; }
    // True for a codec whose counts are 16-bit samples (G.726), false where they are bytes.
    bool CountsSamples() const { return m_bCountsSamples; }

    // Loss concealment (spandsp plc) for a decoding codec: once enabled, Decode keeps the
    // history of what it decoded, and Conceal writes `samples` 16-bit samples (2 x samples
    // bytes) that continue it: the last pitch period repeated, fading to silence over 50 ms of
    // successive losses. The first frame decoded after a loss is blended with the concealment.
    // Returns false (logged) when the concealer could not be made.
    bool EnableConcealment();
    // Returns the bytes written; 0 when concealment is not enabled or `samples` is 0.
    int Conceal(unsigned char* out, unsigned samples);

protected:
    // Decode's hook: the decoded block goes through the concealer's history when one is enabled.
    void ConcealerReceived(int16_t* block, unsigned samples);

    bool m_bReady = false;
    bool m_bCountsSamples = false;
    std::shared_ptr<void> m_spPlc;  // the concealer (spandsp plc) when enabled
};

// G.711, stateless.
//  Encode: `count` is the PCM length in bytes (an odd last byte is ignored); writes count / 2
//          code bytes, returns that number.
//  Decode: `count` code bytes; writes 2 x count bytes of PCM, returns that number of bytes.
class QV_MEDIA_API g711_codec : public codec_base {
public:
    explicit g711_codec(e_g711_format format);
    int Encode(unsigned char* out, const unsigned char* in, unsigned count) override;
    int Decode(unsigned char* out, const unsigned char* in, unsigned count) override;

    e_g711_format GetFormat() const { return m_eFormat; }

private:
    e_g711_format m_eFormat;
    std::shared_ptr<void> m_spState;  // spandsp g711 state, released with g711_free
};

// G.726 ADPCM. The constructor takes the bit rate in bit/s: 16000, 24000, 32000 or 40000 (2, 3,
// 4 or 5 bits per code word); any other value logs a line and uses 32000. Code words are packed
// as RTP carries G726-16/24/32/40: the first code word in the least significant bits of the
// first byte. Encoder and decoder keep separate ADPCM state across calls, so a stream of frames
// codes as one signal; bits of a code word that do not fill a byte wait for the next call.
//  Encode: `count` 16-bit samples; writes at most `count` bytes (exactly
//          (pending bits + count x bits) / 8), returns the number of bytes.
//  Decode: `count` code bytes; writes at most MaxDecodedSamples(count) 16-bit samples (that is
//          2 x MaxDecodedSamples(count) bytes), returns the number of samples.
class QV_MEDIA_API g726_codec : public codec_base {
public:
    explicit g726_codec(unsigned bitRate);
    int Encode(unsigned char* out, const unsigned char* in, unsigned count) override;
    int Decode(unsigned char* out, const unsigned char* in, unsigned count) override;

    unsigned GetBitRate() const { return m_nBitRate; }
    unsigned GetBitsPerCode() const { return m_nBitRate / 8000; }
    // The most samples that `count` code bytes can decode to, pending bits included.
    uint64_t MaxDecodedSamples(uint64_t count) const;

private:
    unsigned m_nBitRate;
    std::shared_ptr<void> m_spEncState;  // spandsp g726 state, released with g726_free
    std::shared_ptr<void> m_spDecState;  // spandsp g726 state, released with g726_free
};

// AMR-NB at 12.2 kbit/s in the octet-aligned storage format of RFC 4867 section 5: each frame
// is one ToC byte (frame type in bits 6..3, quality in bit 2) followed by the frame's speech
// bytes, as .amr files hold them after their "#!AMR\n" magic line.
// The constructor takes the direction (true encodes, false decodes) and the DTX switch for the
// encoder (0 off; otherwise silence is sent as SID and NO_DATA frames).
//  Encode(out, room, in, length): codes every whole 160 samples (320 bytes) of `length` PCM bytes;
//          a trailing part is zero-padded into one last frame (an odd last byte is ignored).
//          Writes whole frames only, stopping at the first that does not fit into `room`.
//          Returns the bytes written.
//  Decode(out, room, in, length): reads each frame's size from its ToC byte and decodes it,
//          speech, SID and NO_DATA alike, to 320 bytes of PCM; stops at a truncated frame, at a
//          frame type that AMR-NB does not define (9 to 14) or when `room` has no space for
//          another 320 bytes. Never reads past `length`. Returns the bytes written.
// Calls in the direction the object was not made for return 0.
class QV_MEDIA_API amr_codec {
public:
    static constexpr unsigned kPcmFrameBytes = 320;  // 160 samples, 20 ms at 8000 Hz
    static constexpr unsigned kMaxFrameBytes = 32;   // ToC + 31 bytes of a 12.2 kbit/s frame

    amr_codec(bool encode, unsigned char dtx);

    int Encode(unsigned char* out, unsigned room, const unsigned char* in, unsigned length);
    int Decode(unsigned char* out, unsigned room, const unsigned char* in, unsigned length);
    // Decoder: 320 bytes of PCM for one lost frame, from the decoder's bad-frame handling (it
    // repeats and fades the last good parameters). Returns the bytes written (0: no room).
    int Conceal(unsigned char* out, unsigned room);

    bool IsReady() const { return m_spState != nullptr; }
    bool IsEncoder() const { return m_bEncode; }

    // Size of a storage frame (ToC byte included) with this ToC byte; 0 for frame types 9..14.
    static unsigned StorageFrameBytes(unsigned char toc);
    // How many whole, valid frames the payload holds from its start (what Decode decodes when
    // given room for all of them).
    static uint64_t CountFrames(const unsigned char* in, uint64_t length);

private:
    bool m_bEncode;
    std::shared_ptr<void> m_spState;  // opencore encoder or decoder state, released with its exit call
};

// Base of the frame codecs (G.722, AMR-WB, Opus): each object codes in one direction, chosen at
// construction, with settings checked there. A setting the codec does not know is logged and
// leaves the object not ready; every call then returns 0.
//  Encode(out, room, in, length): codes `length` PCM bytes (an odd last byte is ignored), writes
//          at most `room` bytes, returns the bytes written. 0 means nothing was produced; then
//          Waiting() tells whether that is because the samples wait for the rest of a packet.
//  Decode(out, room, in, length): decodes one payload (see each codec), writes at most `room`
//          bytes of PCM, returns the bytes written (0: nothing decodable).
//  Conceal(out, room, next, nextLength): writes ConcealBytes() of PCM that stands in for one lost
//          frame (20 ms; Opus: the duration of the last packet decoded, 20 ms before the first);
//          `next` (may be null) is the payload that follows the lost frame when the receiver
//          already has it (Opus recovers the lost frame from its in-band FEC data). Returns the
//          bytes written, ConcealBytes() when room allows.
class QV_MEDIA_API frame_codec {
public:
    virtual ~frame_codec() = default;
    virtual int Encode(unsigned char* out, unsigned room, const unsigned char* in, unsigned length) = 0;
    virtual int Decode(unsigned char* out, unsigned room, const unsigned char* in, unsigned length) = 0;
    virtual int Conceal(unsigned char* out, unsigned room, const unsigned char* next, unsigned nextLength) = 0;
    // The most bytes Encode writes for `length` PCM bytes.
    virtual uint64_t EncodedRoom(uint64_t length) const = 0;
    // The bytes of PCM that Decode writes for this payload; 0 when it decodes nothing.
    virtual uint64_t DecodedBytes(const unsigned char* in, unsigned length) const = 0;

    bool IsReady() const { return m_bReady; }
    bool IsEncoder() const { return m_bEncode; }
    bool Waiting() const { return m_bWaiting; }
    unsigned SampleRate() const { return m_nSampleRate; }
    // What Conceal writes, in bytes: 20 ms of PCM at the codec's sample rate (Opus: the last
    // packet's duration).
    unsigned ConcealBytes() const { return m_nConcealBytes != 0 ? m_nConcealBytes : m_nSampleRate / 25u; }
    // Encode's packets: how many the last call wrote and their sizes in order (their bytes follow
    // each other in `out`). Sample codecs (G.722) write one.
    static constexpr unsigned kMaxPackets = 64;
    unsigned PacketCount() const { return m_nPackets; }
    unsigned PacketBytes(unsigned i) const { return i < m_nPackets ? m_aPacketBytes[i] : 0u; }

protected:
    explicit frame_codec(bool encode) : m_bEncode(encode) {}
    bool m_bEncode;
    bool m_bReady = false;
    bool m_bWaiting = false;
    unsigned m_nSampleRate = 16000;
    unsigned m_nConcealBytes = 0;  // 0: 20 ms
    unsigned m_nPackets = 0;
    uint16_t m_aPacketBytes[kMaxPackets] = {};
};

// G.722 (spandsp), a sample codec: a byte stream with no framing; any length codes.
// Constructor (encode, bit rate 64000 / 56000 / 48000 bit/s, sample rate 16000 or 8000 Hz).
// At 8000 Hz the PCM is narrowband and codes into the lower band only (spandsp's 8 kHz option).
// At 64 kbit/s one byte holds the code word of two samples at 16 kHz (one sample at 8 kHz), as
// RTP's G722 carries it; at 56 and 48 kbit/s the 7- or 6-bit code words are packed, first code
// word in the least significant bits. The decoder conceals with spandsp's plc.
//  Encode: writes at most EncodedRoom(length) bytes (whole bytes; bits of a packed code word that
//          do not fill a byte wait for the next call). At 16000 Hz samples code in pairs: an odd
//          last sample is ignored.
//  Decode: writes every sample the bytes give, at most `room` bytes.
class QV_MEDIA_API g722_codec : public frame_codec {
public:
    g722_codec(bool encode, unsigned bitRate, unsigned sampleRate);
    int Encode(unsigned char* out, unsigned room, const unsigned char* in, unsigned length) override;
    int Decode(unsigned char* out, unsigned room, const unsigned char* in, unsigned length) override;
    int Conceal(unsigned char* out, unsigned room, const unsigned char* next, unsigned nextLength) override;
    uint64_t EncodedRoom(uint64_t length) const override;
    uint64_t DecodedBytes(const unsigned char* in, unsigned length) const override;
    unsigned GetBitRate() const { return m_nBitRate; }

private:
    unsigned m_nBitRate;
    std::shared_ptr<void> m_spState;  // spandsp encode or decode state
    std::shared_ptr<void> m_spPlc;    // decoder: the concealer (spandsp plc)
};

// AMR-WB in the octet-aligned storage format of RFC 4867 section 5 (as .awb files hold them after
// their "#!AMR-WB\n" magic line): each frame is one ToC byte (FT in bits 6..3, Q in bit 2) and
// its speech bytes. 320 samples of 16 kHz PCM (640 bytes) per 20 ms frame.
// Constructor (encode, bit rate, dtx): the bit rate is one of the nine modes' 6600, 8850, 12650,
// 14250, 15850, 18250, 19850, 23050, 23850 bit/s (the decoder takes any); dtx codes silence as
// SID and NO_DATA frames.
//  Encode: codes every whole 320 samples and zero-pads a trailing part into one last frame;
//          writes whole frames only, stopping at the first that does not fit into `room`.
//  Decode: as AMR-NB's: each frame (speech, SID, NO_DATA, SPEECH_LOST) to 640 bytes; stops at a
//          truncated frame, an FT of 10 to 13 or when `room` holds no 640 more bytes.
//  Conceal: the decoder's own bad-frame handling (a SPEECH_LOST frame).
class QV_MEDIA_API amrwb_codec : public frame_codec {
public:
    static constexpr unsigned kPcmFrameBytes = 640;
    static constexpr unsigned kMaxFrameBytes = 61;  // ToC + 60 bytes of a 23.85 kbit/s frame
    amrwb_codec(bool encode, unsigned bitRate, bool dtx);
    int Encode(unsigned char* out, unsigned room, const unsigned char* in, unsigned length) override;
    int Decode(unsigned char* out, unsigned room, const unsigned char* in, unsigned length) override;
    int Conceal(unsigned char* out, unsigned room, const unsigned char* next, unsigned nextLength) override;
    uint64_t EncodedRoom(uint64_t length) const override;
    uint64_t DecodedBytes(const unsigned char* in, unsigned length) const override;
    int GetMode() const { return m_nMode; }

    // Size of a storage frame (ToC included) with this ToC byte; 0 for frame types 10..13.
    static unsigned StorageFrameBytes(unsigned char toc);
    static uint64_t CountFrames(const unsigned char* in, uint64_t length);

private:
    int m_nMode = 2;
    bool m_bDtx = false;
    std::shared_ptr<void> m_spState;  // vo-amrwbenc or opencore-amrwb state
};

// Opus settings (libopus), checked by opus_codec's constructor.
struct t_opus_settings {
    unsigned v_SampleRate = 16000;  // 8000, 16000 or 48000 Hz, mono
    unsigned v_FrameMs = 20;        // packet duration: 10, 20, 40 or 60 ms
    int v_BitRate = 0;              // bit/s, 6000 to 510000; 0 lets libopus choose
    int v_Complexity = -1;          // 0 to 10; -1 keeps libopus's default
    bool v_Vbr = true;              // false: constant bit rate
    bool v_Fec = false;             // in-band forward error correction
    bool v_Dtx = false;             // discontinuous transmission
    unsigned v_PacketLossPercent = 0;  // expected loss, 0 to 100 (tunes FEC)
};

// Opus, mono, application VOIP. Each packet is one raw Opus packet (RFC 6716), as RTP carries it
// (RFC 7587).
//  Encode: codes every whole packet duration of the samples it has (those kept from the last
//          call first); what is left waits for the next call. Writes the packets one after the
//          other (PacketCount / PacketBytes), each at most 1275 bytes and all within `room`;
//          returns the bytes written (0 with Waiting() when a packet is not yet full).
//  Decode: one packet of any duration up to 120 ms; writes its samples (DecodedBytes).
//  Conceal: libopus's loss concealment for the duration of the last packet decoded, or the lost
//          frame rebuilt from `next`'s in-band FEC data when `next` is a packet that carries it.
class QV_MEDIA_API opus_codec : public frame_codec {
public:
    static constexpr unsigned kMaxPacketBytes = 1275;
    opus_codec(bool encode, const t_opus_settings& settings);
    int Encode(unsigned char* out, unsigned room, const unsigned char* in, unsigned length) override;
    int Decode(unsigned char* out, unsigned room, const unsigned char* in, unsigned length) override;
    int Conceal(unsigned char* out, unsigned room, const unsigned char* next, unsigned nextLength) override;
    uint64_t EncodedRoom(uint64_t length) const override;
    uint64_t DecodedBytes(const unsigned char* in, unsigned length) const override;
    const t_opus_settings& GetSettings() const { return m_stSettings; }

private:
    t_opus_settings m_stSettings;
    unsigned m_nPacketSamples = 320;
    std::shared_ptr<void> m_spState;  // OpusEncoder or OpusDecoder
    std::unique_ptr<int16_t[]> m_upPending;  // encoder: samples of a packet not yet full (60 ms at 48 kHz)
    unsigned m_nPending = 0;
};

}  // namespace acodec
}  // namespace qv
