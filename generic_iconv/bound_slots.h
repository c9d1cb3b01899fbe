// SPDX-License-Identifier: MIT
// The conversion loop bound at compile time to two encodings.  From and To
// name an encoding each: its slot table (`slots`, the record its exported
// descriptor is built from), the exported descriptor (`desc`), and,
// optionally, run hooks: a source's decode_run(st, in, left, writer) and a
// target's run_writer (run_contract.h).  Every composition instantiates
// bound_pair<From, To>, so all of them run one loop.
#ifndef BOUND_SLOTS_H
#define BOUND_SLOTS_H

#include "engine_loop.h"
#include "iconv_common_impl.h"
#include "run_contract.h"

namespace generic_engine {

// Optional slots are tested as constants: the test folds away wherever
// the compiler may assume that functions have addresses.
// A target's run writer, where it has one, keeps the writer's contract.
template <class To> constexpr bool writes_runs()
{
    if constexpr (requires { typename To::run_writer; }) {
        static_assert(run_writer<typename To::run_writer>, "the target's run_writer breaks the contract");
        return true;
    }
    return false;
}

// Whether From decodes runs for To's writer; a source that has a decode_run
// for it keeps the decoder's contract.
template <class From, class To> constexpr bool pair_runs()
{
    if constexpr (writes_runs<To>()) {
        using W = typename To::run_writer;
        if constexpr (requires { &From::template decode_run<W>; }) {
            static_assert(run_decoder<From, W>, "the source's decode_run breaks the contract");
            return true;
        }
    }
    return false;
}

template <class From, class To> struct bound_slots {
    static constexpr bool RUNS = pair_runs<From, To>();

    static constexpr const encoding_desc &F = From::slots;
    static constexpr const encoding_desc &T = To::slots;

    static const encoding_desc &from(const conv_state *) { return From::desc; }
    static const encoding_desc &to(const conv_state *) { return To::desc; }
    static constexpr bool same(const conv_state *) { return &From::slots == &To::slots; }

    static int read(conv_state *st, const unsigned char *in, uint64_t left, uint32_t *inc)
    {
        constexpr auto fn = F.read_char;
        return fn(st, in, left, inc);
    }
    static int output(conv_state *st, uint32_t inc, unsigned char *out, uint64_t left)
    {
        constexpr auto fn = T.output_char;
        return fn(st, inc, out, left);
    }
    static void save_from(conv_state *st)
    {
        constexpr auto fn = F.save_udata;
        if (fn != nullptr)
            fn(st->from_enc_udata);
    }
    static void restore_from(conv_state *st)
    {
        constexpr auto fn = F.restore_udata;
        if (fn != nullptr)
            fn(st->from_enc_udata);
    }
    static void save_to(conv_state *st)
    {
        constexpr auto fn = T.save_udata;
        if (fn != nullptr)
            fn(st->to_enc_udata);
    }
    static void restore_to(conv_state *st)
    {
        constexpr auto fn = T.restore_udata;
        if (fn != nullptr)
            fn(st->to_enc_udata);
    }
    static int inc_to_ucs4(conv_state *, uint32_t *ucs4, uint64_t *len, uint32_t inc)
    {
        constexpr auto fn = F.inc_to_ucs4;
        return fn(ucs4, len, inc);
    }
    static int ucs4_to_inc(conv_state *, uint32_t *incs, const uint32_t *ucs4, uint64_t len)
    {
        constexpr auto fn = T.ucs4_to_inc;
        return fn(incs, ucs4, len);
    }
    static int hex_to_int(const conv_state *, uint32_t c)
    {
        constexpr auto fn = F.hex_to_int;
        return fn(c);
    }
    static int reset_shift_state(conv_state *st, unsigned char *out, uint64_t left)
    {
        constexpr auto fn = T.reset_shift_state;
        return fn != nullptr ? fn(st, out, left) : 0;
    }

    // The source's run decoder feeding the target's run writer: characters
    // that each read as one character with a UCS-4 value of its own and are
    // written as they are.  The loop converts the next one the ordinary way.
    // A function of its own, so that the run's state gets the registers.
    __attribute__((noinline, flatten)) static void convert_run(conv_state *st, cursor &cur)
    {
        if constexpr (RUNS) {
            typename To::run_writer w(st, cur.out, cur.outleft);
            const unsigned char *const in = From::decode_run(st, cur.in, cur.inleft, w);
            if (in == cur.in)
                return;
            w.finish();
            st->raw_bytes_len = 0;
            cur.inleft -= static_cast<size_t>(in - cur.in);
            cur.in = in;
            cur.outleft -= static_cast<size_t>(w.end() - cur.out);
            cur.out = w.end();
        }
    }
};

// A composition's open, conversion call and flush before a close: the bound
// loop when the state holds the pair's own descriptors, else the generic one.
template <class From, class To> struct bound_pair {
    static_assert(slot_access<bound_slots<From, To>>);

    static void *open() { return icv_open_pair(&From::desc, &To::desc); }

    static size_t convert(conv_state *st, char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft)
    {
        if (st != nullptr && st->from_enc == &From::desc && st->to_enc == &To::desc)
            return engine<bound_slots<From, To>>::convert(st, inbuf, inbytesleft, outbuf, outbytesleft);
        return _generic_iconv(st, inbuf, inbytesleft, outbuf, outbytesleft);
    }

    // The flush of a descriptor that is closed next; on other descriptors
    // the whole flush.
    static size_t flush_before_close(conv_state *st, char **outbuf, size_t *outbytesleft)
    {
        if (st->from_enc == &From::desc && st->to_enc == &To::desc)
            return engine<bound_slots<From, To>>::end_output(st, outbuf, outbytesleft);
        return _generic_iconv(st, nullptr, nullptr, outbuf, outbytesleft);
    }
};

} // namespace generic_engine

#endif
