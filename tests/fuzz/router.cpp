// Fuzz target: the admin server's router and path cleaning on an arbitrary
// method and request target. The input is "<method>\0<target>", or a target
// alone (method GET). Invariants: a clean path starts with '/' and cleaning
// it again changes nothing; following a redirect's location never redirects
// again nor fails to decode (the router decodes and cleans it as it does any
// target, so no second decoder is needed here).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/httpserver.h"

namespace {

// The service's route table (adminServer::serve); handlers are never run here.
news::Router serviceRoutes() {
    news::Router r;
    r.addInstant("GET /status", {});
    r.add("GET /news", {});
    r.addInstant("GET /metrics", {});
    return r;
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
            // Following the redirect is neither another redirect nor a bad
            // request: its path, %-decoded the router's own way, is clean.
            const Kind next = router.decide(method, d.location).kind;
            if (next == Kind::redirect || next == Kind::badRequest) {
                std::fprintf(stderr, "redirect to an unclean or unreadable path: %s\n",
                             d.location.c_str());
                std::abort();
            }
            break;
        }
        case Kind::handle:
            if (d.route >= router.size())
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
