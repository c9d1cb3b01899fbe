// SPDX-License-Identifier: MIT
// The conversion behind icvconv: the route for the pair of encodings, run
// over one input file after another, each from the initial state, into one
// output buffer.
#ifndef ICVCONV_CONVERTER_H
#define ICVCONV_CONVERTER_H

#include <memory>
#include <string>

#include "icvconv_route.h"

namespace icvconv {

class converter {
public:
    // Throws run_error for a pair no route converts.
    explicit converter(const settings &s);
    // Where the output goes; before the first run.
    void attach(output_file &out) { out_.attach(out); }

    // Converts one input file and ends its output in the initial state.
    // Throws run_error when the run must stop, input_error when the file
    // cannot be read.
    file_outcome run(int fd, const std::string &name);

    // Characters without counterpart so far, and what became of them.
    uint64_t non_identical() const { return tally_.total(); }
    const non_id_tally &non_id_outcome() const { return tally_; }
    // True when transliteration was asked for but the engine found no
    // transliteration module.
    bool translit_missing() const { return route_->translit_missing(); }
    // What converts, in one line.
    std::string route_text() const { return route_->describe(); }
    // Writes what is still buffered.
    void drain() { out_.drain(); }

private:
    settings s_;
    output_buffer out_;
    non_id_tally tally_;
    std::unique_ptr<route> route_;
    bool used_ = false; // a file was converted with route_
};

} // namespace icvconv

#endif
