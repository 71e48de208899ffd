// SPDX-License-Identifier: MIT
#include "codec/plc_concealer.h"

extern "C" {
#include <spandsp/telephony.h>
#include <spandsp/plc.h>
}

#include <algorithm>
#include <cstring>

namespace qv {
namespace acodec {

// Keeps recent decoded audio in a ring and, when a loss begins, unrolls it oldest first into
// spandsp before asking for concealment. Received and Fill share m_bConcealing, so plc_rx runs
// only when one follows the other, and further Fill calls go straight to plc_fillin. A block that
// ends a loss is blended first and then stored, so the ring holds what was actually output.
static_assert(PLC_HISTORY_LEN <= 280, "the concealer hands spandsp a whole history");

std::shared_ptr<plc_concealer> plc_concealer::Make() {
    std::shared_ptr<plc_concealer> c(new plc_concealer());
    c->m_pState = plc_init(nullptr);
    if (c->m_pState == nullptr) return nullptr;
    return c;
}

plc_concealer::~plc_concealer() {
    if (m_pState != nullptr) plc_free(static_cast<plc_state_t*>(m_pState));
}

void plc_concealer::Received(int16_t* block, unsigned samples) {
    if (m_bConcealing) {
        plc_rx(static_cast<plc_state_t*>(m_pState), block, static_cast<int>(samples));
        m_bConcealing = false;
    }
    if (samples >= kHistory) {
        std::memcpy(m_aHistory, block + (samples - kHistory), sizeof(m_aHistory));
        m_nNext = 0;
        return;
    }
    // Splits the copy at the ring's end: with m_nNext at 200 and 160 samples, 80 go to slots 200
    // to 279, 80 to slots 0 to 79, and m_nNext becomes 80.
    const unsigned first = std::min(samples, kHistory - m_nNext);
    std::memcpy(m_aHistory + m_nNext, block, 2u * first);
    std::memcpy(m_aHistory, block + first, 2u * (samples - first));
    m_nNext = (m_nNext + samples) % kHistory;
}

void plc_concealer::Fill(int16_t* block, unsigned samples) {
    auto* s = static_cast<plc_state_t*>(m_pState);
    if (!m_bConcealing) {
        // A whole history leaves spandsp's write position at 0 (plc_rx modifies nothing while
        // no samples are missing).
        int16_t history[kHistory];
        std::memcpy(history, m_aHistory + m_nNext, 2u * (kHistory - m_nNext));
        std::memcpy(history + (kHistory - m_nNext), m_aHistory, 2u * m_nNext);
        plc_rx(s, history, static_cast<int>(kHistory));
        m_bConcealing = true;
    }
    plc_fillin(s, block, static_cast<int>(samples));
}

}  // namespace acodec
}  // namespace qv
