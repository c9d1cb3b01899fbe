// Helpers of the host layer and command tests: temporary directories,
// environment overrides, files, and the C library's iconv as an oracle.
#pragma once

#include <errno.h>
#include <iconv.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

// A fresh directory, removed with its contents at the end of the scope.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "icvhost-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path &path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::string file(const std::string &name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Sets (or, with no value, unsets) an environment variable for the scope.
class ScopedEnv {
public:
    ScopedEnv(const char *name, std::optional<std::string> value) : name_(name)
    {
        if (const char *old = getenv(name))
            old_ = old;
        apply(value);
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;
    ~ScopedEnv() { apply(old_); }

private:
    void apply(const std::optional<std::string> &value)
    {
        if (value)
            setenv(name_, value->c_str(), 1);
        else
            unsetenv(name_);
    }
    const char *name_;
    std::optional<std::string> old_;
};

inline void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

inline std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The whole of `bytes` converted by the C library's iconv, with the final
// shift sequence; throws when the library cannot convert it.
inline std::string glibc_convert(const std::string &bytes, const char *from, const char *to)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw std::runtime_error(std::string("iconv_open ") + from + " -> " + to);
    std::string out(bytes.size() * 8 + 16, '\0');
    char *in = const_cast<char *>(bytes.data());
    size_t inleft = bytes.size();
    char *o = out.data();
    size_t oleft = out.size();
    const size_t r1 = iconv(cd, &in, &inleft, &o, &oleft);
    const size_t r2 = iconv(cd, nullptr, nullptr, &o, &oleft);
    iconv_close(cd);
    if (r1 == static_cast<size_t>(-1) || r2 == static_cast<size_t>(-1))
        throw std::runtime_error(std::string("iconv failed ") + from + " -> " + to);
    out.resize(out.size() - oleft);
    return out;
}

inline std::string sample_text() { return read_file(std::string(ICV_SOURCE_DIR) + "/samples/korean.txt"); }
