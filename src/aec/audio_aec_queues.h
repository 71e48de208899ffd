// The canceller's rings and the pairing delay rule. Private to the library (and its white-box
// tests).
#pragma once

#include <qv/media/qv_audio_aec.h>

#include "aec/apm_engine.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace qv {
namespace media {

// Blocks of one side: samples and the time of each block's first sample, in fixed storage.
struct aec_block_store {
    void Allocate(unsigned blocks, unsigned blockSamples) {
        m_nBlocks = blocks;
        m_nBlockSamples = blockSamples;
        m_vecSamples.assign(static_cast<std::size_t>(blocks) * blockSamples, 0);
        m_vecStamps.assign(blocks, 0);
    }
    int16_t* Samples(uint32_t index) {
        return m_vecSamples.data() + static_cast<std::size_t>(index % m_nBlocks) * m_nBlockSamples;
    }
    uint64_t& Stamp(uint32_t index) { return m_vecStamps[index % m_nBlocks]; }

    unsigned m_nBlocks = 0;
    unsigned m_nBlockSamples = 0;
    std::vector<int16_t> m_vecSamples;
    std::vector<uint64_t> m_vecStamps;
};

// Bytes short of a whole block, with the time of the first of them. One thread only.
struct aec_staging {
    std::vector<uint8_t> m_vecBytes;  // one block
    unsigned m_nBytes = 0;
    uint64_t m_nFirstUs = 0;
    uint64_t m_nNextUs = 0;  // where the last push ended (0: nothing yet)
};

struct qv_audio_aec::t_queues {
    // At most this many blocks wait on each side: 500 ms.
    static constexpr unsigned kBoundBlocks = 50;
    // The far-end storage holds a little more than the bound, so that the producer can go on
    // writing while the consumer trims to the bound; it refuses blocks only when the capture side
    // has not run for longer than that (counted as dropped as well).
    static constexpr unsigned kFarStorageBlocks = kBoundBlocks + 20;

    // Far end: written by the playback callback (producer), read by the capture callback.
    aec_block_store m_far;
    std::atomic<uint32_t> m_nFarWrite{0};      // producer stores (release), consumer loads (acquire)
    std::atomic<uint32_t> m_nFarRead{0};       // consumer stores (release), producer loads (acquire)
    std::atomic<uint32_t> m_nFarDiscardTo{0};  // any thread: blocks before this index are dropped
    aec_staging m_farStaging;                  // producer only
    std::atomic<bool> m_bFarStagingReset{false};  // any thread sets, producer honours

    // Near end: capture thread only (count mirrored in an atomic for the getters).
    aec_block_store m_near;
    uint32_t m_nNearRead = 0;
    uint32_t m_nNearWrite = 0;
    std::atomic<uint32_t> m_nNearCount{0};
    aec_staging m_nearStaging;
    std::atomic<bool> m_bNearReset{false};     // any thread sets, capture thread honours

    // A silent far-end block for near-end blocks without a partner; the far block handed to the
    // engine (a copy out of the ring).
    std::vector<int16_t> m_vecSilence;
    std::vector<int16_t> m_vecFarCopy;

    // Counts (relaxed): producer or consumer increments, any thread reads.
    std::atomic<uint32_t> m_nFarDropped{0};
    std::atomic<uint32_t> m_nNearDropped{0};
    std::atomic<uint32_t> m_nPaired{0};
    std::atomic<uint32_t> m_nUnpaired{0};
    std::atomic<uint32_t> m_nErrors{0};
    uint32_t m_nNearDroppedSamples = 0;  // capture thread: not yet taken by the capture path
    uint32_t m_nLastStatsTick = 0;       // capture thread
    uint32_t m_nLastErrorTick = 0;       // capture thread: error lines at most once a second
    uint32_t m_nLastDropLogTick = 0;     // capture thread: drop lines at most once a second

    apm_engine m_apm;  // the audio processing module and its frames (capture thread after Open)
};

// The delay handed to the engine for one pair: near-end minus far-end time in whole
// milliseconds, truncated toward zero, clamped to -500..500.
inline int16_t aec_pair_delay_ms(uint64_t nearUs, uint64_t farUs) {
    const int64_t diffUs = static_cast<int64_t>(nearUs - farUs);
    int64_t ms = diffUs / 1000;  // integer division truncates toward zero
    if (ms > 500) ms = 500;
    if (ms < -500) ms = -500;
    return static_cast<int16_t>(ms);
}

// Wrap-safe "a is before b" for ring indices.
inline bool aec_index_before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

}  // namespace media
}  // namespace qv
