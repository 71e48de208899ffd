// SPDX-License-Identifier: MIT
// The clock of one audio stream as the echo canceller sees it: the time of every sample taken
// from the number of samples the stream has moved, anchored to the times its callbacks report:
// a rate fitted over seconds, and an offset that follows the envelope of the reported times. A
// card whose callbacks come in bursts with one time (or nearly one) for several buffers, or
// whose reported times jitter, still gives each block a time on one straight line, so that the
// pairing of the two streams does not slide.
//
// Which envelope: a playback callback can run early (it fills buffers ahead of the DAC, in
// bursts) but a buffer never plays before the time its callback reports, so a played sample's
// time is the latest that the recent callbacks allow, each carried on at the stream's rate (the
// upper envelope). A capture callback can run late (buffers wait for it) but a sample was never
// captured after the time its callback reports, so a captured sample's time is the earliest
// that the recent callbacks allow (the lower envelope). A least-squares line through the
// times instead sits in the middle of the bursts, up to half a burst off. Private to the library;
// one thread only (each side owns its clock).
#pragma once

#include <algorithm>
#include <array>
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
    // The envelope is kept per segment of this many seconds of samples (its extreme time), over
    // the open segment and the last kEnvelopeSegments (0.5 to 0.75 s: two bursts of a card that
    // fills 250 ms at once, and short enough that a stream's first buffers, stamped apart from
    // the rest, are soon forgotten); the rate is fitted through the segments' extremes over the
    // last kRateSegments (32 s).
    static constexpr double kSegmentSeconds = 0.25;
    static constexpr unsigned kEnvelopeSegments = 2;
    static constexpr unsigned kRateSegments = 128;
    // A rate only once the fitted segments span this long (over a shorter span the jitter of the
    // reported times would dominate it).
    static constexpr double kMinRateSpanSeconds = 10.0;
    // Rates further than this from nominal are not believed (two cards drift a few hundred ppm).
    static constexpr double kMaxSkew = 0.001;
    // The rate leaves out the first seconds of a stream (buffers filled ahead at start).
    static constexpr double kSettleSeconds = 3.0;

    enum e_envelope : unsigned {
        ENVELOPE_LATEST = 0,    // playback: the latest time the callbacks allow
        ENVELOPE_EARLIEST = 1,  // capture: the earliest
    };

    explicit aec_stream_clock(e_envelope envelope = ENVELOPE_LATEST) : m_eEnvelope(envelope) {}
    void Reset() { *this = aec_stream_clock(m_eEnvelope); }
    bool Anchored() const { return m_bAnchored; }
    uint64_t Frames() const { return m_nFrames; }

    // `frames` samples whose first the caller stamps with `stampUs` (never 0 here) arrive.
    // Returns the fitted time of that first sample and adds the samples to the count; `events`
    // gets what was wrong with the stamp.
    // `bCallMoment`: the time is the moment of the call, not one the card reported (treated as
    // a playback time would be: one that hardly moves says nothing).
    uint64_t Push(uint64_t frames, uint64_t stampUs, unsigned rate, bool bBreak, unsigned& events,
                  bool bCallMoment = false) {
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
            // Since the last time taken, samples and time moved this much (seconds).
            const double samplesSince = static_cast<double>(m_nFrames - m_nLastDistinctFrame) / m_dRate;
            const double timeSince = static_cast<double>(static_cast<int64_t>(stampUs - m_nLastStampUs)) / 1e6;
            // Playback: a time that hardly moves while samples do (a burst filled at one moment)
            // says nothing beyond the first of it. Capture keeps such times: the last of a burst
            // that waited is the earliest, and so the one that counts.
            const bool still = stampUs == m_nLastStampUs ||
                               ((m_eEnvelope == ENVELOPE_LATEST || bCallMoment) && stampUs > m_nLastStampUs && timeSince < 0.5 * samplesSince);
            if (still) {
                // The same time as the push before, or nearly: the count carries on. For long,
                // the clock stands.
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
                Feed(x, measured - x);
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
    // The fitted rate against nominal, parts per million (0 until seconds of samples are in):
    // positive when the reported times advance more than nominal per sample.
    double SkewPpm() const { return m_dSkew * 1e6; }
    // Whether SkewPpm is fitted yet.
    bool RateFitted() const { return m_bRateFitted; }

private:
    void Anchor(uint64_t stampUs) {
        m_bAnchored = true;
        m_nAnchorUs = stampUs;
        m_nLastStampUs = stampUs;
        m_nFrames = 0;
        m_nLastDistinctFrame = 0;
        m_bJumpPending = false;
        m_nSegments = 0;
        m_bSegmentOpen = false;
        m_bRateFitted = false;
        m_dOffset = 0.0;
        m_dSkew = 0.0;
        Feed(0.0, 0.0);  // the anchor is the first point
    }

    // Larger is nearer the envelope: later for playback, earlier for capture.
    double Toward(double y) const { return m_eEnvelope == ENVELOPE_LATEST ? y : -y; }

    // One point (x seconds of samples, residue y seconds: reported time minus x).
    void Feed(double x, double y) {
        const uint64_t segment = static_cast<uint64_t>(x / kSegmentSeconds);
        if (m_bSegmentOpen && segment != m_nSegment) {
            // The segment is complete: its extreme point goes into the ring, and the rate is
            // fitted again through the ring.
            m_vecSegX[m_nSegments % kRateSegments] = m_dSegX;
            m_vecSegY[m_nSegments % kRateSegments] = m_dSegY;
            ++m_nSegments;
            m_bSegmentOpen = false;
            FitRate();
        }
        if (!m_bSegmentOpen || Toward(y - m_dSkew * x) > Toward(m_dSegY - m_dSkew * m_dSegX)) {
            m_bSegmentOpen = true;
            m_nSegment = segment;
            m_dSegX = x;
            m_dSegY = y;
        }
        // The offset: the envelope of the last segments and the open one on the fitted rate.
        double best = Toward(m_dSegY - m_dSkew * m_dSegX);
        const uint64_t recent = std::min<uint64_t>(m_nSegments, kEnvelopeSegments);
        for (uint64_t k = m_nSegments - recent; k < m_nSegments; ++k) {
            const unsigned slot = static_cast<unsigned>(k % kRateSegments);
            best = std::max(best, Toward(m_vecSegY[slot] - m_dSkew * m_vecSegX[slot]));
        }
        m_dOffset = Toward(best);
    }

    // The rate through the extremes of the completed segments past the first seconds.
    void FitRate() {
        const uint64_t held = std::min<uint64_t>(m_nSegments, kRateSegments);
        double n = 0.0, sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0, lo = 1e300, hi = -1e300;
        for (uint64_t k = m_nSegments - held; k < m_nSegments; ++k) {
            const unsigned slot = static_cast<unsigned>(k % kRateSegments);
            const double x = m_vecSegX[slot], y = m_vecSegY[slot];
            if (x < kSettleSeconds) continue;
            n += 1.0;
            sx += x;
            sy += y;
            sxx += x * x;
            sxy += x * y;
            lo = std::min(lo, x);
            hi = std::max(hi, x);
        }
        if (n < 4.0 || hi - lo < kMinRateSpanSeconds) return;
        const double varX = sxx / n - (sx / n) * (sx / n);
        if (!(varX > 0.0)) return;
        double skew = (sxy / n - (sx / n) * (sy / n)) / varX;
        if (skew > kMaxSkew) skew = kMaxSkew;
        if (skew < -kMaxSkew) skew = -kMaxSkew;
        m_dSkew = skew;
        m_bRateFitted = true;
    }

    bool m_bAnchored = false;
    uint64_t m_nAnchorUs = 0;
    uint64_t m_nLastStampUs = 0;
    uint64_t m_nFrames = 0;
    uint64_t m_nLastDistinctFrame = 0;
    double m_dRate = 8000.0;
    e_envelope m_eEnvelope = ENVELOPE_LATEST;
    bool m_bJumpPending = false;  // the last time was far off the line
    double m_dJumpErr = 0.0;      // by this much, seconds
    uint64_t m_nJumpStampUs = 0;  // that time
    // The open segment's extreme point, and the completed segments' (a ring).
    bool m_bSegmentOpen = false;
    uint64_t m_nSegment = 0;
    double m_dSegX = 0.0, m_dSegY = 0.0;
    uint64_t m_nSegments = 0;  // completed since the anchor
    std::array<double, kRateSegments> m_vecSegX{};
    std::array<double, kRateSegments> m_vecSegY{};
    bool m_bRateFitted = false;
    double m_dOffset = 0.0;  // seconds
    double m_dSkew = 0.0;    // fraction
};

}  // namespace media
}  // namespace qv
