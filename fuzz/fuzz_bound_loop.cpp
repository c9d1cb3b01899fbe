// SPDX-License-Identifier: MIT
// Fuzzes the loop bound to a composition's two encodings against the
// generic loop (_generic_iconv) on the same descriptors, for the four
// compositions: UCS-4LE and UTF-8 to ISO-2022-KR and back.  A composition, a
// flags word, one-shot calls or not, input bytes, and a plan of calls with
// the input and the output room split at random, with control requests,
// resets and flushes between them; both loops get the same calls.
//
// Beyond the sanitizers' checks: every call returns the same value and
// errno from both loops, leaves the input and output positions in the same
// places, writes the same bytes and leaves the same state.
#include <cstddef>
#include <iterator>

#include "bound_slots.h"
#include "fuzz_support.h"
#include "iso2022kr.h"
#include "ucs4.h"
#include "utf8.h"

using namespace fuzz;

namespace {

// Past 64 bytes a call's room holds sixteen characters of any target, so
// the runs write ASCII in blocks; past 388 bytes, 128 characters, and a
// call's input of more than 128 bytes goes to the UTF-8 reader's windows.
constexpr size_t MAX_ADVANCE = 300;
constexpr size_t MAX_ROOM = 600;

using convert_call = size_t (*)(conv_state *, char **, size_t *, char **, size_t *);

template <class From, class To> size_t bound_loop(conv_state *st, char **in, size_t *il, char **out, size_t *ol)
{
    return generic_engine::engine<generic_engine::bound_slots<From, To>>::convert(st, in, il, out, ol);
}

// The defined bits of the state word at the start of a udata: the UCS-4
// byte-order fields, the ISO-2022-KR reader and writer states (its udata
// also holds the writer's rollback copy, which the bound loop does not take
// for characters written without a possible rollback).  UTF-8 has no udata.
constexpr uint32_t UCS4_FIELDS = 0xFFF;
constexpr uint32_t ISO2022KR_FIELDS = 0xFFFFF;
constexpr uint32_t NO_UDATA = 0;

struct composition {
    const encoding_desc *from, *to;
    convert_call bound;
    uint32_t from_fields, to_fields;
};

const composition COMPOSITIONS[] = {
    {&ucs4le_desc, &iso2022kr_desc, bound_loop<ucs4le_encoding, iso2022kr_encoding>, UCS4_FIELDS, ISO2022KR_FIELDS},
    {&iso2022kr_desc, &ucs4le_desc, bound_loop<iso2022kr_encoding, ucs4le_encoding>, ISO2022KR_FIELDS, UCS4_FIELDS},
    {&utf8_desc, &iso2022kr_desc, bound_loop<utf8_encoding, iso2022kr_encoding>, NO_UDATA, ISO2022KR_FIELDS},
    {&iso2022kr_desc, &utf8_desc, bound_loop<iso2022kr_encoding, utf8_encoding>, ISO2022KR_FIELDS, NO_UDATA},
};

uint32_t udata_word(const void *udata, uint32_t defined)
{
    if (defined == 0)
        return 0;
    uint32_t word;
    std::memcpy(&word, udata, sizeof word);
    return word & defined;
}

// A state on the composition's descriptors, driven by one of the loops.
class loop_state {
public:
    loop_state(const composition &c, convert_call loop, uint32_t flags, bool one_shot) : loop_(loop)
    {
        std::memset(&st_, 0, sizeof st_); // padding included, for the comparison below
        st_.from_enc = c.from;
        st_.to_enc = c.to;
        FUZZ_CHECK(_generic_iconv_open(&st_) == 1);
        st_.conv_flags = flags;
        st_.via_iconvstr = one_shot;
    }
    loop_state(const loop_state &) = delete;
    loop_state &operator=(const loop_state &) = delete;
    ~loop_state() { _generic_iconv_close(&st_); }

    const conv_state &st() const { return st_; }
    conv_state *cd() { return &st_; }

    call_result convert(const uint8_t *in, size_t len, size_t room, bool untouched)
    {
        const auto call = [this](char **ip, size_t *il, char **op, size_t *ol) { return loop_(&st_, ip, il, op, ol); };
        return convert_with(call, untouched, in, len, room, out, st_.via_iconvstr);
    }
    call_result flush(size_t room, bool untouched)
    {
        const auto call = [this](char **op, size_t *ol) { return loop_(&st_, nullptr, nullptr, op, ol); };
        return flush_with(call, untouched, room, out);
    }
    size_t reset() { return loop_(&st_, nullptr, nullptr, nullptr, nullptr); }

    bytes out; // everything written so far

private:
    convert_call loop_;
    conv_state st_;
};

// The two loops on one composition, each call checked to agree.
class pair_run {
public:
    pair_run(const composition &c, uint32_t flags, bool one_shot)
        : c_(c), generic_(c, _generic_iconv, flags, one_shot), bound_(c, c.bound, flags, one_shot)
    {
    }

    call_result convert(const uint8_t *in, size_t len, size_t room)
    {
        const bool untouched = single_writes(generic_.cd());
        const call_result g = generic_.convert(in, len, room, untouched);
        const call_result b = bound_.convert(in, len, room, untouched);
        agree(g, b);
        return g;
    }
    call_result flush(size_t room)
    {
        const bool untouched = single_writes(generic_.cd());
        const call_result g = generic_.flush(room, untouched);
        const call_result b = bound_.flush(room, untouched);
        agree(g, b);
        return g;
    }
    void reset()
    {
        FUZZ_CHECK(generic_.reset() == 0 && bound_.reset() == 0);
        same_state();
    }
    void control(int request, int32_t arg)
    {
        fuzz::control(generic_.cd(), request, arg);
        fuzz::control(bound_.cd(), request, arg);
        same_state();
    }

private:
    void agree(const call_result &g, const call_result &b)
    {
        FUZZ_CHECK(g.ret == b.ret);
        FUZZ_CHECK(g.err == b.err);
        FUZZ_CHECK(g.consumed == b.consumed);
        FUZZ_CHECK(generic_.out == bound_.out);
        same_state();
    }
    void same_state()
    {
        const conv_state &g = generic_.st(), &b = bound_.st();
        FUZZ_CHECK(std::memcmp(&g, &b, offsetof(conv_state, from_enc_udata)) == 0);
        FUZZ_CHECK(udata_word(g.from_enc_udata, c_.from_fields) == udata_word(b.from_enc_udata, c_.from_fields));
        FUZZ_CHECK(udata_word(g.to_enc_udata, c_.to_fields) == udata_word(b.to_enc_udata, c_.to_fields));
        FUZZ_CHECK(g.restore_buf_len == b.restore_buf_len);
    }

    const composition &c_;
    loop_state generic_, bound_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider fdp(data, size);
    const composition &c = COMPOSITIONS[fdp.ConsumeIntegralInRange<size_t>(0, std::size(COMPOSITIONS) - 1)];
    const uint32_t flags = fdp.ConsumeIntegral<uint32_t>();
    const bool one_shot = fdp.ConsumeBool();
    const std::vector<step> plan = consume_plan(fdp, MAX_ADVANCE, MAX_ROOM);
    const bytes text = fdp.ConsumeRemainingBytes<uint8_t>();

    pair_run run(c, flags, one_shot);
    size_t pos = 0;
    for (const step &s : plan) {
        const size_t end = plain_call_end(nullptr, text, pos, s.advance);
        pos += run.convert(text.data() + pos, end - pos, s.room).consumed;
        int request = 0;
        switch (action_of(s, &request)) {
        case action::control:
            run.control(request, s.arg);
            break;
        case action::reset:
            run.reset();
            break;
        case action::flush:
            for (size_t room = s.room; run.flush(room).ret == FAILED; room = room * 2 + 1) {
            }
            break;
        case action::none:
            break;
        }
    }
    // The rest of the input and a flush, with growing room.
    for (size_t room = 1;; room = room * 2 + 1) {
        const call_result r = run.convert(text.data() + pos, text.size() - pos, room);
        pos += r.consumed;
        if (r.ret != FAILED || r.err != E2BIG)
            break;
    }
    for (size_t room = 0; run.flush(room).ret == FAILED; room = room * 2 + 1) {
    }
    return 0;
}
