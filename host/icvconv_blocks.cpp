// SPDX-License-Identifier: MIT
#include "icvconv_blocks.h"

#include <signal.h>
#include <string.h>

#include <algorithm>
#include <system_error>

#include "icvconv_stage.h"

namespace icvconv {

block_pipeline::block_pipeline(size_t block_size, unsigned threads, reader read, converter convert)
    : block_size_(std::max<size_t>(block_size, 1)), read_(std::move(read)), convert_(std::move(convert))
{
    // Signals go to the calling thread, as with no workers.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    for (unsigned i = 0; i < threads; ++i) {
        try {
            threads_.emplace_back(&block_pipeline::work, this, i);
        } catch (const std::system_error &) {
            break;
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (threads_.empty())
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    window_ = 2 * threads_.size();
}

block_pipeline::~block_pipeline()
{
    {
        std::lock_guard<std::mutex> lock(m_);
        stop_ = true;
    }
    work_cv_.notify_all();
    for (std::thread &t : threads_)
        t.join();
}

void block_pipeline::work(unsigned worker)
{
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        slot *s = nullptr;
        work_cv_.wait(lock, [&] {
            const auto it = std::find_if(queue_.begin(), queue_.end(), [](const auto &q) { return !q->taken; });
            s = it == queue_.end() ? nullptr : it->get();
            return stop_ || s != nullptr;
        });
        if (stop_)
            return;
        s->taken = true;
        lock.unlock();
        try {
            convert_(worker, s->b);
        } catch (...) {
            // Converted again in its turn.
            s->b.result.usable = false;
        }
        lock.lock();
        s->done = true;
        done_cv_.notify_all();
    }
}

block *block_pipeline::next()
{
    if (given_ != nullptr)
        free_.push_back(std::move(given_));
    fill();
    std::unique_lock<std::mutex> lock(m_);
    if (queue_.empty())
        return nullptr;
    done_cv_.wait(lock, [this] { return queue_.front()->done; });
    given_ = std::move(queue_.front());
    queue_.pop_front();
    return &given_->b;
}

// Reads blocks until the window is full or the file ends.
void block_pipeline::fill()
{
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_);
            if (eof_ || queue_.size() >= window_)
                return;
        }
        std::unique_ptr<slot> s;
        if (free_.empty()) {
            s = std::make_unique<slot>();
        } else {
            s = std::move(free_.back());
            free_.pop_back();
        }
        s->taken = s->done = false;
        read_block(s->b);
        if (s->b.len == 0 && s->b.read_error.empty()) {
            free_.push_back(std::move(s));
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(m_);
            queue_.push_back(std::move(s));
        }
        work_cv_.notify_one();
    }
}

// Fills the block with what was read after the last one's newline and
// then from the file, up to the block size; it ends after its last
// newline, or at the end of the file.  A block without a newline ends
// where it is full, maybe inside a character.
void block_pipeline::read_block(block &b)
{
    b.bytes.resize(block_size_);
    b.read_error.clear();
    b.offset = rest_offset_;
    std::copy(rest_.begin(), rest_.end(), b.bytes.begin());
    size_t filled = rest_.size();
    while (filled < block_size_) {
        size_t n = 0;
        try {
            n = read_(b.bytes.data() + filled, block_size_ - filled);
        } catch (const input_error &e) {
            b.read_error = e.what();
        }
        if (n == 0) {
            eof_ = true;
            break;
        }
        filled += n;
    }
    b.len = filled;
    if (!eof_) {
        const void *nl = memrchr(b.bytes.data(), '\n', filled);
        if (nl != nullptr)
            b.len = static_cast<size_t>(static_cast<const char *>(nl) - b.bytes.data()) + 1;
    }
    rest_.assign(b.bytes.data() + b.len, b.bytes.data() + filled);
    rest_offset_ = b.offset + b.len;
}

} // namespace icvconv
