// SPDX-License-Identifier: MIT
// The conversion function of a step of the C library's gconv chain.
#ifndef ICV_GCONV_STEP_FUNCTION_H
#define ICV_GCONV_STEP_FUNCTION_H

#include <gconv.h>

// The C library stores the function of a step that a loaded module
// provides mangled with the process's pointer guard, and that of a step
// built into the library as it is.  Returns the function to call, or null
// for a loaded module's step on an architecture whose mangling this code
// does not know.
__gconv_fct icv_gconv_step_function(const struct __gconv_step *step);

#endif
