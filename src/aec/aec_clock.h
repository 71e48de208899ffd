// The clock of one audio stream as the echo canceller sees it: the time of every sample taken
// from the number of samples the stream has moved, anchored to the times its callbacks report
// and fitted over seconds (a rate and an offset). A card whose callbacks come in bursts with one
// time for several buffers, or whose reported times jitter, still gives each block a time on one
// straight line, so that the pairing of the two streams does not slide. Private to the library;
// one thread only (each side owns its clock).
#pragma once

#include <cmath>
#include <cstdint>

namespace qv {
namespace media {

class aec_stream_clock {
public:
    // What a push found wrong with the time it was given (each is logged once by the owner).
    enum e_event : unsigned {
        EVENT_NONE = 0,
        EVENT_JUMP = 1,       // the time jumped away from the line and stayed: re-anchored
        EVENT_BACKWARDS = 2,  // the time ran backwards a little: ignored, the count carries on
        EVENT_STOPPED = 4,    // the same time for longer than kStoppedSeconds: ignored
        EVENT_BREAK = 8,      // the caller reported a break (restart, under/overflow): re-anchored
    };

    // A time later than this (plus one push's length) beyond the line is a new anchor; one as
    // far before it is a new anchor when the next time agrees and runs forward from it.
    static constexpr double kJumpSeconds = 0.5;
    // The same time for longer than this is a clock that stands still (bursts of equal times
    // from one card last up to about 250 ms).
    static constexpr double kStoppedSeconds = 0.3;
    // The fit forgets with this time constant (seconds of samples).
    static constexpr double kFitSeconds = 10.0;
    // Rates further than this from nominal are not believed (two cards drift a few hundred ppm).
    static constexpr double kMaxSkew = 0.001;
    // The fit forgets the first seconds of a stream once they are past.
    static constexpr double kSettleSeconds = 3.0;

    void Reset() { *this = aec_stream_clock(); }
    bool Anchored() const { return m_bAnchored; }
    uint64_t Frames() const { return m_nFrames; }

    // `frames` samples whose first the caller stamps with `stampUs` (never 0 here) arrive.
    // Returns the fitted time of that first sample and adds the samples to the count; `events`
    // gets what was wrong with the stamp.
    uint64_t Push(uint64_t frames, uint64_t stampUs, unsigned rate, bool bBreak, unsigned& events) {
        events = EVENT_NONE;
        m_dRate = rate > 0 ? static_cast<double>(rate) : 8000.0;
        if (!m_bAnchored || bBreak) {
            if (bBreak && m_bAnchored) events |= EVENT_BREAK;
            Anchor(stampUs);
        } else {
            const double x = static_cast<double>(m_nFrames) / m_dRate;
            const double measured = static_cast<double>(static_cast<int64_t>(stampUs - m_nAnchorUs)) / 1e6;
            const double err = measured - (x + m_dOffset + m_dSkew * x);
            const double span = static_cast<double>(frames) / m_dRate;
            const double threshold = kJumpSeconds + span;
            if (stampUs == m_nLastStampUs) {
                // The same time as the push before (a burst of callbacks at one moment): it says
                // nothing about these samples, the count carries on. For long, the clock stands.
                if (static_cast<double>(m_nFrames - m_nLastDistinctFrame) > kStoppedSeconds * m_dRate) {
                    events |= EVENT_STOPPED;
                }
            } else if (err > threshold) {
                events |= EVENT_JUMP;  // forward, far off the line: a new time base
                Anchor(stampUs);
            } else if (err < -threshold) {
                // Back, far off the line: a new time base only if the next time agrees with it
                // and runs forward from it; a clock that keeps running backwards never does.
                if (m_bJumpPending && stampUs >= m_nJumpStampUs && std::fabs(err - m_dJumpErr) < 0.1 + span) {
                    events |= EVENT_JUMP;
                    Anchor(stampUs);
                } else {
                    events |= EVENT_BACKWARDS;
                    m_bJumpPending = true;
                    m_dJumpErr = err;
                    m_nJumpStampUs = stampUs;
                }
            } else if (stampUs < m_nLastStampUs) {
                events |= EVENT_BACKWARDS;  // a little back: ignored, the count carries on
                m_bJumpPending = false;
            } else {
                m_bJumpPending = false;
                m_nLastDistinctFrame = m_nFrames;
                m_nLastStampUs = stampUs;
                Feed(x, measured - x, span);
            }
        }
        const uint64_t t = TimeAt(m_nFrames);
        m_nFrames += frames;
        return t;
    }

    // The fitted time of sample `frame` (counted from the anchor), microseconds.
    uint64_t TimeAt(uint64_t frame) const {
        const double x = static_cast<double>(frame) / m_dRate;
        const double us = (x + m_dOffset + m_dSkew * x) * 1e6;
        return m_nAnchorUs + static_cast<uint64_t>(static_cast<int64_t>(std::llround(us)));
    }
    // The fitted rate against nominal, parts per million (0 until seconds of samples are in).
    double SkewPpm() const { return m_dSkew * 1e6; }

private:
    void Anchor(uint64_t stampUs) {
        m_bAnchored = true;
        m_nAnchorUs = stampUs;
        m_nLastStampUs = stampUs;
        m_nFrames = 0;
        m_nLastDistinctFrame = 0;
        m_bJumpPending = false;
        m_bSettled = false;
        m_dW = m_dX = m_dY = m_dXX = m_dXY = 0.0;
        m_dOffset = 0.0;
        m_dSkew = 0.0;
        Feed(0.0, 0.0, 0.0);  // the anchor is the first point of the line
    }

    // One point (x seconds of samples, residue y seconds) into the decaying least-squares fit.
    void Feed(double x, double y, double span) {
        if (!m_bSettled && x >= kSettleSeconds) {
            // A card's first seconds (buffers filled ahead at start, bursts) bend the line;
            // the fit starts again once they are past.
            m_bSettled = true;
            m_dW = m_dX = m_dY = m_dXX = m_dXY = 0.0;
        }
        const double keep = std::exp(-span / kFitSeconds);
        m_dW = m_dW * keep + 1.0;
        m_dX = m_dX * keep + x;
        m_dY = m_dY * keep + y;
        m_dXX = m_dXX * keep + x * x;
        m_dXY = m_dXY * keep + x * y;
        const double meanX = m_dX / m_dW;
        const double varX = m_dXX / m_dW - meanX * meanX;
        double skew = 0.0;
        // A rate only once the points span seconds: over a short span the jitter of the
        // reported times would dominate it.
        if (m_bSettled && varX > 1.0) {
            skew = (m_dXY / m_dW - meanX * (m_dY / m_dW)) / varX;
            if (skew > kMaxSkew) skew = kMaxSkew;
            if (skew < -kMaxSkew) skew = -kMaxSkew;
        }
        m_dSkew = skew;
        m_dOffset = m_dY / m_dW - skew * meanX;
    }

    bool m_bAnchored = false;
    uint64_t m_nAnchorUs = 0;
    uint64_t m_nLastStampUs = 0;
    uint64_t m_nFrames = 0;
    uint64_t m_nLastDistinctFrame = 0;
    double m_dRate = 8000.0;
    bool m_bJumpPending = false;  // the last time was far off the line
    bool m_bSettled = false;      // the fit forgot the first seconds
    double m_dJumpErr = 0.0;      // by this much, seconds
    uint64_t m_nJumpStampUs = 0;  // that time
    double m_dW = 0.0, m_dX = 0.0, m_dY = 0.0, m_dXX = 0.0, m_dXY = 0.0;
    double m_dOffset = 0.0;  // seconds
    double m_dSkew = 0.0;    // fraction
};

}  // namespace media
}  // namespace qv
