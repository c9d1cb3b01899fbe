// SPDX-License-Identifier: MIT
// A gconv module for the C library's iconv: ISO-2022-KR through the
// conversion core, to and from INTERNAL (UCS-4 in the machine's byte order)
// and UTF-8, under two names.  ISO-2022-KR-ICV has the conventions of
// iconv(3): a character without counterpart is EILSEQ in front of it unless
// the descriptor asks for //TRANSLIT or //IGNORE.  The C library passes
// //TRANSLIT only to a step from INTERNAL, so ISO-2022-KR-ICV is written
// from INTERNAL alone, and read into both.  ISO-2022-KR-ICV-HEX writes
// illegal input and characters without counterpart as hex strings and
// restores them when reading; its steps join UTF-8 only, so that the
// strings spell the bytes of the user's UTF-8.
//
// The C library calls gconv_init once per step and shares the step among
// descriptors and threads.  A descriptor's state is the mbstate_t of its
// step data: each call restores it into a core handle of the calling
// thread's own, opened on first use, and saves it back.
#include <errno.h>
#include <gconv.h>
#include <stdint.h>
#include <string.h>

#include "icv_core.h"
#include "step_function.h"

#define ICV_GCONV_EXPORT __attribute__((visibility("default")))

extern "C" {
int __cxa_thread_atexit_impl(void (*dtor)(void *), void *obj, void *dso_symbol);
extern void *__dso_handle __attribute__((visibility("hidden")));
}

namespace {

constexpr size_t FAILED = static_cast<size_t>(-1);

// The names as the configuration file gives them and the C library passes
// them to gconv_init.
constexpr char INTERNAL[] = "INTERNAL";
constexpr char UTF8[] = "ISO-10646/UTF8/";
constexpr char ICV[] = "ISO-2022-KR-ICV//";
constexpr char ICV_HEX[] = "ISO-2022-KR-ICV-HEX//";

enum core_pair : uint8_t { UCS4_TO_ISO, ISO_TO_UCS4, UTF8_TO_ISO, ISO_TO_UTF8, CORE_PAIRS };
constexpr const char *CORE_NAMES[CORE_PAIRS][2] = {
    {"UCS-4LE", "ISO2022-KR"}, {"ISO2022-KR", "UCS-4LE"}, {"UTF-8", "ISO2022-KR"}, {"ISO2022-KR", "UTF-8"}};

enum class source : uint8_t { ucs4, utf8, iso2022kr };

struct step_kind {
    const char *from, *to;
    core_pair pair;
    source from_kind;
    bool hex;
    int min_from, max_from, min_to, max_to;
};

// Bytes a character needs: one to four of UTF-8, four of UCS-4; reading
// ISO-2022-KR up to the designation and a pair; writing it, a pair with
// SO and the designation, or a hex string's worth.
constexpr step_kind KINDS[] = {
    {INTERNAL, ICV, UCS4_TO_ISO, source::ucs4, false, 4, 4, 1, 8},
    {ICV, INTERNAL, ISO_TO_UCS4, source::iso2022kr, false, 1, 4, 4, 4},
    {ICV, UTF8, ISO_TO_UTF8, source::iso2022kr, false, 1, 4, 1, 4},
    {UTF8, ICV_HEX, UTF8_TO_ISO, source::utf8, true, 1, 4, 1, 24},
    {ICV_HEX, UTF8, ISO_TO_UTF8, source::iso2022kr, true, 1, 6, 1, 4},
};

bool writes_iso2022kr(const step_kind &k) { return k.from_kind != source::iso2022kr; }

// The core's flags for a step under the descriptor's //IGNORE and
// //TRANSLIT.  //TRANSLIT//IGNORE drops what transliteration declines: the
// core stops there and convert_round passes the character over.
uint32_t core_flags(const step_kind &k, int gconv_flags)
{
    const bool ignore = gconv_flags & __GCONV_IGNORE_ERRORS;
    const bool translit = gconv_flags & __GCONV_TRANSLIT;
    uint32_t flags = ignore ? ICVHOST_ILLEGAL_DROP : 0;
    if (!writes_iso2022kr(k))
        return flags | (k.hex ? ICVHOST_ILLEGAL_UNHEX | ICVHOST_NON_ID_UNHEX : 0);
    if (k.hex)
        return ICVHOST_ILLEGAL_HEX | ICVHOST_NON_ID_HEX;
    if (translit)
        return flags | ICVHOST_NON_ID_TRANSLIT | ICV_CORE_NON_ID_STOP;
    return flags | (ignore ? ICVHOST_NON_ID_DROP : ICV_CORE_NON_ID_STOP);
}

// ---- the calling thread's core handles ---------------------------------------

// Each handle's state as opened and, when `held` says so, the state it
// holds as last saved: a call that continues it needs no restore.
struct thread_cores {
    icv_core *core[CORE_PAIRS];
    uint64_t initial[CORE_PAIRS];
    uint64_t saved[CORE_PAIRS];
    bool held[CORE_PAIRS];
    bool registered;
};
__thread thread_cores cores;

void close_cores(void *p)
{
    thread_cores *t = static_cast<thread_cores *>(p);
    for (icv_core *&c : t->core) {
        icv_core_close(c);
        c = nullptr;
    }
    t->registered = false;
}

// Opens the thread's handle of the pair, on its first use.
[[gnu::noinline]] icv_core *open_core(thread_cores &t, core_pair pair)
{
    if (!t.registered) {
        if (__cxa_thread_atexit_impl(close_cores, &t, &__dso_handle) != 0)
            return nullptr;
        t.registered = true;
    }
    icv_core *c = icv_core_open(CORE_NAMES[pair][0], CORE_NAMES[pair][1], 0);
    if (c == nullptr)
        return nullptr;
    if (icv_core_save_state(c, &t.initial[pair]) != 0) {
        icv_core_close(c);
        return nullptr;
    }
    t.core[pair] = c;
    return c;
}

// The thread's handle of the pair, and its state as opened.
icv_core *core_for(core_pair pair, uint64_t *initial, thread_cores **tp)
{
    // The block's address, found once: the compiler would look it up again
    // at each use through the pointer.
    thread_cores *block = &cores;
    __asm__("" : "+r"(block));
    thread_cores &t = *block;
    *tp = &t;
    icv_core *c = t.core[pair];
    if (c == nullptr) [[unlikely]] {
        c = open_core(t, pair);
        if (c == nullptr)
            return nullptr;
    }
    *initial = t.initial[pair];
    return c;
}

// ---- the descriptor's state --------------------------------------------------

// The mbstate_t holds the core's packed state XOR that of a fresh handle,
// so that the C library's zeroed state is the initial one.  The core's
// pair and format bits cancel out, which leaves bits 44..63 for the tail
// of the input that ISO-2022-KR-ICV-HEX holds: the bytes of a UTF-8
// character cut by the end of a call's input, which the next call
// completes or the flush writes as hex strings.  They are a lead byte and
// up to two continuation bytes, six bits each.
static_assert(sizeof(__mbstate_t) == sizeof(uint64_t));
constexpr unsigned TAIL_SHIFT = 44, TAIL_MAX = 3;
constexpr uint64_t TAIL_BITS = ~uint64_t{0} << TAIL_SHIFT;
constexpr unsigned char LEAD_MIN = 0xC0, CONT_MIN = 0x80;
constexpr unsigned char SIX_BITS = 0x3F;

struct held_tail {
    unsigned char bytes[TAIL_MAX];
    size_t len;
};

struct descriptor_state {
    uint64_t core;
    held_tail tail;
};

bool load(const __mbstate_t *mb, uint64_t initial, descriptor_state &ds)
{
    uint64_t v;
    memcpy(&v, mb, sizeof v);
    ds.core = (v & ~TAIL_BITS) ^ initial;
    ds.tail.len = 0;
    if ((v & TAIL_BITS) == 0)
        return true;
    uint64_t t = v >> TAIL_SHIFT;
    ds.tail.len = static_cast<size_t>(t & 3);
    t >>= 2;
    for (size_t i = 0; i < TAIL_MAX; ++i, t >>= 6) {
        const unsigned char bits = static_cast<unsigned char>(t & SIX_BITS);
        ds.tail.bytes[i] = i < ds.tail.len ? static_cast<unsigned char>((i == 0 ? LEAD_MIN : CONT_MIN) | bits) : 0;
        if (i >= ds.tail.len && bits != 0)
            return false;
    }
    return true;
}

// Whether the bytes are a tail that the state can hold.
bool holds(const held_tail &t)
{
    if (t.len > TAIL_MAX)
        return false;
    for (size_t i = 0; i < t.len; ++i)
        if ((t.bytes[i] & ~SIX_BITS) != (i == 0 ? LEAD_MIN : CONT_MIN))
            return false;
    return true;
}

bool store(__mbstate_t *mb, icv_core *c, uint64_t initial, const held_tail &tail, uint64_t &core)
{
    if (icv_core_save_state(c, &core) != 0 || (tail.len != 0 && !holds(tail)))
        return false;
    uint64_t t = 0;
    for (size_t i = tail.len; i-- > 0;)
        t = t << 6 | (tail.bytes[i] & SIX_BITS);
    const uint64_t v = (core ^ initial) | (t << 2 | tail.len) << TAIL_SHIFT;
    memcpy(mb, &v, sizeof v);
    return true;
}

void store_initial(__mbstate_t *mb) { memset(mb, 0, sizeof *mb); }

// ---- one round of conversion -------------------------------------------------

constexpr unsigned char SO = 0x0E, SI = 0x0F;
constexpr unsigned char DESIGNATION[] = {0x1B, 0x24, 0x29, 0x43};

// The length of the well-formed character at p, which the core read.
size_t char_length(source kind, const char *p, size_t left)
{
    size_t n = 4;
    if (kind == source::utf8) {
        const unsigned char b = static_cast<unsigned char>(*p);
        n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    }
    return n < left ? n : left;
}

// Reading ISO-2022-KR, a failed call leaves the designation and shift
// bytes in front of the bytes it failed at in the input; the C library's
// modules take them, so that the position is that of those bytes and the
// state that which they set.  Each is converted alone: they write nothing.
void take_shifts(icv_core *c, char *&in, size_t &inleft, char *&out, size_t &outleft)
{
    for (;;) {
        size_t n = 0;
        if (inleft >= 1 && (in[0] == SO || in[0] == SI))
            n = 1;
        else if (inleft >= sizeof DESIGNATION && memcmp(in, DESIGNATION, sizeof DESIGNATION) == 0)
            n = sizeof DESIGNATION;
        if (n == 0 || outleft == 0)
            return;
        char *p = in;
        size_t left = n;
        if (icv_core_convert(c, &p, &left, &out, &outleft) == FAILED || left != 0)
            return;
        in = p;
        inleft -= n;
    }
}

struct round_result {
    int status;
    uint64_t irreversible;
    bool ignored; // //IGNORE passed something over
};

// Converts [*in, inend) into [*out, outend) as far as it goes.
round_result convert_round(icv_core *c, const step_kind &k, int gconv_flags, const unsigned char **in,
                           const unsigned char *inend, unsigned char **out, unsigned char *outend)
{
    const bool ignore = gconv_flags & __GCONV_IGNORE_ERRORS;
    const bool translit = gconv_flags & __GCONV_TRANSLIT;
    char *ip = const_cast<char *>(reinterpret_cast<const char *>(*in));
    char *op = reinterpret_cast<char *>(*out);
    size_t il = static_cast<size_t>(inend - *in), ol = static_cast<size_t>(outend - *out);
    round_result r{__GCONV_EMPTY_INPUT, 0, false};
    for (;;) {
        const size_t ret = icv_core_convert(c, &ip, &il, &op, &ol);
        const int e = errno;
        const uint64_t non_id = icv_core_non_identical_chars(c);
        r.irreversible += non_id;
        if (ignore && (icv_core_read_illegal(c) || (non_id != 0 && !translit && !k.hex)))
            r.ignored = true;
        if (ret != FAILED) {
            r.status = __GCONV_EMPTY_INPUT;
            break;
        }
        if (e == EILSEQ && ignore && icv_core_stopped_at_non_identical(c)) {
            const size_t n = char_length(k.from_kind, ip, il);
            ip += n;
            il -= n;
            ++r.irreversible;
            r.ignored = true;
            continue;
        }
        if (e == E2BIG) {
            r.status = __GCONV_FULL_OUTPUT;
            break;
        }
        if (!writes_iso2022kr(k))
            take_shifts(c, ip, il, op, ol);
        r.status = e == EILSEQ   ? __GCONV_ILLEGAL_INPUT
                   : e == EINVAL ? __GCONV_INCOMPLETE_INPUT
                                 : __GCONV_INTERNAL_ERROR;
        break;
    }
    *in = reinterpret_cast<const unsigned char *>(ip);
    *out = reinterpret_cast<unsigned char *>(op);
    return r;
}

// ---- ISO-2022-KR-ICV-HEX's held tail -----------------------------------------

bool holds_tails(const step_kind &k) { return k.hex && writes_iso2022kr(k); }

// Converts the held tail with the first bytes of the input, which complete
// it or show it illegal; false (nothing consumed) when the output is full.
// Input that ends the tail still cut is held with it.
bool resume_tail(icv_core *c, held_tail &tail, const unsigned char **in, const unsigned char *inend,
                 unsigned char **out, unsigned char *outend)
{
    unsigned char piece[TAIL_MAX + 4];
    const size_t more = static_cast<size_t>(inend - *in) < 4 ? static_cast<size_t>(inend - *in) : 4;
    memcpy(piece, tail.bytes, tail.len);
    memcpy(piece + tail.len, *in, more);
    char *pp = reinterpret_cast<char *>(piece), *op = reinterpret_cast<char *>(*out);
    size_t pl = tail.len + more, ol = static_cast<size_t>(outend - *out);
    const size_t ret = icv_core_convert(c, &pp, &pl, &op, &ol);
    const size_t used = static_cast<size_t>(pp - reinterpret_cast<char *>(piece));
    if (ret == FAILED && errno == EINVAL && used == 0 && tail.len + more <= TAIL_MAX) {
        memcpy(tail.bytes, piece, tail.len + more);
        tail.len += more;
        *in += more;
        return true;
    }
    if (used < tail.len)
        return false;
    *in += used - tail.len;
    *out = reinterpret_cast<unsigned char *>(op);
    tail.len = 0;
    return true;
}

// At the end of the input the held tail is illegal input: one "IL--XX"
// string a byte, written whole or not at all.
bool write_tail(icv_core *c, held_tail &tail, char **out, size_t *outleft)
{
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    char text[TAIL_MAX * 6];
    size_t len = 0;
    for (size_t i = 0; i < tail.len; ++i) {
        memcpy(text + len, "IL--", 4);
        text[len + 4] = DIGITS[tail.bytes[i] >> 4];
        text[len + 5] = DIGITS[tail.bytes[i] & 0xF];
        len += 6;
    }
    if (*outleft < len + 1) // the text, after SI when shifted
        return false;
    char *tp = text;
    if (len != 0 && icv_core_convert(c, &tp, &len, out, outleft) == FAILED)
        return false;
    tail.len = 0;
    return true;
}

// ---- flush and reset ---------------------------------------------------------

// A flush (do_flush 1) or a reset (2) of the descriptor's step, and then
// of the steps after it.  The core is needed only for what is held.
int flush(const step_kind &k, struct __gconv_step *step, struct __gconv_step_data *data, unsigned char **outbufstart,
          size_t *irreversible, int do_flush, int consume_incomplete, __gconv_fct next_fct)
{
    const bool last = (data->__flags & __GCONV_IS_LAST) || outbufstart != nullptr;
    uint64_t mb;
    memcpy(&mb, data->__statep, sizeof mb);
    if (do_flush != 1) { // back to the initial state, writing nothing
        store_initial(data->__statep);
        if (!last)
            return next_fct(step + 1, data + 1, nullptr, nullptr, nullptr, irreversible, do_flush, consume_incomplete);
        return __GCONV_OK;
    }
    unsigned char *const outstart = outbufstart != nullptr ? *outbufstart : data->__outbuf;
    char *op = reinterpret_cast<char *>(outstart);
    size_t ol = static_cast<size_t>(data->__outbufend - outstart);
    // In the initial state, and reading ISO-2022-KR without hex strings to
    // restore, there is nothing to write.
    if (mb != 0 && (writes_iso2022kr(k) || k.hex)) {
        uint64_t initial;
        thread_cores *t;
        icv_core *c = core_for(k.pair, &initial, &t);
        if (c == nullptr)
            return __GCONV_NOMEM;
        icv_core_set_flags(c, core_flags(k, data->__flags));
        descriptor_state ds;
        if (!load(data->__statep, initial, ds))
            return __GCONV_INTERNAL_ERROR;
        if (!(t->held[k.pair] && t->saved[k.pair] == ds.core) && icv_core_restore_state(c, ds.core) != 0)
            return __GCONV_INTERNAL_ERROR;
        t->held[k.pair] = false;
        if ((holds_tails(k) && !write_tail(c, ds.tail, &op, &ol)) || icv_core_flush(c, &op, &ol) == FAILED)
            return __GCONV_FULL_OUTPUT; // the descriptor's state stays as it was
        // The next call continues from the flushed state without a restore.
        t->held[k.pair] = icv_core_save_state(c, &t->saved[k.pair]) == 0;
    }
    unsigned char *const outbuf = reinterpret_cast<unsigned char *>(op);
    if (last) {
        if (outbufstart != nullptr)
            *outbufstart = outbuf;
        else
            data->__outbuf = outbuf;
        store_initial(data->__statep);
        return __GCONV_OK;
    }
    if (outbuf > outstart) {
        const unsigned char *outerr = outstart;
        const int result = next_fct(step + 1, data + 1, &outerr, outbuf, nullptr, irreversible, 0, consume_incomplete);
        if (result != __GCONV_EMPTY_INPUT)
            return result; // the descriptor's state stays as it was
    }
    store_initial(data->__statep);
    return next_fct(step + 1, data + 1, nullptr, nullptr, nullptr, irreversible, 1, consume_incomplete);
}

const step_kind *find_kind(const char *from, const char *to)
{
    for (const step_kind &k : KINDS)
        if (from != nullptr && to != nullptr && strcmp(k.from, from) == 0 && strcmp(k.to, to) == 0)
            return &k;
    return nullptr;
}

// A round's status after the next step took what it could of the round's
// output, ending at outerr.
int after_next_step(int status, int result, bool all_taken, int gconv_flags, bool &ignored)
{
    if (result == __GCONV_EMPTY_INPUT ||
        (result == __GCONV_ILLEGAL_INPUT && all_taken && (gconv_flags & __GCONV_IGNORE_ERRORS))) {
        ignored |= result != __GCONV_EMPTY_INPUT; // the next step passed something over
        return status == __GCONV_FULL_OUTPUT ? __GCONV_OK : status;
    }
    if (result == __GCONV_INCOMPLETE_INPUT && status == __GCONV_FULL_OUTPUT)
        return __GCONV_OK; // the rest of that character comes in the next round
    return result;
}

} // namespace

extern "C" {

ICV_GCONV_EXPORT int gconv(struct __gconv_step *step, struct __gconv_step_data *data, const unsigned char **inptrp,
                           const unsigned char *inend, unsigned char **outbufstart, size_t *irreversible, int do_flush,
                           int consume_incomplete);

ICV_GCONV_EXPORT int gconv_init(struct __gconv_step *step)
{
    const step_kind *k = find_kind(step->__from_name, step->__to_name);
    if (k == nullptr)
        return __GCONV_NOCONV;
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
    if (k->from_kind == source::ucs4 || strcmp(k->to, INTERNAL) == 0)
        return __GCONV_NOCONV; // INTERNAL is UCS-4 in this machine's byte order; the core has UCS-4LE
#endif
    // The C library calls this module through the pointer it stored for
    // it: a step function that does not give this module's own back would
    // call a next step's function wrongly too.
    if (icv_gconv_step_function(step) != &gconv)
        return __GCONV_NOCONV;
    // Published once for all descriptors and threads; the C library's own
    // lock orders this before any use, but a store and load of their own
    // show that order to tools that do not see the library's lock.
    __atomic_store_n(&step->__data, const_cast<step_kind *>(k), __ATOMIC_RELEASE);
    step->__min_needed_from = k->min_from;
    step->__max_needed_from = k->max_from;
    step->__min_needed_to = k->min_to;
    step->__max_needed_to = k->max_to;
    step->__stateful = 1;
    return __GCONV_OK;
}

ICV_GCONV_EXPORT void gconv_end(struct __gconv_step *) {}

// Converts as a step of the C library's chain.  Not the last step, it
// hands each round's output to the next step; when that one takes only
// part of it, the round is converted again from its start up to where the
// next step stopped, so that the input position matches.  The next step
// stops between characters, and each character's output is written whole,
// so the second conversion ends there exactly.
ICV_GCONV_EXPORT int gconv(struct __gconv_step *step, struct __gconv_step_data *data, const unsigned char **inptrp,
                           const unsigned char *inend, unsigned char **outbufstart, size_t *irreversible, int do_flush,
                           int consume_incomplete)
{
    const step_kind &k = *static_cast<const step_kind *>(__atomic_load_n(&step->__data, __ATOMIC_ACQUIRE));
    const bool last = (data->__flags & __GCONV_IS_LAST) || outbufstart != nullptr;
    __gconv_fct next_fct = nullptr;
    if (!(data->__flags & __GCONV_IS_LAST)) {
        next_fct = icv_gconv_step_function(step + 1);
        if (next_fct == nullptr)
            return __GCONV_INTERNAL_ERROR;
    }
    if (do_flush)
        return flush(k, step, data, outbufstart, irreversible, do_flush, consume_incomplete, next_fct);
    uint64_t initial;
    thread_cores *t;
    icv_core *c = core_for(k.pair, &initial, &t);
    if (c == nullptr)
        return __GCONV_NOMEM;
    const int gflags = data->__flags;
    icv_core_set_flags(c, core_flags(k, gflags));
    descriptor_state ds;
    if (!load(data->__statep, initial, ds))
        return __GCONV_INTERNAL_ERROR;
    if (!(t->held[k.pair] && t->saved[k.pair] == ds.core) && icv_core_restore_state(c, ds.core) != 0)
        return __GCONV_INTERNAL_ERROR;
    t->held[k.pair] = false;
    unsigned char *outbuf = outbufstart != nullptr ? *outbufstart : data->__outbuf;
    unsigned char *const outend = data->__outbufend;
    uint64_t lirreversible = 0;
    bool ignored = false;
    int status;
    if (ds.tail.len != 0 && !resume_tail(c, ds.tail, inptrp, inend, &outbuf, outend))
        return __GCONV_FULL_OUTPUT;
    uint64_t round_state = ds.core; // the core's state where the round starts
    for (;;) {
        const unsigned char *const round_in = *inptrp;
        unsigned char *const outstart = outbuf;
        round_result r = convert_round(c, k, gflags, inptrp, inend, &outbuf, outend);
        status = r.status;
        if (status == __GCONV_INCOMPLETE_INPUT && holds_tails(k) && ds.tail.len == 0 &&
            static_cast<size_t>(inend - *inptrp) <= TAIL_MAX) {
            ds.tail.len = static_cast<size_t>(inend - *inptrp);
            memcpy(ds.tail.bytes, *inptrp, ds.tail.len);
            if (holds(ds.tail)) {
                *inptrp = inend;
                status = __GCONV_EMPTY_INPUT;
            } else {
                ds.tail.len = 0;
            }
        }
        if (!last) {
            if (outbuf > outstart) {
                const unsigned char *outerr = outstart;
                const int result =
                    next_fct(step + 1, data + 1, &outerr, outbuf, nullptr, irreversible, 0, consume_incomplete);
                const bool all_taken = outerr == outbuf;
                if (!all_taken) {
                    *inptrp = round_in;
                    icv_core_restore_state(c, round_state);
                    unsigned char *redo = outstart;
                    r = convert_round(c, k, gflags, inptrp, inend, &redo, const_cast<unsigned char *>(outerr));
                    if (redo != outerr)
                        return __GCONV_INTERNAL_ERROR;
                }
                status = after_next_step(status, result, all_taken, gflags, ignored);
            } else if (status == __GCONV_FULL_OUTPUT) {
                return __GCONV_INTERNAL_ERROR; // no room for one character
            }
        }
        lirreversible += r.irreversible;
        ignored |= r.ignored;
        if (status != __GCONV_OK)
            break;
        outbuf = data->__outbuf;
        if (icv_core_save_state(c, &round_state) != 0)
            return __GCONV_INTERNAL_ERROR;
    }
    if (ignored && status == __GCONV_EMPTY_INPUT)
        status = __GCONV_ILLEGAL_INPUT; // as the C library's modules report what //IGNORE passed over
    if (!store(data->__statep, c, initial, ds.tail, t->saved[k.pair]))
        return __GCONV_INTERNAL_ERROR;
    t->held[k.pair] = true;
    if (irreversible != nullptr)
        *irreversible += lirreversible;
    if (last) {
        if (outbufstart != nullptr)
            *outbufstart = outbuf;
        else
            data->__outbuf = outbuf;
    }
    ++data->__invocation_counter;
    return status;
}

} // extern "C"
