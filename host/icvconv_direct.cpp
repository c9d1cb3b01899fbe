// SPDX-License-Identifier: MIT
// The direct route: the core converts between UTF-8 and ISO-2022-KR in one
// step, straight into the output buffer, so that hex strings spell the
// bytes of the user's file.
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "icvconv_route.h"

namespace icvconv {

namespace {

// What the core writes at most for one input byte: an ASCII character with
// SI before it, a pair in UTF-8 from its two bytes.
constexpr size_t PLAIN_OUT_PER_BYTE = 2;
// The same under a hex or transliteration policy: replacement texts of up
// to 42 characters, each a pair at most, with shifts.
constexpr size_t REPLACED_OUT_PER_BYTE = 128;
// Designation, shifts and the hex-string characters the core may hold back.
constexpr size_t OUT_SLACK = 64;
// Under -c with //TRANSLIT: the source bytes looked at before each call,
// for characters that transliteration declines.
constexpr size_t DECLINED_WINDOW = 4096;
const char INCOMPLETE[] = "incomplete character or shift sequence at end of input, ";
constexpr unsigned char SO = 0x0E, SI = 0x0F;
constexpr char DESIGNATION[] = "\x1b$)C";
constexpr size_t DESIGNATION_LEN = sizeof DESIGNATION - 1;

// Reading ISO-2022-KR: the length of the run of SO, SI and designations
// that ends [data, data + len).  The core keeps such a run with an
// incomplete character after it in one call, but passes it when it ends a
// call's input: a stretch of input that is not the file's last waits with
// it for what follows, so that a file ending inside a character is
// reported with the run before it, wherever the reads or calls end (for
// runs shorter than a read).
size_t trailing_shifts(const char *data, size_t len)
{
    const char *p = data + len;
    while (p > data) {
        const unsigned char c = static_cast<unsigned char>(p[-1]);
        if (c == SO || c == SI)
            --p;
        else if (p - data >= static_cast<ptrdiff_t>(DESIGNATION_LEN) &&
                 memcmp(p - DESIGNATION_LEN, DESIGNATION, DESIGNATION_LEN) == 0)
            p -= DESIGNATION_LEN;
        else
            break;
    }
    return static_cast<size_t>(data + len - p);
}

class direct_route final : public route {
public:
    direct_route(const settings &s, output_buffer &out, non_id_tally &tally, bool to_iso);
    bool translit_missing() const override { return translit_missing_; }
    std::string describe() const override;

private:
    void convert_file() override;
    void end_output() override { flush_stage(core_, out_); }

    size_t convert_chunk(size_t len, bool last);
    size_t next_piece(const char *in, size_t left);
    void drop_declined(char *&in, size_t &left);
    void count_chars(const char *in, const char *in_end, const char *out, const char *out_end);
    void find_non_identical(const char *in, const char *end, position p);
    [[noreturn]] void fail_at(char *in, size_t left);
    void tail(size_t len);
    position here(const char *in) const
    {
        return {chunk_start_.byte + static_cast<uint64_t>(in - chunk_.data()), chars_};
    }

    const bool to_iso_;
    stage core_;
    std::unique_ptr<non_id_finder> finder_; // UTF-8 input only
    const size_t out_per_byte_;
    // Illegal input that a policy passes comes before a character whose
    // position is named: only then does the count need each character.
    const bool exact_chars_;
    bool translit_missing_ = false;
    uint64_t chars_ = 0; // characters before the position in the file
};

direct_route::direct_route(const settings &s, output_buffer &out, non_id_tally &tally, bool to_iso)
    : route(s, out, tally), to_iso_(to_iso),
      core_(to_iso ? stage::core(UTF8_NAME, ISO2022KR_NAME, s.flags) : stage::core(ISO2022KR_NAME, UTF8_NAME, s.flags)),
      out_per_byte_(replaces(s.flags) ? REPLACED_OUT_PER_BYTE : PLAIN_OUT_PER_BYTE),
      exact_chars_(to_iso && illegal_policy_ != icv::illegal_policy::fail && locate_non_id_)
{
    if (!to_iso)
        return;
    const bool translit = rule_.policy == icv::non_id_policy::translit;
    finder_ = std::make_unique<non_id_finder>(UTF8_NAME, translit);
    translit_missing_ = translit && !core_.translit_available();
}

std::string direct_route::describe() const
{
    return std::string("converting with the conversion core from ") + (to_iso_ ? UTF8_NAME : ISO2022KR_NAME) +
           " to " + (to_iso_ ? ISO2022KR_NAME : UTF8_NAME);
}

void direct_route::convert_file()
{
    size_t carry = 0; // bytes of an incomplete character kept from the last chunk
    for (;;) {
        if (carry == chunk_.size())
            fail("character too long at ", here(chunk_.data()));
        const size_t n = read_some(chunk_.data() + carry, chunk_.size() - carry);
        if (n == 0)
            break;
        carry = convert_chunk(carry + n, false);
    }
    if (carry > 0)
        carry = convert_chunk(carry, true);
    if (carry > 0)
        tail(carry);
    flush_stage(core_, out_);
}

// Converts chunk_[0..len) straight into the output; returns the length of
// an incomplete tail, which is moved to the chunk's start, with the shifts
// before it unless the chunk is the file's last.
size_t direct_route::convert_chunk(size_t len, bool last)
{
    // A run filling half the chunk goes on, so that a read has room.
    const size_t held = to_iso_ || last ? 0 : std::min(trailing_shifts(chunk_.data(), len), chunk_.size() / 2);
    char *in = chunk_.data();
    size_t left = len - held;
    while (left > 0) {
        out_.make_room(OUT_SLACK + out_per_byte_ * 64);
        const size_t piece = next_piece(in, left);
        if (piece == 0) {
            drop_declined(in, left);
            continue;
        }
        char *const piece_in = in;
        const char *const piece_out = *out_.pos();
        size_t piece_left = piece;
        const size_t ret = core_.convert(&in, &piece_left, out_.pos(), out_.room());
        const int e = errno;
        const position before = here(piece_in);
        left -= piece - piece_left;
        count_chars(piece_in, in, piece_out, *out_.pos());
        // Whatever the call returned, what it converted is counted.
        if (to_iso_ && core_.non_identical_bytes() > 0)
            find_non_identical(piece_in, in, before);
        if (ret != CONVERT_FAILED)
            continue;
        if (e == E2BIG && !out_.empty())
            out_.drain();
        else if (e == EINVAL && piece_left < left)
            continue; // the piece ended inside a character
        else if (e == EINVAL)
            break;
        else if (e == EILSEQ)
            fail_at(in, left);
        else
            throw run_error(std::string("conversion failed: ") + strerror(e));
    }
    chunk_start_.byte += static_cast<uint64_t>(in - chunk_.data());
    memmove(chunk_.data(), in, left + held);
    return left + held;
}

// How much of [in, in + left) the next call takes: what fits the output
// room in full.  Under -c with //TRANSLIT it stops before a character that
// transliteration declines; 0 when `in` is one.
size_t direct_route::next_piece(const char *in, size_t left)
{
    size_t piece = std::min(left, (*out_.room() - OUT_SLACK) / out_per_byte_);
    if (!to_iso_ && piece < left) {
        const size_t run = trailing_shifts(in, piece);
        return run < piece ? piece - run : piece;
    }
    if (!rule_.drop_declined || !to_iso_)
        return piece;
    piece = std::min(piece, DECLINED_WINDOW);
    if (!finder_->any(in, in + piece))
        return piece;
    finder_->each(in, in + piece, [&piece](const non_id_finder::found &f) {
        if (!f.transliterated)
            piece = f.offset;
        return f.transliterated;
    });
    return piece;
}

// A character that transliteration declines, dropped.
void direct_route::drop_declined(char *&in, size_t &left)
{
    const utf8_unit u = next_utf8_unit(reinterpret_cast<const unsigned char *>(in), left);
    ++tally_.dropped;
    ++chars_;
    in += u.length;
    left -= u.length;
}

// Characters converted: those of the UTF-8 input, or those written as
// UTF-8.  Bytes that start no UTF-8 sequence are counted; they miscount
// only illegal input, which stops the run or is counted one by one.
void direct_route::count_chars(const char *in, const char *in_end, const char *out, const char *out_end)
{
    if (!to_iso_) {
        chars_ += utf8_starts(out, out_end);
        return;
    }
    if (!exact_chars_) {
        chars_ += utf8_starts(in, in_end);
        return;
    }
    for (const char *p = in; p < in_end;) {
        const utf8_unit u =
            next_utf8_unit(reinterpret_cast<const unsigned char *>(p), static_cast<size_t>(in_end - p));
        chars_ += u.well_formed;
        p += u.length;
    }
}

// The characters without counterpart among the UTF-8 input [in, end),
// which starts at p: counted by what became of them, the first one named
// when no policy was chosen.
void direct_route::find_non_identical(const char *in, const char *end, position p)
{
    finder_->each(in, end, [&](const non_id_finder::found &f) {
        rule_.count(tally_, f.transliterated);
        if (locate_non_id_ && outcome_.unconvertible.empty()) {
            const position at_char{p.byte + f.offset, p.chars + f.chars_before};
            outcome_.unconvertible = "cannot convert " + code_point_text(f.value) + "at " + at(at_char);
        }
        return true;
    });
}

// The core refused the input at `in`: illegal input, or a character it
// does not take.
void direct_route::fail_at(char *in, size_t left)
{
    const position p = here(in);
    if (!to_iso_)
        fail("illegal input sequence at ", skip_to_character(core_, in, left, p));
    const utf8_unit u = next_utf8_unit(reinterpret_cast<const unsigned char *>(in), left);
    if (!u.well_formed)
        fail("illegal input sequence at ", p);
    fail("cannot convert " + code_point_text(u.value) + "at ", p);
}

// The input ended inside a character: the bytes of it are illegal input,
// failing the run, dropped, one "?" or a hex string for each byte, so that
// restoring the hex strings gives the file back.
void direct_route::tail(size_t len)
{
    std::string text;
    switch (illegal_policy_) {
    case icv::illegal_policy::fail:
        fail(INCOMPLETE, here(chunk_.data()));
    case icv::illegal_policy::drop:
        if (s_.cut_tail_fails)
            fail(INCOMPLETE, here(chunk_.data()));
        return;
    case icv::illegal_policy::substitute:
        text = "?";
        break;
    case icv::illegal_policy::hex:
        for (size_t i = 0; i < len; ++i)
            text += hex_string(ILLEGAL_HEX_PREFIX, static_cast<unsigned char>(chunk_[i]));
        break;
    }
    out_.make_room(OUT_SLACK + text.size() * out_per_byte_);
    if (!to_iso_) {
        // ASCII is the same in UTF-8.
        memcpy(*out_.pos(), text.data(), text.size());
        *out_.pos() += text.size();
        *out_.room() -= text.size();
        return;
    }
    char *in = text.data();
    size_t left = text.size();
    if (core_.convert(&in, &left, out_.pos(), out_.room()) == CONVERT_FAILED)
        throw run_error(name_ + ": conversion failed: " + strerror(errno));
}

} // namespace

std::unique_ptr<route> make_direct_route(const settings &s, output_buffer &out, non_id_tally &tally, bool to_iso)
{
    return std::make_unique<direct_route>(s, out, tally, to_iso);
}

} // namespace icvconv
