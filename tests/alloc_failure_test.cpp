// SPDX-License-Identifier: MIT
// Allocation failure inside the module.  This program defines malloc,
// calloc, realloc and free itself, so the calls of the dlopen'd module bind
// to them.  While a Watch is active, the calls made from the module's own
// code are logged and numbered, the one whose number is the countdown fails,
// and the blocks they return are tracked until freed.  Everyone else's calls
// (the test framework, the dynamic loader) pass straight through.
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ICV_SANITIZER_OWNS_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define ICV_SANITIZER_OWNS_MALLOC 1
#endif
#endif

#ifdef ICV_SANITIZER_OWNS_MALLOC

TEST(AllocFailure, NeedsThePlainAllocator)
{
    GTEST_SKIP() << "the sanitizer replaces malloc; its leak checking covers the module there";
}

#else

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "module.h"

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t size);
void __libc_free(void *p);
}

// The definitions must be visible to the dynamic linker to take the place of the C library's.
#define INTERPOSED __attribute__((visibility("default")))

namespace {

enum class alloc_kind { malloc, calloc, realloc };

struct alloc_call {
    alloc_kind kind;
    size_t size;
};

constexpr int LOG_MAX = 16;
constexpr int LIVE_MAX = 64;

// The watch on one module's allocations; plain data, usable from malloc.
struct heap_watch {
    bool on;
    uintptr_t code_begin; // the module's executable segment
    uintptr_t code_end;
    int fail_at; // number of the module's call that fails; 0: none
    int calls;   // the module's calls so far
    alloc_call log[LOG_MAX];
    void *live[LIVE_MAX]; // blocks the module allocated and did not free
    int live_count;
};

heap_watch watch;

bool from_module(const void *caller)
{
    const auto a = reinterpret_cast<uintptr_t>(caller);
    return watch.on && a >= watch.code_begin && a < watch.code_end;
}

// Logs one call of the module; true when it is the one to fail.
bool fails_now(alloc_kind kind, size_t size)
{
    const int n = ++watch.calls;
    if (n <= LOG_MAX)
        watch.log[n - 1] = {kind, size};
    return n == watch.fail_at;
}

void *remember(void *p)
{
    if (p != nullptr && watch.live_count < LIVE_MAX)
        watch.live[watch.live_count++] = p;
    return p;
}

void forget(void *p)
{
    for (int i = 0; i < watch.live_count; ++i) {
        if (watch.live[i] == p) {
            watch.live[i] = watch.live[--watch.live_count];
            return;
        }
    }
}

} // namespace

extern "C" INTERPOSED void *malloc(size_t size) noexcept
{
    if (!from_module(__builtin_return_address(0)))
        return __libc_malloc(size);
    if (fails_now(alloc_kind::malloc, size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return remember(__libc_malloc(size));
}

extern "C" INTERPOSED void *calloc(size_t n, size_t size) noexcept
{
    if (!from_module(__builtin_return_address(0)))
        return __libc_calloc(n, size);
    if (fails_now(alloc_kind::calloc, n * size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return remember(__libc_calloc(n, size));
}

extern "C" INTERPOSED void *realloc(void *p, size_t size) noexcept
{
    if (!from_module(__builtin_return_address(0)))
        return __libc_realloc(p, size);
    if (fails_now(alloc_kind::realloc, size)) {
        errno = ENOMEM;
        return nullptr;
    }
    void *q = __libc_realloc(p, size);
    if (q != nullptr) {
        forget(p);
        remember(q);
    }
    return q;
}

extern "C" INTERPOSED void free(void *p) noexcept
{
    if (watch.on && p != nullptr)
        forget(p);
    __libc_free(p);
}

namespace {

// The executable segment of the loaded object that holds `inside`.
void code_segment_of(const void *inside, uintptr_t &begin, uintptr_t &end)
{
    struct query {
        uintptr_t addr;
        uintptr_t begin = 0;
        uintptr_t end = 0;
    } q{reinterpret_cast<uintptr_t>(inside)};
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            auto *q = static_cast<query *>(data);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr) &ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X))
                    continue;
                const uintptr_t b = info->dlpi_addr + ph.p_vaddr;
                if (q->addr >= b && q->addr < b + ph.p_memsz) {
                    q->begin = b;
                    q->end = b + ph.p_memsz;
                    return 1;
                }
            }
            return 0;
        },
        &q);
    begin = q.begin;
    end = q.end;
}

// Watches the module's allocations for the life of the scope; the call
// numbered fail_at fails.
class Watch {
public:
    explicit Watch(const Module &m, int fail_at = 0)
    {
        code_segment_of(reinterpret_cast<const void *>(m.icv_open), watch.code_begin, watch.code_end);
        if (watch.code_begin == 0)
            throw std::runtime_error("module code not found");
        watch.fail_at = fail_at;
        watch.calls = 0;
        watch.live_count = 0;
        watch.on = true;
    }
    Watch(const Watch &) = delete;
    Watch &operator=(const Watch &) = delete;
    ~Watch() { watch.on = false; }

    int calls() const { return watch.calls; }
    int live() const { return watch.live_count; }
    const alloc_call &call(int i) const { return watch.log[i]; }
};

bool translit_loaded()
{
    void *h = dlopen(ICV_TRANSLIT_PATH, RTLD_LAZY | RTLD_NOLOAD);
    if (h != nullptr)
        dlclose(h);
    return h != nullptr;
}

bool translit_present() { return access(ICV_TRANSLIT_PATH, F_OK) == 0; }

// Each composition with a short text and its conversion.
struct ModuleCase {
    const char *name;
    const char *module;
    std::string input;
    std::string output;
};

void PrintTo(const ModuleCase &c, std::ostream *os) { *os << c.module; }

Module &module_named(const std::string &name)
{
    static Module forward("UCS-4LE%ISO2022-KR");
    static Module reverse("ISO2022-KR%UCS-4LE");
    return name == "UCS-4LE%ISO2022-KR" ? forward : reverse;
}

const std::string KOREAN_A_GA = std::string("A\x1B$)C\x0E\x30\x21\x0F");
const std::string UCS4_A_GA = std::string("\x41\x00\x00\x00\x00\xAC\x00\x00", 8);

class AllocFailure : public testing::TestWithParam<ModuleCase> {
protected:
    Module &m() const { return module_named(GetParam().module); }
};

TEST_P(AllocFailure, OpenAllocatesTheRecordThenEachUdata)
{
    Watch w(m());
    void *cd = m().icv_open();
    ASSERT_NE(cd, OPEN_FAILED);
    ASSERT_EQ(w.calls(), 3);
    EXPECT_EQ(w.call(0).kind, alloc_kind::calloc);
    EXPECT_EQ(w.call(0).size, sizeof(conv_state));
    EXPECT_EQ(w.call(1).kind, alloc_kind::malloc);
    EXPECT_EQ(w.call(2).kind, alloc_kind::malloc);
    EXPECT_EQ(w.live(), 3);
    EXPECT_EQ(translit_loaded(), translit_present());
    m().icv_close(cd);
    EXPECT_EQ(w.calls(), 3);
    EXPECT_EQ(w.live(), 0);
    EXPECT_FALSE(translit_loaded());
}

// The record (1), the source udata (2), the target udata (3): after a failure
// no further allocation is tried.
TEST_P(AllocFailure, OpenFailsAtEachAllocation)
{
    for (const bool attr : {false, true}) {
        for (int fail_at = 1; fail_at <= 3; ++fail_at) {
            SCOPED_TRACE((attr ? "_icv_open_attr, allocation " : "_icv_open, allocation ") + std::to_string(fail_at));
            Watch w(m(), fail_at);
            errno = 0;
            void *cd = attr ? m().icv_open_attr(0x8003, nullptr) : m().icv_open();
            const int err = errno;
            EXPECT_EQ(cd, OPEN_FAILED);
            EXPECT_EQ(err, ENOMEM);
            EXPECT_EQ(w.calls(), fail_at);
            EXPECT_EQ(w.live(), 0) << "leaked";
            EXPECT_FALSE(translit_loaded());
        }
    }
}

TEST_P(AllocFailure, OneShotConversionFailsAtEachAllocation)
{
    const ModuleCase &c = GetParam();
    for (int fail_at = 1; fail_at <= 4; ++fail_at) {
        SCOPED_TRACE("allocation " + std::to_string(fail_at));
        std::string in = c.input;
        std::string out(c.output.size() + 4, '\xA5');
        size_t il = in.size();
        size_t ol = out.size();
        size_t r;
        int err;
        {
            Watch w(m(), fail_at);
            errno = 0;
            r = m().icv_iconvstr(in.data(), &il, out.data(), &ol, 0);
            err = errno;
            EXPECT_EQ(w.calls(), fail_at < 4 ? fail_at : 3);
            EXPECT_EQ(w.live(), 0) << "leaked";
        }
        EXPECT_FALSE(translit_loaded());
        if (fail_at == 4) { // nothing failed
            EXPECT_EQ(r, 0u);
            EXPECT_EQ(il, 0u);
            EXPECT_EQ(out.substr(0, out.size() - ol), c.output);
            continue;
        }
        EXPECT_EQ(r, CALL_FAILED);
        EXPECT_EQ(err, ENOMEM);
        EXPECT_EQ(il, in.size());
        EXPECT_EQ(ol, out.size());
        EXPECT_EQ(out, std::string(out.size(), '\xA5'));
    }
}

// The conversion loop, flush, control requests and close allocate nothing.
TEST_P(AllocFailure, ConversionAllocatesNothing)
{
    const ModuleCase &c = GetParam();
    void *cd = m().icv_open();
    ASSERT_NE(cd, OPEN_FAILED);
    {
        Watch w(m(), 1);
        for (size_t room : {size_t{0}, size_t{3}, c.output.size() + 8}) {
            std::string in = c.input + std::string("\xFF\xFF\xFF\xFF\x80", 5);
            std::string out(room, '\0');
            char *ip = in.data();
            char *op = out.data();
            size_t il = in.size();
            size_t ol = out.size();
            EXPECT_EQ(m().icv_iconv(cd, &ip, &il, &op, &ol), CALL_FAILED);
            m().icv_iconv(cd, nullptr, nullptr, &op, &ol);
        }
        int32_t flags = CONV_ILLEGAL_SUBSTITUTE;
        EXPECT_EQ(m().icv_iconvctl(cd, 4, &flags), 0);
        EXPECT_EQ(w.calls(), 0);
        m().icv_close(cd);
        EXPECT_EQ(w.calls(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Modules, AllocFailure,
                         testing::Values(ModuleCase{"forward", "UCS-4LE%ISO2022-KR", UCS4_A_GA, KOREAN_A_GA},
                                         ModuleCase{"reverse", "ISO2022-KR%UCS-4LE", KOREAN_A_GA, UCS4_A_GA}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

#endif
