// Reading files through their descriptors, for the configuration and the
// platform's manifest. Every error names the operation, the path as written
// and the system's reason ("open p: no such file or directory"), and keeps
// the system's code for is(); a descriptor is closed on every way out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace news {

// A readable byte source.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Reads up to `size` bytes into `buf`; 0 at the end of the source.
    virtual Result<std::size_t> read(char* buf, std::size_t size) = 0;
};

// An open file as a byte source, read from where its descriptor stands.
class File : public ByteSource {
  public:
    // Opens `path` for reading; errors: "open <path>: <reason>".
    static Result<File> open(const std::string& path);

    File(File&& other) noexcept;
    File& operator=(File&&) = delete;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() override;

    // Errors: "read <path>: <reason>"; an interrupted read is retried.
    Result<std::size_t> read(char* buf, std::size_t size) override;

  private:
    File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::string path_;
};

// Reads `r` to its end (no size limit); a read error comes back unchanged.
Result<std::string> readAll(ByteSource& r);

// Reads a whole file, with the errors of File.
Result<std::string> readFile(const std::string& path);

// A failed system call as an error: "<op> <path>: <reason>", with the reason
// in lower case as the system words it, and the code kept for is().
Error systemError(std::string_view op, std::string_view path, int err);

// The system's wording of an error code, in lower case.
std::string systemReason(int err);

// A text of the user's (a path, a reference) as a message shows it:
// unchanged, unless it holds control bytes (a zero byte or a line break from
// a "\0" or "\n" escape), which are escaped so that the message stays one
// honest line.
std::string asWritten(std::string_view s);

}  // namespace news
