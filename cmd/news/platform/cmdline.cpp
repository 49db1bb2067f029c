/*
 * Turns the argument list into one outcome: run with options, show help, show the version, or
 * complain. A single left-to-right pass fills the outcome, and help, version or the first error
 * returns at once, leaving later arguments unread. The usage text is built separately from the
 * same default path.
 */
#include "platform/cmdline.h"

#include <string_view>

#include "base/quote.h"

namespace news {

std::string usage(const std::string& program) {
    return "Usage of " + program +
           ":\n"
           "  -config string\n"
           "    \tpath to news config YAML (default " +
           quote(kDefaultConfigPath) + ")\n";
}

CommandLineOutcome parseCommandLine(const std::vector<std::string>& args) {
    CommandLineOutcome out;
    auto bad = [&](std::string complaint) {
        out.kind = CommandLineOutcome::Kind::bad;
        out.complaint = std::move(complaint);
        return out;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg.size() < 2 || arg[0] != '-')
            break;  // first non-option, or a lone "-"
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2)
                break;  // "--" ends the options
        }
        std::string_view name = arg.substr(dashes);
        // After at most two dashes are removed, "---x" leaves "-x" and "-=x" leaves "=x"; both are
        // refused here.
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return bad("bad flag syntax: " + std::string(arg));
        }
        std::string_view value;
        bool hasValue = false;
        if (auto eq = name.find('='); eq != std::string_view::npos) {
            // The value is taken before the name is cut, since the cut drops it. Only the first
            // "=" splits: "-config=a=b" gives "a=b".
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        if (name != "config") {
            if (name == "help" || name == "h") {
                out.kind = CommandLineOutcome::Kind::help;
                return out;
            }
            if (name == "check" || name == "version") {
                if (hasValue)
                    return bad("flag takes no value: -" + std::string(name));
                if (name == "version") {
                    out.kind = CommandLineOutcome::Kind::version;
                    return out;
                }
                out.options.check = true;
                continue;
            }
            return bad("flag provided but not defined: -" + std::string(name));
        }
        if (!hasValue) {
            if (i + 1 >= args.size())
                return bad("flag needs an argument: -" + std::string(name));
            // The next argument is consumed whatever it looks like, so "-config -check" sets the
            // path to "-check". When the option is repeated, the last value wins.
            value = args[++i];
        }
        out.options.configPath = std::string(value);
    }
    return out;
}

}  // namespace news
