// SPDX-License-Identifier: MIT
// A small driver for profilers (valgrind --tool=callgrind, perf): converts
// the start of a benchmark text through the module, either as one stream or
// as many short one-shot calls.
//   icv_profile stream [KiB of UCS-4LE input, default 1024] [flags word] [text, default korean]
//   icv_profile reverse [KiB of UCS-4LE text, default 1024] [text, default korean]
//   icv_profile utf8 [KiB of UCS-4LE text, default 1024] [flags word] [text, default korean]
//   icv_profile reverse_utf8 [KiB of UCS-4LE text, default 1024] [text, default korean]
//   icv_profile oneshot [number of 16-character calls, default 10000]
// "reverse" reads the text in ISO-2022-KR (made with the C library's iconv)
// through ISO2022-KR%UCS-4LE; "utf8" reads it in UTF-8 through
// UTF-8%ISO2022-KR, "reverse_utf8" in ISO-2022-KR through ISO2022-KR%UTF-8.
// The characters converted are printed, for counts per character.
// ICV_PROFILE_MODULE_DIR names another build's module directory;
// ICV_PROFILE_OUT the output buffer of each stream call in bytes (default
// 1 MiB), for the rows of small buffers.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iconv.h>
#include <string>
#include <vector>

#include "module.h"

namespace {

constexpr size_t FAILED = static_cast<size_t>(-1);

std::string text(const std::string &name, size_t bytes)
{
    std::ifstream f(ICV_BENCH_CORPUS_DIR "/" + name + ".ucs4", std::ios::binary);
    std::string t(bytes / 4 * 4, '\0');
    f.read(t.data(), static_cast<std::streamsize>(t.size()));
    t.resize(static_cast<size_t>(f.gcount()) / 4 * 4);
    return t;
}

Module &module(const char *name)
{
    const char *dir = std::getenv("ICV_PROFILE_MODULE_DIR");
    static Module m(name, dir != nullptr ? dir : ICV_MODULE_BUILD_DIR);
    return m;
}

std::string encoded(const std::string &ucs4, const char *to)
{
    iconv_t cd = iconv_open(to, "UCS-4LE");
    std::string out(ucs4.size() * 2 + 16, '\0');
    char *ip = const_cast<char *>(ucs4.data()), *op = out.data();
    size_t il = ucs4.size(), ol = out.size();
    iconv(cd, &ip, &il, &op, &ol);
    iconv(cd, nullptr, nullptr, &op, &ol);
    iconv_close(cd);
    out.resize(out.size() - ol);
    return out;
}

// A module and the encoding its input is made in from the UCS-4LE text.
struct Path {
    const char *module;
    const char *input; // nullptr: the text as it is
};

int stream(size_t kib, unsigned flags, const std::string &name, const Path &path)
{
    Module &m = module(path.module);
    std::string in = text(name, kib * 1024);
    const size_t chars = in.size() / 4;
    if (path.input != nullptr)
        in = encoded(in, path.input);
    const char *room = std::getenv("ICV_PROFILE_OUT");
    std::vector<char> out(room != nullptr ? std::strtoul(room, nullptr, 0) : 1024 * 1024);
    void *cd = m.icv_open_attr(static_cast<int>(flags), nullptr);
    char *ip = in.data();
    size_t il = in.size();
    size_t written = 0;
    while (il > 0) {
        char *op = out.data();
        size_t ol = out.size();
        if (m.icv_iconv(cd, &ip, &il, &op, &ol) == FAILED && errno != E2BIG)
            return std::perror("_icv_iconv"), 1;
        written += out.size() - ol;
    }
    char *op = out.data();
    size_t ol = out.size();
    m.icv_iconv(cd, nullptr, nullptr, &op, &ol);
    written += out.size() - ol;
    m.icv_close(cd);
    std::printf("%zu characters, %zu bytes in, %zu bytes out\n", chars, in.size(), written);
    return 0;
}

int oneshot(size_t calls)
{
    Module &m = module("UCS-4LE%ISO2022-KR");
    std::string in = text("korean", 1024 * 1024);
    std::vector<char> out(256);
    for (size_t i = 0; i < calls; ++i) {
        size_t at = i * 64 % (in.size() - 64);
        size_t il = 64, ol = out.size();
        if (m.icv_iconvstr(in.data() + at, &il, out.data(), &ol, 0) == FAILED)
            return std::perror("_icv_iconvstr"), 1;
    }
    std::printf("%zu calls of 16 characters\n", calls);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::string mode = argc > 1 ? argv[1] : "stream";
    const size_t kib = argc > 2 ? std::strtoul(argv[2], nullptr, 0) : 1024;
    const unsigned flags = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 0)) : 0;
    if (mode == "stream")
        return stream(kib, flags, argc > 4 ? argv[4] : "korean", {"UCS-4LE%ISO2022-KR", nullptr});
    if (mode == "utf8")
        return stream(kib, flags, argc > 4 ? argv[4] : "korean", {"UTF-8%ISO2022-KR", "UTF-8"});
    if (mode == "reverse")
        return stream(kib, 0, argc > 3 ? argv[3] : "korean", {"ISO2022-KR%UCS-4LE", "ISO-2022-KR"});
    if (mode == "reverse_utf8")
        return stream(kib, 0, argc > 3 ? argv[3] : "korean", {"ISO2022-KR%UTF-8", "ISO-2022-KR"});
    if (mode == "oneshot")
        return oneshot(argc > 2 ? std::strtoul(argv[2], nullptr, 0) : 10000);
    std::fprintf(stderr,
                 "usage: %s stream|utf8 [KiB] [flags] [text] | reverse|reverse_utf8 [KiB] [text] | oneshot [calls]\n",
                 argv[0]);
    return 2;
}
