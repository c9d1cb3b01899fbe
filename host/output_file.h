// Where the command's output goes: standard output, a device or pipe
// written straight, or a regular file replaced only when the run succeeds.
#ifndef ICVCONV_OUTPUT_FILE_H
#define ICVCONV_OUTPUT_FILE_H

#include <stdexcept>
#include <string>

namespace icvconv {

struct output_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class output_file {
public:
    // Standard output when `path` is empty.  A regular file (or one that
    // does not exist yet) is written to a new temporary file in its
    // directory; a directory is refused.  Throws output_error.
    explicit output_file(const std::string &path);
    output_file(const output_file &) = delete;
    output_file &operator=(const output_file &) = delete;
    // Removes the temporary file unless commit() succeeded.
    ~output_file();

    int fd() const { return fd_; }
    const std::string &name() const { return name_; }
    // True when the output goes to a temporary file that commit() renames.
    bool replaces() const { return !temp_.empty(); }

    // Writes all of [data, data + len); throws output_error.
    void write_all(const char *data, size_t len);
    // Closes the output and, for a regular file, renames the temporary
    // file over it with its permission bits; throws output_error.
    void commit();
    // Closes and removes the temporary file; the file is left as it was.
    void abort();

private:
    int fd_ = -1;
    bool own_fd_ = false;
    std::string name_;
    std::string target_; // the file that commit() replaces
    std::string temp_;   // the temporary file, empty when writing straight
};

} // namespace icvconv

#endif
