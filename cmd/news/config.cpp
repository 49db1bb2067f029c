// The configuration loader: defaults, the YAML file, the name fallback from
// the working directory, the credential from the environment and the admin
// port from the platform's manifest.json.
#include "config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <boost/json/basic_parser_impl.hpp>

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

// The members that stand for one name: every member whose name matches
// without regard to letter case. The one that counts is the last exact match,
// else the last of the others.
struct Pick {
    std::int64_t exact = 0;
    std::int64_t any = 0;
    bool hasExact = false;

    void take(bool isExact, std::int64_t v) {
        if (isExact) {
            exact = v;
            hasExact = true;
        }
        any = v;
    }
    std::int64_t value() const { return hasExact ? exact : any; }
};

// Reads the admin port while the JSON parser walks the manifest (the handler
// of boost::json::basic_parser). Every member that stands for `admin`, and
// every one that stands for `port` inside such an object, has its shape
// checked, a member given twice included: a tree of the document would keep
// only the last of two members of the same name. The first member of the
// wrong shape is the error; a syntax error anywhere comes before it.
class ManifestReader {
  public:
    static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

    Error shapeError;
    std::int64_t port() const { return admin_.value(); }

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    bool on_object_begin(boost::system::error_code&) {
        if (value("an object") == Role::admin) {
            inAdmin_ = true;
            ports_ = {};
        }
        ++depth_;
        return true;
    }
    bool on_object_end(std::size_t, boost::system::error_code&) {
        if (--depth_ == 1 && inAdmin_) {
            admin_.take(adminExact_, ports_.value());
            inAdmin_ = false;
        }
        return true;
    }
    bool on_array_begin(boost::system::error_code&) {
        value("an array");
        ++depth_;
        return true;
    }
    bool on_array_end(std::size_t, boost::system::error_code&) {
        --depth_;
        return true;
    }
    bool on_key_part(std::string_view part, std::size_t, boost::system::error_code&) {
        key_ += part;
        return true;
    }
    bool on_key(std::string_view part, std::size_t, boost::system::error_code&) {
        key_ += part;
        lastKey_ = std::move(key_);
        key_.clear();
        return true;
    }
    bool on_string_part(std::string_view, std::size_t, boost::system::error_code&) { return true; }
    bool on_string(std::string_view, std::size_t, boost::system::error_code&) {
        value("a string");
        return true;
    }
    bool on_number_part(std::string_view, boost::system::error_code&) { return true; }
    bool on_int64(std::int64_t v, std::string_view, boost::system::error_code&) {
        if (value("a number") == Role::port)
            ports_.take(lastKey_ == "port", v);
        return true;
    }
    bool on_uint64(std::uint64_t v, std::string_view, boost::system::error_code&) {
        if (value("a number") == Role::port) {
            fail(fmt::format("admin.port {} lies outside the signed 64-bit range", v));
        }
        return true;
    }
    bool on_double(double, std::string_view, boost::system::error_code&) {
        if (value("a number") == Role::port) {
            fail(
                "admin.port must be an integer written without a fraction or an exponent, "
                "within the signed 64-bit range");
        }
        return true;
    }
    bool on_bool(bool, boost::system::error_code&) {
        value("a boolean");
        return true;
    }
    bool on_null(boost::system::error_code&) {
        switch (value("null")) {
            case Role::admin:
                admin_.take(adminExact_, 0);
                break;
            case Role::port:
                ports_.take(lastKey_ == "port", 0);
                break;
            case Role::other:
                break;
        }
        return true;
    }
    bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
    bool on_comment(std::string_view, boost::system::error_code&) { return true; }

  private:
    enum class Role { admin, port, other };

    // A value begins: what it stands for, and whether its shape is wrong.
    // `kind` names it for the error texts. A number that stands for the port
    // is checked by the caller, by how it is written.
    Role value(const char* kind) {
        if (depth_ == 0) {
            if (kind != std::string_view("an object"))
                fail(fmt::format("the top level must be an object, not {}", kind));
            return Role::other;
        }
        if (depth_ == 1 && sameLetters(lastKey_, "admin")) {
            adminExact_ = lastKey_ == "admin";
            if (kind != std::string_view("an object") && kind != std::string_view("null"))
                fail(fmt::format("admin must be an object or null, not {}", kind));
            return Role::admin;
        }
        if (depth_ == 2 && inAdmin_ && sameLetters(lastKey_, "port")) {
            if (kind != std::string_view("a number") && kind != std::string_view("null")) {
                fail(fmt::format("admin.port must be a number, not {}", kind));
            }
            return Role::port;
        }
        return Role::other;
    }

    void fail(std::string text) {
        if (!shapeError)
            shapeError = Error(std::move(text));
    }

    int depth_ = 0;         // containers open around the next value
    std::string key_;       // the key being read, in parts
    std::string lastKey_;   // the key of the member whose value comes next
    bool inAdmin_ = false;  // the container open at depth 1 is an admin object
    bool adminExact_ = false;
    Pick admin_;  // the port of each admin member
    Pick ports_;  // the port members of the admin object being read
};

}  // namespace

Result<std::int64_t> parseManifest(std::string_view text) {
    boost::json::parse_options opt;
    opt.max_depth = 1000;  // the parser keeps its own stack; this bounds it
    // Bytes that are not UTF-8 are taken as they are, and escapes of lone
    // surrogates read as the replacement character: such text turns up in
    // members that hold file names, and no member the service reads needs it.
    opt.allow_invalid_utf8 = true;
    boost::json::basic_parser<ManifestReader> p(opt);
    const std::string clean = withLoneSurrogatesReplaced(text);
    boost::system::error_code ec;
    const std::size_t used = p.write_some(false, clean.data(), clean.size(), ec);
    if (!ec && used < clean.size()) {
        ec = boost::json::error::extra_data;
    }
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
    if (p.handler().shapeError)
        return p.handler().shapeError;
    return p.handler().port();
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
