// SPDX-License-Identifier: MIT
// The engine's entry points.  _generic_iconv runs the conversion loop with
// every slot read from the state's two descriptors, so it drives any pair of
// encodings.
#include "generic_iconv.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <type_traits>

#include "engine_loop.h"

// Opens, drives and closes a conversion whose two encodings are known only at run time. The open
// call gives each side its private data and looks for the optional transliteration module; the
// conversion call hands the state to the shared loop, which comes back through descriptor_slots
// for each encoding-specific step. The close call releases what the open acquired, and is also
// needed after an open that returned 0, since one side may already hold data by then.
static_assert(std::is_standard_layout_v<conv_state> && std::is_standard_layout_v<encoding_desc> &&
              std::is_standard_layout_v<comp_record>);

#ifndef ICV_TRANSLIT_PATH
#define ICV_TRANSLIT_PATH "/usr/lib/iconv/64/cjkv_translit.so.1"
#endif

namespace {

// Reaches every slot through st->from_enc and st->to_enc; optional slots are
// tested before each call.
struct descriptor_slots {
    static const encoding_desc &from(const conv_state *st) { return *st->from_enc; }
    static const encoding_desc &to(const conv_state *st) { return *st->to_enc; }
    // Compares the addresses of the descriptors, not their contents, so two equal descriptors
    // stored apart count as different.
    static bool same(const conv_state *st) { return st->from_enc == st->to_enc; }

    static int read(conv_state *st, const unsigned char *in, uint64_t left, uint32_t *inc)
    {
        // The flag in the state picks the slot, and the open call has asserted that the wide slot
        // exists when the flag is set.
        return st->from_wchar ? from(st).read_wchar(st, in, left, inc) : from(st).read_char(st, in, left, inc);
    }
    static int output(conv_state *st, uint32_t inc, unsigned char *out, uint64_t left)
    {
        return st->to_wchar ? to(st).output_wchar(st, inc, out, left) : to(st).output_char(st, inc, out, left);
    }
    static void save_from(conv_state *st)
    {
        if (from(st).save_udata)
            from(st).save_udata(st->from_enc_udata);
    }
    static void restore_from(conv_state *st)
    {
        if (from(st).restore_udata)
            from(st).restore_udata(st->from_enc_udata);
    }
    static void save_to(conv_state *st)
    {
        if (to(st).save_udata)
            to(st).save_udata(st->to_enc_udata);
    }
    static void restore_to(conv_state *st)
    {
        if (to(st).restore_udata)
            to(st).restore_udata(st->to_enc_udata);
    }
    static int inc_to_ucs4(conv_state *st, uint32_t *ucs4, uint64_t *len, uint32_t inc)
    {
        // Takes the source side's slot, while ucs4_to_inc takes the target's, so UCS-4 is the
        // meeting point of the two encodings. Neither slot is tested for null here.
        return from(st).inc_to_ucs4(ucs4, len, inc);
    }
    static int ucs4_to_inc(conv_state *st, uint32_t *incs, const uint32_t *ucs4, uint64_t len)
    {
        return to(st).ucs4_to_inc(incs, ucs4, len);
    }
    static int hex_to_int(const conv_state *st, uint32_t c) { return from(st).hex_to_int(c); }
    static int reset_shift_state(conv_state *st, unsigned char *out, uint64_t left)
    {
        // A target without this slot answers 0 and leaves out untouched.
        return to(st).reset_shift_state ? to(st).reset_shift_state(st, out, left) : 0;
    }
    // Deliberately empty: the cursor stays where it is, so no input is consumed by this step when
    // the encodings are chosen at run time.
    static void convert_run(conv_state *, generic_engine::cursor &) {}
};

} // namespace

extern "C" {

ICV_EXPORT int _generic_iconv_open(conv_state *st)
{
    // Both data pointers must still be null, because the init slots store into them and an earlier
    // block would be lost. A zero-filled state meets this.
    ICV_ASSERT(st != NULL && st->from_enc_udata == NULL && st->to_enc_udata == NULL);
    ICV_ASSERT(!st->from_wchar || !st->to_wchar);
    // The text of these two is what a failure prints; clang-format would respace it.
    // clang-format off
    ICV_ASSERT(st->from_wchar? (NULL != st->from_enc->read_wchar): 1);
    ICV_ASSERT(st->to_wchar? (NULL != st->to_enc->output_wchar): 1);
    // clang-format on

    int result = 1;
    // An init slot reports success by a positive value, which the comparison reduces to 1. The
    // target is not initialised once the source has failed, and a side without the slot counts as
    // successful.
    if (st->from_enc->init_udata)
        result = st->from_enc->init_udata(&st->from_enc_udata) > 0;
    if (st->to_enc->init_udata && result == 1)
        result = st->to_enc->init_udata(&st->to_enc_udata) > 0;

    // A missing module is not an error of the open, and costs one system
    // call rather than a search by the dynamic loader.
    const int saved = errno;
    if (access(ICV_TRANSLIT_PATH, F_OK) == 0)
        st->translit_handle = dlopen(ICV_TRANSLIT_PATH, RTLD_LAZY);
    // The handle can be set while translit_fn is null, when the library loads but lacks the
    // symbol; the open still succeeds.
    if (st->translit_handle != nullptr)
        st->translit_fn = reinterpret_cast<translit_func>(dlsym(st->translit_handle, "transliterate"));
    // Hides the errno left by a failed lookup, but keeps the one set by a failed init slot, since
    // the value was saved after those calls.
    errno = saved;
    return result;
}

ICV_EXPORT size_t _generic_iconv(conv_state *st, char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft)
{
    return generic_engine::engine<descriptor_slots>::convert(st, inbuf, inbytesleft, outbuf, outbytesleft);
}

ICV_EXPORT void _generic_iconv_close(conv_state *st)
{
    // free accepts null, so this also serves a state whose open stopped halfway.
    free(st->from_enc_udata);
    st->from_enc_udata = nullptr;
    free(st->to_enc_udata);
    st->to_enc_udata = nullptr;
    if (st->translit_handle != nullptr)
        dlclose(st->translit_handle);
}

} // extern "C"
