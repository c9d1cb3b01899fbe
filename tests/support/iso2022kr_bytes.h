// SPDX-License-Identifier: MIT
// The bytes of ISO-2022-KR that the tests spell out.
#pragma once

#include <string>

inline const std::string KR_DESIGNATION = "\x1b$)C";
inline const std::string KR_SO = "\x0e";
inline const std::string KR_SI = "\x0f";
inline const std::string KR_GA = "\x30\x21"; // U+AC00
inline const std::string KR_NA = "\x33\x2a"; // U+B098
