// SPDX-License-Identifier: MIT
// The canceller's rings and the pairing delay rule. Private to the library (and its white-box
// tests).
#pragma once

#include <qv/media/qv_audio_aec.h>

#include "aec/aec_clock.h"
#include "aec/aec_delay.h"
#include "aec/apm_engine.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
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
    unsigned m_nCarry = 0;   // a byte short of a whole sample, counted with the next push
};

// The drift of the playback clock against the capture clock as the echo shows it: from which
// far-end sample (counted) the echo in each near-end sample (counted) comes, fitted over time.
// Far-end samples per near-end sample along the echo path, less 1, is the drift; it needs no
// time stamp, so it holds also for a card whose reported times follow a clock other than its
// sample clock. A decaying least-squares line; capture thread only.
struct aec_echo_drift {
    static constexpr double kForgetSeconds = 30.0;
    // The first seconds after the measurement locks are left out (the correlation is still
    // filling), then the line needs this long.
    static constexpr double kWarmUpSeconds = 2.0;
    static constexpr double kMinSpanSeconds = 10.0;
    static constexpr unsigned kMinPoints = 40;

    void Reset() { *this = aec_echo_drift(); }
    // At near-end time `t` (seconds of samples) the echo comes from the far end `p` seconds of
    // samples away from it.
    void Add(double t, double p) {
        if (!m_bStarted) {
            m_bStarted = true;
            m_dStart = t;
        }
        if (t - m_dStart < kWarmUpSeconds) return;
        if (m_nPoints == 0) m_dOrigin = t;
        const double x = t - m_dOrigin;
        const double keep = m_nPoints == 0 ? 1.0 : std::exp(-(x - m_dLastX) / kForgetSeconds);
        m_dW = m_dW * keep + 1.0;
        m_dX = m_dX * keep + x;
        m_dY = m_dY * keep + p;
        m_dXX = m_dXX * keep + x * x;
        m_dXY = m_dXY * keep + x * p;
        m_dLastX = x;
        ++m_nPoints;
    }
    // The fitted drift in ppm (positive: the far end's sample rate is the higher); false until
    // the points span seconds.
    bool Ppm(double& ppm) const {
        if (m_nPoints < kMinPoints || m_dLastX < kMinSpanSeconds) return false;
        const double meanX = m_dX / m_dW;
        const double varX = m_dXX / m_dW - meanX * meanX;
        if (!(varX > 0.0)) return false;
        ppm = (m_dXY / m_dW - meanX * (m_dY / m_dW)) / varX * 1e6;
        return true;
    }
    // The fitted line's `p` at near-end time `t`, when Ppm has a value: it follows the drift
    // without the lag of an average, and leaves out the hysteresis of the delay measurement.
    bool At(double t, double& p) const {
        double ppm = 0.0;
        if (!Ppm(ppm)) return false;
        p = m_dY / m_dW + ppm * 1e-6 * (t - m_dOrigin - m_dX / m_dW);
        return true;
    }

    bool m_bStarted = false;
    double m_dStart = 0.0;
    unsigned m_nPoints = 0;
    double m_dOrigin = 0.0, m_dLastX = 0.0;
    double m_dW = 0.0, m_dX = 0.0, m_dY = 0.0, m_dXX = 0.0, m_dXY = 0.0;
};

// The near-end minus far-end stamp of the paired blocks, for the reported delay: averaged over a
// second for the first 3 s, then over 2 s (with times that follow a drift the gap walks, and a
// longer average trails it). Its median over the last 0.64 s leaves out single late or early
// callbacks; a median that leaves the average by more than kMoveUs is a stream's clock that
// moved (a new anchor), and the average starts again from it, within a third of a second.
// Fixed storage; capture thread only.
struct aec_stamp_gap {
    static constexpr unsigned kValues = 64;
    static constexpr int64_t kMoveUs = 10000;

    void Reset() {
        m_nCount = 0;
        m_nBlocks = 0;
    }
    void Add(int64_t us) {
        m_values[m_nCount++ % kValues] = us;
        if (m_nBlocks == 0) m_nAverageUs = us;
        m_nAverageUs += (us - m_nAverageUs) / (m_nBlocks < 300 ? 100 : 200);
        ++m_nBlocks;
    }
    // The average, after the check against the median. At least one Add since Reset.
    int64_t Gap() {
        const int64_t median = Median();
        if (median - m_nAverageUs > kMoveUs || m_nAverageUs - median > kMoveUs) {
            m_nAverageUs = median;
            m_nBlocks = 1;
        }
        return m_nAverageUs;
    }

private:
    int64_t Median() {
        const unsigned n = std::min<uint64_t>(m_nCount, kValues);
        std::copy(m_values.begin(), m_values.begin() + n, m_sorted.begin());
        std::nth_element(m_sorted.begin(), m_sorted.begin() + n / 2, m_sorted.begin() + n);
        return m_sorted[n / 2];
    }

    uint64_t m_nCount = 0;
    std::array<int64_t, kValues> m_values{};
    std::array<int64_t, kValues> m_sorted{};
    int64_t m_nAverageUs = 0;
    uint32_t m_nBlocks = 0;  // blocks averaged since Reset or the last restart
};

struct qv_audio_aec::t_queues {
    // At most this many blocks wait on each side: 500 ms.
    static constexpr unsigned kBoundBlocks = 50;
    // Far-end blocks the capture side keeps after they arrived (for the pairing's offset and the
    // delay measurement): 1.6 s.
    static constexpr unsigned kFarHistoryBlocks = aec_delay_meter::kHistoryBlocks;
    static constexpr uint32_t kNotReading = 0xFFFFFFFFu;

    // Far end, the hand-off ring: written by the playback callback (producer), drained by the
    // capture callback (consumer) into the far history. When it is full the producer drops the
    // oldest block (advances m_nFarRead by compare-and-swap); it never writes into the slot the
    // consumer announced in m_nFarReading.
    aec_block_store m_far;
    std::vector<uint32_t> m_vecFarEpoch;        // per slot: m_nFarGeneration when written
    std::atomic<uint32_t> m_nFarWrite{0};      // producer stores (release), consumer loads (acquire)
    std::atomic<uint32_t> m_nFarRead{0};       // consumer or producer (drop) advances, by CAS
    std::atomic<uint32_t> m_nFarReading{kNotReading};  // consumer: the slot index it copies
    std::atomic<uint32_t> m_nFarDiscardTo{0};  // any thread: blocks before this index are dropped
    std::atomic<uint32_t> m_nFarEpoch{0};      // any thread: +1 on every far-end reset
    aec_staging m_farStaging;                  // producer only
    aec_stream_clock m_farClock{aec_stream_clock::ENVELOPE_LATEST};  // producer only
    uint32_t m_nFarGeneration = 0;             // producer: +1 whenever its clock starts again
    std::atomic<bool> m_bFarStagingReset{false};  // any thread sets, producer honours
    std::atomic<bool> m_bFarBreak{false};      // any thread sets, producer honours
    std::atomic<bool> m_bFarTimed{false};      // producer: the last far-end push carried a time
    unsigned m_nFarEventsLogged = 0;           // producer

    // Far history: capture thread only. Index h (counted since Open) is in slot h % size.
    aec_block_store m_farHistory;
    std::vector<uint32_t> m_vecHistoryEpoch;
    uint64_t m_nHistoryWrite = 0;              // blocks added
    uint32_t m_nHistoryEpoch = 0;              // the last reset (m_nFarEpoch) the history saw
    uint32_t m_nHistoryGeneration = 0;         // generation of the newest block
    uint64_t m_nOrderCursor = 0;               // order pairing: the next far block to pair
    uint64_t m_nNextTimed = 0;                 // time pairing: blocks before this were paired or passed
    std::atomic<uint32_t> m_nHistoryWaiting{0};  // capture thread stores; getters read
    std::atomic<uint32_t> m_nHistoryWaitingEpoch{0};

    // Near end: capture thread only (count mirrored in an atomic for the getters).
    aec_block_store m_near;
    uint32_t m_nNearRead = 0;
    uint32_t m_nNearWrite = 0;
    std::atomic<uint32_t> m_nNearCount{0};
    aec_staging m_nearStaging;
    aec_stream_clock m_nearClock{aec_stream_clock::ENVELOPE_EARLIEST};
    std::atomic<bool> m_bNearReset{false};     // any thread sets, capture thread honours
    std::atomic<bool> m_bNearBreak{false};     // any thread sets, capture thread honours
    bool m_bNearTimed = false;
    unsigned m_nNearEventsLogged = 0;

    // Time pairing, capture thread: near block j goes with far history block j - m_nPairOffset
    // once locked; m_nPairShiftUs is how much earlier than the near block its partner played
    // (0 until a measured delay moves the pairing).
    bool m_bLocked = false;
    int64_t m_nPairOffset = 0;
    int64_t m_nPairShiftUs = 0;
    uint64_t m_nNearIndex = 0;                 // near blocks processed since Open
    bool m_bDelayTracking = false;             // host thread before the audio runs
    aec_delay_meter m_meter;
    aec_echo_drift m_echoDrift;
    bool m_bPathDelayKnown = false;            // m_nPathDelayUs holds a measurement
    int64_t m_nPathDelayUs = 0;                // echo delay in stream time: near minus far stamp
    uint32_t m_nPathDelayBlocks = 0;           // blocks averaged into it since it was measured
    aec_stamp_gap m_stampGap;                  // of the paired blocks, for the reported delay
    uint32_t m_nLastMoveLogTick = 0;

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
    std::atomic<uint32_t> m_nPairMoves{0};
    std::atomic<int32_t> m_nMeasuredDelayUs{-1};
    std::atomic<int32_t> m_nEngineDelayMs{0};
    std::atomic<int32_t> m_nDriftPpm{0};     // far-end clock against nominal (producer)
    std::atomic<int32_t> m_nNearSkewPpm{0};  // near-end clock against nominal (capture thread)
    std::atomic<bool> m_bEchoDriftKnown{false};  // capture thread: m_nEchoDriftPpm is fitted
    std::atomic<int32_t> m_nEchoDriftPpm{0};     // capture thread: the drift the echo shows
    uint32_t m_nNearDroppedSamples = 0;  // capture thread: not yet taken by the capture path
    uint32_t m_nLastStatsTick = 0;       // capture thread
    uint32_t m_nLastErrorTick = 0;       // capture thread: error lines at most once a second
    uint32_t m_nLastDropLogTick = 0;     // capture thread: drop lines at most once a second
    std::atomic<uint32_t> m_nLastFarDropLogTick{0};  // producer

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
