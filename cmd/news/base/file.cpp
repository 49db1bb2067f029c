// Whole-file reading through a descriptor, and the wording of its errors.
#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/quote.h"

namespace news {

std::string asWritten(std::string_view s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            const std::string q = quote(s);
            return q.substr(1, q.size() - 2);
        }
    }
    return std::string(s);
}

std::string systemReason(int err) {
    std::string r = std::error_code(err, std::generic_category()).message();
    if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z')
        r[0] += 'a' - 'A';
    return r;
}

Error systemError(std::string_view op, std::string_view path, int err) {
    return Error::fromCode(fmt::format("{} {}: {}", op, asWritten(path), systemReason(err)),
                           std::error_code(err, std::generic_category()));
}

Result<File> File::open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return systemError("open", path, errno);
    return File(fd, path);
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File::~File() {
    // A failure to close a file that was only read is of no interest.
    if (fd_ >= 0)
        ::close(fd_);
}

Result<std::size_t> File::read(char* buf, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd_, buf, size);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            return systemError("read", path_, errno);
    }
}

Result<std::string> readAll(ByteSource& r) {
    // Small reads appended: the files read are small, and the memory of a
    // large read buffer would stay dirty in the idle process's heap after it
    // is freed (bench/run's idle private dirty memory).
    char piece[4096];
    std::string data;
    for (;;) {
        auto n = r.read(piece, sizeof piece);
        if (!n)
            return n.error();
        if (*n == 0)
            return data;
        data.append(piece, *n);
    }
}

Result<std::string> readFile(const std::string& path) {
    auto file = File::open(path);
    if (!file)
        return file.error();
    return readAll(*file);
}

}  // namespace news
