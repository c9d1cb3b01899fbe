// SPDX-License-Identifier: MIT
// Fuzzes the ISO-2022-KR reader through the engine, in the composition
// ISO-2022-KR -> UCS-4LE: a flags word, input bytes, input and output room
// split at random, control requests, resets and flushes between the calls.
//
// Beyond the sanitizers' checks: a split run whose caller leaves the flags
// and the stream alone writes exactly the bytes of one call and one flush
// over the same input and ends with the same error.
#include <algorithm>
#include <iterator>

#include "fuzz_support.h"

using namespace fuzz;

namespace {

constexpr size_t MAX_ADVANCE = 32;
// Up to room for a few hex strings, which take 96 bytes per input byte.
constexpr size_t MAX_ROOM = 400;
// The most that one input byte can write: a hex string (6 UCS-4 values per
// byte) over the longest raw-byte record, 7 bytes.
constexpr size_t MAX_OUT_PER_BYTE = 6 * 4 * 7;

size_t ample_room(size_t len) { return (len + 1) * MAX_OUT_PER_BYTE; }

constexpr uint8_t SHIFT_BYTES[] = {0x1B, 0x24, 0x29, 0x43, 0x0E, 0x0F};

bool is_shift_byte(uint8_t b)
{
    return std::find(std::begin(SHIFT_BYTES), std::end(SHIFT_BYTES), b) != std::end(SHIFT_BYTES);
}

constexpr stream_shape ISO2022KR_SOURCE{ample_room, plain_call_end};

// Designation and shift bytes are consumed with the character after them,
// or alone when a call's input ends after them.  So where one call stops in
// front of them, a split run may have consumed them already.
bool only_shifts_between(const bytes &text, size_t from, size_t to)
{
    return from <= to && std::all_of(text.begin() + from, text.begin() + to, is_shift_byte);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider fdp(data, size);
    const uint32_t flags = fdp.ConsumeIntegral<uint32_t>();
    const std::vector<step> plan = consume_plan(fdp, MAX_ADVANCE, MAX_ROOM);
    const bytes text = fdp.ConsumeRemainingBytes<uint8_t>();

    const run split = split_run(ISO2022KR_SOURCE, flags, text, plan);
    if (split.comparable) {
        const run whole = one_call(ISO2022KR_SOURCE, flags, text);
        FUZZ_CHECK(split.end.err == whole.end.err);
        FUZZ_CHECK(only_shifts_between(text, whole.end.pos, split.end.pos));
        FUZZ_CHECK(split.out == whole.out);
    }
    return 0;
}
