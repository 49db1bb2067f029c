// Fuzz target: the admin server's router and path cleaning on an arbitrary
// method and request target. The input is "<method>\0<target>", or a target
// alone (method GET). Invariants: a clean path starts with '/' and cleaning
// it again changes nothing; a redirect's location, %-decoded, is clean (so
// following it never redirects again).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "admin.h"
#include "base/text.h"

namespace {

// The service's route table (adminServer::serve); handlers are never run here.
news::Router serviceRoutes() {
    news::Router r;
    r.addInstant("GET /status", {});
    r.add("GET /news", {});
    return r;
}

bool percentDecode(std::string_view in, std::string& out) {
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out.push_back(in[i]);
            continue;
        }
        if (i + 2 >= in.size() || news::hexValue(in[i + 1]) < 0 || news::hexValue(in[i + 2]) < 0)
            return false;
        out.push_back(
            static_cast<char>(news::hexValue(in[i + 1]) * 16 + news::hexValue(in[i + 2])));
        i += 2;
    }
    return true;
}

void checkClean(std::string_view path) {
    const std::string clean = news::cleanURLPath(path);
    if (clean.empty() || clean[0] != '/' || news::cleanURLPath(clean) != clean) {
        std::fprintf(stderr, "cleanURLPath not idempotent or not rooted: %s\n", clean.c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const news::Router router = serviceRoutes();
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    std::string_view method = "GET", target = in;
    if (std::size_t nul = in.find('\0'); nul != std::string_view::npos) {
        method = in.substr(0, nul);
        target = in.substr(nul + 1);
    }

    checkClean(target);
    const news::RouteDecision d = router.decide(method, target);
    using Kind = news::RouteDecision::Kind;
    switch (d.kind) {
        case Kind::redirect: {
            const std::string_view loc = d.location;
            const std::string_view path = loc.substr(0, loc.find('?'));
            std::string decoded;
            if (!percentDecode(path, decoded) || news::cleanURLPath(decoded) != decoded) {
                std::fprintf(stderr, "redirect to an unclean path: %s\n", d.location.c_str());
                std::abort();
            }
            checkClean(decoded);
            // Following the redirect never redirects again.
            if (router.decide(method, d.location).kind == Kind::redirect) {
                std::fprintf(stderr, "redirect loop at: %s\n", d.location.c_str());
                std::abort();
            }
            break;
        }
        case Kind::handle:
            if (d.route >= 2)
                std::abort();
            break;
        case Kind::methodNotAllowed:
            if (d.allow.empty())
                std::abort();
            break;
        case Kind::notFound:
        case Kind::badRequest:
            break;
    }
    return 0;
}
