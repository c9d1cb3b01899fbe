// SPDX-License-Identifier: MIT
#include "icvconv_non_id.h"

#include <string.h>

#include <algorithm>

namespace icvconv {

namespace {

// Room for what one probe call writes: a replacement of up to 42
// characters, each a pair at most, with its shifts and the designation.
constexpr size_t PROBE_ROOM = 192;
// Room for any(): three bytes per source byte at most, and the designation.
constexpr size_t SCAN_OUT_PER_BYTE = 3, SCAN_SLACK = 16;
// The source bytes looked at before each call for characters that
// transliteration declines.
constexpr size_t DECLINED_WINDOW = 4096;

} // namespace

non_id_tally &non_id_tally::operator+=(const non_id_tally &o)
{
    transliterated += o.transliterated;
    dropped += o.dropped;
    question += o.question;
    hex += o.hex;
    return *this;
}

void non_id_rule::count(non_id_tally &t, bool transliterated) const
{
    switch (policy) {
    case icv::non_id_policy::drop:
        ++t.dropped;
        break;
    case icv::non_id_policy::hex:
        ++t.hex;
        break;
    case icv::non_id_policy::question:
        ++t.question;
        break;
    case icv::non_id_policy::translit:
        if (transliterated)
            ++t.transliterated;
        else if (drop_declined)
            ++t.dropped;
        else
            ++t.question;
        break;
    }
}

// The plain probe drops illegal input, so that any() looks past it.
non_id_finder::non_id_finder(const char *source, bool translit)
    : utf8_(strcmp(source, UTF8_NAME) == 0), plain_(stage::core(source, ISO2022KR_NAME, ICVHOST_ILLEGAL_DROP))
{
    if (translit)
        translit_ = std::make_unique<stage>(stage::core(source, ISO2022KR_NAME, ICVHOST_NON_ID_TRANSLIT));
}

bool non_id_finder::lacks(const char *unit, size_t length)
{
    char buf[PROBE_ROOM];
    char *in = const_cast<char *>(unit), *out = buf;
    size_t left = length, room = sizeof buf;
    const size_t ret = plain_.convert(&in, &left, &out, &room);
    return ret != CONVERT_FAILED && ret > 0;
}

// Transliteration declines a character when the module writes the
// default "?" for it.
bool non_id_finder::transliterates(const char *unit, size_t length)
{
    char buf[PROBE_ROOM];
    char *in = const_cast<char *>(unit), *out = buf;
    size_t left = length, room = sizeof buf;
    translit_->convert(&in, &left, &out, &room);
    translit_->convert(nullptr, nullptr, &out, &room);
    translit_->reset();
    return !(out - buf == 1 && buf[0] == '?');
}

size_t non_id_finder::before_declined(const char *in, size_t len)
{
    size_t piece = std::min(len, DECLINED_WINDOW);
    if (!any(in, in + piece))
        return piece;
    each(in, in + piece, [&piece](const found &f) {
        if (!f.transliterated)
            piece = f.offset;
        return f.transliterated;
    });
    return piece;
}

bool non_id_finder::any(const char *in, const char *end)
{
    const size_t len = static_cast<size_t>(end - in);
    scratch_.resize(std::max(scratch_.size(), len * SCAN_OUT_PER_BYTE + SCAN_SLACK));
    char *pos = const_cast<char *>(in), *out = scratch_.data();
    size_t left = len, room = scratch_.size();
    plain_.convert(&pos, &left, &out, &room);
    const bool found = plain_.non_identical_bytes() > 0;
    plain_.reset();
    return found;
}

} // namespace icvconv
