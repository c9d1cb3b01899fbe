// SPDX-License-Identifier: MIT
// The gconv module on 8 threads at once, each with descriptors of its own
// and a conversion of its own, through the C library's iconv(3): each gets
// exactly what one thread alone gets.  The module keeps each thread's core
// handles apart and each descriptor's state in its mbstate_t, so under
// ThreadSanitizer (the tsan preset) any state they share is reported.
#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gconv_support.h"
#include "host_test_support.h"

namespace {

constexpr int THREADS = 8;
constexpr int ROUNDS = 20;

struct Job {
    const char *to, *from;
    std::string in;
};

std::vector<Job> jobs()
{
    std::string korean;
    for (int i = 0; i < 16; ++i)
        korean += sample_text();
    const std::string mixed = korean + "café – 😀 \xff NI--41\n";
    const IconvResult iso = convert_pieces("ISO-2022-KR-ICV", "UTF-8", korean, korean.size(), korean.size() * 4);
    const IconvResult hex = convert_pieces("ISO-2022-KR-ICV-HEX", "UTF-8", mixed, mixed.size(), mixed.size() * 8);
    if (iso.error != 0 || hex.error != 0)
        throw std::runtime_error("the module does not convert the texts");
    Descriptor to16("UTF-16", "UTF-8");
    const IconvResult utf16 = convert_pieces(to16.cd, korean, korean.size(), korean.size() * 4);
    return {
        {"ISO-2022-KR-ICV", "UTF-8", korean},
        {"ISO-2022-KR-ICV", "UTF-16", utf16.out},
        {"ISO-2022-KR-ICV//TRANSLIT", "UTF-8", korean + "café – naïve\n"},
        {"ISO-2022-KR-ICV//IGNORE", "UTF-8", mixed},
        {"UTF-8", "ISO-2022-KR-ICV", iso.out},
        {"EUC-KR", "ISO-2022-KR-ICV", iso.out},
        {"ISO-2022-KR-ICV-HEX", "UTF-8", mixed},
        {"UTF-8", "ISO-2022-KR-ICV-HEX", hex.out},
    };
}

TEST(Threads, GconvDescriptorsOfTheirOwn)
{
    const std::vector<Job> all = jobs();
    std::vector<IconvResult> expected;
    // The C library loads and unloads its modules under locks of its own,
    // which ThreadSanitizer does not see: a descriptor of each conversion
    // held open here keeps them loaded while the threads open their own.
    std::vector<std::unique_ptr<Descriptor>> held;
    for (const Job &j : all) {
        expected.push_back(convert_pieces(j.to, j.from, j.in, j.in.size(), j.in.size() * 8));
        ASSERT_EQ(expected.back().error, 0) << j.from << " to " << j.to;
        ASSERT_GT(expected.back().out.size(), j.in.size() / 4) << j.from << " to " << j.to;
        held.push_back(std::make_unique<Descriptor>(j.to, j.from));
    }
    std::vector<std::string> failures(THREADS);
    std::latch start(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            const Job &j = all[static_cast<size_t>(t)];
            start.arrive_and_wait();
            for (int round = 0; round < ROUNDS; ++round) {
                const size_t piece = 1 + static_cast<size_t>(round * 37 + t) % 600;
                const size_t room = 8 + static_cast<size_t>(round * 53) % 900;
                const IconvResult got = convert_pieces(j.to, j.from, j.in, piece, room);
                if (got.out != expected[static_cast<size_t>(t)].out ||
                    got.error != expected[static_cast<size_t>(t)].error)
                    failures[static_cast<size_t>(t)] =
                        std::string(j.from) + " to " + j.to + " differs in round " + std::to_string(round);
            }
        });
    for (std::thread &th : threads)
        th.join();
    for (int t = 0; t < THREADS; ++t)
        EXPECT_EQ(failures[static_cast<size_t>(t)], "") << t;
}

} // namespace
