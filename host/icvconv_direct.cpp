// SPDX-License-Identifier: MIT
// The direct route: the core converts between UTF-8 and ISO-2022-KR in one
// step, straight into the output buffer, so that hex strings spell the
// bytes of the user's file.  A large file goes in blocks on several
// threads, each block converted by a route of its own from a guessed start
// state; a block whose guess was wrong, or whose messages need positions,
// is converted again in its turn, so the result is that of one thread.
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <system_error>
#include <vector>

#include "icvconv_blocks.h"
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
const char INCOMPLETE[] = "incomplete character or shift sequence at end of input, ";
// The output a worker buffers before it goes into the block's string.
constexpr size_t BLOCK_OUTPUT_SIZE = 64 * 1024;
constexpr unsigned char SO = 0x0E, SI = 0x0F;
constexpr char DESIGNATION[] = "\x1b$)C";
constexpr size_t DESIGNATION_LEN = sizeof DESIGNATION - 1;

// Reading ISO-2022-KR: the length of the run of SO, SI and designations
// that ends [data, data + len).  The core keeps such a run with an
// incomplete character after it in one call, but passes it when it ends a
// call's input: a stretch of input that is not the file's last waits with
// it for what follows, so that a file ending inside a character is
// reported with the run before it, wherever the reads, blocks or calls
// end (for runs shorter than a read).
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

    // On a worker: converts the block from the packed state `start` into
    // out_, which is attached to the block's output, without ending it.
    void convert_block(block &b, uint64_t start);

private:
    void convert_file() override;
    void end_output() override { flush_stage(core_, out_); }

    bool convert_in_blocks();
    void take_block(const block &b, std::string &carry);
    void redo_block(block &b, std::string &carry);
    uint64_t line_end_state() const;
    size_t convert_chunk(size_t len, bool last);
    size_t convert_range(char *data, size_t len, bool last);
    size_t next_piece(const char *in, size_t left);
    void drop_declined(char *&in, size_t &left);
    void count_chars(const char *in, const char *in_end, const char *out, const char *out_end);
    void find_non_identical(const char *in, const char *end, position p);
    [[noreturn]] void fail_at(char *in, size_t left);
    void tail(const char *bytes, size_t len);
    position here(const char *in) const { return {chunk_start_.byte + static_cast<uint64_t>(in - range_), chars_}; }

    const bool to_iso_;
    stage core_;
    std::unique_ptr<non_id_finder> finder_; // UTF-8 input only
    const size_t out_per_byte_;
    // Illegal input that a policy passes comes before a character whose
    // position is named: only then does the count need each character.
    const bool exact_chars_;
    bool translit_missing_ = false;
    uint64_t chars_ = 0;          // characters before the position in the file
    const char *range_ = nullptr; // the input being converted, which starts at chunk_start_
};

// A worker's route, with the output buffer and the tally it converts into.
struct block_worker {
    block_worker(const settings &s, bool to_iso) : out(BLOCK_OUTPUT_SIZE), route(s, out, tally, to_iso) {}
    output_buffer out;
    non_id_tally tally;
    direct_route route;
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
    return std::string("converting with the conversion core from ") + (to_iso_ ? UTF8_NAME : ISO2022KR_NAME) + " to " +
           (to_iso_ ? ISO2022KR_NAME : UTF8_NAME);
}

void direct_route::convert_file()
{
    if (splits_ && convert_in_blocks())
        return;
    size_t carry = 0; // bytes of an incomplete character kept from the last chunk
    for (;;) {
        if (carry == chunk_.size())
            fail("character too long at ", position{chunk_start_.byte, chars_});
        const size_t n = read_some(chunk_.data() + carry, chunk_.size() - carry);
        if (n == 0)
            break;
        carry = convert_chunk(carry + n, false);
    }
    if (carry > 0)
        carry = convert_chunk(carry, true);
    if (carry > 0)
        tail(chunk_.data(), carry);
    flush_stage(core_, out_);
}

// The file in blocks on s_.jobs workers, taken in order: a block converted
// from the state the one before ended in goes out as it is, any other is
// converted again here.  False when no worker could be started.
bool direct_route::convert_in_blocks()
{
    std::vector<std::unique_ptr<block_worker>> workers;
    for (unsigned i = 0; i < s_.jobs; ++i)
        workers.push_back(std::make_unique<block_worker>(s_, to_iso_));
    // The first block starts from the initial state, the others from the
    // state that the last block written ended in, or at first the state a
    // line of Korean text ends in.
    uint64_t initial = 0;
    core_.save_state(initial);
    std::atomic<uint64_t> guess{line_end_state()};
    std::unique_ptr<block_pipeline> blocks;
    try {
        blocks = std::make_unique<block_pipeline>(
            s_.block_size, s_.jobs, [this](char *buf, size_t room) { return read_some(buf, room); },
            [&](unsigned w, block &b) {
                workers[w]->route.convert_block(b, b.offset == 0 ? initial : guess.load(std::memory_order_relaxed));
            });
    } catch (const std::system_error &) {
        return false;
    }
    std::string carry; // bytes of an incomplete character at the end of the last block
    while (block *b = blocks->next()) {
        const block_result &r = b->result;
        uint64_t state = 0;
        const bool reported = r.found_unconvertible && outcome_.unconvertible.empty();
        if (r.usable && !reported && carry.empty() && core_.save_state(state) && state == r.start)
            take_block(*b, carry);
        else
            redo_block(*b, carry);
        if (core_.save_state(state))
            guess.store(state, std::memory_order_relaxed);
        if (!b->read_error.empty())
            throw input_error(b->read_error);
    }
    blocks.reset();
    if (!carry.empty())
        carry.erase(0, carry.size() - convert_range(carry.data(), carry.size(), true));
    if (!carry.empty())
        tail(carry.data(), carry.size());
    flush_stage(core_, out_);
    return true;
}

// A block converted from the right state: its output, counts and end
// state become the file's.
void direct_route::take_block(const block &b, std::string &carry)
{
    const block_result &r = b.result;
    out_.write(r.output);
    tally_ += r.tally;
    chars_ += r.chars;
    chunk_start_.byte = b.offset + b.len - r.carry;
    if (!core_.restore_state(r.end))
        throw run_error(std::string("conversion failed: ") + strerror(EINVAL));
    carry.assign(b.bytes.data() + b.len - r.carry, r.carry);
}

// The block converted here, after what the last one left, from the state
// that one ended in, as one thread converts it.
void direct_route::redo_block(block &b, std::string &carry)
{
    std::vector<char> joined;
    char *data = b.bytes.data();
    size_t len = b.len;
    if (!carry.empty()) {
        joined.assign(carry.begin(), carry.end());
        joined.insert(joined.end(), data, data + len);
        data = joined.data();
        len = joined.size();
    }
    chunk_start_.byte = b.offset - carry.size();
    const size_t left = convert_range(data, len, false);
    carry.assign(data + len - left, left);
}

void direct_route::convert_block(block &b, uint64_t start)
{
    block_result &r = b.result;
    r.output.clear();
    out_.discard();
    out_.attach(r.output);
    r.start = start;
    r.usable = false;
    r.carry = 0;
    tally_ = non_id_tally{};
    outcome_ = file_outcome{};
    chars_ = 0;
    chunk_start_ = position{b.offset, 0};
    try {
        if (core_.restore_state(start)) {
            r.carry = convert_range(b.bytes.data(), b.len, false);
            out_.drain();
            r.usable = core_.save_state(r.end);
        }
    } catch (const run_error &) {
        // Converted again in its turn, with the error's position.
    }
    r.found_unconvertible = !outcome_.unconvertible.empty();
    r.chars = chars_;
    r.tally = tally_;
}

// The state that a line of Korean text leaves the core in: for the writer,
// designated and SI; for the reader, its initial state.
uint64_t direct_route::line_end_state() const
{
    stage probe = core_.fresh();
    std::string line = to_iso_ ? "\xea\xb0\x80\n" : "\x1b$)C\x0e\x30\x21\x0f\n";
    char buf[64];
    char *in = line.data(), *out = buf;
    size_t left = line.size(), room = sizeof buf;
    probe.convert(&in, &left, &out, &room);
    uint64_t state = 0;
    probe.save_state(state);
    return state;
}

// Converts chunk_[0..len) straight into the output; returns the length of
// an incomplete tail, which is moved to the chunk's start.
size_t direct_route::convert_chunk(size_t len, bool last)
{
    const size_t left = convert_range(chunk_.data(), len, last);
    memmove(chunk_.data(), chunk_.data() + len - left, left);
    return left;
}

// Converts [data, data + len), which starts at chunk_start_, straight into
// the output; returns the length of an incomplete tail, left in place,
// with the shifts before it unless the input is the file's last.
size_t direct_route::convert_range(char *data, size_t len, bool last)
{
    // A run filling half the chunk goes on, so that a read has room.
    const size_t held = to_iso_ || last ? 0 : std::min(trailing_shifts(data, len), chunk_.size() / 2);
    range_ = data;
    char *in = data;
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
    chunk_start_.byte += static_cast<uint64_t>(in - data);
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
    return finder_->before_declined(in, piece);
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
        const utf8_unit u = next_utf8_unit(reinterpret_cast<const unsigned char *>(p), static_cast<size_t>(in_end - p));
        // A start of a sequence that the converted input ends inside was
        // taken as illegal: the byte after it does not continue it.
        if (u.length == 0)
            break;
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
void direct_route::tail(const char *bytes, size_t len)
{
    std::string text;
    const position p{chunk_start_.byte, chars_};
    switch (illegal_policy_) {
    case icv::illegal_policy::fail:
        fail(INCOMPLETE, p);
    case icv::illegal_policy::drop:
        if (s_.cut_tail_fails)
            fail(INCOMPLETE, p);
        return;
    case icv::illegal_policy::substitute:
        text.push_back('?');
        break;
    case icv::illegal_policy::hex:
        for (size_t i = 0; i < len; ++i)
            text += hex_string(ILLEGAL_HEX_PREFIX, static_cast<unsigned char>(bytes[i]));
        break;
    }
    if (!to_iso_) {
        // ASCII is the same in UTF-8.
        out_.write(text);
        return;
    }
    out_.make_room(OUT_SLACK + text.size() * out_per_byte_);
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
