// SPDX-License-Identifier: MIT
// Platform services the library runs on, with asio: everything of <qv/media/qv_platform_base.h>
// (the log, the clocks, the executor, the stream base class) and the asio library, so that the
// executor's io context can be run and posted to (GetIoContext().run(), asio::post).
//
// Threads: as <qv/media/qv_platform_base.h> says.
#pragma once

// asio decides whether its handler memory comes from aligned_alloc (freed with free) or operator
// new (freed with operator delete) by a macro of the standard library's configuration header, so
// files that include a standard header before asio.hpp and files that do not would disagree, and
// memory allocated by one inline copy would be freed by the other. The build pins the choice for
// the library and its users (ASIO_DISABLE_STD_ALIGNED_ALLOC, from the CMake target and the
// pkg-config flags); including a standard header first keeps a file built without those flags
// consistent with itself.
#include <cstddef>

#include <asio.hpp>

#include <qv/media/qv_platform_base.h>
