// SPDX-License-Identifier: MIT
#include "step_function.h"

#include <stdint.h>

__gconv_fct icv_gconv_step_function(const struct __gconv_step *step)
{
    if (step->__shlib_handle == nullptr)
        return step->__fct;
#if defined(__x86_64__) && !defined(__ILP32__)
    // x86-64: mangled = rol(pointer ^ guard, 17), the guard at %fs:0x30.
    uintptr_t guard;
    __asm__("mov %%fs:0x30, %0" : "=r"(guard));
    uintptr_t v = reinterpret_cast<uintptr_t>(step->__fct);
    v = (v >> 17 | v << (64 - 17)) ^ guard;
    return reinterpret_cast<__gconv_fct>(v);
#else
    return nullptr;
#endif
}
