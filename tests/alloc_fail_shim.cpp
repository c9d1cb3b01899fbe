// SPDX-License-Identifier: MIT
// Preloaded into a program under test: from the program's start, the
// allocation numbered ICV_FAIL_ALLOCATION (malloc, calloc and realloc
// counted together, from 1) fails with ENOMEM, and the file named by
// ICV_FAIL_ALLOCATION_MARK is created when it does, so that the test knows
// the run got that far.  Without ICV_FAIL_ALLOCATION nothing fails.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t size);
}

// The definitions must be visible to the dynamic linker to take the place of the C library's.
#define INTERPOSED __attribute__((visibility("default")))

namespace {

long fail_at; // 0: none
long calls;
const char *mark;

// getenv and strtol allocate nothing.
__attribute__((constructor)) void start()
{
    if (const char *n = getenv("ICV_FAIL_ALLOCATION"))
        fail_at = strtol(n, nullptr, 10);
    mark = getenv("ICV_FAIL_ALLOCATION_MARK");
}

bool fails_now()
{
    if (fail_at <= 0 || ++calls != fail_at)
        return false;
    if (mark != nullptr) {
        const int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0)
            close(fd);
    }
    errno = ENOMEM;
    return true;
}

} // namespace

extern "C" INTERPOSED void *malloc(size_t size) noexcept { return fails_now() ? nullptr : __libc_malloc(size); }

extern "C" INTERPOSED void *calloc(size_t n, size_t size) noexcept
{
    return fails_now() ? nullptr : __libc_calloc(n, size);
}

extern "C" INTERPOSED void *realloc(void *p, size_t size) noexcept
{
    return fails_now() ? nullptr : __libc_realloc(p, size);
}
