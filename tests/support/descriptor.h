// SPDX-License-Identifier: MIT
// A descriptor of a loaded module, driven through its _icv_iconv entry
// point, and what one call did.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "call_result.h"
#include "guarded_buffer.h"
#include "module.h"

// A descriptor, closed at the end of the scope.  Each call reads its input
// from, and writes into, a buffer of exactly the size given that ends at a
// guard page.
class Descriptor {
public:
    // Opened with _icv_open.
    explicit Descriptor(Module &m = Module::get()) : Descriptor(m.icv_open(), m) {}
    // Opened with _icv_open_attr and the flags.
    Descriptor(Module &m, uint32_t flags) : Descriptor(m.icv_open_attr(static_cast<int>(flags), nullptr), m) {}
    // One the test opened itself.
    explicit Descriptor(void *cd, Module &m = Module::get()) : cd_(cd), m_(m)
    {
        if (cd_ == OPEN_FAILED || cd_ == nullptr)
            throw std::runtime_error("open failed");
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() { m_.icv_close(cd_); }

    void *cd() const { return cd_; }
    conv_state *st() const { return static_cast<conv_state *>(cd_); }

    // One call on `in` with `room` bytes of output.
    CallResult convert(std::string_view in, size_t room)
    {
        GuardedBuffer src(in);
        char *ip = src.data();
        size_t il = in.size();
        return call(&ip, &il, room);
    }

    // A call without input, with `room` bytes of output.
    CallResult flush(size_t room) { return call(nullptr, nullptr, room); }

    // A call without input and without an output buffer.
    size_t reset() { return m_.icv_iconv(cd_, nullptr, nullptr, nullptr, nullptr); }

private:
    CallResult call(char **ip, size_t *il, size_t room)
    {
        CallResult r = call_with_room(room, [&](char **op, size_t *ol) { return m_.icv_iconv(cd_, ip, il, op, ol); });
        if (!r.failed())
            r.err = 0;
        r.in_left = il ? *il : 0;
        return r;
    }

    void *cd_;
    Module &m_;
};
