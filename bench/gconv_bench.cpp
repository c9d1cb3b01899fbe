// SPDX-License-Identifier: MIT
// The gconv module through the C library's iconv(3) against the C
// library's own ISO-2022-KR module, on the same input in the same run:
// 16-character strings on an open descriptor, iconv_open + iconv +
// iconv_close for 16 characters, and 1 MB buffers.  Every case first checks
// once, outside the timing, that both give the same text.
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

constexpr size_t FAILED = static_cast<size_t>(-1);

std::string sample()
{
    std::ifstream f(ICV_SOURCE_DIR "/samples/korean.txt", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// 16 characters of Korean text with ASCII between the words.
const std::string SHORT_UTF8 = "한국어 텍스트 변환 abc";

std::string convert_whole(const char *to, const char *from, const std::string &in)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return "<no descriptor>";
    std::string out(in.size() * 4 + 64, '\0');
    char *ip = const_cast<char *>(in.data()), *op = out.data();
    size_t il = in.size(), ol = out.size();
    if (iconv(cd, &ip, &il, &op, &ol) == FAILED || iconv(cd, nullptr, nullptr, &op, &ol) == FAILED)
        out = "<failed>";
    else
        out.resize(static_cast<size_t>(op - out.data()));
    iconv_close(cd);
    return out;
}

struct Pair {
    const char *to, *from;
};

// The output must read back as the text, whichever module wrote it.
void check(const Pair &p, const std::string &utf8, const std::string &in, benchmark::State &state)
{
    const std::string out = convert_whole(p.to, p.from, in);
    const bool writes_iso = strstr(p.to, "ISO-2022-KR") != nullptr;
    if (convert_whole("UTF-8", writes_iso ? "ISO-2022-KR" : p.to, out) != utf8)
        state.SkipWithError("the output does not read back as the text");
}

std::string input_for(const Pair &p, const std::string &utf8)
{
    return strstr(p.from, "ISO-2022-KR") != nullptr ? convert_whole("ISO-2022-KR", "UTF-8", utf8) : utf8;
}

// iconv(3) on an open descriptor: a string and the flush that ends it in
// the initial shift state, as a program converting many strings does.
void open_descriptor(benchmark::State &state, Pair p)
{
    const std::string in = input_for(p, SHORT_UTF8);
    check(p, SHORT_UTF8, in, state);
    iconv_t cd = iconv_open(p.to, p.from);
    char out[256];
    for (auto _ : state) {
        char *ip = const_cast<char *>(in.data()), *op = out;
        size_t il = in.size(), ol = sizeof out;
        iconv(cd, &ip, &il, &op, &ol);
        iconv(cd, nullptr, nullptr, &op, &ol);
        benchmark::DoNotOptimize(op);
    }
    iconv_close(cd);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 16);
}

void open_convert_close(benchmark::State &state, Pair p)
{
    const std::string in = input_for(p, SHORT_UTF8);
    check(p, SHORT_UTF8, in, state);
    char out[256];
    for (auto _ : state) {
        iconv_t cd = iconv_open(p.to, p.from);
        char *ip = const_cast<char *>(in.data()), *op = out;
        size_t il = in.size(), ol = sizeof out;
        iconv(cd, &ip, &il, &op, &ol);
        iconv(cd, nullptr, nullptr, &op, &ol);
        iconv_close(cd);
        benchmark::DoNotOptimize(op);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 16);
}

// 1 MB of the Korean sample in one call.
void buffer(benchmark::State &state, Pair p)
{
    std::string utf8;
    while (utf8.size() < 1000 * 1000)
        utf8 += sample();
    const std::string in = input_for(p, utf8);
    check(p, utf8, in, state);
    iconv_t cd = iconv_open(p.to, p.from);
    std::string out(utf8.size() * 2, '\0');
    for (auto _ : state) {
        char *ip = const_cast<char *>(in.data()), *op = out.data();
        size_t il = in.size(), ol = out.size();
        iconv(cd, &ip, &il, &op, &ol);
        iconv(cd, nullptr, nullptr, &op, &ol);
        benchmark::DoNotOptimize(op);
    }
    iconv_close(cd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * utf8.size()));
}

void register_cases()
{
    const struct {
        const char *name;
        Pair ours, theirs;
    } pairs[] = {
        {"to_iso2022kr", {"ISO-2022-KR-ICV", "UTF-8"}, {"ISO-2022-KR", "UTF-8"}},
        {"to_iso2022kr_hex", {"ISO-2022-KR-ICV-HEX", "UTF-8"}, {"ISO-2022-KR", "UTF-8"}},
        {"from_iso2022kr", {"UTF-8", "ISO-2022-KR-ICV"}, {"UTF-8", "ISO-2022-KR"}},
        {"from_iso2022kr_to_euckr", {"EUC-KR", "ISO-2022-KR-ICV"}, {"EUC-KR", "ISO-2022-KR"}},
    };
    for (const auto &p : pairs) {
        const std::string n = p.name;
        benchmark::RegisterBenchmark(("short16_open/" + n + "/ours").c_str(), open_descriptor, p.ours);
        benchmark::RegisterBenchmark(("short16_open/" + n + "/glibc").c_str(), open_descriptor, p.theirs);
        benchmark::RegisterBenchmark(("short16_open_close/" + n + "/ours").c_str(), open_convert_close, p.ours);
        benchmark::RegisterBenchmark(("short16_open_close/" + n + "/glibc").c_str(), open_convert_close, p.theirs);
        benchmark::RegisterBenchmark(("buffer_1MB/" + n + "/ours").c_str(), buffer, p.ours);
        benchmark::RegisterBenchmark(("buffer_1MB/" + n + "/glibc").c_str(), buffer, p.theirs);
    }
}

} // namespace

int main(int argc, char **argv)
{
    // The C library reads GCONV_PATH at its first iconv_open.
    setenv("GCONV_PATH", ICV_GCONV_DIR, 0);
    register_cases();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
