// What one conversion call did, as the tests compare and print it.
#pragma once

#include <ostream>
#include <string>

#include "module.h"

// What one conversion call did.
struct CallResult {
    size_t ret = 0;     // the call's result
    int err = 0;        // errno after a failed call (the engine harness: after any call)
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
