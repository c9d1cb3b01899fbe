// SPDX-License-Identifier: MIT
// Where the command's output goes: standard output, a device or pipe
// written straight, or a regular file replaced only when the run succeeds.
#ifndef ICVCONV_OUTPUT_FILE_H
#define ICVCONV_OUTPUT_FILE_H

#include <sys/stat.h>

#include <stdexcept>
#include <string>

namespace icvconv {

struct output_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class output_file {
public:
    // Standard output when `path` is empty.  The name is looked up once;
    // a regular file (or one that does not exist yet) is written to a
    // temporary file first; a directory is refused, and so is a symbolic
    // link that someone else planted in a sticky world-writable directory.
    // Throws output_error.
    explicit output_file(const std::string &path);
    output_file(const output_file &) = delete;
    output_file &operator=(const output_file &) = delete;
    // Removes the temporary file unless commit() succeeded.
    ~output_file();

    // True when the output goes to a temporary file until commit().
    bool replaces() const { return way_ != way::straight; }

    // Writes all of [data, data + len); throws output_error.
    void write_all(const char *data, size_t len);
    // Closes the output and puts the temporary file's content into the
    // file, with the file's owner, group and mode; throws output_error.
    void commit();
    // Closes and removes the temporary file; the file is left as it was.
    void abort();

private:
    enum class way {
        straight, // the output goes to fd_ as it comes
        rename,   // the temporary file beside the file is renamed over it
        in_place, // the temporary file is copied into file_fd_
    };
    struct temp {
        int dir_fd = -1;
        bool own_dir = false; // dir_fd is $TMPDIR's, not dir_fd_
        std::string name;     // in dir_fd
    };

    void open_path(const std::string &path);
    void open_straight(int follow); // 0 or O_NOFOLLOW
    void replace_regular(const struct stat &sb);
    void create_new();
    void write_in_place(const struct stat &sb);
    void commit_rename();
    void commit_in_place();
    void close_fd();
    void remove_temp();
    void close_dir();

    way way_ = way::straight;
    int fd_ = -1; // where the output is written
    bool own_fd_ = false;
    std::string name_; // as the messages name the file
    int dir_fd_ = -1;  // the directory of the file replaced
    std::string base_; // the file's name in dir_fd_
    int file_fd_ = -1; // the file itself, when it is written in place
    mode_t mode_ = 0;  // permission bits of the result
    temp temp_;
};

} // namespace icvconv

#endif
