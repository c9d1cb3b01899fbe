// SPDX-License-Identifier: MIT
// icvcodec._icvcodec: Python's codec interface on the conversion core.
//
// The plain codec hands a str's characters to the core as UCS-4LE and reads
// ISO-2022-KR back into UCS-4LE.  The -hex codec goes through UTF-8, so that
// its hex strings spell the bytes of the text: characters without
// counterpart become "NI--XX" strings of their UTF-8 bytes, bytes that an
// error handler returns become "IL--XX" strings, and reading restores both.
// Whatever the core refuses goes to Python's error handlers with its exact
// position.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include "icv_core.h"

namespace {

// ---- the two codecs ---------------------------------------------------------

enum codec_kind { PLAIN = 0, HEX = 1 };
enum direction { ENCODE = 0, DECODE = 1 };

struct pair_desc {
    const char *from, *to;
    uint32_t flags;
};
constexpr pair_desc PAIRS[2][2] = {
    {{"UCS-4LE", "ISO2022-KR", 0}, {"ISO2022-KR", "UCS-4LE", 0}},
    {{"UTF-8", "ISO2022-KR", ICVHOST_ILLEGAL_HEX | ICVHOST_NON_ID_HEX},
     {"ISO2022-KR", "UTF-8", ICVHOST_ILLEGAL_UNHEX | ICVHOST_NON_ID_UNHEX}},
};
constexpr const char *NAMES[2] = {"iso2022kr-icv", "iso2022kr-icv-hex"};

constexpr char ILLEGAL[] = "illegal multibyte sequence";
constexpr char INCOMPLETE[] = "incomplete multibyte sequence";

// Characters the core writes that would not read back as themselves: U+FEFF
// (its readers take it for a byte-order mark and drop it), U+3400..U+3D2D
// (written as the Hangul syllables that Unicode 1.1 kept there; CJK
// ideographs today) and U+F759..U+F75D (which share their cells with five
// syllables).  The codecs take them for characters without counterpart.
// Without branches, so that a loop over a block of text vectorises.
inline bool reads_back_otherwise(uint32_t c)
{
    return (c == 0xFEFF) | (c - 0x3400u <= 0x3D2Du - 0x3400u) | (c - 0xF759u <= 0xF75Du - 0xF759u);
}

constexpr size_t UCS4 = 4;
// Longer stretches are converted without the GIL.
constexpr size_t RELEASE_GIL_BYTES = 64 * 1024;
// A str of one or two bytes a character is widened to UCS-4LE this many
// characters at a time: on the stack, or for a long str in a buffer as long
// as a stretch converted without the GIL.
constexpr Py_ssize_t WIDEN_CHUNK = 1024, LONG_WIDEN_CHUNK = RELEASE_GIL_BYTES / 4;
// What one byte of illegal input becomes under ICVHOST_ILLEGAL_HEX.
constexpr size_t HEX_GROUP_CHARS = 6;
constexpr size_t RAW_BYTES_MAX = 24; // the longest illegal sequence with its shifts
// The most that a UTF-8 sequence cut by the end of a text leaves.
constexpr size_t HEX_TAIL_MAX = 3;

inline bool little_endian() { return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__; }
// A value in UCS-4LE's byte order, or back: the same swap both ways.
inline uint32_t as_le(uint32_t v) { return little_endian() ? v : __builtin_bswap32(v); }

// ---- handles ------------------------------------------------------------------

// Handles of each pair kept for the calls that need one for a while; the
// GIL guards the pool.
constexpr int POOL_SIZE = 4;
struct handle_pool {
    icv_core *free[POOL_SIZE];
    int count;
};
handle_pool POOLS[2][2];
uint64_t INITIAL[2][2]; // the packed state of a fresh handle

icv_core *open_handle(codec_kind k, direction d)
{
    const pair_desc &p = PAIRS[k][d];
    icv_core *c = icv_core_open(p.from, p.to, p.flags);
    if (c == nullptr) {
        if (errno == ENOMEM)
            PyErr_NoMemory();
        else
            PyErr_SetFromErrno(PyExc_OSError);
    }
    return c;
}

icv_core *take_handle(codec_kind k, direction d)
{
    handle_pool &p = POOLS[k][d];
    if (p.count > 0)
        return p.free[--p.count];
    return open_handle(k, d);
}

// A handle that a final call left in the initial state with its flags
// needs no reset.
void give_handle(codec_kind k, direction d, icv_core *c, bool clean)
{
    if (!clean) {
        icv_core_reset(c);
        icv_core_set_flags(c, PAIRS[k][d].flags);
    }
    handle_pool &p = POOLS[k][d];
    if (p.count < POOL_SIZE)
        p.free[p.count++] = c;
    else
        icv_core_close(c);
}

// A pooled handle for the length of one call.
struct lease {
    codec_kind kind;
    direction dir;
    icv_core *c;
    bool clean = false;
    lease(codec_kind k, direction d) : kind(k), dir(d), c(take_handle(k, d)) {}
    ~lease()
    {
        if (c != nullptr)
            give_handle(kind, dir, c, clean);
    }
    lease(const lease &) = delete;
    lease &operator=(const lease &) = delete;
};

uint64_t state_of(icv_core *c)
{
    uint64_t s = 0;
    icv_core_save_state(c, &s);
    return s;
}

struct call_result {
    size_t ret;
    int err;
};

// One core call; long stretches run without the GIL.
call_result convert(icv_core *c, char **in, size_t *inleft, char **out, size_t *outleft, bool release)
{
    call_result r;
    if (release && in != nullptr && *inleft >= RELEASE_GIL_BYTES) {
        Py_BEGIN_ALLOW_THREADS errno = 0;
        r.ret = icv_core_convert(c, in, inleft, out, outleft);
        r.err = errno;
        Py_END_ALLOW_THREADS
    } else {
        errno = 0;
        r.ret = icv_core_convert(c, in, inleft, out, outleft);
        r.err = errno;
    }
    return r;
}

// ---- buffers ------------------------------------------------------------------

// A growable array that starts on the stack.
template <class T, size_t N> class growable {
public:
    growable() = default;
    ~growable()
    {
        if (data_ != local_)
            PyMem_Free(data_);
    }
    growable(const growable &) = delete;
    growable &operator=(const growable &) = delete;

    T *data() { return data_; }
    T *end() { return data_ + size_; }
    size_t size() const { return size_; }
    size_t room() const { return cap_ - size_; }
    void set_size(size_t n) { size_ = n; }

    bool reserve(size_t extra)
    {
        if (cap_ - size_ >= extra)
            return true;
        if (extra > PY_SSIZE_T_MAX / sizeof(T) - size_) {
            PyErr_NoMemory();
            return false;
        }
        size_t want = size_ + extra;
        if (cap_ <= PY_SSIZE_T_MAX / sizeof(T) / 2 && want < cap_ * 2)
            want = cap_ * 2;
        T *p =
            static_cast<T *>(data_ == local_ ? PyMem_Malloc(want * sizeof(T)) : PyMem_Realloc(data_, want * sizeof(T)));
        if (p == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        if (data_ == local_)
            memcpy(p, local_, size_ * sizeof(T));
        data_ = p;
        cap_ = want;
        return true;
    }

    bool append(const T *v, size_t n)
    {
        if (!reserve(n))
            return false;
        memcpy(data_ + size_, v, n * sizeof(T));
        size_ += n;
        return true;
    }

private:
    T local_[N];
    T *data_ = local_;
    size_t size_ = 0, cap_ = N;
};

// The encoder's output: on the stack while it is short, then straight in a
// bytes object.
class byte_sink {
public:
    byte_sink() = default;
    ~byte_sink() { Py_XDECREF(obj_); }
    byte_sink(const byte_sink &) = delete;
    byte_sink &operator=(const byte_sink &) = delete;

    bool reserve(size_t extra)
    {
        if (cap_ - len_ >= extra)
            return true;
        if (extra > static_cast<size_t>(PY_SSIZE_T_MAX) / 2 - len_) {
            PyErr_NoMemory();
            return false;
        }
        size_t want = len_ + extra;
        if (want < cap_ * 2)
            want = cap_ * 2;
        if (obj_ == nullptr) {
            obj_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(want));
            if (obj_ == nullptr)
                return false;
            memcpy(PyBytes_AS_STRING(obj_), local_, len_);
        } else if (_PyBytes_Resize(&obj_, static_cast<Py_ssize_t>(want)) != 0) {
            return false;
        }
        data_ = PyBytes_AS_STRING(obj_);
        cap_ = want;
        return true;
    }
    char *end() { return data_ + len_; }
    size_t room() const { return cap_ - len_; }
    size_t size() const { return len_; }
    void set_size(size_t n) { len_ = n; }
    bool append(const char *p, size_t n)
    {
        if (!reserve(n))
            return false;
        memcpy(end(), p, n);
        len_ += n;
        return true;
    }
    PyObject *finish()
    {
        if (obj_ == nullptr)
            return PyBytes_FromStringAndSize(local_, static_cast<Py_ssize_t>(len_));
        if (_PyBytes_Resize(&obj_, static_cast<Py_ssize_t>(len_)) != 0)
            return nullptr;
        PyObject *r = obj_;
        obj_ = nullptr;
        return r;
    }

private:
    static constexpr size_t LOCAL = 512;
    char local_[LOCAL];
    PyObject *obj_ = nullptr;
    char *data_ = local_;
    size_t len_ = 0, cap_ = LOCAL;
};

using ucs4_buffer = growable<uint32_t, 256>;
using byte_buffer = growable<unsigned char, 512>;

// ---- error handlers -----------------------------------------------------------

bool is_strict(PyObject *errors)
{
    return errors == nullptr || PyUnicode_CompareWithASCIIString(errors, "strict") == 0;
}

// The error handler and the exception object of one call, made on the first
// error and moved to each next one.
struct handler_call {
    PyObject *errors;
    PyObject *handler = nullptr;
    PyObject *exc = nullptr;
    explicit handler_call(PyObject *e) : errors(e) {}
    ~handler_call()
    {
        Py_XDECREF(handler);
        Py_XDECREF(exc);
    }
    handler_call(const handler_call &) = delete;
    handler_call &operator=(const handler_call &) = delete;

    bool lookup()
    {
        if (handler != nullptr)
            return true;
        const char *name = PyUnicode_AsUTF8(errors);
        if (name == nullptr)
            return false;
        handler = PyCodec_LookupError(name);
        return handler != nullptr;
    }
};

// Calls the handler on exc and gives its replacement and the position to
// go on from, checked against the object's length.
PyObject *call_handler(handler_call &h, Py_ssize_t length, bool encoding, Py_ssize_t *newpos)
{
    PyObject *res = PyObject_CallOneArg(h.handler, h.exc);
    if (res == nullptr)
        return nullptr;
    PyObject *rep = PyTuple_Check(res) && PyTuple_GET_SIZE(res) == 2 ? PyTuple_GET_ITEM(res, 0) : nullptr;
    PyObject *pos = rep != nullptr ? PyTuple_GET_ITEM(res, 1) : nullptr;
    if (rep == nullptr || !PyLong_Check(pos) || !(PyUnicode_Check(rep) || (encoding && PyBytes_Check(rep)))) {
        PyErr_SetString(PyExc_TypeError, encoding ? "encoding error handler must return (str/bytes, int) tuple"
                                                  : "decoding error handler must return (str, int) tuple");
        Py_DECREF(res);
        return nullptr;
    }
    Py_ssize_t p = PyLong_AsSsize_t(pos);
    if (p == -1 && PyErr_Occurred()) {
        Py_DECREF(res);
        return nullptr;
    }
    if (p < 0)
        p += length;
    if (p < 0 || p > length) {
        PyErr_Format(PyExc_IndexError, "position %zd from error handler out of bounds", p);
        Py_DECREF(res);
        return nullptr;
    }
    *newpos = p;
    Py_INCREF(rep);
    Py_DECREF(res);
    return rep;
}

bool raise_encode_error(const char *name, PyObject *text, Py_ssize_t start, Py_ssize_t end)
{
    PyObject *exc = PyObject_CallFunction(PyExc_UnicodeEncodeError, "sOnns", name, text, start, end, ILLEGAL);
    if (exc != nullptr) {
        PyErr_SetObject(PyExc_UnicodeEncodeError, exc);
        Py_DECREF(exc);
    }
    return false;
}

// The replacement of [start, end) of text, or null with the error set (the
// UnicodeEncodeError itself under "strict").
PyObject *encode_error(handler_call &h, const char *name, PyObject *text, Py_ssize_t start, Py_ssize_t end,
                       Py_ssize_t *newpos)
{
    if (is_strict(h.errors)) {
        raise_encode_error(name, text, start, end);
        return nullptr;
    }
    if (!h.lookup())
        return nullptr;
    if (h.exc == nullptr) {
        h.exc = PyObject_CallFunction(PyExc_UnicodeEncodeError, "sOnns", name, text, start, end, ILLEGAL);
        if (h.exc == nullptr)
            return nullptr;
    } else if (PyUnicodeEncodeError_SetStart(h.exc, start) != 0 || PyUnicodeEncodeError_SetEnd(h.exc, end) != 0) {
        return nullptr;
    }
    return call_handler(h, PyUnicode_GET_LENGTH(text), true, newpos);
}

// The replacement of bytes [start, end) of object (made from data on the
// first error), or null with the error set.
PyObject *decode_error(handler_call &h, const char *name, PyObject **object, const char *data, Py_ssize_t n,
                       Py_ssize_t start, Py_ssize_t end, const char *reason, Py_ssize_t *newpos)
{
    const bool strict = is_strict(h.errors);
    if (!strict && !h.lookup())
        return nullptr;
    if (h.exc == nullptr || strict) {
        if (*object == nullptr && (*object = PyBytes_FromStringAndSize(data, n)) == nullptr)
            return nullptr;
        PyObject *exc = PyObject_CallFunction(PyExc_UnicodeDecodeError, "sOnns", name, *object, start, end, reason);
        if (exc == nullptr)
            return nullptr;
        if (strict) {
            PyErr_SetObject(PyExc_UnicodeDecodeError, exc);
            Py_DECREF(exc);
            return nullptr;
        }
        Py_XSETREF(h.exc, exc);
    } else if (PyUnicodeDecodeError_SetStart(h.exc, start) != 0 || PyUnicodeDecodeError_SetEnd(h.exc, end) != 0 ||
               PyUnicodeDecodeError_SetReason(h.exc, reason) != 0) {
        return nullptr;
    }
    return call_handler(h, n, false, newpos);
}

// ---- the text of a str ----------------------------------------------------------

struct text_view {
    PyObject *obj;
    int kind;
    const void *data;
    Py_ssize_t len;

    explicit text_view(PyObject *s)
        : obj(s), kind(PyUnicode_KIND(s)), data(PyUnicode_DATA(s)), len(PyUnicode_GET_LENGTH(s))
    {
    }
    uint32_t at(Py_ssize_t i) const { return PyUnicode_READ(kind, data, i); }
};

// The UCS-4LE values of text[i..i+n) up to the first that reads back
// otherwise: in the str itself where it holds them, else copied into buf.
// Blocks are copied and tested without an early exit, so that the loop
// vectorises; the block that holds such a value is looked at one by one.
constexpr Py_ssize_t BLOCK = 64;

template <class C> Py_ssize_t widen(const C *src, Py_ssize_t n, uint32_t *buf)
{
    for (Py_ssize_t i = 0; i < n; i += BLOCK) {
        const Py_ssize_t end = n - i < BLOCK ? n : i + BLOCK;
        unsigned odd = 0;
        for (Py_ssize_t j = i; j < end; ++j) {
            buf[j] = as_le(src[j]);
            if constexpr (sizeof(C) > 1)
                odd |= reads_back_otherwise(src[j]);
        }
        if (odd != 0)
            for (Py_ssize_t j = i;; ++j)
                if (reads_back_otherwise(src[j]))
                    return j;
    }
    return n;
}

// How many of src[0..n) come before the first that reads back otherwise.
Py_ssize_t ordinary_prefix(const Py_UCS4 *src, Py_ssize_t n)
{
    for (Py_ssize_t i = 0; i < n; i += BLOCK) {
        const Py_ssize_t end = n - i < BLOCK ? n : i + BLOCK;
        unsigned odd = 0;
        for (Py_ssize_t j = i; j < end; ++j)
            odd |= reads_back_otherwise(src[j]);
        if (odd != 0)
            for (Py_ssize_t j = i;; ++j)
                if (reads_back_otherwise(src[j]))
                    return j;
    }
    return n;
}

Py_ssize_t ucs4_run(const text_view &t, Py_ssize_t i, uint32_t *buf, Py_ssize_t chunk, const uint32_t **run)
{
    const Py_ssize_t n = t.len - i < chunk ? t.len - i : chunk;
    *run = buf;
    switch (t.kind) {
    case PyUnicode_1BYTE_KIND:
        return widen(static_cast<const Py_UCS1 *>(t.data) + i, n, buf);
    case PyUnicode_2BYTE_KIND:
        return widen(static_cast<const Py_UCS2 *>(t.data) + i, n, buf);
    default: {
        const Py_UCS4 *src = static_cast<const Py_UCS4 *>(t.data) + i;
        if (!little_endian())
            return widen(src, n, buf);
        *run = reinterpret_cast<const uint32_t *>(src); // no copy: the run may be long
        return ordinary_prefix(src, t.len - i);
    }
    }
}

// ---- encoding: the plain codec ----------------------------------------------------

// Room for the output of Korean text: a pair for each character, the
// shifts and the designation in the slack.  Text that needs more (at most a
// pair and SO, or an ASCII byte and SI, for each) grows the output.
constexpr size_t PLAIN_OUT_PER_CHAR = 2, OUT_SLACK = 16;

// Converts u[0..n) as far as the core converts it identically; returns the
// characters converted and the count of those converted non-identically,
// or -1 with a Python error.
Py_ssize_t convert_piece(icv_core *c, const uint32_t *u, Py_ssize_t n, byte_sink &out, bool release, uint64_t *non_id)
{
    char *in = const_cast<char *>(reinterpret_cast<const char *>(u));
    size_t left = static_cast<size_t>(n) * UCS4;
    *non_id = 0;
    for (;;) {
        if (!out.reserve(left / UCS4 * PLAIN_OUT_PER_CHAR + OUT_SLACK))
            return -1;
        char *o = out.end();
        size_t room = out.room();
        const call_result r = convert(c, &in, &left, &o, &room, release);
        out.set_size(out.size() + static_cast<size_t>(o - out.end()));
        *non_id += icv_core_non_identical_chars(c);
        if (r.ret != static_cast<size_t>(-1) || r.err != E2BIG)
            break;
    }
    return n - static_cast<Py_ssize_t>(left / UCS4);
}

// The handle's state where it is known without asking the core: at the
// start of a call, and nowhere after a conversion.
struct known_state {
    uint64_t value;
    bool known;
    uint64_t get(icv_core *c) const { return known ? value : state_of(c); }
};

// How many characters to convert at a time: all that are at hand until a
// piece holds one that cannot be converted, then a few, twice as many after
// each piece that converts, so that text dense with such characters costs
// little more than text without.
struct piece_size {
    Py_ssize_t next = PY_SSIZE_T_MAX;
    static constexpr Py_ssize_t AFTER_ERROR = 8;
};

// Converts u[0..n) and stops in front of the first character that the core
// cannot convert identically (one without counterpart, or an illegal
// value); returns the characters converted, or -1 with a Python error.  A
// piece that holds such a character is converted again in halves, from the
// state before it.
Py_ssize_t convert_identical(icv_core *c, const uint32_t *u, Py_ssize_t n, byte_sink &out, bool release,
                             known_state &state, piece_size &size)
{
    Py_ssize_t done = 0;
    while (done < n) {
        const Py_ssize_t step = size.next < n - done ? size.next : n - done;
        const uint64_t saved = state.get(c);
        state.known = false;
        const size_t mark = out.size();
        uint64_t non_id = 0;
        const Py_ssize_t got = convert_piece(c, u + done, step, out, release, &non_id);
        if (got < 0)
            return -1;
        if (non_id == 0) {
            done += got;
            if (got < step) { // an illegal value
                size.next = piece_size::AFTER_ERROR;
                return done;
            }
            if (size.next < PY_SSIZE_T_MAX / 2)
                size.next *= 2;
            continue;
        }
        icv_core_restore_state(c, saved);
        state = {saved, true};
        out.set_size(mark);
        if (got == 1) {
            size.next = piece_size::AFTER_ERROR;
            return done;
        }
        size.next = got / 2;
    }
    return done;
}

// Converts all of text from the handle's state on; false with a Python
// error.  The first character that cannot be converted goes to the handler,
// or without one raises UnicodeEncodeError.
bool encode_plain(icv_core *c, const text_view &t, byte_sink &out, handler_call *handler, const char *name,
                  bool release, known_state state);

bool write_replacement(icv_core *c, PyObject *rep, byte_sink &out, const char *name)
{
    if (PyBytes_Check(rep))
        return out.append(PyBytes_AS_STRING(rep), static_cast<size_t>(PyBytes_GET_SIZE(rep)));
    return encode_plain(c, text_view(rep), out, nullptr, name, false, {0, false});
}

bool encode_plain(icv_core *c, const text_view &t, byte_sink &out, handler_call *handler, const char *name,
                  bool release, known_state state)
{
    growable<uint32_t, WIDEN_CHUNK> buf;
    const Py_ssize_t chunk =
        t.len > LONG_WIDEN_CHUNK && t.kind != PyUnicode_4BYTE_KIND ? LONG_WIDEN_CHUNK : WIDEN_CHUNK;
    if (!buf.reserve(static_cast<size_t>(chunk)))
        return false;
    const uint32_t *run = nullptr; // text[run_at..run_at + run_len) as UCS-4LE
    Py_ssize_t run_at = 0, run_len = 0;
    piece_size size;
    Py_ssize_t i = 0;
    while (i < t.len) {
        if (i < run_at || i >= run_at + run_len) {
            run_at = i;
            run_len = ucs4_run(t, i, buf.data(), chunk, &run);
        }
        const Py_ssize_t n = run_at + run_len - i;
        if (n > 0) {
            const Py_ssize_t k = convert_identical(c, run + (i - run_at), n, out, release, state, size);
            if (k < 0)
                return false;
            i += k;
            if (k == n)
                continue;
        }
        // text[i] has no counterpart, is illegal or would read back otherwise.
        if (handler == nullptr)
            return raise_encode_error(name, t.obj, i, i + 1);
        Py_ssize_t next = 0;
        PyObject *rep = encode_error(*handler, name, t.obj, i, i + 1, &next);
        if (rep == nullptr)
            return false;
        const bool ok = write_replacement(c, rep, out, name);
        Py_DECREF(rep);
        if (!ok)
            return false;
        state.known = false;
        i = next;
    }
    return true;
}

// ---- encoding: the -hex codec -------------------------------------------------------

constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

size_t utf8_of(uint32_t c, unsigned char *b)
{
    if (c < 0x80) {
        b[0] = static_cast<unsigned char>(c);
        return 1;
    }
    if (c < 0x800) {
        b[0] = static_cast<unsigned char>(0xC0 | c >> 6);
        b[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        b[0] = static_cast<unsigned char>(0xE0 | c >> 12);
        b[1] = static_cast<unsigned char>(0x80 | (c >> 6 & 0x3F));
        b[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 3;
    }
    b[0] = static_cast<unsigned char>(0xF0 | c >> 18);
    b[1] = static_cast<unsigned char>(0x80 | (c >> 12 & 0x3F));
    b[2] = static_cast<unsigned char>(0x80 | (c >> 6 & 0x3F));
    b[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 4;
}

// "NI--XX" (or "IL--XX") for each byte, as the core writes them.
bool append_hex(byte_buffer &out, const char *prefix, const unsigned char *b, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        const unsigned char group[HEX_GROUP_CHARS] = {
            static_cast<unsigned char>(prefix[0]),
            static_cast<unsigned char>(prefix[1]),
            '-',
            '-',
            static_cast<unsigned char>(HEX_DIGITS[b[i] >> 4]),
            static_cast<unsigned char>(HEX_DIGITS[b[i] & 0xF])};
        if (!out.append(group, sizeof group))
            return false;
    }
    return true;
}

// The UTF-8 text fed to the core, gathered a piece at a time; what a cut
// sequence leaves at the end waits for the next piece.
struct hex_feed {
    icv_core *c;
    byte_sink &out;
    byte_buffer bytes;
    bool release;
    static constexpr size_t FEED_AT = 16 * 1024;

    hex_feed(icv_core *core, byte_sink &o, bool r) : c(core), out(o), release(r) {}

    // Converts what is gathered, all but a cut sequence at its end.
    bool feed()
    {
        char *in = reinterpret_cast<char *>(bytes.data());
        size_t left = bytes.size();
        while (left > 0) {
            if (!out.reserve(left * HEX_GROUP_CHARS + OUT_SLACK))
                return false;
            char *o = out.end();
            size_t room = out.room();
            const call_result r = convert(c, &in, &left, &o, &room, release);
            out.set_size(out.size() + static_cast<size_t>(o - out.end()));
            if (r.ret != static_cast<size_t>(-1) || r.err != E2BIG)
                break; // done, or EINVAL: a cut sequence
        }
        memmove(bytes.data(), in, left);
        bytes.set_size(left);
        return true;
    }
    bool feed_if_full() { return bytes.size() < FEED_AT || feed(); }

    // At the end of the text a cut sequence is illegal input: its bytes are
    // written as "IL--XX" strings.
    bool feed_final()
    {
        if (!feed())
            return false;
        if (bytes.size() == 0)
            return true;
        byte_buffer cut;
        if (!cut.append(bytes.data(), bytes.size()))
            return false;
        bytes.set_size(0);
        return append_hex(bytes, "IL", cut.data(), cut.size()) && feed();
    }
};

// Adds the UTF-8 form of text[i..) to the feed up to the first lone
// surrogate; returns where it stopped, or -1 with a Python error.
Py_ssize_t gather_utf8(const text_view &t, Py_ssize_t i, hex_feed &f)
{
    for (; i < t.len; ++i) {
        const uint32_t ch = t.at(i);
        if (ch - 0xD800u < 0x800u)
            return i;
        unsigned char b[4];
        const size_t n = utf8_of(ch, b);
        const bool ok = reads_back_otherwise(ch) ? append_hex(f.bytes, "NI", b, n) : f.bytes.append(b, n);
        if (!ok || !f.feed_if_full())
            return -1;
    }
    return i;
}

bool encode_hex(const text_view &t, hex_feed &f, handler_call *handler, const char *name)
{
    Py_ssize_t i = 0;
    while (i < t.len) {
        i = gather_utf8(t, i, f);
        if (i < 0)
            return false;
        if (i == t.len)
            break;
        // A lone surrogate: the handler's bytes are bytes of the text.
        if (handler == nullptr)
            return raise_encode_error(name, t.obj, i, i + 1);
        Py_ssize_t next = 0;
        PyObject *rep = encode_error(*handler, name, t.obj, i, i + 1, &next);
        if (rep == nullptr)
            return false;
        bool ok;
        if (PyBytes_Check(rep))
            ok = f.bytes.append(reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(rep)),
                                static_cast<size_t>(PyBytes_GET_SIZE(rep)));
        else
            ok = encode_hex(text_view(rep), f, nullptr, name);
        Py_DECREF(rep);
        if (!ok || !f.feed_if_full())
            return false;
        i = next;
    }
    return true;
}

bool flush_into(icv_core *c, byte_sink &out)
{
    if (!out.reserve(OUT_SLACK))
        return false;
    char *o = out.end();
    size_t room = out.room();
    icv_core_flush(c, &o, &room);
    out.set_size(out.size() + static_cast<size_t>(o - out.end()));
    return true;
}

// One call of an encoder, from the handle's state (which the caller knows)
// and, for the -hex encoder, a sequence cut by the end of the last call's
// text (tail).  final ends the output in the initial state.
PyObject *encode_text(codec_kind kind, icv_core *c, uint64_t state, PyObject *str, PyObject *errors, bool final,
                      bool release, unsigned char *tail, size_t *tail_len)
{
    const text_view t(str);
    byte_sink out;
    handler_call h(errors);
    const char *name = NAMES[kind];
    if (kind == PLAIN) {
        if (!out.reserve(PLAIN_OUT_PER_CHAR * static_cast<size_t>(t.len) + OUT_SLACK) ||
            !encode_plain(c, t, out, &h, name, release, {state, true}))
            return nullptr;
    } else {
        hex_feed f(c, out, release);
        if (!f.bytes.append(tail, *tail_len) || !encode_hex(t, f, &h, name))
            return nullptr;
        if (!(final ? f.feed_final() : f.feed()))
            return nullptr;
        if (f.bytes.size() > HEX_TAIL_MAX) {
            PyErr_SetString(PyExc_SystemError, "iso2022kr-icv-hex: a cut sequence longer than a character");
            return nullptr;
        }
        *tail_len = f.bytes.size();
        memcpy(tail, f.bytes.data(), *tail_len);
    }
    if (final && !flush_into(c, out))
        return nullptr;
    return out.finish();
}

// ---- decoding -------------------------------------------------------------------------

// The input position of the first character in data[pos..n) after the
// designations and shifts in front of it, which a handle that refused the
// character leaves unread; the handle moves past them.  The probe reads
// with no flags, so that nothing is held back as a hex-string candidate.
Py_ssize_t skip_shifts(icv_core *c, codec_kind kind, const char *data, Py_ssize_t pos, Py_ssize_t n)
{
    lease probe(kind, DECODE);
    if (probe.c == nullptr)
        return -1;
    icv_core_restore_state(probe.c, state_of(c));
    icv_core_set_flags(probe.c, 0);
    for (Py_ssize_t width = 1; width <= n - pos; ++width) {
        const uint64_t before = state_of(probe.c);
        char value[2 * UCS4];
        char *in = const_cast<char *>(data + pos), *out = value;
        size_t left = static_cast<size_t>(width), room = sizeof value;
        const call_result r = convert(probe.c, &in, &left, &out, &room, false);
        if (out != value || (r.ret == static_cast<size_t>(-1) && r.err != EINVAL)) {
            icv_core_restore_state(probe.c, before);
            break;
        }
        if (in != data + pos) {
            pos = in - data;
            width = 0;
        }
    }
    icv_core_restore_state(c, state_of(probe.c));
    return pos;
}

// The length of the illegal sequence at data[pos..n): the bytes that the
// core consumes when it may write them as hex strings into just enough
// room for them (and for the designation or shift that it writes with them).
Py_ssize_t illegal_length(icv_core *c, codec_kind kind, const char *data, Py_ssize_t pos, Py_ssize_t n)
{
    lease probe(kind, DECODE);
    if (probe.c == nullptr)
        return -1;
    const uint64_t at = state_of(c);
    const size_t group = HEX_GROUP_CHARS * (kind == PLAIN ? UCS4 : 1);
    char room_buf[(RAW_BYTES_MAX + 1) * HEX_GROUP_CHARS * UCS4];
    for (size_t groups = 1; groups <= RAW_BYTES_MAX + 1; ++groups) {
        icv_core_restore_state(probe.c, at);
        icv_core_set_flags(probe.c, ICVHOST_ILLEGAL_HEX);
        char *in = const_cast<char *>(data + pos), *out = room_buf;
        size_t left = static_cast<size_t>(n - pos), room = groups * group;
        convert(probe.c, &in, &left, &out, &room, false);
        if (in != data + pos)
            return in - (data + pos);
    }
    return 1;
}

// Python's reasons for ill-formed UTF-8, with the maximal subpart rule for
// the length of each ill-formed stretch.
constexpr char END_OF_DATA[] = "unexpected end of data";
struct utf8_stop {
    size_t at, len;
    const char *reason; // null when all was decoded
};

// Decodes UTF-8 b[0..n) into out up to the first ill-formed stretch; a
// sequence cut by the end is one.
utf8_stop decode_utf8(const unsigned char *b, size_t n, ucs4_buffer &out, bool *failed)
{
    *failed = !out.reserve(n);
    if (*failed)
        return {0, 0, nullptr};
    uint32_t *o = out.end();
    size_t i = 0;
    utf8_stop stop{n, 0, nullptr};
    while (i < n) {
        const unsigned char c = b[i];
        if (c < 0x80) {
            *o++ = c;
            ++i;
            continue;
        }
        size_t need;
        uint32_t v;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
            v = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            v = c & 0x0F;
            if (c == 0xE0)
                lo = 0xA0;
            else if (c == 0xED)
                hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            v = c & 0x07;
            if (c == 0xF0)
                lo = 0x90;
            else if (c == 0xF4)
                hi = 0x8F;
        } else {
            stop = {i, 1, "invalid start byte"};
            break;
        }
        size_t k = 1;
        for (; k <= need && i + k < n; ++k) {
            const unsigned char d = b[i + k];
            if (d < lo || d > hi)
                break;
            lo = 0x80;
            hi = 0xBF;
            v = v << 6 | (d & 0x3F);
        }
        if (k <= need) {
            stop = {i, k, i + k == n ? END_OF_DATA : "invalid continuation byte"};
            break;
        }
        *o++ = v;
        i += k;
    }
    out.set_size(static_cast<size_t>(o - out.data()));
    return stop;
}

// The length of an unfinished but well-formed UTF-8 sequence at the end of
// b[0..n), 0 when there is none.
size_t cut_utf8_tail(const unsigned char *b, size_t n)
{
    for (size_t back = 1; back <= 3 && back <= n; ++back) {
        if (b[n - back] >= 0x80 && b[n - back] < 0xC0)
            continue; // a continuation byte: the sequence starts further back
        ucs4_buffer scratch;
        bool failed = false;
        const utf8_stop s = decode_utf8(b + n - back, back, scratch, &failed);
        return !failed && s.reason == END_OF_DATA && s.at == 0 ? back : 0;
    }
    return 0;
}

// One call of a decoder over data[0..n): the bytes a previous call kept,
// then its input.
struct decode_call {
    codec_kind kind;
    icv_core *c;
    const char *data;
    Py_ssize_t n;
    bool final;
    bool release;
    ucs4_buffer &out;
    handler_call input_errors;
    handler_call text_errors;   // -hex: ill-formed restored bytes
    PyObject *object = nullptr; // data as bytes, for the exceptions
    Py_ssize_t kept;            // where the bytes kept for the next call start

    decode_call(codec_kind k, icv_core *core, const char *d, Py_ssize_t len, bool f, bool r, ucs4_buffer &o,
                PyObject *errors)
        : kind(k), c(core), data(d), n(len), final(f), release(r), out(o), input_errors(errors), text_errors(errors),
          kept(len)
    {
    }
    ~decode_call() { Py_XDECREF(object); }
    decode_call(const decode_call &) = delete;
    decode_call &operator=(const decode_call &) = delete;
};

bool append_str(ucs4_buffer &out, PyObject *s)
{
    const text_view t(s);
    if (!out.reserve(static_cast<size_t>(t.len)))
        return false;
    uint32_t *o = out.end();
    for (Py_ssize_t i = 0; i < t.len; ++i)
        o[i] = t.at(i);
    out.set_size(out.size() + static_cast<size_t>(t.len));
    return true;
}

// -hex: the restored UTF-8 text b[0..len) of one stretch of input into
// characters; ill-formed bytes go to the handler, with the restored bytes
// as the exception's object.
bool emit_utf8(decode_call &d, const unsigned char *b, size_t len)
{
    handler_call &h = d.text_errors;
    PyObject *object = nullptr;
    bool ok = true;
    size_t i = 0;
    while (i < len) {
        bool failed = false;
        const utf8_stop s = decode_utf8(b + i, len - i, d.out, &failed);
        if (failed) {
            ok = false;
            break;
        }
        if (s.reason == nullptr)
            break;
        Py_ssize_t next = 0;
        PyObject *rep =
            decode_error(h, NAMES[d.kind], &object, reinterpret_cast<const char *>(b), static_cast<Py_ssize_t>(len),
                         static_cast<Py_ssize_t>(i + s.at), static_cast<Py_ssize_t>(i + s.at + s.len), s.reason, &next);
        ok = rep != nullptr && append_str(d.out, rep);
        Py_XDECREF(rep);
        if (!ok)
            break;
        i = static_cast<size_t>(next);
    }
    Py_XDECREF(object);
    Py_CLEAR(h.exc); // the next stretch has an object of its own
    return ok;
}

// Converts data[*pos..n) until the end or until the core refuses the input;
// the plain codec writes characters, the -hex codec restored UTF-8 into
// text.  ENOMEM with a Python error.
call_result convert_stretch(decode_call &d, Py_ssize_t *pos, byte_buffer &text)
{
    call_result r{0, 0};
    char *in = const_cast<char *>(d.data + *pos);
    size_t left = static_cast<size_t>(d.n - *pos);
    for (;;) {
        char *o;
        size_t room;
        if (d.kind == PLAIN) { // a character from each byte at most
            if (!d.out.reserve(left + 1))
                return {static_cast<size_t>(-1), ENOMEM};
            o = reinterpret_cast<char *>(d.out.end());
            room = d.out.room() * UCS4;
        } else {
            if (!text.reserve(left * 2 + OUT_SLACK))
                return {static_cast<size_t>(-1), ENOMEM};
            o = reinterpret_cast<char *>(text.end());
            room = text.room();
        }
        char *const start = o;
        r = convert(d.c, &in, &left, &o, &room, d.release);
        if (d.kind == PLAIN) {
            uint32_t *v = d.out.end();
            const size_t values = static_cast<size_t>(o - start) / UCS4;
            if (!little_endian())
                for (size_t i = 0; i < values; ++i)
                    v[i] = as_le(v[i]);
            d.out.set_size(d.out.size() + values);
        } else {
            text.set_size(text.size() + static_cast<size_t>(o - start));
        }
        if (r.ret != static_cast<size_t>(-1) || r.err != E2BIG)
            break;
    }
    *pos = in - d.data;
    return r;
}

// -hex, at the end of a call that is not the last: restored bytes that end
// inside a character wait, as the input that restores them, for the next
// call.  The stretch from `from` (in state at_start) is converted again
// into just the room for what comes before them.
bool keep_cut_tail(decode_call &d, Py_ssize_t from, uint64_t at_start, byte_buffer &text, size_t cut)
{
    const size_t keep = text.size() - cut;
    icv_core_restore_state(d.c, at_start);
    char *in = const_cast<char *>(d.data + from);
    size_t left = static_cast<size_t>(d.n - from);
    char *o = reinterpret_cast<char *>(text.data());
    size_t room = keep;
    if (left > 0)
        convert(d.c, &in, &left, &o, &room, d.release);
    if (o != reinterpret_cast<char *>(text.data()) + keep) {
        PyErr_SetString(PyExc_SystemError, "iso2022kr-icv-hex: the conversion did not repeat itself");
        return false;
    }
    text.set_size(keep);
    d.kept = in - d.data;
    return true;
}

// Decodes the call's data: what ends inside a character waits (unless the
// call is the last) from d.kept on.
bool decode_bytes(decode_call &d)
{
    byte_buffer text;
    Py_ssize_t pos = 0;
    for (;;) {
        const Py_ssize_t from = pos;
        const uint64_t at_start = d.kind == HEX ? state_of(d.c) : 0;
        text.set_size(0);
        const call_result r = convert_stretch(d, &pos, text);
        const bool refused = r.ret == static_cast<size_t>(-1);
        if (refused && r.err == ENOMEM)
            return false;
        const bool waits = refused && r.err == EINVAL && !d.final;
        const bool done = !refused || waits;
        if (waits)
            d.kept = pos;
        if (done && d.final) { // the -hex codec writes out the values it held
            if (d.kind == HEX && !text.reserve(OUT_SLACK))
                return false;
            char *o = reinterpret_cast<char *>(text.end());
            size_t room = d.kind == HEX ? text.room() : 0;
            icv_core_flush(d.c, &o, &room);
            if (d.kind == HEX)
                text.set_size(static_cast<size_t>(reinterpret_cast<unsigned char *>(o) - text.data()));
        }
        if (d.kind == HEX) {
            const size_t cut = done && !d.final ? cut_utf8_tail(text.data(), text.size()) : 0;
            if (cut > 0 && !keep_cut_tail(d, from, at_start, text, cut))
                return false;
            if (!emit_utf8(d, text.data(), text.size()))
                return false;
        }
        if (done)
            return true;
        // Illegal input, or the last input ends inside a character.
        const Py_ssize_t start = skip_shifts(d.c, d.kind, d.data, pos, d.n);
        if (start < 0)
            return false;
        Py_ssize_t end = d.n;
        const char *reason = INCOMPLETE;
        if (r.err == EILSEQ) {
            const Py_ssize_t len = illegal_length(d.c, d.kind, d.data, start, d.n);
            if (len < 0)
                return false;
            end = start + len;
            reason = ILLEGAL;
        }
        Py_ssize_t next = 0;
        PyObject *rep = decode_error(d.input_errors, NAMES[d.kind], &d.object, d.data, d.n, start, end, reason, &next);
        if (rep == nullptr)
            return false;
        const bool ok = append_str(d.out, rep);
        Py_DECREF(rep);
        if (!ok)
            return false;
        pos = next;
    }
}

PyObject *str_of(ucs4_buffer &out)
{
    return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size()));
}

// ---- states -------------------------------------------------------------------------

// A decoder's state as TextIOWrapper carries it: in 29 bits, so that its
// newline decoder's one more bit still makes a C int.  Of the core's packed
// state (laid out in core_state.cpp) only these fields change while
// reading: the reader's udata (bits 0..11), the UCS-4LE writer's (12..23;
// the UTF-8 writer has none), a held hex-string candidate (24..37, which
// only the -hex decoder restores) and the reader's record of shifts
// (41..43).  The rest is that of a fresh handle.
struct state_field {
    unsigned at, bits;
};
constexpr state_field READER_FIELDS[2][3] = {
    {{0, 12}, {12, 12}, {41, 3}},
    {{0, 12}, {24, 14}, {41, 3}},
};
constexpr unsigned READER_STATE_BITS = 29;

bool compact_reader_state(codec_kind kind, uint64_t diff, uint64_t *v)
{
    uint64_t r = 0;
    unsigned to = 0;
    for (const state_field &f : READER_FIELDS[kind]) {
        const uint64_t mask = ((uint64_t{1} << f.bits) - 1) << f.at;
        r |= (diff & mask) >> f.at << to;
        diff &= ~mask;
        to += f.bits;
    }
    *v = r;
    return diff == 0;
}

uint64_t expand_reader_state(codec_kind kind, uint64_t v)
{
    uint64_t r = 0;
    unsigned from = 0;
    for (const state_field &f : READER_FIELDS[kind]) {
        r |= (v >> from & ((uint64_t{1} << f.bits) - 1)) << f.at;
        from += f.bits;
    }
    return r;
}

bool save(icv_core *c, uint64_t *s)
{
    if (icv_core_save_state(c, s) == 0)
        return true;
    PyErr_SetString(PyExc_ValueError, "the conversion state does not pack");
    return false;
}

bool restore(icv_core *c, uint64_t s)
{
    if (icv_core_restore_state(c, s) == 0)
        return true;
    PyErr_SetString(PyExc_ValueError, "not a state of this codec");
    return false;
}

// ---- arguments ----------------------------------------------------------------------

bool check_errors(PyObject *errors)
{
    if (errors == nullptr || errors == Py_None || PyUnicode_Check(errors))
        return true;
    PyErr_Format(PyExc_TypeError, "errors must be str or None, not %.100s", Py_TYPE(errors)->tp_name);
    return false;
}

PyObject *errors_arg(PyObject *errors) { return errors == Py_None ? nullptr : errors; }

// (input[, errors]) of the stateless functions.
bool unpack(const char *fn, PyObject *const *args, Py_ssize_t nargs, PyObject **input, PyObject **errors)
{
    if (nargs < 1 || nargs > 2) {
        PyErr_Format(PyExc_TypeError, "%s() takes the input and errors", fn);
        return false;
    }
    *input = args[0];
    *errors = nargs > 1 ? args[1] : nullptr;
    return check_errors(*errors);
}

// (input[, final]) of the incremental methods, final also by name.
bool unpack_final(const char *fn, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **input,
                  bool *final)
{
    PyObject *f = nullptr;
    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nargs + nkw < 1 || nargs + nkw > 2 || nargs < 1) {
        PyErr_Format(PyExc_TypeError, "%s() takes the input and final", fn);
        return false;
    }
    if (nargs == 2)
        f = args[1];
    if (nkw == 1) {
        if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "final") != 0 || nargs == 2) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument", fn);
            return false;
        }
        f = args[1];
    }
    *input = args[0];
    *final = false;
    if (f != nullptr) {
        const int t = PyObject_IsTrue(f);
        if (t < 0)
            return false;
        *final = t != 0;
    }
    return true;
}

bool check_str(PyObject *s)
{
    if (PyUnicode_Check(s))
        return true;
    PyErr_Format(PyExc_TypeError, "can only encode str, not %.100s", Py_TYPE(s)->tp_name);
    return false;
}

// The input of a decoder, with the bytes a previous call kept in front.
struct decoder_input {
    Py_buffer view{};
    bool have_view = false;
    byte_buffer joined;
    const char *data = nullptr;
    Py_ssize_t len = 0;

    ~decoder_input()
    {
        if (have_view)
            PyBuffer_Release(&view);
    }
    bool take(PyObject *input, PyObject *kept)
    {
        if (PyBytes_CheckExact(input)) { // immutable: no view needed
            data = PyBytes_AS_STRING(input);
            len = PyBytes_GET_SIZE(input);
        } else {
            if (PyObject_GetBuffer(input, &view, PyBUF_SIMPLE) != 0)
                return false;
            have_view = true;
            data = static_cast<const char *>(view.buf);
            len = view.len;
        }
        const Py_ssize_t k = kept != nullptr ? PyBytes_GET_SIZE(kept) : 0;
        if (k == 0)
            return true;
        if (!joined.append(reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(kept)), static_cast<size_t>(k)) ||
            !joined.append(reinterpret_cast<const unsigned char *>(data), static_cast<size_t>(len)))
            return false;
        data = reinterpret_cast<const char *>(joined.data());
        len = static_cast<Py_ssize_t>(joined.size());
        return true;
    }
};

// ---- the stateless functions ----------------------------------------------------------

// (result, length), taking the reference to result.
PyObject *pair_with_length(PyObject *result, Py_ssize_t length)
{
    PyObject *t = PyTuple_New(2);
    PyObject *n = PyLong_FromSsize_t(length);
    if (t == nullptr || n == nullptr) {
        Py_XDECREF(t);
        Py_XDECREF(n);
        Py_DECREF(result);
        return nullptr;
    }
    PyTuple_SET_ITEM(t, 0, result);
    PyTuple_SET_ITEM(t, 1, n);
    return t;
}

PyObject *encode_with(codec_kind kind, PyObject *const *args, Py_ssize_t nargs, const char *fn)
{
    PyObject *input, *errors;
    if (!unpack(fn, args, nargs, &input, &errors) || !check_str(input))
        return nullptr;
    lease h(kind, ENCODE);
    if (h.c == nullptr)
        return nullptr;
    unsigned char tail[HEX_TAIL_MAX];
    size_t tail_len = 0;
    PyObject *bytes =
        encode_text(kind, h.c, INITIAL[kind][ENCODE], input, errors_arg(errors), true, true, tail, &tail_len);
    if (bytes == nullptr)
        return nullptr;
    h.clean = true;
    return pair_with_length(bytes, PyUnicode_GET_LENGTH(input));
}

PyObject *decode_with(codec_kind kind, PyObject *const *args, Py_ssize_t nargs, const char *fn)
{
    PyObject *input, *errors;
    if (!unpack(fn, args, nargs, &input, &errors))
        return nullptr;
    decoder_input in;
    if (!in.take(input, nullptr))
        return nullptr;
    lease h(kind, DECODE);
    if (h.c == nullptr)
        return nullptr;
    ucs4_buffer out;
    decode_call d(kind, h.c, in.data, in.len, true, true, out, errors_arg(errors));
    if (!decode_bytes(d))
        return nullptr;
    h.clean = true;
    PyObject *s = str_of(out);
    if (s == nullptr)
        return nullptr;
    return pair_with_length(s, in.len);
}

PyObject *plain_encode(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    return encode_with(PLAIN, args, nargs, "encode");
}
PyObject *plain_decode(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    return decode_with(PLAIN, args, nargs, "decode");
}
PyObject *hex_encode(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    return encode_with(HEX, args, nargs, "hex_encode");
}
PyObject *hex_decode(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    return decode_with(HEX, args, nargs, "hex_decode");
}

// ---- the incremental classes ----------------------------------------------------------

// What both incremental classes hold: their own handle, used by one call at
// a time (an error handler may run Python code that calls again).
struct coder_object {
    PyObject_HEAD icv_core *c;
    codec_kind kind;
    PyObject *errors;
    bool busy;
};

struct encoder_object {
    coder_object base;
    unsigned char tail[HEX_TAIL_MAX]; // -hex: a sequence cut by the end of the last input
    size_t tail_len;
};

struct decoder_object {
    coder_object base;
    PyObject *kept; // bytes: what ended inside a character
};

bool enter(coder_object *o)
{
    if (o->c == nullptr) {
        PyErr_SetString(PyExc_ValueError, "the codec object was not initialised");
        return false;
    }
    if (o->busy) {
        PyErr_SetString(PyExc_RuntimeError, "the codec object is in use by another call");
        return false;
    }
    o->busy = true;
    return true;
}

int coder_init(coder_object *o, PyObject *args, PyObject *kwds, codec_kind kind, direction dir)
{
    static const char *keywords[] = {"errors", nullptr};
    const char *errors = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|z", const_cast<char **>(keywords), &errors))
        return -1;
    if (o->busy) {
        PyErr_SetString(PyExc_RuntimeError, "the codec object is in use by another call");
        return -1;
    }
    PyObject *e = PyUnicode_FromString(errors != nullptr ? errors : "strict");
    if (e == nullptr)
        return -1;
    if (o->c == nullptr) {
        o->c = open_handle(kind, dir);
        if (o->c == nullptr) {
            Py_DECREF(e);
            return -1;
        }
    }
    icv_core_reset(o->c);
    o->kind = kind;
    Py_XSETREF(o->errors, e);
    return 0;
}

void coder_clear(coder_object *o)
{
    icv_core_close(o->c);
    o->c = nullptr;
    Py_CLEAR(o->errors);
}

PyObject *get_errors(PyObject *self, void *)
{
    coder_object *o = reinterpret_cast<coder_object *>(self);
    if (o->errors == nullptr)
        return PyUnicode_FromString("strict");
    Py_INCREF(o->errors);
    return o->errors;
}

int set_errors(PyObject *self, PyObject *value, void *)
{
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "errors must be a str");
        return -1;
    }
    coder_object *o = reinterpret_cast<coder_object *>(self);
    Py_INCREF(value);
    Py_XSETREF(o->errors, value);
    return 0;
}

PyGetSetDef CODER_GETSET[] = {
    {"errors", get_errors, set_errors, "the error handler's name", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// IncrementalEncoder

template <codec_kind K> int encoder_init(PyObject *self, PyObject *args, PyObject *kwds)
{
    encoder_object *o = reinterpret_cast<encoder_object *>(self);
    if (coder_init(&o->base, args, kwds, K, ENCODE) != 0)
        return -1;
    o->tail_len = 0;
    return 0;
}

void encoder_dealloc(PyObject *self)
{
    PyTypeObject *tp = Py_TYPE(self);
    coder_clear(reinterpret_cast<coder_object *>(self));
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject *encoder_encode(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    encoder_object *o = reinterpret_cast<encoder_object *>(self);
    PyObject *input;
    bool final;
    if (!unpack_final("encode", args, nargs, kwnames, &input, &final) || !check_str(input) || !enter(&o->base))
        return nullptr;
    icv_core *c = o->base.c;
    uint64_t before = 0;
    PyObject *r = nullptr;
    if (save(c, &before)) {
        unsigned char tail[HEX_TAIL_MAX];
        size_t tail_len = o->tail_len;
        memcpy(tail, o->tail, tail_len);
        r = encode_text(o->base.kind, c, before, input, o->base.errors, final, true, tail, &tail_len);
        if (r != nullptr) {
            memcpy(o->tail, tail, tail_len);
            o->tail_len = tail_len;
        } else {
            icv_core_restore_state(c, before); // a failed call changes nothing
        }
    }
    o->base.busy = false;
    return r;
}

PyObject *encoder_reset(PyObject *self, PyObject *)
{
    encoder_object *o = reinterpret_cast<encoder_object *>(self);
    if (!enter(&o->base))
        return nullptr;
    icv_core_reset(o->base.c);
    o->tail_len = 0;
    o->base.busy = false;
    Py_RETURN_NONE;
}

// The state as an int, 0 for the initial one: the core's packed state
// against a fresh handle's, and above it a cut sequence's bytes and count.
PyObject *encoder_getstate(PyObject *self, PyObject *)
{
    encoder_object *o = reinterpret_cast<encoder_object *>(self);
    if (!enter(&o->base))
        return nullptr;
    uint64_t s = 0;
    const bool ok = save(o->base.c, &s);
    o->base.busy = false;
    if (!ok)
        return nullptr;
    uint64_t high = o->tail_len;
    for (size_t i = 0; i < o->tail_len; ++i)
        high |= uint64_t{o->tail[i]} << (8 * (i + 1));
    PyObject *low = PyLong_FromUnsignedLongLong(s ^ INITIAL[o->base.kind][ENCODE]);
    if (high == 0 || low == nullptr)
        return low;
    PyObject *h = PyLong_FromUnsignedLongLong(high);
    PyObject *shift = PyLong_FromLong(64);
    PyObject *hs = h != nullptr && shift != nullptr ? PyNumber_Lshift(h, shift) : nullptr;
    PyObject *r = hs != nullptr ? PyNumber_Or(hs, low) : nullptr;
    Py_XDECREF(h);
    Py_XDECREF(shift);
    Py_XDECREF(hs);
    Py_DECREF(low);
    return r;
}

PyObject *encoder_setstate(PyObject *self, PyObject *state)
{
    encoder_object *o = reinterpret_cast<encoder_object *>(self);
    PyObject *zero = PyLong_FromLong(0);
    const int negative = zero != nullptr && PyLong_Check(state) ? PyObject_RichCompareBool(state, zero, Py_LT) : 1;
    Py_XDECREF(zero);
    if (negative != 0) {
        PyErr_SetString(PyExc_ValueError, "not a state of this codec");
        return nullptr;
    }
    PyObject *shift = PyLong_FromLong(64);
    PyObject *h = shift != nullptr ? PyNumber_Rshift(state, shift) : nullptr;
    Py_XDECREF(shift);
    if (h == nullptr)
        return nullptr;
    const uint64_t high = PyLong_AsUnsignedLongLong(h);
    Py_DECREF(h);
    if (PyErr_Occurred())
        return nullptr;
    const uint64_t low = PyLong_AsUnsignedLongLongMask(state);
    const size_t tail_len = high & 0xFF;
    if (tail_len > (o->base.kind == HEX ? HEX_TAIL_MAX : 0) || (high >> (8 * (tail_len + 1))) != 0) {
        PyErr_SetString(PyExc_ValueError, "not a state of this codec");
        return nullptr;
    }
    if (!enter(&o->base))
        return nullptr;
    const bool ok = restore(o->base.c, low ^ INITIAL[o->base.kind][ENCODE]);
    if (ok) {
        o->tail_len = tail_len;
        for (size_t i = 0; i < tail_len; ++i)
            o->tail[i] = static_cast<unsigned char>(high >> (8 * (i + 1)));
    }
    o->base.busy = false;
    if (!ok)
        return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef ENCODER_METHODS[] = {
    {"encode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(encoder_encode)),
     METH_FASTCALL | METH_KEYWORDS, "encode(input, final=False): the bytes of input"},
    {"reset", encoder_reset, METH_NOARGS, "back to the initial state, writing nothing"},
    {"getstate", encoder_getstate, METH_NOARGS, "the state as an int, 0 for the initial one"},
    {"setstate", encoder_setstate, METH_O, "sets a state that getstate gave"},
    {nullptr, nullptr, 0, nullptr},
};

template <codec_kind K>
PyType_Slot ENCODER_SLOTS[] = {
    {Py_tp_doc, const_cast<char *>(K == PLAIN ? "IncrementalEncoder(errors='strict'): iso2022kr-icv in pieces; "
                                                "encode(..., final=True) ends in the initial shift state"
                                              : "HexIncrementalEncoder(errors='strict'): iso2022kr-icv-hex in "
                                                "pieces; encode(..., final=True) ends in the initial shift state")},
    {Py_tp_init, reinterpret_cast<void *>(encoder_init<K>)},
    {Py_tp_new, reinterpret_cast<void *>(PyType_GenericNew)},
    {Py_tp_dealloc, reinterpret_cast<void *>(encoder_dealloc)},
    {Py_tp_methods, ENCODER_METHODS},
    {Py_tp_getset, CODER_GETSET},
    {0, nullptr},
};

PyType_Spec ENCODER_TYPES[2] = {
    {"icvcodec.IncrementalEncoder", sizeof(encoder_object), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
     ENCODER_SLOTS<PLAIN>},
    {"icvcodec.HexIncrementalEncoder", sizeof(encoder_object), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
     ENCODER_SLOTS<HEX>},
};

// IncrementalDecoder

template <codec_kind K> int decoder_init(PyObject *self, PyObject *args, PyObject *kwds)
{
    decoder_object *o = reinterpret_cast<decoder_object *>(self);
    if (coder_init(&o->base, args, kwds, K, DECODE) != 0)
        return -1;
    Py_CLEAR(o->kept);
    return 0;
}

void decoder_dealloc(PyObject *self)
{
    PyTypeObject *tp = Py_TYPE(self);
    decoder_object *o = reinterpret_cast<decoder_object *>(self);
    coder_clear(&o->base);
    Py_CLEAR(o->kept);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject *decoder_decode(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    decoder_object *o = reinterpret_cast<decoder_object *>(self);
    PyObject *input;
    bool final;
    if (!unpack_final("decode", args, nargs, kwnames, &input, &final) || !enter(&o->base))
        return nullptr;
    icv_core *c = o->base.c;
    uint64_t before = 0;
    PyObject *r = nullptr;
    decoder_input in;
    if (save(c, &before) && in.take(input, o->kept)) {
        ucs4_buffer out;
        decode_call d(o->base.kind, c, in.data, in.len, final, true, out, o->base.errors);
        PyObject *kept = nullptr;
        if (decode_bytes(d) && (kept = PyBytes_FromStringAndSize(in.data + d.kept, in.len - d.kept)) != nullptr)
            r = str_of(out);
        if (r != nullptr) {
            Py_XSETREF(o->kept, kept);
        } else {
            Py_XDECREF(kept);
            icv_core_restore_state(c, before); // a failed call changes nothing
        }
    }
    o->base.busy = false;
    return r;
}

PyObject *decoder_reset(PyObject *self, PyObject *)
{
    decoder_object *o = reinterpret_cast<decoder_object *>(self);
    if (!enter(&o->base))
        return nullptr;
    icv_core_reset(o->base.c);
    Py_CLEAR(o->kept);
    o->base.busy = false;
    Py_RETURN_NONE;
}

// (bytes kept, state): the state in READER_STATE_BITS bits, 0 for the
// initial one, from which feeding the kept bytes comes to this one.
PyObject *decoder_getstate(PyObject *self, PyObject *)
{
    decoder_object *o = reinterpret_cast<decoder_object *>(self);
    if (!enter(&o->base))
        return nullptr;
    uint64_t s = 0, v = 0;
    bool ok = save(o->base.c, &s);
    o->base.busy = false;
    if (!ok)
        return nullptr;
    if (!compact_reader_state(o->base.kind, s ^ INITIAL[o->base.kind][DECODE], &v)) {
        PyErr_SetString(PyExc_ValueError, "the conversion state does not pack");
        return nullptr;
    }
    if (o->kept == nullptr)
        return Py_BuildValue("(y#K)", "", Py_ssize_t{0}, static_cast<unsigned long long>(v));
    return Py_BuildValue("(OK)", o->kept, static_cast<unsigned long long>(v));
}

PyObject *decoder_setstate(PyObject *self, PyObject *state)
{
    decoder_object *o = reinterpret_cast<decoder_object *>(self);
    PyObject *kept, *flags;
    if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != 2 || !PyBytes_Check(kept = PyTuple_GET_ITEM(state, 0)) ||
        !PyLong_Check(flags = PyTuple_GET_ITEM(state, 1))) {
        PyErr_SetString(PyExc_TypeError, "the state is a (bytes, int) tuple");
        return nullptr;
    }
    const unsigned long long v = PyLong_AsUnsignedLongLong(flags);
    if (PyErr_Occurred() || v >> READER_STATE_BITS != 0) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ValueError, "not a state of this codec");
        return nullptr;
    }
    if (!enter(&o->base))
        return nullptr;
    const bool ok = restore(o->base.c, expand_reader_state(o->base.kind, v) ^ INITIAL[o->base.kind][DECODE]);
    if (ok) {
        Py_INCREF(kept);
        Py_XSETREF(o->kept, kept);
    }
    o->base.busy = false;
    if (!ok)
        return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef DECODER_METHODS[] = {
    {"decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(decoder_decode)),
     METH_FASTCALL | METH_KEYWORDS, "decode(input, final=False): the text of input"},
    {"reset", decoder_reset, METH_NOARGS, "back to the initial state, forgetting kept bytes"},
    {"getstate", decoder_getstate, METH_NOARGS, "(kept bytes, state as an int)"},
    {"setstate", decoder_setstate, METH_O, "sets a state that getstate gave"},
    {nullptr, nullptr, 0, nullptr},
};

template <codec_kind K>
PyType_Slot DECODER_SLOTS[] = {
    {Py_tp_doc, const_cast<char *>(K == PLAIN ? "IncrementalDecoder(errors='strict'): iso2022kr-icv in pieces; "
                                                "getstate() gives (kept bytes, an int below 2**29)"
                                              : "HexIncrementalDecoder(errors='strict'): iso2022kr-icv-hex in "
                                                "pieces; getstate() gives (kept bytes, an int below 2**29)")},
    {Py_tp_init, reinterpret_cast<void *>(decoder_init<K>)},
    {Py_tp_new, reinterpret_cast<void *>(PyType_GenericNew)},
    {Py_tp_dealloc, reinterpret_cast<void *>(decoder_dealloc)},
    {Py_tp_methods, DECODER_METHODS},
    {Py_tp_getset, CODER_GETSET},
    {0, nullptr},
};

PyType_Spec DECODER_TYPES[2] = {
    {"icvcodec.IncrementalDecoder", sizeof(decoder_object), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
     DECODER_SLOTS<PLAIN>},
    {"icvcodec.HexIncrementalDecoder", sizeof(decoder_object), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
     DECODER_SLOTS<HEX>},
};

// ---- the module ---------------------------------------------------------------------

PyMethodDef MODULE_METHODS[] = {
    {"encode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(plain_encode)), METH_FASTCALL,
     "encode(str, errors=None) -> (bytes, length): str in ISO-2022-KR"},
    {"decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(plain_decode)), METH_FASTCALL,
     "decode(data, errors=None) -> (str, length): ISO-2022-KR data as text"},
    {"hex_encode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(hex_encode)), METH_FASTCALL,
     "hex_encode(str, errors=None) -> (bytes, length): as encode, with hex strings"},
    {"hex_decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(hex_decode)), METH_FASTCALL,
     "hex_decode(data, errors=None) -> (str, length): as decode, restoring hex strings"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef MODULE = {
    PyModuleDef_HEAD_INIT,
    "icvcodec._icvcodec",
    "ISO-2022-KR through the conversion core.",
    -1,
    MODULE_METHODS,
    nullptr,
    nullptr,
    nullptr,
    nullptr};

bool add_type(PyObject *m, PyType_Spec *shape, const char *name)
{
    PyObject *t = PyType_FromSpec(shape);
    if (t == nullptr)
        return false;
    const int r = PyModule_AddObjectRef(m, name, t);
    Py_DECREF(t);
    return r == 0;
}

} // namespace

PyMODINIT_FUNC PyInit__icvcodec(void)
{
    for (int k = 0; k < 2; ++k)
        for (int d = 0; d < 2; ++d) {
            icv_core *c = take_handle(static_cast<codec_kind>(k), static_cast<direction>(d));
            if (c == nullptr)
                return nullptr;
            INITIAL[k][d] = state_of(c);
            give_handle(static_cast<codec_kind>(k), static_cast<direction>(d), c, true);
        }
    PyObject *m = PyModule_Create(&MODULE);
    if (m == nullptr)
        return nullptr;
    if (!add_type(m, &ENCODER_TYPES[PLAIN], "IncrementalEncoder") ||
        !add_type(m, &ENCODER_TYPES[HEX], "HexIncrementalEncoder") ||
        !add_type(m, &DECODER_TYPES[PLAIN], "IncrementalDecoder") ||
        !add_type(m, &DECODER_TYPES[HEX], "HexIncrementalDecoder") ||
        PyModule_AddStringConstant(m, "TRANSLIT_PATH", icv_core_translit_path()) != 0) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
