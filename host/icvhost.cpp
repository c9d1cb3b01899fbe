// The host layer: finds a conversion module by its pair of canonical names,
// checks its interface version and entry points, and forwards calls to it.
#include "icvhost.h"

#include "encoding_common.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

namespace {

using open_attr_fn = void *(*)(int, void *);
using iconv_fn = size_t (*)(void *, char **, size_t *, char **, size_t *);
using close_fn = void (*)(void *);
using ctl_fn = int (*)(void *, int, void *);

const auto ICV_FAILED = reinterpret_cast<void *>(-1);
const size_t CONVERT_FAILED = static_cast<size_t>(-1);

} // namespace

// A loaded module and one descriptor opened by it.
struct icvhost {
    void *lib;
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

const char ISO2022KR[] = "ISO2022-KR";
const char UCS4LE[] = "UCS-4LE";
const char UTF8[] = "UTF-8";

const alias ALIASES[] = {
    {"ISO2022-KR", ISO2022KR}, {"ISO-2022-KR", ISO2022KR}, {"ISO2022KR", ISO2022KR},
    {"ISO_2022_KR", ISO2022KR}, {"csISO2022KR", ISO2022KR}, {"UCS-4LE", UCS4LE},
    {"UCS4LE", UCS4LE},         {"UCS-4-LE", UCS4LE},       {"UTF-8", UTF8},
    {"UTF8", UTF8},
};

const char *const CANONICAL_NAMES[] = {ISO2022KR, UCS4LE, UTF8};

const char MODULE_SUFFIX[] = ".so";
const char PAIR_SEPARATOR = '%';

void fail(icvhost_error *err, icvhost_status status, int sys_errno, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

void fail(icvhost_error *err, icvhost_status status, int sys_errno, const char *fmt, ...)
{
    if (err == nullptr)
        return;
    err->status = status;
    err->sys_errno = sys_errno;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err->message, sizeof err->message, fmt, ap);
    va_end(ap);
}

void succeed(icvhost_error *err)
{
    if (err == nullptr)
        return;
    err->status = ICVHOST_OK;
    err->sys_errno = 0;
    err->message[0] = '\0';
}

// Others than the owner (and root, who can write anything) may write.
bool writable_by_others(const struct stat &sb) { return (sb.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// Whether a module directory may hold modules that are loaded; false with
// *err filled when it cannot be read or others may write to it.
bool trusted_dir(const char *dir, icvhost_error *err)
{
    struct stat sb;
    if (stat(dir, &sb) != 0) {
        const int e = errno;
        fail(err, ICVHOST_NO_DIR, e, "cannot read module directory %s: %s", dir, strerror(e));
        return false;
    }
    if (writable_by_others(sb)) {
        fail(err, ICVHOST_UNSAFE_MODULE, 0,
             "refusing the module directory %s: writable by others than its owner", dir);
        return false;
    }
    return true;
}

// Whether a module file in a trusted directory may be loaded: a regular
// file that only its owner may write.  false with *err filled otherwise.
bool trusted_file(const char *path, const struct stat &sb, icvhost_error *err)
{
    if (!S_ISREG(sb.st_mode)) {
        fail(err, ICVHOST_UNSAFE_MODULE, 0, "refusing conversion module %s: not a regular file", path);
        return false;
    }
    if (writable_by_others(sb)) {
        fail(err, ICVHOST_UNSAFE_MODULE, 0, "refusing conversion module %s: writable by others than its owner",
             path);
        return false;
    }
    return true;
}

bool is_canonical(const char *name, size_t len)
{
    for (const char *c : CANONICAL_NAMES)
        if (strlen(c) == len && memcmp(c, name, len) == 0)
            return true;
    return false;
}

// One suffix word of a target name, matched case-insensitively.
bool apply_suffix(const char *word, size_t len, uint32_t &flags)
{
    if (len == 0)
        return true;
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
    if (!find_symbol(h.lib, "_lib_version", version, path, err))
        return false;
    if (*version != ICVHOST_LIB_VERSION) {
        fail(err, ICVHOST_BAD_VERSION, 0, "conversion module %s has interface version %d, expected %d", path,
             static_cast<int>(*version), ICVHOST_LIB_VERSION);
        return false;
    }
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
         "unknown %s encoding \"%.*s\" (known: ISO-2022-KR, UCS-4LE, UTF-8 and their aliases)", role, name ? static_cast<int>(std::min<size_t>(len, 128)) : 6, name ? name : "(null)");
    return nullptr;
}

// Modules live beside this library, so an installation can be moved as a
// whole; the build tree links that directory to its built modules.  Empty
// when the library's own path is unknown or relative: nothing is looked up
// from the working directory.
const std::string &beside_module_dir()
{
    static const std::string dir = [] {
        Dl_info info;
        if (dladdr(reinterpret_cast<void *>(&beside_module_dir), &info) == 0 || info.dli_fname == nullptr ||
            info.dli_fname[0] != '/')
            return std::string();
        const std::string lib = info.dli_fname;
        return lib.substr(0, lib.rfind('/')) + "/" ICVHOST_MODULE_SUBDIR;
    }();
    return dir;
}

// The module directory, or NULL with *err filled.
const char *checked_module_dir(icvhost_error *err)
{
    if (const char *dir = icvhost_module_dir())
        return dir;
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
    return beside_module_dir().empty() ? nullptr : beside_module_dir().c_str();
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
        fail(err, ICVHOST_BAD_NAME, 0, "unknown suffix in target encoding \"%s\" (known: //TRANSLIT, //IGNORE)",
             to);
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
    char path[4096];
    if (!module_path(path, sizeof path, dir, src, dst)) {
        fail(err, ICVHOST_NO_MODULE, ENAMETOOLONG, "module directory name too long: %s", dir);
        return nullptr;
    }
    struct stat sb;
    if (stat(path, &sb) != 0) {
        const int e = errno;
        fail(err, ICVHOST_NO_MODULE, e, "no conversion module from %s to %s: %s: %s", src, dst, path, strerror(e));
        return nullptr;
    }
    // Loading runs the module's constructors, before its version can be
    // checked: only a file nobody else could have put there is loaded.
    if (!trusted_dir(dir, err) || !trusted_file(path, sb, err))
        return nullptr;

    auto *h = static_cast<icvhost *>(calloc(1, sizeof(icvhost)));
    if (h == nullptr) {
        fail(err, ICVHOST_NO_MEMORY, ENOMEM, "out of memory");
        return nullptr;
    }
    h->lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (h->lib == nullptr) {
        fail(err, ICVHOST_NO_MODULE, 0, "cannot load conversion module: %s", dlerror());
        free(h);
        return nullptr;
    }
    if (!bind_module(*h, path, err)) {
        dlclose(h->lib);
        free(h);
        return nullptr;
    }
    h->cd = h->open_attr(static_cast<int>(flags | suffix_flags), nullptr);
    if (h->cd == ICV_FAILED) {
        const int e = errno;
        fail(err, ICVHOST_OPEN_FAILED, e, "conversion module %s cannot open a descriptor: %s", path, strerror(e));
        dlclose(h->lib);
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
    return h->iconv(h->cd, in, inleft, out, outleft);
}

ICVHOST_EXPORT size_t icvhost_flush(icvhost *h, char **out, size_t *outleft)
{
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
    dlclose(h->lib);
    free(h);
    errno = saved;
}

ICVHOST_EXPORT const char *icvhost_translit_path(void) { return ICVHOST_TRANSLIT_PATH; }

ICVHOST_EXPORT int icvhost_translit_available(const icvhost *h)
{
    if (h == nullptr) {
        errno = EBADF;
        return -1;
    }
    // The descriptor is the engine's conv_state, whose layout every module
    // shares: its transliteration function is set only when the module was
    // loaded and offers it.
    return static_cast<const conv_state *>(h->cd)->translit_fn != nullptr ? 1 : 0;
}

ICVHOST_EXPORT const char *icvhost_alias(size_t i, const char **canonical)
{
    if (i >= sizeof ALIASES / sizeof ALIASES[0])
        return nullptr;
    if (canonical != nullptr)
        *canonical = ALIASES[i].canonical;
    return ALIASES[i].name;
}

ICVHOST_EXPORT int icvhost_list(icvhost_list_fn fn, void *ctx, icvhost_error *err)
{
    const char *dir = checked_module_dir(err);
    if (dir == nullptr || !trusted_dir(dir, err))
        return -1;
    DIR *d = opendir(dir);
    if (d == nullptr) {
        const int e = errno;
        fail(err, ICVHOST_NO_DIR, e, "cannot read module directory %s: %s", dir, strerror(e));
        return -1;
    }
    std::vector<std::string> names;
    bool no_memory = false;
    try {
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
            const std::string path = std::string(dir) + "/" + file;
            struct stat sb;
            if (stat(path.c_str(), &sb) == 0 && trusted_file(path.c_str(), sb, nullptr))
                names.push_back(file.substr(0, file.size() - suffix_len));
        }
        std::sort(names.begin(), names.end());
    } catch (const std::bad_alloc &) {
        no_memory = true;
    }
    closedir(d);
    if (no_memory) {
        fail(err, ICVHOST_NO_MEMORY, ENOMEM, "out of memory");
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
