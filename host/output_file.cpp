// SPDX-License-Identifier: MIT
#include "output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace icvconv {

namespace {

[[noreturn]] void fail(const std::string &what, int e) { throw output_error(what + ": " + strerror(e)); }

// "/out.txt" gives "/", "a/out.txt" gives "a", and "out.txt" gives ".".
std::string directory_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return base.empty() ? "." : base;
}

mode_t current_umask()
{
    // The mask can be read only by setting it, so the second call puts it back.
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

bool same_object(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A descriptor closed at the end of its scope unless released.
struct unique_fd {
    int fd = -1;
    explicit unique_fd(int f = -1) : fd(f) {}
    unique_fd(unique_fd &&o) noexcept : fd(o.release()) {}
    unique_fd &operator=(unique_fd &&) = delete;
    ~unique_fd()
    {
        if (fd >= 0)
            close(fd);
    }
    int release()
    {
        const int f = fd;
        fd = -1;
        return f;
    }
};

// ------------------------------------------------------------- signals

// The signals that end a run early; the temporary file goes with it.
constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
constexpr size_t N_ENDING = sizeof ENDING_SIGNALS / sizeof ENDING_SIGNALS[0];

// The temporary file that a signal removes, prepared before it exists.
// One output file at a time has one.
struct pending_temp {
    volatile sig_atomic_t armed;
    int dir_fd;
    char name[NAME_MAX + 1];
};
pending_temp g_pending;
struct sigaction g_previous[N_ENDING];

extern "C" void remove_temp_and_end(int sig)
{
    if (g_pending.armed)
        unlinkat(g_pending.dir_fd, g_pending.name, 0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, nullptr);
    // Delivered when the handler returns, with the default action.
    raise(sig);
}

// The ending signals wait while the temporary file is created, named,
// renamed or removed.
class signals_held {
public:
    signals_held()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : ENDING_SIGNALS)
            sigaddset(&set, sig);
        sigprocmask(SIG_BLOCK, &set, &old_);
    }
    signals_held(const signals_held &) = delete;
    signals_held &operator=(const signals_held &) = delete;
    ~signals_held() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

private:
    sigset_t old_;
};

// Under signals_held: a signal now removes `name` in `dir_fd`.  A signal
// the caller ignores stays ignored.
void arm(int dir_fd, const std::string &name)
{
    g_pending.dir_fd = dir_fd;
    memcpy(g_pending.name, name.c_str(), name.size() + 1);
    g_pending.armed = 1;
    struct sigaction act {};
    act.sa_handler = remove_temp_and_end;
    sigemptyset(&act.sa_mask);
    for (size_t i = 0; i < N_ENDING; ++i) {
        sigaction(ENDING_SIGNALS[i], nullptr, &g_previous[i]);
        if (g_previous[i].sa_handler != SIG_IGN)
            sigaction(ENDING_SIGNALS[i], &act, nullptr);
    }
}

// Under signals_held: the temporary file is gone or renamed.
void disarm()
{
    if (!g_pending.armed)
        return;
    for (size_t i = 0; i < N_ENDING; ++i)
        sigaction(ENDING_SIGNALS[i], &g_previous[i], nullptr);
    g_pending.armed = 0;
}

// ------------------------------------------------------------- lookup

constexpr int MAX_LINKS = 40;
constexpr long PROC_SUPER_MAGIC_ = 0x9fa0;

// Where a name leads, looked up once: its directory, the name there and,
// when something has that name, the object's descriptor and status.
struct found {
    unique_fd dir;
    std::string dir_path;
    std::string base;
    unique_fd obj; // O_PATH, not following a final link
    struct stat sb {};
    bool exists() const { return obj.fd >= 0; }
};

int open_directory(const std::string &dir)
{
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 || errno != EACCES)
        return fd;
    // Not readable: enough to create and rename in, not to sync.
    return open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

found look_up_name(const std::string &path, const std::string &given)
{
    found f;
    f.dir_path = directory_of(path);
    f.base = base_of(path);
    f.dir.fd = open_directory(f.dir_path);
    if (f.dir.fd < 0)
        fail("cannot write output file '" + given + "'", errno);
    f.obj.fd = openat(f.dir.fd, f.base.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (f.obj.fd < 0 && errno != ENOENT)
        fail("cannot write output file '" + given + "'", errno);
    if (f.obj.fd >= 0 && fstat(f.obj.fd, &f.sb) != 0)
        fail("cannot write output file '" + given + "'", errno);
    return f;
}

// As the kernel's protected_symlinks: in a sticky world-writable
// directory, only links of the caller or of the directory's owner.
void check_link_may_be_followed(const found &f, const std::string &given)
{
    struct stat dir;
    if (fstat(f.dir.fd, &dir) != 0)
        fail("cannot write output file '" + given + "'", errno);
    const bool shared = (dir.st_mode & S_ISVTX) && (dir.st_mode & S_IWOTH);
    if (shared && f.sb.st_uid != geteuid() && f.sb.st_uid != dir.st_uid)
        throw output_error("cannot write output file '" + given + "': refusing to follow the symbolic link '" +
                           f.dir_path + "/" + f.base +
                           "', which belongs to another user, in the sticky world-writable directory '" + f.dir_path +
                           "'");
}

bool in_proc(int dir_fd)
{
    struct statfs fs;
    return fstatfs(dir_fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC_;
}

std::string link_target(const found &f, const std::string &given)
{
    char buf[PATH_MAX];
    const ssize_t n = readlinkat(f.obj.fd, "", buf, sizeof buf);
    if (n < 0 || static_cast<size_t>(n) == sizeof buf)
        fail("cannot write output file '" + given + "'", n < 0 ? errno : ENAMETOOLONG);
    const std::string to(buf, static_cast<size_t>(n));
    return to[0] == '/' ? to : f.dir_path + "/" + to;
}

// Follows symbolic links one at a time to the object they name, which
// may not exist.  A link of /proc (/dev/stdout) is left to the caller.
found look_up(const std::string &given, bool &magic)
{
    std::string at = given;
    for (int hops = 0;; ++hops) {
        found f = look_up_name(at, given);
        if (!f.exists() || !S_ISLNK(f.sb.st_mode))
            return f;
        if (hops == MAX_LINKS)
            fail("cannot write output file '" + given + "'", ELOOP);
        check_link_may_be_followed(f, given);
        magic = in_proc(f.dir.fd);
        if (magic)
            return f;
        at = link_target(f, given);
    }
}

// ------------------------------------------------------------- temporary files

// A new file ".BASE.icvconv-XXXXXX" in dir_fd, registered for removal
// by a signal; -1 with errno when it cannot be made.
int make_temp(int dir_fd, const std::string &base, std::string &name)
{
    static const char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static unsigned counter = 0;
    std::string prefix(1, '.');
    prefix.append(base, 0, NAME_MAX - 32).append(".icvconv-");
    signals_held held;
    if (g_pending.armed)
        throw output_error("a second output file is open"); // one at a time, by design
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char r[6];
        if (getrandom(r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r))
            for (size_t i = 0; i < sizeof r; ++i)
                r[i] = static_cast<unsigned char>((static_cast<unsigned>(getpid()) >> i) + counter++ * 7919u);
        name = prefix;
        for (unsigned char c : r)
            name += LETTERS[c % (sizeof LETTERS - 1)];
        const int fd = openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            arm(dir_fd, name);
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

// Gives the new file the owner and group of the one it replaces.
bool keep_owner(int fd, const struct stat &of)
{
    struct stat sb;
    if (fstat(fd, &sb) != 0)
        return false;
    return (sb.st_uid == of.st_uid && sb.st_gid == of.st_gid) || fchown(fd, of.st_uid, of.st_gid) == 0;
}

} // namespace

// ------------------------------------------------------------- output_file

output_file::output_file(const std::string &path) : name_(path.empty() ? "standard output" : path)
{
    if (path.empty()) {
        fd_ = STDOUT_FILENO;
        return;
    }
    try {
        open_path(path);
    } catch (const output_error &) {
        abort();
        throw;
    }
}

void output_file::open_path(const std::string &path)
{
    bool magic = false;
    found f = look_up(path, magic);
    dir_fd_ = f.dir.release();
    base_ = f.base;
    if (magic) {
        // Standard output or another descriptor of the process, by name.
        open_straight(0);
        return;
    }
    if (f.exists() && S_ISDIR(f.sb.st_mode))
        throw output_error("cannot write output file '" + path + "': it is a directory");
    if (!f.exists()) {
        create_new();
        return;
    }
    if (S_ISREG(f.sb.st_mode)) {
        replace_regular(f.sb);
        return;
    }
    // A device, pipe or socket takes the output as it comes; it must be
    // the object looked up.
    open_straight(O_NOFOLLOW);
    struct stat now;
    if (fstat(fd_, &now) != 0 || !same_object(now, f.sb))
        throw output_error("cannot open output file '" + path + "': it changed while being opened");
}

output_file::~output_file() { abort(); }

void output_file::open_straight(int follow)
{
    fd_ = openat(dir_fd_, base_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | follow);
    if (fd_ < 0)
        fail("cannot open output file '" + name_ + "'", errno);
    own_fd_ = true;
}

void output_file::create_new()
{
    fd_ = make_temp(dir_fd_, base_, temp_.name);
    if (fd_ < 0)
        fail("cannot create a temporary file beside '" + name_ + "'", errno);
    own_fd_ = true;
    temp_.dir_fd = dir_fd_;
    mode_ = 0666 & ~current_umask();
    way_ = way::rename;
}

// Beside the file when its directory takes new files and the new one can
// have the file's owner and group; else written in place at the end.
void output_file::replace_regular(const struct stat &sb)
{
    mode_ = sb.st_mode & 07777;
    fd_ = make_temp(dir_fd_, base_, temp_.name);
    if (fd_ < 0) {
        if (errno != EACCES && errno != EPERM && errno != EROFS)
            fail("cannot create a temporary file beside '" + name_ + "'", errno);
        write_in_place(sb);
        return;
    }
    own_fd_ = true;
    temp_.dir_fd = dir_fd_;
    if (sb.st_nlink > 1 || !keep_owner(fd_, sb)) {
        write_in_place(sb);
        return;
    }
    way_ = way::rename;
}

// The file itself, opened now so that it is the object looked up; the
// output waits in a temporary file, in $TMPDIR when there is none beside.
void output_file::write_in_place(const struct stat &sb)
{
    file_fd_ = openat(dir_fd_, base_.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    struct stat now;
    if (file_fd_ < 0 || fstat(file_fd_, &now) != 0)
        fail("cannot write output file '" + name_ + "'", errno);
    if (!same_object(now, sb))
        throw output_error("cannot write output file '" + name_ + "': it changed while being opened");
    way_ = way::in_place;
    if (own_fd_)
        return;
    const char *env = getenv("TMPDIR");
    const std::string dir = env != nullptr && env[0] != '\0' ? env : "/tmp";
    temp_.dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (temp_.dir_fd < 0)
        fail("cannot create a temporary file in '" + dir + "' for '" + name_ + "'", errno);
    temp_.own_dir = true;
    fd_ = make_temp(temp_.dir_fd, base_, temp_.name);
    if (fd_ < 0)
        fail("cannot create a temporary file in '" + dir + "' for '" + name_ + "'", errno);
    own_fd_ = true;
}

void output_file::write_all(const char *data, size_t len)
{
    while (len > 0) {
        const ssize_t n = write(fd_, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail("write error on " + name_, errno);
        // write() may take fewer bytes than asked; the loop goes on with the rest.
        data += n;
        len -= static_cast<size_t>(n);
    }
}

void output_file::commit()
{
    try {
        switch (way_) {
        case way::straight:
            if (own_fd_) {
                own_fd_ = false;
                if (close(fd_) != 0)
                    fail("write error on " + name_, errno);
            }
            break;
        case way::rename:
            commit_rename();
            break;
        case way::in_place:
            commit_in_place();
            break;
        }
    } catch (const output_error &) {
        abort();
        throw;
    }
    abort(); // what is left: descriptors
}

// The mode last: writing clears the setuid and setgid bits, and chown
// (done when the temporary file was made) clears them too.
void output_file::commit_rename()
{
    if (fchmod(fd_, mode_) != 0)
        fail("cannot set the permissions of the temporary file for '" + name_ + "'", errno);
    if (fsync(fd_) != 0)
        fail("write error on " + name_, errno);
    own_fd_ = false;
    if (close(fd_) != 0)
        fail("write error on " + name_, errno);
    {
        signals_held held;
        if (renameat(temp_.dir_fd, temp_.name.c_str(), dir_fd_, base_.c_str()) != 0)
            fail("cannot replace '" + name_ + "'", errno);
        disarm();
        temp_.name.clear();
    }
    if (fsync(dir_fd_) != 0 && errno != EBADF && errno != EINVAL)
        fail("cannot sync the directory of '" + name_ + "'", errno);
}

// Not atomic: FILE is truncated and then takes the whole output.
void output_file::commit_in_place()
{
    struct stat before;
    if (fstat(file_fd_, &before) != 0 || lseek(fd_, 0, SEEK_SET) != 0)
        fail("write error on " + name_, errno);
    if (ftruncate(file_fd_, 0) != 0)
        fail("cannot write output file '" + name_ + "'", errno);
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail("cannot read the temporary file for '" + name_ + "'", errno);
        if (n == 0)
            break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(file_fd_, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                fail("write error on " + name_ + ", which is now incomplete", errno);
            done += w;
        }
    }
    if (fsync(file_fd_) != 0)
        fail("write error on " + name_, errno);
    // A writer without the right to keep them has cleared setuid and
    // setgid; the file's owner may set them again.
    struct stat after;
    if (fstat(file_fd_, &after) == 0 && (after.st_mode & 07777) != (before.st_mode & 07777))
        (void)fchmod(file_fd_, before.st_mode & 07777);
    if (close(file_fd_) != 0) {
        file_fd_ = -1;
        fail("write error on " + name_, errno);
    }
    file_fd_ = -1;
}

void output_file::abort()
{
    close_fd();
    remove_temp();
    if (file_fd_ >= 0)
        close(file_fd_);
    file_fd_ = -1;
    close_dir();
}

void output_file::close_fd()
{
    if (own_fd_)
        close(fd_);
    own_fd_ = false;
    fd_ = -1;
}

void output_file::remove_temp()
{
    if (!temp_.name.empty()) {
        signals_held held;
        unlinkat(temp_.dir_fd, temp_.name.c_str(), 0);
        disarm();
        temp_.name.clear();
    }
    if (temp_.own_dir)
        close(temp_.dir_fd);
    temp_ = temp{};
}

void output_file::close_dir()
{
    if (dir_fd_ >= 0)
        close(dir_fd_);
    dir_fd_ = -1;
}

} // namespace icvconv
