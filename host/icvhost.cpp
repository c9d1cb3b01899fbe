// SPDX-License-Identifier: MIT
// The host layer: finds a conversion module by its pair of canonical names,
// checks its interface version and entry points, and forwards calls to it.
#include <icvhost/icvhost.h>

#include "text_rules.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

using open_attr_fn = void *(*)(int, void *);
using iconv_fn = size_t (*)(void *, char **, size_t *, char **, size_t *);
using close_fn = void (*)(void *);
using ctl_fn = int (*)(void *, int, void *);

// The open entry point reports failure with this all-ones pointer, as iconv_open(3) does, so
// icvhost_open compares against it and does not treat a null descriptor as an error.
const auto ICV_FAILED = reinterpret_cast<void *>(-1);
const size_t CONVERT_FAILED = static_cast<size_t>(-1);

} // namespace

// A loaded module and one descriptor opened by it.
struct icvhost {
    void *lib;
    bool own_ref; // the handle holds a reference to lib of its own
    // Opaque to the host: it is what open_attr returned, and it goes back to the module as the
    // first argument of every later call.
    void *cd;
    open_attr_fn open_attr;
    iconv_fn iconv;
    close_fn close;
    ctl_fn ctl;
};

namespace {

struct alias {
    const char *name;
    const char *canonical;
};

const char *const ISO2022KR = ISO2022KR_NAME;
const char *const UCS4LE = UCS4LE_NAME;
const char *const UTF8 = UTF8_NAME;

const alias ALIASES[] = {
    {"ISO2022-KR", ISO2022KR},
    {"ISO-2022-KR", ISO2022KR},
    {"ISO2022KR", ISO2022KR},
    {"ISO_2022_KR", ISO2022KR},
    {"csISO2022KR", ISO2022KR},
    {"UCS-4LE", UCS4LE},
    {"UCS4LE", UCS4LE},
    {"UCS-4-LE", UCS4LE},
    {"UTF-8", UTF8},
    {"UTF8", UTF8},
};

// The listing checks file names against this table, while opening goes through ALIASES. A new
// encoding needs an entry in both, or its modules could be opened but would not be listed.
const char *const CANONICAL_NAMES[] = {ISO2022KR, UCS4LE, UTF8};

const char MODULE_SUFFIX[] = ".so";
// No canonical name contains this character, so the first one in a file name separates source from
// target without ambiguity.
const char PAIR_SEPARATOR = '%';

void fail(icvhost_error *err, icvhost_status status, int sys_errno, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

void fail(icvhost_error *err, icvhost_status status, int sys_errno, const char *fmt, ...)
{
    // Callers may pass no error record. icvhost_list relies on this when it tests single files
    // whose refusal is not to be reported.
    if (err == nullptr)
        return;
    err->status = status;
    err->sys_errno = sys_errno;
    va_list ap;
    va_start(ap, fmt);
    // A message that does not fit, for instance because of a long path, is cut but still ends in a
    // null byte.
    vsnprintf(err->message, sizeof err->message, fmt, ap);
    va_end(ap);
}

void succeed(icvhost_error *err)
{
    if (err == nullptr)
        return;
    // Clears what an earlier failure left, so one record can be reused across calls.
    err->status = ICVHOST_OK;
    err->sys_errno = 0;
    err->message[0] = '\0';
}

// Others than the owner (and root, who can write anything) may write.
bool writable_by_others(const struct stat &sb) { return (sb.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// Loading runs a module's constructors before anything else can be checked,
// so all that leads to a module belongs to root or to this process's user.
bool trusted_owner(const struct stat &sb) { return sb.st_uid == 0 || sb.st_uid == geteuid(); }

constexpr int MAX_LINKS = 40;

// The directories from / down to the one reached so far, each open with
// O_PATH, and its path as messages name it.
class dir_chain {
public:
    dir_chain() = default;
    dir_chain(const dir_chain &) = delete;
    dir_chain &operator=(const dir_chain &) = delete;
    ~dir_chain()
    {
        while (!dirs_.empty())
            pop();
    }

    bool empty() const { return dirs_.empty(); }
    int fd() const { return dirs_.back().fd; }
    const struct stat &stat() const { return dirs_.back().sb; }
    const std::string &path() const { return path_; }
    std::string child(const std::string &name) const { return path_ == "/" ? "/" + name : path_ + "/" + name; }

    void push(int fd, const struct stat &sb, const std::string &name)
    {
        dirs_.reserve(dirs_.size() + 1);
        path_ = name == "/" ? name : child(name);
        dirs_.push_back({fd, sb});
    }
    void pop()
    {
        close(dirs_.back().fd);
        dirs_.pop_back();
        const size_t slash = path_.rfind('/');
        path_.resize(slash == 0 ? 1 : slash);
    }
    // Back to / alone.
    void to_root()
    {
        while (dirs_.size() > 1)
            pop();
    }
    // The directory reached, for the caller to close.
    int release()
    {
        const int fd = dirs_.back().fd;
        dirs_.pop_back();
        return fd;
    }

private:
    struct entry {
        int fd;
        struct stat sb;
    };
    std::vector<entry> dirs_;
    std::string path_;
};

// The next component of `rest`, removed from it; empty at the end.
std::string next_component(std::string &rest)
{
    for (;;) {
        const size_t start = rest.find_first_not_of('/');
        if (start == std::string::npos) {
            rest.clear();
            return std::string();
        }
        const size_t end = rest.find('/', start);
        std::string name = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
        rest.erase(0, end == std::string::npos ? rest.size() : end);
        if (name != ".")
            return name;
    }
}

// Opens one entry of the directory the chain has reached, without following
// a link; the entry must belong to root or this user, and the directory must
// let no one else replace it: not writable by others, or sticky (as /tmp),
// where only the entry's owner can.  -1 with *err filled otherwise.
int open_entry(const dir_chain &chain, const std::string &name, const char *dir, struct stat &sb, icvhost_error *err)
{
    const std::string path = chain.child(name);
    const int fd = openat(chain.fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &sb) != 0) {
        const int e = errno;
        if (fd >= 0)
            close(fd);
        fail(err, ICVHOST_NO_DIR, e, "cannot read module directory %s: %s: %s", dir, path.c_str(), strerror(e));
        return -1;
    }
    const bool replaceable = writable_by_others(chain.stat()) && (chain.stat().st_mode & S_ISVTX) == 0;
    if (replaceable || !trusted_owner(sb)) {
        fail(err, ICVHOST_UNSAFE_MODULE, 0, "refusing the module directory %s: %s is %s", dir,
             replaceable ? chain.path().c_str() : path.c_str(),
             replaceable ? "writable by others than its owner" : "owned by another user");
        close(fd);
        return -1;
    }
    return fd;
}

// Follows the link open as `fd`: its target goes before `rest`, and an
// absolute one starts again from /.
bool follow_link(int fd, dir_chain &chain, std::string &rest, const char *dir, icvhost_error *err)
{
    char target[4096];
    const ssize_t n = readlinkat(fd, "", target, sizeof target);
    const int e = errno;
    close(fd);
    if (n < 0 || static_cast<size_t>(n) >= sizeof target) {
        fail(err, ICVHOST_NO_DIR, n < 0 ? e : ENAMETOOLONG, "cannot read module directory %s: %s", dir,
             strerror(n < 0 ? e : ENAMETOOLONG));
        return false;
    }
    rest.insert(0, std::string(target, static_cast<size_t>(n)) + "/");
    if (target[0] == '/')
        chain.to_root();
    return true;
}

// Opens the module directory with O_PATH, resolving it one component at a
// time from /, each checked before the next is looked up; the directory
// itself must let no one else write.  -1 with *err filled otherwise.
int open_module_dir(const char *dir, icvhost_error *err)
{
    dir_chain chain;
    struct stat sb;
    const int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0 || fstat(root, &sb) != 0) {
        const int e = errno;
        if (root >= 0)
            close(root);
        fail(err, ICVHOST_NO_DIR, e, "cannot read module directory %s: /: %s", dir, strerror(e));
        return -1;
    }
    chain.push(root, sb, "/");
    if (!trusted_owner(sb)) {
        fail(err, ICVHOST_UNSAFE_MODULE, 0, "refusing the module directory %s: / is owned by another user", dir);
        return -1;
    }
    std::string rest = dir;
    int links = 0;
    for (std::string name = next_component(rest); !name.empty(); name = next_component(rest)) {
        if (name == "..") {
            // The chain holds the real parents: links are resolved as met.
            if (chain.path() != "/")
                chain.pop();
            continue;
        }
        const int fd = open_entry(chain, name, dir, sb, err);
        if (fd < 0)
            return -1;
        if (S_ISLNK(sb.st_mode)) {
            if (++links > MAX_LINKS) {
                close(fd);
                fail(err, ICVHOST_NO_DIR, ELOOP, "cannot read module directory %s: %s", dir, strerror(ELOOP));
                return -1;
            }
            if (!follow_link(fd, chain, rest, dir, err))
                return -1;
            continue;
        }
        if (!S_ISDIR(sb.st_mode)) {
            fail(err, ICVHOST_NO_DIR, ENOTDIR, "cannot read module directory %s: %s: %s", dir,
                 chain.child(name).c_str(), strerror(ENOTDIR));
            close(fd);
            return -1;
        }
        chain.push(fd, sb, name);
    }
    // Sticky or not: no one else adds files here.
    if (writable_by_others(chain.stat())) {
        fail(err, ICVHOST_UNSAFE_MODULE, 0, "refusing the module directory %s: %s is writable by others than its owner",
             dir, chain.path().c_str());
        return -1;
    }
    return chain.release();
}

// Opens a module file in the directory `dir_fd` without following a link,
// and checks the open file: a regular file of root or this user that no one
// else may write.  -1 with *err filled otherwise; `missing` describes the
// module when there is no such file.
int open_module_file(int dir_fd, const char *file, const char *path, const char *missing, icvhost_error *err)
{
    const int fd = openat(dir_fd, file, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int e = errno;
        if (e == ELOOP)
            fail(err, ICVHOST_UNSAFE_MODULE, 0, "refusing conversion module %s: a symbolic link", path);
        else
            fail(err, ICVHOST_NO_MODULE, e, "no conversion module %s: %s: %s", missing, path, strerror(e));
        return -1;
    }
    struct stat sb;
    const char *why = nullptr;
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode))
        why = "not a regular file";
    else if (!trusted_owner(sb))
        why = "owned by another user";
    else if (writable_by_others(sb))
        why = "writable by others than its owner";
    if (why != nullptr) {
        fail(err, ICVHOST_UNSAFE_MODULE, 0, "refusing conversion module %s: %s", path, why);
        close(fd);
        return -1;
    }
    return fd;
}

enum class mapping { this_file, other_file, unknown };

// Whether the file mapped at `addr` is the open file `fd`, by the device
// and inode that /proc/self/maps gives for the mapping.
mapping mapped_from(const void *addr, int fd)
{
    struct stat sb;
    FILE *maps = fopen("/proc/self/maps", "re");
    if (maps == nullptr || fstat(fd, &sb) != 0) {
        if (maps != nullptr)
            fclose(maps);
        return mapping::unknown;
    }
    const auto a = reinterpret_cast<uintptr_t>(addr);
    mapping found = mapping::unknown;
    bool line_start = true;
    char line[512];
    while (found == mapping::unknown && fgets(line, sizeof line, maps) != nullptr) {
        const bool at_start = line_start;
        line_start = strchr(line, '\n') != nullptr;
        unsigned long begin, end, offset, inode;
        unsigned major, minor;
        char perms[5];
        if (at_start &&
            sscanf(line, "%lx-%lx %4s %lx %x:%x %lu", &begin, &end, perms, &offset, &major, &minor, &inode) == 7 &&
            a >= begin && a < end)
            found = makedev(major, minor) == sb.st_dev && inode == sb.st_ino ? mapping::this_file : mapping::other_file;
    }
    fclose(maps);
    return found;
}

// Modules stay loaded once loaded (RTLD_NODELETE).  A mapped file keeps
// its inode, so the device and inode of an open module file name the object
// loaded from it for the life of the process: a later open of the same file
// takes that object without the loader and without reading the maps.
class loaded_modules {
public:
    void *find(const struct stat &sb)
    {
        std::lock_guard<std::mutex> lock(m_);
        for (size_t i = 0; i < n_; ++i)
            if (e_[i].dev == sb.st_dev && e_[i].ino == sb.st_ino)
                return e_[i].lib;
        return nullptr;
    }
    // False when the list is full: the caller keeps the loader's reference
    // and drops it when done.
    bool add(const struct stat &sb, void *lib)
    {
        std::lock_guard<std::mutex> lock(m_);
        if (n_ == MAX)
            return false;
        e_[n_++] = {sb.st_dev, sb.st_ino, lib};
        return true;
    }

private:
    static constexpr size_t MAX = 32;
    struct entry {
        dev_t dev;
        ino_t ino;
        void *lib;
    };
    std::mutex m_;
    entry e_[MAX];
    size_t n_ = 0;
};

loaded_modules LOADED;

void release_module(const icvhost &h)
{
    if (h.own_ref)
        dlclose(h.lib);
}

// Loads exactly the open module file `fd` through /proc/self/fd.  The
// dynamic loader first looks the name up among the objects loaded, and a
// name stays with its object after the descriptor is closed and its number
// reused: an object found so that is not this file sends the load to
// another descriptor number.  NULL with *err filled on failure.
void *load_module_file(int fd, const char *path, bool &own_ref, icvhost_error *err)
{
    own_ref = false;
    struct stat sb;
    if (fstat(fd, &sb) == 0)
        if (void *lib = LOADED.find(sb))
            return lib;
    int dups[8];
    int ndups = 0;
    int cur = fd;
    void *lib = nullptr;
    for (;;) {
        char name[64];
        snprintf(name, sizeof name, "/proc/self/fd/%d", cur);
        lib = dlopen(name, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (lib == nullptr) {
            const char *e = dlerror();
            fail(err, ICVHOST_NO_MODULE, 0, "cannot load conversion module %s: %s", path, e ? e : "unknown error");
            break;
        }
        link_map *lm = nullptr;
        const mapping m = dlinfo(lib, RTLD_DI_LINKMAP, &lm) == 0 ? mapped_from(lm->l_ld, fd) : mapping::unknown;
        if (m == mapping::this_file) {
            own_ref = !LOADED.add(sb, lib);
            break;
        }
        dlclose(lib);
        lib = nullptr;
        if (m == mapping::unknown) {
            fail(err, ICVHOST_NO_MODULE, 0, "cannot load conversion module %s: cannot tell the loaded file", path);
            break;
        }
        const int next = ndups < 8 ? fcntl(cur, F_DUPFD_CLOEXEC, cur + 1) : -1;
        if (next < 0) {
            fail(err, ICVHOST_NO_MODULE, 0, "cannot load conversion module %s: the loaded object is another file",
                 path);
            break;
        }
        dups[ndups++] = cur = next;
    }
    for (int i = 0; i < ndups; ++i)
        close(dups[i]);
    return lib;
}

// The module file `file` of the module directory, open after every check;
// -1 with *err filled otherwise.
int open_checked_module(const char *dir, const char *file, const char *path, const char *missing,
                        icvhost_error *err) noexcept
{
    try {
        icvhost_error dir_err;
        const int dir_fd = open_module_dir(dir, &dir_err);
        if (dir_fd < 0 && dir_err.status == ICVHOST_NO_DIR && dir_err.sys_errno == ENOENT) {
            fail(err, ICVHOST_NO_MODULE, ENOENT, "no conversion module %s: %s: %s", missing, path, strerror(ENOENT));
            return -1;
        }
        if (dir_fd < 0) {
            if (err != nullptr)
                *err = dir_err;
            return -1;
        }
        const int fd = open_module_file(dir_fd, file, path, missing, err);
        close(dir_fd);
        return fd;
    } catch (const std::bad_alloc &) {
        fail(err, ICVHOST_NO_MEMORY, ENOMEM, "out of memory");
        errno = ENOMEM;
        return -1;
    }
}

bool is_canonical(const char *name, size_t len)
{
    // The name may be a slice of a longer file name with no null byte at len, so the lengths are
    // compared first and memcmp stays within both strings.
    for (const char *c : CANONICAL_NAMES)
        if (strlen(c) == len && memcmp(c, name, len) == 0)
            return true;
    return false;
}

// One suffix word of a target name, matched case-insensitively.
bool apply_suffix(const char *word, size_t len, uint32_t &flags)
{
    // An empty word asks for nothing, so "UTF-8//" is accepted and sets no flag.
    if (len == 0)
        return true;
    // The word is not terminated at len. Comparing lengths first keeps a mere beginning such as
    // "TRANS" from matching.
    if (len == strlen("TRANSLIT") && strncasecmp(word, "TRANSLIT", len) == 0) {
        flags |= ICVHOST_NON_ID_TRANSLIT;
        return true;
    }
    if (len == strlen("IGNORE") && strncasecmp(word, "IGNORE", len) == 0) {
        flags |= ICVHOST_ILLEGAL_DROP | ICVHOST_NON_ID_DROP;
        return true;
    }
    return false;
}

// The module file of a canonical pair in dir; false when it does not fit.
bool module_path(char *buf, size_t size, const char *dir, const char *from, const char *to)
{
    const int n = snprintf(buf, size, "%s/%s%c%s%s", dir, from, PAIR_SEPARATOR, to, MODULE_SUFFIX);
    // snprintf returns the length without the null byte, so a result equal to size is already cut.
    // "/opt/m/ISO2022-KR%UTF-8.so" has 26 characters and needs 27 bytes.
    return n >= 0 && static_cast<size_t>(n) < size;
}

template <class T> bool find_symbol(void *lib, const char *name, T &out, const char *path, icvhost_error *err)
{
    dlerror();
    void *p = dlsym(lib, name);
    if (p == nullptr) {
        fail(err, ICVHOST_NO_SYMBOL, 0, "conversion module %s lacks the entry point %s", path, name);
        return false;
    }
    out = reinterpret_cast<T>(p);
    return true;
}

// Checks the version and fills the entry points of a loaded module; false
// with *err filled when either is wrong.
bool bind_module(icvhost &h, const char *path, icvhost_error *err)
{
    const int32_t *version = nullptr;
    // The version is a data symbol, read through its address. It is checked before the functions
    // are looked up, so a module with another interface is reported as such and not as lacking an
    // entry point.
    if (!find_symbol(h.lib, "_lib_version", version, path, err))
        return false;
    if (*version != ICVHOST_LIB_VERSION) {
        fail(err, ICVHOST_BAD_VERSION, 0, "conversion module %s has interface version %d, expected %d", path,
             static_cast<int>(*version), ICVHOST_LIB_VERSION);
        return false;
    }
    // Stops at the first missing entry point, which is the one the error names. The record is then
    // only partly filled and the caller discards it.
    return find_symbol(h.lib, "_icv_open_attr", h.open_attr, path, err) &&
           find_symbol(h.lib, "_icv_iconv", h.iconv, path, err) &&
           find_symbol(h.lib, "_icv_close", h.close, path, err) &&
           find_symbol(h.lib, "_icv_iconvctl", h.ctl, path, err);
}

// The canonical name of a source or target name, or NULL with *err filled.
const char *checked_name(const char *name, size_t len, const char *role, icvhost_error *err)
{
    if (name != nullptr && len < 64) {
        char base[64];
        memcpy(base, name, len);
        base[len] = '\0';
        if (const char *c = icvhost_canonical_name(base))
            return c;
    }
    fail(err, ICVHOST_BAD_NAME, 0,
         "unknown %s encoding \"%.*s\" (known: ISO-2022-KR, UCS-4LE, UTF-8 and their aliases)", role,
         name ? static_cast<int>(std::min<size_t>(len, 128)) : 6, name ? name : "(null)");
    return nullptr;
}

// Modules live beside this library, so an installation can be moved as a
// whole; the build tree links that directory to its built modules.  Empty
// when the library's own path is unknown or relative: nothing is looked up
// from the working directory.
// A fixed buffer: finding it allocates nothing.
struct dir_path {
    char text[4096];
};

const char *beside_module_dir()
{
    static const dir_path dir = [] {
        dir_path d{};
        Dl_info info;
        if (dladdr(reinterpret_cast<void *>(&beside_module_dir), &info) == 0 || info.dli_fname == nullptr ||
            info.dli_fname[0] != '/')
            return d;
        const int lib_dir_len = static_cast<int>(strrchr(info.dli_fname, '/') - info.dli_fname);
        const int n = snprintf(d.text, sizeof d.text, "%.*s/%s", lib_dir_len, info.dli_fname, ICVHOST_MODULE_SUBDIR);
        if (n < 0 || static_cast<size_t>(n) >= sizeof d.text)
            d.text[0] = '\0';
        return d;
    }();
    return dir.text;
}

// The module directory, or NULL with *err filled.
const char *checked_module_dir(icvhost_error *err)
{
    if (const char *dir = icvhost_module_dir())
        return dir;
    // The lookup returns only NULL, so the variable is read again to tell the causes apart. If it
    // is set and not empty here, it must be relative, since an absolute value would have been
    // returned above.
    const char *env = secure_getenv("ICVHOST_MODULE_DIR");
    if (env != nullptr && env[0] != '\0')
        fail(err, ICVHOST_BAD_DIR, 0, "ICVHOST_MODULE_DIR must be an absolute path, not \"%.400s\"", env);
    else
        fail(err, ICVHOST_NO_DIR, 0, "cannot find the module directory: the host library's path is unknown");
    return nullptr;
}

} // namespace

extern "C" {

ICVHOST_EXPORT const char *icvhost_module_dir(void)
{
    // Ignored in setuid and setgid processes: the invoking user must not
    // choose the code they load.
    const char *env = secure_getenv("ICVHOST_MODULE_DIR");
    if (env != nullptr && env[0] != '\0')
        return env[0] == '/' ? env : nullptr;
    const char *beside = beside_module_dir();
    return beside[0] == '\0' ? nullptr : beside;
}

ICVHOST_EXPORT const char *icvhost_canonical_name(const char *name)
{
    if (name == nullptr)
        return nullptr;
    for (const alias &a : ALIASES)
        if (strcasecmp(name, a.name) == 0)
            return a.canonical;
    return nullptr;
}

ICVHOST_EXPORT int icvhost_parse_suffixes(const char *name, size_t *base_len, uint32_t *flags)
{
    if (name == nullptr || base_len == nullptr || flags == nullptr)
        return -1;
    // For "UTF-8//TRANSLIT,IGNORE" the base length is 5. The loop takes TRANSLIT, steps over the
    // comma, takes IGNORE and meets the end, leaving the flags of both words combined. The outputs
    // are written before the words are checked, so after -1 they may hold partial results.
    const char *slashes = strstr(name, "//");
    *base_len = slashes ? static_cast<size_t>(slashes - name) : strlen(name);
    *flags = 0;
    if (slashes == nullptr)
        return 0;
    const char *word = slashes + 2;
    for (;;) {
        const size_t len = strcspn(word, "/,");
        if (!apply_suffix(word, len, *flags))
            return -1;
        const char *sep = word + len;
        if (*sep == '\0')
            return 0;
        // A comma or a double slash leads to the next word. Reading sep[1] stays inside the string
        // because sep is not at its end; a single slash, as in "UTF-8//IGNORE/", is refused.
        if (*sep == ',')
            word = sep + 1;
        else if (sep[1] == '/')
            word = sep + 2;
        else
            return -1;
    }
}

ICVHOST_EXPORT icvhost *icvhost_open(const char *from, const char *to, uint32_t flags, icvhost_error *err)
{
    size_t to_len = 0;
    uint32_t suffix_flags = 0;
    if (to != nullptr && icvhost_parse_suffixes(to, &to_len, &suffix_flags) != 0) {
        fail(err, ICVHOST_BAD_NAME, 0, "unknown suffix in target encoding \"%s\" (known: //TRANSLIT, //IGNORE)", to);
        return nullptr;
    }
    const char *src = checked_name(from, from ? strlen(from) : 0, "source", err);
    if (src == nullptr)
        return nullptr;
    const char *dst = checked_name(to, to_len, "target", err);
    if (dst == nullptr)
        return nullptr;

    const char *dir = checked_module_dir(err);
    if (dir == nullptr)
        return nullptr;
    char file[64];
    snprintf(file, sizeof file, "%s%c%s%s", src, PAIR_SEPARATOR, dst, MODULE_SUFFIX);
    char path[4096];
    if (!module_path(path, sizeof path, dir, src, dst)) {
        fail(err, ICVHOST_NO_MODULE, ENAMETOOLONG, "module directory name too long: %s", dir);
        return nullptr;
    }
    char pair[64];
    snprintf(pair, sizeof pair, "from %s to %s", src, dst);
    // Loading runs the module's constructors, before its version can be
    // checked: only a file nobody else could have put there is loaded, and
    // exactly the file that was checked.
    const int fd = open_checked_module(dir, file, path, pair, err);
    if (fd < 0)
        return nullptr;
    auto *h = static_cast<icvhost *>(calloc(1, sizeof(icvhost)));
    if (h == nullptr) {
        close(fd);
        fail(err, ICVHOST_NO_MEMORY, ENOMEM, "out of memory");
        errno = ENOMEM;
        return nullptr;
    }
    h->lib = load_module_file(fd, path, h->own_ref, err);
    close(fd);
    if (h->lib == nullptr) {
        free(h);
        return nullptr;
    }
    if (!bind_module(*h, path, err)) {
        release_module(*h);
        free(h);
        return nullptr;
    }
    h->cd = h->open_attr(static_cast<int>(flags | suffix_flags), nullptr);
    if (h->cd == ICV_FAILED) {
        const int e = errno;
        fail(err, ICVHOST_OPEN_FAILED, e, "conversion module %s cannot open a descriptor: %s", path, strerror(e));
        release_module(*h);
        free(h);
        errno = e;
        return nullptr;
    }
    succeed(err);
    return h;
}

ICVHOST_EXPORT size_t icvhost_convert(icvhost *h, char **in, size_t *inleft, char **out, size_t *outleft)
{
    if (h == nullptr) {
        errno = EBADF;
        return CONVERT_FAILED;
    }
    // The module advances the pointers and counts itself, and its return value and errno reach the
    // caller unchanged.
    return h->iconv(h->cd, in, inleft, out, outleft);
}

ICVHOST_EXPORT size_t icvhost_flush(icvhost *h, char **out, size_t *outleft)
{
    // A null input is the iconv convention for ending the output, so flushing needs no entry point
    // of its own.
    return icvhost_convert(h, nullptr, nullptr, out, outleft);
}

ICVHOST_EXPORT int icvhost_ctl(icvhost *h, int request, int32_t *arg)
{
    if (h == nullptr) {
        errno = EBADF;
        return -1;
    }
    if (arg == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return h->ctl(h->cd, request, arg);
}

ICVHOST_EXPORT void icvhost_close(icvhost *h)
{
    if (h == nullptr)
        return;
    const int saved = errno;
    h->close(h->cd);
    release_module(*h);
    free(h);
    errno = saved;
}

ICVHOST_EXPORT uint64_t icvhost_non_identical(const icvhost *h)
{
    if (h == nullptr)
        return 0;
    uint64_t bytes;
    memcpy(&bytes, static_cast<const char *>(h->cd) + ICVHOST_STATE_NON_ID_LEN_OFFSET, sizeof bytes);
    return bytes;
}

ICVHOST_EXPORT const char *icvhost_translit_path(void) { return ICVHOST_TRANSLIT_PATH; }

ICVHOST_EXPORT int icvhost_translit_available(const icvhost *h)
{
    if (h == nullptr) {
        errno = EBADF;
        return -1;
    }
    // The descriptor's transliteration function is set only when the module
    // was loaded and offers it.
    void *fn;
    memcpy(&fn, static_cast<const char *>(h->cd) + ICVHOST_STATE_TRANSLIT_OFFSET, sizeof fn);
    return fn != nullptr ? 1 : 0;
}

ICVHOST_EXPORT const char *icvhost_alias(size_t i, const char **canonical)
{
    // Callers count up from 0 until NULL comes back; *canonical is left untouched then.
    if (i >= sizeof ALIASES / sizeof ALIASES[0])
        return nullptr;
    if (canonical != nullptr)
        *canonical = ALIASES[i].canonical;
    return ALIASES[i].name;
}

ICVHOST_EXPORT int icvhost_list(icvhost_list_fn fn, void *ctx, icvhost_error *err)
{
    const char *dir = checked_module_dir(err);
    if (dir == nullptr)
        return -1;
    std::vector<std::string> names;
    int dir_fd = -1;
    DIR *d = nullptr;
    bool no_memory = false;
    try {
        dir_fd = open_module_dir(dir, err);
        if (dir_fd < 0)
            return -1;
        const int list_fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        d = list_fd < 0 ? nullptr : fdopendir(list_fd);
        if (d == nullptr) {
            const int e = errno;
            if (list_fd >= 0)
                close(list_fd);
            close(dir_fd);
            fail(err, e == ENOMEM ? ICVHOST_NO_MEMORY : ICVHOST_NO_DIR, e, "cannot read module directory %s: %s", dir,
                 strerror(e));
            return -1;
        }
        while (const dirent *ent = readdir(d)) {
            const std::string file = ent->d_name;
            const size_t suffix_len = strlen(MODULE_SUFFIX);
            const size_t sep = file.find(PAIR_SEPARATOR);
            if (file.size() <= suffix_len || file.compare(file.size() - suffix_len, suffix_len, MODULE_SUFFIX) != 0 ||
                sep == std::string::npos)
                continue;
            const size_t to_len = file.size() - suffix_len - sep - 1;
            if (!is_canonical(file.data(), sep) || !is_canonical(file.data() + sep + 1, to_len))
                continue;
            // Listed only when it would be loaded.
            const int fd = open_module_file(dir_fd, file.c_str(), file.c_str(), "", nullptr);
            if (fd < 0)
                continue;
            close(fd);
            names.push_back(file.substr(0, file.size() - suffix_len));
        }
        std::sort(names.begin(), names.end());
    } catch (const std::bad_alloc &) {
        no_memory = true;
    }
    if (d != nullptr)
        closedir(d);
    if (dir_fd >= 0)
        close(dir_fd);
    if (no_memory) {
        fail(err, ICVHOST_NO_MEMORY, ENOMEM, "out of memory");
        errno = ENOMEM;
        return -1;
    }
    for (std::string &name : names) {
        const size_t sep = name.find(PAIR_SEPARATOR);
        name[sep] = '\0';
        if (fn != nullptr)
            fn(name.c_str(), name.c_str() + sep + 1, ctx);
    }
    succeed(err);
    return static_cast<int>(names.size());
}

} // extern "C"
