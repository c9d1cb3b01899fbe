// SPDX-License-Identifier: MIT
// The pivot route: a decoder stage from the input encoding to UCS-4LE and
// an encoder stage from UCS-4LE to the output encoding, one of them the
// core, the other the C library's iconv.  Each input is decoded once;
// positions named in errors come from counting what was consumed, and
// only on an error is the failing stretch decoded again to find the
// character.
#ifndef ICVCONV_PIVOT_H
#define ICVCONV_PIVOT_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "icvconv_route.h"

namespace icvconv {

// The decoding stage's progress through one piece of input.
struct decode_progress {
    char *in;
    size_t left;
    char *out;
    size_t room;
    uint64_t chars = 0;  // characters decoded, replacements not counted
    uint64_t values = 0; // UCS-4LE values written, replacements counted
};

enum class decode_stop { input_used, incomplete, pivot_full, illegal };

// Input encoding to UCS-4LE, with the command's handling of what the C
// library rejects (the core applies its own flags).
class decoder_stage {
public:
    decoder_stage(stage s, icv::illegal_policy policy) : stage_(std::move(s)), policy_(policy) {}

    // Decodes until the input is used, ends inside a character, the output
    // is full, or rejected input meets the fail policy.
    decode_stop decode(decode_progress &r);
    // Ends the input: what the decoder holds goes into [*out, *out+*room);
    // false with errno set on failure.
    bool finish(char **out, size_t *room);
    bool is_core() const { return stage_.is_core(); }
    // A decoder like this one, in the initial state.
    decoder_stage fresh() const { return decoder_stage(stage_.fresh(), policy_); }
    position skip_to_character(char *in, size_t left, position p)
    {
        return icvconv::skip_to_character(stage_, in, left, p);
    }

private:
    bool replace_illegal_byte(decode_progress &r);
    stage stage_;
    icv::illegal_policy policy_;
};

// UCS-4LE to the output encoding, with the command's handling of
// characters that the C library cannot encode (the core applies its own
// flags).
class encoder_stage {
public:
    encoder_stage(stage s, const non_id_rule &rule, bool replaces);

    static constexpr size_t NONE = static_cast<size_t>(-1);
    // The result of encoding [in, in + len): bytes consumed, the pivot
    // offset of the first character without counterpart in it (or NONE),
    // and of a character the encoder rejects (or NONE, always NONE when all
    // was consumed).
    struct result {
        size_t consumed = 0;
        size_t first_non_id = NONE;
        size_t rejected = NONE;
        non_id_tally non_id;
    };

    result encode(const char *pivot, size_t len, output_buffer &out, bool locate_non_id);
    bool translit_available() const { return stage_.translit_available(); }
    stage &step() { return stage_; }

private:
    // One call's worth of [in, in + left), as much as the output room
    // holds in full; under -c with //TRANSLIT up to a character that
    // transliteration declines.  0 when `in` is one.
    size_t next_piece(const char *in, size_t left, size_t room);
    bool replace_non_identical(const char *ucs4, output_buffer &out);
    bool replace_for_library(const char *pivot, char *&in, size_t &left, output_buffer &out, bool locate_non_id,
                             result &res);
    void tally_core_call(const char *pivot, const char *from, const char *to, bool locate_non_id, result &res);
    stage stage_;
    non_id_rule rule_;
    size_t out_per_char_; // most bytes the stage writes for one character
    std::unique_ptr<non_id_finder> finder_;
};

class pivot_route final : public route {
public:
    pivot_route(const settings &s, output_buffer &out, non_id_tally &tally, bool to_iso);
    bool translit_missing() const override { return translit_missing_; }
    std::string describe() const override;

private:
    void convert_file() override;
    void end_output() override { flush_stage(encoder_.step(), out_); }

    size_t convert_chunk(size_t len);
    void encode_batch();
    void finish();
    position here(const decode_progress &r) const;
    std::string code_point_at(size_t offset) const;

    // Finding the input position of a UCS-4LE value (icvconv_locate.cpp).
    position locate(uint64_t value);
    position locate_in_batch(uint64_t wanted, const std::string &prefix, bool &matches);
    position locate_from_file_start(uint64_t value);

    const bool to_iso_;
    decoder_stage decoder_;
    encoder_stage encoder_;
    bool translit_missing_ = false;

    std::vector<char> pivot_;
    size_t pivot_used_ = 0;
    position batch_start_; // where the current batch began
    const char *batch_in_ = nullptr;
    size_t batch_len_ = 0;
    uint64_t values_before_batch_ = 0; // UCS-4LE values decoded before the batch
    uint64_t values_ = 0;              // UCS-4LE values decoded in the file
};

} // namespace icvconv

#endif
