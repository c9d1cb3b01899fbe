// SPDX-License-Identifier: MIT
// One conversion step of icvconv with the calling conventions of iconv(3):
// the C library's iconv or a handle of the conversion core, and the output
// buffer in front of the output file.
#ifndef ICVCONV_STAGE_H
#define ICVCONV_STAGE_H

#include <iconv.h>
#include <stdint.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "icv_core.h"
#include "output_file.h"

namespace icvconv {

// A failure that ends the whole run.
struct run_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A failure of one input file; the run goes on with the next one.
struct input_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr size_t CONVERT_FAILED = static_cast<size_t>(-1);

// A step that can open a fresh copy of itself, in the initial state.
class stage {
public:
    // The C library's conversion; `user_name` is the user's side of it.
    static stage library(const std::string &to, const std::string &from, const std::string &user_name);
    // The core's conversion between two canonical names.
    static stage core(const char *from, const char *to, uint32_t flags);

    stage(stage &&other) noexcept;
    stage &operator=(stage &&other) noexcept;
    ~stage();

    stage fresh() const;
    bool is_core() const { return core_ != nullptr; }
    // For a core step: whether the engine found the transliteration module,
    // and the source bytes the last call converted non-identically,
    // whatever that call returned.
    bool translit_available() const { return icv_core_translit_available(core_) == 1; }
    uint64_t non_identical_bytes() const { return icv_core_non_identical_bytes(core_); }
    // For a core step: its whole state packed, and put back; false when it
    // does not pack or is no state of this pair.
    bool save_state(uint64_t &state) const { return icv_core_save_state(core_, &state) == 0; }
    bool restore_state(uint64_t state) { return icv_core_restore_state(core_, state) == 0; }

    // As iconv(3); in == NULL flushes, in and out NULL reset.
    size_t convert(char **in, size_t *inleft, char **out, size_t *outleft);
    void reset() { convert(nullptr, nullptr, nullptr, nullptr); }

private:
    stage() = default;
    iconv_t cd_ = reinterpret_cast<iconv_t>(-1);
    icv_core *core_ = nullptr;
    std::string to_, from_, user_name_; // how to open it again
    uint32_t flags_ = 0;
};

// The output buffer in front of the output file, or of a string that
// keeps the output of a block converted ahead of its turn.
class output_buffer {
public:
    explicit output_buffer(size_t size);
    void attach(output_file &file) { file_ = &file; }
    void attach(std::string &memory) { memory_ = &memory; }
    char **pos() { return &pos_; }
    size_t *room() { return &room_; }
    bool empty() const { return pos_ == buf_.data(); }
    // Writes what is buffered; throws run_error.
    void drain();
    // Room for at least `bytes`, draining first when there is less.
    void make_room(size_t bytes);
    // Writes what is buffered, then `bytes`; throws run_error.
    void write(const std::string &bytes);
    // Forgets what is buffered.
    void discard();

private:
    void write_out(const char *data, size_t len);
    output_file *file_ = nullptr;
    std::string *memory_ = nullptr;
    std::vector<char> buf_;
    char *pos_;
    size_t room_;
};

// Writes what ends the stage's output in the initial state.
void flush_stage(stage &s, output_buffer &out);

// A place in the current input file.
struct position {
    uint64_t byte = 0;  // bytes before it
    uint64_t chars = 0; // characters decoded before it
};

std::string at(const position &p);

// Past bytes that carry no character (designations, shifts) from `in`: the
// position of the first byte of the next character or of the illegal
// bytes, with the stage standing in front of it.
position skip_to_character(stage &s, char *in, size_t left, position p);

} // namespace icvconv

#endif
