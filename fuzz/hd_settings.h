// SPDX-License-Identifier: MIT
// Settings of the G.722, Opus and AMR-WB components for the codec fuzzers: usual ones and ones
// the codecs must refuse (unknown bit rates, sample rates, modes, packet durations and flags).
#pragma once

#include <qv/media/qv_frame.h>

#include <cstdint>

namespace qv {
namespace fuzz {

const uint32_t k_hd_formats[] = {media::AUDIO_FRAME_FORMAT_G722, media::AUDIO_FRAME_FORMAT_OPUS,
                                 media::AUDIO_FRAME_FORMAT_AMRWB, 10};

// Words 0 to 4 of v_FormatParam, eight rows per format (the fourth format is unknown: any row).
const uint32_t k_hd_words[3][8][5] = {
    {// G.722: bit rate, sample rate
     {0, 0}, {64000, 16000}, {56000, 16000}, {48000, 16000}, {64000, 8000}, {48000, 8000}, {32000, 16000}, {64000, 44100}},
    {// Opus: bit rate, sample rate, ms, flags (complexity + 1, CBR 0x10, FEC 0x20, DTX 0x40), loss %
     {0, 0, 0, 0, 0},
     {24000, 16000, 20, 0x20 | 6, 10},
     {6000, 8000, 10, 0x10 | 1, 0},
     {510000, 48000, 60, 0x40 | 11, 100},
     {32000, 16000, 40, 0x20 | 0x40, 30},
     {1000, 16000, 20, 0, 0},
     {24000, 44100, 20, 0, 0},
     {24000, 16000, 30, 0x80 | 12, 101}},
    {// AMR-WB: bit rate, DTX
     {0, 0}, {6600, 0}, {23850, 1}, {12650, 1}, {19850, 0}, {12200, 0}, {23850, 2}, {0xFFFFFFFFu, 0}},
};

// Fills `ep`'s format and words 0..4 from two fuzzer bytes.
inline void hd_setting(uint8_t pick, uint8_t row, uint32_t& format, uint32_t* words) {
    format = k_hd_formats[pick & 3];
    const unsigned f = (pick & 3) < 3 ? (pick & 3) : (row >> 3) % 3;
    for (unsigned i = 0; i < 5; ++i) words[i] = k_hd_words[f][row & 7][i];
}

}  // namespace fuzz
}  // namespace qv
