// SPDX-License-Identifier: MIT
// How much of a near-end talker an echo canceller's output kept, for the echo tests and benches.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv {
namespace test {

// dB kept of the talker from sample `from` to `to` (0: whole, below 0: attenuated): each
// `block`-sample output block projected onto the talker alone (the echo and the noise are
// uncorrelated with it and fall out), on the blocks where the talker is within 30 dB of its
// loudest, at the best lag of 0 to `maxLag` samples (the canceller's own latency; in `lagOut`).
// NaN when the talker is silent there.
template <class Talk>
double talker_kept_db(const std::vector<Talk>& talk, const std::vector<int16_t>& out, std::size_t from,
                      std::size_t to, std::size_t block, std::size_t maxLag, std::size_t* lagOut = nullptr) {
    to = std::min(to, talk.size());
    to = std::min(to, out.size() > maxLag ? out.size() - maxLag : 0);
    double loudest = 0.0;
    for (std::size_t b = from; b + block <= to; b += block) {
        double e = 0.0;
        for (std::size_t i = b; i < b + block; ++i) e += static_cast<double>(talk[i]) * talk[i];
        loudest = std::max(loudest, e);
    }
    if (loudest <= 0.0) return std::nan("");
    double best = -1e9;
    for (std::size_t lag = 0; lag <= maxLag; ++lag) {
        double total = 0.0, kept = 0.0;
        for (std::size_t b = from; b + block <= to; b += block) {
            double tt = 0.0, ot = 0.0;
            for (std::size_t i = b; i < b + block; ++i) {
                tt += static_cast<double>(talk[i]) * talk[i];
                ot += static_cast<double>(out[i + lag]) * talk[i];
            }
            if (tt < loudest * 1e-3) continue;
            total += tt;
            kept += ot * ot / tt;
        }
        const double db = 10.0 * std::log10((kept + 1e-9) / total);
        if (db > best) {
            best = db;
            if (lagOut != nullptr) *lagOut = lag;
        }
    }
    return best;
}

}  // namespace test
}  // namespace qv
