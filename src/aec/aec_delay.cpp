// SPDX-License-Identifier: MIT
// Echo delay by cross-correlation on far-end speech (see aec_delay.h).
#include "aec/aec_delay.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qv {
namespace media {

namespace {

constexpr double kForgetSeconds = 1.0;          // of far-end speech
constexpr unsigned kMinActiveBlocks = 50;       // 0.5 s of far-end speech before a first estimate
constexpr unsigned kDecideEveryBlocks = 10;     // a candidate every 100 ms of speech
constexpr unsigned kRunsToAgree = 3;
// A locked estimate moves only when this many candidates in a row agree elsewhere (1.5 s of
// speech): voiced speech correlates with itself one pitch period away, and a stretch of it can
// lift that side peak above the echo's for a second.
constexpr unsigned kRunsToMove = 15;
constexpr int kAgreeBins = 4;                   // 2 ms
constexpr double kMinConfidence = 0.06;
// A far-end block with speech: RMS above -50 dBFS.
constexpr double kSpeechMeanSquare = 103.6 * 103.6;
// Far-end speech within this many blocks before the paired block counts (the echo of it may
// still be in the near end): the longest lag.
constexpr uint64_t kSpeechReachBlocks = 100;
constexpr float kPreEmphasis = 0.9f;
// How far before the correlation peak the echo's onset is looked for: 5 ms.
constexpr std::size_t kOnsetBins = 10;

}  // namespace

void aec_delay_meter::Allocate(unsigned blockSamples) {
    m_nBlockSamples = blockSamples;
    m_nFactor = std::max(1u, blockSamples / kBinsPerBlock);
    m_vecFar.assign(2u * kHistoryBlocks * kBinsPerBlock, 0.0f);
    m_vecFarEnergy.assign(kHistoryBlocks, 0.0f);
    m_vecCorr.assign(static_cast<std::size_t>(kMaxLag - kMinLag + 1), 0.0f);
    m_vecNear.assign(kBinsPerBlock, 0.0f);
    Reset();
}

void aec_delay_meter::Reset() {
    std::fill(m_vecFar.begin(), m_vecFar.end(), 0.0f);
    std::fill(m_vecFarEnergy.begin(), m_vecFarEnergy.end(), 0.0f);
    std::fill(m_vecCorr.begin(), m_vecCorr.end(), 0.0f);
    m_fFarState = m_fNearState = 0.0f;
    m_nFarCount = 0;
    m_nLastActiveFar = 0;
    m_dNearEnergy = m_dFarEnergy = 0.0;
    m_nActiveBlocks = 0;
    m_nCandidate = 0;
    m_nCandidateRuns = 0;
    m_bLocked = false;
    m_dDelayBins = 0.0;
    m_dConfidence = 0.0;
    m_bCandidateFresh = false;
    m_dCandidateBins = 0.0;
}

void aec_delay_meter::Decimate(const int16_t* samples, float* out, float& state) const {
    const float scale = 1.0f / static_cast<float>(m_nFactor);
    for (unsigned b = 0; b < kBinsPerBlock; ++b) {
        float sum = 0.0f;
        for (unsigned i = 0; i < m_nFactor; ++i) sum += samples[b * m_nFactor + i];
        const float v = sum * scale;
        out[b] = v - kPreEmphasis * state;
        state = v;
    }
}

void aec_delay_meter::AddFar(uint64_t index, const int16_t* samples) {
    if (m_nBlockSamples == 0) return;
    if (index != m_nFarCount) {
        // A gap (far-end blocks the pairing never saw): the history restarts from here.
        std::fill(m_vecFar.begin(), m_vecFar.end(), 0.0f);
        std::fill(m_vecFarEnergy.begin(), m_vecFarEnergy.end(), 0.0f);
        m_fFarState = 0.0f;
    }
    m_nFarCount = index + 1;
    const std::size_t slot = static_cast<std::size_t>(index % kHistoryBlocks);
    float* dst = m_vecFar.data() + slot * kBinsPerBlock;
    Decimate(samples, dst, m_fFarState);
    std::memcpy(dst + kHistoryBlocks * kBinsPerBlock, dst, kBinsPerBlock * sizeof(float));
    double energy = 0.0;
    for (unsigned i = 0; i < m_nBlockSamples; ++i) energy += static_cast<double>(samples[i]) * samples[i];
    energy /= m_nBlockSamples;
    m_vecFarEnergy[slot] = static_cast<float>(energy);
    if (energy > kSpeechMeanSquare) m_nLastActiveFar = index + 1;
}

bool aec_delay_meter::AddNear(const int16_t* samples, uint64_t farIndex, uint64_t farNewest) {
    if (m_nBlockSamples == 0 || m_nFarCount == 0) return false;
    Decimate(samples, m_vecNear.data(), m_fNearState);
    // Only while the far end speaks (now or within the longest lag) is there an echo to find.
    if (m_nLastActiveFar == 0 || m_nLastActiveFar + kSpeechReachBlocks <= farIndex ||
        m_nLastActiveFar > farNewest + 1 || farIndex > farNewest ||
        farNewest - farIndex >= kHistoryBlocks - 1 - kMaxLag / kBinsPerBlock) {
        return false;
    }
    const float keep = static_cast<float>(std::exp(-0.01 / kForgetSeconds));
    const int total = static_cast<int>(kHistoryBlocks * kBinsPerBlock);
    const int base = static_cast<int>((farIndex % kHistoryBlocks) * kBinsPerBlock);
    // Lags below 0 need far-end blocks after the paired one: only those that have arrived.
    const int ahead = static_cast<int>(std::min<uint64_t>(farNewest - farIndex, 10u)) * static_cast<int>(kBinsPerBlock);
    const int minLag = std::max(kMinLag, -ahead);
    const float* near = m_vecNear.data();
    double nearEnergy = 0.0, farEnergy = 0.0;
    for (unsigned n = 0; n < kBinsPerBlock; ++n) nearEnergy += static_cast<double>(near[n]) * near[n];
    {
        const float* x = m_vecFar.data() + base;
        for (unsigned n = 0; n < kBinsPerBlock; ++n) farEnergy += static_cast<double>(x[n]) * x[n];
    }
    m_dNearEnergy = m_dNearEnergy * keep + nearEnergy;
    m_dFarEnergy = m_dFarEnergy * keep + farEnergy;
    // The correlation is kept by descending lag (index j is lag kMaxLag - j), so that near value
    // n meets the far history in one contiguous run: c[j] += near[n] x far[base + n - kMaxLag + j].
    float* c = m_vecCorr.data();
    const int count = kMaxLag - kMinLag + 1;
    for (int j = 0; j < count; ++j) c[j] *= keep;
    const int used = kMaxLag - minLag + 1;
    for (unsigned n = 0; n < kBinsPerBlock; ++n) {
        int start = (base + static_cast<int>(n) - kMaxLag) % total;
        if (start < 0) start += total;
        const float* x = m_vecFar.data() + start;  // mirrored: `used` values always contiguous
        const float y = near[n];
        for (int j = 0; j < used; ++j) c[j] += y * x[j];
    }
    ++m_nActiveBlocks;
    if (m_nActiveBlocks < kMinActiveBlocks || m_nActiveBlocks % kDecideEveryBlocks != 0) return false;
    const bool wasLocked = m_bLocked;
    const double before = m_dDelayBins;
    Decide();
    return m_bLocked && (!wasLocked || before != m_dDelayBins);
}

void aec_delay_meter::Decide() {
    // Index j holds lag kMaxLag - j.
    std::size_t best = 0;
    double bestValue = 0.0;
    for (std::size_t j = 0; j < m_vecCorr.size(); ++j) {
        const double v = std::fabs(static_cast<double>(m_vecCorr[j]));
        if (v > bestValue) {
            bestValue = v;
            best = j;
        }
    }
    const double norm = std::sqrt(m_dNearEnergy * m_dFarEnergy);
    m_dConfidence = norm > 0.0 ? bestValue / norm : 0.0;
    if (m_dConfidence < kMinConfidence) {
        m_nCandidateRuns = 0;
        return;
    }
    // The echo's first arrival rather than its strongest: a room's early reflections can be as
    // strong as the first, so the peak may sit a few milliseconds into the response. The onset
    // is the earliest lag within 5 ms before the peak where the correlation reaches half of it.
    std::size_t onset = best;
    for (std::size_t j = best + 1; j < m_vecCorr.size() && j <= best + kOnsetBins; ++j) {
        if (std::fabs(static_cast<double>(m_vecCorr[j])) >= 0.5 * bestValue) onset = j;
    }
    const int candidate = kMaxLag - static_cast<int>(onset);
    if (m_nCandidateRuns > 0 && std::abs(candidate - m_nCandidate) <= kAgreeBins) {
        ++m_nCandidateRuns;
    } else {
        m_nCandidateRuns = 1;
    }
    m_nCandidate = candidate;
    // Sub-bin position from the parabola through the peak and its neighbours (lag - 1 is at
    // j + 1).
    double offset = 0.0;
    if (onset == best) {
        if (best > 0 && best + 1 < m_vecCorr.size()) {
            const double below = std::fabs(static_cast<double>(m_vecCorr[best + 1]));
            const double above = std::fabs(static_cast<double>(m_vecCorr[best - 1]));
            const double den = below - 2.0 * bestValue + above;
            if (den < 0.0) offset = std::max(-0.5, std::min(0.5, 0.5 * (below - above) / den));
        }
    } else if (onset + 1 < m_vecCorr.size()) {
        // Where the rise crosses half the peak, between the onset and the lag before it.
        const double at = std::fabs(static_cast<double>(m_vecCorr[onset]));
        const double before = std::fabs(static_cast<double>(m_vecCorr[onset + 1]));
        if (at > before) offset = -std::max(0.0, std::min(1.0, (at - 0.5 * bestValue) / (at - before)));
    }
    const double estimate = candidate + offset;
    if (m_bLocked && std::fabs(estimate - m_dDelayBins) <= 4 * kAgreeBins) {
        m_dCandidateBins = estimate;
        m_bCandidateFresh = true;
    }
    if (m_nCandidateRuns < (m_bLocked ? kRunsToMove : kRunsToAgree)) return;
    if (!m_bLocked || std::fabs(estimate - m_dDelayBins) > kAgreeBins) {
        m_bLocked = true;
        m_dDelayBins = estimate;
    }
}

void aec_delay_meter::ShiftPairing(int blocks) {
    if (blocks == 0 || m_vecCorr.empty()) return;
    const int bins = blocks * static_cast<int>(kBinsPerBlock);
    // new[lag] = old[lag + bins]; by descending lag (j = kMaxLag - lag): new[j] = old[j - bins].
    const int size = static_cast<int>(m_vecCorr.size());
    if (bins > 0) {
        for (int j = size - 1; j >= 0; --j) m_vecCorr[j] = j - bins >= 0 ? m_vecCorr[j - bins] : 0.0f;
    } else {
        for (int j = 0; j < size; ++j) m_vecCorr[j] = j - bins < size ? m_vecCorr[j - bins] : 0.0f;
    }
    m_nCandidate -= bins;
    m_dDelayBins -= bins;
    m_dCandidateBins -= bins;
}

}  // namespace media
}  // namespace qv
