#include "icvconv_stages.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <iterator>
#include <utility>

namespace icvconv {

namespace {

constexpr size_t CHUNK_SIZE = READ_SIZE;  // room for a read and what is carried from the last
constexpr size_t PIVOT_SIZE = 64 * 1024;  // UCS-4LE bytes between the stages
constexpr size_t OUTPUT_SIZE = 256 * 1024; // output bytes written at a time
constexpr size_t UCS4_SIZE = 4;
const size_t CONVERT_FAILED = static_cast<size_t>(-1);

const char PIVOT_NAME[] = "UCS-4LE";
const char ISO2022KR_NAME[] = "ISO2022-KR";
const char UTF8_NAME[] = "UTF-8";
const char INCOMPLETE[] = "incomplete character or shift sequence at end of input, ";
const char NON_ID_PREFIX[] = "NI--";
const char ILLEGAL_PREFIX[] = "IL--";

// What a module writes at most for one character, beyond a few bytes of
// designation and shift: a pair with its shift, or "?" with SI.
constexpr size_t PLAIN_OUT_PER_CHAR = 3;
// The same under a hex or transliteration policy: replacement texts of up
// to 42 characters, each a pair at most, with shifts.
constexpr size_t REPLACED_OUT_PER_CHAR = 128;
// What the C library writes at most for one character, or for one with a
// transliteration.
constexpr size_t LIBRARY_OUT_PER_CHAR = 16;
// Under -c with //TRANSLIT: the source bytes looked at before each call,
// for characters that transliteration declines.
constexpr size_t DECLINED_WINDOW = 4096;
// What a direct module writes at most for one input byte: an ASCII
// character with SI before it, a pair in UTF-8 from its two bytes.
constexpr size_t DIRECT_OUT_PER_BYTE = 2;
// UTF-8: the bytes that continue a sequence, and the bits each carries.
constexpr unsigned char UTF8_ASCII_LIMIT = 0x80;
constexpr unsigned char CONTINUATION_FIRST = 0x80;
constexpr unsigned char CONTINUATION_LAST = 0xBF;
constexpr unsigned char CONTINUATION_MASK = 0xC0;
constexpr unsigned char CONTINUATION_PAYLOAD = 0x3F;
constexpr unsigned CONTINUATION_BITS = 6;
// Designation, shifts and the hex-string characters a module may hold back.
constexpr size_t OUT_SLACK = 64;

std::string errno_text(int e) { return strerror(e); }

// The bytes in [p, end) that start no continuation (10xxxxxx), sixteen at
// a time where SSE2 is at hand: each continuation byte adds 1 to its lane,
// and the lanes are summed before one can overflow.
uint64_t utf8_starts(const char *p, const char *end)
{
    uint64_t n = 0;
#ifdef __SSE2__
    constexpr size_t BLOCK = 16;
    constexpr size_t LANE_LIMIT = 255;
    const __m128i mask = _mm_set1_epi8(static_cast<char>(CONTINUATION_MASK));
    const __m128i first = _mm_set1_epi8(static_cast<char>(CONTINUATION_FIRST));
    while (static_cast<size_t>(end - p) >= BLOCK) {
        __m128i lanes = _mm_setzero_si128();
        size_t blocks = std::min(static_cast<size_t>(end - p) / BLOCK, LANE_LIMIT);
        n += blocks * BLOCK;
        for (; blocks > 0; --blocks, p += BLOCK) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(_mm_and_si128(v, mask), first));
        }
        const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
        n -= static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    }
#endif
    for (; p < end; ++p)
        n += (static_cast<unsigned char>(*p) & CONTINUATION_MASK) != CONTINUATION_FIRST;
    return n;
}

// "NI--XX" / "IL--XX" spelling of one byte, as in the module's output.
std::string hex_string(const char *prefix, unsigned char byte)
{
    static const char DIGITS[] = "0123456789ABCDEF";
    return std::string(prefix) + DIGITS[byte >> 4] + DIGITS[byte & 0x0F];
}

// ASCII text as UCS-4LE bytes.
std::string ucs4le_of(const std::string &ascii)
{
    std::string s;
    for (char c : ascii)
        s.append({c, '\0', '\0', '\0'});
    return s;
}

uint32_t ucs4le_value(const char *p)
{
    uint32_t v = 0;
    for (size_t i = 0; i < UCS4_SIZE; ++i)
        v |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return v;
}

} // namespace

// ---------------------------------------------------------------- stage

stage stage::library(const std::string &to, const std::string &from, const std::string &user_name)
{
    iconv_t cd = iconv_open(to.c_str(), from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        const int e = errno;
        throw run_error("encoding '" + user_name + "' is not supported by the C library's iconv: " + errno_text(e));
    }
    stage s;
    s.cd_ = cd;
    s.to_ = to;
    s.from_ = from;
    s.user_name_ = user_name;
    return s;
}

stage stage::module(const char *from, const char *to, uint32_t flags)
{
    icvhost_error err;
    icvhost *h = icvhost_open(from, to, flags, &err);
    if (h == nullptr)
        throw run_error(err.message);
    stage s;
    s.module_ = h;
    s.to_ = to;
    s.from_ = from;
    s.flags_ = flags;
    return s;
}

stage::stage(stage &&other) noexcept
    : cd_(std::exchange(other.cd_, reinterpret_cast<iconv_t>(-1))), module_(std::exchange(other.module_, nullptr)),
      to_(std::move(other.to_)), from_(std::move(other.from_)), user_name_(std::move(other.user_name_)),
      flags_(other.flags_)
{
}

stage &stage::operator=(stage &&other) noexcept
{
    std::swap(cd_, other.cd_);
    std::swap(module_, other.module_);
    std::swap(to_, other.to_);
    std::swap(from_, other.from_);
    std::swap(user_name_, other.user_name_);
    std::swap(flags_, other.flags_);
    return *this;
}

stage::~stage()
{
    if (module_ != nullptr)
        icvhost_close(module_);
    if (cd_ != reinterpret_cast<iconv_t>(-1))
        iconv_close(cd_);
}

stage stage::fresh() const
{
    return module_ != nullptr ? module(from_.c_str(), to_.c_str(), flags_) : library(to_, from_, user_name_);
}

size_t stage::convert(char **in, size_t *inleft, char **out, size_t *outleft)
{
    if (module_ != nullptr)
        return icvhost_convert(module_, in, inleft, out, outleft);
    return iconv(cd_, in, inleft, out, outleft);
}

std::string at(const position &p)
{
    return "byte offset " + std::to_string(p.byte) + ", character offset " + std::to_string(p.chars);
}

position skip_to_character(stage &s, char *in, size_t left, position p)
{
    // Growing windows of input: a window that the stage consumes without
    // output holds designations or shifts only, and is passed.
    for (size_t width = 1; width <= left; ++width) {
        char value[UCS4_SIZE];
        char *pos = in, *out = value;
        size_t window = width, room = sizeof value;
        const size_t ret = s.convert(&pos, &window, &out, &room);
        const int e = errno;
        const size_t consumed = static_cast<size_t>(pos - in);
        if (out != value || (ret == CONVERT_FAILED && e != EINVAL))
            break;
        if (consumed > 0) {
            in = pos;
            left -= consumed;
            p.byte += consumed;
            width = 0;
        }
    }
    return p;
}

// ---------------------------------------------------------------- UTF-8

utf8_unit next_utf8_unit(const unsigned char *p, size_t n)
{
    const unsigned char lead = p[0];
    if (lead < UTF8_ASCII_LIMIT)
        return {1, true, lead};
    // The length a lead byte names, and the range of the second byte that
    // keeps out overlong forms, surrogates and values above U+10FFFF.
    size_t length = 0;
    unsigned char second_first = CONTINUATION_FIRST, second_last = CONTINUATION_LAST;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4;
    if (lead == 0xE0)
        second_first = 0xA0;
    else if (lead == 0xED)
        second_last = 0x9F;
    else if (lead == 0xF0)
        second_first = 0x90;
    else if (lead == 0xF4)
        second_last = 0x8F;
    if (length == 0)
        return {1, false, 0};
    uint32_t v = lead & (0x7Fu >> length);
    for (size_t i = 1; i < length; ++i) {
        if (i == n)
            return {0, false, 0};
        const unsigned char b = p[i];
        if (b < (i == 1 ? second_first : CONTINUATION_FIRST) || b > (i == 1 ? second_last : CONTINUATION_LAST))
            return {i, false, 0};
        v = v << CONTINUATION_BITS | (b & CONTINUATION_PAYLOAD);
    }
    return {length, true, v};
}

// ---------------------------------------------------------------- without counterpart

non_id_tally &non_id_tally::operator+=(const non_id_tally &o)
{
    transliterated += o.transliterated;
    dropped += o.dropped;
    question += o.question;
    hex += o.hex;
    return *this;
}

namespace {

// Counts one character without counterpart as the policy treats it.
void count_non_id(non_id_tally &t, icv::non_id_policy policy, bool transliterated, bool drop_declined)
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

} // namespace

non_id_finder::non_id_finder(const char *source, bool translit)
    : utf8_(strcmp(source, UTF8_NAME) == 0), plain_(stage::module(source, ISO2022KR_NAME, ICVHOST_ILLEGAL_DROP))
{
    if (translit)
        translit_ = std::make_unique<stage>(stage::module(source, ISO2022KR_NAME, ICVHOST_NON_ID_TRANSLIT));
}

bool non_id_finder::lacks(const char *unit, size_t length)
{
    char buf[16];
    char *in = const_cast<char *>(unit), *out = buf;
    size_t left = length, room = sizeof buf;
    const size_t ret = plain_.convert(&in, &left, &out, &room);
    return ret != CONVERT_FAILED && ret > 0;
}

// Transliteration declines a character when the module writes the
// default "?" for it.
bool non_id_finder::transliterates(const char *unit, size_t length)
{
    char buf[REPLACED_OUT_PER_CHAR + OUT_SLACK];
    char *in = const_cast<char *>(unit), *out = buf;
    size_t left = length, room = sizeof buf;
    translit_->convert(&in, &left, &out, &room);
    translit_->convert(nullptr, nullptr, &out, &room);
    translit_->reset();
    return !(out - buf == 1 && buf[0] == '?');
}

template <class F> void non_id_finder::each(const char *in, const char *end, F &&f)
{
    uint64_t chars = 0;
    for (const char *p = in; p < end;) {
        const size_t n = static_cast<size_t>(end - p);
        utf8_unit u;
        if (utf8_)
            u = next_utf8_unit(reinterpret_cast<const unsigned char *>(p), n);
        else if (n >= UCS4_SIZE)
            u = utf8_unit{UCS4_SIZE, true, ucs4le_value(p)};
        if (u.length == 0)
            break;
        if (u.character && lacks(p, u.length)) {
            const bool t = translit_ != nullptr && transliterates(p, u.length);
            if (!f(found{static_cast<size_t>(p - in), chars, u.value, u.length, t}))
                break;
        }
        chars += u.character;
        p += u.length;
    }
    plain_.reset();
}

bool non_id_finder::any(const char *in, const char *end)
{
    if (scratch_.empty())
        scratch_.resize(DECLINED_WINDOW * PLAIN_OUT_PER_CHAR + OUT_SLACK);
    char *pos = const_cast<char *>(in), *out = scratch_.data();
    size_t left = static_cast<size_t>(end - in), room = scratch_.size();
    plain_.convert(&pos, &left, &out, &room);
    const bool found = plain_.non_identical_bytes() > 0;
    plain_.reset();
    return found;
}

// ---------------------------------------------------------------- decoder

// Puts the replacement of one rejected input byte into the pivot; false
// when it does not fit.
bool decoder_stage::replace_illegal_byte(decode_run &r)
{
    const auto byte = static_cast<unsigned char>(*r.in);
    std::string text;
    if (policy_ == icv::illegal_policy::substitute)
        text = ucs4le_of("?");
    else if (policy_ == icv::illegal_policy::hex)
        text = ucs4le_of(hex_string(ILLEGAL_PREFIX, byte));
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

decode_stop decoder_stage::decode(decode_run &r)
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
            if (policy_ == icv::illegal_policy::fail || stage_.is_module())
                return decode_stop::illegal;
            if (!replace_illegal_byte(r))
                return decode_stop::pivot_full;
            break;
        default:
            throw run_error("conversion failed: " + errno_text(e));
        }
    }
    return decode_stop::input_used;
}

bool decoder_stage::finish(char **out, size_t *room)
{
    return stage_.convert(nullptr, nullptr, out, room) != CONVERT_FAILED;
}

position decoder_stage::skip_to_character(char *in, size_t left, position p)
{
    return icvconv::skip_to_character(stage_, in, left, p);
}

// ---------------------------------------------------------------- encoder

// Writes what ends the stage's output in the initial state.
static void flush_stage(stage &s, encoder_stage::sink &out)
{
    while (s.convert(nullptr, nullptr, out.pos(), out.room()) == CONVERT_FAILED) {
        if (errno != E2BIG || out.empty())
            throw run_error("cannot end the output: " + errno_text(errno));
        out.drain();
    }
}

encoder_stage::sink::sink() : buf_(OUTPUT_SIZE), pos_(buf_.data()), room_(buf_.size())
{
}

void encoder_stage::sink::drain()
{
    try {
        file_->write_all(buf_.data(), static_cast<size_t>(pos_ - buf_.data()));
    } catch (const output_error &e) {
        throw run_error(e.what());
    }
    pos_ = buf_.data();
    room_ = buf_.size();
}

encoder_stage::encoder_stage(stage s, icv::non_id_policy policy, bool hex_or_translit, bool drop_declined)
    : stage_(std::move(s)), policy_(policy), drop_declined_(drop_declined),
      out_per_char_(hex_or_translit ? REPLACED_OUT_PER_CHAR : stage_.is_module() ? PLAIN_OUT_PER_CHAR : LIBRARY_OUT_PER_CHAR)
{
    if (stage_.is_module())
        finder_ = std::make_unique<non_id_finder>(PIVOT_NAME, policy == icv::non_id_policy::translit);
}

// Writes the replacement of a character that the library cannot encode;
// false when the replacement cannot be encoded either.
bool encoder_stage::replace_non_identical(const char *ucs4, sink &out)
{
    std::string text;
    switch (policy_) {
    case icv::non_id_policy::drop:
        return true;
    case icv::non_id_policy::hex:
        for (size_t i = 0; i < UCS4_SIZE; ++i)
            text += hex_string(NON_ID_PREFIX, static_cast<unsigned char>(ucs4[i]));
        break;
    case icv::non_id_policy::question:
    case icv::non_id_policy::translit:
        if (drop_declined_)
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

// The characters without counterpart that one module call converted,
// [from, to) of the pivot: counted by what became of them, the first one
// located when asked.  Under the plain policies the module's count says how
// many; otherwise, or to locate one, they are found one by one.
void encoder_stage::tally_module_call(const char *pivot, const char *from, const char *to, bool locate_non_id,
                                      result &res)
{
    const uint64_t count = stage_.non_identical_bytes() / UCS4_SIZE;
    if (count == 0)
        return;
    const bool locate = locate_non_id && res.first_non_id == NONE;
    if (policy_ != icv::non_id_policy::translit && !locate) {
        for (uint64_t i = 0; i < count; ++i)
            count_non_id(res.non_id, policy_, false, drop_declined_);
        return;
    }
    finder_->each(from, to, [&](const non_id_finder::found &f) {
        if (locate && res.first_non_id == NONE)
            res.first_non_id = static_cast<size_t>(from - pivot) + f.offset;
        count_non_id(res.non_id, policy_, f.transliterated, drop_declined_);
        return true;
    });
}

encoder_stage::result encoder_stage::encode(const char *pivot, size_t len, sink &out, bool locate_non_id)
{
    result res;
    char *in = const_cast<char *>(pivot);
    size_t left = len;
    while (left > 0) {
        // Room for all the piece can become, so that the call does not
        // stop for room in the middle of it.
        if (*out.room() < OUT_SLACK + out_per_char_ * 64)
            out.drain();
        size_t piece = std::min(left, (*out.room() - OUT_SLACK) / out_per_char_ * UCS4_SIZE);
        if (drop_declined_ && stage_.is_module()) {
            piece = std::min(piece, DECLINED_WINDOW);
            if (finder_->any(in, in + piece)) {
                size_t declined = NONE;
                finder_->each(in, in + piece, [&](const non_id_finder::found &f) {
                    if (!f.transliterated)
                        declined = f.offset;
                    return f.transliterated;
                });
                if (declined == 0) {
                    ++res.non_id.dropped;
                    in += UCS4_SIZE;
                    left -= UCS4_SIZE;
                    continue;
                }
                if (declined != NONE)
                    piece = declined;
            }
        }
        char *piece_start = in;
        size_t piece_left = piece;
        const size_t ret = stage_.convert(&in, &piece_left, out.pos(), out.room());
        const int e = errno;
        left -= piece - piece_left;
        if (stage_.is_module())
            tally_module_call(pivot, piece_start, in, locate_non_id, res);
        else if (ret != CONVERT_FAILED)
            for (size_t i = 0; i < ret; ++i)
                count_non_id(res.non_id, policy_, policy_ == icv::non_id_policy::translit, drop_declined_);
        if (ret != CONVERT_FAILED)
            continue;
        if (e == E2BIG && !out.empty()) {
            out.drain();
        } else if (e == EINVAL) {
            break;
        } else if (e == EILSEQ && !stage_.is_module()) {
            // The library cannot encode the character: its replacement,
            // "?" when no policy was chosen.
            if (locate_non_id && res.first_non_id == NONE)
                res.first_non_id = static_cast<size_t>(in - pivot);
            if (!replace_non_identical(in, out)) {
                res.rejected = static_cast<size_t>(in - pivot);
                break;
            }
            count_non_id(res.non_id, policy_, false, drop_declined_);
            in += UCS4_SIZE;
            left -= UCS4_SIZE;
        } else if (e == EILSEQ) {
            res.rejected = static_cast<size_t>(in - pivot);
            break;
        } else {
            throw run_error("conversion failed: " + errno_text(e));
        }
    }
    res.consumed = static_cast<size_t>(in - pivot);
    return res;
}

void encoder_stage::flush(sink &out) { flush_stage(stage_, out); }

// ---------------------------------------------------------------- converter

converter::converter(const settings &s)
    : illegal_policy_(icv::illegal_policy_of(s.flags)), drop_declined_(s.drop_declined),
      cut_tail_fails_(s.cut_tail_fails), read_size_(std::clamp<size_t>(s.read_size, 1, CHUNK_SIZE)),
      non_id_policy_(icv::non_id_policy_of(s.flags)), locate_non_id_(!s.non_id_chosen), pivot_(PIVOT_SIZE),
      chunk_(CHUNK_SIZE)
{
    const char *from = icvhost_canonical_name(s.from.c_str());
    const char *to = icvhost_canonical_name(s.to.c_str());
    const bool from_ours = from != nullptr && strcmp(from, ISO2022KR_NAME) == 0;
    const bool to_ours = to != nullptr && strcmp(to, ISO2022KR_NAME) == 0;
    if (!from_ours && !to_ours)
        throw run_error("cannot convert from " + s.from + " to " + s.to +
                        ": one side of the conversion must be ISO-2022-KR");
    const bool replaces = (s.flags & (ICVHOST_NON_ID_HEX | ICVHOST_ILLEGAL_HEX | ICVHOST_NON_ID_TRANSLIT)) != 0;
    const char *other = from_ours ? to : from;
    if (other != nullptr && strcmp(other, UTF8_NAME) == 0) {
        route_ = from_ours ? route::iso_to_utf8 : route::utf8_to_iso;
        direct_ = std::make_unique<stage>(stage::module(from, to, s.flags));
        route_text_ = std::string("converting with the module ") + from + "%" + to;
        direct_out_per_byte_ = replaces ? REPLACED_OUT_PER_CHAR : DIRECT_OUT_PER_BYTE;
        // Illegal input that a policy passes comes before a character whose
        // position is named: only then does the count need each character.
        exact_chars_ = route_ == route::utf8_to_iso && illegal_policy_ != icv::illegal_policy::fail && locate_non_id_;
        translit_missing_ = route_ == route::utf8_to_iso && non_id_policy_ == icv::non_id_policy::translit &&
                            !direct_->translit_available();
        if (route_ == route::utf8_to_iso)
            finder_ = std::make_unique<non_id_finder>(UTF8_NAME, non_id_policy_ == icv::non_id_policy::translit);
        return;
    }
    if (from_ours)
        decoder_ = std::make_unique<decoder_stage>(stage::module(ISO2022KR_NAME, PIVOT_NAME, s.flags),
                                                   illegal_policy_);
    else
        decoder_ = std::make_unique<decoder_stage>(stage::library(PIVOT_NAME, from ? from : s.from, s.from),
                                                   illegal_policy_);
    if (to_ours) {
        encoder_ = std::make_unique<encoder_stage>(stage::module(PIVOT_NAME, ISO2022KR_NAME, s.flags),
                                                   non_id_policy_, replaces, drop_declined_);
        translit_missing_ = non_id_policy_ == icv::non_id_policy::translit && !encoder_->translit_available();
        route_text_ = "converting with the C library's iconv from " + s.from + " to UCS-4LE, then the module "
                      "UCS-4LE%ISO2022-KR";
    } else {
        const std::string target = non_id_policy_ == icv::non_id_policy::translit ? s.to + "//TRANSLIT" : s.to;
        encoder_ = std::make_unique<encoder_stage>(stage::library(target, PIVOT_NAME, s.to), non_id_policy_,
                                                   replaces, drop_declined_);
        route_text_ = "converting with the module ISO2022-KR%UCS-4LE, then the C library's iconv from UCS-4LE to " +
                      s.to;
    }
}

file_outcome converter::run(int fd, const std::string &name)
{
    name_ = name;
    fd_ = fd;
    struct stat sb;
    seekable_ = fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && lseek(fd, 0, SEEK_CUR) == 0;
    outcome_ = file_outcome{};
    values_ = 0;
    chars_ = 0;
    if (!first_file_)
        start_afresh();
    first_file_ = false;
    try {
        if (route_ == route::pivot) {
            convert_all(fd);
            finish();
        } else {
            convert_direct(fd);
            finish_direct();
        }
    } catch (const run_error &) {
        close_output();
        throw;
    } catch (const input_error &) {
        close_output();
        throw;
    }
    return outcome_;
}

// Every input file starts with stages just opened: nothing that one file
// left in a descriptor, such as the reader's record of raw bytes, reaches
// the next.
void converter::start_afresh()
{
    if (route_ == route::pivot) {
        decoder_->renew();
        encoder_->renew();
        pivot_used_ = 0;
    } else {
        direct_->renew();
    }
}

void converter::fail(const std::string &what, const position &p) { throw run_error(name_ + ": " + what + at(p)); }

size_t converter::read_some(int fd, char *buf, size_t size)
{
    for (;;) {
        const ssize_t n = read(fd, buf, size);
        if (n >= 0)
            return static_cast<size_t>(n);
        if (errno != EINTR)
            throw input_error(name_ + ": read error: " + errno_text(errno));
    }
}

void converter::convert_all(int fd)
{
    size_t carry = 0; // bytes of an incomplete character kept from the last chunk
    chunk_start_ = position{};
    for (;;) {
        if (carry == chunk_.size())
            fail("character too long at ", chunk_start_);
        const size_t n = read_some(fd, chunk_.data() + carry, std::min(read_size_, chunk_.size() - carry));
        if (n == 0)
            break;
        carry = convert_chunk(carry + n);
    }
    if (carry > 0)
        fail(INCOMPLETE, chunk_start_);
}

// Converts chunk_[0..len); returns the length of an incomplete tail, which
// is moved to the chunk's start.
size_t converter::convert_chunk(size_t len)
{
    decode_run r{chunk_.data(), len, nullptr, 0};
    for (;;) {
        batch_in_ = r.in;
        batch_start_ = here(r);
        values_before_batch_ = values_;
        r.out = pivot_.data() + pivot_used_;
        r.room = pivot_.size() - pivot_used_;
        const uint64_t values_before = r.values;
        const decode_stop stop = decoder_->decode(r);
        values_ += r.values - values_before;
        pivot_used_ = static_cast<size_t>(r.out - pivot_.data());
        batch_len_ = static_cast<size_t>(r.in - batch_in_);
        encode_batch();
        if (stop == decode_stop::illegal)
            fail("illegal input sequence at ", decoder_->skip_to_character(r.in, r.left, here(r)));
        if (stop == decode_stop::input_used || stop == decode_stop::incomplete)
            break;
    }
    chunk_start_ = here(r);
    memmove(chunk_.data(), r.in, r.left);
    return r.left;
}

position converter::here(const decode_run &r) const
{
    return position{chunk_start_.byte + static_cast<uint64_t>(r.in - chunk_.data()), chunk_start_.chars + r.chars};
}

std::string converter::code_point_at(size_t offset) const
{
    if (offset + UCS4_SIZE > pivot_used_)
        return "";
    char buf[24];
    snprintf(buf, sizeof buf, "U+%04X ", static_cast<unsigned>(ucs4le_value(pivot_.data() + offset)));
    return buf;
}

void converter::encode_batch()
{
    const encoder_stage::result res =
        encoder_->encode(pivot_.data(), pivot_used_, sink_, locate_non_id_ && outcome_.unconvertible.empty());
    non_id_ += res.non_id;
    auto value_index = [this](size_t offset) { return values_ - (pivot_used_ - offset) / UCS4_SIZE; };
    if (res.first_non_id != encoder_stage::NONE)
        outcome_.unconvertible =
            "cannot convert " + code_point_at(res.first_non_id) + "at " + at(locate(value_index(res.first_non_id)));
    if (res.rejected != encoder_stage::NONE) {
        const std::string what = "cannot convert " + code_point_at(res.rejected) + "at ";
        fail(what, locate(value_index(res.rejected)));
    }
    memmove(pivot_.data(), pivot_.data() + res.consumed, pivot_used_ - res.consumed);
    pivot_used_ -= res.consumed;
}

// The input position of the character that the decoder wrote as the
// UCS-4LE value with index `value` in the file: the stretch before it is
// decoded again by a fresh decoder.  A file that can be read again is read
// from its start, so a decoder that keeps state between characters comes
// to the same state.  Other input is decoded again from the current
// batch's start, in each state that a module's reader can be in there (SI
// or SO in effect) until the values match those in the pivot; a library
// decoder is taken to start the batch in its initial state.
position converter::locate(uint64_t value)
{
    if (seekable_ && batch_start_.byte > 0)
        return locate_from_file_start(value);
    if (value < values_before_batch_)
        return batch_start_;
    static const std::string SHIFT_STATES[] = {"", "\x0e"};
    const size_t states = decoder_->is_module() ? std::size(SHIFT_STATES) : 1;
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
position converter::locate_in_batch(uint64_t wanted, const std::string &prefix, bool &matches)
{
    decoder_stage replay = decoder_->fresh();
    std::vector<char> out(PIVOT_SIZE);
    matches = true;
    if (!prefix.empty()) {
        std::string bytes = prefix;
        decode_run pr{bytes.data(), bytes.size(), out.data(), out.size()};
        replay.decode(pr);
        matches = pr.left == 0 && pr.values == 0;
    }
    const uint64_t batch_values = values_ - values_before_batch_;
    const char *expected = pivot_.data() + pivot_used_ - batch_values * UCS4_SIZE;
    decode_run r{const_cast<char *>(batch_in_), batch_len_, nullptr, 0};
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

position converter::locate_from_file_start(uint64_t value)
{
    decoder_stage replay = decoder_->fresh();
    std::vector<char> out(PIVOT_SIZE);
    std::vector<char> buf(CHUNK_SIZE);
    uint64_t wanted = value;
    position start; // of buf[0]
    size_t carry = 0;
    for (;;) {
        const ssize_t n = pread(fd_, buf.data() + carry, buf.size() - carry, static_cast<off_t>(start.byte + carry));
        if (n <= 0)
            return start;
        decode_run r{buf.data(), carry + static_cast<size_t>(n), nullptr, 0};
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

// End of input: what the decoder still holds, then the encoder's shift
// back to the initial state.
void converter::finish()
{
    const position end = chunk_start_;
    for (;;) {
        char *out = pivot_.data() + pivot_used_;
        size_t room = pivot_.size() - pivot_used_;
        const bool ok = decoder_->finish(&out, &room);
        const int e = errno;
        const size_t n = static_cast<size_t>(out - (pivot_.data() + pivot_used_));
        values_ += n / UCS4_SIZE;
        pivot_used_ += n;
        if (!ok && e != E2BIG)
            throw run_error(name_ + ": conversion failed: " + errno_text(e));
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
    encoder_->flush(sink_);
}

// After a failure: the text converted so far goes out, ending in the
// initial shift state.
void converter::close_output()
{
    try {
        if (route_ == route::pivot)
            encoder_->flush(sink_);
        else
            flush_stage(*direct_, sink_);
        sink_.drain();
    } catch (const run_error &) {
    }
}


// ---------------------------------------------------------------- direct

void converter::convert_direct(int fd)
{
    size_t carry = 0; // bytes of an incomplete character kept from the last chunk
    chunk_start_ = position{};
    for (;;) {
        if (carry == chunk_.size())
            fail("character too long at ", direct_here(chunk_.data()));
        const size_t n = read_some(fd, chunk_.data() + carry, std::min(read_size_, chunk_.size() - carry));
        if (n == 0)
            break;
        carry = direct_chunk(carry + n);
    }
    if (carry > 0)
        direct_tail(carry);
}

// Converts chunk_[0..len) straight into the output; returns the length of
// an incomplete tail, which is moved to the chunk's start.
size_t converter::direct_chunk(size_t len)
{
    char *in = chunk_.data();
    size_t left = len;
    while (left > 0) {
        if (*sink_.room() < OUT_SLACK + direct_out_per_byte_ * 64)
            sink_.drain();
        const size_t piece = direct_piece(in, left);
        char *piece_in = in;
        const char *piece_out = *sink_.pos();
        size_t piece_left = piece;
        const size_t ret = piece == 0 ? 0 : direct_->convert(&in, &piece_left, sink_.pos(), sink_.room());
        const int e = errno;
        const position before = direct_here(piece_in);
        if (piece == 0) {
            // A character that transliteration declines, dropped.
            const utf8_unit u =
                next_utf8_unit(reinterpret_cast<const unsigned char *>(in), left);
            ++non_id_.dropped;
            ++chars_;
            in += u.length;
            left -= u.length;
            continue;
        }
        left -= piece - piece_left;
        count_direct(piece_in, in, piece_out, *sink_.pos());
        // Whatever the call returned, what it converted is counted.
        if (route_ == route::utf8_to_iso && direct_->non_identical_bytes() > 0)
            find_non_identical(piece_in, in, before);
        if (ret != CONVERT_FAILED)
            continue;
        if (e == E2BIG && !sink_.empty())
            sink_.drain();
        else if (e == EINVAL && piece_left < left)
            continue; // the piece ended inside a character
        else if (e == EINVAL)
            break;
        else if (e == EILSEQ)
            fail_direct(in, left);
        else
            throw run_error("conversion failed: " + errno_text(e));
    }
    chunk_start_.byte += static_cast<uint64_t>(in - chunk_.data());
    memmove(chunk_.data(), in, left);
    return left;
}

// How much of [in, in + left) the next call takes: what fits the output
// room in full.  Under -c with //TRANSLIT it stops before a character that
// transliteration declines; 0 when `in` is one.
size_t converter::direct_piece(const char *in, size_t left)
{
    size_t piece = std::min(left, (*sink_.room() - OUT_SLACK) / direct_out_per_byte_);
    if (!drop_declined_ || route_ != route::utf8_to_iso)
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

// Characters converted: those of the UTF-8 input, or those written as
// UTF-8.  Bytes that start no UTF-8 sequence are counted; they miscount
// only illegal input, which stops the run or is counted one by one.
void converter::count_direct(const char *in, const char *in_end, const char *out, const char *out_end)
{
    auto starts = [](const char *p, const char *end) { return utf8_starts(p, end); };
    if (route_ == route::iso_to_utf8) {
        chars_ += starts(out, out_end);
        return;
    }
    if (!exact_chars_) {
        chars_ += starts(in, in_end);
        return;
    }
    for (const char *p = in; p < in_end;) {
        const utf8_unit u =
            next_utf8_unit(reinterpret_cast<const unsigned char *>(p), static_cast<size_t>(in_end - p));
        chars_ += u.character;
        p += u.length;
    }
}

// The characters without counterpart among the UTF-8 input [in, end),
// which starts at p: counted by what became of them, the first one named
// when no policy was chosen.
void converter::find_non_identical(const char *in, const char *end, position p)
{
    finder_->each(in, end, [&](const non_id_finder::found &f) {
        count_non_id(non_id_, non_id_policy_, f.transliterated, drop_declined_);
        if (locate_non_id_ && outcome_.unconvertible.empty()) {
            char cp[16];
            snprintf(cp, sizeof cp, "U+%04X ", static_cast<unsigned>(f.value));
            const position at_char{p.byte + f.offset, p.chars + f.chars_before};
            outcome_.unconvertible = std::string("cannot convert ") + cp + "at " + at(at_char);
        }
        return true;
    });
}

// The module refused the input at `in`: illegal input, or a character it
// does not take.
void converter::fail_direct(char *in, size_t left)
{
    const position p = direct_here(in);
    if (route_ == route::iso_to_utf8)
        fail("illegal input sequence at ", skip_to_character(*direct_, in, left, p));
    const utf8_unit u = next_utf8_unit(reinterpret_cast<const unsigned char *>(in), left);
    if (!u.character)
        fail("illegal input sequence at ", p);
    char cp[16];
    snprintf(cp, sizeof cp, "U+%04X ", static_cast<unsigned>(u.value));
    fail(std::string("cannot convert ") + cp + "at ", p);
}

// The input ended inside a character: the bytes of it are illegal input,
// failing the run, dropped, one "?" or a hex string for each byte, so that
// restoring the hex strings gives the file back.
void converter::direct_tail(size_t len)
{
    std::string text;
    switch (illegal_policy_) {
    case icv::illegal_policy::fail:
        fail(INCOMPLETE, direct_here(chunk_.data()));
    case icv::illegal_policy::drop:
        if (cut_tail_fails_)
            fail(INCOMPLETE, direct_here(chunk_.data()));
        return;
    case icv::illegal_policy::substitute:
        text = "?";
        break;
    case icv::illegal_policy::hex:
        for (size_t i = 0; i < len; ++i)
            text += hex_string(ILLEGAL_PREFIX, static_cast<unsigned char>(chunk_[i]));
        break;
    }
    if (*sink_.room() < OUT_SLACK + text.size() * direct_out_per_byte_)
        sink_.drain();
    if (route_ == route::iso_to_utf8) {
        // ASCII is the same in UTF-8.
        memcpy(*sink_.pos(), text.data(), text.size());
        *sink_.pos() += text.size();
        *sink_.room() -= text.size();
        return;
    }
    char *in = text.data();
    size_t left = text.size();
    if (direct_->convert(&in, &left, sink_.pos(), sink_.room()) == CONVERT_FAILED)
        throw run_error(name_ + ": conversion failed: " + errno_text(errno));
}

// End of input: the module's output back in the initial state.
void converter::finish_direct() { flush_stage(*direct_, sink_); }

} // namespace icvconv
