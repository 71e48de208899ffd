// SPDX-License-Identifier: MIT
// Pieces the encoder and decoder components share.
#pragma once

#include <qv/media/qv_acodec.h>
#include <qv/media/qv_frame.h>
#include <qv/media/qv_platform.h>

#include "core/frame_pool.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

namespace qv {
namespace media {
namespace codec_detail {

class frame_queue;

// The codec objects of one component; at most one of the three is set.
struct codec_set {
    std::shared_ptr<qv::acodec::codec_base> codec;   // G.711, G.726
    std::shared_ptr<qv::acodec::amr_codec> amr;      // AMR-NB
    std::shared_ptr<qv::acodec::frame_codec> frame;  // G.722, Opus, AMR-WB
    bool empty() const { return codec == nullptr && amr == nullptr && frame == nullptr; }
};

// A component's own references to its codecs (the members the guard protects).
struct codec_refs {
    std::shared_ptr<qv::acodec::codec_base>& codec;
    std::shared_ptr<qv::acodec::amr_codec>& amr;
    std::shared_ptr<qv::acodec::frame_codec>& frame;
};

// Creates the codec for `format` with the settings in the six `formatParam` words (the words of
// v_FormatParam; docs/formats.md lists them per codec), coding in the direction `encode`: 1 AMR,
// 2/3 G.711 A-law/mu-law, 4 G.726, 7 G.722, 8 Opus, 9 AMR-WB. Empty for any other format, for
// settings the codec refuses (logged) or when the codec could not set up its state. A decoder
// made here conceals lost frames.
codec_set make_codecs(uint32_t format, const uint32_t* formatParam, bool encode);

// Open's codec step: the codecs for `format`, logging `invalidText` under "Open" when the format
// is none that a codec serves.
codec_set open_codecs(uint32_t format, const uint32_t* formatParam, bool encode, const char* invalidText);

// Swaps a component's codecs with `other` under `lock`. The replaced codecs end up in `other`, so
// they are released by the caller after the lock, not under it.
// `queue` (null for a component without an executor) is told of the change under the lock.
void exchange_codecs(std::mutex& lock, codec_refs mine, codec_set& other, frame_queue* queue);

// The PCM rate the codecs code at: the encoder's input, the decoder's output (8000 Hz for G.711,
// G.726 and AMR-NB; the frame codec's own rate). 0 for an empty set.
unsigned pcm_rate_of(const codec_set& codecs);

// The sample rate a frame's PCM record names: the record of an audio PCM frame (v_MediaType 4,
// v_FrameFormat PCM) holds a t_pcm_raw_param in v_FormatParam words 0 to 2, as the capture path
// writes it. 0 when the frame has no such record or its rate field is 0.
unsigned pcm_record_rate(const qv_media_frame& frame);

// Bytes of output one 20 ms frame of this codec set may need (what the output pool holds per
// block): the encoder's coded frame, the decoder's PCM.
unsigned frame_output_bytes(const codec_set& codecs, bool encode);

// The coded fields of the parameters, read once per frame (or at Open) under the component's
// guard: the format that picks the codec call and what the output's record receives.
struct coded_fields {
    uint32_t mediaType = 0;
    uint32_t frameFormat = 0;
    uint32_t srcFrameFormat = 0;
    uint32_t formatParam[6] = {0, 0, 0, 0, 0, 0};
};
coded_fields read_fields(const t_media_encode_param& param);

// The head of one output block: the count of the three objects built in it (the frame, its
// payload object, its bytes) and the pool it goes back to when the last of them is released.
struct output_block_head {
    output_block_head(qv_block_pool* p) : live(3), pool(p) {}
    std::atomic<unsigned> live;  // any thread releases
    qv_block_pool* pool;         // kept alive by the block (see qv_block_pool)
};
// Releases one of the block's three objects; the last one gives the block back.
void release_output_block(output_block_head* head) noexcept;

// An allocator that hands one room of an output block to one std::allocate_shared (the object
// and its shared owner's count), and the block back to its pool once all three rooms are free.
// Should the standard library need more than the room holds, the heap serves that object (still
// counted against the block).
template <class T>
class output_room_allocator {
public:
    using value_type = T;
    output_room_allocator(output_block_head* head, unsigned char* room, std::size_t roomBytes) noexcept
        : m_pHead(head), m_pRoom(room), m_nRoomBytes(roomBytes) {}
    template <class U>
    output_room_allocator(const output_room_allocator<U>& other) noexcept
        : m_pHead(other.m_pHead), m_pRoom(other.m_pRoom), m_nRoomBytes(other.m_nRoomBytes) {}

    T* allocate(std::size_t n) {
        if (n * sizeof(T) <= m_nRoomBytes && alignof(T) <= alignof(std::max_align_t))
            return reinterpret_cast<T*>(m_pRoom);
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t) noexcept {
        if (reinterpret_cast<unsigned char*>(p) != m_pRoom) ::operator delete(p);
        release_output_block(m_pHead);
    }
    template <class U>
    bool operator==(const output_room_allocator<U>& other) const noexcept {
        return m_pRoom == other.m_pRoom;
    }
    template <class U>
    bool operator!=(const output_room_allocator<U>& other) const noexcept {
        return m_pRoom != other.m_pRoom;
    }

    output_block_head* m_pHead;
    unsigned char* m_pRoom;
    std::size_t m_nRoomBytes;
};

// Output frames of a codec component, from a pool made at Open: one block per frame holds the
// frame object, its payload object and up to PooledBytes() of bytes, each with its own shared
// owner (a host may keep any of them longer than the others); the block goes back when the last
// of the three is released. Larger outputs come from the heap. Allocate on the component's drain
// only.
class output_pool {
public:
    // Byte rooms come in three sizes: the smallest that holds `pooledBytes` (at most 1920, 20 ms
    // of 48 kHz PCM) is used.
    static constexpr unsigned kPooledBytes = 640;  // 40 ms of 8 kHz PCM, 20 ms of 16 kHz
    output_pool(std::size_t frames, std::size_t frameObjectBytes, unsigned pooledBytes = kPooledBytes);

    unsigned PooledBytes() const { return m_nPooledBytes; }
    template <class Frame>
    std::shared_ptr<Frame> Make(unsigned n) {
        if (n > m_nPooledBytes || sizeof(Frame) > m_nFrameObjectBytes) return std::make_shared<Frame>(n);
        unsigned char* block = static_cast<unsigned char*>(m_spBlocks->Allocate(m_nBlockBytes));
        output_block_head* head = new (block) output_block_head(m_spBlocks.get());
        unsigned char* room = block + kHeadBytes;
        unsigned left = 3;  // rooms whose object is not built yet
        try {
            std::shared_ptr<qv_frame> payload = MakePayload(head, room + m_nFrameRoom, n, left);
            auto frame = std::allocate_shared<Frame>(output_room_allocator<Frame>(head, room, m_nFrameRoom),
                                                     std::move(payload));
            return frame;
        } catch (...) {
            while (left-- > 0) release_output_block(head);
            throw;
        }
    }
    uint64_t Misses() const;

private:
    static constexpr std::size_t kHeadBytes = 32;  // output_block_head, rounded to max_align_t
    // The payload object and its bytes in their rooms (`left` counts down as each is built).
    std::shared_ptr<qv_frame> MakePayload(output_block_head* head, unsigned char* room, unsigned n, unsigned& left);
    unsigned m_nPooledBytes;
    std::size_t m_nFrameObjectBytes;
    std::size_t m_nFrameRoom;
    std::size_t m_nPayloadRoom;
    std::size_t m_nBytesRoom;
    std::size_t m_nBlockBytes;
    std::shared_ptr<qv_block_pool> m_spBlocks;
};
constexpr std::size_t kOutputPoolFrames = 64;

// One frame's view of a component: its own references to the codecs and the output pool, and
// the coded fields, all taken under the component's guard (the one Open, UpdateEncodeParam and
// WriteFrame-after-Close take).
struct frame_setup {
    codec_set codecs;
    coded_fields fields;
    std::shared_ptr<output_pool> pool;
};

// The frames a codec component has accepted and not yet coded, and the single drain that codes
// them. Each component holds one behind a private pointer (its t_strand), so that the component
// headers need no asio.
//
// Threads:
//  - Push: host threads (WriteFrame), serialised by a host-side lock held only to fill one slot.
//  - Available / Pop / Finish: the drain only. The drain is a handler posted to the io context
//    when the count of pending frames goes from 0 to 1; it codes the frames the count shows, takes
//    them off the count in one step, and goes on with what the count then shows until it is back
//    at 0. Only the push that finds the count at 0 posts, and only the drain takes the count back
//    to 0, so at most one drain exists per component at any time: frames are coded one at a time,
//    in the order their pushes took the lock, whichever executor thread runs the drain.
//  - the count is changed only by read-modify-writes (acquire-release) and read with acquire: a
//    slot filled before a push's increment is visible to the drain that sees that increment, and
//    a slot emptied before the drain's decrement is free for the push that sees the lower count.
//  - at most kCapacity frames wait (those being coded included); a push beyond is refused,
//    counted and logged at most once per second.
//  - the drain's handler memory comes from m_spPostPool; one handler at most is outstanding, and
//    each allocation happens after the previous handler's memory went back (the count orders them).
//  - the frame setup (codecs, output pool, coded fields) is drain data, read under the
//    component's guard: the coded fields by the first frame of every drain (so what the host
//    wrote while no frame was in flight is seen), the codec and pool references only when
//    m_nVersion has moved since they were taken. Every writer of what the setup copies (Open,
//    UpdateEncodeParam, WriteFrame-after-Close) bumps m_nVersion under that guard after writing,
//    and any frame that sees it move takes the whole setup again. So each frame codes with the
//    values of one moment, as if read under the guard. The references stay with the queue
//    between drains; a host call that replaces the codecs while no drain is outstanding
//    (ForgetIdleSetup, under m_pushLock, so no drain can start meanwhile) takes them back at
//    once, so an idle component holds no codec it has let go.
class frame_queue {
public:
    static constexpr unsigned kCapacity = 512;  // power of two: 10 s of 20 ms frames
    // `spPostPool`: the drain handler's memory (make_post_pool).
    frame_queue(std::shared_ptr<qv_executor> spExecutor, std::shared_ptr<qv_block_pool> spPostPool);

    // Host: appends `frame` unless kCapacity frames are pending (then counts and logs it under
    // `func`, and returns false). `first` tells the caller to post the drain.
    bool Push(std::shared_ptr<qv_media_frame>&& frame, bool& first, const char* func);
    // Drain: the oldest pending frame.
    std::shared_ptr<qv_media_frame> Pop() { return std::move(m_slots[m_nHead++ % kCapacity]); }
    // Drain: how many frames are pending; that many may be popped before Finish.
    unsigned Available() const { return m_nPending.load(std::memory_order_acquire); }
    // Drain, after `n` popped frames are done: how many are pending now (0: the drain must
    // return). The drain finishes frames in batches, so the count it shares with the host threads
    // changes once per batch rather than once per frame.
    unsigned Finish(unsigned n) { return m_nPending.fetch_sub(n, std::memory_order_acq_rel) - n; }
    uint64_t Refused() const { return m_nRefused.load(std::memory_order_relaxed); }
    // Host (Close): how many frames the queue has taken so far, pending or done.
    uint64_t Pushed();

    // Drain: the setup for the next frame, taken again under `lock` when it changed (see above).
    const frame_setup& Setup(std::mutex& lock, const std::shared_ptr<qv::acodec::codec_base>& codec,
                             const std::shared_ptr<qv::acodec::amr_codec>& amr,
                             const std::shared_ptr<qv::acodec::frame_codec>& frame,
                             const t_media_encode_param& param, const std::shared_ptr<output_pool>& pool);
    // Drain, before Finish(n): when these `n` frames may be the last, the next drain reads the
    // coded fields again.
    void ReleaseSetupIfLast(unsigned n) {
        if (m_nPending.load(std::memory_order_acquire) == n) m_bFieldsTaken = false;
    }
    // Writers of what the setup copies, under the component's guard, after writing.
    void Changed() { m_nVersion.fetch_add(1, std::memory_order_release); }
    // Host, under the component's guard after Changed(): when no drain is outstanding, moves the
    // setup's references into `out` (released by the caller after the guard).
    void ForgetIdleSetup(frame_setup& out);

    std::shared_ptr<qv_executor> m_spExecutor;  // set once; keeps the io context alive
    std::shared_ptr<qv_block_pool> m_spPostPool;  // set once: memory of the drain's handler

private:
    std::mutex m_pushLock;                // host pushers only; never the drain
    uint64_t m_nTail = 0;                 // frames taken so far; under m_pushLock
    uint64_t m_nHead = 0;                 // drain only
    std::atomic<unsigned> m_nPending{0};  // frames pushed and not yet finished
    std::atomic<uint64_t> m_nRefused{0};  // host threads count, anyone reads
    std::atomic<uint64_t> m_nNextLogUs{0};  // the next refusal line, at most one per second
    std::unique_ptr<std::shared_ptr<qv_media_frame>[]> m_slots;  // kCapacity, made at construction
    std::atomic<uint64_t> m_nVersion{0};  // bumped under the component's guard (host threads)
    // Drain data; also written by ForgetIdleSetup while no drain is outstanding (m_nPending 0).
    frame_setup m_setup;
    uint64_t m_nSetupVersion = 0;         // m_nVersion when m_setup's references were taken
    bool m_bRefsTaken = false;            // m_setup holds the references of m_nSetupVersion
    bool m_bFieldsTaken = false;          // m_setup's coded fields are this drain's
};

// The pool of a component's drain handlers: one is outstanding, spares for a throwing drain.
std::shared_ptr<qv_block_pool> make_post_pool();

// Posts the drain of `queue` to its io context: a handler owning the component that runs
// `(self->*work)(frame)` for every pending frame, in order, until none is left. A frame whose
// work throws still counts as finished; the drain is posted again for the rest before the
// exception goes on to whoever runs the io context.
template <class Self>
void post_drain(frame_queue& queue, std::shared_ptr<Self> self,
                void (Self::*work)(std::shared_ptr<qv_media_frame>)) {
    frame_queue* q = &queue;  // owned by the component, which the handler keeps alive
    auto handler = [self = std::move(self), q, work]() mutable {
        std::shared_ptr<Self> spSelf = std::move(self);
        for (unsigned batch = q->Available(); batch != 0;) {
            unsigned done = 0;
            while (done < batch) {
                try {
                    ((*spSelf).*work)(q->Pop());
                } catch (...) {
                    q->ReleaseSetupIfLast(done + 1);
                    if (q->Finish(done + 1) != 0) post_drain(*q, spSelf, work);
                    throw;
                }
                ++done;
            }
            q->ReleaseSetupIfLast(batch);
            batch = q->Finish(batch);
        }
    };
    ::asio::post(queue.m_spExecutor->GetIoContext(), qv_make_pooled_handler(std::move(handler), queue.m_spPostPool));
}

// The G.726 codec behind `codec`, or null: its counts are samples where G.711's are bytes.
const qv::acodec::g726_codec* as_g726(const std::shared_ptr<qv::acodec::codec_base>& codec);

// The readable payload of a frame: no payload or no buffer reads as empty, and a length past
// the allocated size is cut to that size.
struct payload_view {
    const unsigned char* data = nullptr;
    unsigned length = 0;
};
payload_view readable_payload(const qv_media_frame& frame);

// The value WriteFrame returns for an accepted frame: its payload length.
int accepted_length(const qv_media_frame& frame);

// Finishes an output frame: sets its length, makes it share the input's metadata record (a
// fresh record when the input has none) and overwrites the record's format fields. A decoder
// passes the rate of its PCM (`pcmRate`, 0 for an encoder): when the fields make the record one
// of audio PCM (v_MediaType 4, v_FrameFormat PCM), words 0 to 2 then hold the PCM record of the
// decoded audio (that rate, the frame's samples, PSF_INT16, one channel) instead of the
// parameters' words, so that the record names the rate it has.
void finish_output(qv_media_frame& out, unsigned length, const qv_media_frame& in,
                   const coded_fields& fields, unsigned pcmRate = 0);

// Replaces `target` with `param` under `lock`: how a host changes the coded fields of a running
// component without racing its strand.
// `queue` (null for a component without an executor) is told of the change under the lock.
void update_param(std::mutex& lock, t_media_encode_param& target, const t_media_encode_param& param,
                  frame_queue* queue);

}  // namespace codec_detail
}  // namespace media
}  // namespace qv
