// SPDX-License-Identifier: MIT
#include "icvconv_route.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <icvhost/icvhost.h>

namespace icvconv {

namespace {

// Picks the converter for a pair of encodings and runs one input file through it. make_route
// chooses the direct or the pivot route; run resets the per-file state and hands control to the
// subclass's convert_file, which pulls input through read_some and gives up through fail. A
// run_error or input_error passes through close_output before it goes on to the caller.
constexpr size_t CHUNK_SIZE = READ_SIZE; // room for a read and what is carried from the last

bool is(const char *canonical, const char *name) { return canonical != nullptr && strcmp(canonical, name) == 0; }

} // namespace

route::route(const settings &s, output_buffer &out, non_id_tally &tally)
    : s_([&s] {
          settings c = s;
          // A read size of 0 would make read return 0, which callers take for the end of the file.
          c.read_size = std::clamp<size_t>(s.read_size, 1, CHUNK_SIZE);
          return c;
      }()),
      illegal_policy_(icv::illegal_policy_of(s.flags)), rule_{icv::non_id_policy_of(s.flags), s.drop_declined},
      locate_non_id_(!s.non_id_chosen), out_(out), tally_(tally), chunk_(CHUNK_SIZE)
{
}

file_outcome route::run(int fd, const std::string &name)
{
    name_ = name;
    fd_ = fd;
    struct stat sb;
    const bool regular = fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode);
    // Positions are counted from where reading starts, so they equal file offsets only when the
    // descriptor still stands at 0.
    seekable_ = regular && lseek(fd, 0, SEEK_CUR) == 0;
    splits_ = regular && fd != STDIN_FILENO && s_.jobs > 1 && static_cast<uint64_t>(sb.st_size) >= s_.split_size;
    outcome_ = file_outcome{};
    chunk_start_ = position{};
    try {
        convert_file();
    } catch (const run_error &) {
        close_output();
        throw;
    } catch (const input_error &) {
        close_output();
        throw;
    }
    return outcome_;
}

// After a failure: the text converted so far goes out, ending in the
// initial shift state.
void route::close_output()
{
    try {
        // A second run_error here is swallowed so that run rethrows the first, which names the
        // real cause.
        end_output();
        out_.drain();
    } catch (const run_error &) {
    }
}

size_t route::read_some(char *buf, size_t room)
{
    for (;;) {
        // room must not be 0, or the result would look like the end of the file.
        const ssize_t n = read(fd_, buf, std::min(room, s_.read_size));
        if (n >= 0)
            return static_cast<size_t>(n);
        if (errno != EINTR)
            throw input_error(name_ + ": read error: " + strerror(errno));
    }
}

void route::fail(const std::string &what, const position &p) { throw run_error(name_ + ": " + what + at(p)); }

std::unique_ptr<route> make_route(const settings &s, output_buffer &out, non_id_tally &tally)
{
    const char *from = icvhost_canonical_name(s.from.c_str());
    const char *to = icvhost_canonical_name(s.to.c_str());
    const bool from_iso = is(from, ISO2022KR_NAME), to_iso = is(to, ISO2022KR_NAME);
    if (!from_iso && !to_iso)
        throw run_error("cannot convert from " + s.from + " to " + s.to +
                        ": one side of the conversion must be ISO-2022-KR");
    // Tests the side that is not ISO-2022-KR. With ISO-2022-KR on both sides this looks at `to`,
    // finds no UTF-8 and takes the pivot.
    if (is(from_iso ? to : from, UTF8_NAME))
        return make_direct_route(s, out, tally, to_iso);
    return make_pivot_route(s, out, tally, to_iso);
}

} // namespace icvconv
