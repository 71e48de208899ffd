// SPDX-License-Identifier: MIT
// Measures the bulk delay of the echo: the lag between the far-end signal paired with each
// near-end block and its echo in that block, by cross-correlating the two on far-end speech.
// Private to the library; capture thread only. Everything is allocated by Allocate (Open); a
// block costs a fixed amount of work (about 44 000 multiply-adds in 20 contiguous runs, which
// the compiler vectorises) and no allocation.
//
// Both signals are averaged down to 2000 values a second (so 8 and 16 kHz look the same, and the
// work stays small) and pre-emphasised, and the correlation over lags from -100 ms to +1000 ms
// is accumulated with a forgetting time of one second of far-end speech. Every 100 ms of speech
// the strongest lag is a candidate; three candidates in a row within 2 ms of each other make
// the estimate (locked), and a locked estimate moves only when three in a row agree elsewhere.
#pragma once

#include <cstdint>
#include <vector>

namespace qv {
namespace media {

class aec_delay_meter {
public:
    static constexpr unsigned kBinRate = 2000;      // correlation values per second
    static constexpr unsigned kBinsPerBlock = 20;   // one 10 ms block
    static constexpr int kMinLag = -200;            // bins: -100 ms
    static constexpr int kMaxLag = 2000;            // bins: +1000 ms
    static constexpr unsigned kHistoryBlocks = 160; // far-end history: 1.6 s

    // Makes the storage for blocks of `blockSamples` samples (80 or 160). Not for the callbacks.
    void Allocate(unsigned blockSamples);
    // Forgets the correlation and the estimate.
    void Reset();

    // Far-end block `index` (consecutive from 0 since the last Reset) as it arrives.
    void AddFar(uint64_t index, const int16_t* samples);
    // The near-end block paired with far-end block `farIndex`; `farNewest` is the newest far-end
    // index added. True when the estimate changed (first lock or a move).
    bool AddNear(const int16_t* samples, uint64_t farIndex, uint64_t farNewest);
    // The pairing moved `blocks` far-end blocks back (positive) or forward (negative): lags
    // relative to the pairing change by -10 ms per block; the accumulated correlation and the
    // estimate follow.
    void ShiftPairing(int blocks);

    bool Locked() const { return m_bLocked; }
    // Echo lag behind the paired far-end block, in milliseconds (valid when Locked).
    double DelayMs() const { return m_dDelayBins * 1000.0 / kBinRate; }
    // Normalised height of the last correlation peak (0..1), for diagnosis.
    double Confidence() const { return m_dConfidence; }
    // Each candidate near the locked estimate (every 100 ms of far-end speech), without the
    // estimate's hysteresis: true once per new one, which goes into `ms` (milliseconds behind
    // the paired far-end block, as DelayMs).
    bool TakeCandidateMs(double& ms) {
        if (!m_bCandidateFresh) return false;
        m_bCandidateFresh = false;
        ms = m_dCandidateBins * 1000.0 / kBinRate;
        return true;
    }

private:
    void Decimate(const int16_t* samples, float* out, float& state) const;
    void Decide();

    unsigned m_nBlockSamples = 0;
    unsigned m_nFactor = 4;                  // samples per correlation value
    std::vector<float> m_vecFar;             // kHistoryBlocks x kBinsPerBlock, twice (mirrored)
    std::vector<float> m_vecFarEnergy;       // per history block
    std::vector<float> m_vecCorr;            // kMaxLag - kMinLag + 1, by descending lag
    std::vector<float> m_vecNear;            // one block
    float m_fFarState = 0.0f, m_fNearState = 0.0f;  // pre-emphasis memories
    uint64_t m_nFarCount = 0;                // far blocks added
    uint64_t m_nLastActiveFar = 0;           // index + 1 of the last far block with speech
    double m_dNearEnergy = 0.0, m_dFarEnergy = 0.0;
    unsigned m_nActiveBlocks = 0;            // near blocks accumulated since Reset
    int m_nCandidate = 0;
    unsigned m_nCandidateRuns = 0;
    bool m_bLocked = false;
    double m_dDelayBins = 0.0;
    double m_dConfidence = 0.0;
    bool m_bCandidateFresh = false;
    double m_dCandidateBins = 0.0;
};

}  // namespace media
}  // namespace qv
