// SPDX-License-Identifier: MIT
// The vector level that the run hooks take, chosen once when the code is
// loaded: AVX-512 (VBMI2 with BW and VL), AVX2, or none.  ICV_SIMD=scalar,
// avx2 or avx512 lowers it (never above what the processor has), for tests
// and benchmarks; programs running set-user-ID ignore it.  The vector code
// is compiled per function for its level, so the build needs no -march
// flag and the modules run on any processor; elsewhere than x86-64 the
// level is always scalar.
#ifndef SIMD_LEVEL_H
#define SIMD_LEVEL_H

#include <stdlib.h>
#include <string.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ICV_X86_BLOCKS 1
// GCC 12 warns about its own intrinsics' undefined vectors where they are
// inlined with sanitizers on.
#if defined(__clang__)
#include <immintrin.h>
#else
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif
#define ICV_TARGET_AVX512                                                                                              \
    __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt,pclmul")))
#define ICV_TARGET_AVX2 __attribute__((target("avx2,bmi,bmi2,popcnt")))
#define ICV_TARGET_BMI __attribute__((target("bmi,bmi2")))

// Byte i is i: the positions of a 64-byte vector, for permutes.
ICV_TARGET_AVX512 inline __m512i byte_positions_avx512()
{
    return _mm512_set_epi8(63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44, 43, 42, 41,
                           40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18,
                           17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
}
#endif

enum class simd_level : int { scalar = 0, avx2 = 1, avx512 = 2 };

// The best level the processor has.
inline simd_level processor_simd_level()
{
#if defined(ICV_X86_BLOCKS)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
        __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("pclmul"))
        return simd_level::avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2"))
        return simd_level::avx2;
#endif
    return simd_level::scalar;
}

// The level that ICV_SIMD names, or the processor's when it names none.
inline simd_level requested_simd_level(const char *name, simd_level have)
{
    simd_level want = have;
    if (name != nullptr && strcmp(name, "scalar") == 0)
        want = simd_level::scalar;
    else if (name != nullptr && strcmp(name, "avx2") == 0)
        want = simd_level::avx2;
    return want < have ? want : have;
}

inline simd_level choose_simd_level()
{
#if defined(__GLIBC__)
    const char *name = secure_getenv("ICV_SIMD");
#else
    const char *name = getenv("ICV_SIMD");
#endif
    return requested_simd_level(name, processor_simd_level());
}

// Read by the run hooks; set once at load.
inline const simd_level icv_simd_level = choose_simd_level();

#endif
