// The conversion behind icvconv.  Between UTF-8 and ISO-2022-KR one module
// converts directly, so that hex strings spell the bytes of the user's file.
// Any other encoding goes through the pivot: a decoder stage from the input
// encoding to UCS-4LE and an encoder stage from UCS-4LE to the output
// encoding, one of them a conversion module loaded through icvhost, the
// other the C library's iconv.  Each input is decoded once; positions named
// in errors come from counting what was consumed, and only on an error is
// the failing stretch decoded again to find the character.
#ifndef ICVCONV_STAGES_H
#define ICVCONV_STAGES_H

#include <iconv.h>
#include <stdint.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "icv_policy.h"
#include "icvhost.h"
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

// One conversion step with the calling conventions of iconv(3): the C
// library's iconv or a conversion module.  It can open a fresh copy of
// itself, in the initial state.
class stage {
public:
    // The C library's conversion; `user_name` is the user's side of it.
    static stage library(const std::string &to, const std::string &from, const std::string &user_name);
    // A module descriptor with the given flags.
    static stage module(const char *from, const char *to, uint32_t flags);

    stage(stage &&other) noexcept;
    stage &operator=(stage &&other) noexcept;
    ~stage();

    stage fresh() const;
    // Back to the state of a descriptor just opened.
    void renew() { *this = fresh(); }
    bool is_module() const { return module_ != nullptr; }
    // For a module descriptor: the source bytes that the last call
    // converted non-identically, whatever that call returned.
    uint64_t non_identical_bytes() const { return icvhost_non_identical(module_); }
    // For a module descriptor: whether the engine found the transliteration
    // module.
    bool translit_available() const { return icvhost_translit_available(module_) == 1; }

    // As iconv(3); in == NULL flushes, in and out NULL reset.
    size_t convert(char **in, size_t *inleft, char **out, size_t *outleft);
    void reset() { convert(nullptr, nullptr, nullptr, nullptr); }

private:
    stage() = default;
    iconv_t cd_ = reinterpret_cast<iconv_t>(-1);
    icvhost *module_ = nullptr;
    std::string to_, from_, user_name_; // how to open it again
    uint32_t flags_ = 0;
};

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

// What became of the characters without counterpart.
struct non_id_tally {
    uint64_t transliterated = 0;
    uint64_t dropped = 0;
    uint64_t question = 0; // written as "?"
    uint64_t hex = 0;      // written as "NI--XX" strings
    uint64_t total() const { return transliterated + dropped + question + hex; }
    non_id_tally &operator+=(const non_id_tally &o);
};

// The next piece of UTF-8 input as the UTF-8 reader takes it: a
// well-formed character, an illegal sequence (the longest start of a
// well-formed sequence, or one byte), or, with length 0, the start of a
// character that the input ends inside.
struct utf8_unit {
    size_t length = 0;
    bool character = false;
    uint32_t value = 0; // of a character
};
utf8_unit next_utf8_unit(const unsigned char *p, size_t n);

// The decoding stage's progress through one piece of input.
struct decode_run {
    char *in;
    size_t left;
    char *out;
    size_t room;
    uint64_t chars = 0;  // characters decoded, replacements not counted
    uint64_t values = 0; // UCS-4LE values written, replacements counted
};

enum class decode_stop { input_used, incomplete, pivot_full, illegal };

// Finds the characters without counterpart in ISO-2022-KR among a
// stretch of a module's source (UTF-8 or UCS-4LE), and whether
// transliteration takes each: probe descriptors of its own convert them
// one by one, since a character's mapping does not depend on the shift
// state.
class non_id_finder {
public:
    non_id_finder(const char *source, bool translit);

    struct found {
        size_t offset;          // in the stretch
        uint64_t chars_before;  // characters of the stretch before it
        uint32_t value;
        size_t length;          // source bytes
        bool transliterated;    // only asked for when translit
    };
    // Calls `f(const found &)` for each such character of [in, end) in
    // order, until it returns false.  A character cut by `end` is left out.
    template <class F> void each(const char *in, const char *end, F &&f);
    // Whether [in, end) holds a character without counterpart, by one call.
    bool any(const char *in, const char *end);

private:
    bool lacks(const char *unit, size_t length);
    bool transliterates(const char *unit, size_t length);
    bool utf8_;
    stage plain_;
    std::unique_ptr<stage> translit_;
    std::vector<char> scratch_;
};

// Input encoding to UCS-4LE, with the command's handling of what the C
// library rejects (a module applies its own flags).
class decoder_stage {
public:
    decoder_stage(stage s, icv::illegal_policy policy) : stage_(std::move(s)), policy_(policy) {}

    // Decodes until the input is used, ends inside a character, the output
    // is full, or rejected input meets the fail policy.
    decode_stop decode(decode_run &r);
    // Ends the input: what the decoder holds goes into [*out, *out+*room);
    // false with errno set on failure.
    bool finish(char **out, size_t *room);
    void reset() { stage_.reset(); }
    void renew() { stage_.renew(); }
    bool is_module() const { return stage_.is_module(); }
    // A decoder like this one, in the initial state.
    decoder_stage fresh() const { return decoder_stage(stage_.fresh(), policy_); }

    position skip_to_character(char *in, size_t left, position p);

private:
    bool replace_illegal_byte(decode_run &r);
    stage stage_;
    icv::illegal_policy policy_;
};

// UCS-4LE to the output encoding, with the command's handling of
// characters that the C library cannot encode (a module applies its own
// flags).
class encoder_stage {
public:
    encoder_stage(stage s, icv::non_id_policy policy, bool hex_or_translit, bool drop_declined);

    // The result of encoding [in, in + len): bytes consumed, the pivot
    // offset of the first character without counterpart in it (or -1),
    // and of a character the encoder rejects (or -1, always -1 when all was
    // consumed).
    struct result {
        size_t consumed = 0;
        size_t first_non_id = NONE;
        size_t rejected = NONE;
        non_id_tally non_id;
    };
    static constexpr size_t NONE = static_cast<size_t>(-1);

    class sink;
    result encode(const char *pivot, size_t len, sink &out, bool locate_non_id);
    // Writes what ends the output in the initial state.
    void flush(sink &out);
    bool is_module() const { return stage_.is_module(); }
    bool translit_available() const { return stage_.translit_available(); }
    void renew() { stage_.renew(); }

    // The output buffer in front of the output file.
    class sink {
    public:
        sink();
        void attach(output_file &file) { file_ = &file; }
        char **pos() { return &pos_; }
        size_t *room() { return &room_; }
        bool empty() const { return pos_ == buf_.data(); }
        void drain();

    private:
        output_file *file_ = nullptr;
        std::vector<char> buf_;
        char *pos_;
        size_t room_;
    };

private:
    bool replace_non_identical(const char *ucs4, sink &out);
    void tally_module_call(const char *pivot, const char *from, const char *to, bool locate_non_id, result &res);
    stage stage_;
    icv::non_id_policy policy_;
    bool drop_declined_;
    size_t out_per_char_; // most bytes the stage writes for one character
    std::unique_ptr<non_id_finder> finder_;
};

// The input bytes read at a time.
constexpr size_t READ_SIZE = 64 * 1024;

struct settings {
    std::string from;   // suffixes removed
    std::string to;     // suffixes removed
    uint32_t flags = 0; // policy flags
    bool non_id_chosen = false;
    // Transliteration, and what it cannot handle dropped (-c with
    // //TRANSLIT).
    bool drop_declined = false;
    // A file that ends inside a character fails even when illegal input is
    // dropped (-c, //IGNORE).
    bool cut_tail_fails = false;
    size_t read_size = READ_SIZE; // 1 to READ_SIZE
};

// What became of one input file.
struct file_outcome {
    std::string unconvertible; // the first character without counterpart when no policy was chosen
};

// How a converter gets from the input encoding to the output encoding.
enum class route {
    pivot,        // two stages through UCS-4LE
    utf8_to_iso,  // the module UTF-8%ISO2022-KR
    iso_to_utf8,  // the module ISO2022-KR%UTF-8
};

// The stages with the buffers between them, run over one input file after
// another.
class converter {
public:
    explicit converter(const settings &s);
    // Where the output goes; before the first run.
    void attach(output_file &out) { sink_.attach(out); }

    // Converts one input file and ends its output in the initial state.
    // Throws run_error when the run must stop, input_error when the file
    // cannot be read.
    file_outcome run(int fd, const std::string &name);

    // Characters without counterpart so far, and what became of them.
    uint64_t non_identical() const { return non_id_.total(); }
    const non_id_tally &non_id_outcome() const { return non_id_; }
    // True when transliteration was asked for but the engine found no
    // transliteration module.
    bool translit_missing() const { return translit_missing_; }
    icv::non_id_policy non_id_policy() const { return non_id_policy_; }
    // What converts, in one line: the module, or the two stages.
    const std::string &route_text() const { return route_text_; }
    // Writes what is still buffered.
    void drain() { sink_.drain(); }

private:
    [[noreturn]] void fail(const std::string &what, const position &p);
    size_t read_some(int fd, char *buf, size_t size);
    void convert_all(int fd);
    size_t convert_chunk(size_t len);
    void encode_batch();
    void finish();
    void close_output();
    position here(const decode_run &r) const;
    position locate(uint64_t value);
    position locate_in_batch(uint64_t wanted, const std::string &prefix, bool &matches);
    position locate_from_file_start(uint64_t value);
    std::string code_point_at(size_t offset) const;

    void start_afresh();
    void convert_direct(int fd);
    size_t direct_chunk(size_t len);
    size_t direct_piece(const char *in, size_t left);
    void count_direct(const char *in, const char *in_end, const char *out, const char *out_end);
    void find_non_identical(const char *in, const char *end, position p);
    [[noreturn]] void fail_direct(char *in, size_t left);
    void direct_tail(size_t len);
    void finish_direct();
    position direct_here(const char *in) const { return {chunk_start_.byte + static_cast<uint64_t>(in - chunk_.data()), chars_}; }

    route route_ = route::pivot;
    std::string route_text_;
    std::unique_ptr<stage> direct_;
    std::unique_ptr<non_id_finder> finder_; // the characters without counterpart in UTF-8 input
    icv::illegal_policy illegal_policy_;
    bool drop_declined_;
    bool cut_tail_fails_;
    size_t read_size_;
    bool exact_chars_ = false;           // count characters of UTF-8 input one by one
    size_t direct_out_per_byte_ = 0;     // most output bytes for one input byte
    uint64_t chars_ = 0;                 // characters before the direct route's position in the file

    encoder_stage::sink sink_;
    std::unique_ptr<decoder_stage> decoder_;
    std::unique_ptr<encoder_stage> encoder_;
    icv::non_id_policy non_id_policy_;
    bool locate_non_id_; // no policy chosen: the first such character is an error
    bool translit_missing_ = false;
    non_id_tally non_id_;
    bool first_file_ = true;

    std::vector<char> pivot_;
    size_t pivot_used_ = 0;
    std::vector<char> chunk_;
    std::string name_;
    int fd_ = -1;
    bool seekable_ = false;
    position chunk_start_;      // where chunk_[0] stands in the file
    position batch_start_;      // where the current batch began
    const char *batch_in_ = nullptr;
    size_t batch_len_ = 0;
    uint64_t values_before_batch_ = 0; // UCS-4LE values decoded before the batch
    uint64_t values_ = 0;              // UCS-4LE values decoded in the file
    file_outcome outcome_;
};

} // namespace icvconv

#endif
