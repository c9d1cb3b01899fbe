// SPDX-License-Identifier: MIT
// The command's converter on real files, without the command around it.
#ifndef TEST_CONVERTER_RUN_H
#define TEST_CONVERTER_RUN_H

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host_test_support.h"
#include "icvconv_converter.h"
#include "output_file.h"

// What one run left behind. After a run_error, outcome was never assigned, so look at error first;
// output and non_id are filled in either way.
struct Converted {
    icvconv::file_outcome outcome;
    std::string output;
    icvconv::non_id_tally non_id;
    std::string error; // of a run_error
    uint64_t non_identical() const { return non_id.total(); }
};

// A policy of the command, as its options set it.
struct Policy {
    const char *name;
    uint32_t flags;
    // Not derivable from flags: "question" sets it with flags 0, while "restore-hex" has flags and
    // leaves it false.
    bool chosen;
    bool drop_declined;
    // Separates "-c" from "drop", whose flags are the same.
    bool cut_tail_fails;
};

// Rows are positional, so reordering the fields of Policy silently swaps the three booleans.
inline const std::vector<Policy> COMMAND_POLICIES = {
    {"none", 0, false, false, false},
    {"-c", ICVHOST_ILLEGAL_DROP | ICVHOST_NON_ID_DROP, true, false, true},
    {"question", 0, true, false, false},
    {"drop", ICVHOST_NON_ID_DROP | ICVHOST_ILLEGAL_DROP, true, false, false},
    {"substitute", ICVHOST_ILLEGAL_SUBSTITUTE, true, false, false},
    {"hex", ICVHOST_NON_ID_HEX | ICVHOST_ILLEGAL_HEX, true, false, false},
    {"translit", ICVHOST_NON_ID_TRANSLIT, true, false, false},
    {"-c //TRANSLIT", ICVHOST_NON_ID_TRANSLIT | ICVHOST_ILLEGAL_DROP, true, true, true},
};

// //IGNORE and the restoring of hex strings.
inline const std::vector<Policy> RESTORING_POLICIES = {
    {"//IGNORE", ICVHOST_NON_ID_DROP | ICVHOST_ILLEGAL_DROP, true, false, true},
    {"restore-hex", ICVHOST_NON_ID_UNHEX | ICVHOST_ILLEGAL_UNHEX, false, false, false},
    {"hex restore-hex", ICVHOST_NON_ID_HEX | ICVHOST_ILLEGAL_HEX | ICVHOST_NON_ID_UNHEX | ICVHOST_ILLEGAL_UNHEX, true,
     false, false},
};

// Converts `input` as one file.
inline Converted convert_file(const icvconv::settings &s, const std::string &input)
{
    TempDir dir;
    write_file(dir.file("in"), input);
    Converted c;
    // Declared outside the block because its tally is read after the output file object is gone.
    icvconv::converter conv(s);
    {
        icvconv::output_file out(dir.file("out"));
        conv.attach(out);
        const int fd = open(dir.file("in").c_str(), O_RDONLY);
        try {
            c.outcome = conv.run(fd, "in");
        } catch (const icvconv::run_error &e) {
            // Caught here so that the close, drain and commit below still run and the output of a
            // stopped run can be compared too.
            c.error = e.what();
        }
        close(fd);
        // Must come before the commit and while out is alive, since conv is attached to it.
        conv.drain();
        out.commit();
    }
    c.output = read_file(dir.file("out"));
    c.non_id = conv.non_id_outcome();
    return c;
}

#endif
