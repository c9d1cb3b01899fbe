#include "output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace icvconv {

namespace {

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
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

mode_t current_umask()
{
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

[[noreturn]] void fail(const std::string &what, int e) { throw output_error(what + ": " + strerror(e)); }

} // namespace

output_file::output_file(const std::string &path) : name_(path.empty() ? "standard output" : path)
{
    if (path.empty()) {
        fd_ = STDOUT_FILENO;
        return;
    }
    struct stat sb;
    const bool exists = stat(path.c_str(), &sb) == 0;
    if (!exists && errno != ENOENT)
        fail("cannot write output file '" + path + "'", errno);
    if (exists && S_ISDIR(sb.st_mode))
        throw output_error("cannot write output file '" + path + "': it is a directory");
    if (exists && !S_ISREG(sb.st_mode)) {
        // A device, pipe or socket takes the output as it comes.
        fd_ = open(path.c_str(), O_WRONLY);
        if (fd_ < 0)
            fail("cannot open output file '" + path + "'", errno);
        own_fd_ = true;
        return;
    }
    // A symbolic link stays a link: the file it names is replaced.
    target_ = path;
    if (exists) {
        char resolved[PATH_MAX];
        if (realpath(path.c_str(), resolved) != nullptr)
            target_ = resolved;
    }
    std::string pattern = directory_of(target_) + "/." + base_of(target_) + ".icvconv-XXXXXX";
    fd_ = mkstemp(pattern.data());
    if (fd_ < 0)
        fail("cannot create a temporary file beside '" + path + "'", errno);
    own_fd_ = true;
    temp_ = std::move(pattern); // allocates nothing: the file is always removed
    const mode_t mode = exists ? (sb.st_mode & 07777) : (0666 & ~current_umask());
    if (fchmod(fd_, mode) != 0) {
        const int e = errno;
        abort();
        fail("cannot set the permissions of the temporary file for '" + path + "'", e);
    }
    // Root replaces a file of someone else's: the owner stays theirs.
    if (exists && geteuid() == 0 && fchown(fd_, sb.st_uid, sb.st_gid) != 0) {
        const int e = errno;
        abort();
        fail("cannot keep the owner of '" + path + "'", e);
    }
}

output_file::~output_file() { abort(); }

void output_file::write_all(const char *data, size_t len)
{
    while (len > 0) {
        const ssize_t n = write(fd_, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail("write error on " + name_, errno);
        data += n;
        len -= static_cast<size_t>(n);
    }
}

void output_file::commit()
{
    if (own_fd_) {
        own_fd_ = false;
        const int fd = fd_;
        fd_ = -1;
        if ((!temp_.empty() && fsync(fd) != 0) || close(fd) != 0) {
            const int e = errno;
            abort();
            fail("write error on " + name_, e);
        }
    }
    if (temp_.empty())
        return;
    if (rename(temp_.c_str(), target_.c_str()) != 0) {
        const int e = errno;
        abort();
        fail("cannot replace '" + name_ + "'", e);
    }
    temp_.clear();
}

void output_file::abort()
{
    if (own_fd_) {
        close(fd_);
        own_fd_ = false;
        fd_ = -1;
    }
    if (!temp_.empty()) {
        unlink(temp_.c_str());
        temp_.clear();
    }
}

} // namespace icvconv
