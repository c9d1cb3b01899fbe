// SPDX-License-Identifier: MIT
// The values by which the entry points and the C library's iconv report
// failure: a conversion call's (size_t)-1 and an open's (void *)-1.
#pragma once

#include <stddef.h>

inline constexpr size_t CALL_FAILED = static_cast<size_t>(-1);
inline void *const OPEN_FAILED = reinterpret_cast<void *>(-1);
