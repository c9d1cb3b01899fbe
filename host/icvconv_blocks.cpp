// SPDX-License-Identifier: MIT
#include "icvconv_blocks.h"

#include <signal.h>
#include <string.h>

#include <algorithm>
#include <system_error>

#include "icvconv_stage.h"

namespace icvconv {

// The reader may start at once, but window_ is still 0, so it waits in read_all until the thread
// count is known. When too few threads start, nothing has been read, and the caller can still
// convert the file by itself from the same position.
block_pipeline::block_pipeline(size_t block_size, unsigned threads, reader read, converter convert)
    : block_size_(std::max<size_t>(block_size, 1)), read_(std::move(read)), convert_(std::move(convert))
{
    // Signals go to the calling thread, as with no workers.
    sigset_t all, old;
    sigfillset(&all);
    // A new thread inherits the mask of the one that creates it, so the signals are blocked before
    // the first thread starts.
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        threads_.emplace_back(&block_pipeline::read_all, this);
        for (unsigned i = 0; i < threads; ++i)
            threads_.emplace_back(&block_pipeline::work, this, i);
    } catch (const std::system_error &) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    {
        std::lock_guard<std::mutex> lock(m_);
        // threads_ counts the reader too: with four workers it holds 5 and the window is 8. The
        // max keeps the subtraction from wrapping when not even the reader started.
        window_ = 2 * (std::max<size_t>(threads_.size(), 1) - 1);
    }
    room_cv_.notify_all();
    if (threads_.size() < 2) {
        // A constructor that throws runs no destructor, and destroying a thread not yet joined
        // would terminate the process.
        stop();
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
}

block_pipeline::~block_pipeline() { stop(); }

void block_pipeline::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_);
        // Set under the lock, so that a thread between testing its condition and going to sleep
        // cannot miss the wakeup.
        stop_ = true;
    }
    work_cv_.notify_all();
    room_cv_.notify_all();
    for (std::thread &t : threads_)
        t.join();
    threads_.clear();
}

void block_pipeline::work(unsigned worker)
{
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        slot *s = nullptr;
        work_cv_.wait(lock, [&] {
            // The oldest untaken block goes first, as next() waits for the front. The slot stays
            // put while the lock is released: the queue holds pointers, and next() removes only
            // done slots.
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

// Reads blocks while the window has room, until the file ends.
void block_pipeline::read_all()
{
    try {
        while (!eof_) {
            std::unique_ptr<slot> s;
            {
                std::unique_lock<std::mutex> lock(m_);
                room_cv_.wait(lock, [this] { return stop_ || queue_.size() < window_; });
                if (stop_)
                    return;
                if (!free_.empty()) {
                    s = std::move(free_.back());
                    free_.pop_back();
                }
            }
            if (s == nullptr)
                s = std::make_unique<slot>();
            s->taken = s->done = false;
            read_block(s->b);
            // An empty block that carries a read error is still queued, so that the error reaches
            // the caller in its turn.
            if (s->b.len == 0 && s->b.read_error.empty())
                break;
            {
                std::lock_guard<std::mutex> lock(m_);
                queue_.push_back(std::move(s));
            }
            work_cv_.notify_one();
        }
    } catch (...) {
        std::lock_guard<std::mutex> lock(m_);
        read_failure_ = std::current_exception();
    }
    {
        std::lock_guard<std::mutex> lock(m_);
        read_all_ = true;
    }
    done_cv_.notify_all();
}

block *block_pipeline::next()
{
    std::unique_lock<std::mutex> lock(m_);
    if (given_ != nullptr) {
        free_.push_back(std::move(given_));
        room_cv_.notify_one();
    }
    // Later blocks may be done earlier, but only the front counts, which keeps the file's order.
    done_cv_.wait(lock, [this] { return queue_.empty() ? read_all_ : queue_.front()->done; });
    if (queue_.empty()) {
        // Reached once the queue is empty, so the blocks read before the failure are handed out
        // first.
        if (read_failure_)
            std::rethrow_exception(read_failure_);
        return nullptr;
    }
    given_ = std::move(queue_.front());
    queue_.pop_front();
    room_cv_.notify_one();
    return &given_->b;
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
            // n stays 0, so the error ends the file here and the bytes already read still form a
            // block.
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
    // With a block size of 8, "ab\ncdefg" gives a block of 3 bytes and leaves "cdefg", which opens
    // the next block at offset 3. The rest is always shorter than a block, so the copy above fits.
    rest_.assign(b.bytes.data() + b.len, b.bytes.data() + filled);
    rest_offset_ = b.offset + b.len;
}

} // namespace icvconv
