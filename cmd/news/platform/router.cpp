// The HTTP server's routing: path cleaning and the method-and-path router.
// Pure functions of the request line, kept apart from the server so that
// they can be exercised without sockets or coroutines.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "platform/httpserver.h"

namespace news {

// Turns a request target into a decision: serve a registered route, redirect to the cleaned path,
// or report a malformed target, an unknown path or a wrong method. decide() strips scheme, host
// and query, decodes the path and only then cleans it, so an escaped slash or dot counts like a
// plain one. add() and addInstant() fill the table that decide() searches, and a match is reported
// as an index into it, with the handler left for the caller to run.
std::string cleanURLPath(std::string_view p) {
    std::string out = "/";
    out.reserve(p.size() + 1);
    std::size_t i = 0;
    while (i < p.size()) {
        std::size_t end = p.find('/', i);
        if (end == std::string_view::npos)
            end = p.size();
        std::string_view seg = p.substr(i, end - i);
        i = end + 1;
        if (seg.empty() || seg == ".")
            continue;
        if (seg == "..") {
            // Drops the last segment: "/a/b" becomes "/a", and "/a", whose only slash is at 0, is
            // held at length 1 as "/". At the root nothing is dropped, so ".." cannot climb above
            // it.
            if (out.size() > 1)
                out.resize(std::max<std::size_t>(out.rfind('/'), 1));
            continue;
        }
        if (out.back() != '/')
            out.push_back('/');
        out.append(seg);
    }
    // A trailing slash survives cleaning, so "/a/" and "/a" remain different paths to the router.
    if (!p.empty() && p.back() == '/' && out.back() != '/')
        out.push_back('/');
    return out;
}

namespace {

// %-decodes a path; false for a broken escape.
bool percentDecode(std::string_view in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out.push_back(in[i]);
            continue;
        }
        // Both digits must be present: a final "%4" fails, "%41" passes.
        if (i + 2 >= in.size())
            return false;
        int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return true;
}

// A clean path written back as a target path: bytes that may stand in a path
// segment unescaped stay, every other byte is %-escaped.
std::string escapePath(std::string_view p) {
    static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@/";
    std::string out;
    out.reserve(p.size());
    for (char ch : p) {
        // Plain char may be signed; without the cast a byte such as 0xC3 could give a negative
        // index below instead of 12 and 3.
        unsigned char c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            kKeep.find(ch) != std::string_view::npos) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back("0123456789ABCDEF"[c >> 4]);
            out.push_back("0123456789ABCDEF"[c & 15]);
        }
    }
    return out;
}

// Only `s` is folded, so `prefix` must already be in lower case.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

}  // namespace

// "GET /news" splits at 3 into method and path. The path is compared with a decoded, cleaned one,
// so it must be registered in that form to match.
void Router::add(std::string_view pattern, RouteHandler handler) {
    std::size_t blank = pattern.find(' ');
    routes_.push_back(Route{std::string(pattern.substr(0, blank)),
                            std::string(pattern.substr(blank + 1)),
                            std::move(handler),
                            {}});
}

void Router::addInstant(std::string_view pattern, InstantHandler handler) {
    std::size_t blank = pattern.find(' ');
    routes_.push_back(Route{std::string(pattern.substr(0, blank)),
                            std::string(pattern.substr(blank + 1)),
                            {},
                            std::move(handler)});
}

RouteDecision Router::decide(std::string_view method, std::string_view target) const {
    RouteDecision d;
    // The absolute form names scheme and host first; the host plays no part.
    std::string_view path = target;
    for (std::string_view scheme : {"http://", "https://"}) {
        if (startsWithNoCase(target, scheme)) {
            std::string_view rest = target.substr(scheme.size());
            std::size_t at = rest.find_first_of("/?");
            path = at == std::string_view::npos ? std::string_view() : rest.substr(at);
        }
    }
    std::string_view query;
    if (std::size_t q = path.find('?'); q != std::string_view::npos) {
        query = path.substr(q + 1);
        path = path.substr(0, q);
    }

    std::string decoded;
    if (!percentDecode(path, decoded)) {
        d.kind = RouteDecision::Kind::badRequest;
        return d;
    }
    std::string clean = cleanURLPath(decoded);
    // Compared with the decoded path, so needless escapes alone cause no redirect. This comes
    // before the route search, so unclean paths redirect even when no route exists.
    if (clean != decoded) {
        d.kind = RouteDecision::Kind::redirect;
        d.location = escapePath(clean);
        if (!query.empty()) {
            d.location.push_back('?');
            d.location.append(query);
        }
        return d;
    }

    std::vector<std::string_view> allowed;
    for (std::size_t i = 0; i < routes_.size(); ++i) {
        const Route& r = routes_[i];
        if (r.path != clean)
            continue;
        // The first match in registration order wins, so a HEAD route takes effect only if added
        // before the GET route of the same path.
        if (r.method == method || (r.method == "GET" && method == "HEAD")) {
            d.kind = RouteDecision::Kind::handle;
            d.route = i;
            return d;
        }
        allowed.push_back(r.method);
        if (r.method == "GET")
            allowed.push_back("HEAD");
    }
    if (allowed.empty()) {
        d.kind = RouteDecision::Kind::notFound;
        return d;
    }
    // std::unique removes only neighbouring duplicates, hence the sort. GET and DELETE routes give
    // "DELETE, GET, HEAD".
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    d.kind = RouteDecision::Kind::methodNotAllowed;
    for (std::size_t i = 0; i < allowed.size(); ++i) {
        if (i > 0)
            d.allow.append(", ");
        d.allow.append(allowed[i]);
    }
    return d;
}

}  // namespace news
