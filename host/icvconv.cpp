// SPDX-License-Identifier: MIT
// icvconv: converts text to or from ISO-2022-KR, with the habits of iconv(1).
#include <fcntl.h>
#include <locale.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include <icvhost/icvhost.h>

#include "icv_core.h"
#include "icvconv_converter.h"
#include "icvconv_options.h"
#include "output_file.h"

using namespace icvconv;

namespace {

// Runs the command: the parsed options select a listing, a help text or a conversion. A conversion
// opens its inputs, builds the conversion stages, attaches the output and feeds the inputs through
// one converter in order. Errors tied to one input are reported and the run goes on, while errors
// of the stages or the output end it. The exit status gathers these outcomes and also decides
// whether the output is committed.
const char STDIN_NAME[] = "(standard input)";

void error(const std::string &message) { fprintf(stderr, "icvconv: %s\n", message.c_str()); }

void list_aliases(const char *of)
{
    const char *canonical = nullptr;
    // Walks the alias table by index until a null name ends it; each call also sets canonical,
    // which is matched exactly against the wanted name.
    for (size_t i = 0; const char *name = icvhost_alias(i, &canonical); ++i)
        if (strcmp(canonical, of) == 0)
            printf(" %s", name);
}

// The names usable on the ISO-2022-KR side, the other side, then the
// conversions built into the command.
int list_encodings()
{
    printf("ISO-2022-KR, by any of these names:");
    list_aliases("ISO2022-KR");
    printf("\nThe other side: UTF-8 directly, by any of these names:");
    list_aliases("UTF-8");
    printf("\n  or any other encoding of the C library's iconv (see iconv -l), through UCS-4LE.\n");
    printf("Conversions built in:\n");
    std::vector<std::string> pairs;
    const char *from = nullptr, *to = nullptr;
    for (size_t i = 0; icv_core_pair(i, &from, &to) != 0; ++i)
        pairs.push_back(std::string(from) + " -> " + to);
    std::sort(pairs.begin(), pairs.end());
    for (const std::string &p : pairs)
        printf("%s\n", p.c_str());
    return EXIT_SUCCESS;
}

// One line on what became of the characters without counterpart, each
// outcome named only when it happened.
std::string summary(const non_id_tally &t)
{
    const struct {
        uint64_t count;
        const char *what;
    } outcomes[] = {
        {t.transliterated, "transliterated"},
        {t.dropped, "dropped"},
        {t.question, "written as \"?\""},
        {t.hex, "written as \"NI--XX\" hex strings"},
    };
    auto were = [](uint64_t n) { return n == 1 ? " was " : " were "; };
    const uint64_t total = t.total();
    std::string line = std::to_string(total) + (total == 1 ? " character" : " characters") + " had no counterpart";
    const auto happened =
        std::count_if(std::begin(outcomes), std::end(outcomes), [](const auto &o) { return o.count > 0; });
    const char *separator = ":";
    for (const auto &o : outcomes) {
        if (o.count == 0)
            continue;
        if (happened == 1)
            return line + " and" + were(total) + o.what;
        line.append(separator).append(" ").append(std::to_string(o.count)).append(were(o.count)).append(o.what);
        separator = ",";
    }
    return line;
}

// A plain record without a destructor: the descriptor is closed by convert, not when the vector
// goes away.
struct input {
    std::string name; // as the messages name it
    int fd = -1;
};

// Every input is opened before the output is touched.
class inputs {
public:
    explicit inputs(const std::vector<std::string> &paths);
    ~inputs();
    inputs(const inputs &) = delete;
    inputs &operator=(const inputs &) = delete;
    const std::vector<input> &all() const { return open_; }
    // EXIT_SUCCESS, or EXIT_CONVERSION_FAILED when one could not be opened.
    int status() const { return status_; }

private:
    std::vector<input> open_;
    int status_ = EXIT_SUCCESS;
};

inputs::inputs(const std::vector<std::string> &paths)
{
    for (const std::string &path : paths) {
        if (path == "-") {
            open_.push_back({STDIN_NAME, STDIN_FILENO});
            continue;
        }
        const int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) {
            error("cannot open input file '" + path + "': " + strerror(errno));
            status_ = EXIT_CONVERSION_FAILED;
            continue;
        }
        open_.push_back({path, fd});
    }
}

inputs::~inputs()
{
    for (const input &in : open_)
        if (in.fd != STDIN_FILENO)
            close(in.fd);
}

// Converts the files one after the other; a file that cannot be read or
// has a character without counterpart fails the run, the others go on.
int convert_each(converter &conv, const inputs &in, const options &o)
{
    int status = in.status();
    for (const input &f : in.all()) {
        if (o.verbose)
            fprintf(stderr, "%s:\n", f.name.c_str());
        try {
            const file_outcome outcome = conv.run(f.fd, f.name);
            if (!outcome.unconvertible.empty()) {
                error(f.name + ": " + outcome.unconvertible);
                status = EXIT_CONVERSION_FAILED;
            }
        } catch (const input_error &e) {
            error(e.what());
            status = EXIT_CONVERSION_FAILED;
        }
    }
    return status;
}

// What is said before the first file: the route, and a missing
// transliteration module.
void announce(const converter &conv, const options &o)
{
    if (o.verbose)
        fprintf(stderr, "%s\n", conv.route_text().c_str());
    if (conv.translit_missing() && !o.silent)
        error(std::string("the transliteration module is not installed at ") + icv_core_translit_path() +
              ", so characters without counterpart are written as \"?\"; install it with "
              "'cmake --install BUILD_DIR --component translit'");
}

int convert(const options &o)
{
    const inputs in(o.inputs);
    try {
        settings s{o.from, o.to, o.flags, o.non_id_chosen, o.drop_declined, o.cut_tail_fails};
        s.jobs = o.jobs;
#ifdef ICVCONV_TEST_BLOCK_SIZE
        // The tests' build: every regular file goes in blocks of this size.
        s.split_size = 0;
        s.block_size = ICVCONV_TEST_BLOCK_SIZE;
#endif
        // The converter first: an unknown encoding leaves the output alone.
        converter conv(s);
        // The engine goes on without a transliteration module it cannot
        // load (out of memory, say); only an absent one means "?".
        if (conv.translit_missing() && access(icv_core_translit_path(), F_OK) == 0) {
            error(std::string("cannot load the transliteration module ") + icv_core_translit_path());
            return EXIT_CONVERSION_FAILED;
        }
        // A missing input fails the run; the file stays as it was.
        if (!o.output.empty() && in.status() != EXIT_SUCCESS)
            return in.status();
        output_file out(o.output);
        conv.attach(out);
        announce(conv, o);
        const int status = convert_each(conv, in, o);
        conv.drain();
        if (conv.non_identical() > 0 && !o.silent)
            error(summary(conv.non_id_outcome()));
        if (status == EXIT_SUCCESS)
            out.commit();
        return status;
    } catch (const run_error &e) {
        error(e.what());
    } catch (const output_error &e) {
        error(e.what());
    }
    return EXIT_CONVERSION_FAILED;
}

} // namespace

namespace {

int run(int argc, char **argv)
{
    const parse_result p = parse_options(argc, argv, locale_charset());
    if (p.status != 0) {
        error(p.error);
        return p.status;
    }
    switch (p.opts.what) {
    case action::help:
        print_help();
        return EXIT_SUCCESS;
    case action::usage:
        printf("%s\n", USAGE_TEXT);
        return EXIT_SUCCESS;
    case action::version:
        printf("icvconv (iso2022kr-iconv) %s\n", ICVCONV_VERSION);
        return EXIT_SUCCESS;
    case action::list:
        return list_encodings();
    case action::convert:
        break;
    }
    return convert(p.opts);
}

} // namespace

int main(int argc, char **argv)
{
    setlocale(LC_ALL, "");
    // Out of memory ends the run like any other failure: the unwinding
    // removes the temporary file and leaves FILE as it was.
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc &) {
        fputs("icvconv: out of memory\n", stderr);
    }
    return EXIT_CONVERSION_FAILED;
}
