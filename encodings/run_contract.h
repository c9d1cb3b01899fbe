// SPDX-License-Identifier: MIT
// What a source's run decoder and a target's run writer promise each other
// (bound_slots.h joins them).  A writer's room() counts the characters the
// output holds from the write position, whatever they are; the decoder gives
// the writer no more characters than that, and the writer stores each
// character's bytes without a test of the output left.  Those stores go
// through run_room, which only a room check makes, and which checks at
// compile time that each store lies in the bytes the check counted for the
// character.
#ifndef RUN_CONTRACT_H
#define RUN_CONTRACT_H

#include <concepts>
#include <stddef.h>
#include <string.h>

#include "encoding_common.h"

// Characters of up to CharBytes bytes each from the write position at the
// check, and Reserve bytes besides while the writer keeps them back (for a
// prefix written once per stream).  The decoder spends them: by count, or
// by a stop it computes from chars() before it gives the writer any.
template <size_t CharBytes, size_t Reserve = 0> class run_room {
public:
    static constexpr size_t CHAR_BYTES = CharBytes;
    static constexpr size_t RESERVE = Reserve;

    // The room check: `left` bytes of output, of which `kept` (0 or Reserve)
    // are kept back; without a reserve, all of them count.
    static run_room check(size_t left, size_t kept) { return run_room(left > kept ? (left - kept) / CharBytes : 0); }
    static run_room check(size_t left) requires(Reserve == 0) { return run_room(left / CharBytes); }

    size_t chars() const { return chars_; }
    explicit operator bool() const { return chars_ != 0; }
    void spend(size_t chars) { chars_ -= chars; }

    // Whether Size bytes from an offset of at most MaxOffset lie in the bytes
    // of Chars characters and Reserved of the reserve.
    // The formatter of this tree takes these && and * for declarators.
    // clang-format off
    template <size_t MaxOffset, size_t Size, size_t Chars = 1, size_t Reserved = 0>
    static constexpr bool holds =
        Chars >= 1 && Reserved <= Reserve && MaxOffset + Size <= Chars * CharBytes + Reserved;
    // clang-format on

    // The place of Size bytes at first + offset that a writer stores in (and
    // may read back): first is the write position of the character, offset
    // at most MaxOffset, and the bytes lie in those of Chars characters
    // (given only where chars() holds them) and Reserved of the reserve.
    template <size_t MaxOffset, size_t Size, size_t Chars = 1, size_t Reserved = 0>
    unsigned char *place(unsigned char *first, size_t offset) const requires(holds<MaxOffset, Size, Chars, Reserved>)
    {
        return first + offset;
    }
    template <size_t Offset, size_t Size, size_t Chars = 1, size_t Reserved = 0>
    unsigned char *place(unsigned char *first) const requires(holds<Offset, Size, Chars, Reserved>)
    {
        return first + Offset;
    }

    // Stores value's bytes at such a place.
    template <size_t MaxOffset, size_t Chars = 1, size_t Reserved = 0, class T>
    void store(unsigned char *first, size_t offset, const T &value) const
        requires(holds<MaxOffset, sizeof(T), Chars, Reserved>)
    {
        memcpy(first + offset, &value, sizeof(T));
    }
    template <size_t Offset, size_t Chars = 1, size_t Reserved = 0, class T>
    void store(unsigned char *first, const T &value) const requires(holds<Offset, sizeof(T), Chars, Reserved>)
    {
        memcpy(first + Offset, &value, sizeof(T));
    }

private:
    explicit run_room(size_t chars) : chars_(chars) {}
    size_t chars_;
};

// Whether a run takes NUL as a character, as the engine does but in a
// one-shot conversion (which ends in front of NUL, or drops it with
// CONV_NUL_SKIP): there the runs leave NUL to the engine.  Decoders test it
// once a run, as likely: laid out after the one-shot code, the stream's
// ASCII blocks ran 5-15% slower.
inline bool runs_take_nul(const conv_state *st) { return st->via_iconvstr == 0; }

template <class R> inline constexpr bool is_run_room = false;
template <size_t C, size_t R> inline constexpr bool is_run_room<run_room<C, R>> = true;

// A target's run writer: made over the output at the call's position,
// room() the check, put() a character in the room not yet spent, without a
// test of the output left (false: the writer leaves it to the engine and stores
// nothing), put_nul() NUL as such a character, put_ascii_block() sixteen
// bytes below 0x80 as sixteen characters where the room holds sixteen (NUL
// among them only where the run takes NUL), end() the position reached,
// finish() the target state stored once characters were written.  A
// decoder may also ask for put_checked(), a character with the test.
// The formatter of this tree breaks requires-expressions apart.
// clang-format off
template <class W>
concept run_writer = requires(W &w, const W &cw, const typename W::room_type &room, conv_state *st, char *out,
                              size_t left, uint32_t v, const unsigned char *bytes) {
    requires is_run_room<typename W::room_type>;
    W(st, out, left);
    { cw.room() } -> std::same_as<typename W::room_type>;
    { w.put(room, v) } -> std::same_as<bool>;
    { w.put_nul(room) } -> std::same_as<bool>;
    { w.put_ascii_block(room, bytes) } -> std::same_as<bool>;
    { cw.end() } -> std::same_as<char *>;
    w.finish();
};
// clang-format on

// A source's run decoder: gives writer W the characters at the input that
// each read as one character with a UCS-4 value of its own, up to the first
// that needs the engine or the end of the room; returns the input position
// reached, and keeps the source state in step with it.
// The formatter of this tree breaks requires-expressions apart.
// clang-format off
template <class D, class W>
concept run_decoder = run_writer<W> && requires(conv_state *st, const unsigned char *in, size_t left, W &w) {
    { D::decode_run(st, in, left, w) } -> std::same_as<const unsigned char *>;
};
    // clang-format on

#endif
