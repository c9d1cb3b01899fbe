// SPDX-License-Identifier: MIT
// Descriptors used on different threads at the same time: 8 threads, each
// on its own descriptor and each with its own flags, convert the same
// Korean text in pieces, or in one-shot calls, and get exactly the bytes
// that one thread alone gets.  Built with ThreadSanitizer (the tsan preset),
// any shared state that the conversions touch is reported as a race.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "engine_harness.h"

namespace {

constexpr int THREADS = 8;
constexpr int ROUNDS = 50;
constexpr size_t TEXT_COPIES = 8;

// The sample, with characters that take the policies' paths: non-identical
// ones, a hex string to restore, an illegal value.
std::string sample_text()
{
    std::ifstream f(std::string(ICV_SOURCE_DIR) + "/samples/korean.txt", std::ios::binary);
    const std::string korean((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (korean.empty())
        throw std::runtime_error("samples/korean.txt");
    std::string text;
    for (size_t i = 0; i < TEXT_COPIES; ++i)
        text += ucs4(korean) + ucs4("café 😀 NI--41 ") + ucs4le({0xD800}) + ucs4("①漢字\n");
    return text;
}

// The flags of each thread.
const uint32_t THREAD_FLAGS[THREADS] = {
    0,
    CONV_NON_ID_HEX | CONV_ILLEGAL_HEX,
    CONV_NON_ID_DROP | CONV_ILLEGAL_DROP,
    CONV_ILLEGAL_SUBSTITUTE,
    CONV_NON_ID_UNHEX | CONV_ILLEGAL_SUBSTITUTE,
    CONV_NON_ID_HEX | CONV_NON_ID_UNHEX | CONV_ILLEGAL_HEX,
    CONV_NON_ID_TRANSLIT | CONV_ILLEGAL_DROP,
    CONV_ILLEGAL_UNHEX | CONV_ILLEGAL_HEX,
};

// What a stream of calls produced: the bytes, and each call's result and
// errno.
struct Result {
    std::string out;
    std::vector<size_t> rets;
    std::vector<int> errs;

    bool operator==(const Result &) const = default;
};

// Opens a descriptor, converts the text in pieces of `piece` bytes with
// output room of `room` bytes (a failed piece stops the stream), flushes
// and closes.
Result convert_in_pieces(const std::string &text, uint32_t flags, size_t piece, size_t room)
{
    Module &m = Module::get();
    Result r;
    void *cd = m.icv_open_attr(static_cast<int>(flags), nullptr);
    if (cd == OPEN_FAILED) {
        r.errs.push_back(errno);
        return r;
    }
    std::string out(room, '\0');
    std::string pending;
    for (size_t pos = 0; pos < text.size() || !pending.empty();) {
        const size_t take = std::min(piece, text.size() - pos);
        pending += text.substr(pos, take);
        pos += take;
        char *in = pending.data();
        size_t in_left = pending.size();
        char *o = out.data();
        size_t o_left = room;
        errno = 0;
        const size_t ret = m.icv_iconv(cd, &in, &in_left, &o, &o_left);
        r.rets.push_back(ret);
        r.errs.push_back(errno);
        r.out.append(out.data(), room - o_left);
        pending.erase(0, pending.size() - in_left);
        if (ret == CALL_FAILED && errno != EINVAL && errno != E2BIG)
            break;
        if (take == 0 && ret == CALL_FAILED && errno == EINVAL)
            break;
    }
    char *o = out.data();
    size_t o_left = room;
    r.rets.push_back(m.icv_iconv(cd, nullptr, nullptr, &o, &o_left));
    r.out.append(out.data(), room - o_left);
    m.icv_close(cd);
    return r;
}

Result one_shot(const std::string &text, uint32_t flags)
{
    Result r;
    std::string in = text;
    std::string out(text.size() * 8, '\0');
    size_t in_len = in.size();
    size_t out_len = out.size();
    errno = 0;
    r.rets.push_back(Module::get().icv_iconvstr(in.data(), &in_len, out.data(), &out_len, static_cast<int>(flags)));
    r.errs.push_back(errno);
    r.rets.push_back(in_len);
    r.out.assign(out.data(), out.size() - out_len);
    return r;
}

// Runs job(thread) on THREADS threads released together; returns each
// thread's results.
template <class Job> std::vector<std::vector<Result>> on_threads(Job job)
{
    std::vector<std::vector<Result>> results(THREADS);
    std::latch start(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int round = 0; round < ROUNDS; ++round)
                results[t].push_back(job(t, round));
        });
    for (std::thread &th : threads)
        th.join();
    return results;
}

// Piece and room sizes that differ from thread to thread and round to round;
// the room always holds the longest output of one character (SI and a hex
// string, 25 bytes), so every call makes progress.
size_t piece_of(int t, int round) { return 1 + static_cast<size_t>(t * 37 + round * 11) % 97; }
size_t room_of(int t, int round) { return 32 + static_cast<size_t>(t * 13 + round * 29) % 61; }

TEST(Threads, EightDescriptorsConvertAsOneThreadAlone)
{
    const std::string text = sample_text();
    Module::get(); // loaded before the threads start
    std::vector<std::vector<Result>> expected(THREADS);
    for (int t = 0; t < THREADS; ++t)
        for (int round = 0; round < ROUNDS; ++round)
            expected[t].push_back(convert_in_pieces(text, THREAD_FLAGS[t], piece_of(t, round), room_of(t, round)));
    ASSERT_GT(expected[3][0].out.size(), text.size() / 4) << "the text converts";

    const auto results = on_threads([&](int t, int round) {
        return convert_in_pieces(text, THREAD_FLAGS[t], piece_of(t, round), room_of(t, round));
    });
    for (int t = 0; t < THREADS; ++t)
        for (int round = 0; round < ROUNDS; ++round)
            EXPECT_TRUE(results[t][round] == expected[t][round]) << "thread " << t << ", round " << round;
}

TEST(Threads, OneShotCallsConvertAsOneThreadAlone)
{
    const std::string text = sample_text();
    Module::get();
    std::vector<Result> expected;
    for (int t = 0; t < THREADS; ++t)
        expected.push_back(one_shot(text, THREAD_FLAGS[t]));
    ASSERT_GT(expected[3].out.size(), text.size() / 4) << "the text converts";

    const auto results = on_threads([&](int t, int) { return one_shot(text, THREAD_FLAGS[t]); });
    for (int t = 0; t < THREADS; ++t)
        for (int round = 0; round < ROUNDS; ++round)
            EXPECT_TRUE(results[t][round] == expected[t]) << "thread " << t << ", round " << round;
}

} // namespace
