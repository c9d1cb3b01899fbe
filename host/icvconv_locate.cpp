// SPDX-License-Identifier: MIT
// Where in the input a UCS-4LE value of the pivot came from: the stretch
// before it is decoded again by a fresh decoder, since only the decoder
// knows how bytes make characters.
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "icvconv_pivot.h"

namespace icvconv {

namespace {

constexpr size_t REPLAY_SIZE = 64 * 1024; // UCS-4LE bytes decoded at a time

} // namespace

// The input position of the character that the decoder wrote as the
// UCS-4LE value with index `value` in the file.  A file that can be read
// again is read from its start, so a decoder that keeps state between
// characters comes to the same state.  Other input is decoded again from
// the current batch's start, in each state that the core's reader can be
// in there (SI or SO in effect) until the values match those in the
// pivot; a library decoder is taken to start the batch in its initial
// state.
position pivot_route::locate(uint64_t value)
{
    if (seekable_ && batch_start_.byte > 0)
        return locate_from_file_start(value);
    if (value < values_before_batch_)
        return batch_start_;
    static const std::string SHIFT_STATES[] = {"", "\x0e"};
    const size_t states = decoder_.is_core() ? std::size(SHIFT_STATES) : 1;
    position found = batch_start_;
    for (size_t i = 0; i < states; ++i) {
        bool matches = false;
        const position p = locate_in_batch(value - values_before_batch_, SHIFT_STATES[i], matches);
        if (i == 0)
            found = p;
        if (matches)
            return p;
    }
    return found;
}

// Decodes the batch again, after `prefix`, up to its value `wanted`;
// `matches` tells whether the values came out as in the pivot.
position pivot_route::locate_in_batch(uint64_t wanted, const std::string &prefix, bool &matches)
{
    decoder_stage replay = decoder_.fresh();
    std::vector<char> out(REPLAY_SIZE);
    matches = true;
    if (!prefix.empty()) {
        std::string bytes = prefix;
        decode_progress pr{bytes.data(), bytes.size(), out.data(), out.size()};
        replay.decode(pr);
        matches = pr.left == 0 && pr.values == 0;
    }
    const uint64_t batch_values = values_ - values_before_batch_;
    const char *expected = pivot_.data() + pivot_used_ - batch_values * UCS4_SIZE;
    decode_progress r{const_cast<char *>(batch_in_), batch_len_, nullptr, 0};
    while (wanted > 0) {
        r.out = out.data();
        r.room = static_cast<size_t>(std::min<uint64_t>(wanted * UCS4_SIZE, out.size()));
        const uint64_t before = r.values;
        const decode_stop stop = replay.decode(r);
        const uint64_t n = std::min(wanted, r.values - before);
        if (r.values > batch_values || memcmp(out.data(), expected + before * UCS4_SIZE, n * UCS4_SIZE) != 0)
            matches = false;
        wanted -= n;
        if (stop != decode_stop::pivot_full && wanted > 0) {
            matches = false;
            break;
        }
    }
    const position p{batch_start_.byte + static_cast<uint64_t>(r.in - batch_in_), batch_start_.chars + r.chars};
    return replay.skip_to_character(r.in, r.left, p);
}

position pivot_route::locate_from_file_start(uint64_t value)
{
    decoder_stage replay = decoder_.fresh();
    std::vector<char> out(REPLAY_SIZE);
    std::vector<char> buf(chunk_.size());
    uint64_t wanted = value;
    position start; // of buf[0]
    size_t carry = 0;
    for (;;) {
        const ssize_t n = pread(fd_, buf.data() + carry, buf.size() - carry, static_cast<off_t>(start.byte + carry));
        if (n <= 0)
            return start;
        decode_progress r{buf.data(), carry + static_cast<size_t>(n), nullptr, 0};
        decode_stop stop = decode_stop::pivot_full;
        while (wanted > 0 && r.left > 0 && stop == decode_stop::pivot_full) {
            r.out = out.data();
            r.room = static_cast<size_t>(std::min<uint64_t>(wanted * UCS4_SIZE, out.size()));
            const uint64_t before = r.values;
            stop = replay.decode(r);
            wanted -= std::min(wanted, r.values - before);
        }
        const position p{start.byte + static_cast<uint64_t>(r.in - buf.data()), start.chars + r.chars};
        if (wanted == 0 || stop == decode_stop::illegal)
            return replay.skip_to_character(r.in, r.left, p);
        memmove(buf.data(), r.in, r.left);
        carry = r.left;
        start = p;
    }
}

} // namespace icvconv
