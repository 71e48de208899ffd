// SPDX-License-Identifier: MIT
// Fixed-size block pools for frames and handlers made on real-time paths (private to the library).
//
// A pool is one slab of equal blocks, made once by its owner (at Open), never grown. Frames are
// built in its blocks with std::allocate_shared, so the shared-pointer API stays as it is: a
// block goes back to its pool when the last shared owner of what was built in it lets go, on
// whatever thread that is. A request that does not fit a block, or that finds the pool empty, is
// served by the heap and counted as a miss, so a pool never fails where the heap would not.
//
// Threads:
//  - Allocate: one thread at a time (the PortAudio callback of one stream, or one component's
//    strand). It pops from a list of its own without atomics; when that is empty it takes every
//    block given back since in one exchange of the shared list (so the shared list is only ever
//    pushed to and emptied whole, and needs no ABA tag). A pool made for concurrent allocation
//    (host threads posting work) serialises its poppers with a host-side mutex instead; never
//    use such a pool from a PortAudio callback.
//  - Deallocate: any thread (the host's, an executor's). It pushes to the shared list with a
//    release swap; the allocator's exchange acquires it, so everything done with a block happens
//    before it is handed out again.
//  - the pool lives as long as anything built in it: it counts its owner and every block handed
//    out (one atomic add per Allocate, one subtract per Deallocate) and deletes itself when the
//    owner has let go and the last block has come back. Allocators hold a plain pointer, so
//    copying one (std::allocate_shared and asio copy them freely) costs nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

namespace qv {
namespace media {

class qv_block_pool {
public:
    // `count` blocks of at least `blockBytes` each (rounded up to the alignment of max_align_t).
    // The returned owner's release lets the pool go once every block has come back.
    static std::shared_ptr<qv_block_pool> Make(std::size_t blockBytes, std::size_t count,
                                               bool bConcurrentAllocate = false);
    qv_block_pool(const qv_block_pool&) = delete;
    qv_block_pool& operator=(const qv_block_pool&) = delete;

    void* Allocate(std::size_t bytes);                // the one allocating thread
    void Deallocate(void* p, std::size_t bytes) noexcept;  // any thread

    std::size_t BlockBytes() const { return m_nBlockBytes; }
    std::size_t Count() const { return m_nCount; }
    uint64_t Misses() const { return m_nMisses.load(std::memory_order_relaxed); }
    // Blocks handed out (from the pool or the heap) and not yet given back (any thread).
    uint64_t Outstanding() const { return m_nRefs.load(std::memory_order_relaxed) - 1; }

private:
    struct node {
        node* next;
    };
    qv_block_pool(std::size_t blockBytes, std::size_t count, bool bConcurrentAllocate);
    ~qv_block_pool();
    bool Owns(const void* p) const;
    void Unref() noexcept;

    std::size_t m_nBlockBytes;
    std::size_t m_nCount;
    unsigned char* m_pSlab;                  // set at construction, freed at destruction
    node* m_pOwn = nullptr;                  // the allocating thread's list (under m_allocLock when concurrent)
    std::atomic<node*> m_pFree{nullptr};     // pushed by any thread, emptied whole by the allocating one
    std::atomic<uint64_t> m_nMisses{0};      // allocating thread counts, anyone reads
    std::atomic<uint64_t> m_nRefs{1};        // the owner and every block handed out
    bool m_bConcurrentAllocate;
    std::mutex m_allocLock;                  // poppers of a concurrent pool (host threads)
};

// A standard allocator over a qv_block_pool, for std::allocate_shared and asio's handler memory.
template <class T>
class qv_pool_allocator {
public:
    using value_type = T;

    explicit qv_pool_allocator(const std::shared_ptr<qv_block_pool>& spPool) noexcept
        : m_pPool(spPool.get()) {}
    template <class U>
    qv_pool_allocator(const qv_pool_allocator<U>& other) noexcept : m_pPool(other.m_pPool) {}

    T* allocate(std::size_t n) { return static_cast<T*>(m_pPool->Allocate(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { m_pPool->Deallocate(p, n * sizeof(T)); }

    template <class U>
    bool operator==(const qv_pool_allocator<U>& other) const noexcept {
        return m_pPool == other.m_pPool;
    }
    template <class U>
    bool operator!=(const qv_pool_allocator<U>& other) const noexcept {
        return m_pPool != other.m_pPool;
    }

    // Kept alive by the blocks it has handed out (see qv_block_pool).
    qv_block_pool* m_pPool;
};

// A handler whose memory asio takes from a pool: asio finds the nested allocator_type and
// get_allocator. (asio::bind_allocator would do the same but also marks the handler as having an
// executor of its own, which makes asio wrap every post in one more dispatch.)
template <class F>
class qv_pooled_handler {
public:
    using allocator_type = qv_pool_allocator<char>;
    qv_pooled_handler(F fn, const std::shared_ptr<qv_block_pool>& spPool)
        : m_fn(std::move(fn)), m_alloc(spPool) {}
    allocator_type get_allocator() const noexcept { return m_alloc; }
    void operator()() { m_fn(); }

private:
    F m_fn;
    allocator_type m_alloc;
};

template <class F>
qv_pooled_handler<F> qv_make_pooled_handler(F fn, const std::shared_ptr<qv_block_pool>& spPool) {
    return qv_pooled_handler<F>(std::move(fn), spPool);
}

// Room for T built by std::allocate_shared (the shared owner's count block sits beside it).
template <class T>
constexpr std::size_t qv_shared_block_bytes() {
    return sizeof(T) + 64;
}

}  // namespace media
}  // namespace qv
