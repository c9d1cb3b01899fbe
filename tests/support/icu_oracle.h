// SPDX-License-Identifier: MIT
// ICU as an oracle: whole strings through its converters.  Tests that use
// it link ICU::uc.
#pragma once

#include <unicode/ucnv.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// The whole of `bytes` converted by ICU from one encoding to another.
inline std::string icu_convert(const std::string &bytes, const char *from, const char *to)
{
    UErrorCode err = U_ZERO_ERROR;
    std::string out(bytes.size() * 4 + 16, '\0');
    const int32_t n = ucnv_convert(to, from, out.data(), static_cast<int32_t>(out.size()), bytes.data(),
                                   static_cast<int32_t>(bytes.size()), &err);
    if (U_FAILURE(err))
        throw std::runtime_error(std::string("ICU: ") + u_errorName(err));
    out.resize(static_cast<size_t>(n));
    return out;
}

// ICU's reading of ISO-2022-KR, as code points.
inline std::vector<uint32_t> icu_decode(const std::string &bytes)
{
    const std::string utf32 = icu_convert(bytes, "ISO-2022-KR", "UTF-32LE");
    std::vector<uint32_t> cps;
    for (size_t i = 0; i + 4 <= utf32.size(); i += 4) {
        uint32_t c = 0;
        for (size_t k = 4; k-- > 0;)
            c = c << 8 | static_cast<unsigned char>(utf32[i + k]);
        cps.push_back(c);
    }
    return cps;
}

// ICU's writing of ISO-2022-KR.
inline std::string icu_encode(const std::vector<uint32_t> &cps)
{
    std::string utf32;
    for (uint32_t c : cps)
        for (int k = 0; k < 4; ++k)
            utf32.push_back(static_cast<char>(c >> (8 * k) & 0xFF));
    return icu_convert(utf32, "UTF-32LE", "ISO-2022-KR");
}
