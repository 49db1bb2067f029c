// The process-wide logger: every line goes to standard error as
// "YYYY/MM/DD HH:MM:SS message", written whole in one write under one lock,
// so that lines of different tasks never mix.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace news {

// Writes one line; a newline is added unless the message ends with one.
void logLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
    logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Formats the time stamp of a line ("2006/01/02 15:04:05 ") for a local time.
std::string logStamp(std::time_t when);

}  // namespace news
