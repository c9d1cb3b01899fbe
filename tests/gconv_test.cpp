// SPDX-License-Identifier: MIT
// The gconv module through the C library's own iconv(3) and iconv(1): the
// C library loads the built module from GCONV_PATH, chains it with its own
// steps, and the results are checked against the conversion core, the
// icvconv command, and the C library's own ISO-2022-KR module.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gconv.h>
#include <iconv.h>
#include <link.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "gconv_support.h"
#include "host_test_support.h"
#include "icv_core.h"
#include "module.h"
#include "oracles.h"
#include "program_run.h"
#include "step_function.h"

namespace {

constexpr size_t FAILED = static_cast<size_t>(-1);
constexpr const char *ICV = "ISO-2022-KR-ICV";
constexpr const char *HEX = "ISO-2022-KR-ICV-HEX";
constexpr const char *GLIBC = "ISO-2022-KR";
constexpr uint32_t HEX_FORWARD = ICVHOST_ILLEGAL_HEX | ICVHOST_NON_ID_HEX;
constexpr uint32_t HEX_BACK = ICVHOST_ILLEGAL_UNHEX | ICVHOST_NON_ID_UNHEX;

const std::string KOREAN = "가나다 라마 abc 바사\n한국어 텍스트 ①②, 漢字 (KS X 1001)\n";

std::string iso(const std::string &utf8) { return core_convert("UTF-8", "ISO2022-KR", 0, utf8); }

// One iconv call with room to spare.
struct Call {
    size_t ret;
    int error;
    size_t consumed;
    std::string out;
};

Call call_once(iconv_t cd, const std::string &in)
{
    std::string buf(in.size() * 16 + 64, '\0');
    char *ip = const_cast<char *>(in.data()), *op = buf.data();
    size_t il = in.size(), ol = buf.size();
    errno = 0;
    const size_t ret = iconv(cd, &ip, &il, &op, &ol);
    const int e = ret == FAILED ? errno : 0;
    return {ret, e, static_cast<size_t>(ip - in.data()), std::string(buf.data(), op)};
}

Call call_once(const char *to, const char *from, const std::string &in)
{
    Descriptor d(to, from);
    if (!d.ok())
        return {FAILED, errno, 0, ""};
    return call_once(d.cd, in);
}

// ---- processes ------------------------------------------------------------------

using Result = ProgramResult;

// Runs a program with `input` on standard input, the C locale, GCONV_PATH
// as given and, in a sanitizer build, the sanitizer's runtime preloaded,
// since the module carries its instrumentation into any program.
Result run_program(const std::vector<std::string> &args, const std::string &input, const std::string &gconv_path,
                   const std::map<std::string, std::string> &more_env = {})
{
    std::map<std::string, std::string> vars{{"LC_ALL", "C"}, {"GCONV_PATH", gconv_path}};
    if (std::string(ICV_SANITIZER_PRELOAD) != "") {
        vars["LD_PRELOAD"] = ICV_SANITIZER_PRELOAD;
        vars["ASAN_OPTIONS"] = "detect_leaks=0";
    }
    for (const auto &[k, v] : more_env)
        vars[k] = v;
    return run_captured(args, input, environment_with(vars));
}

// iconv(1) with the product's module (no transliteration module at its
// fixed path) or with the build whose transliteration path is the build
// tree's.
Result iconv1(const std::vector<std::string> &args, const std::string &input,
              const std::string &dir = ICV_GCONV_PRODUCT_DIR)
{
    std::vector<std::string> argv{"iconv"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, input, dir);
}

Result icvconv(const std::vector<std::string> &args, const std::string &input)
{
    std::vector<std::string> argv{ICVCONV_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, input, "");
}

// Korean text from the system's message catalogues in UTF-8 when gettext
// is there, else the sample, repeated to about 1 MB.
std::string korean_corpus()
{
    std::string text;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/usr/share/locale/ko/LC_MESSAGES", ec)) {
        const Result r = run_program({"sh", "-c", "msgunfmt '" + e.path().string() + "' 2>/dev/null"}, "", "");
        if (r.status == 0 && glibc_try_convert(r.out, "UTF-8", "UTF-8"))
            text += r.out;
    }
    const std::string sample = sample_text();
    while (text.size() < 1000 * 1000)
        text += sample;
    return text;
}

// Of a text, the lines that the C library's ISO-2022-KR converts whole:
// text both modules take.
std::string lines_both_take(const std::string &text)
{
    std::string kept;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(start, end - start);
        if (glibc_try_convert(line, "UTF-8", GLIBC) && line.find("\xef\xbb\xbf") == std::string::npos)
            kept += line;
        start = end;
    }
    return kept;
}

// ---- the step function -------------------------------------------------------------

const struct __gconv_step *steps_of(iconv_t cd, size_t *count)
{
    const auto *info = reinterpret_cast<const struct __gconv_info *>(cd);
    *count = info->__nsteps;
    return info->__steps;
}

// The address of `gconv` in the loaded object whose path ends with `name`.
void *loaded_gconv(const std::string &name)
{
    struct found {
        std::string name, path;
    } f{name, ""};
    dl_iterate_phdr(
        [](struct dl_phdr_info *info, size_t, void *data) {
            auto *f = static_cast<found *>(data);
            const std::string path = info->dlpi_name;
            if (path.size() >= f->name.size() &&
                path.compare(path.size() - f->name.size(), f->name.size(), f->name) == 0)
                f->path = path;
            return 0;
        },
        &f);
    if (f.path.empty())
        return nullptr;
    void *h = dlopen(f.path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (h == nullptr)
        return nullptr;
    void *fn = dlsym(h, "gconv");
    dlclose(h);
    return fn;
}

// A loaded module's step gives the module's own function, which the C
// library stores mangled; a built-in step gives a function of the C
// library as it is.
TEST(GconvStep, GivesTheFunctionTheLibraryCalls)
{
    Descriptor ours("EUC-KR", ICV), builtin_next("UCS-2", ICV);
    ASSERT_TRUE(ours.ok() && builtin_next.ok());
    size_t n = 0;
    const struct __gconv_step *s = steps_of(ours.cd, &n);
    ASSERT_EQ(n, 2u);
    void *module = loaded_gconv("/ISO-2022-KR-ICV.so"), *euc_kr = loaded_gconv("/EUC-KR.so");
    ASSERT_NE(module, nullptr);
    ASSERT_NE(euc_kr, nullptr);
    EXPECT_EQ(reinterpret_cast<void *>(icv_gconv_step_function(&s[0])), module);
    EXPECT_EQ(reinterpret_cast<void *>(icv_gconv_step_function(&s[1])), euc_kr);
    EXPECT_NE(reinterpret_cast<void *>(s[1].__fct), euc_kr); // stored mangled

    s = steps_of(builtin_next.cd, &n);
    ASSERT_EQ(n, 2u);
    ASSERT_EQ(s[1].__shlib_handle, nullptr);
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void *>(icv_gconv_step_function(&s[1])), &info), 0);
    EXPECT_NE(std::string(info.dli_fname).find("libc.so"), std::string::npos) << info.dli_fname;
}

// ---- names and chains -------------------------------------------------------------

// ISO-2022-KR-ICV is written from INTERNAL, read into INTERNAL and UTF-8;
// ISO-2022-KR-ICV-HEX joins UTF-8 alone.
TEST(Gconv, OpensItsNamesAndTheirRoutes)
{
    const struct {
        const char *to, *from;
        size_t steps;
    } cases[] = {
        {ICV, "UTF-8", 2},
        {"UTF-8", ICV, 1},
        {"ISO2022KR-ICV", "UTF-16", 2},
        {"utf8", "iso_2022_kr-icv", 1},
        {"CSISO2022KR-ICV//TRANSLIT", "UTF-8", 2},
        {ICV, "EUC-KR", 2},
        {"UTF-16", ICV, 2},
        {ICV, "UCS-2", 2},
        {HEX, "UTF-8", 1},
        {"UTF-8", HEX, 1},
        {"ISO2022KR-ICV-HEX", "UTF-16", 3},
        {"UTF-16", HEX, 3},
    };
    for (const auto &c : cases) {
        Descriptor d(c.to, c.from);
        ASSERT_TRUE(d.ok()) << c.from << " to " << c.to << ": " << strerror(errno);
        size_t n = 0;
        steps_of(d.cd, &n);
        EXPECT_EQ(n, c.steps) << c.from << " to " << c.to;
    }
    errno = 0;
    Descriptor none("ISO-2022-KR-ICV-X", "UTF-8");
    EXPECT_FALSE(none.ok());
    EXPECT_EQ(errno, EINVAL);
}

// Chains through INTERNAL: the step before or after the module is a loaded
// module of the C library's (EUC-KR, UTF-16) or built into it (UCS-2,
// UCS-4BE); each gives the text back as the C library converts it.
TEST(Gconv, ChainsThroughInternalWithLoadedAndBuiltInSteps)
{
    std::string text;
    for (int i = 0; i < 200; ++i)
        text += KOREAN;
    const std::string expected_iso = iso(text);
    const char *const others[] = {"EUC-KR", "UTF-16", "UCS-2", "UCS-4BE", "UTF-8"};
    for (const char *other : others) {
        const std::string in = glibc_convert(text, "UTF-8", other);
        for (size_t room : {size_t{5}, size_t{64}, size_t{4096}, in.size() * 4}) {
            const IconvResult fwd = convert_pieces(ICV, other, in, in.size(), room);
            EXPECT_EQ(fwd.error, 0) << other;
            EXPECT_EQ(hex_bytes(fwd.out), hex_bytes(expected_iso)) << "from " << other << ", room " << room;
            const IconvResult back = convert_pieces(other, ICV, expected_iso, expected_iso.size(), room);
            EXPECT_EQ(back.error, 0) << other;
            EXPECT_EQ(hex_bytes(back.out), hex_bytes(in)) << "to " << other << ", room " << room;
        }
    }
}

// The Korean corpus as the core converts it, in both directions.
TEST(Gconv, CorpusAsTheCoreConvertsIt)
{
    const std::string text = lines_both_take(korean_corpus());
    const std::string expected = iso(text);
    const IconvResult fwd = convert_pieces(ICV, "UTF-8", text, 65536, 65536);
    EXPECT_EQ(fwd.error, 0);
    EXPECT_TRUE(fwd.out == expected) << "forward differs";
    const IconvResult back = convert_pieces("UTF-8", ICV, expected, 65536, 65536);
    EXPECT_EQ(back.error, 0);
    EXPECT_TRUE(back.out == text) << "reverse differs";
}

// Any cut of the input and any size of the output buffer give the bytes of
// one call: the state travels in the descriptor's mbstate_t, a character
// cut by the input waits for the rest, and a chain's last step that fills
// up makes the module convert its round again up to there.
TEST(Gconv, EveryInputAndOutputSplit)
{
    const std::string korean = "가a 나다\n라①b";
    const std::string hex_text = std::string("a가\xc3\xa9") + "\xff" + "b\xf0\x9f\x98\x80" + "\xe4\xb8";
    const std::string hex_iso = core_convert("UTF-8", "ISO2022-KR", HEX_FORWARD, hex_text) + "NI--C3NI--A9 IL--41";
    const struct {
        const char *to, *from;
        std::string in, expected;
    } cases[] = {
        {ICV, "UTF-8", korean, iso(korean)},
        {"UTF-8", ICV, iso(korean), korean},
        {ICV, "EUC-KR", glibc_convert(korean, "UTF-8", "EUC-KR"), iso(korean)},
        {"EUC-KR", ICV, iso(korean), glibc_convert(korean, "UTF-8", "EUC-KR")},
        {"UTF-16LE", ICV, iso(korean), glibc_convert(korean, "UTF-8", "UTF-16LE")},
        {"UCS-2", ICV, iso(korean), glibc_convert(korean, "UTF-8", "UCS-2")},
        {HEX, "UTF-8", hex_text, core_convert("UTF-8", "ISO2022-KR", HEX_FORWARD, hex_text) + "IL--E4IL--B8"},
        {"UTF-8", HEX, hex_iso, core_convert("ISO2022-KR", "UTF-8", HEX_BACK, hex_iso)},
        {"UTF-16LE", HEX, iso("가나"), glibc_convert("가나", "UTF-8", "UTF-16LE")},
        {"ISO-2022-KR-ICV//IGNORE", "UTF-8", "a \xc3\xa9가\xff나", iso("a 가나")},
        {"UTF-8//IGNORE", ICV, iso("가a") + "\x80" + iso("나"), "가a나"},
    };
    for (const auto &c : cases) {
        const IconvResult whole = convert_pieces(c.to, c.from, c.in, c.in.size(), c.in.size() * 16 + 64);
        ASSERT_EQ(whole.error, 0) << c.from << " to " << c.to;
        ASSERT_EQ(hex_bytes(whole.out), hex_bytes(c.expected)) << c.from << " to " << c.to;
        for (size_t piece = 1; piece <= c.in.size(); ++piece)
            for (size_t room = 1; room <= c.expected.size() + 1; ++room) {
                const IconvResult got = convert_pieces(c.to, c.from, c.in, piece, room);
                ASSERT_EQ(got.error, 0) << c.from << " to " << c.to << ", piece " << piece << ", room " << room;
                ASSERT_EQ(hex_bytes(got.out), hex_bytes(c.expected))
                    << c.from << " to " << c.to << ", piece " << piece << ", room " << room;
            }
    }
}

// ---- as the C library's own module -------------------------------------------------

// Where both modules have the character, errors stop at the same byte with
// the same errno, in either direction, also through a chain.
TEST(Gconv, ErrorsWhereTheCLibrarysModuleHasThem)
{
    const struct {
        const char *from, *to;
        std::string in;
    } cases[] = {
        {"UTF-8", ICV,
         "a\xc3\xa9"
         "b"},                               // é: no counterpart
        {"UTF-8", ICV, "가나\xe2\x82\xac"},  // €
        {"UTF-8", ICV, "a\xf0\x9f\x98\x80"}, // outside the BMP
        {"UTF-8", ICV, "가\xef\xbf\xbe"},    // U+FFFE
        {"UTF-8", ICV,
         "ab\xff"
         "c"},                               // illegal byte
        {"UTF-8", ICV, "\xc0\x80"},          // overlong
        {"UTF-8", ICV, "a\xed\xa0\x80"},     // surrogate
        {"UTF-8", ICV, "a\xf4\x90\x80\x80"}, // past U+10FFFF
        {"UTF-8", ICV,
         "가\xe4\xb8"
         "a"},                         // cut inside the text
        {"UTF-8", ICV, "abc\xe4\xb8"}, // cut by the end: EINVAL
        {"UTF-8", ICV, "\xea"},
        {"UTF-16LE", ICV, glibc_convert("가é", "UTF-8", "UTF-16LE")},
        {"EUC-KR", ICV, "\xb0\xa1\xff\xff"},
        {ICV, "UTF-8",
         "a\x80"
         "b"},                                     // 8-bit byte
        {ICV, "UTF-8", "\x1b$)C\x0e\x7f\x21\x0f"}, // no such pair
        {ICV, "UTF-8", "\x1b$)C\x0e\x30\x21\x30\x7f"},
        {ICV, "UTF-8", "\x1b$)C\x0e\x30"}, // pair cut by the end: EINVAL
        {ICV, "UTF-8", "a\x1b$)"},         // designation cut by the end
        {ICV, "UTF-8", "\x1b$)C\x0e\x30\x21\x0f\xa1"},
        {ICV, "EUC-KR", "\x1b$)C\x0e\x30\x21\x22\x7f"},
        {ICV, "UTF-16", "\x1b$)C\x0e\x30\x21\x0f\xc1"},
    };
    for (const auto &c : cases) {
        const auto glibc = [](const char *name) { return strcmp(name, ICV) == 0 ? GLIBC : name; };
        const std::string what = std::string(c.from) + " to " + c.to + ": " + hex_bytes(c.in);
        ASSERT_TRUE(Descriptor(c.to, c.from).ok() && Descriptor(glibc(c.to), glibc(c.from)).ok()) << what;
        const Call ours = call_once(c.to, c.from, c.in), theirs = call_once(glibc(c.to), glibc(c.from), c.in);
        EXPECT_EQ(ours.ret, theirs.ret) << what;
        EXPECT_EQ(ours.error, theirs.error) << what;
        EXPECT_EQ(ours.consumed, theirs.consumed) << what;
    }
}

// //IGNORE passes illegal input and characters without counterpart over
// and, as the C library's modules do, ends a call that did with EILSEQ;
// what remains is the same text.
TEST(Gconv, IgnoreAsTheCLibrarysModule)
{
    const struct {
        const char *from, *to;
        std::string in;
    } cases[] = {
        {"UTF-8", "ISO-2022-KR-ICV//IGNORE",
         "a\xc3\xa9"
         "b가\xff나\xf0\x9f\x98\x80"},
        {"UTF-8", "ISO-2022-KR-ICV//IGNORE", KOREAN},
        {"UTF-16LE", "ISO-2022-KR-ICV//IGNORE", glibc_convert("가é나", "UTF-8", "UTF-16LE")},
        {ICV, "UTF-8//IGNORE",
         "a\x80"
         "b\x1b$)C\x0e\x30\x21\x7f\x21\x30\x21\x0f"},
        {ICV, "EUC-KR//IGNORE",
         "a\x80"
         "b\x1b$)C\x0e\x30\x21\x0f"},
    };
    for (const auto &c : cases) {
        const auto glibc = [](const char *name) {
            const std::string n = name;
            return n.rfind(ICV, 0) == 0 && n.rfind(HEX, 0) != 0 ? std::string(GLIBC) + n.substr(strlen(ICV)) : n;
        };
        const std::string what = std::string(c.from) + " to " + c.to + ": " + hex_bytes(c.in);
        ASSERT_TRUE(Descriptor(c.to, c.from).ok() && Descriptor(glibc(c.to).c_str(), glibc(c.from).c_str()).ok())
            << what;
        const Call ours = call_once(c.to, c.from, c.in);
        const Call theirs = call_once(glibc(c.to).c_str(), glibc(c.from).c_str(), c.in);
        EXPECT_EQ(ours.ret, theirs.ret) << what;
        EXPECT_EQ(ours.error, theirs.error) << what;
        EXPECT_EQ(ours.consumed, theirs.consumed) << what;
        const bool writes_iso = strcmp(c.from, ICV) != 0;
        // The C library's module writes the designation first; the text is the same.
        EXPECT_EQ(writes_iso ? glibc_convert(ours.out, GLIBC, "UTF-8") : ours.out,
                  writes_iso ? glibc_convert(theirs.out, GLIBC, "UTF-8") : theirs.out)
            << what;
    }
}

// Where the two modules differ, each behaves as the README says: the
// designation, a byte-order mark, and the partial writes of a full buffer.
TEST(Gconv, DiffersFromTheCLibrarysModuleWhereDocumented)
{
    // Ours designates in front of the first SO; the C library's module
    // writes the designation at the start of its output.
    EXPECT_EQ(hex_bytes(call_once(ICV, "UTF-8", "ab").out), "61 62");
    EXPECT_EQ(hex_bytes(call_once(GLIBC, "UTF-8", "ab").out), "1B 24 29 43 61 62");
    // U+FEFF is read as no character; the C library's module has none for it.
    const Call bom = call_once(ICV, "UTF-8",
                               "\xef\xbb\xbf"
                               "a");
    EXPECT_EQ(bom.ret, 0u);
    EXPECT_EQ(hex_bytes(bom.out), "61");
    EXPECT_EQ(call_once(GLIBC, "UTF-8",
                        "\xef\xbb\xbf"
                        "a")
                  .error,
              EILSEQ);
    // A character that does not fit is written not at all; the C library's
    // module may leave the designation and SO of it written.
    for (const char *name : {ICV, GLIBC}) {
        Descriptor d(name, "UTF-8");
        char in[] = "가", buf[5];
        char *ip = in, *op = buf;
        size_t il = 3, ol = sizeof buf;
        EXPECT_EQ(iconv(d.cd, &ip, &il, &op, &ol), FAILED);
        EXPECT_EQ(errno, E2BIG);
        EXPECT_EQ(il, 3u);
        EXPECT_EQ(op - buf, strcmp(name, ICV) == 0 ? 0 : 5) << name;
    }
}

// ---- //TRANSLIT, flush and reset -------------------------------------------------------

// //TRANSLIT uses the project's transliteration table, as icvconv does, and
// the call's result counts the characters transliterated; a character it
// declines is EILSEQ there, and dropped under //TRANSLIT//IGNORE.
TEST(Gconv, TranslitAsTheCommand)
{
    const std::string text = "café – 가 “ok” ™\n";
    const Result r = run_program({ICVCONV_LOCAL_TRANSLIT_PATH, "-f", "UTF-8", "-t", "ISO-2022-KR//TRANSLIT"}, text, "");
    ASSERT_EQ(r.status, 0) << r.err;
    const Call got = call_once("ISO-2022-KR-ICV//TRANSLIT", "UTF-8", text);
    EXPECT_EQ(got.error, 0);
    EXPECT_EQ(hex_bytes(got.out), hex_bytes(r.out));
    EXPECT_EQ(got.ret, 2u); // é and –; the quotes and ™ are in KS X 1001
    const Call from_internal =
        call_once("ISO-2022-KR-ICV//TRANSLIT", "UTF-16LE", glibc_convert(text, "UTF-8", "UTF-16LE"));
    EXPECT_EQ(hex_bytes(from_internal.out), hex_bytes(r.out));

    const std::string declined = "a\xee\x80\x80"
                                 "b가"; // U+E000
    const Call stopped = call_once("ISO-2022-KR-ICV//TRANSLIT", "UTF-8", declined);
    EXPECT_EQ(stopped.error, EILSEQ);
    EXPECT_EQ(stopped.consumed, 1u);
    const Call dropped = call_once("ISO-2022-KR-ICV//TRANSLIT//IGNORE", "UTF-8", declined + "é");
    EXPECT_EQ(dropped.error, EILSEQ);
    EXPECT_EQ(dropped.consumed, declined.size() + 2);
    EXPECT_EQ(hex_bytes(dropped.out), hex_bytes(iso("ab가e")));
}

// iconv(cd, NULL, NULL, &out, &left) ends the output in the initial shift
// state, or fails with E2BIG and changes nothing; iconv(cd, NULL, NULL,
// NULL, NULL) returns to it writing nothing.  Either way the descriptor
// then converts as a fresh one.
TEST(Gconv, FlushAndReset)
{
    Descriptor d(ICV, "UTF-8"), fresh(ICV, "UTF-8");
    EXPECT_EQ(hex_bytes(call_once(d.cd, "가").out), "1B 24 29 43 0E 30 21");
    char buf[8];
    char *op = buf;
    size_t ol = 0;
    EXPECT_EQ(iconv(d.cd, nullptr, nullptr, &op, &ol), FAILED);
    EXPECT_EQ(errno, E2BIG);
    ol = 1;
    EXPECT_EQ(iconv(d.cd, nullptr, nullptr, &op, &ol), 0u);
    EXPECT_EQ(hex_bytes(std::string(buf, op)), "0F");
    EXPECT_EQ(call_once(d.cd, "나").out, call_once(fresh.cd, "나").out);
    EXPECT_EQ(iconv(d.cd, nullptr, nullptr, nullptr, nullptr), 0u);
    Descriptor fresh2(ICV, "UTF-8");
    EXPECT_EQ(call_once(d.cd, "a가").out, call_once(fresh2.cd, "a가").out);

    // Reading: a reset forgets SO, and a cut pair.
    Descriptor r("UTF-8", ICV);
    EXPECT_EQ(call_once(r.cd, "\x1b$)C\x0e\x30\x21").out, "가");
    EXPECT_EQ(iconv(r.cd, nullptr, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(call_once(r.cd, "\x30\x21").out, "0!");
    // Through a chain the flush reaches the last step.
    Descriptor chain("UTF-16", ICV);
    const Call first = call_once(chain.cd, "\x1b$)C\x0e\x30\x21");
    EXPECT_EQ(hex_bytes(first.out), hex_bytes(glibc_convert("가", "UTF-8", "UTF-16")));
    op = buf;
    ol = sizeof buf;
    EXPECT_EQ(iconv(chain.cd, nullptr, nullptr, &op, &ol), 0u);
    EXPECT_EQ(op, buf);
    EXPECT_EQ(hex_bytes(call_once(chain.cd, "\x30\x21").out), hex_bytes(glibc_convert("0!", "UTF-8", "UTF-16")));
}

// A thread's handle holds the state of the descriptor it converted last;
// descriptors that take turns on one thread, with flushes, resets and
// flushes without room between their calls, give what each gives alone.
TEST(Gconv, DescriptorsTakingTurnsOnOneThread)
{
    const std::string text = "가나 abc 다\n라마바 x";
    const struct {
        const char *to, *from;
        std::string in;
    } routes[] = {
        {ICV, "UTF-8", text},
        {ICV, "UTF-16", glibc_convert(text, "UTF-8", "UTF-16")},
        {HEX, "UTF-8", text + "\xff"},
        {"UTF-8", ICV, iso(text)},
        {"UTF-8", HEX, iso(text) + "IL--FF"},
        {"EUC-KR", ICV, iso(text)},
    };
    enum op { CONVERT, FLUSH, FLUSH_NO_ROOM, RESET };
    constexpr op OPS[] = {CONVERT, CONVERT, FLUSH_NO_ROOM, CONVERT, FLUSH, CONVERT, RESET, CONVERT, FLUSH};
    constexpr size_t CONVERTS = 5;
    struct progress {
        size_t pos = 0, converts = 0;
        std::string out;
    };
    // One op on a descriptor; each CONVERT takes the next fifth of the input.
    const auto apply = [](iconv_t cd, op o, const std::string &in, progress &p) {
        char buf[256];
        char *out = buf;
        size_t room = o == FLUSH_NO_ROOM ? 0 : sizeof buf;
        if (o == CONVERT) {
            const size_t piece = p.converts + 1 == CONVERTS ? std::string::npos : in.size() / CONVERTS + 1;
            const Call c = call_once(cd, in.substr(p.pos, piece));
            p.pos += c.consumed;
            p.out += c.out;
            ++p.converts;
        } else if (o == RESET) {
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        } else {
            iconv(cd, nullptr, nullptr, &out, &room);
        }
        p.out.append(buf, out);
    };
    for (const auto &r : routes) {
        progress alone;
        {
            Descriptor d(r.to, r.from);
            ASSERT_TRUE(d.ok()) << r.to << " from " << r.from;
            for (op o : OPS)
                apply(d.cd, o, r.in, alone);
        }
        ASSERT_EQ(alone.converts, CONVERTS);
        // a and b take turns op by op, and c converts another route between.
        Descriptor a(r.to, r.from), b(r.to, r.from), c(ICV, "UTF-8");
        progress pa, pb;
        for (op o : OPS) {
            apply(a.cd, o, r.in, pa);
            call_once(c.cd, "한");
            apply(b.cd, o, r.in, pb);
        }
        EXPECT_EQ(hex_bytes(pa.out), hex_bytes(alone.out)) << r.to << " from " << r.from;
        EXPECT_EQ(hex_bytes(pb.out), hex_bytes(alone.out)) << r.to << " from " << r.from;
        EXPECT_EQ(pa.pos, r.in.size());
    }
}

// ---- ISO-2022-KR-ICV-HEX ------------------------------------------------------------

// Random bytes, less the characters that the hex round trip does not give
// back (U+FEFF, U+3400..U+3D2D, U+F759..U+F75D; README).
std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(gen() & 0xFF);
    for (size_t i = 0; i + 2 < s.size(); ++i) {
        const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
        if ((b(0) & 0xF0) != 0xE0 || (b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80)
            continue;
        const uint32_t v = (b(0) & 0x0Fu) << 12 | (b(1) & 0x3Fu) << 6 | (b(2) & 0x3Fu);
        if (v == 0xFEFF || (v >= 0x3400 && v <= 0x3D2D) || (v >= 0xF759 && v <= 0xF75D))
            s[i] = '\xff';
    }
    return s;
}

// Any bytes go to 7-bit ISO-2022-KR and back as they were, in pieces of
// any size, with the command's bytes on the way.
TEST(Gconv, HexRoundTripOfRandomBytes)
{
    for (unsigned seed = 1; seed <= 8; ++seed) {
        const std::string bytes = random_bytes(20000 + seed, seed);
        const size_t piece = 1 + seed * 997;
        const IconvResult fwd = convert_pieces(HEX, "UTF-8", bytes, piece, 4096);
        ASSERT_EQ(fwd.error, 0) << seed;
        for (unsigned char c : fwd.out)
            ASSERT_LT(c, 0x80) << seed;
        const Result cmd = icvconv({"-f", "UTF-8", "-t", "ISO-2022-KR", "--illegal=hex", "--non-identical=hex"}, bytes);
        EXPECT_TRUE(fwd.out == cmd.out) << "not the command's bytes, seed " << seed;
        const IconvResult back = convert_pieces("UTF-8", HEX, fwd.out, piece, 4096);
        ASSERT_EQ(back.error, 0) << seed;
        EXPECT_TRUE(back.out == bytes) << "not given back, seed " << seed;
    }
}

// ---- the conversion core's stop ---------------------------------------------------------

// ICV_CORE_NON_ID_STOP: the call stops in front of the character, the
// output and the counts are those of the characters before it.
TEST(GconvCore, StopsInFrontOfACharacterWithoutCounterpart)
{
    const struct {
        const char *from;
        uint32_t flags;
        std::string in;
        size_t consumed;
        int stopped, illegal;
        uint64_t non_id;
    } cases[] = {
        {"UTF-8", ICV_CORE_NON_ID_STOP,
         "a가\xc3\xa9"
         "b",
         4, 1, 0, 0},
        {"UTF-8", ICV_CORE_NON_ID_STOP, "ab\xff", 2, 0, 1, 0},
        {"UTF-8", ICV_CORE_NON_ID_STOP | ICVHOST_ILLEGAL_DROP, "a\xff\xc3\xa9", 2, 1, 1, 0},
        {"UTF-8", ICV_CORE_NON_ID_STOP | ICVHOST_NON_ID_DROP,
         "a\xc3\xa9"
         "b",
         4, 0, 0, 1},
        {"UCS-4LE", ICV_CORE_NON_ID_STOP, ucs4le({0xAC00, 0xE9}), 4, 1, 0, 0},
        {"UTF-8", ICV_CORE_NON_ID_STOP | ICVHOST_NON_ID_TRANSLIT, "\xee\x80\x80", 0, 1, 0, 0},
    };
    for (const auto &c : cases) {
        icv_core *h = icv_core_open(c.from, "ISO2022-KR", c.flags);
        ASSERT_NE(h, nullptr);
        std::string copy = c.in, out(64, '\0');
        char *ip = copy.data(), *op = out.data();
        size_t il = copy.size(), ol = out.size();
        icv_core_convert(h, &ip, &il, &op, &ol);
        EXPECT_EQ(static_cast<size_t>(ip - copy.data()), c.consumed) << hex_bytes(c.in);
        EXPECT_EQ(icv_core_stopped_at_non_identical(h), c.stopped) << hex_bytes(c.in);
        EXPECT_EQ(icv_core_read_illegal(h), c.illegal) << hex_bytes(c.in);
        EXPECT_EQ(icv_core_non_identical_chars(h), c.non_id) << hex_bytes(c.in);
        EXPECT_EQ(icv_core_non_identical_bytes(h), c.non_id * 2) << hex_bytes(c.in);
        icv_core_close(h);
    }
}

// ---- iconv(1) and a program built on iconv(3) -----------------------------------

// iconv(1) with GCONV_PATH gives icvconv's bytes on the Korean corpus, in
// both directions, with -c too, and with -HEX.
TEST(GconvCommand, IconvGivesTheCommandsBytes)
{
    const std::string corpus = korean_corpus();
    const std::string both = lines_both_take(corpus);
    const Result fwd = iconv1({"-f", "UTF-8", "-t", ICV}, both);
    const Result fwd_cmd = icvconv({"-f", "UTF-8", "-t", "ISO-2022-KR"}, both);
    ASSERT_EQ(fwd.status, 0) << fwd.err;
    EXPECT_TRUE(fwd.out == fwd_cmd.out && !fwd.out.empty());
    const Result back = iconv1({"-f", ICV, "-t", "UTF-8"}, fwd.out);
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_TRUE(back.out == both);

    const Result dropped = iconv1({"-c", "-f", "UTF-8", "-t", ICV}, corpus);
    const Result dropped_cmd = icvconv({"-c", "-f", "UTF-8", "-t", "ISO-2022-KR"}, corpus);
    EXPECT_TRUE(dropped.out == dropped_cmd.out);
    const Result hex = iconv1({"-f", "UTF-8", "-t", HEX}, corpus);
    const Result hex_cmd =
        icvconv({"-f", "UTF-8", "-t", "ISO-2022-KR", "--illegal=hex", "--non-identical=hex"}, corpus);
    ASSERT_EQ(hex.status, 0) << hex.err;
    EXPECT_TRUE(hex.out == hex_cmd.out);
    const Result hex_back = iconv1({"-f", HEX, "-t", "UTF-8"}, hex.out);
    EXPECT_TRUE(hex_back.out == corpus);
}

// What iconv(1) reports and its exit status are those it has with the C
// library's own module.
TEST(GconvCommand, IconvReportsAsWithTheCLibrarysModule)
{
    const struct {
        std::vector<std::string> args;
        std::string in;
    } cases[] = {
        {{"-f", "UTF-8", "-t", "@"}, "가나 é 다"},
        {{"-f", "UTF-8", "-t", "@"}, "가나 \xff"},
        {{"-f", "UTF-8", "-t", "@"}, "가나\xea\xb0"},
        {{"-c", "-f", "UTF-8", "-t", "@"}, "가나 é 다"},
        {{"-f", "@", "-t", "UTF-8"}, "\x1b$)C\x0e\x30\x21\x7f\x7f"},
        {{"-f", "@", "-t", "EUC-KR"}, "a\xff"},
        {{"-f", "@", "-t", "UTF-8"}, "\x1b$)C\x0e\x30"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> ours = c.args, theirs = c.args;
        for (size_t i = 0; i < ours.size(); ++i)
            if (ours[i] == "@") {
                ours[i] = ICV;
                theirs[i] = GLIBC;
            }
        const Result a = iconv1(ours, c.in), b = iconv1(theirs, c.in);
        EXPECT_EQ(a.status, b.status) << hex_bytes(c.in);
        EXPECT_EQ(a.err, b.err) << hex_bytes(c.in);
    }
    // The product's module transliterates when the transliteration module
    // is at its fixed path, and finds no replacement without it.
    const Result t = iconv1({"-f", "UTF-8", "-t", "ISO-2022-KR-ICV//TRANSLIT"}, "é");
    const bool present = access(ICV_TRANSLIT_PATH, F_OK) == 0;
    EXPECT_EQ(t.status, present ? 0 : 1);
    EXPECT_EQ(t.out, present ? "e" : "");
}

// git re-encodes its log output with iconv(3).
TEST(GconvCommand, GitLogInIso2022kr)
{
    if (run_program({"sh", "-c", "command -v git"}, "", "").status != 0)
        GTEST_SKIP() << "git is not installed (Debian package git)";
    TempDir dir;
    const std::string repo = dir.file("repo");
    const std::map<std::string, std::string> env = {
        {"HOME", dir.str()},
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {"GIT_AUTHOR_NAME", "홍길동"},
        {"GIT_AUTHOR_EMAIL", "a@example.org"},
        {"GIT_COMMITTER_NAME", "홍길동"},
        {"GIT_COMMITTER_EMAIL", "a@example.org"},
        {"GIT_AUTHOR_DATE", "2020-01-01T00:00:00Z"},
        {"GIT_COMMITTER_DATE", "2020-01-01T00:00:00Z"}};
    const std::string message = "한국어 커밋 메시지 (ASCII too)";
    ASSERT_EQ(run_program({"git", "init", "-q", repo}, "", "", env).status, 0);
    ASSERT_EQ(run_program({"git", "-C", repo, "commit", "-q", "--allow-empty", "-m", message}, "", "", env).status, 0);
    const Result log =
        run_program({"git", "-C", repo, "-c", std::string("i18n.logOutputEncoding=") + ICV, "log", "--format=%an: %s"},
                    "", ICV_GCONV_PRODUCT_DIR, env);
    ASSERT_EQ(log.status, 0) << log.err;
    EXPECT_EQ(hex_bytes(log.out), hex_bytes(iso("홍길동: " + message) + "\n"));
    const Result glibc =
        run_program({"git", "-C", repo, "-c", "i18n.logOutputEncoding=ISO-2022-KR", "log", "--format=%an: %s"}, "", "",
                    env);
    EXPECT_EQ(glibc_convert(glibc.out, GLIBC, "UTF-8"), glibc_convert(log.out, GLIBC, "UTF-8"));
}

} // namespace
