// SPDX-License-Identifier: MIT
// RFC 4867 storage frames, shared by AMR-NB and AMR-WB: a payload is a run of frames, each a ToC
// byte and the speech bytes its frame type names.
#pragma once

#include <cstdint>

namespace qv {
namespace acodec {
namespace detail {

// Whole storage frames at the start of `in`; stops at a frame type of no size or a truncated
// frame. `frameBytes(toc)` is the ToC byte plus speech bytes of a frame type (0: not a frame).
template <class FrameBytes>
uint64_t count_storage_frames(const unsigned char* in, uint64_t length, FrameBytes frameBytes) {
    if (in == nullptr) return 0;
    uint64_t frames = 0;
    uint64_t pos = 0;
    while (pos < length) {
        const unsigned size = frameBytes(in[pos]);
        if (size == 0 || size > length - pos) break;
        pos += size;
        ++frames;
    }
    return frames;
}

}  // namespace detail
}  // namespace acodec
}  // namespace qv
