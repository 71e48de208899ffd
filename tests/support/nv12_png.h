// SPDX-License-Identifier: MIT
// Debugging aid: writes an NV12 (or NV21) picture as an RGB PNG so that a person can look at
// what the overlay drew. Used by the overlay tests and the demo host.
//
//   qv::test::write_nv12_png("/tmp/frame.png", frame, 1280, 720);
//   qv::test::dump_nv12_png("glyph_a", frame, w, h);  // only when QV_TEST_PNG_DIR is set
#pragma once

#include <cstdint>
#include <string>

namespace qv {
namespace test {

// Writes the width x height picture at `data` (luma plane, then interleaved chroma pairs: Cb, Cr
// for NV12, Cr, Cb when nv21 is true) as an 8-bit RGB PNG (BT.601 studio range). Odd sizes are
// accepted: the last column and row take the nearest chroma pair the buffer holds. Returns false,
// with a message on standard error, when the file cannot be written.
bool write_nv12_png(const std::string& path, const uint8_t* data, unsigned width, unsigned height,
                    bool nv21 = false);

// When the environment variable QV_TEST_PNG_DIR names a directory, writes the picture there as
// <name>.png and returns true; otherwise does nothing and returns false.
bool dump_nv12_png(const std::string& name, const uint8_t* data, unsigned width, unsigned height,
                   bool nv21 = false);

}  // namespace test
}  // namespace qv
