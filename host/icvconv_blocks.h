// SPDX-License-Identifier: MIT
// A large input file converted in blocks on worker threads.  A reader
// thread reads the file into blocks that end after a newline, the workers
// convert them, each from a guess of the state it starts in, and the
// calling thread takes them back converted, in the file's order, to check
// each guess against the state the block before ended in and write the
// output while the next blocks are read.
#ifndef ICVCONV_BLOCKS_H
#define ICVCONV_BLOCKS_H

#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "icvconv_non_id.h"

namespace icvconv {

// What a worker made of a block.
struct block_result {
    uint64_t start = 0; // the packed core state it was converted from
    uint64_t end = 0;   // the state it ended in
    // Converted to its end without failing, and the end state packed.
    bool usable = false;
    // It holds a character without counterpart whose message would need
    // the characters before the block, which the worker does not know.
    bool found_unconvertible = false;
    size_t carry = 0;   // bytes of an incomplete character at its end, not converted
    uint64_t chars = 0; // characters converted
    non_id_tally tally;
    std::string output;
};

// A stretch of the file and what a worker made of it.
struct block {
    std::vector<char> bytes;
    size_t len = 0;         // bytes[0, len) are the block
    uint64_t offset = 0;    // of bytes[0] in the file
    std::string read_error; // reading on after the block failed so
    block_result result;
};

class block_pipeline {
public:
    // As read(2) at the file's offset, on the reader thread; throws
    // input_error.
    using reader = std::function<size_t(char *, size_t)>;
    // Converts a block on worker thread `worker`, 0 to threads - 1.
    using converter = std::function<void(unsigned worker, block &)>;

    // Starts the reader and up to `threads` workers; throws
    // std::system_error when the reader or no worker can be started.  At
    // most twice as many blocks as workers are kept.
    block_pipeline(size_t block_size, unsigned threads, reader read, converter convert);
    ~block_pipeline();
    block_pipeline(const block_pipeline &) = delete;
    block_pipeline &operator=(const block_pipeline &) = delete;

    // The next block in the file's order, converted; nullptr after the
    // last.  The block it returned before is taken back.  Rethrows what
    // the reader threw other than input_error.
    block *next();

private:
    struct slot {
        block b;
        bool taken = false; // by a worker
        bool done = false;
    };
    void work(unsigned worker);
    void read_all();
    void read_block(block &b);
    void stop();

    const size_t block_size_;
    reader read_;
    converter convert_;
    size_t window_ = 0;
    std::mutex m_;
    std::condition_variable work_cv_, done_cv_, room_cv_;
    std::deque<std::unique_ptr<slot>> queue_; // read and not yet taken back, in order
    std::vector<std::unique_ptr<slot>> free_;
    bool read_all_ = false; // the reader is done
    std::exception_ptr read_failure_;
    bool stop_ = false;
    // Only the reader's:
    std::vector<char> rest_; // read after the last block's newline
    uint64_t rest_offset_ = 0;
    bool eof_ = false;
    // Only the calling thread's:
    std::unique_ptr<slot> given_;
    std::vector<std::thread> threads_; // the reader, then the workers
};

} // namespace icvconv

#endif
