// SPDX-License-Identifier: MIT
// Helpers shared by the fuzz targets.  Every conversion call gets its input
// and its output room in heap areas of exactly that size, so that
// AddressSanitizer reports any byte read or written outside them.  The
// output block is also pre-filled, so that a writer that puts out part of a
// character and then reports E2BIG is caught as well.
#pragma once

#include <errno.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "iconv_common_impl.h"

namespace fuzz {

using bytes = std::vector<uint8_t>;

constexpr size_t FAILED = static_cast<size_t>(-1);
inline void *const OPEN_FAILED = reinterpret_cast<void *>(-1);
constexpr uint8_t CANARY = 0xA5;
// Larger output blocks are not pre-filled; ASan still guards their end.
constexpr size_t CANARY_LIMIT = 4096;

[[noreturn]] inline void fail(const char *what, const char *file, int line)
{
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    std::abort();
}

#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::fuzz::fail(#cond, __FILE__, __LINE__))

// How one conversion or flush call ended.
struct call_result {
    size_t ret = 0;
    int err = 0; // errno when ret is FAILED, else 0
    size_t consumed = 0;
};

inline bool is_conversion_error(int err) { return err == E2BIG || err == EILSEQ || err == EINVAL; }

// A heap block that ends where an area of `size` bytes ends.  It holds at
// least one byte, so that an empty area still has a pointer that is not
// null (a null pointer would turn a conversion into a flush, a flush into a
// reset); that pointer is the block's end.
class heap_area {
public:
    explicit heap_area(size_t size)
        : size_(size), block_(size == 0 ? 1 : size), p_(static_cast<char *>(std::malloc(block_)))
    {
        FUZZ_CHECK(p_ != nullptr);
    }
    heap_area(const heap_area &) = delete;
    heap_area &operator=(const heap_area &) = delete;
    ~heap_area() { std::free(p_); }

    char *begin() const { return p_ + (block_ - size_); }
    size_t size() const { return size_; }

private:
    size_t size_;
    size_t block_;
    char *p_;
};

// An output area of exactly `room` bytes.
class out_block {
public:
    explicit out_block(size_t room) : area_(room)
    {
        if (room <= CANARY_LIMIT)
            std::memset(area_.begin(), CANARY, room);
    }

    char *begin() const { return area_.begin(); }

    // Checks the pointer and count that a call left and appends the bytes
    // it reports as written; with `untouched`, the bytes after them must
    // still hold the fill.
    void take(const char *end, size_t left, bool untouched, bytes &out) const
    {
        const size_t room = area_.size();
        FUZZ_CHECK(left <= room);
        const size_t written = room - left;
        const char *p = area_.begin();
        FUZZ_CHECK(end == p + written);
        if (untouched && room <= CANARY_LIMIT)
            for (size_t i = written; i < room; ++i)
                FUZZ_CHECK(static_cast<uint8_t>(p[i]) == CANARY);
        out.insert(out.end(), p, p + written);
    }

private:
    heap_area area_;
};

inline uint32_t flags_of(void *cd)
{
    int32_t v = 0;
    FUZZ_CHECK(_icv_iconvctl(cd, CTL_GET_FLAGS, &v) == 0);
    return static_cast<uint32_t>(v);
}

// Whether every character is written by a single writer call.  A hex
// string, a transliteration or the held values of a hex string (which stay
// held when the restoring flags are cleared) are written value by value,
// and when one value does not fit the engine takes the whole group back:
// the bytes already put into the room are then left there, past the end it
// reports.
inline bool single_writes(void *cd)
{
    return (flags_of(cd) & (CONV_HEX_BITS | CONV_UNHEX_BITS | CONV_NON_ID_TRANSLIT)) == 0 &&
           static_cast<const conv_state *>(cd)->restore_buf_len == 0;
}

// One conversion call, call(&in, &inleft, &out, &outleft), over in[0, len)
// with `room` bytes of output; `untouched`: no byte past the reported
// output may change; `one_shot`: the state's one-shot conversion, which
// succeeds in front of a NUL.
template <class Call>
call_result convert_with(Call call, bool untouched, const uint8_t *in, size_t len, size_t room, bytes &out,
                         bool one_shot = false)
{
    const heap_area input(len);
    char *const ibuf = input.begin();
    if (len != 0)
        std::memcpy(ibuf, in, len);
    out_block ob(room);

    char *ip = ibuf;
    size_t ileft = len;
    char *op = ob.begin();
    size_t oleft = room;
    call_result r;
    r.ret = call(&ip, &ileft, &op, &oleft);
    r.err = r.ret == FAILED ? errno : 0;

    FUZZ_CHECK(ileft <= len);
    FUZZ_CHECK(ip == ibuf + (len - ileft));
    FUZZ_CHECK(len == 0 || std::memcmp(ibuf, in, len) == 0);
    ob.take(op, oleft, untouched, out);
    r.consumed = len - ileft;
    if (r.ret == FAILED)
        FUZZ_CHECK(is_conversion_error(r.err));
    else if (!one_shot)
        FUZZ_CHECK(ileft == 0); // a call succeeds only when its input is used up
    return r;
}

// A flush call, call(&out, &outleft), with `room` bytes of output.
template <class Call> call_result flush_with(Call call, bool untouched, size_t room, bytes &out)
{
    out_block ob(room);
    char *op = ob.begin();
    size_t oleft = room;
    call_result r;
    r.ret = call(&op, &oleft);
    r.err = r.ret == FAILED ? errno : 0;
    ob.take(op, oleft, untouched, out);
    if (r.ret == FAILED)
        FUZZ_CHECK(r.err == E2BIG);
    else
        FUZZ_CHECK(r.ret == 0);
    return r;
}

// The same through the module's _icv_iconv.
inline call_result convert(void *cd, const uint8_t *in, size_t len, size_t room, bytes &out)
{
    const auto call = [cd](char **ip, size_t *il, char **op, size_t *ol) { return _icv_iconv(cd, ip, il, op, ol); };
    return convert_with(call, single_writes(cd), in, len, room, out);
}

inline call_result flush(void *cd, size_t room, bytes &out)
{
    const auto call = [cd](char **op, size_t *ol) { return _icv_iconv(cd, nullptr, nullptr, op, ol); };
    return flush_with(call, single_writes(cd), room, out);
}

// Flushes, doubling the room until the held bytes fit; returns whether a
// flush failed with E2BIG on the way.
inline bool flush_fully(void *cd, size_t room, bytes &out)
{
    bool retried = false;
    while (flush(cd, room, out).ret == FAILED) {
        retried = true;
        room = room * 2 + 1;
    }
    return retried;
}

// Where a stream of calls stopped for good: the error that no further
// call can get past (0 when the input was used up), and the input offset.
struct stream_end {
    int err = 0;
    size_t pos = 0;

    bool operator==(const stream_end &) const = default;
};

// Converts text[pos, size) to the end with ever larger output room; the
// calls are retried after E2BIG only, which *retried records.
inline stream_end convert_rest(void *cd, const bytes &text, size_t pos, size_t room, bytes &out, bool *retried)
{
    for (;;) {
        const call_result r = convert(cd, text.data() + pos, text.size() - pos, room, out);
        pos += r.consumed;
        if (r.ret != FAILED)
            return {0, pos};
        if (r.err != E2BIG)
            return {r.err, pos};
        *retried = true;
        room = room * 2 + 1;
    }
}

// One step of a split run: where the next call's input ends (as a count of
// bytes past the current position), its output room, and what the caller
// does on the descriptor afterwards.
struct step {
    size_t advance;
    size_t room;
    uint8_t action;
    int32_t arg;
};

constexpr size_t MAX_STEPS = 48;

inline std::vector<step> consume_plan(FuzzedDataProvider &fdp, size_t max_advance, size_t max_room)
{
    std::vector<step> plan(fdp.ConsumeIntegralInRange<size_t>(0, MAX_STEPS));
    for (step &s : plan) {
        s.advance = fdp.ConsumeIntegralInRange<size_t>(0, max_advance);
        s.room = fdp.ConsumeIntegralInRange<size_t>(0, max_room);
        s.action = fdp.ConsumeIntegral<uint8_t>();
        s.arg = fdp.ConsumeIntegral<int32_t>();
    }
    return plan;
}

// Actions between calls.  Most steps do nothing; the others issue a control
// request (0 to 8 and -1), a reset without output, or a flush.
enum class action { none, control, reset, flush };

constexpr uint8_t ACTION_KINDS = 32;
constexpr uint8_t CONTROL_REQUESTS = 10;

inline action action_of(const step &s, int *request)
{
    const uint8_t k = s.action % ACTION_KINDS;
    if (k < CONTROL_REQUESTS) {
        *request = k == CONTROL_REQUESTS - 1 ? -1 : k;
        return action::control;
    }
    if (k == CONTROL_REQUESTS)
        return action::reset;
    if (k == CONTROL_REQUESTS + 1)
        return action::flush;
    return action::none;
}

// Issues one control request and checks its reply against the flags word;
// returns whether the flags changed.
inline bool control(void *cd, int request, int32_t arg)
{
    const uint32_t before = flags_of(cd);
    int32_t value = arg;
    errno = 0;
    const int r = _icv_iconvctl(cd, request, &value);
    const uint32_t after = flags_of(cd);
    switch (request) {
    case CTL_GET_FLAGS:
        FUZZ_CHECK(r == 0 && static_cast<uint32_t>(value) == before);
        break;
    case CTL_GET_DROP:
        FUZZ_CHECK(r == 0 && value == ((before & CONV_DROP_BITS) != 0));
        break;
    case CTL_GET_TRANSLIT:
        FUZZ_CHECK(r == 0 && value == ((before & CONV_NON_ID_TRANSLIT) != 0));
        break;
    case CTL_SET_FLAGS:
        FUZZ_CHECK(r == 0 && after == static_cast<uint32_t>(arg));
        break;
    case CTL_SET_DROP:
        FUZZ_CHECK(r == 0 && after == (arg ? before | CONV_DROP_BITS : before & ~CONV_DROP_BITS));
        break;
    case CTL_SET_TRANSLIT:
        FUZZ_CHECK(r == 0 && after == (arg ? before | CONV_NON_ID_TRANSLIT : before & ~CONV_NON_ID_TRANSLIT));
        break;
    case CTL_GET_REPORT:
        FUZZ_CHECK(r == 0 && value == 0);
        break;
    default: // unsupported: nothing changes
        FUZZ_CHECK(r == -1 && errno == ENOTSUP && value == arg && after == before);
        break;
    }
    return after != before;
}

// The bytes a stream of calls wrote and where it ended; comparable while
// the caller's actions left the flags and the stream alone.
struct run {
    bytes out;
    stream_end end;
    bool comparable = true;
    bool retried = false; // some call failed with E2BIG and was repeated
};

// What a target supplies about its source encoding: output room that one
// call over len bytes cannot exceed, and where the next call's input ends.
struct stream_shape {
    size_t (*ample_room)(size_t len);
    size_t (*call_end)(void *cd, const bytes &text, size_t pos, size_t advance);
};

inline size_t plain_call_end(void *, const bytes &text, size_t pos, size_t advance)
{
    return pos + std::min(text.size() - pos, advance);
}

constexpr size_t FLUSH_ROOM = 32; // more than any flush writes

// One call over the whole input and one flush, each with room to spare.
inline run one_call(const stream_shape &shape, uint32_t flags, const bytes &text)
{
    run r;
    void *cd = _icv_open_attr(static_cast<int>(flags), nullptr);
    FUZZ_CHECK(cd != OPEN_FAILED);
    const call_result c = convert(cd, text.data(), text.size(), shape.ample_room(text.size()), r.out);
    FUZZ_CHECK(c.err != E2BIG);
    r.end = {c.err, c.consumed};
    FUZZ_CHECK(flush(cd, FLUSH_ROOM, r.out).ret == 0);
    _icv_close(cd);
    return r;
}

// The calls of a plan, then calls with growing room to the end of the
// input, then flushes with growing room.
inline run split_run(const stream_shape &shape, uint32_t flags, const bytes &text, const std::vector<step> &plan)
{
    run r;
    void *cd = _icv_open_attr(static_cast<int>(flags), nullptr);
    FUZZ_CHECK(cd != OPEN_FAILED);
    size_t pos = 0;
    for (const step &s : plan) {
        const size_t end = shape.call_end(cd, text, pos, s.advance);
        FUZZ_CHECK(end >= pos && end <= text.size());
        const call_result c = convert(cd, text.data() + pos, end - pos, s.room, r.out);
        pos += c.consumed;
        r.retried |= c.err == E2BIG;
        int request = 0;
        switch (action_of(s, &request)) {
        case action::control:
            if (control(cd, request, s.arg))
                r.comparable = false;
            break;
        case action::reset:
            FUZZ_CHECK(_icv_iconv(cd, nullptr, nullptr, nullptr, nullptr) == 0);
            r.comparable = false;
            break;
        case action::flush:
            flush_fully(cd, s.room, r.out);
            r.comparable = false;
            break;
        case action::none:
            break;
        }
    }
    r.end = convert_rest(cd, text, pos, 1, r.out, &r.retried);
    r.retried |= flush_fully(cd, 0, r.out);
    _icv_close(cd);
    return r;
}

} // namespace fuzz
