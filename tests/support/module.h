// SPDX-License-Identifier: MIT
// Loads a built conversion module with dlopen, the way a host does, and
// exposes its exported entry points and descriptors.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "encoding_common.h"
#include "sentinels.h"
#include "text_rules.h"

struct Module {
    using open_fn = void *(*)();
    using open_attr_fn = void *(*)(int, void *);
    using iconv_fn = size_t (*)(void *, char **, size_t *, char **, size_t *);
    using close_fn = void (*)(void *);
    using ctl_fn = int (*)(void *, int, void *);
    using str_fn = size_t (*)(char *, size_t *, char *, size_t *, int);
    using gopen_fn = int (*)(conv_state *);
    using giconv_fn = size_t (*)(conv_state *, char **, size_t *, char **, size_t *);
    using gclose_fn = void (*)(conv_state *);

    void *handle = nullptr;
    open_fn icv_open = nullptr;
    open_attr_fn icv_open_attr = nullptr;
    iconv_fn icv_iconv = nullptr;
    close_fn icv_close = nullptr;
    ctl_fn icv_iconvctl = nullptr;
    str_fn icv_iconvstr = nullptr;
    const int32_t *lib_version = nullptr;
    gopen_fn generic_open = nullptr;
    giconv_fn generic_iconv = nullptr;
    gclose_fn generic_close = nullptr;
    const encoding_desc *ucs4le = nullptr;
    const encoding_desc *iso2022kr = nullptr;
    const encoding_desc *utf8 = nullptr; // each module holds the descriptors of its own two encodings

    static std::string path_of(const std::string &name, const std::string &dir = ICV_MODULE_BUILD_DIR)
    {
        return dir + "/" + name + ".so";
    }

    explicit Module(const std::string &name = "UCS-4LE%ISO2022-KR", const std::string &dir = ICV_MODULE_BUILD_DIR)
    {
        handle = dlopen(path_of(name, dir).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            throw std::runtime_error(std::string("dlopen: ") + dlerror());
        icv_open = sym<open_fn>("_icv_open");
        icv_open_attr = sym<open_attr_fn>("_icv_open_attr");
        icv_iconv = sym<iconv_fn>("_icv_iconv");
        icv_close = sym<close_fn>("_icv_close");
        icv_iconvctl = sym<ctl_fn>("_icv_iconvctl");
        icv_iconvstr = sym<str_fn>("_icv_iconvstr");
        lib_version = sym<const int32_t *>("_lib_version");
        generic_open = sym<gopen_fn>("_generic_iconv_open");
        generic_iconv = sym<giconv_fn>("_generic_iconv");
        generic_close = sym<gclose_fn>("_generic_iconv_close");
        ucs4le = static_cast<const encoding_desc *>(dlsym(handle, "ucs4le_desc"));
        iso2022kr = static_cast<const encoding_desc *>(dlsym(handle, "iso2022kr_desc"));
        utf8 = static_cast<const encoding_desc *>(dlsym(handle, "utf8_desc"));
    }
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;
    ~Module() { dlclose(handle); }

    template <class T> T sym(const char *name)
    {
        void *p = dlsym(handle, name);
        if (!p)
            throw std::runtime_error(std::string("missing symbol ") + name);
        return reinterpret_cast<T>(p);
    }

    // The conversion call that the engine tests drive: _generic_iconv, or,
    // with ICV_ENGINE_ENTRY=bound, the module's _icv_iconv, which runs the
    // same loop bound to the module's own pair of encodings.
    size_t convert(conv_state *st, char **in, size_t *in_left, char **out, size_t *out_left) const
    {
        static const bool bound = [] {
            const char *entry = getenv("ICV_ENGINE_ENTRY");
            return entry != nullptr && strcmp(entry, "bound") == 0;
        }();
        return bound ? icv_iconv(st, in, in_left, out, out_left) : generic_iconv(st, in, in_left, out, out_left);
    }

    // The module, loaded once per test program.
    static Module &get()
    {
        static Module m;
        return m;
    }
};

// The module that reads ISO-2022-KR and writes UCS-4LE, loaded once.
inline Module &reverse_module()
{
    static Module m("ISO2022-KR%UCS-4LE");
    return m;
}

// The modules between UTF-8 and ISO-2022-KR, each loaded once.
inline Module &utf8_forward_module()
{
    static Module m("UTF-8%ISO2022-KR");
    return m;
}

inline Module &utf8_reverse_module()
{
    static Module m("ISO2022-KR%UTF-8");
    return m;
}

// Bytes as upper-case hex pairs separated by spaces, for readable failures.
inline std::string hex_bytes(const std::string &bytes)
{
    std::string out;
    for (unsigned char b : bytes) {
        if (!out.empty())
            out.push_back(' ');
        out.push_back(HEX_DIGIT_TEXT[b >> 4]);
        out.push_back(HEX_DIGIT_TEXT[b & 0xF]);
    }
    return out;
}

// The bytes that hex pairs spell, spaces between them allowed:
// from_hex("1B 24 29 43") == "\x1b$)C".
inline std::string from_hex(std::string_view hex)
{
    std::string out;
    for (size_t i = 0; i < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

// UCS-4LE bytes of a sequence of code points.
inline std::string ucs4le(const std::vector<uint32_t> &cps)
{
    std::string s;
    for (uint32_t c : cps)
        for (int i = 0; i < 4; ++i)
            s.push_back(static_cast<char>((c >> (8 * i)) & 0xFF));
    return s;
}

// The UTF-8 form of one value: the shortest form, also for surrogates and
// values above U+10FFFF (up to 21 bits), so tests can build ill-formed text.
inline std::string utf8_of(uint32_t c)
{
    std::string s;
    if (c < 0x80) {
        s.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        s.push_back(static_cast<char>(0xC0 | c >> 6));
        s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        s.push_back(static_cast<char>(0xE0 | c >> 12));
        s.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        s.push_back(static_cast<char>(0xF0 | c >> 18));
        s.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    return s;
}
