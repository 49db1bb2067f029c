/*
 * Checks how a request path is cleaned and how a method and raw target become a routing decision,
 * with no socket and no request served. The path table calls cleanURLPath directly; the others
 * register routes on a Router and compare the fields of what decide returns. A route is known by
 * its place in the order of the add calls, so the expected numbers depend on that order.
 */
#include <gtest/gtest.h>

#include "platform/httpserver.h"

namespace news {
namespace {

// The co_return makes this a coroutine, so it gives back a valid awaitable though it has nothing
// to do.
boost::asio::awaitable<void> nothing(Reply&, const Request&) {
    co_return;
}

TEST(CleanURLPath, Table) {
    // A trailing slash survives only as the end of the cleaned path: "/a/./" gives "/a/", but
    // "/status/." ends in a dot element and gives "/status". Extra ".." elements stop at the root,
    // and "..a" or "..." are ordinary names.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "/"},
        {"/", "/"},
        {"status", "/status"},
        {"/status", "/status"},
        {"//status", "/status"},
        {"/status/", "/status/"},
        {"/status//", "/status/"},
        {"///a//b///", "/a/b/"},
        {"/./status", "/status"},
        {"/status/.", "/status"},
        {"/a/./", "/a/"},
        {"/a/../status", "/status"},
        {"/a/b/../..", "/"},
        {"/..", "/"},
        {"/../", "/"},
        {"/../../status", "/status"},
        {"/a/b/../", "/a/"},
        {"/..a/.b/...", "/..a/.b/..."},
        {"a/../../b", "/b"},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(cleanURLPath(in), want) << in;
}

class RouterTest : public ::testing::Test {
  protected:
    RouterTest() {
        // Added first, so this is route 0 and "/news" is route 1 in the table below.
        router.add("GET /status", nothing);
        router.add("GET /news", nothing);
    }
    Router router;
};

TEST_F(RouterTest, Table) {
    using K = RouteDecision::Kind;
    struct Case {
        std::string method, target;
        K kind;
        // Compared in every row, so a decision that handles nothing must also leave the route at
        // 0.
        std::size_t route = 0;
        std::string extra = {};  // location or allow
    };
    // Cleaning comes before the method and the route: "POST //status" is redirected, not refused,
    // and "//status//" is sent to "/status/", which has no route. The path is decoded, cleaned and
    // escaped again, so %0d%0a comes back as %0D%0A and never as a raw line end, while the query
    // is passed on as it came.
    const std::vector<Case> cases = {
        {"GET", "/status", K::handle, 0},
        {"HEAD", "/status", K::handle, 0},
        {"GET", "/status?x=1", K::handle, 0},
        {"GET", "/news?lang=ja", K::handle, 1},
        {"HEAD", "/news", K::handle, 1},
        {"GET", "http://example.test/status", K::handle, 0},
        {"GET", "HTTP://example.test/news?lang=de", K::handle, 1},
        {"GET", "/%73tatus", K::handle, 0},
        {"POST", "/status", K::methodNotAllowed, 0, "GET, HEAD"},
        {"DELETE", "/news", K::methodNotAllowed, 0, "GET, HEAD"},
        {"get", "/status", K::methodNotAllowed, 0, "GET, HEAD"},
        {"GET", "/status/", K::notFound},
        {"GET", "/Status", K::notFound},
        {"GET", "/", K::notFound},
        {"GET", "/statusx", K::notFound},
        {"GET", "/news/x", K::notFound},
        {"GET", "//status?x=1", K::redirect, 0, "/status?x=1"},
        {"GET", "//status?", K::redirect, 0, "/status"},
        {"POST", "//status", K::redirect, 0, "/status"},
        {"GET", "/a/../status", K::redirect, 0, "/status"},
        {"GET", "/./news?lang=ja&x=%20", K::redirect, 0, "/news?lang=ja&x=%20"},
        {"GET", "/status/.", K::redirect, 0, "/status"},
        {"GET", "/../../status", K::redirect, 0, "/status"},
        {"GET", "//status//", K::redirect, 0, "/status/"},
        {"GET", "status", K::redirect, 0, "/status"},
        {"GET", "*", K::redirect, 0, "/*"},
        {"GET", "http://example.test", K::redirect, 0, "/"},
        {"GET", "/%2e%2e/status", K::redirect, 0, "/status"},
        {"GET", "//a%20b%0d%0a%3fc", K::redirect, 0, "/a%20b%0D%0A%3Fc"},
        {"GET", "/%zz", K::badRequest},
        {"GET", "/%4", K::badRequest},
        {"GET", "/%", K::badRequest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        RouteDecision d = router.decide(c.method, c.target);
        EXPECT_EQ(d.kind, c.kind);
        EXPECT_EQ(d.route, c.route);
        // The field that does not belong to the decision's kind must stay empty.
        EXPECT_EQ(d.location, c.kind == K::redirect ? c.extra : "");
        EXPECT_EQ(d.allow, c.kind == K::methodNotAllowed ? c.extra : "");
    }
}

TEST(Router, AllowListsEveryMethodOfThePathSorted) {
    // Added out of order to show the sorting; HEAD is listed though only GET was added.
    Router r;
    r.add("PUT /x", nothing);
    r.add("GET /x", nothing);
    r.add("DELETE /x", nothing);
    RouteDecision d = r.decide("POST", "/x");
    EXPECT_EQ(d.kind, RouteDecision::Kind::methodNotAllowed);
    EXPECT_EQ(d.allow, "DELETE, GET, HEAD, PUT");
}

}  // namespace
}  // namespace news
