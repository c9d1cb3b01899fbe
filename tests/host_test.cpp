// SPDX-License-Identifier: MIT
// The host layer: names and aliases, locating, checking and loading the
// modules, conversion and control requests through it, and listing.
#include <dlfcn.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <icvhost/icvhost.h>

#include "host_test_support.h"
#include "module.h"

namespace {

// Joined with a slash, these two give the path of a real module that tests below copy or link to.
// The file name is the canonical source name, a percent sign, the canonical target name and .so,
// and the tests that build directories of their own depend on that spelling.
const char BUILD_DIR[] = ICV_MODULE_BUILD_DIR;
const char FORWARD_MODULE[] = "UCS-4LE%ISO2022-KR.so";

// Every test starts from the build tree's modules.
class Host : public ::testing::Test {
protected:
    // Google Test builds a fresh fixture for each test, so this is in force before the body
    // starts. A test that needs another directory declares a ScopedEnv of its own on top of it.
    ScopedEnv dir_{"ICVHOST_MODULE_DIR", std::string(BUILD_DIR)};
};

// unique_ptr does not call its deleter on a null pointer, so a failed open closes nothing, and a
// handle is closed on the way out even when an ASSERT leaves a test early.
struct Closer {
    void operator()(icvhost *h) const { icvhost_close(h); }
};
using handle = std::unique_ptr<icvhost, Closer>;

// A failure is recorded but does not stop the caller, since ASSERT cannot be used in a function
// that returns a value. The handle that comes back may then be null. The status is checked on
// success as well, so a good open has to report ICVHOST_OK.
handle open_ok(const char *from, const char *to, uint32_t flags = 0)
{
    icvhost_error err;
    handle h(icvhost_open(from, to, flags, &err));
    EXPECT_NE(h, nullptr) << from << " -> " << to << ": " << err.message;
    EXPECT_EQ(err.status, ICVHOST_OK);
    return h;
}

// Returns the error by value for the caller to look into. The close is there for an open that
// succeeds against expectation, so that the descriptor does not leak; in the expected case it gets
// a null handle.
icvhost_error open_fails(const char *from, const char *to)
{
    icvhost_error err;
    icvhost *h = icvhost_open(from, to, 0, &err);
    EXPECT_EQ(h, nullptr) << from << " -> " << to;
    icvhost_close(h);
    return err;
}

// Converts all of `in` in one call and flushes.
std::string convert_all(icvhost *h, std::string in)
{
    // The factor leaves room for text that grows and the 16 for the designation and shifts of
    // short input. The four UTF-8 bytes of "가A" get 48 bytes and need 9: four of designation, SO,
    // two for the pair, SI and the letter.
    std::string out(in.size() * 8 + 16, '\0');
    char *ip = in.data();
    size_t il = in.size();
    char *op = out.data();
    size_t ol = out.size();
    EXPECT_NE(icvhost_convert(h, &ip, &il, &op, &ol), CALL_FAILED) << strerror(errno);
    // The flush goes on at the position and with the room that the conversion left. It is needed
    // for text that ends in Hangul: "가" gets its closing SI here, and without the call the output
    // would stop after the pair.
    EXPECT_EQ(icvhost_flush(h, &op, &ol), 0u);
    out.resize(out.size() - ol);
    return out;
}

// One integer carries the argument in and the answer out, so the return value is whatever the
// request left there. Get requests can leave the argument at its default of 0.
int32_t ctl(icvhost *h, int request, int32_t value = 0)
{
    EXPECT_EQ(icvhost_ctl(h, request, &value), 0) << "request " << request;
    return value;
}

// Expected bytes come from a separate converter and not from the modules under test. The arguments
// are text, source, target.
std::string ucs4le_of_utf8(const std::string &utf8) { return glibc_convert(utf8, "UTF-8", "UCS-4LE"); }

TEST_F(Host, CanonicalNamesAndAliases)
{
    // Each row gives a spelling and the canonical name it must map to, or nullptr for a refusal.
    // Case does not matter, but the whole string has to match: a suffix, a path, a leading space
    // or a joined pair of known names is refused, as are the empty and the null name.
    const std::pair<const char *, const char *> cases[] = {
        {"ISO2022-KR", "ISO2022-KR"},
        {"ISO-2022-KR", "ISO2022-KR"},
        {"iso-2022-kr", "ISO2022-KR"},
        {"ISO2022KR", "ISO2022-KR"},
        {"ISO_2022_KR", "ISO2022-KR"},
        {"csISO2022KR", "ISO2022-KR"},
        {"CSISO2022KR", "ISO2022-KR"},
        {"UCS-4LE", "UCS-4LE"},
        {"ucs4le", "UCS-4LE"},
        {"UCS-4-LE", "UCS-4LE"},
        {"UTF-32LE", nullptr},
        {"UCS-4", nullptr},
        {"UTF-8", "UTF-8"},
        {"utf-8", "UTF-8"},
        {"UTF8", "UTF-8"},
        {"utf8", "UTF-8"},
        {"UTF-16", nullptr},
        {"ISO-2022-KR//IGNORE", nullptr},
        {"../UCS-4LE", nullptr},
        {"UCS-4LE/", nullptr},
        {"ISO2022-KR%UCS-4LE", nullptr},
        {"", nullptr},
        {" ISO-2022-KR", nullptr},
        {nullptr, nullptr},
    };
    for (const auto &[name, canonical] : cases) {
        const char *got = icvhost_canonical_name(name);
        if (canonical == nullptr)
            EXPECT_EQ(got, nullptr) << name;
        else
            EXPECT_STREQ(got, canonical) << name;
    }
}

TEST_F(Host, OpensByEveryAlias)
{
    const std::string text = "가A";
    const std::string ucs4 = ucs4le_of_utf8(text);
    const std::string iso = glibc_convert(text, "UTF-8", "ISO-2022-KR");
    // Four spellings of one side and five of the other make 20 pairs, and each pair is opened in
    // both directions.
    for (const char *u : {"UCS-4LE", "ucs-4le", "UCS4LE", "UCS-4-LE"}) {
        for (const char *k : {"ISO2022-KR", "ISO-2022-KR", "iso2022kr", "ISO_2022_KR", "csISO2022KR"}) {
            handle fwd = open_ok(u, k);
            ASSERT_NE(fwd, nullptr);
            // Designation, SO, the pair, SI before the ASCII letter.
            EXPECT_EQ(convert_all(fwd.get(), ucs4), "\x1b$)C\x0e\x30\x21\x0f"
                                                    "A")
                << u << " -> " << k;
            handle rev = open_ok(k, u);
            ASSERT_NE(rev, nullptr);
            // The input here is the separate converter's text and not what fwd wrote, so an error
            // made alike in both directions cannot cancel itself out.
            EXPECT_EQ(convert_all(rev.get(), iso), ucs4) << k << " -> " << u;
        }
    }
}

// UTF-8 on either side opens the module that reads or writes it directly.
TEST_F(Host, OpensTheUtf8Modules)
{
    const std::string text = "가A";
    const std::string iso = glibc_convert(text, "UTF-8", "ISO-2022-KR");
    for (const char *u : {"UTF-8", "utf-8", "UTF8", "Utf8"}) {
        handle fwd = open_ok(u, "ISO-2022-KR");
        ASSERT_NE(fwd, nullptr);
        // The literal is split before the A because a hex escape takes in every hex digit that
        // follows: written in one piece, \x0fA would be a single escape and not SI and a letter.
        EXPECT_EQ(convert_all(fwd.get(), text), "\x1b$)C\x0e\x30\x21\x0f"
                                                "A")
            << u;
        handle rev = open_ok("ISO-2022-KR", u);
        ASSERT_NE(rev, nullptr);
        EXPECT_EQ(convert_all(rev.get(), iso), text) << u;
    }
    // Hex strings spell the UTF-8 bytes, and come back as them.
    handle hex = open_ok("UTF-8", "ISO-2022-KR", ICVHOST_ILLEGAL_HEX);
    // 0xC3 opens a two-byte character, but B is no continuation byte. The one byte 0xC3 is
    // therefore illegal and becomes IL--C3, while B is read again as a character of its own and
    // kept.
    EXPECT_EQ(convert_all(hex.get(), "A\xC3"
                                     "B"),
              "AIL--C3B");
    // Both names are in the table, so the failure is a missing module and not a bad name.
    EXPECT_EQ(open_fails("UTF-8", "UCS-4LE").status, ICVHOST_NO_MODULE);
}

TEST_F(Host, RefusesNamesOutsideTheTable)
{
    // A module file under a name outside the table is never loaded.
    TempDir dir;
    // The link gives the refused name a file that a plain search by name would find. Tests further
    // down expect ICVHOST_UNSAFE_MODULE for a link in place of a module, so ICVHOST_BAD_NAME here
    // shows that the name was turned down first.
    ASSERT_EQ(symlink((std::string(BUILD_DIR) + "/" + FORWARD_MODULE).c_str(),
                      dir.file("UTF-32LE%ISO2022-KR.so").c_str()),
              0);
    ScopedEnv env("ICVHOST_MODULE_DIR", dir.str());
    // Either side can be at fault, and a null name counts as a bad one. A suffix is refused on the
    // source even when it is a known one, and on the target when it is unknown.
    const std::pair<const char *, const char *> cases[] = {
        {"UTF-32LE", "ISO2022-KR"},
        {"UCS-4LE", "UTF-16"},
        {"../modules/UCS-4LE", "ISO2022-KR"},
        {"UCS-4LE", "ISO2022-KR/../../x"},
        {"UCS-4LE%ISO2022-KR", "ISO2022-KR"},
        {"", "ISO2022-KR"},
        {nullptr, "ISO2022-KR"},
        {"UCS-4LE", nullptr},
        {"UCS-4LE//TRANSLIT", "ISO2022-KR"},
        {"UCS-4LE", "ISO2022-KR//BOGUS"},
    };
    for (const auto &[from, to] : cases) {
        const icvhost_error err = open_fails(from, to);
        EXPECT_EQ(err.status, ICVHOST_BAD_NAME) << err.message;
        EXPECT_NE(strstr(err.message, "unknown"), nullptr) << err.message;
    }
}

TEST_F(Host, TargetSuffixes)
{
    struct Case {
        const char *name;
        int result;
        size_t base_len;
        uint32_t flags;
    };
    // IGNORE stands for two flags, one for illegal input and one for characters the target lacks,
    // so the rows below expect both together.
    const uint32_t drop = ICVHOST_ILLEGAL_DROP | ICVHOST_NON_ID_DROP;
    // The base length counts the characters before the first double slash: 11 for ISO-2022-KR, 5
    // for UTF-8. Suffixes may be joined by a double slash or a comma, and their flags add up. An
    // unknown suffix gives -1, yet the base length is still set.
    const Case cases[] = {
        {"ISO-2022-KR", 0, 11, 0},
        {"ISO-2022-KR//", 0, 11, 0},
        {"ISO-2022-KR//TRANSLIT", 0, 11, ICVHOST_NON_ID_TRANSLIT},
        {"ISO-2022-KR//ignore", 0, 11, drop},
        {"UTF-8//TRANSLIT//IGNORE", 0, 5, ICVHOST_NON_ID_TRANSLIT | drop},
        {"UTF-8//IGNORE,TRANSLIT", 0, 5, ICVHOST_NON_ID_TRANSLIT | drop},
        {"UTF-8//BOGUS", -1, 5, 0},
        {"UTF-8//TRANSLIT/", -1, 5, 0},
    };
    for (const Case &c : cases) {
        // The starting value 99 is no expected length, so a call that leaves the length alone is
        // noticed. The flags are compared after a success only.
        size_t len = 99;
        uint32_t flags = 99;
        ASSERT_EQ(icvhost_parse_suffixes(c.name, &len, &flags), c.result) << c.name;
        EXPECT_EQ(len, c.base_len) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(flags, c.flags) << c.name;
        }
    }

    // The suffixes reach the descriptor along with the caller's flags.
    handle translit = open_ok("UCS-4LE", "ISO-2022-KR//TRANSLIT", ICVHOST_NON_ID_HEX);
    EXPECT_EQ(ctl(translit.get(), ICVHOST_CTL_GET_TRANSLIT), 1);
    EXPECT_EQ(static_cast<uint32_t>(ctl(translit.get(), ICVHOST_CTL_GET_FLAGS)),
              ICVHOST_NON_ID_TRANSLIT | ICVHOST_NON_ID_HEX);
    handle ignore = open_ok("UCS-4LE", "ISO-2022-KR//IGNORE");
    EXPECT_EQ(ctl(ignore.get(), ICVHOST_CTL_GET_DROP), 1);
    // Of the four characters, 0xD800 is a lone surrogate and so illegal, and 0xE9 has no place in
    // the target. Both vanish without a question mark, leaving the pair, SI and the A.
    EXPECT_EQ(convert_all(ignore.get(), ucs4le({0xAC00, 0xD800, 0xE9, 0x41})),
              "\x1b$)C\x0e\x30\x21\x0f"
              "A");
}

TEST_F(Host, MissingModule)
{
    TempDir empty;
    ScopedEnv env("ICVHOST_MODULE_DIR", empty.str());
    icvhost_error err = open_fails("UCS-4LE", "ISO-2022-KR");
    EXPECT_EQ(err.status, ICVHOST_NO_MODULE);
    EXPECT_EQ(err.sys_errno, ENOENT);
    EXPECT_NE(strstr(err.message, (empty.str() + "/" + FORWARD_MODULE).c_str()), nullptr) << err.message;

    // A file that is no shared object.
    write_file(empty.file(FORWARD_MODULE), "not a module");
    // The file is now found but the loader turns it down. The status is the same as for a missing
    // file, so the message is what tells the two cases apart.
    err = open_fails("UCS-4LE", "ISO-2022-KR");
    EXPECT_EQ(err.status, ICVHOST_NO_MODULE);
    EXPECT_NE(strstr(err.message, "cannot load"), nullptr) << err.message;

    // Two known names that no module pairs.
    ScopedEnv build("ICVHOST_MODULE_DIR", std::string(BUILD_DIR));
    // The build tree's modules are in reach again, so the miss comes from the pair of names and
    // not from an empty directory.
    EXPECT_EQ(open_fails("UCS-4LE", "UCS-4LE").status, ICVHOST_NO_MODULE);
}

TEST_F(Host, BrokenModules)
{
    struct Case {
        const char *variant;
        icvhost_status status;
        const char *message_part;
        int sys_errno;
    };
    const Case cases[] = {
        {"bad_version", ICVHOST_BAD_VERSION, "interface version 2, expected 1", 0},
        {"no_version", ICVHOST_NO_SYMBOL, "lacks the entry point _lib_version", 0},
        {"no_iconvctl", ICVHOST_NO_SYMBOL, "lacks the entry point _icv_iconvctl", 0},
        {"open_fails", ICVHOST_OPEN_FAILED, "cannot open a descriptor", ENOMEM},
    };
    for (const Case &c : cases) {
        ScopedEnv env("ICVHOST_MODULE_DIR", std::string(ICV_FAKE_MODULE_DIR) + "/" + c.variant);
        const icvhost_error err = open_fails("UCS-4LE", "ISO-2022-KR");
        EXPECT_EQ(err.status, c.status) << c.variant << ": " << err.message;
        EXPECT_NE(strstr(err.message, c.message_part), nullptr) << err.message;
        EXPECT_EQ(err.sys_errno, c.sys_errno) << c.variant;
    }
}

TEST_F(Host, InputSplitAtEveryOffset)
{
    const std::string ucs4 = ucs4le_of_utf8("봄이 오면 ok, 새잎이 돋는다.\n");
    handle whole = open_ok("UCS-4LE", "ISO-2022-KR");
    const std::string expected = convert_all(whole.get(), ucs4);
    // One handle serves all the splits, so each round also checks that the flush before it brought
    // the descriptor back to its initial state. If it had not, the next output would lack the
    // designation at its start.
    handle h = open_ok("UCS-4LE", "ISO-2022-KR");
    for (size_t split = 0; split <= ucs4.size(); ++split) {
        std::string in = ucs4;
        // The output has exactly the expected size, so a remaining room of 0 at the end means that
        // not one byte more or less was written.
        std::string out(expected.size(), '\0');
        char *op = out.data();
        size_t ol = out.size();
        char *ip = in.data();
        size_t il = split;
        const size_t r = icvhost_convert(h.get(), &ip, &il, &op, &ol);
        // A cut character stays in the input; the caller presents it again.
        if (split % 4 != 0) {
            EXPECT_EQ(r, CALL_FAILED);
            EXPECT_EQ(errno, EINVAL);
        }
        // The pointer already stands behind the whole characters. With a split at 6, the first
        // call takes 4 bytes and leaves 2; adding size - 6 gives size - 4, which is what remains
        // from byte 4 on.
        il += ucs4.size() - split;
        ASSERT_NE(icvhost_convert(h.get(), &ip, &il, &op, &ol), CALL_FAILED) << split;
        ASSERT_EQ(icvhost_flush(h.get(), &op, &ol), 0u);
        EXPECT_EQ(ol, 0u) << split;
        EXPECT_EQ(out, expected) << split;
    }
}

TEST_F(Host, ControlRequestsAndBadArguments)
{
    handle h = open_ok("UCS-4LE", "ISO-2022-KR", 0x8003);
    EXPECT_EQ(ctl(h.get(), ICVHOST_CTL_GET_FLAGS), 0x8003);
    // Setting drop adds 0x0900 to the flags and must leave the bits of 0x8003 as they were, which
    // the next line confirms with 0x8903.
    EXPECT_EQ(ctl(h.get(), ICVHOST_CTL_SET_DROP, 1), 1);
    EXPECT_EQ(ctl(h.get(), ICVHOST_CTL_GET_FLAGS), 0x8903);
    EXPECT_EQ(ctl(h.get(), ICVHOST_CTL_GET_REPORT), 0);
    int32_t v = 5;
    // A request that is not supported must leave the caller's value alone, hence the 5 that is
    // looked for afterwards.
    EXPECT_EQ(icvhost_ctl(h.get(), 8, &v), -1);
    EXPECT_EQ(errno, ENOTSUP);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(icvhost_ctl(h.get(), ICVHOST_CTL_GET_FLAGS, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);

    EXPECT_EQ(icvhost_ctl(nullptr, ICVHOST_CTL_GET_FLAGS, &v), -1);
    EXPECT_EQ(errno, EBADF);
    char *p = nullptr;
    size_t n = 0;
    EXPECT_EQ(icvhost_convert(nullptr, &p, &n, &p, &n), CALL_FAILED);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(icvhost_flush(nullptr, &p, &n), CALL_FAILED);
    EXPECT_EQ(errno, EBADF);
    icvhost_close(nullptr);
}

// Whether transliteration can work is read from the open descriptor: the
// build tree's modules look for the module at its fixed path, the
// local-translit ones find it in the build tree.
TEST_F(Host, TellsWhetherTransliterationCanWork)
{
    // The expected answer depends on the machine: 1 where a file exists at the fixed path, 0
    // elsewhere. The rows for the local-translit directory expect 1 on any machine.
    const int at_fixed_path = access(icvhost_translit_path(), F_OK) == 0 ? 1 : 0;
    const struct {
        const char *dir, *from;
        int expected;
    } cases[] = {
        {BUILD_DIR, "UCS-4LE", at_fixed_path},
        {BUILD_DIR, "UTF-8", at_fixed_path},
        {ICV_LOCAL_TRANSLIT_MODULE_DIR, "UCS-4LE", 1},
        {ICV_LOCAL_TRANSLIT_MODULE_DIR, "UTF-8", 1},
    };
    for (const auto &c : cases) {
        ScopedEnv dir("ICVHOST_MODULE_DIR", std::string(c.dir));
        handle h = open_ok(c.from, "ISO-2022-KR");
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(icvhost_translit_available(h.get()), c.expected) << c.dir << " " << c.from;
    }
    errno = 0;
    EXPECT_EQ(icvhost_translit_available(nullptr), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(Host, ConversionErrorsPassThrough)
{
    handle h = open_ok("UCS-4LE", "ISO-2022-KR");
    std::string in = ucs4le({0xAC00, 0xD800});
    std::string out(64, '\0');
    char *ip = in.data();
    size_t il = in.size();
    char *op = out.data();
    size_t ol = out.size();
    EXPECT_EQ(icvhost_convert(h.get(), &ip, &il, &op, &ol), CALL_FAILED);
    EXPECT_EQ(errno, EILSEQ);
    // The first character was converted and taken from the input; the illegal one stays, so 4 of
    // the 8 bytes are left and the pointer stands on it.
    EXPECT_EQ(il, 4u);
    // A non-identical character is counted in source bytes.
    in = ucs4le({0xE9});
    ip = in.data();
    il = in.size();
    // The new input replaces the rejected character, while output position and descriptor state
    // carry on from the failed call. The descriptor is still shifted out, so SI comes before the
    // question mark, and the flush has nothing left to add.
    EXPECT_EQ(icvhost_convert(h.get(), &ip, &il, &op, &ol), 4u);
    EXPECT_EQ(icvhost_flush(h.get(), &op, &ol), 0u);
    out.resize(out.size() - ol);
    EXPECT_EQ(out, "\x1b$)C\x0e\x30\x21\x0f?");
}

using pairs = std::vector<std::pair<std::string, std::string>>;

// The context pointer is the vector to fill. Both names are copied into strings, so the result
// does not depend on how long the caller keeps them.
void collect(const char *from, const char *to, void *ctx) { static_cast<pairs *>(ctx)->emplace_back(from, to); }

TEST_F(Host, ListsModulesOfKnownNames)
{
    pairs found;
    icvhost_error err;
    ASSERT_EQ(icvhost_list(collect, &found, &err), 4) << err.message;
    // The order is part of the check: by source name, then by target name.
    EXPECT_EQ(found, (pairs{{"ISO2022-KR", "UCS-4LE"},
                            {"ISO2022-KR", "UTF-8"},
                            {"UCS-4LE", "ISO2022-KR"},
                            {"UTF-8", "ISO2022-KR"}}));

    TempDir dir;
    // These names each miss the pattern in some way: no pair, an unknown name, a wrong or missing
    // ending, empty names, or three names in place of two.
    for (const char *junk : {"README", "x.so", "UTF-16%ISO2022-KR.so", "UCS-4LE%ISO2022-KR.so.bak",
                             "UCS-4LE%ISO2022-KR", "%.so", "UCS-4LE%ISO2022-KR%UCS-4LE.so"})
        write_file(dir.file(junk), "");
    write_file(dir.file(FORWARD_MODULE), "");
    ScopedEnv env("ICVHOST_MODULE_DIR", dir.str());
    found.clear();
    // The one file that counts is empty, so listing goes by name and does not need a loadable
    // module. The vector had to be cleared first because collect appends.
    ASSERT_EQ(icvhost_list(collect, &found, &err), 1) << err.message;
    EXPECT_EQ(found, (pairs{{"UCS-4LE", "ISO2022-KR"}}));

    ScopedEnv missing("ICVHOST_MODULE_DIR", dir.file("missing"));
    EXPECT_EQ(icvhost_list(collect, &found, &err), -1);
    EXPECT_EQ(err.status, ICVHOST_NO_DIR);
    EXPECT_EQ(err.sys_errno, ENOENT);
}

TEST_F(Host, ModuleDirectoryOrder)
{
    EXPECT_STREQ(icvhost_module_dir(), BUILD_DIR);
    {
        ScopedEnv env("ICVHOST_MODULE_DIR", std::string("/some/where"));
        EXPECT_STREQ(icvhost_module_dir(), "/some/where");
    }
    // Unset or empty: the directory beside the library, which in the build
    // tree leads to the built modules.
    for (std::optional<std::string> unset : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        // The loop runs once with the variable absent and once with it set to the empty string;
        // both have to lead to the same default directory.
        ScopedEnv env("ICVHOST_MODULE_DIR", unset);
        EXPECT_STREQ(icvhost_module_dir(), ICVHOST_INSTALLED_MODULE_DIR);
        EXPECT_NE(open_ok("UCS-4LE", "ISO-2022-KR"), nullptr);
    }
}

// A module file that a relative ICVHOST_MODULE_DIR would find from the
// working directory.
TEST_F(Host, RelativeModuleDirectoryLoadsNothing)
{
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("modules").c_str(), 0755), 0);
    std::filesystem::copy_file(std::string(BUILD_DIR) + "/" + FORWARD_MODULE, dir.file("modules/") + FORWARD_MODULE);
    const std::filesystem::path cwd = std::filesystem::current_path();
    // The working directory belongs to the whole process, so it must be put back before the
    // temporary directory goes away and other tests run. The ASSERT stands before the change and
    // the loop uses EXPECT, so that a failed check does not skip the restoring line.
    std::filesystem::current_path(dir.path());
    for (const char *relative : {"modules", "./modules", "modules/"}) {
        ScopedEnv env("ICVHOST_MODULE_DIR", std::string(relative));
        EXPECT_EQ(icvhost_module_dir(), nullptr) << relative;
        icvhost_error err = open_fails("UCS-4LE", "ISO-2022-KR");
        EXPECT_EQ(err.status, ICVHOST_BAD_DIR) << err.message;
        EXPECT_NE(strstr(err.message, "ICVHOST_MODULE_DIR must be an absolute path"), nullptr) << err.message;
        EXPECT_NE(strstr(err.message, relative), nullptr) << err.message;
        // The null context is fine as long as nothing is reported: a refused directory must fail
        // before the first callback, which would write through that pointer.
        EXPECT_EQ(icvhost_list(collect, nullptr, &err), -1);
        EXPECT_EQ(err.status, ICVHOST_BAD_DIR) << err.message;
    }
    std::filesystem::current_path(cwd);
}

// A module stays loaded once loaded, so opening a handle per message costs
// no loader work; a file put in its place is another file, and is loaded.
TEST_F(Host, ModulesStayLoadedUntilTheirFileIsReplaced)
{
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("modules").c_str(), 0755), 0);
    const std::string module = dir.file("modules/") + FORWARD_MODULE;
    std::filesystem::copy_file(std::string(BUILD_DIR) + "/" + FORWARD_MODULE, module);
    ScopedEnv env("ICVHOST_MODULE_DIR", dir.file("modules"));
    for (int i = 0; i < 2; ++i) {
        handle h = open_ok("UCS-4LE", "ISO-2022-KR");
        EXPECT_EQ(convert_all(h.get(), ucs4le_of_utf8("가")), "\x1b$)C\x0e\x30\x21\x0f");
    }
    // RTLD_NOLOAD yields a handle only if the file is already loaded, so it asks without loading.
    // It does add a reference, which the dlclose below gives back.
    void *loaded = dlopen(module.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(loaded, nullptr) << "the module was unloaded at close";
    if (loaded != nullptr)
        dlclose(loaded);

    const std::string replacement = dir.file("modules/new.so");
    std::filesystem::copy_file(std::string(ICV_FAKE_MODULE_DIR) + "/bad_version/" + FORWARD_MODULE, replacement);
    // The new file is prepared under another name and then renamed over the old one. That changes
    // the directory entry to a different file, whereas copying onto the old path would write into
    // the file this process still has mapped. ICVHOST_BAD_VERSION below proves that the new file
    // was the one loaded.
    ASSERT_EQ(rename(replacement.c_str(), module.c_str()), 0);
    const icvhost_error err = open_fails("UCS-4LE", "ISO-2022-KR");
    EXPECT_EQ(err.status, ICVHOST_BAD_VERSION) << err.message;
}

// Loading runs a module's code before anything can be checked, so a module
// that others than its owner could have put or changed is refused by name,
// and not listed.
TEST_F(Host, RefusesModulesOthersCanWrite)
{
    enum class Kind { module, directory };
    struct Case {
        const char *what;
        mode_t dir_mode;
        Kind kind;
        mode_t file_mode;
        const char *message_part; // nullptr: loads
    };
    // The sticky bit does not help the module directory itself, because others could still add
    // files to it. RefusesModulesOthersOwn accepts such a directory further up the path.
    const Case cases[] = {
        {"trusted", 0755, Kind::module, 0755, nullptr},
        {"read-only", 0500, Kind::module, 0444, nullptr},
        {"world-writable directory", 0777, Kind::module, 0755, "module directory"},
        {"sticky world-writable directory", 01777, Kind::module, 0755, "module directory"},
        {"group-writable directory", 0775, Kind::module, 0755, "module directory"},
        {"world-writable file", 0755, Kind::module, 0757, "writable by others"},
        {"group-writable file", 0755, Kind::module, 0775, "writable by others"},
        {"not a regular file", 0755, Kind::directory, 0755, "not a regular file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir top;
        const std::string dir = top.file("modules");
        const std::string module = dir + "/" + FORWARD_MODULE;
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        if (c.kind == Kind::module)
            std::filesystem::copy_file(std::string(BUILD_DIR) + "/" + FORWARD_MODULE, module);
        else
            ASSERT_EQ(mkdir(module.c_str(), 0700), 0);
        ASSERT_EQ(chmod(module.c_str(), c.file_mode), 0);
        // Modes are set by chmod because the umask can trim those given to mkdir. The directory
        // comes last: with 0500, an ordinary user could no longer put the module into it.
        ASSERT_EQ(chmod(dir.c_str(), c.dir_mode), 0);
        ScopedEnv env("ICVHOST_MODULE_DIR", dir);

        pairs found;
        icvhost_error err;
        const int listed = icvhost_list(collect, &found, &err);
        if (c.message_part == nullptr) {
            EXPECT_NE(open_ok("UCS-4LE", "ISO-2022-KR"), nullptr);
            EXPECT_EQ(listed, 1) << err.message;
        } else {
            err = open_fails("UCS-4LE", "ISO-2022-KR");
            EXPECT_EQ(err.status, ICVHOST_UNSAFE_MODULE) << err.message;
            EXPECT_NE(strstr(err.message, c.message_part), nullptr) << err.message;
            // The refusal names what is at fault. In the refused rows, a directory mode of 0755
            // means that the module file is to blame, and any other mode means the directory.
            const std::string named = c.dir_mode == 0755 ? module : dir;
            EXPECT_NE(strstr(err.message, named.c_str()), nullptr) << err.message;
            EXPECT_TRUE(found.empty());
            // Both outcomes pass here: 0 for a listing without entries, or a negative result for a
            // listing that failed.
            EXPECT_LE(listed, 0);
        }
        // Gives the owner write permission back, without which the entries of a 0500 directory
        // could not be deleted by an ordinary user.
        chmod(dir.c_str(), 0700);
    }
}

// A name whose last component "M" stands for the module file.
std::string with_module_name(std::string name)
{
    // "mine/M" becomes "mine/UCS-4LE%ISO2022-KR.so", while "mine" or "tmp/modules" comes back
    // unchanged.
    if (name == "M" || name.ends_with("/M"))
        name = name.substr(0, name.size() - 1) + FORWARD_MODULE;
    return name;
}

// Makes the steps of `tree` below `top`: "name/ d", "name/ sticky" (mode
// 01777), "name f" (the module, 0755) or "name -> target" (TOP standing for
// `top`), each followed by " other" to hand it to `other`.
void make_tree(const TempDir &top, const std::string &tree, uid_t other_uid)
{
    // Steps are separated by a semicolon and a space. In "mine/ d; mine/M f" the first step ends
    // at 7 and the next starts at 9; the last finds no separator, so its end is the length of the
    // text and the loop stops. Steps run in the order written, so a directory has to come before
    // what it holds.
    for (size_t from = 0; from < tree.size();) {
        const size_t end = std::min(tree.find("; ", from), tree.size());
        std::string step = tree.substr(from, end - from);
        from = end + 2;
        const bool other = step.ends_with(" other");
        if (other)
            step.resize(step.size() - 6);
        // The first space parts the name from the kind, so names cannot contain one. For a link
        // the kind is the arrow with its target, and the substr(3) below cuts the arrow and its
        // space off.
        const size_t space = step.find(' ');
        std::string name = step.substr(0, space);
        const std::string kind = step.substr(space + 1);
        if (name.back() == '/')
            name.pop_back();
        const std::string path = top.file(with_module_name(name));
        if (kind == "d" || kind == "sticky") {
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
            // The chmod makes the mode exact whatever the umask is, and sets the sticky bit.
            ASSERT_EQ(chmod(path.c_str(), kind == "sticky" ? 01777 : 0755), 0) << path;
        } else if (kind == "f") {
            std::filesystem::copy_file(std::string(BUILD_DIR) + "/" + FORWARD_MODULE, path);
            ASSERT_EQ(chmod(path.c_str(), 0755), 0) << path;
        } else {
            std::string target = with_module_name(kind.substr(3));
            if (target.rfind("TOP", 0) == 0)
                target = top.str() + target.substr(3);
            // A relative target is resolved from the directory that holds the link: "lib/modules
            // -> ../real" leads to "real" below the top directory.
            ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
        }
        if (other) {
            // lchown changes a link itself and not what it points to, which the rows about another
            // user's link rely on. Giving files away takes root, hence needs_root in the table.
            ASSERT_EQ(lchown(path.c_str(), other_uid, other_uid), 0) << path;
        }
    }
}

// What leads to a module must belong to root or the user running: another
// user could otherwise put code there or swap what is there.  A sticky
// directory (as /tmp) may be writable by all, since only an entry's owner
// can rename it; links to the module directory are followed once checked,
// a link in place of the module file is refused.
TEST_F(Host, RefusesModulesOthersOwn)
{
    const uid_t OTHER = 65534; // nobody
    struct Case {
        const char *what;
        bool needs_root;          // it hands files to another user
        const char *tree;         // made below the top directory by make_tree
        const char *module_dir;   // ICVHOST_MODULE_DIR below the top directory
        const char *message_part; // nullptr: loads
        const char *named;        // below the top directory, named in the refusal
    };
    const Case cases[] = {
        {"directory and module of another user", true, "mine/ d other; mine/M f other", "mine", "owned by another user",
         "mine"},
        {"module of another user", true, "mine/ d; mine/M f other", "mine", "owned by another user", "mine/M"},
        {"link to another user's module", true, "theirs/ d other; theirs/M f other; mine/ d; mine/M -> ../theirs/M",
         "mine", "a symbolic link", "mine/M"},
        {"link to a module of root's", false, "real/ d; real/M f; mine/ d; mine/M -> ../real/M", "mine",
         "a symbolic link", "mine/M"},
        {"parent of another user", true, "parent/ d other; parent/modules/ d; parent/modules/M f", "parent/modules",
         "owned by another user", "parent"},
        {"sticky world-writable directory above", false, "tmp/ sticky; tmp/modules/ d; tmp/modules/M f", "tmp/modules",
         nullptr, ""},
        {"another user's directory in a sticky one", true, "tmp/ sticky; tmp/modules/ d other; tmp/modules/M f",
         "tmp/modules", "owned by another user", "tmp/modules"},
        {"link to the directory, as in the build tree", false, "real/ d; real/M f; lib/ d; lib/modules -> ../real",
         "lib/modules", nullptr, ""},
        {"absolute link to the directory", false, "real/ d; real/M f; lib/ d; lib/modules -> TOP/real", "lib/modules/",
         nullptr, ""},
        {"another user's link to the directory in a sticky one", true,
         "real/ d; real/M f; tmp/ sticky; tmp/modules -> ../real other", "tmp/modules", "owned by another user",
         "tmp/modules"},
        {"link to the directory through another user's", true,
         "theirs/ d other; theirs/real/ d; theirs/real/M f; lib/ d; lib/modules -> ../theirs/real", "lib/modules",
         "owned by another user", "theirs"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Leaves out single rows and not the whole test, so the rows that need no change of owner
        // still run for an ordinary user.
        if (c.needs_root && geteuid() != 0) {
            std::cout << "skipped without root: " << c.what << "\n";
            continue;
        }
        TempDir top;
        make_tree(top, c.tree, OTHER);
        // An ASSERT inside make_tree returns from that function only, so the test has to ask
        // whether the tree was completed before using it.
        if (testing::Test::HasFatalFailure())
            return;
        const std::string dir = top.file(c.module_dir);
        ScopedEnv env("ICVHOST_MODULE_DIR", dir);

        pairs found;
        icvhost_error err;
        const int listed = icvhost_list(collect, &found, &err);
        if (c.message_part == nullptr) {
            EXPECT_NE(open_ok("UCS-4LE", "ISO-2022-KR"), nullptr);
            EXPECT_EQ(listed, 1) << err.message;
        } else {
            err = open_fails("UCS-4LE", "ISO-2022-KR");
            EXPECT_EQ(err.status, ICVHOST_UNSAFE_MODULE) << err.message;
            EXPECT_NE(strstr(err.message, c.message_part), nullptr) << err.message;
            const std::string named = top.file(with_module_name(c.named));
            const std::string message = err.message;
            // The path must be followed by a colon or " is ", since a bare search would also
            // accept a longer path: "parent" is the beginning of "parent/modules" too, and the
            // wrong component could be blamed unnoticed.
            EXPECT_TRUE(message.find(named + ":") != std::string::npos ||
                        message.find(named + " is ") != std::string::npos)
                << named << ": " << message;
            EXPECT_TRUE(found.empty());
            EXPECT_LE(listed, 0);
        }
    }
}

} // namespace
