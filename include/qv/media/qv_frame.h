// SPDX-License-Identifier: MIT
// Frames and parameter records shared by every component.
//
// Threads: frames, records and parameter objects have no locks. They cross threads (host,
// executor, PortAudio callback) only by shared pointer: a producer fills a frame completely
// before it hands the pointer on, and afterwards everyone only reads it, with one exception: a
// codec component takes over the input frame's metadata record for its output frame and
// overwrites its format fields on the executor thread. A parameter object is read by its
// component on every frame; the host must not change it while a component may be using it
// (the capture parameters' mask and map are the exception, see qv_audio_param.h).
#pragma once

#include <qv/media/qv_export.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace qv {
namespace osal {
class qv_executor;
}

namespace asio {

// A byte buffer: m_nLength valid bytes at the start of m_nSize allocated bytes.
//
// Wrapping a buffer the host already has, without copying it: point m_spBuffer into the host's
// storage with the aliasing constructor of std::shared_ptr, which shares the ownership of the
// storage's owner, so the bytes live as long as any frame (or posted handler) holds them:
//
//     auto picture = std::make_shared<std::vector<unsigned char>>(width * height * 3 / 2);
//     auto payload = std::make_shared<qv::asio::qv_frame>();
//     payload->m_spBuffer = std::shared_ptr<unsigned char>(picture, picture->data());
//     payload->m_nLength = payload->m_nSize = static_cast<uint32_t>(picture->size());
//     auto frame = std::make_shared<qv::media::qv_media_frame>();
//     frame->m_spFrame = payload;
//     frame->m_spInfo = std::make_shared<qv::media::t_media_frame_info>();
//
// For storage the host frees itself (a video driver's buffer), pass a deleter that hands it back
// instead: std::shared_ptr<unsigned char>(data, [](unsigned char* p) { release_to_driver(p); }).
// Resize replaces a wrapped buffer with a new array of the library's own.
class QV_MEDIA_API qv_frame {
public:
    qv_frame() = default;
    virtual ~qv_frame() = default;

    // Allocates a new array of n bytes (contents not initialised), makes m_spBuffer its only
    // owner, sets m_nLength 0 and m_nSize n. The previous array goes when its last owner does.
    void Resize(unsigned n);

    std::shared_ptr<unsigned char> m_spBuffer;  // released with array delete
    uint32_t m_nLength = 0;                     // valid bytes
    uint32_t m_nSize = 0;                       // allocated bytes
};

// Parameter bases. The callable slots belong to the platform's other stream types; the media
// library never calls them.
class QV_MEDIA_API qv_asio_simple_param_base {
public:
    explicit qv_asio_simple_param_base(std::shared_ptr<osal::qv_executor> spExecutor)
        : m_spExecutor(std::move(spExecutor)) {}
    virtual ~qv_asio_simple_param_base() = default;

    std::shared_ptr<osal::qv_executor> m_spExecutor;  // where the component runs its work
    void* m_pUser = nullptr;  // host context, passed back as the last argument of every callback
    std::function<void()> m_fnSimple0;
    std::function<void()> m_fnSimple1;
    std::function<void()> m_fnSimple2;
};

class QV_MEDIA_API qv_asio_param_base : public qv_asio_simple_param_base {
public:
    explicit qv_asio_param_base(std::shared_ptr<osal::qv_executor> spExecutor)
        : qv_asio_simple_param_base(std::move(spExecutor)) {}

    std::function<void()> m_fnParam0;
    std::function<void()> m_fnParam1;
    std::function<void()> m_fnParam2;
    std::function<void()> m_fnParam3;
};

// Base of every component parameter class.
class QV_MEDIA_API qv_asio_media_mgr_param : public qv_asio_param_base {
public:
    explicit qv_asio_media_mgr_param(std::shared_ptr<osal::qv_executor> spExecutor)
        : qv_asio_param_base(std::move(spExecutor)) {}
};

}  // namespace asio

namespace media {

using qv::asio::qv_asio_media_mgr_param;
using qv::asio::qv_asio_param_base;
using qv::asio::qv_asio_simple_param_base;
using qv::asio::qv_frame;
using qv::osal::qv_executor;

// Audio payload formats. The enumeration has a fixed 32-bit type so that any value a host or a
// peer puts into a record is representable; values other than these are rejected where a codec
// is chosen.
enum e_audio_frame_format : uint32_t {
    AUDIO_FRAME_FORMAT_AMR = 1,
    AUDIO_FRAME_FORMAT_G711_LAW0 = 2,  // G.711 A-law
    AUDIO_FRAME_FORMAT_G711_LAW1 = 3,  // G.711 mu-law
    AUDIO_FRAME_FORMAT_G726 = 4,
    AUDIO_FRAME_FORMAT_PCM = 6,  // signed 16-bit native-endian samples
    AUDIO_FRAME_FORMAT_G722 = 7,   // G.722 (docs/formats.md)
    AUDIO_FRAME_FORMAT_OPUS = 8,   // one raw Opus packet per frame
    AUDIO_FRAME_FORMAT_AMRWB = 9,  // AMR-WB storage frames (RFC 4867)
};

enum e_media_frame_command : uint32_t {
    MEDIA_FRAME_COMMAND_DATA = 1,     // an ordinary frame carrying data
    MEDIA_FRAME_COMMAND_DRAINED = 2,  // no payload: the playback buffer has run empty
    // No payload: the audio stream ended without being asked to (device lost or failed);
    // v_FormatParam[0] holds the reason (e_audio_device_error, qv_audio_hw.h).
    MEDIA_FRAME_COMMAND_DEVICE_ERROR = 3,
    // To a decoder: one frame was lost. The decoder outputs 20 ms of concealment instead. The
    // payload may be empty, or hold the frame that follows the lost one when it has already
    // arrived (Opus then rebuilds the lost frame from its in-band FEC data); that frame is still
    // written afterwards as an ordinary frame.
    MEDIA_FRAME_COMMAND_LOST = 4,
};

// Frame metadata. Natural alignment, 80 bytes; a record may be shared by several frames.
struct t_media_frame_info {
    uint32_t v_Size = 80;             // size of the record
    uint64_t v_TimeStamp = 0;         // microseconds
    uint32_t v_Width = 1280;          // pixels (0 for audio)
    uint32_t v_Height = 720;          // pixels (0 for audio)
    uint32_t v_Sequence = 0;          // capture counter / video frame counter
    uint32_t v_Channel = 1;           // audio channel
    uint64_t v_Reserved = 0;          // not used by the library
    uint32_t v_MediaType = 0;         // 4 for audio frames of the capture and playback paths
    e_media_frame_command v_Command = MEDIA_FRAME_COMMAND_DATA;
    uint32_t v_FrameFormat = 0;       // an e_audio_frame_format or an e_image_frame_format
    uint32_t v_FormatParam[6] = {0, 0, 0, 0, 0, 0};
};
static_assert(sizeof(t_media_frame_info) == 80, "t_media_frame_info must be 80 bytes");
static_assert(offsetof(t_media_frame_info, v_TimeStamp) == 8, "t_media_frame_info layout");
static_assert(offsetof(t_media_frame_info, v_FormatParam) == 52, "t_media_frame_info layout");

// A payload and its metadata. Every frame class derives from it.
class QV_MEDIA_API qv_media_frame {
public:
    qv_media_frame() = default;
    virtual ~qv_media_frame() = default;

    std::shared_ptr<qv_frame> m_spFrame;           // payload
    std::shared_ptr<t_media_frame_info> m_spInfo;  // metadata

protected:
    // Sized construction: an empty payload with room for n bytes and a default record.
    void InitSized(unsigned n);
    // Copying construction: n bytes copied from data (m_nLength = m_nSize = n), default record.
    void InitCopy(const void* data, unsigned n);
};

// Codec parameters the host fills; the codec parameter classes copy the record whole.
struct t_media_encode_param {
    uint32_t v_Param0 = 0;                                         // word 0, not read
    uint32_t v_MediaType = 0;                                      // word 1
    e_audio_frame_format v_FrameFormat = AUDIO_FRAME_FORMAT_PCM;   // word 2
    e_audio_frame_format v_SrcFrameFormat = AUDIO_FRAME_FORMAT_PCM;  // word 3
    uint32_t v_FormatParam[6] = {0, 0, 0, 0, 0, 0};                // words 4 to 9
    uint32_t v_Param10 = 0;                                        // word 10, not read
    std::function<void()> v_Callback;                              // copied, never invoked
};

// The host's property record. The library reads two bytes of it and never changes it; the other
// bytes belong to the host.
struct tag_qv_media_property {
    uint8_t v_Host0[4] = {0, 0, 0, 0};
    uint8_t v_ChannelNo = 0;        // byte 4: channel number shown in the capture statistics
    uint8_t v_Host5[16] = {};
    uint8_t v_ChannelCount = 0;     // byte 21: captured channels (low three bits)
    uint8_t v_Host22[42] = {};
};
static_assert(offsetof(tag_qv_media_property, v_ChannelNo) == 4, "v_ChannelNo at byte 4");
static_assert(offsetof(tag_qv_media_property, v_ChannelCount) == 21, "v_ChannelCount at byte 21");

}  // namespace media
}  // namespace qv
