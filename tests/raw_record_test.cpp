// SPDX-License-Identifier: MIT
// ISO-2022-KR read with the hex policies: the raw-byte record that spells
// out an illegal sequence must not depend on where calls end, neither on
// output room (a character retried after E2BIG) nor on input cut inside a
// hex-string candidate.
#include <errno.h>

#include <gtest/gtest.h>

#include "descriptor.h"
#include "module.h"

namespace {

struct Result {
    std::string out;
    size_t in_left = 0;
    int err = 0;
};

// Converts text in pieces: cut splits the input once, room is the output
// space of every call.  A call that fails with E2BIG is repeated with fresh
// room; one that fails with EINVAL (a character cut) gets the rest of the
// input.
Result convert(uint32_t flags, const std::string &text, size_t cut, size_t room)
{
    Descriptor d(reverse_module(), flags);
    Result r;
    size_t pos = 0;
    size_t pending = std::min(cut, text.size());
    size_t rest = text.size() - pending;
    for (int guard = 0; guard < 1000; ++guard) {
        const CallResult call = d.convert(std::string_view(text).substr(pos, pending), room);
        r.out += call.out;
        pos += pending - call.in_left;
        pending = call.in_left;
        const int err = call.err;
        if (err != 0 && err != E2BIG && !(err == EINVAL && rest > 0)) {
            r.err = err;
            break;
        }
        if (pending == 0 && rest == 0)
            break;
        if (pending == 0 || err == EINVAL) {
            pending += rest;
            rest = 0;
        }
    }
    r.in_left = pending + rest;
    r.out += d.flush(64).out;
    return r;
}

TEST(RawRecord, HexStringsDoNotDependOnWhereCallsEnd)
{
    const std::string texts[] = {
        "\x1B$)CIL\x80",
        "\x0E\x70\x0E\x30\x21\x0F\x41",
        "\x1B$)C\x0E\x30\x0F\x41\x80",
        "\x1B$)CNI--4\x0E\x30\x21\x0F\xFF",
        // 40 characters fill most of the room, so the hex string is retried.
        std::string(40, 'a') + "\x0E\x30\x21\x70\x0E\x0F\x41",
        // Shift and designation bytes inside a hex string, read alone where a call ends.
        "IL--4\x0F"
        "1",
        "IL--4\x1B$)C1",
        "IL--\x0E\x0F"
        "41",
        // A held candidate value, then shift bytes, then an illegal byte.
        "I\x0E\x01",
        "\x0FI\x1B$)C\x0E\x01",
        "IL--4\x0E\x80",
    };
    const uint32_t flags[] = {
        CONV_ILLEGAL_HEX,
        CONV_ILLEGAL_HEX | CONV_ILLEGAL_UNHEX,
        CONV_ILLEGAL_HEX | CONV_NON_ID_DROP,
        CONV_HEX_BITS | CONV_UNHEX_BITS,
    };
    for (const std::string &text : texts)
        for (uint32_t f : flags) {
            SCOPED_TRACE(testing::Message()
                         << "flags 0x" << std::hex << f << " text of " << std::dec << text.size() << " bytes");
            const Result whole = convert(f, text, text.size(), 4096);
            for (size_t cut = 0; cut <= text.size(); ++cut) {
                const Result split = convert(f, text, cut, 4096);
                EXPECT_EQ(split.out, whole.out) << "cut at " << cut;
                EXPECT_EQ(split.err, whole.err) << "cut at " << cut;
            }
            // The longest hex string spells out a 7-byte record: 42 characters.
            for (size_t room = 168; room < 400; room += 4) {
                const Result tight = convert(f, text, text.size(), room);
                EXPECT_EQ(tight.out, whole.out) << "room " << room;
            }
        }
}

} // namespace
