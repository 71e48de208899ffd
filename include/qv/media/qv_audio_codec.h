// SPDX-License-Identifier: MIT
// The audio encoder (PCM to AMR, G.711, G.726) and decoder (back to PCM) components.
//
// Threads:
//  - host threads: construction, Open, Close, WriteFrame and the stubs, from any thread.
//    WriteFrame only checks and queues; after Close it also releases the codec objects.
//  - WriteFrame -> executor: each component has its own bounded queue of pending frames (host
//    threads append under a host-side lock held only to fill one slot; the executor side takes
//    none). The frame that finds the queue empty posts one drain handler to the io context; the
//    drain runs DoCodec for every pending frame, oldest first, until the queue is empty. Only one
//    drain exists per component at a time, so its frames are coded one at a time and in the order
//    written even when several threads run the io context; different components code in
//    parallel. At most 512 frames wait (the one being coded included): WriteFrame refuses the next
//    one (-1), counts it and logs at most one line per second.
//  - the executor's thread(s): DoCodec and the host's result callback, on the drain.
//  - Open and WriteFrame-after-Close replace or release the codec objects while DoCodec may be
//    running: the drain holds its own references to them, taken under m_codecLock (held only to
//    copy or swap the pointers, never while coding or calling back), and takes them again under
//    it when Open, UpdateEncodeParam or WriteFrame-after-Close has changed them since (those bump
//    a version counter under the guard). The references stay with the queue between drains; when
//    Open or WriteFrame-after-Close replaces the codecs while no drain is outstanding, it takes
//    them back at once, so replaced codecs go as soon as no frame is coding with them.
//  - DoCodec shares the input frame's metadata record with the output frame and overwrites its
//    format fields on the executor thread: a host that still holds the input frame must not
//    read that record until the callback has run, and must not hand the same input frame to
//    two codec components at once (each would write the shared record on its own drain).
//  - the coded fields of the parameters (m_EncodeParam: the formats, v_MediaType, v_FormatParam)
//    are read under m_codecLock by the first frame of each drain and by any frame that follows a
//    change made through the component (so each frame codes with the values of one moment); Open
//    reads them under it too. A host that changes them while frames are being coded does so through
//    UpdateEncodeParam, which writes them under the same guard: the next frame codes with the new
//    values, a frame already being coded finishes with the old ones. Writing m_EncodeParam
//    directly is only safe while no frame is in flight.
//  - the drain handler lives in a pool of the component (at most one is outstanding: the frame
//    that finds the queue empty takes it, the executor gives it back before the drain runs).
//  - output frames come from a pool made at the first Open: one block holds the frame object,
//    its payload object and its bytes, and goes back when the last owner of any of them lets go
//    (on whatever thread that is); the heap serves what the pool lacks.
#pragma once

#include <qv/media/qv_export.h>

#include <qv/media/qv_acodec.h>
#include <qv/media/qv_frame.h>
#include <qv/media/qv_media_dev_base.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace qv {
namespace media {

class qv_aenc_frame;
class qv_adec_frame;
class qv_block_pool;
namespace codec_detail {
class output_pool;
class codec_gate;
}

// Encoder parameters. The constructor copies the whole record `param` points to (it must not
// be null; a null record leaves the defaults) and shares `spProperty`, which is never read.
class QV_MEDIA_API qv_aenc_param : public qv_asio_media_mgr_param {
public:
    using callback_t = std::function<int(int, std::shared_ptr<qv_aenc_frame>, void*)>;
    qv_aenc_param(std::shared_ptr<qv_executor> spExecutor, const t_media_encode_param* param,
                  std::shared_ptr<tag_qv_media_property> spProperty, callback_t callback);

    callback_t m_fnCallback;          // result callback, called on the executor
    t_media_encode_param m_EncodeParam;  // v_FrameFormat selects the codec
    std::shared_ptr<tag_qv_media_property> m_spProperty;  // held for the host
};

// Decoder parameters: as the encoder's; v_SrcFrameFormat selects the codec and v_FrameFormat
// is only written into the output frames.
class QV_MEDIA_API qv_adec_param : public qv_asio_media_mgr_param {
public:
    using callback_t = std::function<int(int, std::shared_ptr<qv_adec_frame>, void*)>;
    qv_adec_param(std::shared_ptr<qv_executor> spExecutor, const t_media_encode_param* param,
                  std::shared_ptr<tag_qv_media_property> spProperty, callback_t callback);

    callback_t m_fnCallback;
    t_media_encode_param m_EncodeParam;
    std::shared_ptr<tag_qv_media_property> m_spProperty;
};

// A coded frame made by the encoder.
class QV_MEDIA_API qv_aenc_frame : public qv_media_frame {
public:
    explicit qv_aenc_frame(unsigned n) { InitSized(n); }
    qv_aenc_frame(const void* data, unsigned n) { InitCopy(data, n); }
    // A frame over a payload made elsewhere (the component's pools); no record yet.
    explicit qv_aenc_frame(std::shared_ptr<qv_frame> spFrame) { m_spFrame = std::move(spFrame); }
};

// A PCM frame made by the decoder.
class QV_MEDIA_API qv_adec_frame : public qv_media_frame {
public:
    explicit qv_adec_frame(unsigned n) { InitSized(n); }
    qv_adec_frame(const void* data, unsigned n) { InitCopy(data, n); }
    // A frame over a payload made elsewhere (the component's pools); no record yet.
    explicit qv_adec_frame(std::shared_ptr<qv_frame> spFrame) { m_spFrame = std::move(spFrame); }
};

// Encoder component. Open creates the codec v_FrameFormat names (1 AMR 12.2 kbit/s, 2 G.711
// A-law, 3 G.711 mu-law, 4 G.726 at the bit rate in v_FormatParam[0], 7 G.722, 8 Opus, 9 AMR-WB
// with the settings docs/formats.md gives in v_FormatParam; Open returns 0 for settings the
// codec refuses); each PCM frame written is coded into a frame of half its length (the new
// codecs: of the room their packets need) and handed to the callback, sharing the input's
// metadata record with v_MediaType, v_FrameFormat and v_FormatParam overwritten. An Opus frame
// that does not complete a packet is kept for the next (no callback, no log line); one that
// completes several gives one callback per packet, all sharing the record.
class QV_MEDIA_API qv_aenc_ctx : public qv_media_dev_base {
public:
    qv_aenc_ctx(std::shared_ptr<qv_asio_param_base> spParam, int id, int channel);
    ~qv_aenc_ctx() override;

    // 1 when a codec exists afterwards (also after Close: the component takes frames again),
    // else 0 (logged; frames are then refused until an Open succeeds).
    int Open() override;
    // Sets m_bClosed, returns 1; frames not yet coded are dropped, also after a later Open.
    int Close(bool bForce) override;
    // m_nLength when queued; -1 when refused, with a rate-limited line: not opened, the last
    // Open failed, closed, no frame or payload, m_nLength past m_nSize, no executor, or 512
    // frames already waiting. Throws std::bad_weak_ptr when the component is not shared-owned.
    int WriteFrame(std::shared_ptr<qv_media_frame> spFrame) override;
    int Write(const void* data, unsigned length, void* context) override;  // "NOT DONE", -1
    int Start() override;                                        // "NOT DONE", 0
    int Stop() override;                                         // "NOT DONE", 0
    int Config(std::shared_ptr<qv_media_cfg_base> cfg) override;  // "NOT DONE", -1

    // Replaces the parameters' m_EncodeParam under the component's guard (any host thread); the
    // next frame coded reads the new format and fields. Open still chooses the codec.
    void UpdateEncodeParam(const t_media_encode_param& param);

protected:
    // The work function, run on the component's drain only.
    void DoCodec(std::shared_ptr<qv_media_frame> spFrame);

    std::shared_ptr<qv_aenc_param> m_spParam;  // set at construction; read by host calls and DoCodec
    std::shared_ptr<qv::acodec::codec_base> m_spCodec;  // G.711 / G.726; guarded by m_codecLock
    std::shared_ptr<qv::acodec::amr_codec> m_spAmr;     // AMR; guarded by m_codecLock
    std::shared_ptr<qv::acodec::frame_codec> m_spFrameCodec;  // G.722, Opus, AMR-WB; guarded by m_codecLock
    std::atomic<bool> m_bClosed{false};  // written by Close and Open (host), read by WriteFrame and DoCodec

private:
    // Open state, refusal lines and the frames Close drops; made at construction.
    std::unique_ptr<codec_detail::codec_gate> m_upGate;
    struct t_strand;         // the queue of pending frames, its drain and the executor (private)
    std::mutex m_codecLock;  // Open / WriteFrame / UpdateEncodeParam (host), DoCodec (drain)
    std::shared_ptr<codec_detail::output_pool> m_spOutputs;  // made at the first Open; under m_codecLock
    std::shared_ptr<qv_block_pool> m_spPostPool;  // set at construction: memory of the drain handler
    // The queue every frame goes to, made at construction on the parameter object's executor
    // (empty without one); set once, then only read.
    std::unique_ptr<t_strand> m_upStrand;
};

// Decoder component. Open creates the codec v_SrcFrameFormat names; each coded frame written is
// decoded into a PCM frame of exactly the size its payload decodes to. A frame whose record says
// MEDIA_FRAME_COMMAND_LOST is not decoded: the codec conceals 20 ms instead (spandsp plc for
// G.711, G.726 and G.722, the bad-frame handling of AMR-NB and AMR-WB, Opus PLC or FEC from the
// payload when it holds the next packet). The output shares that record, so its v_Command still
// says LOST.
class QV_MEDIA_API qv_adec_ctx : public qv_media_dev_base {
public:
    qv_adec_ctx(std::shared_ptr<qv_asio_param_base> spParam, int id, int channel);
    ~qv_adec_ctx() override;

    int Open() override;              // as the encoder's
    int Close(bool bForce) override;  // as the encoder's
    // m_nLength when queued, -1 refused (as the encoder's, with the same lines).
    int WriteFrame(std::shared_ptr<qv_media_frame> spFrame) override;
    int Write(const void* data, unsigned length, void* context) override;
    int Start() override;
    int Stop() override;
    int Config(std::shared_ptr<qv_media_cfg_base> cfg) override;

    // As the encoder's: m_EncodeParam replaced under the guard; the next frame reads it.
    void UpdateEncodeParam(const t_media_encode_param& param);

protected:
    void DoCodec(std::shared_ptr<qv_media_frame> spFrame);

    std::shared_ptr<qv_adec_param> m_spParam;  // set at construction; read by host calls and DoCodec
    std::shared_ptr<qv::acodec::codec_base> m_spCodec;  // guarded by m_codecLock
    std::shared_ptr<qv::acodec::amr_codec> m_spAmr;     // guarded by m_codecLock
    std::shared_ptr<qv::acodec::frame_codec> m_spFrameCodec;  // guarded by m_codecLock
    std::atomic<bool> m_bClosed{false};  // written by Close and Open (host), read by WriteFrame and DoCodec

private:
    std::unique_ptr<codec_detail::codec_gate> m_upGate;  // as the encoder's
    struct t_strand;  // the queue of pending frames, its drain and the executor (private)
    std::mutex m_codecLock;
    std::shared_ptr<codec_detail::output_pool> m_spOutputs;  // made at the first Open; under m_codecLock
    std::shared_ptr<qv_block_pool> m_spPostPool;  // set at construction: memory of the drain handler
    std::unique_ptr<t_strand> m_upStrand;  // set once at construction
};

}  // namespace media
}  // namespace qv
