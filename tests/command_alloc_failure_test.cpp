// SPDX-License-Identifier: MIT
// Allocation failure in the command and the host library: the command runs
// with a preloaded allocator that fails its N-th allocation, for every N of
// a small run until a run no longer reaches N.  Each run ends with exit 0
// and the right output, or exit 1 with a message; never by a signal.  With
// exit 1 FILE is as it was; no temporary file is ever left.
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces these sanitizers by macros, Clang through __has_feature. The second test is nested
// and not joined with &&, because a preprocessor that lacks __has_feature cannot parse the call
// even where its result would not matter.
#define ICV_SANITIZER_OWNS_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define ICV_SANITIZER_OWNS_MALLOC 1
#endif
#endif

#ifdef ICV_SANITIZER_OWNS_MALLOC

// Takes the place of the whole suite, so that a sanitized build reports a skip with its reason.
TEST(CommandAllocFailure, NeedsThePlainAllocator)
{
    GTEST_SKIP() << "the sanitizer replaces malloc and cannot run under a preloaded one";
}

#else

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host_test_support.h"
#include "program_run.h"

extern char **environ;

namespace {

// `status` means nothing without `exited`: 11 is an exit code when `exited` is true and signal 11
// when it is false.
struct Outcome {
    bool exited = false;
    int status = 0; // exit status, or the signal
    std::string out, err;
};

// Runs the command in `dir` with `env` added to the environment.
Outcome run(const TempDir &dir, const std::string &program, const std::vector<std::string> &args,
            const std::map<std::string, std::string> &env)
{
    const std::map<std::string, std::string> vars = environment_with(env);
    std::vector<std::string> env_strings;
    for (const auto &[k, v] : vars)
        env_strings.push_back(k + "=" + v);
    // The pointers are taken only once env_strings is complete: a later push_back could reallocate
    // the vector and leave them dangling. The same order holds for argv below.
    std::vector<char *> envp;
    for (std::string &s : env_strings)
        envp.push_back(s.data());
    // posix_spawn finds the end of both arrays by their null pointer.
    envp.push_back(nullptr);
    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &s : argv_strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    // Output goes to files, so the parent has no pipes to drain while it waits. They lie in the
    // run's own directory and must be gone before entries() looks for leftovers.
    const std::string out = dir.file("stdout"), err = dir.file("stderr");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // A command that reads standard input meets its end at once and cannot hang the test.
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    // The environment, LD_PRELOAD included, is handed to the child alone, so this process keeps
    // its own allocator. posix_spawn does not search PATH, and it returns its error instead of
    // setting errno.
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        throw std::runtime_error("cannot run " + argv_strings[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    Outcome o;
    o.exited = WIFEXITED(wstatus);
    // Without WUNTRACED waitpid reports only children that have ended, so one that did not exit
    // was killed by a signal.
    o.status = o.exited ? WEXITSTATUS(wstatus) : WTERMSIG(wstatus);
    o.out = read_file(out);
    o.err = read_file(err);
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return o;
}

std::set<std::string> entries(const TempDir &dir)
{
    std::set<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir.path()))
        names.insert(e.path().filename().string());
    return names;
}

const char OLD_CONTENTS[] = "the file as it was\n";

// The cases fill this aggregate by position, so a new field belongs at the end, with a default.
struct Case {
    const char *name;
    std::vector<std::string> args; // "IN" and "FILE" stand for the files of the run
    std::string input;
    std::map<std::string, std::string> env;
    // False for a run that prints only; FILE must then keep its old contents even on success.
    bool writes_file = true;
    std::string program = ICVCONV_PATH;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case;
// otherwise a failure would show the raw bytes of the object.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// Only an argument that equals a placeholder as a whole is replaced; one that merely contains "IN"
// passes unchanged.
std::vector<std::string> with_files(const std::vector<std::string> &args, const TempDir &dir)
{
    std::vector<std::string> out;
    for (const std::string &a : args)
        out.push_back(a == "IN" ? dir.file("in.txt") : a == "FILE" ? dir.file("out.txt") : a);
    return out;
}

class CommandAllocFailure : public testing::TestWithParam<Case> {};

TEST_P(CommandAllocFailure, EveryAllocationFailsCleanly)
{
    const Case &c = GetParam();
    TempDir dir;
    write_file(dir.file("in.txt"), c.input);
    write_file(dir.file("out.txt"), OLD_CONTENTS);
    const std::vector<std::string> args = with_files(c.args, dir);
    std::map<std::string, std::string> env{
        {"ICVHOST_MODULE_DIR", ICV_MODULE_BUILD_DIR}, {"LC_ALL", "C"}, {"LD_PRELOAD", ICV_ALLOC_FAIL_SHIM}};
    // Assigned after the defaults, so a case can override them.
    for (const auto &[k, v] : c.env)
        env[k] = v;
    // Taken when both files exist and before any run, so a name missing from this set was left by
    // the command.
    const std::set<std::string> files = entries(dir);

    // The reference run loads the same shim but names no allocation to fail, so the later runs
    // differ from it only in the failure.
    const Outcome good = run(dir, c.program, args, env);
    ASSERT_TRUE(good.exited && good.status == 0) << good.status << ": " << good.err;
    const std::string good_file = read_file(dir.file("out.txt"));
    // Guards the case itself: if the good run did not touch FILE as declared, comparing contents
    // later would prove nothing.
    ASSERT_EQ(good_file != OLD_CONTENTS, c.writes_file);

    const std::string mark = dir.file("failed");
    env["ICV_FAIL_ALLOCATION_MARK"] = mark;
    std::vector<std::string> faults;
    int n = 1;
    for (;; ++n) {
        // An earlier run may have ended with exit 0 and replaced FILE, so each run starts again
        // from the old contents.
        write_file(dir.file("out.txt"), OLD_CONTENTS);
        env["ICV_FAIL_ALLOCATION"] = std::to_string(n);
        const Outcome o = run(dir, c.program, args, env);
        // remove() returns true only if the mark existed. It thus tells whether allocation n was
        // reached, clears the mark for the next run, and keeps it out of the search for leftovers.
        const bool reached = std::filesystem::remove(mark);
        const std::string file = read_file(dir.file("out.txt"));
        const std::string at = "allocation " + std::to_string(n) + ": ";
        // Faults are collected, not asserted, so one bad allocation does not hide the later ones.
        // Exit 0 is allowed although an allocation failed, but then output, messages and FILE must
        // all equal those of the good run.
        if (!o.exited)
            faults.push_back(at + "signal " + std::to_string(o.status) + ", " + o.err);
        else if (o.status == 1 && (o.err.rfind("icvconv: ", 0) != 0 || file != OLD_CONTENTS))
            faults.push_back(at + "exit 1, FILE " + (file == OLD_CONTENTS ? "kept" : "changed") + ", " + o.err);
        else if (o.status == 0 && (o.out != good.out || o.err != good.err || file != good_file))
            faults.push_back(at + "exit 0 with another result, " + o.err);
        else if (o.status != 0 && o.status != 1)
            faults.push_back(at + "exit " + std::to_string(o.status) + ", " + o.err);
        for (const std::string &e : entries(dir)) {
            if (!files.count(e)) {
                faults.push_back(at + e + " left beside FILE");
                // Removed so that one leftover is not reported again for each later n.
                std::filesystem::remove(dir.file(e));
            }
        }
        // Tested after the checks, so the run that fails nothing is checked too. With three
        // allocations, n = 1 to 3 leave a mark, n = 4 does not, and n - 1 = 3 is the count
        // reported.
        if (!reached)
            break;
        ASSERT_LT(n, 20000) << "the run never ends";
    }
    RecordProperty("allocations", n - 1);
    std::string shown;
    // Twelve faults keep the message readable; the full number is still printed with it.
    for (size_t i = 0; i < faults.size() && i < 12; ++i)
        shown += faults[i] + "\n";
    EXPECT_TRUE(faults.empty()) << faults.size() << " of " << n - 1 << " allocations fail badly:\n" << shown;
}

// Hangul, ASCII and line ends together make ISO-2022-KR shift in and out.
const std::string KOREAN = "가나다 abc\n한국어 텍스트\n";

INSTANTIATE_TEST_SUITE_P(
    Runs, CommandAllocFailure,
    testing::Values(Case{"to_iso2022kr", {"-f", "UTF-8", "-t", "ISO-2022-KR", "-o", "FILE", "IN"}, KOREAN, {}},
                    // The command built with the transliteration path of the build
                    // tree: the module is there, so each run transliterates or
                    // fails.
                    Case{"translit",
                         {"-f", "UTF-8", "-t", "ISO-2022-KR//TRANSLIT", "-o", "FILE", "IN"},
                         "café — 갂\n",
                         {},
                         true,
                         ICVCONV_LOCAL_TRANSLIT_PATH},
                    // Through the pivot and the C library's iconv.
                    Case{"pivot",
                         {"-f", "ISO-2022-KR", "-t", "UTF-16", "-o", "FILE", "IN"},
                         glibc_convert(KOREAN, "UTF-8", "ISO-2022-KR"),
                         {}},
                    Case{"list", {"-l"}, "", {}, false}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

#endif
