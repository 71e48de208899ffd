// SPDX-License-Identifier: MIT
// Fixed-size block pools.
#include "core/frame_pool.h"

#include <cstdlib>

namespace qv {
namespace media {

namespace {

// Cuts one slab into equal blocks and links the free ones through their own memory into two lists:
// one that Allocate pops and a shared one that Deallocate pushes to. Requests the lists cannot
// serve go to the heap, and Deallocate tells the two kinds apart by address. Allocate takes its
// reference first and Deallocate drops it last, so the pool outlasts its blocks.
constexpr std::size_t kAlign = alignof(std::max_align_t);

// With an alignment of 16, 17 becomes 32 and 16 stays 16.
std::size_t RoundUp(std::size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

}  // namespace

qv_block_pool::qv_block_pool(std::size_t blockBytes, std::size_t count, bool bConcurrentAllocate)
    : m_nBlockBytes(RoundUp(blockBytes < sizeof(node) ? sizeof(node) : blockBytes)),
      m_nCount(count),
      m_pSlab(static_cast<unsigned char*>(::operator new(m_nBlockBytes * (count ? count : 1)))),
      m_bConcurrentAllocate(bConcurrentAllocate) {
    // Thread the free list through the blocks, first block on top.
    node* head = nullptr;
    // Tests before decrementing, so the unsigned index ends at block 0, and a count of 0 leaves
    // the list empty.
    for (std::size_t i = count; i-- > 0;) {
        node* n = reinterpret_cast<node*>(m_pSlab + i * m_nBlockBytes);
        n->next = head;
        head = n;
    }
    m_pOwn = head;
}

std::shared_ptr<qv_block_pool> qv_block_pool::Make(std::size_t blockBytes, std::size_t count,
                                                   bool bConcurrentAllocate) {
    return std::shared_ptr<qv_block_pool>(new qv_block_pool(blockBytes, count, bConcurrentAllocate),
                                          [](qv_block_pool* pool) { pool->Unref(); });
}

qv_block_pool::~qv_block_pool() { ::operator delete(m_pSlab); }

void qv_block_pool::Unref() noexcept {
    if (m_nRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

bool qv_block_pool::Owns(const void* p) const {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    return b >= m_pSlab && b < m_pSlab + m_nBlockBytes * m_nCount;
}

void* qv_block_pool::Allocate(std::size_t bytes) {
    // Heap blocks are counted too, because Deallocate drops a reference for either kind.
    m_nRefs.fetch_add(1, std::memory_order_relaxed);  // the block keeps the pool alive
    if (bytes <= m_nBlockBytes) {
        std::unique_lock<std::mutex> poppers(m_allocLock, std::defer_lock);
        if (m_bConcurrentAllocate) poppers.lock();
        // The allocator's own list first; when it is empty, every block given back since is
        // taken over in one exchange.
        node* head = m_pOwn;
        if (head == nullptr) head = m_pFree.exchange(nullptr, std::memory_order_acquire);
        if (head != nullptr) {
            m_pOwn = head->next;
            return head;
        }
    }
    m_nMisses.fetch_add(1, std::memory_order_relaxed);
    try {
        return ::operator new(bytes);
    } catch (...) {
        // Nothing was handed out, so the reference taken on entry goes back.
        Unref();
        throw;
    }
}

void qv_block_pool::Deallocate(void* p, std::size_t) noexcept {
    if (p == nullptr) return;
    if (!Owns(p)) {
        ::operator delete(p);
    } else {
        node* n = static_cast<node*>(p);
        node* head = m_pFree.load(std::memory_order_relaxed);
        do {
            // A failed exchange reloads head, so the link must be rewritten on each pass.
            n->next = head;
        } while (!m_pFree.compare_exchange_weak(head, n, std::memory_order_release,
                                                std::memory_order_relaxed));
    }
    // This may delete the pool, so no member may be touched afterwards.
    Unref();
}

}  // namespace media
}  // namespace qv
