// SPDX-License-Identifier: MIT
// The command's converter on real files, without the command around it.
#ifndef TEST_CONVERTER_RUN_H
#define TEST_CONVERTER_RUN_H

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "host_test_support.h"
#include "icvconv_converter.h"
#include "output_file.h"

struct Converted {
    icvconv::file_outcome outcome;
    std::string output;
    icvconv::non_id_tally non_id;
    std::string error; // of a run_error
    uint64_t non_identical() const { return non_id.total(); }
};

// Converts `input` as one file.
inline Converted convert_file(const icvconv::settings &s, const std::string &input)
{
    TempDir dir;
    write_file(dir.file("in"), input);
    Converted c;
    icvconv::converter conv(s);
    {
        icvconv::output_file out(dir.file("out"));
        conv.attach(out);
        const int fd = open(dir.file("in").c_str(), O_RDONLY);
        try {
            c.outcome = conv.run(fd, "in");
        } catch (const icvconv::run_error &e) {
            c.error = e.what();
        }
        close(fd);
        conv.drain();
        out.commit();
    }
    c.output = read_file(dir.file("out"));
    c.non_id = conv.non_id_outcome();
    return c;
}

#endif
