// The configuration loader: defaults, the YAML file, the name fallback from
// the working directory, the credential from the environment and the admin
// port from the platform's manifest.json.
#include "config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>

#include "base/file.h"
#include "base/log.h"
#include "base/quote.h"
#include "configexpand.h"
#include "platform/jsontext.h"

namespace news {
namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

Record fields(Config& c) {
    return {
        {"corvel_ws_url", &c.CorvelWSURL},
        {"corvel_api_key", &c.CorvelAPIKey},
        {"name", &c.Name},
        {"reconnect_base_ms", &c.ReconnectBaseMs},
        {"reconnect_max_ms", &c.ReconnectMaxMs},
        {"auto_start", &c.AutoStart},
    };
}

// The working directory: $PWD when it is absolute and names the same
// directory as "." (so a start through a symbolic link keeps the link's
// name), else the system's own answer.
Result<std::string> workingDirectory() {
    struct stat dot {};
    if (::stat(".", &dot) != 0)
        return systemError("stat", ".", errno);
    const std::string pwd = env("PWD");
    struct stat st {};
    if (!pwd.empty() && pwd[0] == '/' && ::stat(pwd.c_str(), &st) == 0 && st.st_dev == dot.st_dev &&
        st.st_ino == dot.st_ino) {
        return pwd;
    }
    std::vector<char> buf(4096);
    for (;;) {
        if (::getcwd(buf.data(), buf.size()) != nullptr)
            return std::string(buf.data());
        if (errno != ERANGE)
            return systemError("getwd", ".", errno);
        buf.resize(buf.size() * 2);
    }
}

// The last element of a path, trailing separators ignored; "/" for the root.
std::string lastElement(std::string_view path) {
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    if (path.empty())
        return "/";
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The directory part of a path, cleaned; "." when it has no separator.
std::string dirName(std::string_view path) {
    const auto slash = path.rfind('/');
    return cleanPath(slash == std::string_view::npos ? std::string_view()
                                                     : path.substr(0, slash + 1));
}

const char* jsonKind(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null:
            return "null";
        case boost::json::kind::bool_:
            return "a boolean";
        case boost::json::kind::int64:
        case boost::json::kind::uint64:
        case boost::json::kind::double_:
            return "a number";
        case boost::json::kind::string:
            return "a string";
        case boost::json::kind::array:
            return "an array";
        case boost::json::kind::object:
            break;
    }
    return "an object";
}

bool sameLetters(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// The members of `obj` that stand for `name`: every one whose name matches
// without regard to letter case (all of them must have the right shape); the
// one that counts is the exact match, else the last of the others.
struct Members {
    std::vector<const boost::json::value*> all;
    const boost::json::value* chosen = nullptr;
};
Members members(const boost::json::object& obj, std::string_view name) {
    Members m;
    const boost::json::value* exact = nullptr;
    for (const auto& kv : obj) {
        if (!sameLetters(kv.key(), name))
            continue;
        m.all.push_back(&kv.value());
        m.chosen = &kv.value();
        if (kv.key() == name)
            exact = &kv.value();
    }
    if (exact != nullptr)
        m.chosen = exact;
    return m;
}

Error checkPort(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null:
        case boost::json::kind::int64:
            return {};
        case boost::json::kind::uint64:
            return Error(
                fmt::format("admin.port {} lies outside the signed 64-bit range", v.get_uint64()));
        case boost::json::kind::double_:
            return Error(
                "admin.port must be an integer written without a fraction or an exponent, "
                "within the signed 64-bit range");
        default:
            return Error(fmt::format("admin.port must be a number, not {}", jsonKind(v)));
    }
}

}  // namespace

Result<std::int64_t> parseManifest(std::string_view text) {
    boost::json::parse_options opt;
    opt.max_depth = 1000;  // the parser keeps its own stack; this bounds it
    // Bytes that are not UTF-8 are taken as they are, and escapes of lone
    // surrogates read as the replacement character: such text turns up in
    // members that hold file names, and no member the service reads needs it.
    opt.allow_invalid_utf8 = true;
    boost::json::parser p({}, opt);
    const std::string clean = withLoneSurrogatesReplaced(text);
    boost::system::error_code ec;
    const std::size_t used = p.write(clean.data(), clean.size(), ec);
    if (ec) {
        int line = 1, column = 1;
        for (std::size_t i = 0; i < used && i < text.size(); ++i) {
            if (text[i] == '\n') {
                ++line, column = 1;
            } else {
                ++column;
            }
        }
        return Error(fmt::format("{} at line {}, column {}", ec.message(), line, column));
    }
    const boost::json::value root = p.release();
    if (!root.is_object()) {
        return Error(fmt::format("the top level must be an object, not {}", jsonKind(root)));
    }
    const Members admin = members(root.get_object(), "admin");
    std::int64_t port = 0;
    for (const boost::json::value* a : admin.all) {
        if (a->is_null())
            continue;
        if (!a->is_object()) {
            return Error(fmt::format("admin must be an object or null, not {}", jsonKind(*a)));
        }
        const Members ports = members(a->get_object(), "port");
        for (const boost::json::value* v : ports.all) {
            if (Error err = checkPort(*v))
                return err;
        }
        if (a == admin.chosen && ports.chosen != nullptr && ports.chosen->is_int64()) {
            port = ports.chosen->get_int64();
        }
    }
    return port;
}

std::string cleanPath(std::string_view path) {
    if (path.empty())
        return ".";
    const bool rooted = path[0] == '/';
    std::string out;
    std::size_t dotdot = 0;  // out before this point is never backtracked into
    if (rooted) {
        out = "/";
        dotdot = 1;
    }
    const std::size_t n = path.size();
    for (std::size_t r = rooted ? 1 : 0; r < n;) {
        if (path[r] == '/') {
            ++r;
        } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
            ++r;
        } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
            r += 2;
            if (out.size() > dotdot) {
                std::size_t w = out.size() - 1;
                while (w > dotdot && out[w] != '/')
                    --w;
                out.resize(w);
            } else if (!rooted) {
                if (!out.empty())
                    out += '/';
                out += "..";
                dotdot = out.size();
            }
        } else {
            if ((rooted && out.size() != 1) || (!rooted && !out.empty()))
                out += '/';
            for (; r < n && path[r] != '/'; ++r)
                out += path[r];
        }
    }
    return out.empty() ? "." : out;
}

std::string manifestPath(const std::string& configPath) {
    std::string dir = env("CV_VERSION_DIR");
    if (dir.empty())
        dir = dirName(configPath);
    return cleanPath(dir + "/manifest.json");
}

Result<std::int64_t> loadAdminPort(const std::string& configPath) {
    const std::string path = manifestPath(configPath);
    auto text = readFile(path);
    if (!text)
        return Error::wrap("read " + path + ": ", text.error());
    auto port = parseManifest(*text);
    if (!port)
        return Error::wrap("parse " + path + ": ", port.error());
    if (*port < 1 || *port > 65535) {
        return Error(
            fmt::format("{}: admin.port {} is missing or out of range 1-65535", path, *port));
    }
    return *port;
}

Result<Config> loadConfig(const std::string& path) {
    Config cfg;

    if (auto file = File::open(path); !file) {
        // A missing file (a dangling symbolic link included) means defaults.
        if (!file.error().is(std::errc::no_such_file_or_directory))
            return file.error();
    } else {
        Error err = DecodeReader(*file, fields(cfg));
        if (err && !err.is(kEndOfInput))
            return err;
    }

    // The delays are kept as written, zero and negative ones included: the
    // reconnect loop puts its own floor of 1 ms under the back-off.

    if (cfg.Name.empty()) {
        if (auto wd = workingDirectory())
            cfg.Name = lastElement(*wd);
        logLine("config: no `name:` set; falling back to " + quote(cfg.Name) +
                " (working directory) \u2014 set `name: " + cfg.Name + "` in config.yml");
    }

    if (std::string key = env("CORVEL_API_KEY"); !key.empty())
        cfg.CorvelAPIKey = std::move(key);

    auto port = loadAdminPort(path);
    if (!port)
        return port.error();
    cfg.AdminPort = *port;
    return cfg;
}

}  // namespace news
