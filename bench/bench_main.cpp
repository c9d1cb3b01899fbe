// SPDX-License-Identifier: MIT
// Throughput of the modules (UCS-4LE or UTF-8 to ISO-2022-KR and back)
// against the C library's iconv and ICU, on the same inputs and in the same
// run.  Every case first
// checks once, outside the timing, that its output decodes back to the text
// it should stand for, so no broken conversion is ever timed.  The limit
// rows set the modules, at each vector level the processor has, beside
// loops that write the same bytes (limit_loops.h) and the peers.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <iconv.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <icvhost/icvhost.h>

#include "encoding_common.h"
#include "icv_policy.h"
#include "limit_loops.h"
#include "module.h"
#include "simd_level.h"

namespace {

constexpr size_t FAILED = static_cast<size_t>(-1);
constexpr size_t ONE_MIB = 1024 * 1024;

// ICU's ISO-2022-KR in the variant that keeps ASCII as it is; the default
// variant turns the backslash into SUB.
constexpr const char *ICU_ISO2022KR = "ISO_2022,locale=ko,version=1";

std::string corpus_dir = ICV_BENCH_CORPUS_DIR;
std::string module_dir = ICV_MODULE_BUILD_DIR;                  // --modules=DIR
std::string local_translit_dir = ICV_LOCAL_TRANSLIT_MODULE_DIR; // --translit-modules=DIR

// The forward module, the reverse one, and the forward build whose
// transliteration path points at the module in the build tree.
Module &forward_module()
{
    static Module m("UCS-4LE%ISO2022-KR", module_dir);
    return m;
}

Module &reverse_under_test()
{
    static Module m("ISO2022-KR%UCS-4LE", module_dir);
    return m;
}

Module &utf8_forward_under_test()
{
    static Module m("UTF-8%ISO2022-KR", module_dir);
    return m;
}

Module &utf8_reverse_under_test()
{
    static Module m("ISO2022-KR%UTF-8", module_dir);
    return m;
}

Module &translit_module()
{
    static Module m("UCS-4LE%ISO2022-KR", local_translit_dir);
    return m;
}

// What a conversion does with a character that has no KS X 1001 counterpart,
// and so what its output decodes to.
enum class Policy {
    identity,   // input holds no such character
    substitute, // "?"
    drop,       // nothing
    hex,        // "NI--" hex replacement strings
    escape,     // ICU's escapes in C syntax: backslash, u or U, 4 or 8 hex digits
    restore,    // hex replacement strings in the input become bytes
};

// ---------------------------------------------------------------- texts

using u32vec = std::vector<uint32_t>;

u32vec to_u32(const std::string &ucs4)
{
    u32vec v(ucs4.size() / 4);
    std::memcpy(v.data(), ucs4.data(), v.size() * 4);
    return v;
}

std::string load(const std::string &name)
{
    std::string path = corpus_dir + "/" + name;
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "missing %s: build the target icv_bench_corpus (bench/make_corpus.py)\n", path.c_str());
        std::exit(1);
    }
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool glibc_convert(const char *to, const char *from, const std::string &in, std::string &out);

// A text of the corpus in another encoding, by the C library.
std::string encoded(const std::string &ucs4, const char *to)
{
    std::string out;
    if (!glibc_convert(to, "UCS-4LE", ucs4, out)) {
        std::fprintf(stderr, "the C library cannot convert a benchmark text to %s\n", to);
        std::exit(1);
    }
    return out;
}

std::string iso2022kr_of(const std::string &ucs4) { return encoded(ucs4, "ISO-2022-KR"); }

// The Hangul syllables of a UCS-4LE text, nothing else.
std::string hangul_of(const std::string &ucs4)
{
    std::string out;
    for (size_t at = 0; at + 4 <= ucs4.size(); at += 4) {
        uint32_t c;
        std::memcpy(&c, ucs4.data() + at, 4);
        if (c >= 0xAC00 && c <= 0xD7A3)
            out.append(ucs4, at, 4);
    }
    return out;
}

struct Texts {
    std::string korean = load("korean.ucs4");
    std::string ascii = load("ascii.ucs4");
    std::string nonid = load("nonid.ucs4");
    std::string hexstr = load("hexstr.ucs4");
    std::string mixed = load("mixed.ucs4");
    std::string hangul = hangul_of(korean);
    std::string korean_iso2022kr = iso2022kr_of(korean); // input of the reverse modules
    std::string ascii_iso2022kr = iso2022kr_of(ascii);
    std::string mixed_iso2022kr = iso2022kr_of(mixed);
    std::string hangul_iso2022kr = iso2022kr_of(hangul);
    std::string korean_utf8 = encoded(korean, "UTF-8"); // input of UTF-8%ISO2022-KR
    std::string ascii_utf8 = encoded(ascii, "UTF-8");
    std::string mixed_utf8 = encoded(mixed, "UTF-8");
    std::string hangul_utf8 = encoded(hangul, "UTF-8");
};

Texts &texts()
{
    static Texts t;
    return t;
}

// ---------------------------------------------------------------- oracle

// Converts a whole buffer with glibc iconv; false on any failure.
bool glibc_convert(const char *to, const char *from, const std::string &in, std::string &out)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    out.assign(in.size() * 4 + 16, '\0');
    char *ip = const_cast<char *>(in.data());
    size_t il = in.size();
    char *op = out.data();
    size_t ol = out.size();
    bool ok = iconv(cd, &ip, &il, &op, &ol) != FAILED && iconv(cd, nullptr, nullptr, &op, &ol) != FAILED;
    out.resize(out.size() - ol);
    iconv_close(cd);
    return ok;
}

// True when KS X 1001 (or ASCII) has the character, by glibc's reckoning.
bool convertible(uint32_t c)
{
    static std::unordered_map<uint32_t, bool> known;
    auto it = known.find(c);
    if (it != known.end())
        return it->second;
    std::string in(reinterpret_cast<const char *>(&c), 4), out;
    return known[c] = glibc_convert("ISO-2022-KR", "UCS-4LE", in, out);
}

void append_ascii(u32vec &v, const char *s)
{
    for (; *s; ++s)
        v.push_back(static_cast<unsigned char>(*s));
}

// The replacement that the policy writes for a character without counterpart.
void append_replacement(u32vec &v, uint32_t c, Policy policy)
{
    char s[16];
    if (policy == Policy::substitute) {
        append_ascii(v, "?");
    } else if (policy == Policy::hex) {
        for (int i = 0; i < 4; ++i) {
            std::snprintf(s, sizeof s, "NI--%02X", (c >> (8 * i)) & 0xFF);
            append_ascii(v, s);
        }
    } else if (policy == Policy::escape) {
        std::snprintf(s, sizeof s, c > 0xFFFF ? "\\U%08X" : "\\u%04X", c);
        append_ascii(v, s);
    }
}

// The characters that the output of a conversion under the policy decodes to.
u32vec expected_text(const std::string &input, Policy policy)
{
    u32vec in = to_u32(input), out;
    out.reserve(in.size());
    for (uint32_t c : in) {
        if (policy == Policy::identity || convertible(c))
            out.push_back(c);
        else
            append_replacement(out, c, policy);
    }
    return out;
}

size_t count_of(const std::string &haystack, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
        ++n;
    return n;
}

// Empty when the output is what the policy promises, else what is wrong.
std::string check_output(const std::string &input, const std::string &output, Policy policy, unsigned flags)
{
    if (policy == Policy::restore) {
        // The hex strings of U+00E9 and U+D800 restore to the bytes E9 and D8,
        // which the 7-bit text around them never holds.
        std::string out_e9 = std::string(1, '\xE9'), out_d8 = std::string(1, '\xD8');
        size_t want_e9 = (flags & CONV_NON_ID_UNHEX) ? count_of(input, ucs4le({'N', 'I', '-', '-', 'E', '9'})) : 0;
        size_t want_d8 = (flags & CONV_ILLEGAL_UNHEX) ? count_of(input, ucs4le({'I', 'L', '-', '-', 'D', '8'})) : 0;
        if (count_of(output, out_e9) != want_e9 || count_of(output, out_d8) != want_d8)
            return "restored bytes miscounted";
        return "";
    }
    std::string decoded;
    if (!glibc_convert("UCS-4LE", "ISO-2022-KR", output, decoded))
        return "output does not decode as ISO-2022-KR";
    u32vec want = expected_text(input, policy), got = to_u32(decoded);
    size_t n = std::min(want.size(), got.size()), i = 0;
    while (i < n && want[i] == got[i])
        ++i;
    if (i == n && want.size() == got.size())
        return "";
    char msg[160];
    std::snprintf(msg, sizeof msg, "decodes to other text: character %zu of %zu/%zu, U+%04X instead of U+%04X", i,
                  got.size(), want.size(), i < got.size() ? got[i] : 0u, i < want.size() ? want[i] : 0u);
    return msg;
}

// ---------------------------------------------------------------- converters

// One open descriptor that converts a whole text through an output buffer of
// a given size, each full buffer handed to `collect` (or discarded).
struct Stream {
    virtual ~Stream() = default;
    virtual bool run(const std::string &in, std::vector<char> &buf, std::string *collect) = 0;
};

void take(const std::vector<char> &buf, const char *end, std::string *collect)
{
    if (collect)
        collect->append(buf.data(), end);
}

// What an iconv-style loop does after one call: call again with a fresh
// output buffer (E2BIG), flush once the input is used up, or stop.
enum class Step { again, flush, done, failed };

Step next_step(bool ok, bool progress, char **inbuf, size_t inleft)
{
    if (!ok)
        return errno == E2BIG && progress ? Step::again : Step::failed;
    if (inbuf == nullptr)
        return Step::done;
    return inleft == 0 ? Step::flush : Step::again;
}

struct OursStream : Stream {
    Module &m;
    void *cd;
    explicit OursStream(unsigned flags, Module &module = forward_module())
        : m(module), cd(m.icv_open_attr(static_cast<int>(flags), nullptr))
    {
    }
    ~OursStream() override { m.icv_close(cd); }

    bool run(const std::string &in, std::vector<char> &buf, std::string *collect) override
    {
        char *ip = const_cast<char *>(in.data());
        size_t il = in.size();
        char **inbuf = &ip;
        for (;;) {
            char *op = buf.data();
            size_t ol = buf.size();
            size_t r = m.icv_iconv(cd, inbuf, &il, &op, &ol);
            take(buf, op, collect);
            switch (next_step(r != FAILED, op != buf.data(), inbuf, il)) {
            case Step::again:
                break;
            case Step::flush:
                inbuf = nullptr;
                break;
            case Step::done:
                return true;
            case Step::failed:
                return false;
            }
        }
    }
};

struct GlibcStream : Stream {
    iconv_t cd;
    bool ignore;
    explicit GlibcStream(bool ignore_, const char *from = "UCS-4LE")
        : cd(iconv_open(ignore_ ? "ISO-2022-KR//IGNORE" : "ISO-2022-KR", from)), ignore(ignore_)
    {
    }
    ~GlibcStream() override { iconv_close(cd); }

    bool run(const std::string &in, std::vector<char> &buf, std::string *collect) override
    {
        char *ip = const_cast<char *>(in.data());
        size_t il = in.size();
        char **inbuf = &ip;
        for (;;) {
            char *op = buf.data();
            size_t ol = buf.size();
            size_t before = il;
            size_t r = iconv(cd, inbuf, inbuf ? &il : nullptr, &op, &ol);
            take(buf, op, collect);
            // With //IGNORE a call that skipped characters reports EILSEQ.
            bool ok = r != FAILED || (ignore && errno == EILSEQ && il < before);
            switch (next_step(ok, op != buf.data() || il < before, inbuf, il)) {
            case Step::again:
                break;
            case Step::flush:
                inbuf = nullptr;
                break;
            case Step::done:
                return true;
            case Step::failed:
                return false;
            }
        }
    }
};

// ICU converting from one converter through a pivot of UTF-16 into
// another; the derived streams open the two.
struct IcuPivotStream : Stream {
    UConverter *src = nullptr;
    UConverter *dst = nullptr;
    UChar pivot[1024];

    ~IcuPivotStream() override
    {
        ucnv_close(src);
        ucnv_close(dst);
    }

    bool run(const std::string &in, std::vector<char> &buf, std::string *collect) override
    {
        const char *s = in.data();
        UChar *ps = pivot, *pt = pivot;
        for (UBool reset = true;; reset = false) {
            char *t = buf.data();
            UErrorCode e = U_ZERO_ERROR;
            ucnv_convertEx(dst, src, &t, buf.data() + buf.size(), &s, in.data() + in.size(), pivot, &ps, &pt,
                           pivot + std::size(pivot), reset, true, &e);
            take(buf, t, collect);
            if (e != U_BUFFER_OVERFLOW_ERROR)
                return U_SUCCESS(e);
        }
    }
};

// ICU from UTF-32LE (or UTF-8) into ISO-2022-KR.
struct IcuStream : IcuPivotStream {

    explicit IcuStream(Policy policy, const char *from = "UTF-32LE")
    {
        UErrorCode e = U_ZERO_ERROR;
        src = ucnv_open(from, &e);
        dst = ucnv_open(ICU_ISO2022KR, &e);
        // The 2022 converters ignore ucnv_setSubstChars.
        static const UChar question_mark[] = {u'?'};
        if (policy == Policy::substitute)
            ucnv_setSubstString(dst, question_mark, 1, &e);
        else if (policy == Policy::drop)
            ucnv_setFromUCallBack(dst, UCNV_FROM_U_CALLBACK_SKIP, nullptr, nullptr, nullptr, &e);
        else if (policy == Policy::escape)
            ucnv_setFromUCallBack(dst, UCNV_FROM_U_CALLBACK_ESCAPE, UCNV_ESCAPE_C, nullptr, nullptr, &e);
        if (U_FAILURE(e)) {
            std::fprintf(stderr, "ICU: %s\n", u_errorName(e));
            std::exit(1);
        }
    }
};

// ---------------------------------------------------------------- stream cases

struct StreamCase {
    std::string name; // "case/implementation"
    const std::string *input;
    size_t out_size;
    Policy policy;
    unsigned flags; // ours only
    std::unique_ptr<Stream> conv;
    bool checked = false;
    std::string problem;
    const std::string *expect = nullptr;    // the exact output, where it is known
    bool expect_size_only = false;          // ... or only its length
    bool expect_chars_only = false;         // ... or only its number of UTF-8 characters
    size_t chars = 0;                       // characters of the input, where it is not UCS-4LE
    const std::string *ucs4_text = nullptr; // the input's characters in UCS-4LE, where it is not UCS-4LE
};

std::vector<std::unique_ptr<StreamCase>> stream_cases;

size_t utf8_chars(const std::string &utf8)
{
    return static_cast<size_t>(std::count_if(utf8.begin(), utf8.end(), [](char b) {
        return (static_cast<unsigned char>(b) & 0xC0) != 0x80;
    }));
}

void run_stream(benchmark::State &state, StreamCase &c)
{
    std::vector<char> buf(c.out_size);
    if (!c.checked) {
        std::string out;
        if (!c.conv->run(*c.input, buf, &out))
            c.problem = "conversion failed";
        else if (c.expect != nullptr)
            c.problem = (c.expect_chars_only  ? utf8_chars(out) == utf8_chars(*c.expect)
                         : c.expect_size_only ? out.size() == c.expect->size()
                                              : out == *c.expect)
                            ? ""
                            : "output differs from the expected text";
        else
            c.problem = check_output(c.ucs4_text != nullptr ? *c.ucs4_text : *c.input, out, c.policy, c.flags);
        c.checked = true;
    }
    if (!c.problem.empty()) {
        state.SkipWithError(c.problem.c_str());
        return;
    }
    for (auto _ : state) {
        if (!c.conv->run(*c.input, buf, nullptr)) {
            state.SkipWithError("conversion failed");
            return;
        }
        benchmark::ClobberMemory();
    }
    const size_t chars = c.chars != 0 ? c.chars : c.input->size() / 4;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(chars));
}

StreamCase &add_stream(const std::string &name, const std::string &input, size_t out_size, Policy policy,
                       unsigned flags, std::unique_ptr<Stream> conv)
{
    auto c = std::make_unique<StreamCase>();
    c->name = name;
    c->input = &input;
    c->out_size = out_size;
    c->policy = policy;
    c->flags = flags;
    c->conv = std::move(conv);
    StreamCase &ref = *c;
    stream_cases.push_back(std::move(c));
    benchmark::RegisterBenchmark(name.c_str(), [&ref](benchmark::State &s) {
        run_stream(s, ref);
    })->Unit(benchmark::kMillisecond);
    return ref;
}

// What ours writes follows from its flags, by the precedence that the
// command takes from the same table.
Policy ours_policy(Policy policy, unsigned flags)
{
    if (policy == Policy::identity || policy == Policy::restore)
        return policy;
    switch (icv::non_id_policy_of(flags)) {
    case icv::non_id_policy::drop:
        return Policy::drop;
    case icv::non_id_policy::hex:
        return Policy::hex;
    default:
        return Policy::substitute;
    }
}

// Ours and the peers that have an equivalent of the policy, on one text.
void add_case(const std::string &name, const std::string &input, size_t out_size, Policy policy, unsigned flags,
              bool with_glibc, bool with_icu)
{
    add_stream(name + "/ours", input, out_size, ours_policy(policy, flags), flags, std::make_unique<OursStream>(flags));
    if (with_glibc)
        add_stream(name + "/glibc", input, out_size, policy, 0, std::make_unique<GlibcStream>(policy == Policy::drop));
    Policy icu_policy = policy == Policy::hex ? Policy::escape : policy;
    if (with_icu)
        add_stream(name + "/icu", input, out_size, icu_policy, 0, std::make_unique<IcuStream>(icu_policy));
}

// ---------------------------------------------------------------- reverse and limit

struct GlibcReverseStream : Stream {
    iconv_t cd;
    explicit GlibcReverseStream(const char *to = "UCS-4LE") : cd(iconv_open(to, "ISO-2022-KR")) {}
    ~GlibcReverseStream() override { iconv_close(cd); }

    bool run(const std::string &in, std::vector<char> &buf, std::string *collect) override
    {
        char *ip = const_cast<char *>(in.data());
        size_t il = in.size();
        while (il > 0) {
            char *op = buf.data();
            size_t ol = buf.size();
            const size_t r = iconv(cd, &ip, &il, &op, &ol);
            take(buf, op, collect);
            if (r == FAILED && errno != E2BIG)
                return false;
        }
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        return true;
    }
};

// ICU from ISO-2022-KR into UTF-32LE (or UTF-8).
struct IcuReverseStream : IcuPivotStream {

    explicit IcuReverseStream(const char *to = "UTF-32LE")
    {
        UErrorCode e = U_ZERO_ERROR;
        // Decoding, version 1 takes minutes on the text; version 0 reads
        // the same bytes.
        src = ucnv_open("ISO_2022,locale=ko,version=0", &e);
        dst = ucnv_open(to, &e);
        if (U_FAILURE(e)) {
            std::fprintf(stderr, "ICU: %s\n", u_errorName(e));
            std::exit(1);
        }
    }
};

// memcpy of the input: what the memory allows.  It does not write
// ISO-2022-KR; it is not checked.
struct MemcpyStream : Stream {
    bool run(const std::string &in, std::vector<char> &buf, std::string *) override
    {
        for (size_t at = 0; at < in.size(); at += buf.size()) {
            std::memcpy(buf.data(), in.data() + at, std::min(buf.size(), in.size() - at));
            benchmark::DoNotOptimize(buf.data());
        }
        return true;
    }
};

void add_copy(const std::string &name, const std::string &input)
{
    add_stream(name + "/memcpy", input, ONE_MIB, Policy::identity, 0, std::make_unique<MemcpyStream>()).checked = true;
}

// Ours reading ISO-2022-KR on the texts of the reader's kinds of stretch:
// Hangul only (one SO, then pairs), ASCII, ASCII with Korean words, and the
// Korean text through an output buffer of 64 bytes, into UCS-4LE or UTF-8.
// Reading into UTF-8, the ASCII and mixed rows are those of the peers.
void add_reader_cases(const std::string &prefix, Module &module, bool utf8)
{
    Texts &t = texts();
    struct Text {
        const char *name;
        const std::string &ucs4, &iso2022kr, &utf8;
        size_t out_size;
        bool utf8_row;
    };
    for (const Text &x : {Text{"_hangul", t.hangul, t.hangul_iso2022kr, t.hangul_utf8, ONE_MIB, true},
                          Text{"_ascii", t.ascii, t.ascii_iso2022kr, t.ascii_utf8, ONE_MIB, false},
                          Text{"_mixed", t.mixed, t.mixed_iso2022kr, t.mixed_utf8, ONE_MIB, false},
                          Text{"_korean_out64", t.korean, t.korean_iso2022kr, t.korean_utf8, 64, true}}) {
        if (utf8 && !x.utf8_row)
            continue;
        StreamCase &c = add_stream(prefix + x.name + "/ours", x.iso2022kr, x.out_size, Policy::identity, 0,
                                   std::make_unique<OursStream>(0, module));
        c.expect = utf8 ? &x.utf8 : &x.ucs4;
        c.chars = x.ucs4.size() / 4;
    }
}

void register_reverse_and_limit_cases()
{
    Texts &t = texts();
    add_case("mixed", t.mixed, ONE_MIB, Policy::identity, 0, true, true);
    add_copy("korean_out1M", t.korean);
    add_copy("ascii", t.ascii);
    add_copy("mixed", t.mixed);
    const size_t chars = t.korean.size() / 4;
    for (auto [impl, conv] : {std::pair<std::string, Stream *>{"ours", new OursStream(0, reverse_under_test())},
                              {"glibc", new GlibcReverseStream},
                              {"icu", new IcuReverseStream}}) {
        StreamCase &c = add_stream("reverse_korean/" + impl, t.korean_iso2022kr, ONE_MIB, Policy::identity, 0,
                                   std::unique_ptr<Stream>(conv));
        c.expect = &t.korean;
        c.expect_size_only = impl == "icu"; // ICU reads a few characters otherwise (version 0)
        c.chars = chars;
    }
    add_reader_cases("reverse", reverse_under_test(), false);
}

// UTF-8 to ISO-2022-KR and back on the Korean, ASCII and mixed texts,
// against the C library and ICU converting between the same two encodings.
void register_utf8_cases()
{
    Texts &t = texts();
    struct Text {
        const char *name;
        const std::string &ucs4, &utf8, &iso2022kr;
    };
    for (const Text &x : {Text{"korean", t.korean, t.korean_utf8, t.korean_iso2022kr},
                          Text{"ascii", t.ascii, t.ascii_utf8, t.ascii_iso2022kr},
                          Text{"mixed", t.mixed, t.mixed_utf8, t.mixed_iso2022kr}}) {
        const std::string forward = std::string("utf8_") + x.name, reverse = std::string("reverse_utf8_") + x.name;
        const size_t chars = x.ucs4.size() / 4;
        for (auto [impl, conv] :
             {std::pair<std::string, Stream *>{"ours", new OursStream(0, utf8_forward_under_test())},
              {"glibc", new GlibcStream(false, "UTF-8")},
              {"icu", new IcuStream(Policy::identity, "UTF-8")}}) {
            StreamCase &c =
                add_stream(forward + "/" + impl, x.utf8, ONE_MIB, Policy::identity, 0, std::unique_ptr<Stream>(conv));
            c.ucs4_text = &x.ucs4;
            c.chars = chars;
        }
        StreamCase &forward_copy =
            add_stream(forward + "/memcpy", x.utf8, ONE_MIB, Policy::identity, 0, std::make_unique<MemcpyStream>());
        forward_copy.checked = true;
        forward_copy.chars = chars;
        // Output of 64 bytes a call, too small for the reader's windows.
        StreamCase &small = add_stream(forward + "_out64/ours", x.utf8, 64, Policy::identity, 0,
                                       std::make_unique<OursStream>(0, utf8_forward_under_test()));
        small.ucs4_text = &x.ucs4;
        small.chars = chars;
        for (auto [impl, conv] :
             {std::pair<std::string, Stream *>{"ours", new OursStream(0, utf8_reverse_under_test())},
              {"glibc", new GlibcReverseStream("UTF-8")},
              {"icu", new IcuReverseStream("UTF-8")}}) {
            StreamCase &c = add_stream(reverse + "/" + impl, x.iso2022kr, ONE_MIB, Policy::identity, 0,
                                       std::unique_ptr<Stream>(conv));
            c.expect = &x.utf8;
            c.expect_chars_only = impl == "icu"; // ICU reads a few characters otherwise (version 0)
            c.chars = chars;
        }
        // Writing UTF-8, the limit is a copy of the output.
        StreamCase &copy =
            add_stream(reverse + "/memcpy", x.utf8, ONE_MIB, Policy::identity, 0, std::make_unique<MemcpyStream>());
        copy.checked = true;
        copy.chars = chars;
    }
    add_reader_cases("reverse_utf8", utf8_reverse_under_test(), true);
}

// NUL against 'a', and the Korean text with NUL for its spaces against
// the text, in the four compositions: a text with NUL in it converts at the
// speed of the same text without.
struct NulTexts {
    std::string a, nul, korean, korean_nul;
};

NulTexts &nul_texts()
{
    static NulTexts t = [] {
        constexpr size_t CHARS = 4 * ONE_MIB;
        NulTexts n;
        n.a = ucs4le(u32vec(CHARS, 'a'));
        n.nul = ucs4le(u32vec(CHARS, 0));
        n.korean = texts().korean.substr(0, 4 * CHARS);
        u32vec k = to_u32(n.korean);
        std::replace(k.begin(), k.end(), uint32_t{' '}, uint32_t{0});
        n.korean_nul = ucs4le(k);
        return n;
    }();
    return t;
}

void register_nul_cases()
{
    struct Direction {
        const char *name;
        Module &module;
        const char *input;  // the encoding the input is in; nullptr: UCS-4LE
        const char *output; // the encoding of the exact output; nullptr: checked by decoding
    };
    for (const Direction &d :
         {Direction{"nul_forward", forward_module(), nullptr, nullptr},
          Direction{"nul_utf8", utf8_forward_under_test(), "UTF-8", nullptr},
          Direction{"nul_reverse", reverse_under_test(), "ISO-2022-KR", "UCS-4LE"},
          Direction{"nul_reverse_utf8", utf8_reverse_under_test(), "ISO-2022-KR", "UTF-8"}}) {
        NulTexts &t = nul_texts();
        for (auto [name, ucs4] : {std::pair<const char *, const std::string *>{"a", &t.a},
                                  {"nul", &t.nul},
                                  {"korean", &t.korean},
                                  {"korean_nul", &t.korean_nul}}) {
            static std::vector<std::unique_ptr<std::string>> kept;
            const std::string *input = ucs4, *expect = nullptr;
            if (d.input != nullptr)
                input = kept.emplace_back(std::make_unique<std::string>(encoded(*ucs4, d.input))).get();
            if (d.output != nullptr && std::strcmp(d.output, "UCS-4LE") == 0)
                expect = ucs4;
            else if (d.output != nullptr)
                expect = kept.emplace_back(std::make_unique<std::string>(encoded(*ucs4, d.output))).get();
            StreamCase &c = add_stream(std::string(d.name) + "_" + name + "/ours", *input, ONE_MIB, Policy::identity, 0,
                                       std::make_unique<OursStream>(0, d.module));
            c.expect = expect;
            c.ucs4_text = ucs4;
            c.chars = ucs4->size() / 4;
        }
    }
}

// ---------------------------------------------------------------- limits and levels

// The vector levels of this processor, lowest first.
std::vector<simd_level> processor_levels()
{
    std::vector<simd_level> levels;
    for (int l = 0; l <= static_cast<int>(processor_simd_level()); ++l)
        levels.push_back(static_cast<simd_level>(l));
    return levels;
}

const char *level_name(simd_level level)
{
    switch (level) {
    case simd_level::avx2:
        return "avx2";
    case simd_level::avx512:
        return "avx512";
    default:
        return "scalar";
    }
}

// The four modules, in the order of the directions below.
constexpr const char *MODULE_NAMES[] = {
    "UCS-4LE%ISO2022-KR", "ISO2022-KR%UCS-4LE", "UTF-8%ISO2022-KR", "ISO2022-KR%UTF-8"};

// The modules loaded once per level, each from a copy of its file (a second
// dlopen of one file returns the first load) while ICV_SIMD names the level:
// a module reads the level when it loads.
std::map<simd_level, std::vector<std::unique_ptr<Module>>> level_modules;

void load_level_modules()
{
    namespace fs = std::filesystem;
    char dir[] = "/tmp/icv_bench_levels.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    const char *had = std::getenv("ICV_SIMD");
    const std::string saved = had != nullptr ? had : "";
    for (simd_level level : processor_levels()) {
        const fs::path at = fs::path(dir) / level_name(level);
        fs::create_directory(at);
        setenv("ICV_SIMD", level_name(level), 1);
        for (const char *name : MODULE_NAMES) {
            fs::copy_file(Module::path_of(name, module_dir), at / (std::string(name) + ".so"));
            level_modules[level].push_back(std::make_unique<Module>(name, at.string()));
        }
    }
    if (had != nullptr)
        setenv("ICV_SIMD", saved.c_str(), 1);
    else
        unsetenv("ICV_SIMD");
    fs::remove_all(dir);
}

// A limit loop: one call on the whole input into the whole buffer.
struct LimitStream : Stream {
    limit::loop_fn fn;
    explicit LimitStream(limit::loop_fn f) : fn(f) {}
    bool run(const std::string &in, std::vector<char> &buf, std::string *collect) override
    {
        const size_t n = fn(reinterpret_cast<const unsigned char *>(in.data()), in.size(),
                            reinterpret_cast<unsigned char *>(buf.data()));
        benchmark::DoNotOptimize(buf.data());
        if (collect)
            collect->append(buf.data(), n);
        return true;
    }
};

struct Direction {
    const char *name;  // of the rows
    const char *title; // of the summary
    size_t module;     // in MODULE_NAMES
    bool reading;      // from ISO-2022-KR
    bool utf8;         // the other side is UTF-8, else UCS-4LE
    limit::loop_fn scalar, vector;
};

const Direction DIRECTIONS[] = {
    {"ucs4_to_iso", "UCS-4LE -> ISO-2022-KR", 0, false, false, limit::ucs4_to_iso2022kr_scalar,
     limit::ucs4_to_iso2022kr_avx512},
    {"iso_to_ucs4", "ISO-2022-KR -> UCS-4LE", 1, true, false, limit::iso2022kr_to_ucs4_scalar,
     limit::iso2022kr_to_ucs4_avx512},
    {"utf8_to_iso", "UTF-8 -> ISO-2022-KR", 2, false, true, limit::utf8_to_iso2022kr_scalar,
     limit::utf8_to_iso2022kr_avx512},
    {"iso_to_utf8", "ISO-2022-KR -> UTF-8", 3, true, true, limit::iso2022kr_to_utf8_scalar,
     limit::iso2022kr_to_utf8_avx512},
};

struct LimitText {
    const char *name, *title;
    const std::string &ucs4, &iso2022kr, &utf8;
};

std::vector<LimitText> limit_texts()
{
    Texts &t = texts();
    return {{"korean", "Korean", t.korean, t.korean_iso2022kr, t.korean_utf8},
            {"hangul", "Hangul only", t.hangul, t.hangul_iso2022kr, t.hangul_utf8},
            {"ascii", "ASCII", t.ascii, t.ascii_iso2022kr, t.ascii_utf8},
            {"mixed", "every 20th word Korean", t.mixed, t.mixed_iso2022kr, t.mixed_utf8}};
}

// Stops the suite unless each limit loop writes the module's bytes.
void check_limits_identical(const Direction &d, const LimitText &x, const std::string &input, Module &module)
{
    std::vector<char> buf(limit::limit_output_room(input.size()));
    std::string want;
    if (!OursStream(0, module).run(input, buf, &want)) {
        std::fprintf(stderr, "the module fails on the text for the limit rows %s_%s\n", d.name, x.name);
        std::exit(1);
    }
    const std::pair<const char *, limit::loop_fn> loops[] = {{"scalar", d.scalar}, {"vector", d.vector}};
    for (const auto &[kind, fn] : loops) {
        if (fn == d.vector && !limit::vector_limits_available())
            continue;
        std::string got;
        LimitStream(fn).run(input, buf, &got);
        if (got == want)
            continue;
        size_t i = 0;
        while (i < got.size() && i < want.size() && got[i] == want[i])
            ++i;
        std::fprintf(stderr,
                     "the %s limit loop %s_%s writes other bytes than the module: byte %zu of %zu (module: %zu)\n",
                     kind, d.name, x.name, i, got.size(), want.size());
        std::exit(1);
    }
}

// Each direction on each text: the module at every level the processor
// has, the scalar and the vector limit, and the peers, all in one call on
// the whole input into one buffer.
void register_limit_cases()
{
    for (const Direction &d : DIRECTIONS) {
        for (const LimitText &x : limit_texts()) {
            const std::string base = std::string("limit_") + d.name + "_" + x.name;
            const std::string &input = d.reading ? x.iso2022kr : d.utf8 ? x.utf8 : x.ucs4;
            const size_t room = limit::limit_output_room(input.size());
            check_limits_identical(d, x, input, *level_modules.rbegin()->second[d.module]);
            auto add = [&](const std::string &impl, Stream *conv) -> StreamCase & {
                StreamCase &c =
                    add_stream(base + "/" + impl, input, room, Policy::identity, 0, std::unique_ptr<Stream>(conv));
                c.chars = x.ucs4.size() / 4;
                if (d.reading)
                    c.expect = d.utf8 ? &x.utf8 : &x.ucs4;
                else
                    c.ucs4_text = &x.ucs4;
                return c;
            };
            for (simd_level level : processor_levels())
                add(std::string("ours_") + level_name(level), new OursStream(0, *level_modules[level][d.module]));
            add("scalar_limit", new LimitStream(d.scalar)).checked = true;
            if (limit::vector_limits_available())
                add("vector_limit", new LimitStream(d.vector)).checked = true;
            const char *other = d.utf8 ? "UTF-8" : "UCS-4LE", *icu_other = d.utf8 ? "UTF-8" : "UTF-32LE";
            if (d.reading) {
                add("glibc", new GlibcReverseStream(other));
                StreamCase &icu = add("icu", new IcuReverseStream(icu_other));
                icu.expect_size_only = !d.utf8; // ICU reads a few characters otherwise (version 0)
                icu.expect_chars_only = d.utf8;
            } else {
                add("glibc", new GlibcStream(false, other));
                add("icu", new IcuStream(Policy::identity, icu_other));
            }
        }
    }
}

void register_stream_cases()
{
    Texts &t = texts();
    add_case("korean_out1M", t.korean, ONE_MIB, Policy::identity, 0, true, true);
    add_case("korean_out4K", t.korean, 4096, Policy::identity, 0, true, true);
    add_case("korean_out64", t.korean, 64, Policy::identity, 0, true, true);
    add_case("ascii", t.ascii, ONE_MIB, Policy::identity, 0, true, true);
    add_case("nonid1pct_default", t.nonid, ONE_MIB, Policy::substitute, 0, false, true);
    add_case("nonid1pct_drop", t.nonid, ONE_MIB, Policy::drop, CONV_NON_ID_DROP, true, true);
    add_case("nonid1pct_hex", t.nonid, ONE_MIB, Policy::hex, CONV_NON_ID_HEX, false, true);
    add_case("hexstr_plain", t.hexstr, ONE_MIB, Policy::identity, 0, false, false);
    add_case("hexstr_unhex_ni", t.hexstr, ONE_MIB, Policy::restore, CONV_NON_ID_UNHEX, false, false);
    add_case("hexstr_unhex_both", t.hexstr, ONE_MIB, Policy::restore, CONV_NON_ID_UNHEX | CONV_ILLEGAL_UNHEX, false,
             false);
}

// ---------------------------------------------------------------- one-shot cases

// Pieces of the Korean text, each of the same number of characters.
struct Pieces {
    std::vector<std::string> strings;
    size_t chars;
};

const Pieces &pieces(size_t chars)
{
    static std::map<size_t, Pieces> made;
    Pieces &p = made[chars];
    if (p.strings.empty()) {
        const std::string &k = texts().korean;
        size_t span = k.size() / 4 > chars ? k.size() / 4 - chars : 0, stride = span / 1024;
        for (size_t i = 0; i < 1024; ++i)
            p.strings.push_back(k.substr(i * stride * 4, chars * 4));
        p.chars = chars;
    }
    return p;
}

using OneShot = size_t (*)(const std::string &in, std::string &out);

size_t ours_oneshot(const std::string &in, std::string &out)
{
    size_t il = in.size(), ol = out.size();
    size_t r = forward_module().icv_iconvstr(const_cast<char *>(in.data()), &il, out.data(), &ol, 0);
    return r == FAILED || il != 0 ? FAILED : out.size() - ol;
}

// The same call through the module build that finds the transliteration
// module at its fixed path.
size_t translit_oneshot(const std::string &in, std::string &out)
{
    size_t il = in.size(), ol = out.size();
    size_t r = translit_module().icv_iconvstr(const_cast<char *>(in.data()), &il, out.data(), &ol, 0);
    return r == FAILED || il != 0 ? FAILED : out.size() - ol;
}

size_t glibc_oneshot(const std::string &in, std::string &out)
{
    iconv_t cd = iconv_open("ISO-2022-KR", "UCS-4LE");
    char *ip = const_cast<char *>(in.data()), *op = out.data();
    size_t il = in.size(), ol = out.size();
    bool ok = iconv(cd, &ip, &il, &op, &ol) != FAILED && iconv(cd, nullptr, nullptr, &op, &ol) != FAILED;
    iconv_close(cd);
    return ok ? out.size() - ol : FAILED;
}

size_t icu_oneshot(const std::string &in, std::string &out)
{
    UErrorCode e = U_ZERO_ERROR;
    int32_t n = ucnv_convert(ICU_ISO2022KR, "UTF-32LE", out.data(), static_cast<int32_t>(out.size()), in.data(),
                             static_cast<int32_t>(in.size()), &e);
    return U_SUCCESS(e) ? static_cast<size_t>(n) : FAILED;
}

void run_oneshot(benchmark::State &state, size_t chars, OneShot fn)
{
    const Pieces &p = pieces(chars);
    std::string out(chars * 8 + 16, '\0');
    for (const std::string &s : p.strings) {
        size_t n = fn(s, out);
        std::string problem =
            n == FAILED ? "conversion failed" : check_output(s, out.substr(0, n), Policy::identity, 0);
        if (!problem.empty()) {
            state.SkipWithError(problem.c_str());
            return;
        }
    }
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(fn(p.strings[i], out));
        i = (i + 1) % p.strings.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(chars));
}

void register_oneshot_cases()
{
    for (size_t chars : {size_t{16}, size_t{256}}) {
        std::string name = "short" + std::to_string(chars);
        benchmark::RegisterBenchmark((name + "/ours").c_str(), run_oneshot, chars, ours_oneshot);
        benchmark::RegisterBenchmark((name + "/glibc").c_str(), run_oneshot, chars, glibc_oneshot);
        benchmark::RegisterBenchmark((name + "/icu").c_str(), run_oneshot, chars, icu_oneshot);
    }
    // The parts of a one-shot call: the check for the transliteration
    // module that every open makes, and a whole open and close.
    benchmark::RegisterBenchmark("oneshot_parts/translit_check", [](benchmark::State &state) {
        for (auto _ : state)
            benchmark::DoNotOptimize(access(ICV_TRANSLIT_PATH, F_OK));
        state.SetItemsProcessed(state.iterations());
    });
    benchmark::RegisterBenchmark("oneshot_parts/open_close", [](benchmark::State &state) {
        const Module &m = forward_module();
        for (auto _ : state)
            m.icv_close(m.icv_open());
        state.SetItemsProcessed(state.iterations());
    });
    // Through libicvhost, which checks the module file at every open and
    // keeps the module loaded.
    benchmark::RegisterBenchmark("oneshot_parts/host_open_close", [](benchmark::State &state) {
        setenv("ICVHOST_MODULE_DIR", ICV_MODULE_BUILD_DIR, 1);
        for (auto _ : state)
            icvhost_close(icvhost_open("UTF-8", "ISO-2022-KR", 0, nullptr));
        state.SetItemsProcessed(state.iterations());
    });
    if (access(ICV_LOCAL_TRANSLIT_PATH, F_OK) != 0)
        return;
    benchmark::RegisterBenchmark("short16_translit/ours", run_oneshot, size_t{16}, translit_oneshot);
    benchmark::RegisterBenchmark("oneshot_parts/open_close_translit", [](benchmark::State &state) {
        const Module &m = translit_module();
        for (auto _ : state)
            m.icv_close(m.icv_open());
        state.SetItemsProcessed(state.iterations());
    });
}

// ---------------------------------------------------------------- summary

// The console output, plus the throughput of every run kept for the summary
// (the median when runs are repeated).
struct Recorder : benchmark::ConsoleReporter {
    std::map<std::string, double> items_per_second;

    Recorder() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &reports) override
    {
        ConsoleReporter::ReportRuns(reports);
        for (const Run &r : reports) {
            if (r.error_occurred || (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median"))
                continue;
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end())
                items_per_second[r.run_name.function_name] = it->second.value;
        }
    }

    double get(const std::string &name) const
    {
        auto it = items_per_second.find(name);
        return it == items_per_second.end() ? 0 : it->second;
    }
};

std::string millions(double per_second)
{
    char s[32] = "-";
    if (per_second > 0)
        std::snprintf(s, sizeof s, "%.1f", per_second / 1e6);
    return s;
}

void print_throughput(const Recorder &rec)
{
    std::vector<std::string> cases;
    for (const auto &c : stream_cases) {
        std::string base = c->name.substr(0, c->name.rfind('/'));
        if (base.rfind("limit_", 0) != 0 && std::find(cases.begin(), cases.end(), base) == cases.end())
            cases.push_back(base);
    }
    cases.insert(cases.end(), {"short16", "short16_translit", "short256"});

    std::printf("\nThroughput in million characters per second; memcpy of the input (writing UTF-8,\n"
                "of the output) is what the memory allows\n");
    std::printf("%-20s %9s %9s %9s %9s   %-18s %s\n", "case", "ours", "glibc", "ICU", "memcpy", "ours/faster peer",
                "ours/memcpy");
    for (const std::string &c : cases) {
        double ours = rec.get(c + "/ours"), glibc = rec.get(c + "/glibc"), icu = rec.get(c + "/icu");
        double copy = rec.get(c + "/memcpy");
        if (ours == 0 && glibc == 0 && icu == 0)
            continue;
        char ratio[32] = "-", limit[32] = "-";
        if (ours > 0 && std::max(glibc, icu) > 0)
            std::snprintf(ratio, sizeof ratio, "%.2f (%s)", ours / std::max(glibc, icu),
                          glibc >= icu ? "glibc" : "ICU");
        if (ours > 0 && copy > 0)
            std::snprintf(limit, sizeof limit, "%.2f", ours / copy);
        std::printf("%-20s %9s %9s %9s %9s   %-18s %s\n", c.c_str(), millions(ours).c_str(), millions(glibc).c_str(),
                    millions(icu).c_str(), millions(copy).c_str(), ratio, limit);
    }
}

std::string ratio_of(double a, double b)
{
    char s[32] = "-";
    if (a > 0 && b > 0)
        std::snprintf(s, sizeof s, "%.2f", a / b);
    return s;
}

// Per level, the module against the limit loops and the peers on the same
// inputs, as table rows.
void print_limits(const Recorder &rec)
{
    for (simd_level level : processor_levels()) {
        const std::string ours = std::string("/ours_") + level_name(level);
        std::printf("\nModule at %s: million characters per second, one call on the whole input\n", level_name(level));
        std::printf("| input | module | scalar limit | vector limit | module / vector limit | module / scalar limit "
                    "| C library | ICU |\n|---|---|---|---|---|---|---|---|\n");
        for (const Direction &d : DIRECTIONS) {
            for (const LimitText &x : limit_texts()) {
                const std::string base = std::string("limit_") + d.name + "_" + x.name;
                const double m = rec.get(base + ours), sl = rec.get(base + "/scalar_limit"),
                             vl = rec.get(base + "/vector_limit");
                if (m == 0 && sl == 0)
                    continue;
                std::printf("| %s, %s | %s | %s | %s | %s | %s | %s | %s |\n", d.title, x.title, millions(m).c_str(),
                            millions(sl).c_str(), millions(vl).c_str(), ratio_of(m, vl).c_str(),
                            ratio_of(m, sl).c_str(), millions(rec.get(base + "/glibc")).c_str(),
                            millions(rec.get(base + "/icu")).c_str());
            }
        }
    }
}

// Splits one short one-shot call into the check for the transliteration
// module (one system call) and the rest.
void print_oneshot_split(const Recorder &rec)
{
    double dl = rec.get("oneshot_parts/translit_check"), oc = rec.get("oneshot_parts/open_close"),
           str = rec.get("short16/ours");
    if (dl == 0 || str == 0)
        return;
    double a = 1e9 / dl, b = 16 * 1e9 / str;
    std::string path = std::string("access of ") + ICV_TRANSLIT_PATH +
                       (access(ICV_TRANSLIT_PATH, F_OK) == 0 ? " (present)" : " (absent)");
    std::printf("\nOne _icv_iconvstr call on 16 characters, ns\n");
    std::printf("  %-62s %8.0f\n", ("(a) " + path).c_str(), a);
    std::printf("  %-62s %8.0f\n", "(b) _icv_iconvstr in total", b);
    std::printf("  %-62s %8.0f\n", "(b) - (a), everything else", b - a);
    if (oc > 0)
        std::printf("  %-62s %8.0f\n", "    of which _icv_open + _icv_close without (a)", 1e9 / oc - a);
    const double oct = rec.get("oneshot_parts/open_close_translit"), strt = rec.get("short16_translit/ours");
    if (oct > 0 && strt > 0) {
        std::printf("With the transliteration module present (%s)\n", ICV_LOCAL_TRANSLIT_PATH);
        std::printf("  %-62s %8.0f\n", "_icv_iconvstr in total", 16 * 1e9 / strt);
        std::printf("  %-62s %8.0f\n", "_icv_open + _icv_close", 1e9 / oct);
    }
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--corpus=", 9) == 0) {
            corpus_dir = argv[i] + 9;
        } else if (std::strncmp(argv[i], "--modules=", 10) == 0) {
            module_dir = argv[i] + 10;
        } else if (std::strncmp(argv[i], "--translit-modules=", 19) == 0) {
            local_translit_dir = argv[i] + 19;
        } else {
            std::fprintf(stderr,
                         "unknown argument %s\nusage: %s [benchmark flags] [--corpus=DIR] [--modules=DIR] "
                         "[--translit-modules=DIR]\n",
                         argv[i], argv[0]);
            return 2;
        }
    }
    try {
        forward_module();
        reverse_under_test();
        utf8_forward_under_test();
        utf8_reverse_under_test();
        load_level_modules();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    register_stream_cases();
    register_reverse_and_limit_cases();
    register_utf8_cases();
    register_limit_cases();
    register_nul_cases();
    register_oneshot_cases();
    Recorder rec;
    benchmark::RunSpecifiedBenchmarks(&rec);
    print_throughput(rec);
    print_limits(rec);
    print_oneshot_split(rec);
    stream_cases.clear(); // close our descriptors while the module is loaded
    benchmark::Shutdown();
    return 0;
}
