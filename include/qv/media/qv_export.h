// SPDX-License-Identifier: MIT
// Symbol visibility of the library's public API.
//
// The library is built with hidden visibility: only declarations marked QV_MEDIA_API (classes,
// free functions and variables of the public headers) are exported from the shared library.
// A static build and the files of a host see the macro as a plain default-visibility attribute,
// which changes nothing for them.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define QV_MEDIA_API __attribute__((visibility("default")))
#else
#define QV_MEDIA_API
#endif
