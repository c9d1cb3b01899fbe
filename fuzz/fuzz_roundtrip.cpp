// SPDX-License-Identifier: MIT
// Round trip over the repertoire: text of ASCII (without SO, SI and ESC),
// KS X 1001 characters and the user-defined rows is written as ISO-2022-KR
// with input and output split at random and flushes in between, then read
// back, split at random again.  Every writer call converts identically, the
// output is 7-bit, and reading it gives the text back.
#include "fuzz_support.h"
#include "ksx1001.h"

using namespace fuzz;

namespace {

constexpr uint32_t SO = 0x0E;
constexpr uint32_t SI = 0x0F;
constexpr uint32_t ESC = 0x1B;
constexpr uint32_t ASCII_END = 0x80;
constexpr uint32_t USER_AREA_FIRST = 0xF700;
constexpr uint32_t USER_AREA_END = 0xF7BC;
// Cells 90..94 of row 41, which the five added syllables share: reading the
// code gives the syllable back.
constexpr uint32_t SHARED_CELLS_FIRST = 0xF759;
constexpr uint32_t SHARED_CELLS_LAST = 0xF75D;

constexpr size_t MAX_WRITE_ADVANCE = 64;
constexpr size_t MAX_WRITE_ROOM = 40;
constexpr size_t MAX_READ_ADVANCE = 32;
constexpr size_t MAX_READ_ROOM = 48;
constexpr uint8_t FLUSH_ONE_IN = 8; // a flush after about one writer call in 8

struct repertoire {
    std::vector<uint32_t> ascii;
    std::vector<uint32_t> wide; // KS X 1001 and the user-defined rows

    repertoire()
    {
        for (uint32_t c = 0; c < ASCII_END; ++c)
            if (c != SO && c != SI && c != ESC)
                ascii.push_back(c);
        for (const ksx1001_row &row : euc2uni_tbl)
            wide.push_back(row.value);
        for (uint32_t c = USER_AREA_FIRST; c < USER_AREA_END; ++c)
            if (c < SHARED_CELLS_FIRST || c > SHARED_CELLS_LAST)
                wide.push_back(c);
    }

    // Two fuzz bytes per character; the top bit chooses ASCII or wide.
    bytes text_of(const bytes &raw) const
    {
        std::vector<uint32_t> cps;
        for (size_t i = 0; i + 1 < raw.size(); i += 2) {
            const uint32_t v = raw[i] | uint32_t(raw[i + 1]) << 8;
            const std::vector<uint32_t> &set = (v & 0x8000) ? ascii : wide;
            cps.push_back(set[(v & 0x7FFF) % set.size()]);
        }
        bytes text;
        for (uint32_t c : cps)
            for (int b = 0; b < 4; ++b)
                text.push_back(static_cast<uint8_t>(c >> (8 * b)));
        return text;
    }
};

// Runs a plan of calls on cd over the whole input, every call converting
// identically; then the rest, and a flush.
bytes convert_all(void *cd, const bytes &in, const std::vector<step> &plan, bool flushes)
{
    bytes out;
    size_t pos = 0;
    for (const step &s : plan) {
        const size_t end = plain_call_end(cd, in, pos, s.advance);
        const call_result c = convert(cd, in.data() + pos, end - pos, s.room, out);
        FUZZ_CHECK(c.ret == 0 || c.err == E2BIG || (c.err == EINVAL && end < in.size()));
        pos += c.consumed;
        if (flushes && s.action % FLUSH_ONE_IN == 0)
            flush_fully(cd, s.room, out);
    }
    bool retried = false;
    const stream_end e = convert_rest(cd, in, pos, 1, out, &retried);
    FUZZ_CHECK(e.err == 0 && e.pos == in.size());
    flush_fully(cd, 0, out);
    _icv_close(cd);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const repertoire rep;
    FuzzedDataProvider fdp(data, size);
    const std::vector<step> write_plan = consume_plan(fdp, MAX_WRITE_ADVANCE, MAX_WRITE_ROOM);
    const std::vector<step> read_plan = consume_plan(fdp, MAX_READ_ADVANCE, MAX_READ_ROOM);
    const bytes text = rep.text_of(fdp.ConsumeRemainingBytes<uint8_t>());

    void *writer = _icv_open();
    FUZZ_CHECK(writer != OPEN_FAILED);
    const bytes encoded = convert_all(writer, text, write_plan, true);
    for (uint8_t b : encoded)
        FUZZ_CHECK(b < ASCII_END);

    void *reader = icv_open_pair(&iso2022kr_desc, &ucs4le_desc);
    FUZZ_CHECK(reader != OPEN_FAILED);
    const bytes decoded = convert_all(reader, encoded, read_plan, false);
    FUZZ_CHECK(decoded == text);
    return 0;
}
