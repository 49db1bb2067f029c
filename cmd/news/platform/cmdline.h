// The command line: one text option, "config", written -config or --config,
// with its value in the next argument or after "=". Parsing stops at the
// first argument that is not an option, or after "--". Two operator switches
// that take no value sit beside it: "check" (load the configuration and the
// manifest, report, start nothing) and "version".
#pragma once

#include <string>
#include <vector>

namespace news {

inline constexpr const char* kDefaultConfigPath = "services/news/config.yml";

struct CommandLine {
    std::string configPath = kDefaultConfigPath;
    bool check = false;  // -check: validate the configuration and stop
};

struct CommandLineOutcome {
    enum class Kind { run, help, version, bad } kind = Kind::run;
    CommandLine options;
    std::string complaint;  // for Kind::bad: the one complaint line, no newline
};

// Parses the arguments after the program name.
CommandLineOutcome parseCommandLine(const std::vector<std::string>& args);

// The usage listing, program name as invoked: exactly three lines, describing
// "config". The operator switches -check and -version are kept out of this
// fixed text; the man page and the README describe them.
std::string usage(const std::string& program);

}  // namespace news
