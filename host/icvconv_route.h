// SPDX-License-Identifier: MIT
// The two ways icvconv converts a file, behind one interface.  Between
// UTF-8 and ISO-2022-KR the core converts directly, so that hex strings
// spell the bytes of the user's file.  Any other encoding goes through the
// pivot: the C library's iconv to or from UCS-4LE, and the core between
// UCS-4LE and ISO-2022-KR.  Each input is decoded once; positions named in
// errors come from counting what was consumed.
#ifndef ICVCONV_ROUTE_H
#define ICVCONV_ROUTE_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "icv_policy.h"
#include "icvconv_non_id.h"
#include "icvconv_stage.h"

namespace icvconv {

// The input bytes read at a time.
inline constexpr size_t READ_SIZE = 64 * 1024;
// With more than one job, a regular file of this size or more is cut into
// blocks of at most BLOCK_SIZE bytes, converted on that many threads.
inline constexpr uint64_t SPLIT_SIZE = 16 * 1024 * 1024;
inline constexpr size_t BLOCK_SIZE = 2 * 1024 * 1024;

// Whether the flags ask for replacements longer than the character.
constexpr bool replaces(uint32_t flags)
{
    return (flags & (ICVHOST_NON_ID_HEX | ICVHOST_ILLEGAL_HEX | ICVHOST_NON_ID_TRANSLIT)) != 0;
}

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
    // Threads for a large regular file between UTF-8 and ISO-2022-KR; the
    // pivot route and standard input take one.
    unsigned jobs = 1;
    uint64_t split_size = SPLIT_SIZE;
    size_t block_size = BLOCK_SIZE;
};

// What became of one input file.
struct file_outcome {
    std::string unconvertible; // the first character without counterpart when no policy was chosen
};

// One input file's conversion, from the initial state.
class route {
public:
    virtual ~route() = default;

    // Converts the file and ends its output in the initial state.  Throws
    // run_error when the run must stop, input_error when the file cannot
    // be read; the output so far then ends in the initial state too.
    file_outcome run(int fd, const std::string &name);

    // True when transliteration was asked for but the engine found no
    // transliteration module.
    virtual bool translit_missing() const = 0;
    // What converts, in one line.
    virtual std::string describe() const = 0;

private:
    void close_output();

protected:
    route(const settings &s, output_buffer &out, non_id_tally &tally);
    virtual void convert_file() = 0;
    // Writes what ends the output in the initial state.
    virtual void end_output() = 0;

    size_t read_some(char *buf, size_t room);
    [[noreturn]] void fail(const std::string &what, const position &p);

    const settings s_;
    const icv::illegal_policy illegal_policy_;
    const non_id_rule rule_;
    const bool locate_non_id_; // no policy chosen: the first such character is an error
    output_buffer &out_;
    non_id_tally &tally_;
    std::string name_;
    int fd_ = -1;
    bool seekable_ = false;
    bool splits_ = false; // the file goes in blocks on s_.jobs threads
    file_outcome outcome_;
    std::vector<char> chunk_; // what was read and not yet converted, from its start
    position chunk_start_;    // where chunk_[0] stands in the file
};

// The route for a pair of encodings (suffixes removed); throws run_error
// when neither side is ISO-2022-KR or the C library lacks the other.
std::unique_ptr<route> make_route(const settings &s, output_buffer &out, non_id_tally &tally);

std::unique_ptr<route> make_direct_route(const settings &s, output_buffer &out, non_id_tally &tally, bool to_iso);
std::unique_ptr<route> make_pivot_route(const settings &s, output_buffer &out, non_id_tally &tally, bool to_iso);

} // namespace icvconv

#endif
