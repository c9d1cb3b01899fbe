// SPDX-License-Identifier: MIT
// A buffer of exactly the size asked for, which ends where an inaccessible
// page begins, so that any read or write past its end faults.  It starts
// filled with FILL, so that what a call wrote, or did not, can be seen.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

class GuardedBuffer {
public:
    static constexpr unsigned char FILL = 0xA5;

    explicit GuardedBuffer(size_t size) : size_(size)
    {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        map_len_ = ((size + page - 1) / page + 1) * page;
        void *m = mmap(nullptr, map_len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            throw std::runtime_error("mmap");
        base_ = static_cast<char *>(m);
        if (mprotect(base_ + map_len_ - page, page, PROT_NONE) != 0)
            throw std::runtime_error("mprotect");
        data_ = base_ + map_len_ - page - size;
        std::memset(data_, FILL, size);
    }
    // A buffer holding `contents`.
    explicit GuardedBuffer(std::string_view contents) : GuardedBuffer(contents.size())
    {
        if (!contents.empty())
            std::memcpy(data_, contents.data(), contents.size());
    }
    GuardedBuffer(const GuardedBuffer &) = delete;
    GuardedBuffer &operator=(const GuardedBuffer &) = delete;
    ~GuardedBuffer() { munmap(base_, map_len_); }

    char *data() const { return data_; }
    unsigned char *bytes() const { return reinterpret_cast<unsigned char *>(data_); }
    size_t size() const { return size_; }

    // The first n bytes, or all of them.
    std::string contents(size_t n) const { return std::string(data_, n); }
    std::string contents() const { return contents(size_); }

    // The last n bytes, refilled with FILL: room that ends at the guard page.
    char *tail(size_t n)
    {
        if (n > size_)
            throw std::length_error("tail longer than the buffer");
        std::memset(data_ + size_ - n, FILL, n);
        return data_ + size_ - n;
    }

    // Whether the bytes from offset n to the end still hold FILL.
    bool untouched_from(size_t n) const
    {
        for (size_t i = n; i < size_; ++i)
            if (static_cast<unsigned char>(data_[i]) != FILL)
                return false;
        return true;
    }
    bool untouched() const { return untouched_from(0); }

private:
    char *base_ = nullptr;
    char *data_ = nullptr;
    size_t size_ = 0;
    size_t map_len_ = 0;
};
