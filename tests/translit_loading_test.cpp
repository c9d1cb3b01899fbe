// SPDX-License-Identifier: MIT
// The engine's loading of the transliteration module, through a build of the
// module whose fixed path points at cjkv_translit.so.1 in the build tree.
#include <dlfcn.h>
#include <errno.h>

#include <gtest/gtest.h>

#include "module.h"

namespace {

// Opens descriptors on one shared Module, compares what they convert, and asks the dynamic linker
// whether the transliteration library is mapped. The Module is a function-local static, built at
// the first call and reused by the later tests. The library stays mapped after the last close, so
// tests in one process affect each other: the check that nothing is loaded yet holds only before
// the first open.
Module &local_translit()
{
    static Module m("UCS-4LE%ISO2022-KR", ICV_LOCAL_TRANSLIT_MODULE_DIR);
    return m;
}

bool translit_loaded()
{
    // RTLD_NOLOAD maps nothing and gives a handle only when the library is already resident. That
    // handle takes a reference, so it is closed again to leave the count unchanged.
    void *h = dlopen(ICV_LOCAL_TRANSLIT_PATH, RTLD_LAZY | RTLD_NOLOAD);
    if (h != nullptr)
        dlclose(h);
    return h != nullptr;
}

std::string convert(Module &m, void *cd, const std::string &in)
{
    std::string inbuf = in;
    char *ip = inbuf.data();
    size_t il = inbuf.size();
    char out[256];
    char *op = out;
    size_t ol = sizeof out;
    EXPECT_NE(m.icv_iconv(cd, &ip, &il, &op, &ol), CALL_FAILED);
    // The call without input appends the return to the initial shift state, such as a closing SI,
    // since op and ol carry over.
    EXPECT_EQ(m.icv_iconv(cd, nullptr, nullptr, &op, &ol), 0u);
    return std::string(out, op);
}

TEST(TranslitLoading, EachDescriptorHoldsTheModuleUntilItsClose)
{
    Module &m = local_translit();
    ASSERT_FALSE(translit_loaded());
    void *a = m.icv_open();
    void *b = m.icv_open();
    ASSERT_NE(a, OPEN_FAILED);
    ASSERT_NE(b, OPEN_FAILED);
    const auto *st = static_cast<const conv_state *>(a);
    EXPECT_NE(st->translit_handle, nullptr);
    EXPECT_EQ(st->translit_fn, dlsym(st->translit_handle, "transliterate"));
    m.icv_close(a);
    EXPECT_TRUE(translit_loaded()) << "the second descriptor still holds it";
    m.icv_close(b);
    EXPECT_TRUE(translit_loaded()) << "linked with -z nodelete, it stays mapped for the next open";
}

TEST(TranslitLoading, TransliteratesOnlyWhenAsked)
{
    Module &m = local_translit();
    // é, a Hangul syllable outside KS X 1001, EM DASH.
    const std::string text = ucs4le({0xE9, 0xAC02, 0x2014});
    // HANGUL FILLER, KIYEOK, A, SSANGKIYEOK, then HORIZONTAL BAR.
    const std::string makeup = "\x1B$)C\x0E$T$!$?$\"!*\x0F";

    const struct {
        int flags;
        int ctl_translit; // -1: leave alone
        std::string out;
    } cases[] = {
        {0, -1, "???"},
        {static_cast<int>(CONV_NON_ID_TRANSLIT), -1, "e" + makeup},
        {0, 1, "e" + makeup},
        {static_cast<int>(CONV_NON_ID_TRANSLIT), 0, "???"},
        {static_cast<int>(CONV_NON_ID_TRANSLIT | CONV_NON_ID_DROP), -1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags << " ctl " << c.ctl_translit);
        void *cd = m.icv_open_attr(c.flags, nullptr);
        ASSERT_NE(cd, OPEN_FAILED);
        int arg = c.ctl_translit;
        if (arg >= 0) {
            ASSERT_EQ(m.icv_iconvctl(cd, 6, &arg), 0);
        }
        EXPECT_EQ(convert(m, cd, text), c.out);
        m.icv_close(cd);
    }
}

TEST(TranslitLoading, OneShotConversionLoadsButNeverTransliterates)
{
    Module &m = local_translit();
    std::string in = ucs4le({0xE9});
    size_t il = in.size();
    char out[8];
    size_t ol = sizeof out;
    // The same flag turns é into e through a descriptor, but here the output is a question mark.
    EXPECT_EQ(m.icv_iconvstr(in.data(), &il, out, &ol, static_cast<int>(CONV_NON_ID_TRANSLIT)), 4u);
    EXPECT_EQ(std::string(out, sizeof out - ol), "?");
    EXPECT_TRUE(translit_loaded()) << "loaded by the open, kept mapped after the close";
}

} // namespace
