// SPDX-License-Identifier: MIT
// Long runs keep memory flat: a million descriptors opened, used and
// closed, and a million one-shot conversions.  The heap in use (and the
// resident set) after the run may exceed what it was before by a small
// slack only.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "iso2022kr_bytes.h"
#include "module.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ICV_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ICV_SANITIZED_HEAP 1
#endif
#endif

#ifdef ICV_SANITIZED_HEAP
// The sanitizer runtimes' count of heap bytes in use (not every compiler
// ships the header that declares it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

#ifdef ICV_SANITIZED_HEAP
// The sanitizers' allocators are slower and keep their own books; freed
// blocks wait in a quarantine, so the resident set grows by design.
constexpr long CYCLES = 100000;
constexpr bool RESIDENT_SET_IS_FLAT = false;
size_t heap_in_use() { return __sanitizer_get_current_allocated_bytes(); }
#else
constexpr long CYCLES = 1000000;
constexpr bool RESIDENT_SET_IS_FLAT = true;
size_t heap_in_use() { return mallinfo2().uordblks; }
#endif

constexpr long WARM_UP = 1000;
constexpr size_t HEAP_SLACK = 16 * 1024;
constexpr size_t RSS_SLACK = 2 * 1024 * 1024;

size_t resident_bytes()
{
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr)
        return 0;
    unsigned long size = 0, resident = 0;
    const int n = std::fscanf(f, "%lu %lu", &size, &resident);
    std::fclose(f);
    return n == 2 ? resident * static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// Runs `cycle` WARM_UP times, then CYCLES times between two measurements.
template <class Cycle> void expect_flat(Cycle cycle)
{
    for (long i = 0; i < WARM_UP; ++i)
        ASSERT_TRUE(cycle());
    const size_t heap_before = heap_in_use();
    const size_t rss_before = resident_bytes();
    for (long i = 0; i < CYCLES; ++i)
        if (!cycle())
            FAIL() << "cycle " << i << " failed";
    const size_t heap_after = heap_in_use();
    const size_t rss_after = resident_bytes();
    EXPECT_LE(heap_after, heap_before + HEAP_SLACK) << "heap in use grew over " << CYCLES << " cycles";
    if (RESIDENT_SET_IS_FLAT) {
        EXPECT_LE(rss_after, rss_before + RSS_SLACK) << "resident set grew over " << CYCLES << " cycles";
    }
}

// UCS-4LE "A가" and its ISO-2022-KR bytes with the closing SI.
const std::string INPUT = ucs4le({0x41, 0xAC00});
const std::string OUTPUT = "A" + KR_DESIGNATION + KR_SO + KR_GA + KR_SI;

TEST(Cycles, OpenConvertCloseKeepsMemoryFlat)
{
    Module &m = Module::get();
    expect_flat([&] {
        void *cd = m.icv_open_attr(static_cast<int>(CONV_NON_ID_HEX), nullptr);
        if (cd == OPEN_FAILED)
            return false;
        std::string in = INPUT;
        char out[32];
        char *ip = in.data();
        size_t il = in.size();
        char *op = out;
        size_t ol = sizeof out;
        const bool ok = m.icv_iconv(cd, &ip, &il, &op, &ol) == 0 && m.icv_iconv(cd, nullptr, nullptr, &op, &ol) == 0 &&
                        std::string(out, op) == OUTPUT;
        m.icv_close(cd);
        return ok;
    });
}

TEST(Cycles, OneShotCallsKeepMemoryFlat)
{
    Module &m = Module::get();
    expect_flat([&] {
        std::string in = INPUT;
        char out[32];
        size_t il = in.size();
        size_t ol = sizeof out;
        return m.icv_iconvstr(in.data(), &il, out, &ol, 0) == 0 && std::string(out, sizeof out - ol) == OUTPUT;
    });
}

} // namespace
