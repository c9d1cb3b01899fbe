// SPDX-License-Identifier: MIT
// Drives the engine of the built module the way another program would: a
// conv_state laid out by hand on two encoding descriptors, opened, converted
// and closed through the exported _generic_iconv entry points.  Every call
// reads its input from, and writes its output into, a buffer that ends right
// before an inaccessible page, so any access past either end faults.
//
// Also defines "probe", a small test-only target encoding: ASCII without "@"
// and "~", markers for U+2460..U+2473, and a udata with save/restore that
// counts the characters written, so that rollbacks can be seen.
#pragma once

#include <errno.h>
#include <iconv.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "call_result.h"
#include "guarded_buffer.h"
#include "iso2022kr_bytes.h"
#include "module.h"
#include "oracles.h"
#include "text_rules.h"
#include "ucs_common.h"

inline const encoding_desc *ucs4le_encoding() { return Module::get().ucs4le; }
inline const encoding_desc *iso2022kr_encoding() { return Module::get().iso2022kr; }

// What one call of _generic_iconv did.
struct Outcome : CallResult {
    int st_errno = 0; // conv_state._errno after the call
};

// All output of a stream fed in pieces and flushed.
struct StreamOutcome {
    std::string out;
    uint64_t non_id = 0; // sum of the conversion calls' results
};

constexpr size_t DEFAULT_ROOM = 4096;

// One conv_state on a pair of encodings, opened at construction and closed
// and freed at destruction.
class Engine {
public:
    Engine(const encoding_desc *from, const encoding_desc *to, uint32_t flags = 0)
    {
        st = static_cast<conv_state *>(calloc(1, sizeof(conv_state)));
        st->from_enc = from;
        st->to_enc = to;
        st->conv_flags = flags;
        opened = Module::get().generic_open(st);
    }
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;
    ~Engine()
    {
        Module::get().generic_close(st);
        free(st);
    }

    Outcome convert(std::string_view in, size_t room = DEFAULT_ROOM)
    {
        GuardedBuffer src(in);
        char *in_pos = src.data();
        size_t in_left = in.size();
        return call(&in_pos, &in_left, room);
    }

    // A call without input and with `room` bytes of output.
    Outcome flush(size_t room = DEFAULT_ROOM) { return call(nullptr, nullptr, room); }

    // A call without input and without an output buffer.
    Outcome reset()
    {
        Outcome o;
        errno = 0;
        o.ret = Module::get().convert(st, nullptr, nullptr, nullptr, nullptr);
        o.err = errno;
        o.st_errno = st->_errno;
        return o;
    }

    // Feeds the pieces one call each, as a stream reader does: the bytes of
    // a character cut by a piece boundary come back with the next piece.
    // Ends with a flush.
    StreamOutcome stream(const std::vector<std::string> &pieces)
    {
        StreamOutcome s;
        std::string pending;
        for (const std::string &piece : pieces) {
            pending += piece;
            const Outcome o = convert(pending);
            s.out += o.out;
            if (o.failed()) {
                EXPECT_EQ(o.err, EINVAL) << "only a cut character may stop a piece";
                EXPECT_LT(o.in_left, 4u);
            } else {
                EXPECT_EQ(o.in_left, 0u);
                s.non_id += o.ret;
            }
            pending.erase(0, pending.size() - o.in_left);
        }
        EXPECT_TRUE(pending.empty());
        const Outcome f = flush();
        EXPECT_FALSE(f.failed());
        s.out += f.out;
        return s;
    }

    conv_state *st = nullptr;
    int opened = 0;

private:
    Outcome call(char **in_pos, size_t *in_left, size_t room)
    {
        Outcome o;
        static_cast<CallResult &>(o) = call_with_room(room, [&](char **out_pos, size_t *out_left) {
            return Module::get().convert(st, in_pos, in_left, out_pos, out_left);
        });
        o.st_errno = st->_errno;
        o.in_left = in_left ? *in_left : 0;
        return o;
    }
};

// The text of a one-character hex replacement string per byte, e.g.
// hex_string("NI--", "\xE9\0\0\0") == "NI--E9NI--00NI--00NI--00".
inline std::string hex_string(const std::string &prefix, std::string_view bytes)
{
    std::string s;
    for (unsigned char b : bytes)
        s += prefix + HEX_DIGIT_TEXT[b >> 4] + HEX_DIGIT_TEXT[b & 0x0F];
    return s;
}

// ---- the probe target encoding ---------------------------------------------

namespace probe {

// Lacked although ASCII: proves the engine asks the target, not a range.
constexpr uint32_t LACKED[] = {0x40, 0x7E};
// U+2460 (circled digit one) .. U+2473 become the markers 0xFFFF0001 ...
constexpr uint32_t CIRCLED_FIRST = 0x2460;
constexpr uint32_t CIRCLED_LAST = 0x2473;
constexpr uint32_t MARKER_BASE = 0xFFFF0000u;

// The text written for a character the target lacks: "<?>".
inline const uint32_t NON_ID_CHARS[] = {0x3C, 0x3F, 0x3E};
inline const std::string NON_ID_TEXT = "<?>";

struct udata {
    uint32_t written; // characters written since the last init
    uint32_t saved;
};

struct call_counts {
    int init = 0;
    int save = 0;
    int restore = 0;
};
inline call_counts calls;

inline udata *as_udata(void *u) { return static_cast<udata *>(u); }

inline int init_udata(void **u)
{
    ++calls.init;
    if (*u == nullptr) {
        *u = malloc(sizeof(udata));
        if (*u == nullptr) {
            errno = ENOMEM;
            return -1;
        }
    }
    *as_udata(*u) = udata{0, 0};
    return 1;
}

inline void save_udata(void *u)
{
    ++calls.save;
    as_udata(u)->saved = as_udata(u)->written;
}

inline void restore_udata(void *u)
{
    ++calls.restore;
    as_udata(u)->written = as_udata(u)->saved;
}

// One byte per ASCII character.
inline int read_char(conv_state *st, const unsigned char *in, uint64_t, uint32_t *inc)
{
    if (in[0] >= 0x80)
        st->_errno = EILSEQ;
    else
        *inc = in[0];
    return 1;
}

// An ASCII inc as its byte; any other inc as "#" and eight hex digits, so a
// marker that reaches the writer unexpanded shows in the output.
inline int output_char(conv_state *st, uint32_t inc, unsigned char *out, uint64_t left)
{
    char text[16];
    const int n = inc < 0x80 ? snprintf(text, sizeof text, "%c", static_cast<char>(inc))
                             : snprintf(text, sizeof text, "#%08X", inc);
    if (static_cast<uint64_t>(n) > left) {
        st->_errno = E2BIG;
        return 0;
    }
    memcpy(out, text, static_cast<size_t>(n));
    ++as_udata(st->to_enc_udata)->written;
    return n;
}

inline int inc_to_ucs4(uint32_t *ucs4, uint64_t *len, uint32_t inc)
{
    if (inc >= 0x80)
        return 0;
    ucs4[0] = inc;
    *len = 4;
    return 4;
}

inline int ucs4_to_inc(uint32_t *incs, const uint32_t *ucs4, uint64_t)
{
    const uint32_t c = ucs4[0];
    if (c >= CIRCLED_FIRST && c <= CIRCLED_LAST) {
        incs[0] = MARKER_BASE + (c - CIRCLED_FIRST + 1);
        return 4;
    }
    for (uint32_t lacked : LACKED)
        if (c == lacked)
            return 0;
    if (c >= 0x80)
        return 0;
    incs[0] = c;
    return 4;
}

inline const encoding_desc desc = {
    NON_ID_CHARS,
    sizeof NON_ID_CHARS,
    GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
    sizeof GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
    GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
    sizeof GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
    ascii_hex_to_int,
    init_udata,
    save_udata,
    restore_udata,
    read_char,
    nullptr, // read_wchar
    output_char,
    nullptr, // output_wchar
    nullptr, // reset_shift_state: no shift state
    inc_to_ucs4,
    ucs4_to_inc,
};

inline uint32_t written(const conv_state *st) { return as_udata(st->to_enc_udata)->written; }

} // namespace probe
