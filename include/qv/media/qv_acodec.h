// The codec layer: G.711 and G.726 (spandsp) and AMR-NB 12.2 kbit/s (opencore-amrnb).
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

protected:
    bool m_bReady = false;
    bool m_bCountsSamples = false;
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

}  // namespace acodec
}  // namespace qv
