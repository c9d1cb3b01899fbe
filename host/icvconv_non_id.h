// SPDX-License-Identifier: MIT
// Characters without counterpart in ISO-2022-KR: what became of them, and
// where they are in a stretch of the core's source (UTF-8 or UCS-4LE).
#ifndef ICVCONV_NON_ID_H
#define ICVCONV_NON_ID_H

#include <stdint.h>

#include <memory>
#include <vector>

#include "icv_policy.h"
#include "icvconv_stage.h"
#include "icvconv_text.h"

namespace icvconv {

// What became of the characters without counterpart.
struct non_id_tally {
    uint64_t transliterated = 0;
    uint64_t dropped = 0;
    uint64_t question = 0; // written as "?"
    uint64_t hex = 0;      // written as "NI--XX" strings
    uint64_t total() const { return transliterated + dropped + question + hex; }
    non_id_tally &operator+=(const non_id_tally &o);
};

// The policy for such characters as the command applies it: -c with
// transliteration drops what transliteration declines.
struct non_id_rule {
    icv::non_id_policy policy;
    bool drop_declined;
    // Counts one character; `transliterated` matters under translit only.
    void count(non_id_tally &t, bool transliterated) const;
};

// Finds them with probe handles of its own, which convert them one by one:
// a character's mapping does not depend on the shift state.
class non_id_finder {
public:
    non_id_finder(const char *source, bool translit);

    struct found {
        size_t offset;         // in the stretch
        uint64_t chars_before; // characters of the stretch before it
        uint32_t value;
        size_t length;       // source bytes
        bool transliterated; // asked only when translit
    };
    // Calls `f(const found &)` for each such character of [in, end) in
    // order, until it returns false.  A character cut by `end` is left out.
    template <class F> void each(const char *in, const char *end, F &&f);
    // Whether [in, end) holds one, by one call.
    bool any(const char *in, const char *end);
    // How much of [in, in + len) one call may take under -c with
    // //TRANSLIT: up to the first such character that transliteration
    // declines, within a window; 0 when `in` is one.
    size_t before_declined(const char *in, size_t len);

private:
    bool lacks(const char *unit, size_t length);
    bool transliterates(const char *unit, size_t length);
    bool utf8_;
    stage plain_;
    std::unique_ptr<stage> translit_;
    std::vector<char> scratch_;
};

template <class F> void non_id_finder::each(const char *in, const char *end, F &&f)
{
    uint64_t chars = 0;
    for (const char *p = in; p < end;) {
        const size_t n = static_cast<size_t>(end - p);
        utf8_unit u;
        if (utf8_)
            u = next_utf8_unit(reinterpret_cast<const unsigned char *>(p), n);
        else if (n >= UCS4_SIZE)
            u = utf8_unit{UCS4_SIZE, true, ucs4le_value(p)};
        if (u.length == 0)
            break;
        if (u.well_formed && lacks(p, u.length)) {
            const bool t = translit_ != nullptr && transliterates(p, u.length);
            if (!f(found{static_cast<size_t>(p - in), chars, u.value, u.length, t}))
                break;
        }
        chars += u.well_formed;
        p += u.length;
    }
    plain_.reset();
}

} // namespace icvconv

#endif
