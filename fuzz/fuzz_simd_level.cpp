// SPDX-License-Identifier: MIT
// Linked into every fuzz target: where ICV_SIMD names a vector level that
// the processor lacks, the run ends at once with 77, which the short runs
// count as skipped.
#include <cstdio>
#include <cstdlib>

#include "simd_level.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *name = getenv("ICV_SIMD");
    if (name != nullptr && requested_simd_level(name, simd_level::avx512) > processor_simd_level()) {
        std::fprintf(stderr, "ICV_SIMD=%s: the processor lacks that level, skipped\n", name);
        std::exit(77);
    }
    return 0;
}
