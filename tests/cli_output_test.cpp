// SPDX-License-Identifier: MIT
// icvconv -o FILE end to end: the built command run as root and as a
// second, unprivileged user, against names that change under it, files
// with other owners, groups, modes and hard links, directories it cannot
// write, and signals during a run.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host_test_support.h"

namespace {

const int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

const std::string TEXT = "첫째 줄\n";
const std::vector<std::string> FWD{"-f", "UTF-8", "-t", "ISO-2022-KR"};

std::vector<std::string> with(std::vector<std::string> base, const std::vector<std::string> &more)
{
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

std::string converted(const std::string &utf8) { return glibc_convert(utf8, "UTF-8", "ISO-2022-KR"); }

// Who runs the command: root (the test) or the test user.
struct Credentials {
    uid_t uid;
    gid_t gid;
};

// The command as it starts: standard input from `stdin_path`, standard
// error to a pipe, optionally as another user and in another directory.
struct Started {
    pid_t pid = -1;
    int err = -1; // read end of standard error
    std::string out_path;
};

struct Options {
    std::string stdin_path = "/dev/null";
    std::optional<Credentials> as;
    std::string cwd;
    std::map<std::string, std::string> env; // an empty value unsets
};

Started start(const std::vector<std::string> &args, const Options &o, const std::string &out_path)
{
    std::map<std::string, std::string> vars{{"ICVHOST_MODULE_DIR", ICV_MODULE_BUILD_DIR}, {"LC_ALL", "C"}};
    for (const char *keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TMPDIR"})
        if (const char *v = getenv(keep))
            vars[keep] = v;
    for (const auto &[k, v] : o.env)
        vars[k] = v;
    std::vector<std::string> env_strings;
    for (const auto &[k, v] : vars)
        if (!v.empty())
            env_strings.push_back(k + "=" + v);
    std::vector<char *> envp;
    for (std::string &s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_strings{ICVCONV_PATH};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &s : argv_strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    Started s{fork(), err[0], out_path};
    if (s.pid == 0) {
        // The child: nothing but system calls until exec.
        const int in = open(o.stdin_path.c_str(), O_RDONLY);
        if (in < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err[1], STDERR_FILENO) < 0)
            _exit(126);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : ENDING_SIGNALS)
            signal(sig, SIG_DFL);
        const rlimit no_core{0, 0}; // SIGQUIT would dump one
        setrlimit(RLIMIT_CORE, &no_core);
        if (o.as && (setgroups(0, nullptr) != 0 || setgid(o.as->gid) != 0 || setuid(o.as->uid) != 0))
            _exit(126);
        if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0)
            _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(out);
    close(err[1]);
    if (s.pid < 0)
        throw std::runtime_error("fork failed");
    return s;
}

std::string read_all(int fd)
{
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;)
        if (n > 0)
            s.append(buf, static_cast<size_t>(n));
        else if (errno != EINTR)
            break;
    return s;
}

struct Result {
    int status = -1; // exit status, -1 when not exited normally
    std::string out;
    std::string err;
};

Result run(const std::vector<std::string> &args, const std::string &input = TEXT, const Options &given = {})
{
    TempDir io;
    chmod(io.str().c_str(), 0755);
    write_file(io.file("in"), input);
    chmod(io.file("in").c_str(), 0644);
    Options o = given;
    if (o.stdin_path == "/dev/null")
        o.stdin_path = io.file("in");
    const Started s = start(args, o, io.file("out"));
    Result r;
    r.err = read_all(s.err);
    close(s.err);
    int wstatus = 0;
    waitpid(s.pid, &wstatus, 0);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.out = read_file(io.file("out"));
    return r;
}

struct stat status_of(const std::string &path)
{
    struct stat sb {};
    if (lstat(path.c_str(), &sb) != 0)
        throw std::runtime_error("cannot stat " + path);
    return sb;
}

// The temporary files of the command left in `dir`, of a file named
// `of` when given.
std::vector<std::string> temporaries(const std::string &dir, const std::string &of = "")
{
    std::vector<std::string> left;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.find(".icvconv-") != std::string::npos && name.rfind("." + of, 0) == 0)
            left.push_back(name);
    }
    return left;
}

// A second user, made for the test and removed after it; the tests that
// need one are skipped unless run as root.
class CommandOutputUsers : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to make a second user";
        name_ = "icvt" + std::to_string(getpid());
        const std::string add =
            "useradd --system --no-create-home --user-group --shell /usr/sbin/nologin " + name_ + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(add.c_str()), 0) << add;
        made_ = true;
        const passwd *pw = getpwnam(name_.c_str());
        ASSERT_NE(pw, nullptr);
        user_ = {pw->pw_uid, pw->pw_gid};
        chmod(dir_.str().c_str(), 0755);
    }
    void TearDown() override
    {
        if (made_) {
            EXPECT_EQ(std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str()), 0);
        }
    }
    // A directory owned by `owner` with `mode` in the test's directory.
    std::string make_dir(const std::string &name, mode_t mode, std::optional<Credentials> owner = {})
    {
        const std::string path = dir_.file(name);
        std::filesystem::create_directory(path);
        if (owner && chown(path.c_str(), owner->uid, owner->gid) != 0)
            throw std::runtime_error("chown failed");
        chmod(path.c_str(), mode);
        return path;
    }
    void make_file(const std::string &path, const std::string &bytes, Credentials owner, mode_t mode)
    {
        write_file(path, bytes);
        if (chown(path.c_str(), owner.uid, owner.gid) != 0)
            throw std::runtime_error("chown failed");
        chmod(path.c_str(), mode);
    }
    Options as_user() const
    {
        Options o;
        o.as = user_;
        return o;
    }

    std::string name_;
    bool made_ = false;
    Credentials user_{};
    const Credentials root_{0, 0};
    TempDir dir_;
};

// Another user swaps the name between a regular file of theirs and a
// symbolic link to a root-only file while root writes -o onto it in a
// sticky world-writable directory: the root-only file never changes.
TEST_F(CommandOutputUsers, RaceWithAnotherUserSwappingTheName)
{
    const std::string secret = dir_.file("secret");
    make_file(secret, "secret\n", root_, 0600);
    const struct stat before = status_of(secret);
    const std::string shared = make_dir("shared", 01777);
    const std::string name = shared + "/out", other = shared + "/other";

    // The swapper ends with the test, however the test ends.
    struct child {
        pid_t pid;
        ~child()
        {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } swapper{fork()};
    ASSERT_GE(swapper.pid, 0);
    if (swapper.pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(user_.gid) != 0 || setuid(user_.uid) != 0 ||
            prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
            _exit(126);
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0 || write(fd, "mine\n", 5) != 5 || close(fd) != 0 || symlink(secret.c_str(), other.c_str()) != 0)
            _exit(126);
        // A rename of root's may have put a regular file where the link
        // was: the link is made again.
        for (unsigned i = 0;; ++i) {
            if (renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) != 0)
                symlink(secret.c_str(), other.c_str());
            struct stat a, b;
            if (i % 64 == 0 && lstat(name.c_str(), &a) == 0 && lstat(other.c_str(), &b) == 0 && !S_ISLNK(a.st_mode) &&
                !S_ISLNK(b.st_mode) && unlink(other.c_str()) == 0)
                symlink(secret.c_str(), other.c_str());
        }
    }
    int replaced = 0, refused = 0;
    for (int i = 0; i < 300; ++i) {
        const Result r = run(with(FWD, {"-o", name}));
        ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << ": " << r.err;
        if (r.status == 0) {
            ++replaced;
        } else {
            ++refused;
            EXPECT_NE(r.err.find("refusing to follow the symbolic link"), std::string::npos) << r.err;
        }
        const struct stat now = status_of(secret);
        ASSERT_EQ(read_file(secret), "secret\n") << "run " << i;
        ASSERT_EQ(now.st_ino, before.st_ino) << "run " << i;
        ASSERT_EQ(now.st_uid, 0u) << "run " << i;
        ASSERT_EQ(now.st_mode & 07777, 0600u) << "run " << i;
    }
    kill(swapper.pid, SIGKILL);
    waitpid(swapper.pid, nullptr, 0);
    swapper.pid = -1;
    EXPECT_TRUE(temporaries(shared).empty());
    // Both ways are taken (the name is a link about half of the time).
    EXPECT_GT(replaced, 0);
    EXPECT_GT(refused, 0);
}

// Which symbolic links -o follows: the kernel's protected_symlinks rule,
// whatever the system's setting.
TEST_F(CommandOutputUsers, FollowsLinksAsTheKernelWould)
{
    struct Case {
        std::string what;
        mode_t dir_mode;
        bool dir_of_user; // the directory belongs to the test user, else to root
        bool link_of_user;
        bool followed;
    };
    const Case cases[] = {
        {"sticky world-writable, another user's link", 01777, false, true, false},
        {"sticky world-writable, the caller's link", 01777, false, false, true},
        {"sticky world-writable, the directory owner's link", 01777, true, true, true},
        {"world-writable, not sticky", 0777, false, true, true},
        {"sticky, not world-writable", 01775, false, true, true},
    };
    int n = 0;
    for (const Case &c : cases) {
        const std::string dir = make_dir("d" + std::to_string(n++), c.dir_mode, c.dir_of_user ? user_ : root_);
        const std::string target = dir_.file("target" + std::to_string(n));
        make_file(target, "old\n", root_, 0640);
        const std::string link = dir + "/link";
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        if (c.link_of_user) {
            ASSERT_EQ(lchown(link.c_str(), user_.uid, user_.gid), 0);
        }
        const Result r = run(with(FWD, {"-o", link}));
        EXPECT_TRUE(S_ISLNK(status_of(link).st_mode)) << c.what;
        EXPECT_TRUE(temporaries(dir).empty()) << c.what;
        EXPECT_TRUE(temporaries(dir_.str()).empty()) << c.what;
        if (c.followed) {
            EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
            EXPECT_EQ(read_file(target), converted(TEXT)) << c.what;
            EXPECT_EQ(status_of(target).st_mode & 07777, 0640u) << c.what;
        } else {
            EXPECT_EQ(r.status, 1) << c.what;
            EXPECT_NE(r.err.find("icvconv: cannot write output file '" + link +
                                 "': refusing to follow the symbolic link '" + link +
                                 "', which belongs to another user, in the sticky world-writable directory"),
                      std::string::npos)
                << c.what << ": " << r.err;
            EXPECT_EQ(read_file(target), "old\n") << c.what;
        }
    }
}

// The replaced file keeps its owner, group and mode bits; where the new
// file could not have them, the file is written in place.
TEST_F(CommandOutputUsers, KeepsOwnerGroupAndMode)
{
    struct Case {
        std::string what;
        bool by_user;       // the test user runs the command, else root
        bool file_of_user;  // the file's owner is the test user, else root
        bool group_of_user; // its group is the test user's, else root's
        mode_t mode;
        bool in_place;
    };
    const Case cases[] = {
        {"root, another user's shared file", false, true, true, 0664, false},
        {"root, setuid and setgid", false, true, true, 06755, false},
        {"root, its own setuid file", false, false, false, 04755, false},
        {"the owner, its own file", true, true, true, 0640, false},
        {"a group member, root's shared file", true, false, true, 0664, true},
        {"the owner, a group it is not in", true, true, false, 0664, true},
    };
    const std::string shared = make_dir("shared", 0777);
    for (const Case &c : cases) {
        const std::string file = shared + "/f";
        const Credentials owner{c.file_of_user ? user_.uid : 0, c.group_of_user ? user_.gid : 0};
        make_file(file, "old\n", owner, c.mode);
        const struct stat before = status_of(file);
        const Result r = run(with(FWD, {"-o", file}), TEXT, c.by_user ? as_user() : Options{});
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
        const struct stat after = status_of(file);
        EXPECT_EQ(read_file(file), converted(TEXT)) << c.what;
        EXPECT_EQ(after.st_uid, owner.uid) << c.what;
        EXPECT_EQ(after.st_gid, owner.gid) << c.what;
        EXPECT_EQ(after.st_mode & 07777, c.mode) << c.what;
        EXPECT_EQ(after.st_ino == before.st_ino, c.in_place) << c.what;
        EXPECT_TRUE(temporaries(shared).empty()) << c.what;
        std::filesystem::remove(file);
    }
}

// FILE is writable but its directory is not: the output waits in $TMPDIR
// (by default /tmp) and is copied into FILE at the end.
TEST_F(CommandOutputUsers, UnwritableDirectory)
{
    const std::string locked = make_dir("locked", 0755);
    const std::string tmp = make_dir("tmp", 0700, user_);
    const std::string file = locked + "/f-" + std::to_string(getpid());
    struct Case {
        std::string what;
        std::vector<std::string> args;
        std::string input;
        bool file_of_user;
        std::string tmpdir;
        int status;
        std::string err_part;
        bool replaced;
    };
    const std::string bad = "abc\xff\n";
    const Case cases[] = {
        {"good run", with(FWD, {"-o", file}), TEXT, true, tmp, 0, "", true},
        {"good run, TMPDIR unset", with(FWD, {"-o", file}), TEXT, true, "", 0, "", true},
        {"illegal input", with(FWD, {"-o", file}), bad, true, tmp, 1, "illegal input sequence", false},
        {"missing input", with(FWD, {"-o", file, dir_.file("none")}), TEXT, true, tmp, 1, "cannot open input file",
         false},
        {"FILE not writable", with(FWD, {"-o", file}), TEXT, false, tmp, 1,
         "cannot write output file '" + file + "': Permission denied", false},
        {"FILE missing", with(FWD, {"-o", locked + "/none"}), TEXT, true, tmp, 1,
         "cannot create a temporary file beside '" + locked + "/none': Permission denied", false},
        {"TMPDIR not writable", with(FWD, {"-o", file}), TEXT, true, locked, 1,
         "cannot create a temporary file in '" + locked + "'", false},
    };
    for (const Case &c : cases) {
        make_file(file, "old\n", c.file_of_user ? user_ : root_, 0644);
        const struct stat before = status_of(file);
        Options o = as_user();
        o.env["TMPDIR"] = c.tmpdir;
        const Result r = run(c.args, c.input, o);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
        if (c.err_part.empty()) {
            EXPECT_EQ(r.err, "") << c.what;
        } else {
            EXPECT_NE(r.err.find(c.err_part), std::string::npos) << c.what << ": " << r.err;
        }
        EXPECT_EQ(read_file(file), c.replaced ? converted(c.input) : "old\n") << c.what;
        const struct stat after = status_of(file);
        EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
        EXPECT_EQ(after.st_uid, before.st_uid) << c.what;
        EXPECT_EQ(after.st_mode, before.st_mode) << c.what;
        EXPECT_TRUE(temporaries(locked).empty()) << c.what;
        EXPECT_TRUE(temporaries(tmp).empty()) << c.what;
        EXPECT_TRUE(temporaries("/tmp", std::filesystem::path(file).filename()).empty()) << c.what;
        std::filesystem::remove(file);
    }
}

// A name that is the test's own, in a directory of its own.
class CommandOutput : public ::testing::Test {
protected:
    TempDir dir_;
};

// Other hard links see the new content: FILE is written in place, after
// the run succeeded.
TEST_F(CommandOutput, HardLinksAreWrittenInPlace)
{
    const std::string a = dir_.file("a"), b = dir_.file("b");
    write_file(a, "old\n");
    ASSERT_EQ(link(a.c_str(), b.c_str()), 0);
    const ino_t ino = status_of(a).st_ino;
    // A failed run leaves both as they were.
    Result r = run(with(FWD, {"-o", a}), "abc\xff\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(a), "old\n");
    EXPECT_TRUE(temporaries(dir_.str()).empty());
    r = run(with(FWD, {"-o", a}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(a), converted(TEXT));
    EXPECT_EQ(read_file(b), converted(TEXT));
    EXPECT_EQ(status_of(a).st_ino, ino);
    EXPECT_EQ(status_of(a).st_nlink, 2u);
    EXPECT_TRUE(temporaries(dir_.str()).empty());
}

// A dangling symbolic link: its target is made, as iconv(1) makes it.
TEST_F(CommandOutput, DanglingLinkCreatesItsTarget)
{
    std::filesystem::create_directory(dir_.file("sub"));
    const struct {
        std::string link;
        std::string to;     // as written in the link
        std::string target; // the file made
    } cases[] = {
        {"rel", "sub/new", dir_.file("sub/new")},
        {"abs", dir_.file("sub/abs"), dir_.file("sub/abs")},
        {"chain", "rel2", dir_.file("sub/chained")},
    };
    ASSERT_EQ(symlink("sub/chained", dir_.file("rel2").c_str()), 0);
    for (const auto &c : cases) {
        ASSERT_EQ(symlink(c.to.c_str(), dir_.file(c.link).c_str()), 0);
        const Result r = run(with(FWD, {"-o", dir_.file(c.link)}));
        ASSERT_EQ(r.status, 0) << c.link << ": " << r.err;
        EXPECT_TRUE(S_ISLNK(status_of(dir_.file(c.link)).st_mode)) << c.link;
        EXPECT_EQ(read_file(c.target), converted(TEXT)) << c.link;
        EXPECT_TRUE(temporaries(dir_.str()).empty()) << c.link;
        EXPECT_TRUE(temporaries(dir_.file("sub")).empty()) << c.link;
    }
    // A link into a missing directory fails and leaves the link alone.
    ASSERT_EQ(symlink("nodir/x", dir_.file("bad").c_str()), 0);
    const Result r = run(with(FWD, {"-o", dir_.file("bad")}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write output file '" + dir_.file("bad") + "'"), std::string::npos) << r.err;
    EXPECT_TRUE(S_ISLNK(status_of(dir_.file("bad")).st_mode));
}

// "-o -" is standard output, as for iconv(1); an empty name is refused.
TEST_F(CommandOutput, DashAndEmptyName)
{
    Options in_dir;
    in_dir.cwd = dir_.str();
    for (const std::vector<std::string> &o : {std::vector<std::string>{"-o", "-"}, {"--output=-"}}) {
        const Result r = run(with(FWD, o), TEXT, in_dir);
        EXPECT_EQ(r.status, 0) << o[0] << ": " << r.err;
        EXPECT_EQ(r.out, converted(TEXT)) << o[0];
        EXPECT_FALSE(std::filesystem::exists(dir_.file("-"))) << o[0];
    }
    for (const std::vector<std::string> &o : {std::vector<std::string>{"-o", ""}, {"--output="}}) {
        const Result r = run(with(FWD, o), TEXT, in_dir);
        EXPECT_EQ(r.status, 64) << o[0];
        EXPECT_EQ(r.out, "") << o[0];
        EXPECT_NE(r.err.find("icvconv: the output file name is empty"), std::string::npos) << o[0] << ": " << r.err;
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

// A run interrupted by a signal: the temporary file goes, FILE stays as
// it was, and the command ends by that signal.  The input is a FIFO the
// test keeps open, so the run is surely in progress when the signal comes;
// --verbose tells that the temporary file is there.
struct Interrupted {
    int wstatus = 0;
    bool temp_seen = false;
};

Interrupted interrupt(int sig, const std::vector<std::string> &args, const std::string &fifo, const Options &given,
                      const std::string &temp_dir, const std::string &out_path)
{
    Options o = given;
    o.stdin_path = "/dev/null";
    const Started s = start(with(args, {"--verbose", fifo}), o, out_path);
    // Read and write: no waiting for the command to open it, and no end
    // of input while the test holds it.
    const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    Interrupted r;
    if (writer >= 0 && write(writer, TEXT.data(), TEXT.size()) == static_cast<ssize_t>(TEXT.size())) {
        // The route line comes after the output file was opened.
        std::string err;
        char c;
        while (err.find('\n') == std::string::npos && read(s.err, &c, 1) == 1)
            err += c;
        r.temp_seen = !temporaries(temp_dir).empty();
    }
    kill(s.pid, sig);
    waitpid(s.pid, &r.wstatus, 0);
    if (writer >= 0)
        close(writer);
    close(s.err);
    return r;
}

TEST_F(CommandOutput, SignalsRemoveTheTemporaryFile)
{
    const std::string fifo = dir_.file("fifo"), file = dir_.file("out");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    for (int sig : ENDING_SIGNALS) {
        write_file(file, "keep");
        const Interrupted r = interrupt(sig, with(FWD, {"-o", file}), fifo, {}, dir_.str(), dir_.file("stdout"));
        EXPECT_TRUE(r.temp_seen) << strsignal(sig);
        EXPECT_TRUE(WIFSIGNALED(r.wstatus) && WTERMSIG(r.wstatus) == sig) << strsignal(sig) << ": " << r.wstatus;
        EXPECT_EQ(read_file(file), "keep") << strsignal(sig);
        EXPECT_TRUE(temporaries(dir_.str()).empty()) << strsignal(sig);
    }
}

// The same for the temporary file in $TMPDIR, beside a hard-linked FILE
// and for a FILE whose directory the test user cannot write.
TEST_F(CommandOutputUsers, SignalsRemoveEveryTemporaryFile)
{
    const std::string locked = make_dir("locked", 0755);
    const std::string tmp = make_dir("tmp", 0700, user_);
    const std::string fifo = dir_.file("fifo"), file = locked + "/out";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    chmod(fifo.c_str(), 0666);
    const std::string stdout_path = tmp + "/stdout";
    for (int sig : ENDING_SIGNALS) {
        make_file(file, "keep", user_, 0644);
        Options o = as_user();
        o.env["TMPDIR"] = tmp;
        const Interrupted r = interrupt(sig, with(FWD, {"-o", file}), fifo, o, tmp, stdout_path);
        EXPECT_TRUE(r.temp_seen) << strsignal(sig);
        EXPECT_TRUE(WIFSIGNALED(r.wstatus) && WTERMSIG(r.wstatus) == sig) << strsignal(sig) << ": " << r.wstatus;
        EXPECT_EQ(read_file(file), "keep") << strsignal(sig);
        EXPECT_TRUE(temporaries(tmp).empty()) << strsignal(sig);
        EXPECT_TRUE(temporaries(locked).empty()) << strsignal(sig);

        const std::string linked = dir_.file("linked"), other = dir_.file("other");
        write_file(linked, "keep");
        ASSERT_EQ(link(linked.c_str(), other.c_str()), 0);
        const Interrupted h = interrupt(sig, with(FWD, {"-o", linked}), fifo, {}, dir_.str(), dir_.file("stdout"));
        EXPECT_TRUE(h.temp_seen) << strsignal(sig);
        EXPECT_TRUE(WIFSIGNALED(h.wstatus) && WTERMSIG(h.wstatus) == sig) << strsignal(sig);
        EXPECT_EQ(read_file(other), "keep") << strsignal(sig);
        EXPECT_TRUE(temporaries(dir_.str()).empty()) << strsignal(sig);
        std::filesystem::remove(linked);
        std::filesystem::remove(other);
    }
}

} // namespace
