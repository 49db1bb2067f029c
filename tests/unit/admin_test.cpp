#include "admin.h"

#include <gtest/gtest.h>

namespace news {
namespace {

TEST(CleanPath, Table) {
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
        router.add("GET /status", &adminServer::handleStatus);
        router.add("GET /news", &adminServer::handleNews);
    }
    Router router;
};

TEST_F(RouterTest, Table) {
    using K = RouteDecision::Kind;
    struct Case {
        std::string method, target;
        K kind;
        std::size_t route = 0;
        std::string extra = {};  // location or allow
    };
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
        EXPECT_EQ(d.location, c.kind == K::redirect ? c.extra : "");
        EXPECT_EQ(d.allow, c.kind == K::methodNotAllowed ? c.extra : "");
    }
}

TEST(Router, AllowListsEveryMethodOfThePathSorted) {
    Router r;
    r.add("PUT /x", &adminServer::handleStatus);
    r.add("GET /x", &adminServer::handleStatus);
    r.add("DELETE /x", &adminServer::handleStatus);
    RouteDecision d = r.decide("POST", "/x");
    EXPECT_EQ(d.kind, RouteDecision::Kind::methodNotAllowed);
    EXPECT_EQ(d.allow, "DELETE, GET, HEAD, PUT");
}

TEST(JSONString, EscapingTable) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x0b\x1b", R"("\u000b\u001b")"},
        {"<a&b>", R"("\u003ca\u0026b\u003e")"},
        {"\x7f", "\"\x7f\""},
        {"/'", R"("/'")"},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xe2\x82\xac\xf0\x9f\x98\x80\""},
        {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
        {"\xe2\x80\xaa", "\"\xe2\x80\xaa\""},  // U+202A is written as is
        {"\xff", R"("\ufffd")"},
        {"a\xc3", R"("a\ufffd")"},                              // cut short
        {"\xe2\x82", R"("\ufffd\ufffd")"},                      // each byte on its own
        {"\xc0\x80", R"("\ufffd\ufffd")"},                      // overlong
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
        {"\x80z", R"("\ufffdz")"},
    };
    for (const auto& [in, want] : cases) {
        std::string out;
        appendJSONString(out, in);
        EXPECT_EQ(out, want) << in;
    }
}

TEST(WriteJSON, CompactWithNewlineAndArrays) {
    Reply w;
    writeJSON(w, std::vector<std::string>{"<a&b>", ""});
    EXPECT_EQ(w.res.body(), "[\"\\u003ca\\u0026b\\u003e\",\"\"]\n");
    EXPECT_EQ(w.res[http::field::content_type], "application/json");
    EXPECT_EQ(w.res.result(), http::status::ok);
    EXPECT_TRUE(w.logWriteFailure);

    Reply empty;
    writeJSON(empty, std::vector<std::string>{});
    EXPECT_EQ(empty.res.body(), "[]\n");

    Reply nested;
    writeJSON(nested, std::vector<std::vector<int>>{{1, -2}, {}});
    EXPECT_EQ(nested.res.body(), "[[1,-2],[]]\n");
}

TEST(WriteError, ReplacesHeadersAndDropsLength) {
    Reply w;
    w.res.set(http::field::content_length, "99");
    w.res.set(http::field::content_type, "application/json");
    w.res.set("X-Content-Type-Options", "other");
    writeError(w, "news feed returned 404 Not Found", http::status::bad_gateway);
    EXPECT_EQ(w.res.result(), http::status::bad_gateway);
    EXPECT_EQ(w.res.count(http::field::content_length), 0u);
    EXPECT_EQ(w.res[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(w.res.count("X-Content-Type-Options"), 1u);
    EXPECT_EQ(w.res["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(w.res.body(), "news feed returned 404 Not Found\n");
}

}  // namespace
}  // namespace news
