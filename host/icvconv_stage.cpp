// SPDX-License-Identifier: MIT
#include "icvconv_stage.h"

#include "text_rules.h"

#include <errno.h>
#include <string.h>

#include <utility>

namespace icvconv {

// Puts the C library's iconv and the core behind one convert call that follows iconv's
// conventions, and buffers what they write. A stage holds one open handle, made by library or core
// and closed by its destructor. Converters advance the buffer's position and room themselves, and
// drain sends the bytes to memory or a file when room runs short. At the end of the text
// flush_stage brings the encoder back to its initial state.
stage stage::library(const std::string &to, const std::string &from, const std::string &user_name)
{
    iconv_t cd = iconv_open(to.c_str(), from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        // Saved first, because building the message could change errno.
        const int e = errno;
        if (e == ENOMEM)
            throw std::bad_alloc();
        throw run_error("encoding '" + user_name + "' is not supported by the C library's iconv: " + strerror(e));
    }
    stage s;
    s.cd_ = cd;
    s.to_ = to;
    s.from_ = from;
    s.user_name_ = user_name;
    return s;
}

stage stage::core(const char *from, const char *to, uint32_t flags)
{
    icv_core *h = icv_core_open(from, to, flags);
    if (h == nullptr && errno == ENOMEM)
        throw std::bad_alloc();
    if (h == nullptr)
        throw run_error(std::string("no conversion from ") + from + " to " + to);
    stage s;
    s.core_ = h;
    s.to_ = to;
    s.from_ = from;
    s.flags_ = flags;
    return s;
}

// The source is left without a handle, so its destructor cannot close the one taken over.
stage::stage(stage &&other) noexcept
    : cd_(std::exchange(other.cd_, reinterpret_cast<iconv_t>(-1))), core_(std::exchange(other.core_, nullptr)),
      to_(std::move(other.to_)), from_(std::move(other.from_)), user_name_(std::move(other.user_name_)),
      flags_(other.flags_)
{
}

// The old handle goes to `other` and is closed when that is destroyed.
stage &stage::operator=(stage &&other) noexcept
{
    std::swap(cd_, other.cd_);
    std::swap(core_, other.core_);
    std::swap(to_, other.to_);
    std::swap(from_, other.from_);
    std::swap(user_name_, other.user_name_);
    std::swap(flags_, other.flags_);
    return *this;
}

stage::~stage()
{
    icv_core_close(core_);
    if (cd_ != reinterpret_cast<iconv_t>(-1))
        iconv_close(cd_);
}

// Opens a new handle, so it can throw as the factories do; library takes the target first, core
// the source.
stage stage::fresh() const
{
    return core_ != nullptr ? core(from_.c_str(), to_.c_str(), flags_) : library(to_, from_, user_name_);
}

size_t stage::convert(char **in, size_t *inleft, char **out, size_t *outleft)
{
    if (core_ != nullptr)
        return icv_core_convert(core_, in, inleft, out, outleft);
    return iconv(cd_, in, inleft, out, outleft);
}

output_buffer::output_buffer(size_t size) : buf_(size), pos_(buf_.data()), room_(buf_.size()) {}

void output_buffer::write_out(const char *data, size_t len)
{
    if (memory_ != nullptr) {
        memory_->append(data, len);
        return;
    }
    try {
        file_->write_all(data, len);
    } catch (const output_error &e) {
        // Turned into run_error, the type that route::run and close_output catch.
        throw run_error(e.what());
    }
}

void output_buffer::drain()
{
    write_out(buf_.data(), static_cast<size_t>(pos_ - buf_.data()));
    discard();
}

void output_buffer::discard()
{
    pos_ = buf_.data();
    room_ = buf_.size();
}

void output_buffer::write(const std::string &bytes)
{
    // What is buffered goes first to keep the order; `bytes` then bypasses the buffer, so its
    // length is not bound by the buffer's size.
    drain();
    write_out(bytes.data(), bytes.size());
}

void output_buffer::make_room(size_t bytes)
{
    // Even a drained buffer offers only its own size, so `bytes` must not exceed that.
    if (room_ < bytes)
        drain();
}

void flush_stage(stage &s, output_buffer &out)
{
    while (s.convert(nullptr, nullptr, out.pos(), out.room()) == CONVERT_FAILED) {
        // When the buffer is already empty, draining gains no room and the loop would never end.
        if (errno != E2BIG || out.empty())
            throw run_error(std::string("cannot end the output: ") + strerror(errno));
        out.drain();
    }
}

std::string at(const position &p)
{
    return "byte offset " + std::to_string(p.byte) + ", character offset " + std::to_string(p.chars);
}

position skip_to_character(stage &s, char *in, size_t left, position p)
{
    // Growing windows of input: a window that the stage consumes without
    // output holds designations or shifts only, and is passed.
    for (size_t width = 1; width <= left; ++width) {
        char value[UCS4_SIZE];
        char *pos = in, *out = value;
        // Room for one value is enough, since the first output ends the search.
        size_t window = width, room = sizeof value;
        const size_t ret = s.convert(&pos, &window, &out, &room);
        const int e = errno;
        const size_t consumed = static_cast<size_t>(pos - in);
        // EINVAL only means that the window is too short, so it grows. On output or another error,
        // p stays at the start of this window.
        if (out != value || (ret == CONVERT_FAILED && e != EINVAL))
            break;
        if (consumed > 0) {
            in = pos;
            left -= consumed;
            p.byte += consumed;
            // The loop's increment makes this 1 again. If a 4-byte designation is consumed only at
            // width 4, p.byte grows by 4, p.chars stays, and the next window is 1 byte.
            width = 0;
        }
    }
    return p;
}

} // namespace icvconv
