// SPDX-License-Identifier: MIT
// Fuzzes the UTF-8 reader through the engine, in the composition UTF-8 ->
// ISO-2022-KR: a flags word, input bytes, input and output room split at
// random (so calls end inside characters), control requests, resets and
// flushes between the calls.
//
// Beyond the sanitizers' checks: a split run whose caller leaves the flags
// and the stream alone writes exactly the bytes of one call and one flush
// over the same input and ends at the same place with the same error; and
// for well-formed input the engine on ucs4le_desc writes the same output for
// the same characters, except that its hex strings spell UCS-4LE bytes.
#include <string>

#include "fuzz_support.h"
#include "utf8.h"

using namespace fuzz;

namespace {

constexpr size_t MAX_ADVANCE = 48;
constexpr size_t MAX_ROOM = 60;
// The most that one input byte can write: a hex string of it, after SI.
constexpr size_t MAX_OUT_PER_BYTE = 8;
constexpr size_t UCS4_BYTES = 4;

size_t ample_room(size_t len) { return (len + 1) * MAX_OUT_PER_BYTE; }

constexpr stream_shape UTF8_SOURCE{ample_room, plain_call_end};

// The characters of the input as the reader reads them, as UCS-4LE bytes;
// false when it holds anything but well-formed UTF-8.
bool as_ucs4le(const bytes &text, bytes &ucs4)
{
    conv_state st{};
    size_t pos = 0;
    while (pos < text.size()) {
        uint32_t inc = NO_CHAR;
        const int n = read_utf8_char(&st, text.data() + pos, text.size() - pos, &inc);
        if (n <= 0 || st._errno != 0)
            return false;
        const uint32_t v = inc == NO_CHAR ? 0xFEFF : inc;
        for (size_t i = 0; i < UCS4_BYTES; ++i)
            ucs4.push_back(static_cast<uint8_t>(v >> (8 * i)));
        pos += static_cast<size_t>(n);
    }
    return true;
}

bool hex_group_at(const bytes &out, size_t p, const char *prefix)
{
    const auto hex = [](uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
    return p + 6 <= out.size() && std::equal(prefix, prefix + 4, out.begin() + p) && hex(out[p + 4]) && hex(out[p + 5]);
}

// The output with each run of hex strings of one kind replaced by the
// characters it spells, from UTF-8 or from UCS-4LE bytes.
std::string characters_spelled(const bytes &out, bool utf8)
{
    std::string result;
    for (size_t i = 0; i < out.size();) {
        const char *prefix = hex_group_at(out, i, "NI--") ? "NI--" : hex_group_at(out, i, "IL--") ? "IL--" : nullptr;
        if (prefix == nullptr) {
            result.push_back(static_cast<char>(out[i++]));
            continue;
        }
        bytes spelled;
        for (; hex_group_at(out, i, prefix); i += 6)
            spelled.push_back(static_cast<uint8_t>(std::stoi(std::string(out.begin() + i + 4, out.begin() + i + 6),
                                                             nullptr, 16)));
        result += std::string("<") + prefix;
        for (size_t k = 0; k < spelled.size();) {
            uint32_t v = 0;
            size_t n = UCS4_BYTES;
            if (utf8) {
                const uint8_t lead = spelled[k];
                n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
                v = n == 1 ? lead : lead & (0x7Fu >> n);
                for (size_t j = 1; j < n && k + j < spelled.size(); ++j)
                    v = v << 6 | (spelled[k + j] & 0x3Fu);
            } else {
                for (size_t j = 0; j < UCS4_BYTES && k + j < spelled.size(); ++j)
                    v |= uint32_t{spelled[k + j]} << (8 * j);
            }
            result += std::to_string(v) + " ";
            k += n;
        }
        result += ">";
    }
    return result;
}

// One call with room to spare and a flush, on an engine state over
// ucs4le_desc and iso2022kr_desc.
run ucs4_one_call(uint32_t flags, const bytes &ucs4)
{
    run r;
    conv_state *st = static_cast<conv_state *>(std::calloc(1, sizeof(conv_state)));
    FUZZ_CHECK(st != nullptr);
    st->from_enc = &ucs4le_desc;
    st->to_enc = &iso2022kr_desc;
    st->conv_flags = flags;
    FUZZ_CHECK(_generic_iconv_open(st) == 1);
    const heap_area input(ucs4.size());
    std::copy(ucs4.begin(), ucs4.end(), input.begin());
    bytes room(ample_room(ucs4.size()));
    char *in = input.begin();
    size_t in_left = ucs4.size();
    char *out = reinterpret_cast<char *>(room.data());
    size_t out_left = room.size();
    errno = 0;
    const size_t ret = _generic_iconv(st, &in, &in_left, &out, &out_left);
    r.end.err = ret == FAILED ? errno : 0;
    FUZZ_CHECK(_generic_iconv(st, nullptr, nullptr, &out, &out_left) == 0);
    r.out.assign(room.data(), reinterpret_cast<uint8_t *>(out));
    _generic_iconv_close(st);
    std::free(st);
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider fdp(data, size);
    const uint32_t flags = fdp.ConsumeIntegral<uint32_t>();
    const std::vector<step> plan = consume_plan(fdp, MAX_ADVANCE, MAX_ROOM);
    const bytes text = fdp.ConsumeRemainingBytes<uint8_t>();

    const run whole = one_call(UTF8_SOURCE, flags, text);
    const run split = split_run(UTF8_SOURCE, flags, text, plan);
    if (split.comparable) {
        FUZZ_CHECK(split.end == whole.end);
        FUZZ_CHECK(split.out == whole.out);
    }

    // Literal hex-string text in the input could not be told from the
    // strings the engine writes.
    bytes ucs4;
    const bool literal_hex = (flags & CONV_HEX_BITS) && std::find(text.begin(), text.end(), '-') != text.end();
    if (literal_hex || !as_ucs4le(text, ucs4))
        return 0;
    const run ref = ucs4_one_call(flags, ucs4);
    FUZZ_CHECK(whole.end.err == ref.end.err);
    if (flags & CONV_HEX_BITS)
        FUZZ_CHECK(characters_spelled(whole.out, true) == characters_spelled(ref.out, false));
    else
        FUZZ_CHECK(whole.out == ref.out);
    return 0;
}
