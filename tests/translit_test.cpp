// SPDX-License-Identifier: MIT
// The transliteration module cjkv_translit.so.1, loaded from the build tree
// with dlopen: its replacements, their bounds, their fit to ISO-2022-KR, and
// its coverage next to glibc's EUC-KR//TRANSLIT.
#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <icvhost/translit_abi.h>

#include "guarded_buffer.h"
#include "module.h"
#include "oracles.h"

namespace {

using Values = std::vector<uint32_t>;

constexpr uint32_t HANGUL_FILLER = 0x3164;
constexpr size_t CAPACITY_BYTES = TRANSLIT_BUF_VALUES * sizeof(uint32_t);

// The module, and guarded buffers: the replacement buffer and the input
// value end where an inaccessible page begins, so a write past the capacity
// or a read past the one value faults.
class Translit {
public:
    static Translit &get()
    {
        static Translit t;
        return t;
    }

    // The replacement offered for the values, or nothing.
    std::optional<Values> offer(const Values &ucs4)
    {
        uint32_t *in = in_end_ - ucs4.size();
        std::copy(ucs4.begin(), ucs4.end(), in);
        uint64_t len = ~uint64_t{0};
        if (fn_(buf_, &len, in, ucs4.size() * sizeof(uint32_t)) == 0)
            return std::nullopt;
        EXPECT_EQ(len % sizeof(uint32_t), 0u) << std::hex << ucs4[0];
        EXPECT_LE(len, CAPACITY_BYTES) << std::hex << ucs4[0];
        return Values(buf_, buf_ + std::min<uint64_t>(len, CAPACITY_BYTES) / sizeof(uint32_t));
    }
    std::optional<Values> offer(uint32_t c) { return offer(Values{c}); }

    translit_func fn() const { return fn_; }

private:
    Translit()
    {
        handle_ = dlopen(ICV_TRANSLIT_MODULE, RTLD_LAZY | RTLD_LOCAL);
        if (handle_ == nullptr)
            throw std::runtime_error(std::string("dlopen: ") + dlerror());
        fn_ = reinterpret_cast<translit_func>(dlsym(handle_, "transliterate"));
        if (fn_ == nullptr)
            throw std::runtime_error("missing symbol transliterate");
    }
    ~Translit() { dlclose(handle_); }

    void *handle_ = nullptr;
    translit_func fn_ = nullptr;
    GuardedBuffer buf_area_{CAPACITY_BYTES};
    GuardedBuffer in_area_{2 * sizeof(uint32_t)};
    uint32_t *buf_ = reinterpret_cast<uint32_t *>(buf_area_.data());
    uint32_t *in_end_ = reinterpret_cast<uint32_t *>(in_area_.data()) + 2;
};

// Whether ISO-2022-KR writes the value as it is.
bool in_repertoire(uint32_t c)
{
    uint32_t inc = 0;
    return Module::get().iso2022kr->ucs4_to_inc(&inc, &c, sizeof c) == 4;
}

std::string hex(uint32_t c)
{
    char s[16];
    std::snprintf(s, sizeof s, "U+%04X", c);
    return s;
}

TEST(CjkvTranslit, TellingCases)
{
    const std::optional<Values> none;
    struct Case {
        uint32_t c;
        std::optional<Values> want;
        const char *what;
    } cases[] = {
        {0xB620, Values{HANGUL_FILLER, 0x3138, 0x3157, 0x3141}, "똠: filler, ㄸ ㅗ ㅁ"},
        {0xAC02, Values{HANGUL_FILLER, 0x3131, 0x314F, 0x3132}, "갂: filler, ㄱ ㅏ ㄲ"},
        {0xAEA0, Values{HANGUL_FILLER, 0x3132, 0x3152, HANGUL_FILLER}, "꺠: no final, filler"},
        {0xD7A3, Values{HANGUL_FILLER, 0x314E, 0x3163, 0x314E}, "힣, the last syllable"},
        {0xAC00, none, "가 is in KS X 1001"},
        {0xB894, none, "뢔 is written as it is"},
        {0x00E9, Values{'e'}, "é"},
        {0x00C9, Values{'E'}, "É"},
        {0x01D6, Values{'u'}, "ǖ, two marks"},
        {0x00C5, Values{0x212B}, "Å: the canonically equal Angstrom sign"},
        {0x0386, Values{0x0391}, "Greek Ά"},
        {0x0419, none, "Cyrillic Й is in KS X 1001"},
        {0x2014, Values{0x2015}, "em dash"},
        {0x2013, Values{'-'}, "en dash"},
        {0x2212, Values{'-'}, "minus sign"},
        {0x2011, Values{'-'}, "non-breaking hyphen"},
        {0x00A0, Values{' '}, "no-break space"},
        {0x2009, Values{' '}, "thin space"},
        {0x30FB, Values{0x00B7}, "katakana middle dot"},
        {0x201E, Values{0x201C}, "double low-9 quotation mark"},
        {0x2022, Values{0x00B7}, "bullet"},
        {0x00AB, Values{'<', '<'}, "«"},
        {0xFB01, Values{'f', 'i'}, "ligature fi"},
        {0xFF76, Values{0x30AB}, "halfwidth katakana ka"},
        {0xFFA1, Values{0x3131}, "halfwidth hangul kiyeok"},
        {0xFF65, Values{0x00B7}, "halfwidth katakana middle dot"},
        {0xFF01, none, "fullwidth ! is in KS X 1001"},
        {0x20A9, Values{0xFFE6}, "won sign: fullwidth won sign"},
        {0x00A2, Values{0xFFE0}, "cent sign: fullwidth cent sign"},
        {0xFE19, Values{0x2026}, "vertical ellipsis"},
        {0x2473, Values{'2', '0'}, "circled twenty"},
        {0x327E, Values{0xC6B0}, "circled 우"},
        {0x321D, Values{'(', 0xC624, 0xC804, ')'}, "parenthesised 오전"},
        {0x00B2, none, "superscript two is in KS X 1001"},
        {0x2075, Values{'5'}, "superscript five"},
        {0x2155, Values{'1', '/', '5'}, "one fifth"},
        {0x1100, Values{0x3131}, "conjoining initial kiyeok"},
        {0x11A8, Values{0x3131}, "conjoining final kiyeok"},
        {0xFA10, Values{0x585A}, "compatibility ideograph"},
        {0x2F00, Values{0x4E00}, "Kangxi radical one"},
        {0x1D400, Values{'A'}, "mathematical bold A"},
        {0x0301, Values{}, "combining acute: nothing"},
        {0x200B, Values{}, "zero width space: nothing"},
        {0x2209, Values{'!', 0x2208}, "∉ does not lose its negation"},
        {0x219A, none, "↚ neither"},
        {0x0338, none, "combining long solidus: = followed by it is ≠"},
        {0x20E0, none, "combining enclosing circle backslash: a prohibition"},
        {0x20DD, Values{}, "combining enclosing circle: nothing"},
        {0x3340, Values{0x30DD, 0x30F3, 0x30C9}, "square pondo: ポンド, voiced"},
        {0x3313, Values{0x30AE, 0x30EB, 0x30C0, 0x2015}, "square girudaa: ギルダ―"},
        {0x3300, Values{0x30A2, 0x30D1, 0x2015, 0x30C8}, "square apaato: アパ―ト, semi-voiced"},
        {0x0189, Values{'D'}, "African D, as glibc writes it"},
        {0x02A3, Values{'d', 'z'}, "dz digraph"},
        {0x20AB, Values{'D', 'o', 'n', 'g'}, "dong sign"},
        {0x0456, Values{'i'}, "Ukrainian і, as glibc writes it in the C locale"},
        {0x045B, Values{'t', 's', 'h'}, "Serbian ћ, from the C locale"},
        {0x04D8, Values{'A', '`'}, "schwa, from the C locale"},
        {0x05F3, Values{'\''}, "Hebrew geresh, from the C locale"},
        {0x1F600, none, "emoji"},
        {0x4E02, none, "ideograph outside KS X 1001"},
        {0x0041, none, "ASCII"},
        {0x001B, none, "ESC"},
        {0xF700, none, "user-defined area"},
        {0xD800, none, "surrogate"},
        {0x110000, none, "beyond Unicode"},
        {0xFFFFFFFF, none, "all bits"},
    };
    for (const Case &k : cases)
        EXPECT_EQ(Translit::get().offer(k.c), k.want) << hex(k.c) << " " << k.what;
}

TEST(CjkvTranslit, OffersOnlyForExactlyOneValue)
{
    Translit &t = Translit::get();
    ASSERT_TRUE(t.offer(0xE9).has_value());
    uint32_t buf[TRANSLIT_BUF_VALUES];
    uint64_t len = 0;
    const uint32_t two[] = {0xE9, 0xE9};
    for (uint64_t ucs4_len : {0, 1, 3, 5, 8})
        EXPECT_EQ(t.fn()(buf, &len, two, ucs4_len), 0) << ucs4_len;
    EXPECT_FALSE(t.offer(Values{0xE9, 0x41}).has_value());
}

// Every replacement, for every value, is written by ISO-2022-KR as it is,
// and only values that ISO-2022-KR lacks get one.
TEST(CjkvTranslit, EveryOfferLiesInTheRepertoire)
{
    Translit &t = Translit::get();
    size_t offers = 0;
    for (uint32_t c = 0; c <= 0x110000; ++c) {
        const std::optional<Values> r = t.offer(c);
        if (!r)
            continue;
        ++offers;
        ASSERT_FALSE(in_repertoire(c)) << hex(c);
        for (uint32_t v : *r)
            ASSERT_TRUE(in_repertoire(v) && v >= 0x20 && v != 0x7F) << hex(c) << " -> " << hex(v);
    }
    std::printf("values with a replacement: %zu\n", offers);
}

// A code point by its Unicode name, as ICU knows it.
uint32_t named(const std::string &name)
{
    UErrorCode err = U_ZERO_ERROR;
    const UChar32 c = u_charFromName(U_UNICODE_CHAR_NAME, name.c_str(), &err);
    return U_SUCCESS(err) ? static_cast<uint32_t>(c) : 0;
}

std::string name_of(uint32_t c)
{
    char buf[128];
    UErrorCode err = U_ZERO_ERROR;
    u_charName(static_cast<UChar32>(c), U_UNICODE_CHAR_NAME, buf, sizeof buf, &err);
    return U_SUCCESS(err) ? buf : "";
}

// The conjoining jamo of a compatibility jamo in one syllable position
// ("CHOSEONG", "JUNGSEONG", "JONGSEONG"), found by name.
uint32_t conjoining(uint32_t letter, const char *position)
{
    static std::map<std::pair<uint32_t, std::string>, uint32_t> known;
    const auto key = std::make_pair(letter, std::string(position));
    if (auto it = known.find(key); it != known.end())
        return it->second;
    const std::string prefix = "HANGUL LETTER ";
    const std::string name = name_of(letter);
    uint32_t jamo = 0;
    if (name.rfind(prefix, 0) == 0)
        jamo = named(std::string("HANGUL ") + position + " " + name.substr(prefix.size()));
    return known[key] = jamo;
}

// Read back through ICU: the jamo of every make-up sequence, joined by NFC,
// give the syllable again.
TEST(CjkvTranslit, MakeUpSequencesSpellTheSyllable)
{
    UErrorCode err = U_ZERO_ERROR;
    const UNormalizer2 *nfc = unorm2_getNFCInstance(&err);
    ASSERT_TRUE(U_SUCCESS(err));
    size_t spelled = 0;
    for (uint32_t c = 0xAC00; c <= 0xD7A3; ++c) {
        const std::optional<Values> r = Translit::get().offer(c);
        if (in_repertoire(c)) {
            EXPECT_FALSE(r.has_value()) << hex(c);
            continue;
        }
        ASSERT_TRUE(r.has_value()) << hex(c);
        ASSERT_EQ(r->size(), 4u) << hex(c);
        ASSERT_EQ((*r)[0], HANGUL_FILLER) << hex(c);
        std::vector<UChar> jamo = {static_cast<UChar>(conjoining((*r)[1], "CHOSEONG")),
                                   static_cast<UChar>(conjoining((*r)[2], "JUNGSEONG"))};
        if ((*r)[3] != HANGUL_FILLER)
            jamo.push_back(static_cast<UChar>(conjoining((*r)[3], "JONGSEONG")));
        UChar out[8];
        err = U_ZERO_ERROR;
        const int32_t n = unorm2_normalize(nfc, jamo.data(), static_cast<int32_t>(jamo.size()), out, 8, &err);
        ASSERT_TRUE(U_SUCCESS(err));
        ASSERT_EQ(n, 1) << hex(c);
        EXPECT_EQ(out[0], c) << hex(c);
        ++spelled;
    }
    std::printf("syllables spelled by make-up sequence: %zu\n", spelled);
}

// One value through the C library's iconv: its output, or nothing when the
// conversion fails.
std::optional<std::string> glibc_value(uint32_t c, const char *to)
{
    return glibc_try_convert(ucs4le({c}), "UCS-4LE", to);
}

// Of the BMP values that EUC-KR lacks, how many glibc's //TRANSLIT and how
// many this module replace.  glibc writes "?" for what it cannot
// transliterate, so a lone "?" counts as no replacement, on either side.
TEST(CjkvTranslit, CoversMoreThanGlibc)
{
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    size_t lacking = 0, by_glibc = 0, by_us = 0, written_as_is = 0;
    size_t syllables = 0, syllables_covered = 0;
    for (uint32_t c = 0; c <= 0xFFFF; ++c) {
        if ((c >= 0xD800 && c <= 0xDFFF) || glibc_value(c, "EUC-KR"))
            continue;
        ++lacking;
        const std::optional<std::string> theirs = glibc_value(c, "EUC-KR//TRANSLIT");
        by_glibc += theirs && *theirs != "?";
        const std::optional<Values> ours = Translit::get().offer(c);
        by_us += ours && *ours != Values{'?'};
        written_as_is += in_repertoire(c);
        if (c >= 0xAC00 && c <= 0xD7A3) {
            ++syllables;
            syllables_covered += ours || in_repertoire(c);
        }
    }
    std::printf("BMP values EUC-KR lacks: %zu\n"
                "  converted by glibc EUC-KR//TRANSLIT: %zu\n"
                "  given a replacement by cjkv_translit: %zu\n"
                "  written as they are by ISO-2022-KR: %zu\n"
                "  Hangul syllables among them: %zu, covered: %zu\n",
                lacking, by_glibc, by_us, written_as_is, syllables, syllables_covered);
    EXPECT_GT(by_us, by_glibc);
    EXPECT_EQ(syllables, 11172u - 2350u);
    EXPECT_EQ(syllables_covered, syllables);
}

// A run of values that glibc transliterates and this module leaves alone.
struct Declined {
    uint32_t first, last;
    const char *why;
};

// The locales whose transliteration glibc's EUC-KR//TRANSLIT uses: C.UTF-8
// its locale files, C its built-in table.
const struct {
    const char *locale;
    std::vector<Declined> declined;
} glibc_locales[] = {
    {"C.UTF-8",
     {
         // Written as nothing or without their stroke, which loses or
         // reverses what they say.
         {0x0334, 0x0338, "overlays: after = the long solidus makes ≠"},
         {0x20D2, 0x20D3, "vertical line overlays: ∣ with one is ∤"},
         {0x20D8, 0x20DA, "ring overlays"},
         {0x20E0, 0x20E0, "enclosing circle backslash: a prohibition"},
         {0x20E5, 0x20E6, "reverse solidus and double vertical stroke overlays"},
         {0x20EA, 0x20EB, "leftwards arrow and long double solidus overlays"},
         {0x219A, 0x219B, "arrows with stroke: glibc writes the plain arrow"},
     }},
    {"C",
     {
         {0x0375, 0x0375, "lower numeral sign (a thousand times) as #`"},
         {0x03F6, 0x03F6, "reversed lunate epsilon, a relation symbol, as the letter e"},
     }},
};

// Every BMP value that glibc's EUC-KR//TRANSLIT writes as something other
// than "?", in each of its locales, gets a replacement here too, or is
// written as it is.
TEST(CjkvTranslit, OffersWhatGlibcTransliterates)
{
    const std::string before = std::setlocale(LC_ALL, nullptr);
    for (const auto &l : glibc_locales) {
        SCOPED_TRACE(l.locale);
        ASSERT_NE(std::setlocale(LC_ALL, l.locale), nullptr);
        const auto is_declined = [&](uint32_t c) {
            return std::any_of(l.declined.begin(), l.declined.end(),
                               [c](const Declined &d) { return c >= d.first && c <= d.last; });
        };
        size_t by_glibc = 0, declined_count = 0;
        std::string missing;
        size_t missing_count = 0;
        for (uint32_t c = 0; c <= 0xFFFF; ++c) {
            if ((c >= 0xD800 && c <= 0xDFFF) || glibc_value(c, "EUC-KR"))
                continue;
            const std::optional<std::string> theirs = glibc_value(c, "EUC-KR//TRANSLIT");
            if (!theirs || *theirs == "?")
                continue;
            ++by_glibc;
            if (in_repertoire(c) || Translit::get().offer(c))
                continue;
            if (is_declined(c)) {
                ++declined_count;
                continue;
            }
            ++missing_count;
            missing.append(" ").append(hex(c));
        }
        std::printf("%s: transliterated by glibc: %zu, declined here on purpose: %zu, missing: %zu\n", l.locale,
                    by_glibc, declined_count, missing_count);
        EXPECT_EQ(missing_count, 0u) << "glibc transliterates, cjkv_translit does not:" << missing;
        size_t listed = 0;
        for (const Declined &d : l.declined)
            listed += d.last - d.first + 1;
        EXPECT_EQ(declined_count, listed) << "a declined value that glibc leaves alone or that we replace";
    }
    std::setlocale(LC_ALL, before.c_str());
}

// UCS-4LE -> ISO-2022-KR through the engine, with this module as its
// transliteration function and room for `room` bytes per call; the calls
// are repeated with fresh room until the input is used up and flushed.
std::string convert(const std::string &ucs4, size_t room)
{
    Module &m = Module::get();
    conv_state st{};
    st.from_enc = m.ucs4le;
    st.to_enc = m.iso2022kr;
    EXPECT_EQ(m.generic_open(&st), 1);
    st.translit_fn = Translit::get().fn();
    st.conv_flags = CONV_NON_ID_TRANSLIT;
    std::string in = ucs4, out;
    char *ip = in.data();
    size_t il = in.size();
    for (bool flushed = false; !flushed;) {
        std::string chunk(room, '\0');
        char *op = chunk.data();
        size_t ol = chunk.size();
        const size_t before = il;
        const size_t r = il ? m.generic_iconv(&st, &ip, &il, &op, &ol)
                            : m.generic_iconv(&st, nullptr, nullptr, &op, &ol);
        const int err = errno;
        out.append(chunk.data(), chunk.size() - ol);
        if (r == CALL_FAILED && (err != E2BIG || (il == before && ol == chunk.size()))) {
            ADD_FAILURE() << "no progress, errno " << err << ", room " << room;
            break;
        }
        flushed = before == 0 && r != CALL_FAILED;
    }
    m.generic_close(&st);
    return out;
}

std::vector<uint32_t> utf8_to_values(const std::string &utf8)
{
    const std::string ucs4 = glibc_convert(utf8, "UTF-8", "UCS-4LE");
    std::vector<uint32_t> v(ucs4.size() / 4);
    std::memcpy(v.data(), ucs4.data(), ucs4.size());
    return v;
}

// Korean prose with syllables that KS X 1001 lacks and Latin-1 and
// typographic characters that it lacks: decoded by glibc and ICU, the
// output is the text with the replacements in place.
TEST(CjkvTranslit, ThroughTheEngine)
{
    const std::string text = "똠방각하는 햏자의 카페(café)에서 “뷁” — 하고 외쳤다…\n";
    // Each make-up sequence begins with the Hangul filler U+3164.
    const std::string want =
        "\u3164ㄸㅗㅁ방각하는 \u3164ㅎㅐㅎ자의 카페(cafe)에서 “\u3164ㅂㅞㄺ” \u2015 하고 외쳤다…\n";
    const std::string ucs4 = ucs4le(utf8_to_values(text));
    const std::string out = convert(ucs4, 4096);
    EXPECT_EQ(glibc_convert(out, "ISO-2022-KR", "UTF-8"), want);

    // ICU reads KS X 1001 0x212A as U+2014 where glibc reads U+2015.
    std::string want_icu = want;
    want_icu.replace(want_icu.find("\u2015"), std::strlen("\u2015"), "\u2014");

    UErrorCode err = U_ZERO_ERROR;
    UConverter *cnv = ucnv_open("ISO-2022-KR", &err);
    ASSERT_TRUE(U_SUCCESS(err));
    std::vector<UChar> u(out.size() * 2 + 8);
    const int32_t n = ucnv_toUChars(cnv, u.data(), static_cast<int32_t>(u.size()), out.data(),
                                    static_cast<int32_t>(out.size()), &err);
    ucnv_close(cnv);
    ASSERT_TRUE(U_SUCCESS(err));
    std::string utf8(n * 3 + 8, '\0');
    int32_t len = 0;
    u_strToUTF8(utf8.data(), static_cast<int32_t>(utf8.size()), &len, u.data(), n, &err);
    ASSERT_TRUE(U_SUCCESS(err));
    utf8.resize(len);
    EXPECT_EQ(utf8, want_icu);

    // A make-up sequence is written whole or not at all, whatever the room;
    // the first needs 13 bytes: designation, SO and four pairs.
    for (size_t room = 13; room < out.size(); ++room)
        EXPECT_EQ(convert(ucs4, room), out) << "room " << room;
}

} // namespace
