// SPDX-License-Identifier: MIT
// Converting through the C library's iconv(3) with the gconv module: the
// module's directory in GCONV_PATH before the first iconv_open, and calls
// that feed input and take output in pieces of any size.
#ifndef GCONV_SUPPORT_H
#define GCONV_SUPPORT_H

#include <errno.h>
#include <iconv.h>
#include <stdlib.h>

#include <algorithm>
#include <string>

#include "icv_core.h"

// The C library reads GCONV_PATH once, at its first iconv_open.
inline const bool gconv_path_set = (setenv("GCONV_PATH", ICV_GCONV_DIR, 1), true);

struct Descriptor {
    iconv_t cd;
    Descriptor(const char *to, const char *from) : cd(iconv_open(to, from)) {}
    ~Descriptor()
    {
        if (ok())
            iconv_close(cd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    bool ok() const { return cd != reinterpret_cast<iconv_t>(-1); }
};

struct IconvResult {
    std::string out;
    int error = 0;       // errno of the call that stopped the conversion, else 0
    size_t consumed = 0; // input bytes taken
};

// Converts `in` with one descriptor, handing it `piece` bytes at a time
// (what a call leaves, a cut character, goes with the next piece) into an
// output buffer of `room` bytes, grown for a call only while nothing fits;
// then flushes into the same buffer.  Stops at EILSEQ from a call that
// converted nothing, and at EINVAL at the end of the input.
inline IconvResult convert_pieces(iconv_t cd, const std::string &in, size_t piece, size_t room)
{
    IconvResult r;
    std::string buf(room + 64, '\0');
    size_t pos = 0, given = 0, grow = 0;
    bool more = true;
    while (pos < in.size()) {
        if (more || pos >= given)
            given = std::min(in.size(), std::max(given, pos) + piece);
        more = false;
        char *ip = const_cast<char *>(in.data()) + pos, *op = buf.data();
        size_t il = given - pos, ol = room + grow;
        errno = 0;
        const size_t ret = iconv(cd, &ip, &il, &op, &ol);
        const int e = errno;
        r.out.append(buf.data(), op);
        const size_t took = static_cast<size_t>(ip - (in.data() + pos));
        pos += took;
        const bool failed = ret == static_cast<size_t>(-1);
        grow = failed && e == E2BIG && took == 0 && op == buf.data() ? grow + 1 : 0;
        if (!failed || e == E2BIG || (e == EILSEQ && (took > 0 || op != buf.data())))
            continue; // under //IGNORE, EILSEQ may only report what was passed over
        if (e == EINVAL && given < in.size()) {
            more = true; // the next piece completes the character
            continue;
        }
        r.error = e;
        r.consumed = pos;
        return r;
    }
    r.consumed = pos;
    for (size_t ol = room;; ++ol) {
        char *op = buf.data();
        size_t left = ol;
        const size_t ret = iconv(cd, nullptr, nullptr, &op, &left);
        r.out.append(buf.data(), op);
        if (ret != static_cast<size_t>(-1))
            break;
    }
    return r;
}

inline IconvResult convert_pieces(const char *to, const char *from, const std::string &in, size_t piece, size_t room)
{
    Descriptor d(to, from);
    if (!d.ok())
        return IconvResult{"", errno, 0};
    return convert_pieces(d.cd, in, piece, room);
}

// The conversion core's output for the whole text and a flush: what the
// module must give.
inline std::string core_convert(const char *from, const char *to, uint32_t flags, const std::string &in)
{
    icv_core *c = icv_core_open(from, to, flags);
    if (c == nullptr)
        return "<no core>";
    std::string copy = in, out(in.size() * 32 + 64, '\0');
    char *ip = copy.data(), *op = out.data();
    size_t il = copy.size(), ol = out.size();
    icv_core_convert(c, &ip, &il, &op, &ol);
    icv_core_flush(c, &op, &ol);
    icv_core_close(c);
    out.resize(static_cast<size_t>(op - out.data()));
    return out;
}

#endif
