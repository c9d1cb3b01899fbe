// SPDX-License-Identifier: MIT
// Linked into the suites that run at every vector level: where ICV_SIMD
// names a level that the processor lacks, the suite is skipped and says so
// (the run hooks would run at a lower level, which its own entry tests).
#include <gtest/gtest.h>

#include "simd_level.h"

namespace {

const char *level_name(simd_level l)
{
    return l == simd_level::avx512 ? "avx512" : l == simd_level::avx2 ? "avx2" : "scalar";
}

class SimdLevel : public testing::Environment {
public:
    void SetUp() override
    {
        const char *name = getenv("ICV_SIMD");
        if (name == nullptr)
            return;
        const simd_level want = requested_simd_level(name, simd_level::avx512);
        if (want > processor_simd_level())
            GTEST_SKIP() << "ICV_SIMD=" << name << ": the processor lacks " << level_name(want) << ", level skipped";
        std::printf("Run hooks at vector level %s\n", level_name(icv_simd_level));
    }
};

[[maybe_unused]] testing::Environment *const simd_level_env = testing::AddGlobalTestEnvironment(new SimdLevel);

} // namespace
