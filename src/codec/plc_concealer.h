// SPDX-License-Identifier: MIT
// spandsp's packet loss concealer as the waveform decoders use it (G.711, G.726, G.722).
//
// The concealer keeps the last PLC_HISTORY_LEN decoded samples itself and hands them to spandsp
// whole at the start of each loss: spandsp's history is then aligned to its start when plc_fillin
// rearranges it (a history whose write position lies past its middle would be rearranged with
// overlapping copies), and frames decoded while nothing is lost cost one copy into a ring. The first
// frame decoded after a loss goes through plc_rx, which blends it with the concealment.
// One thread at a time (the decoder's).
#pragma once

#include <cstdint>
#include <memory>

namespace qv {
namespace acodec {

class plc_concealer {
public:
    // Null when spandsp's state could not be made.
    static std::shared_ptr<plc_concealer> Make();
    // A block of decoded samples (blended in place when it follows a loss).
    void Received(int16_t* block, unsigned samples);
    // `samples` of concealment for lost audio.
    void Fill(int16_t* block, unsigned samples);

    ~plc_concealer();
    plc_concealer(const plc_concealer&) = delete;
    plc_concealer& operator=(const plc_concealer&) = delete;

private:
    plc_concealer() = default;
    static constexpr unsigned kHistory = 280;  // spandsp's PLC_HISTORY_LEN
    void* m_pState = nullptr;                  // plc_state_t
    int16_t m_aHistory[kHistory] = {};         // the last decoded samples, a ring
    unsigned m_nNext = 0;                      // where the next sample goes (the oldest one)
    bool m_bConcealing = false;                // the last call was Fill
};

}  // namespace acodec
}  // namespace qv
