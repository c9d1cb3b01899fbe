// SPDX-License-Identifier: MIT
#include "icvconv_converter.h"

namespace icvconv {

namespace {

constexpr size_t OUTPUT_SIZE = 256 * 1024; // output bytes written at a time

} // namespace

converter::converter(const settings &s) : s_(s), out_(OUTPUT_SIZE), route_(make_route(s_, out_, tally_)) {}

// Every input file starts with a route just made: nothing that one file
// left in the core, such as the reader's record of raw bytes, reaches the
// next.
file_outcome converter::run(int fd, const std::string &name)
{
    if (used_)
        route_ = make_route(s_, out_, tally_);
    used_ = true;
    return route_->run(fd, name);
}

} // namespace icvconv
