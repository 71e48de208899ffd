// SPDX-License-Identifier: MIT
// The playback queue of a playback stream (private to the library): a bounded byte ring made once,
// never grown, that holds only whole playback frames.
//
// Threads:
//  - host threads (Write): the producers. They take m_writerLock among themselves, so the ring
//    sees one producer at a time; the lock is never taken by the callback.
//  - the playback callback: the only consumer. It never locks, never waits and never allocates:
//    it reads the two positions and copies bytes.
//  - the positions are the hand-off: the producer publishes bytes with a release store of
//    m_nWritePos after copying them, the consumer frees room with a release store of m_nReadPos
//    after copying them out; each side loads the other's position with acquire.
#pragma once

#include "core/frame_pool.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace qv {
namespace media {

class qv_audio_hw_ring {
public:
    qv_audio_hw_ring() = default;
    qv_audio_hw_ring(const qv_audio_hw_ring&) = delete;
    qv_audio_hw_ring& operator=(const qv_audio_hw_ring&) = delete;

    // Producer side, before the consumer may run (or with the producer lock held and the ring
    // still without storage): makes `capacity` bytes of storage. Once made it is kept; a second
    // call changes nothing. False when the storage could not be allocated.
    bool Allocate(std::size_t capacity);
    bool IsAllocated() const { return m_nCapacity.load(std::memory_order_acquire) != 0; }
    std::size_t Capacity() const { return m_nCapacity.load(std::memory_order_acquire); }
    // Bytes queued, as last published by either side (any thread). Inline, so that tests and
    // benchmarks that look at the queue need no symbol of the library's private parts.
    std::size_t Size() const {
        const uint64_t r = m_nReadPos.load(std::memory_order_acquire);
        const uint64_t w = m_nWritePos.load(std::memory_order_acquire);
        return w > r ? static_cast<std::size_t>(w - r) : 0u;
    }

    // Producer (one at a time): appends all `n` bytes, or nothing when they do not fit.
    bool Push(const uint8_t* data, std::size_t n);
    // Consumer: moves at most `max` bytes to `out`; returns how many.
    std::size_t Pop(uint8_t* out, std::size_t max);

private:
    std::unique_ptr<uint8_t[]> m_upBytes;            // made once by the producer side
    std::atomic<std::size_t> m_nCapacity{0};         // producer publishes once, both read
    std::atomic<uint64_t> m_nWritePos{0};            // producer writes, consumer reads
    std::atomic<uint64_t> m_nReadPos{0};             // consumer writes, producer reads
};

// Allows one event per period (any thread, lock-free): for log lines that a careless host or a
// stalled executor could otherwise repeat thousands of times a second.
class qv_rate_gate {
public:
    explicit qv_rate_gate(uint64_t periodUs = 1000000) : m_nPeriodUs(periodUs) {}
    bool Allow();

private:
    const uint64_t m_nPeriodUs;
    std::atomic<uint64_t> m_nNextUs{0};
};

// The playback side's private state: the ring, the producers' lock and what was refused.
struct qv_audio_hw_queue {
    std::mutex m_writerLock;  // host writers only; never the callback
    qv_audio_hw_ring m_ring;
    std::atomic<uint64_t> m_nRefusedWrites{0};  // host threads count, anyone reads
    std::atomic<uint64_t> m_nRefusedBytes{0};
    qv_rate_gate m_partialLog;  // "not whole frames" lines
    qv_rate_gate m_fullLog;     // "queue full" lines
    // Memory of the end-of-playback handlers: the callback allocates (one at a time), the
    // executor frees. Made with the stream, so that the event does not allocate. At most
    // kMaxPendingEvents events wait on the executor; the callback drops (and counts) the rest.
    static constexpr unsigned kMaxPendingEvents = 8;
    std::shared_ptr<qv_block_pool> m_spEventPool = qv_block_pool::Make(256, kMaxPendingEvents);
    std::atomic<uint64_t> m_nDroppedEvents{0};  // callback counts, anyone reads
    qv_rate_gate m_eventLog;                    // callback only

    // Bytes queued (any thread); 0 before the ring is made.
    std::size_t Size() const { return m_ring.Size(); }
};

}  // namespace media
}  // namespace qv
