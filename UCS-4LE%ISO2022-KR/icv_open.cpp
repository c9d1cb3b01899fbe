// The composition UCS-4LE to ISO-2022-KR: binds the two encodings, opens the
// engine on them, and converts with the engine's loop bound at compile time
// to their slot functions.  Everything else comes from iconv_common_impl.
#include "engine_loop.h"
#include "iconv_common_impl.h"
#include "iso2022kr.h"
#include "ksx1001.h"
#include "ucs4.h"

namespace {

// The slots of ucs4le_desc as source and iso2022kr_desc as target, called
// by name.  UCS-4 has no save_udata and restore_udata.
struct ucs4le_iso2022kr_slots {
    static const encoding_desc &from(const conv_state *) { return ucs4le_desc; }
    static const encoding_desc &to(const conv_state *) { return iso2022kr_desc; }
    static constexpr bool same(const conv_state *) { return false; }

    static int read(conv_state *st, const unsigned char *in, uint64_t left, uint32_t *inc)
    {
        return read_ucs4_char(st, in, left, inc);
    }
    static int output(conv_state *st, uint32_t inc, unsigned char *out, uint64_t left)
    {
        return output_iso2022kr_char(st, inc, out, left);
    }
    static void save_from(conv_state *) {}
    static void restore_from(conv_state *) {}
    static void save_to(conv_state *st) { save_iso2022kr_udata(st->to_enc_udata); }
    static void restore_to(conv_state *st) { restore_iso2022kr_udata(st->to_enc_udata); }
    static int inc_to_ucs4(conv_state *, uint32_t *ucs4, uint64_t *len, uint32_t inc)
    {
        return dummy_inc_to_ucs4(ucs4, len, inc);
    }
    static int ucs4_to_inc(conv_state *, uint32_t *incs, const uint32_t *ucs4, uint64_t len)
    {
        return ucs4_to_iso2022kr_inc(incs, ucs4, len);
    }
    static int hex_to_int(const conv_state *, uint32_t c) { return ascii_hex_to_int(c); }
    static int reset_shift_state(conv_state *st, unsigned char *out, uint64_t left)
    {
        return reset_iso2022kr_shift_state(st, out, left);
    }

    // A run of characters that map directly, each written by the writer
    // itself: every value that ucs4_to_iso2022kr_inc maps is a legal UCS-4
    // value other than the byte-order mark, so the reader yields it as it
    // is.  NUL is left to the loop, which treats it apart, and so is a
    // character that does not fit.
    static void convert_run(conv_state *st, generic_engine::cursor &cur)
    {
        const unsigned char *in = cur.in;
        auto *out = reinterpret_cast<unsigned char *>(cur.out);
        size_t inleft = cur.inleft, outleft = cur.outleft;
        while (inleft >= 4 && outleft > 0) {
            const uint32_t v = ucs4le_value(in);
            uint32_t inc = 0;
            if (v == 0 || ucs4_to_iso2022kr_inc(&inc, &v, 4) == 0)
                break;
            const int n = output_iso2022kr_char(st, inc, out, outleft);
            if (n <= 0) {
                st->_errno = 0;
                break;
            }
            in += 4;
            inleft -= 4;
            out += n;
            outleft -= static_cast<size_t>(n);
        }
        if (in == cur.in)
            return;
        settle_ucs4_byte_order(st->from_enc_udata, cur.in);
        st->raw_bytes_len = 0;
        cur.in = in;
        cur.inleft = inleft;
        cur.out = reinterpret_cast<char *>(out);
        cur.outleft = outleft;
    }
};

} // namespace

extern "C" ICV_EXPORT void *_icv_open(void)
{
    return icv_open_pair(&ucs4le_desc, &iso2022kr_desc);
}

size_t icv_convert(conv_state *st, char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft)
{
    if (st != nullptr && st->from_enc == &ucs4le_desc && st->to_enc == &iso2022kr_desc)
        return generic_engine::engine<ucs4le_iso2022kr_slots>::convert(st, inbuf, inbytesleft, outbuf,
                                                                       outbytesleft);
    return _generic_iconv(st, inbuf, inbytesleft, outbuf, outbytesleft);
}
