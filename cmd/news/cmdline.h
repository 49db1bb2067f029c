// The command line: one text option, "config", written -config or --config,
// with its value in the next argument or after "=". Parsing stops at the
// first argument that is not an option, or after "--".
#pragma once

#include <string>
#include <vector>

namespace news {

inline constexpr const char* kDefaultConfigPath = "services/news/config.yml";

struct CommandLine {
    std::string configPath = kDefaultConfigPath;
};

struct CommandLineOutcome {
    enum class Kind { run, help, bad } kind = Kind::run;
    CommandLine options;
    std::string complaint;  // for Kind::bad: the one complaint line, no newline
};

// Parses the arguments after the program name.
CommandLineOutcome parseCommandLine(const std::vector<std::string>& args);

// The three-line usage listing, program name as invoked.
std::string usage(const std::string& program);

}  // namespace news
