// SPDX-License-Identifier: MIT
// The conversion core: a state on two encodings, driven by the loop bound
// to them, as each composition's module does, plus the counters and the
// packed state that the modules' interface has no room for.
#include "icv_core.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "bound_slots.h"
#include "core_state.h"
#include "iso2022kr.h"
#include "ucs4.h"
#include "utf8.h"

struct icv_core {
    conv_state st; // first, so that the slots reach the counters from it
    uint64_t non_id_chars;
    const icv_core_detail::pair_entry *pair;
    uint64_t non_id_len_counted; // st.non_id_len as the last character counted left it
    uint64_t non_id_len_before;  // and as it stood before that character
    uint8_t stop_pending;        // see core_slots
    uint8_t stopped_at_non_id;
    uint8_t read_illegal;
};
static_assert(offsetof(icv_core, st) == 0);

namespace icv_core_detail {

namespace {

icv_core *core_of(conv_state *st) { return reinterpret_cast<icv_core *>(st); }

// Under ICV_CORE_NON_ID_STOP, between counting a character without
// counterpart and writing what replaces it: a transliteration whose values
// the target has so far, or none.
enum : uint8_t { STOP_NONE, STOP_UNRESOLVED, STOP_TRANSLITERATED };

// The bound slots of a pair, counting the characters converted
// non-identically besides the engine's count of their bytes, and noting
// illegal input.  Under ICV_CORE_NON_ID_STOP the engine's default
// replacement of a character without counterpart is refused as EILSEQ
// before a byte of it is written: the engine then rolls the character back
// and ends the call in front of it.
template <class From, class To> struct core_slots : generic_engine::bound_slots<From, To> {
    using base = generic_engine::bound_slots<From, To>;

    static int read(conv_state *st, const unsigned char *in, uint64_t left, uint32_t *inc)
    {
        icv_core *c = core_of(st);
        c->stop_pending = STOP_NONE;
        const int n = base::read(st, in, left, inc);
        if (st->_errno == EILSEQ)
            c->read_illegal = 1;
        return n;
    }
    static void count_non_identical(conv_state *st)
    {
        icv_core *c = core_of(st);
        ++c->non_id_chars;
        c->non_id_len_before = c->non_id_len_counted;
        c->non_id_len_counted = st->non_id_len;
        constexpr uint32_t POLICY = ICV_CORE_NON_ID_STOP | ICVHOST_NON_ID_DROP | ICVHOST_NON_ID_HEX;
        if ((st->conv_flags & POLICY) == ICV_CORE_NON_ID_STOP)
            c->stop_pending = STOP_UNRESOLVED;
    }
    static int ucs4_to_inc(conv_state *st, uint32_t *incs, const uint32_t *ucs4, uint64_t len)
    {
        const int n = base::ucs4_to_inc(st, incs, ucs4, len);
        icv_core *c = core_of(st);
        if (c->stop_pending != STOP_NONE)
            c->stop_pending = n > 0 ? STOP_TRANSLITERATED : STOP_UNRESOLVED;
        return n;
    }
    static int output(conv_state *st, uint32_t inc, unsigned char *out, uint64_t left)
    {
        icv_core *c = core_of(st);
        if (c->stop_pending == STOP_UNRESOLVED) [[unlikely]] {
            c->stop_pending = STOP_NONE;
            c->stopped_at_non_id = 1;
            --c->non_id_chars;
            st->non_id_len = c->non_id_len_before;
            st->_errno = EILSEQ;
            return 0;
        }
        return base::output(st, inc, out, left);
    }
};

template <class From, class To>
size_t convert_pair(conv_state *st, char **in, size_t *inleft, char **out, size_t *outleft)
{
    return generic_engine::engine<core_slots<From, To>>::convert(st, in, inleft, out, outleft);
}

template <class From, class To>
constexpr pair_entry entry(const char *from, const char *to, encoding_kind f, encoding_kind t)
{
    return {from, to, &From::desc, &To::desc, convert_pair<From, To>, f, t};
}

} // namespace

const pair_entry PAIRS[] = {
    entry<ucs4le_encoding, iso2022kr_encoding>(UCS4LE_NAME, ISO2022KR_NAME, encoding_kind::ucs4,
                                               encoding_kind::iso2022kr),
    entry<iso2022kr_encoding, ucs4le_encoding>(ISO2022KR_NAME, UCS4LE_NAME, encoding_kind::iso2022kr,
                                               encoding_kind::ucs4),
    entry<utf8_encoding, iso2022kr_encoding>(UTF8_NAME, ISO2022KR_NAME, encoding_kind::utf8, encoding_kind::iso2022kr),
    entry<iso2022kr_encoding, utf8_encoding>(ISO2022KR_NAME, UTF8_NAME, encoding_kind::iso2022kr, encoding_kind::utf8),
};
const size_t PAIR_COUNT = sizeof PAIRS / sizeof PAIRS[0];

conv_state *state_of(icv_core *c) { return &c->st; }
const conv_state *state_of(const icv_core *c) { return &c->st; }
const pair_entry &pair_of(const icv_core *c) { return *c->pair; }

} // namespace icv_core_detail

using namespace icv_core_detail;

extern "C" {

icv_core *icv_core_open(const char *from, const char *to, uint32_t flags)
{
    const pair_entry *pair = nullptr;
    for (const pair_entry &p : PAIRS)
        if (from != nullptr && to != nullptr && strcmp(p.from, from) == 0 && strcmp(p.to, to) == 0)
            pair = &p;
    if (pair == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    auto *c = static_cast<icv_core *>(calloc(1, sizeof(icv_core)));
    if (c == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    c->pair = pair;
    c->st.from_enc = pair->from_desc;
    c->st.to_enc = pair->to_desc;
    if (_generic_iconv_open(&c->st) == 0) {
        const int e = errno;
        icv_core_close(c);
        errno = e;
        return nullptr;
    }
    c->st.conv_flags = flags;
    return c;
}

size_t icv_core_convert(icv_core *c, char **in, size_t *inleft, char **out, size_t *outleft)
{
    if (in != nullptr && *in != nullptr) {
        c->non_id_chars = 0;
        c->non_id_len_counted = c->non_id_len_before = 0;
        c->stop_pending = STOP_NONE;
        c->stopped_at_non_id = c->read_illegal = 0;
    }
    return c->pair->convert(&c->st, in, inleft, out, outleft);
}

size_t icv_core_flush(icv_core *c, char **out, size_t *outleft)
{
    return c->pair->convert(&c->st, nullptr, nullptr, out, outleft);
}

void icv_core_reset(icv_core *c) { c->pair->convert(&c->st, nullptr, nullptr, nullptr, nullptr); }

uint64_t icv_core_non_identical_bytes(const icv_core *c) { return c->st.non_id_len; }
uint64_t icv_core_non_identical_chars(const icv_core *c) { return c->non_id_chars; }

int icv_core_stopped_at_non_identical(const icv_core *c) { return c->stopped_at_non_id; }
int icv_core_read_illegal(const icv_core *c) { return c->read_illegal; }

uint32_t icv_core_flags(const icv_core *c) { return c->st.conv_flags; }
void icv_core_set_flags(icv_core *c, uint32_t flags) { c->st.conv_flags = flags; }

int icv_core_translit_available(const icv_core *c) { return c->st.translit_fn != nullptr; }

int icv_core_pair(size_t i, const char **from, const char **to)
{
    if (i >= PAIR_COUNT)
        return 0;
    *from = PAIRS[i].from;
    *to = PAIRS[i].to;
    return 1;
}

const char *icv_core_translit_path(void) { return ICV_TRANSLIT_PATH; }

void icv_core_close(icv_core *c)
{
    if (c == nullptr)
        return;
    _generic_iconv_close(&c->st);
    free(c);
}

} // extern "C"
