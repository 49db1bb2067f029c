/*
 * Builds the complete stamped line before taking the lock, then loops on write until the line is
 * out or a write fails.
 */
#include "base/log.h"

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

#include <unistd.h>

namespace news {

std::string logStamp(std::time_t when) {
    std::tm tm{};
    localtime_r(&when, &tm);
    char buf[32];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    return std::string(buf, n);
}

void logLine(std::string_view message) {
    std::string line = logStamp(std::time(nullptr));
    line.append(message);
    // Even an empty message leaves a last character to look at, the stamp's trailing space.
    if (line.back() != '\n')
        line.push_back('\n');

    static std::mutex mu;
    std::lock_guard lock(mu);
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;  // nowhere left to report it
        }
        // After a short write, say 10 of 30 bytes, the next pass sends the remaining 20.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace news
