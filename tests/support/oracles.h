// SPDX-License-Identifier: MIT
// The C library's iconv as an oracle: a whole string converted at once.
#pragma once

#include <errno.h>
#include <iconv.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "sentinels.h"

// The whole of `bytes` converted by the C library's iconv, with the final
// shift sequence, or nothing when the library cannot convert all of it;
// throws when it does not know the pair of encodings.
inline std::optional<std::string> glibc_try_convert(std::string_view bytes, const char *from, const char *to)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw std::runtime_error(std::string("iconv_open ") + from + " -> " + to);

    std::string out(bytes.size() * 8 + 64, '\0');
    char *in = const_cast<char *>(bytes.data());
    size_t in_left = bytes.size();
    size_t done = 0;
    // One call, repeated with more room while the room is what stops it.
    const auto call = [&](char **ip, size_t *il) {
        for (;;) {
            char *o = out.data() + done;
            size_t o_left = out.size() - done;
            const size_t r = iconv(cd, ip, il, &o, &o_left);
            done = out.size() - o_left;
            if (r != CALL_FAILED || errno != E2BIG)
                return r != CALL_FAILED;
            out.resize(out.size() * 2);
        }
    };
    const bool converted = call(&in, &in_left) && call(nullptr, nullptr);
    iconv_close(cd);
    if (!converted)
        return std::nullopt;
    out.resize(done);
    return out;
}

// The same; throws when the library cannot convert all of `bytes`.
inline std::string glibc_convert(std::string_view bytes, const char *from, const char *to)
{
    std::optional<std::string> out = glibc_try_convert(bytes, from, to);
    if (!out)
        throw std::runtime_error(std::string("iconv failed ") + from + " -> " + to);
    return *out;
}

// UCS-4LE bytes of UTF-8 text.
inline std::string ucs4(std::string_view utf8) { return glibc_convert(utf8, "UTF-8", "UCS-4LE"); }
