// SPDX-License-Identifier: MIT
// Audio parameters and frames: the raw PCM description, the capture and playback parameter
// classes, and the capture and playback frame classes.
//
// Threads:
//  - host threads build the parameter objects and may call EnableCh, DisableCh, SetupMap,
//    SetChMap, GetChMap and SetupEchoCancellation at any time, also while capture runs.
//  - the capture callback thread (PortAudio) reads the channel mask and the channel map on every
//    block: the mask through an atomic word, the map through an immutable snapshot that host
//    threads replace as a whole (see qv_ai_param). The callback side never locks or waits.
//  - everything else of a parameter object (PCM record, callback, echo settings) is set by the
//    host before the component is opened and must not change while a stream may use it.
//  - frames are filled completely by their producer before the pointer is handed on; afterwards
//    they are only read.
#pragma once

#include <qv/media/qv_audio_aec.h>
#include <qv/media/qv_export.h>
#include <qv/media/qv_frame.h>
#include <qv/media/qv_platform_base.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace qv {
namespace media {

// Sample formats of raw PCM. 16-bit signed native-endian samples are the only supported format.
enum e_pcm_sample_format : uint32_t {
    PSF_INT16 = 0,
};

// Raw PCM description; 12 bytes, copied whole into the first three v_FormatParam words of every
// captured frame.
struct t_pcm_raw_param {
    uint16_t v_SampleRate;                   // Hz
    uint16_t v_FramesPerBuffer;              // frames per PortAudio callback
    e_pcm_sample_format v_SampleFormat;      // PSF_INT16
    uint8_t v_Channels : 3;                  // channel count, 0 to 7
    uint8_t v_ChannelsHost : 5;              // the rest of that byte; not interpreted
};
static_assert(sizeof(t_pcm_raw_param) == 12, "t_pcm_raw_param fills three 32-bit words");

class qv_ai_frame;
class qv_ao_frame;

// Channel map: key = input channel of the interleaved buffer, value = output channel number.
// Equal keys keep insertion order; each entry produces its own frame.
typedef std::multimap<unsigned int, unsigned int> t_qv_ch_map;

typedef std::function<int(int, std::shared_ptr<qv_ai_frame>, void*)> qv_ai_callback;
typedef std::function<int(int, std::shared_ptr<qv_ao_frame>, void*)> qv_ao_callback;

// Capture parameters. The PCM description is 8000 Hz, 16-bit, 800 frames per buffer (100 ms)
// unless SetSampleRate chooses 16000 Hz (20 ms blocks of 320 frames, 1600 frames per buffer) or
// SetFramesPerBuffer 20 or 40 ms; the channel count is the low three bits of the property
// record's v_ChannelCount.
//
// Channel mask and map while capture runs: the mask is an atomic word (host threads set and clear
// bits, the capture callback loads it). The map is an immutable snapshot: host threads never
// change a published map, they build a new one and publish it (SetupMap, SetChMap); the capture
// callback reads the current snapshot between AcquireChMap and ReleaseChMap (two atomic counter
// updates, no lock, no wait), and a host thread that replaced a snapshot waits until no callback
// is still inside the old one before it lets it go. Host-side writers are serialised among
// themselves by m_mapWriteLock, which the callback never takes.
class QV_MEDIA_API qv_ai_param : public qv_asio_media_mgr_param {
public:
    // `spChMap` (may be empty: no map) is copied into the first published snapshot; later changes
    // go through SetupMap or SetChMap.
    qv_ai_param(std::shared_ptr<qv_executor> spExecutor,
                std::shared_ptr<tag_qv_media_property> spProperty, qv_ai_callback fnCallback,
                unsigned int nChMask, std::shared_ptr<t_qv_ch_map> spChMap);
    ~qv_ai_param() override;
    qv_ai_param(const qv_ai_param&) = delete;
    qv_ai_param& operator=(const qv_ai_param&) = delete;

    // True when bit ch of the mask is set; false for ch outside 0 to 31. Any thread.
    bool IsChEnabled(unsigned int ch) const;
    // Set or clear bit ch (nothing for ch outside 0 to 31) and log the new mask. Host threads.
    void EnableCh(int ch);
    void DisableCh(int ch);
    // Adds the entry (in, out) after any with the same key, or with bRemove erases the first
    // entry (in, out); publishes the result as a new snapshot. Host threads.
    void SetupMap(int in, int out, bool bRemove);
    // Publishes a copy of `map` (empty pointer: no map). Host threads.
    void SetChMap(std::shared_ptr<const t_qv_ch_map> map);
    // The current snapshot (empty: no map). Never changes once returned. Host threads.
    std::shared_ptr<const t_qv_ch_map> GetChMap() const;
    // Echo settings, read at the next Open of the capture stream. Host threads. The form with
    // a canceller also chooses the engine (AECM by default); an unknown one is refused (false,
    // logged) and leaves echo cancellation off.
    bool SetupEchoCancellation(bool bEnable, short nMode);
    bool SetupEchoCancellation(bool bEnable, short nMode, e_echo_canceller eCanceller);
    // Frames per PortAudio buffer: 20, 40 or 100 ms (the default) at the sample rate set, that is
    // 160, 320 or 800 at 8000 Hz and 320, 640 or 1600 at 16000 Hz; read at the next Open. Any
    // other value is refused (false, logged). Host threads.
    bool SetFramesPerBuffer(unsigned nFrames);
    // Capture sample rate: 8000 (the default) or 16000 Hz; read at the next Open. The buffer
    // keeps its duration (800 frames at 8000 Hz become 1600 at 16000 Hz), so call it before
    // SetFramesPerBuffer or after, as the sizes are meant. Any other rate is refused (false,
    // logged) and changes nothing. Host threads.
    bool SetSampleRate(unsigned nRate);

    // Capture callback only: the current map (null: no map) stays valid until ReleaseChMap.
    const t_qv_ch_map* AcquireChMap() const noexcept;
    void ReleaseChMap() const noexcept;

    std::shared_ptr<tag_qv_media_property> m_spProperty;  // host's property record
    // Receives every capture frame, and once per Open a payload-less frame whose v_Command is
    // MEDIA_FRAME_COMMAND_DEVICE_ERROR when the stream ends unasked (qv_audio_hw.h).
    qv_ai_callback m_fnCallback;
    t_pcm_raw_param m_stPcmParam;                         // set at construction; read by the callback
    std::atomic<uint32_t> m_nChMask;  // host threads write (EnableCh/DisableCh), callback reads
    bool m_bEchoCancellation = false;  // host writes; read at Open
    short m_nEchoMode = 3;             // host writes; read at Open
    e_echo_canceller m_eEchoCanceller = ECHO_CANCELLER_AECM;  // host writes; read at Open

private:
    void PublishChMap(std::shared_ptr<const t_qv_ch_map> next);  // with m_mapWriteLock held

    mutable std::mutex m_mapWriteLock;             // host-side writers only; never the callback
    std::shared_ptr<const t_qv_ch_map> m_spChMap;  // owner of the current snapshot (under the lock)
    std::atomic<const t_qv_ch_map*> m_pChMapView{nullptr};  // host publishes, callback loads
    mutable std::atomic<uint32_t> m_nChMapReaders{0};      // callbacks inside a snapshot
};

// Playback parameters. The PCM record is the caller's, except v_SampleFormat = PSF_INT16 and
// v_FramesPerBuffer = 800 (SetFramesPerBuffer chooses 160 or 320 instead).
class QV_MEDIA_API qv_ao_param : public qv_asio_media_mgr_param {
public:
    qv_ao_param(std::shared_ptr<qv_executor> spExecutor, t_pcm_raw_param stPcmParam,
                std::shared_ptr<tag_qv_media_property> spProperty, qv_ao_callback fnCallback);
    ~qv_ao_param() override;

    // Frames per PortAudio buffer: 160, 320 or 800 (the default) at any rate, and at 16000 Hz
    // also 640 or 1600 (40 or 100 ms); read at the next Open. Any other value is refused (false,
    // logged). Host threads.
    bool SetFramesPerBuffer(unsigned nFrames);

    t_pcm_raw_param m_stPcmParam;                         // set at construction; read by the callback
    std::shared_ptr<tag_qv_media_property> m_spProperty;  // host's property record
    // Receives the end-of-playback event (MEDIA_FRAME_COMMAND_DRAINED), and once per Open
    // MEDIA_FRAME_COMMAND_DEVICE_ERROR when the stream ends unasked (qv_audio_hw.h).
    qv_ao_callback m_fnCallback;
    // Most audio the playback queue holds, in milliseconds at the stream's rate (at least one
    // sample, at most 64 MiB); a write beyond it is refused whole. Read when the queue is made
    // (the stream's first Open or Write): set it before then.
    uint32_t m_nPlaybackBoundMs = 10000;
};

// A captured frame: `size` bytes of PCM (not cleared) and its metadata. The payload and the
// metadata record share one allocation.
class QV_MEDIA_API qv_ai_frame : public qv_media_frame {
public:
    // `pts` (microseconds) is only read. The const overload takes a temporary or a constant
    // (qv_ai_frame(320, 0, 1, seq, get_tick_us64(), &pcm)); a non-const lvalue picks the other.
    qv_ai_frame(unsigned int size, unsigned int value, unsigned int channel, unsigned int seq,
                unsigned long long& pts, const t_pcm_raw_param* pcm);
    qv_ai_frame(unsigned int size, unsigned int value, unsigned int channel, unsigned int seq,
                const unsigned long long& pts, const t_pcm_raw_param* pcm);
    // A frame over a payload and a record made elsewhere (the capture path's pools).
    qv_ai_frame(std::shared_ptr<qv_frame> spFrame, std::shared_ptr<t_media_frame_info> spInfo,
                unsigned int value);
    ~qv_ai_frame() override;

    // A new metadata record: audio PCM, the given channel, sequence and time stamp, and the PCM
    // record (null: zero) in v_FormatParam words 0 to 2.
    void SetupFrameInfo(unsigned int channel, unsigned int seq, unsigned long long& pts,
                        const t_pcm_raw_param* pcm);
    void SetupFrameInfo(unsigned int channel, unsigned int seq, const unsigned long long& pts,
                        const t_pcm_raw_param* pcm);

    uint32_t m_nExtra = 0;  // the constructor's `value`; not read by the library
};

// A playback frame: PCM data the host writes, or a payload-less command (end of playback).
class QV_MEDIA_API qv_ao_frame : public qv_media_frame {
public:
    explicit qv_ao_frame(e_media_frame_command cmd);
    // `pts` (microseconds) is only read; the const overloads take a temporary or a constant.
    qv_ao_frame(const unsigned char* data, unsigned int len, unsigned long long& pts,
                e_audio_frame_format format);
    qv_ao_frame(const unsigned char* data, unsigned int len, const unsigned long long& pts,
                e_audio_frame_format format);
    ~qv_ao_frame() override;

    void SetupFrameInfo(unsigned long long& pts, e_audio_frame_format format);
    void SetupFrameInfo(const unsigned long long& pts, e_audio_frame_format format);
};

}  // namespace media
}  // namespace qv
