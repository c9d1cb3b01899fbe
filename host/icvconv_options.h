// SPDX-License-Identifier: MIT
// The command line of icvconv: iconv(1)'s options and the module's
// policies, parsed without side effects so that it can be tested alone.
#ifndef ICVCONV_OPTIONS_H
#define ICVCONV_OPTIONS_H

#include <stdint.h>

#include <string>
#include <vector>

namespace icvconv {

constexpr int EXIT_CONVERSION_FAILED = 1;
constexpr int EXIT_USAGE = 64;
// -j takes 1 to MAX_JOBS; without it, the processors, at most MAX_DEFAULT_JOBS.
constexpr unsigned MAX_JOBS = 64;
constexpr unsigned MAX_DEFAULT_JOBS = 8;

enum class action { convert, list, help, usage, version };

struct options {
    action what = action::convert;
    std::string from;            // as given, or the locale's; suffixes removed
    std::string to;              // as given, or the locale's; suffixes removed
    uint32_t flags = 0;          // policy flags from options and target suffixes
    bool non_id_chosen = false;  // the user chose what happens to characters without counterpart
    bool drop_declined = false;  // -c with transliteration: what it declines is dropped
    bool cut_tail_fails = false; // -c or //IGNORE: a file cut inside a character still fails
    std::string output;          // empty: standard output
    std::vector<std::string> inputs;
    bool silent = false;
    bool verbose = false;
    unsigned jobs = 1; // threads for a large file
};

struct parse_result {
    options opts;
    int status = 0;    // EXIT_USAGE when the command line is refused
    std::string error; // why, one or more lines
};

// Parses argv; `default_charset` stands in for a missing -f or -t.
parse_result parse_options(int argc, char *const *argv, const std::string &default_charset);

// The locale's character set, UTF-8 when the locale only knows ASCII.
std::string locale_charset();

// The jobs without -j: the processors this process may run on, at most
// MAX_DEFAULT_JOBS.
unsigned default_jobs();

extern const char USAGE_TEXT[];
void print_help();

} // namespace icvconv

#endif
