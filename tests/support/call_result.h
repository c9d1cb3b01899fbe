// SPDX-License-Identifier: MIT
// What one conversion call did, as the tests compare and print it.
#pragma once

#include <errno.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "guarded_buffer.h"
#include "module.h"

// What one conversion call did.
struct CallResult {
    size_t ret = 0;     // the call's result
    int err = 0;        // errno after the call (a descriptor's: after a failed call only)
    size_t in_left = 0; // input bytes the call left unconsumed
    std::string out;    // the bytes the output position moved over

    bool failed() const { return ret == CALL_FAILED; }
    bool operator==(const CallResult &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const CallResult &r)
{
    return os << "{result " << (r.failed() ? std::string("-1") : std::to_string(r.ret)) << ", errno " << r.err
              << ", in_left " << r.in_left << ", output [" << hex_bytes(r.out) << "]}";
}

// One call, `call(&out_pos, &out_left)`, writing into a buffer of exactly
// `room` bytes that ends at a guard page; errno is cleared before it.  The
// caller fills in in_left.
template <class Call> CallResult call_with_room(size_t room, Call call)
{
    GuardedBuffer dst(room);
    char *op = dst.data();
    size_t ol = room;
    CallResult r;
    errno = 0;
    r.ret = call(&op, &ol);
    r.err = errno;
    r.out.assign(dst.data(), op);
    EXPECT_EQ(r.out.size() + ol, room) << "output count and position disagree";
    return r;
}
