// Fuzz target: the command-line parser. The input is the argument list after
// the program name, arguments separated by NUL bytes as in the kernel's
// argument block.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cmdline.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args;
    if (!text.empty()) {
        std::size_t start = 0;
        for (;;) {
            const std::size_t nul = text.find('\0', start);
            args.emplace_back(text.substr(start, nul - start));
            if (nul == std::string_view::npos)
                break;
            start = nul + 1;
        }
    }

    const news::CommandLineOutcome out = news::parseCommandLine(args);
    using Kind = news::CommandLineOutcome::Kind;
    switch (out.kind) {
        case Kind::bad:
            if (out.complaint.empty())
                std::abort();
            break;
        case Kind::run:
            // The path is the default or one of the arguments' values.
            if (out.options.configPath != news::kDefaultConfigPath &&
                text.find(out.options.configPath) == std::string_view::npos)
                std::abort();
            break;
        case Kind::help:
        case Kind::version:
            break;
    }
    return 0;
}
