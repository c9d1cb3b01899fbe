// SPDX-License-Identifier: MIT
// Module entry points: open, convert, control, one-shot conversion, close.
// They hold no conversion logic; the engine does the work.
#include "iconv_common_impl.h"

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>

static_assert(offsetof(conv_state, non_id_len) == ICVHOST_STATE_NON_ID_LEN_OFFSET,
              "hosts read the call's count of non-identical bytes at this offset");
static_assert(offsetof(conv_state, translit_fn) == ICVHOST_STATE_TRANSLIT_OFFSET &&
                  sizeof(translit_func) == sizeof(void *),
              "hosts read whether transliteration can work at this offset");

namespace {

// Carries a conversion state through its life as the opaque pointer a host holds. icv_open_pair
// allocates the state and has the engine prepare it, icv_convert does the work on it, and the
// control call reads and changes the flags word that later conversions run under. The one-shot
// call chains these steps on a private state. A failed open yields (void *)-1 rather than null, so
// callers compare with that value.
const auto ICV_FAILED = reinterpret_cast<void *>(-1);

conv_state *state_of(void *cd) { return static_cast<conv_state *>(cd); }

// With on false, clearing 0x4000 in 0x4002 leaves 0x2; the other bits keep their values.
void set_bits(uint32_t &word, uint32_t bits, bool on) { word = on ? (word | bits) : (word & ~bits); }

// Open and close as the entry points do; the one-shot call takes them
// directly, not through the exported names' linkage table.
void *open_with_flags(int flags)
{
    void *cd = _icv_open();
    if (cd != ICV_FAILED)
        state_of(cd)->conv_flags = static_cast<uint32_t>(flags);
    return cd;
}

void close_state(conv_state *st)
{
    // The engine reads its pointers out of st, so the state itself is freed last.
    _generic_iconv_close(st);
    free(st);
}

} // namespace

extern "C" {

const int32_t _lib_version = ICVHOST_LIB_VERSION;

ICV_EXPORT void *_icv_open_attr(int flags, void *) { return open_with_flags(flags); }

ICV_EXPORT size_t _icv_iconv(void *cd, char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft)
{
    return icv_convert(state_of(cd), inbuf, inbytesleft, outbuf, outbytesleft);
}

ICV_EXPORT void _icv_close(void *cd)
{
    if (cd == nullptr) {
        errno = EBADF;
        return;
    }
    close_state(state_of(cd));
}

ICV_EXPORT int _icv_iconvctl(void *cd, int request, void *arg)
{
    ICV_ASSERT(cd != NULL && arg != NULL);
    conv_state *st = state_of(cd);
    int32_t *value = static_cast<int32_t *>(arg);
    uint32_t &flags = st->conv_flags;
    switch (static_cast<uint32_t>(request)) {
    // The get requests write their answer through arg, and the set requests read their value from
    // it.
    case CTL_GET_FLAGS:
        *value = static_cast<int32_t>(flags);
        return 0;
    case CTL_GET_DROP:
        *value = (flags & CONV_DROP_BITS) != 0;
        return 0;
    case CTL_GET_TRANSLIT:
        *value = (flags & CONV_NON_ID_TRANSLIT) != 0;
        return 0;
    // Replaces the whole word, so bits absent from the new value are cleared, unlike the two set
    // requests below, which change just their own bits.
    case CTL_SET_FLAGS:
        flags = static_cast<uint32_t>(*value);
        return 0;
    case CTL_SET_DROP:
        set_bits(flags, CONV_DROP_BITS, *value != 0);
        return 0;
    case CTL_SET_TRANSLIT:
        set_bits(flags, CONV_NON_ID_TRANSLIT, *value != 0);
        return 0;
    case CTL_GET_REPORT:
        *value = st->ctl_report;
        return 0;
    default:
        errno = ENOTSUP;
        return -1;
    }
}

ICV_EXPORT size_t _icv_iconvstr(char *inarray, size_t *inlen, char *outarray, size_t *outlen, int flags)
{
    void *cd = open_with_flags(flags & (CONV_NUL_SKIP | CONV_ILLEGAL_SUBSTITUTE));
    if (cd == ICV_FAILED)
        return static_cast<size_t>(-1);
    conv_state *st = state_of(cd);
    st->via_iconvstr = 1;

    char *in = inarray;
    char *out = outarray;
    size_t ret = icv_convert(st, &in, inlen, &out, outlen);
    const int code = st->_errno;
    if (code == 0) {
        if (icv_flush_before_close(st, &out, outlen) == static_cast<size_t>(-1))
            ret = static_cast<size_t>(-1);
    } else if (code == EILSEQ || code == EINVAL) {
        (void)icv_flush_before_close(st, &out, outlen);
        errno = code;
    }
    if (st->translit_handle == nullptr) {
        close_state(st); // free leaves errno as it is
        return ret;
    }
    const int saved = errno; // unloading the transliteration module may touch errno
    close_state(st);
    errno = saved;
    return ret;
}

} // extern "C"

void *icv_open_pair(const encoding_desc *from, const encoding_desc *to)
{
    // Zero filling matters: the engine's open asserts that both data pointers are null, and the
    // transliteration handle must be null unless a module is loaded.
    auto *st = static_cast<conv_state *>(calloc(1, sizeof(conv_state)));
    if (st == nullptr) {
        errno = ENOMEM;
        return ICV_FAILED;
    }
    // The descriptors are kept by address, so they must outlive the state.
    st->from_enc = from;
    st->to_enc = to;
    if (_generic_iconv_open(st) == 0) {
        // Closing releases whatever one side managed to allocate, and errno is carried across so
        // that the caller sees the cause of the failed open.
        const int saved = errno;
        _icv_close(st);
        errno = saved;
        return ICV_FAILED;
    }
    return st;
}
