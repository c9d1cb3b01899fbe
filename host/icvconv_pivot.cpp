// SPDX-License-Identifier: MIT
#include "icvconv_pivot.h"

#include <errno.h>
#include <string.h>

#include <algorithm>

#include <icvhost/icvhost.h>

namespace icvconv {

namespace {

constexpr size_t PIVOT_SIZE = 64 * 1024; // UCS-4LE bytes between the stages
// What the core writes at most for one character, beyond a few bytes of
// designation and shift: a pair with its shift, or "?" with SI.
constexpr size_t PLAIN_OUT_PER_CHAR = 3;
// The same under a hex or transliteration policy: replacement texts of up
// to 42 characters, each a pair at most, with shifts.
constexpr size_t REPLACED_OUT_PER_CHAR = 128;
// What the C library writes at most for one character, or for one with a
// transliteration.
constexpr size_t LIBRARY_OUT_PER_CHAR = 16;
// Designation, shifts and the hex-string characters the core may hold back.
constexpr size_t OUT_SLACK = 64;
const char INCOMPLETE[] = "incomplete character or shift sequence at end of input, ";

decoder_stage make_decoder(const settings &s, bool to_iso)
{
    const icv::illegal_policy policy = icv::illegal_policy_of(s.flags);
    if (!to_iso)
        return decoder_stage(stage::core(ISO2022KR_NAME, UCS4LE_NAME, s.flags), policy);
    const char *canonical = icvhost_canonical_name(s.from.c_str());
    return decoder_stage(stage::library(UCS4LE_NAME, canonical != nullptr ? canonical : s.from, s.from), policy);
}

stage make_encoder_step(const settings &s, bool to_iso)
{
    if (to_iso)
        return stage::core(UCS4LE_NAME, ISO2022KR_NAME, s.flags);
    const bool translit = icv::non_id_policy_of(s.flags) == icv::non_id_policy::translit;
    return stage::library(translit ? s.to + "//TRANSLIT" : s.to, UCS4LE_NAME, s.to);
}

} // namespace

// ---------------------------------------------------------------- decoder

// Puts the replacement of one rejected input byte into the pivot; false
// when it does not fit.
bool decoder_stage::replace_illegal_byte(decode_progress &r)
{
    const auto byte = static_cast<unsigned char>(*r.in);
    std::string text;
    if (policy_ == icv::illegal_policy::substitute)
        text = ucs4le_of("?");
    else if (policy_ == icv::illegal_policy::hex)
        text = ucs4le_of(hex_string(ILLEGAL_HEX_PREFIX, byte));
    if (text.size() > r.room)
        return false;
    memcpy(r.out, text.data(), text.size());
    r.out += text.size();
    r.room -= text.size();
    r.values += text.size() / UCS4_SIZE;
    ++r.in;
    --r.left;
    return true;
}

decode_stop decoder_stage::decode(decode_progress &r)
{
    while (r.left > 0) {
        const char *out_before = r.out;
        const size_t ret = stage_.convert(&r.in, &r.left, &r.out, &r.room);
        const int e = errno;
        const uint64_t n = static_cast<size_t>(r.out - out_before) / UCS4_SIZE;
        r.chars += n;
        r.values += n;
        if (ret != CONVERT_FAILED)
            continue;
        switch (e) {
        case E2BIG:
            return decode_stop::pivot_full;
        case EINVAL:
            return decode_stop::incomplete;
        case EILSEQ:
            if (policy_ == icv::illegal_policy::fail || stage_.is_core())
                return decode_stop::illegal;
            if (!replace_illegal_byte(r))
                return decode_stop::pivot_full;
            break;
        default:
            throw run_error(std::string("conversion failed: ") + strerror(e));
        }
    }
    return decode_stop::input_used;
}

bool decoder_stage::finish(char **out, size_t *room)
{
    return stage_.convert(nullptr, nullptr, out, room) != CONVERT_FAILED;
}

// ---------------------------------------------------------------- encoder

encoder_stage::encoder_stage(stage s, const non_id_rule &rule, bool replaces)
    : stage_(std::move(s)), rule_(rule),
      out_per_char_(replaces           ? REPLACED_OUT_PER_CHAR
                    : stage_.is_core() ? PLAIN_OUT_PER_CHAR
                                       : LIBRARY_OUT_PER_CHAR)
{
    if (stage_.is_core())
        finder_ = std::make_unique<non_id_finder>(UCS4LE_NAME, rule.policy == icv::non_id_policy::translit);
}

// Writes the replacement of a character that the library cannot encode;
// false when the replacement cannot be encoded either.
bool encoder_stage::replace_non_identical(const char *ucs4, output_buffer &out)
{
    std::string text;
    switch (rule_.policy) {
    case icv::non_id_policy::drop:
        return true;
    case icv::non_id_policy::hex:
        for (size_t i = 0; i < UCS4_SIZE; ++i)
            text += hex_string(NON_ID_HEX_PREFIX, static_cast<unsigned char>(ucs4[i]));
        break;
    case icv::non_id_policy::question:
    case icv::non_id_policy::translit:
        if (rule_.drop_declined)
            return true;
        text = "?";
        break;
    }
    std::string ucs4_text = ucs4le_of(text);
    char *in = ucs4_text.data();
    size_t left = ucs4_text.size();
    while (stage_.convert(&in, &left, out.pos(), out.room()) == CONVERT_FAILED) {
        if (errno != E2BIG || out.empty())
            return false;
        out.drain();
    }
    return true;
}

// The characters without counterpart that one core call converted,
// [from, to) of the pivot: counted by what became of them, the first one
// located when asked.  Under the plain policies the core's count says how
// many; otherwise, or to locate one, they are found one by one.
void encoder_stage::tally_core_call(const char *pivot, const char *from, const char *to, bool locate_non_id,
                                    result &res)
{
    const uint64_t count = stage_.non_identical_bytes() / UCS4_SIZE;
    if (count == 0)
        return;
    const bool locate = locate_non_id && res.first_non_id == NONE;
    if (rule_.policy != icv::non_id_policy::translit && !locate) {
        for (uint64_t i = 0; i < count; ++i)
            rule_.count(res.non_id, false);
        return;
    }
    finder_->each(from, to, [&](const non_id_finder::found &f) {
        if (locate && res.first_non_id == NONE)
            res.first_non_id = static_cast<size_t>(from - pivot) + f.offset;
        rule_.count(res.non_id, f.transliterated);
        return true;
    });
}

size_t encoder_stage::next_piece(const char *in, size_t left, size_t room)
{
    size_t piece = std::min(left, (room - OUT_SLACK) / out_per_char_ * UCS4_SIZE);
    if (!rule_.drop_declined || !stage_.is_core())
        return piece;
    return finder_->before_declined(in, piece);
}

// The library cannot encode the character at `in`: its replacement, "?"
// when no policy was chosen; false when the replacement fails too.
bool encoder_stage::replace_for_library(const char *pivot, char *&in, size_t &left, output_buffer &out,
                                        bool locate_non_id, result &res)
{
    if (locate_non_id && res.first_non_id == NONE)
        res.first_non_id = static_cast<size_t>(in - pivot);
    if (!replace_non_identical(in, out)) {
        res.rejected = static_cast<size_t>(in - pivot);
        return false;
    }
    rule_.count(res.non_id, false);
    in += UCS4_SIZE;
    left -= UCS4_SIZE;
    return true;
}

encoder_stage::result encoder_stage::encode(const char *pivot, size_t len, output_buffer &out, bool locate_non_id)
{
    result res;
    char *in = const_cast<char *>(pivot);
    size_t left = len;
    while (left > 0) {
        // Room for all the piece can become, so that the call does not
        // stop for room in the middle of it.
        out.make_room(OUT_SLACK + out_per_char_ * 64);
        const size_t piece = next_piece(in, left, *out.room());
        if (piece == 0) {
            // A character that transliteration declines, dropped.
            ++res.non_id.dropped;
            in += UCS4_SIZE;
            left -= UCS4_SIZE;
            continue;
        }
        char *const piece_start = in;
        size_t piece_left = piece;
        const size_t ret = stage_.convert(&in, &piece_left, out.pos(), out.room());
        const int e = errno;
        left -= piece - piece_left;
        if (stage_.is_core())
            tally_core_call(pivot, piece_start, in, locate_non_id, res);
        else if (ret != CONVERT_FAILED)
            for (size_t i = 0; i < ret; ++i)
                rule_.count(res.non_id, rule_.policy == icv::non_id_policy::translit);
        if (ret != CONVERT_FAILED)
            continue;
        if (e == E2BIG && !out.empty()) {
            out.drain();
            continue;
        }
        if (e == EINVAL)
            break;
        if (e != EILSEQ)
            throw run_error(std::string("conversion failed: ") + strerror(e));
        if (stage_.is_core()) {
            res.rejected = static_cast<size_t>(in - pivot);
            break;
        }
        if (!replace_for_library(pivot, in, left, out, locate_non_id, res))
            break;
    }
    res.consumed = static_cast<size_t>(in - pivot);
    return res;
}

// ---------------------------------------------------------------- route

pivot_route::pivot_route(const settings &s, output_buffer &out, non_id_tally &tally, bool to_iso)
    : route(s, out, tally), to_iso_(to_iso), decoder_(make_decoder(s, to_iso)),
      encoder_(make_encoder_step(s, to_iso), rule_, replaces(s.flags)), pivot_(PIVOT_SIZE)
{
    translit_missing_ = to_iso && rule_.policy == icv::non_id_policy::translit && !encoder_.translit_available();
}

std::string pivot_route::describe() const
{
    if (to_iso_)
        return "converting with the C library's iconv from " + s_.from +
               " to UCS-4LE, then the conversion core from UCS-4LE to ISO2022-KR";
    return "converting with the conversion core from ISO2022-KR to UCS-4LE, then the C library's iconv from "
           "UCS-4LE to " +
           s_.to;
}

void pivot_route::convert_file()
{
    size_t carry = 0; // bytes of an incomplete character kept from the last chunk
    for (;;) {
        if (carry == chunk_.size())
            fail("character too long at ", chunk_start_);
        const size_t n = read_some(chunk_.data() + carry, chunk_.size() - carry);
        if (n == 0)
            break;
        carry = convert_chunk(carry + n);
    }
    if (carry > 0)
        fail(INCOMPLETE, chunk_start_);
    finish();
}

// Converts chunk_[0..len); returns the length of an incomplete tail, which
// is moved to the chunk's start.
size_t pivot_route::convert_chunk(size_t len)
{
    decode_progress r{chunk_.data(), len, nullptr, 0};
    for (;;) {
        batch_in_ = r.in;
        batch_start_ = here(r);
        values_before_batch_ = values_;
        r.out = pivot_.data() + pivot_used_;
        r.room = pivot_.size() - pivot_used_;
        const uint64_t values_before = r.values;
        const decode_stop stop = decoder_.decode(r);
        values_ += r.values - values_before;
        pivot_used_ = static_cast<size_t>(r.out - pivot_.data());
        batch_len_ = static_cast<size_t>(r.in - batch_in_);
        encode_batch();
        if (stop == decode_stop::illegal)
            fail("illegal input sequence at ", decoder_.skip_to_character(r.in, r.left, here(r)));
        if (stop == decode_stop::input_used || stop == decode_stop::incomplete)
            break;
    }
    chunk_start_ = here(r);
    memmove(chunk_.data(), r.in, r.left);
    return r.left;
}

position pivot_route::here(const decode_progress &r) const
{
    return position{chunk_start_.byte + static_cast<uint64_t>(r.in - chunk_.data()), chunk_start_.chars + r.chars};
}

std::string pivot_route::code_point_at(size_t offset) const
{
    if (offset + UCS4_SIZE > pivot_used_)
        return "";
    return code_point_text(ucs4le_value(pivot_.data() + offset));
}

void pivot_route::encode_batch()
{
    const encoder_stage::result res =
        encoder_.encode(pivot_.data(), pivot_used_, out_, locate_non_id_ && outcome_.unconvertible.empty());
    tally_ += res.non_id;
    auto value_index = [this](size_t offset) { return values_ - (pivot_used_ - offset) / UCS4_SIZE; };
    if (res.first_non_id != encoder_stage::NONE)
        outcome_.unconvertible =
            "cannot convert " + code_point_at(res.first_non_id) + "at " + at(locate(value_index(res.first_non_id)));
    if (res.rejected != encoder_stage::NONE)
        fail("cannot convert " + code_point_at(res.rejected) + "at ", locate(value_index(res.rejected)));
    memmove(pivot_.data(), pivot_.data() + res.consumed, pivot_used_ - res.consumed);
    pivot_used_ -= res.consumed;
}

// End of input: what the decoder still holds, then the encoder's shift
// back to the initial state.
void pivot_route::finish()
{
    const position end = chunk_start_;
    for (;;) {
        char *out = pivot_.data() + pivot_used_;
        size_t room = pivot_.size() - pivot_used_;
        const bool ok = decoder_.finish(&out, &room);
        const int e = errno;
        const size_t n = static_cast<size_t>(out - (pivot_.data() + pivot_used_));
        values_ += n / UCS4_SIZE;
        pivot_used_ += n;
        if (!ok && e != E2BIG)
            throw run_error(name_ + ": conversion failed: " + strerror(e));
        batch_start_ = end;
        batch_in_ = chunk_.data();
        batch_len_ = 0;
        values_before_batch_ = values_ - n / UCS4_SIZE;
        encode_batch();
        if (ok)
            break;
    }
    if (pivot_used_ > 0)
        fail(INCOMPLETE, end);
    flush_stage(encoder_.step(), out_);
}

std::unique_ptr<route> make_pivot_route(const settings &s, output_buffer &out, non_id_tally &tally, bool to_iso)
{
    return std::make_unique<pivot_route>(s, out, tally, to_iso);
}

} // namespace icvconv
