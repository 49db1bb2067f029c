#include "platform/serverurl.h"

#include <gtest/gtest.h>

namespace news {
namespace {

TEST(ServerURL, WellFormed) {
    struct Case {
        std::string text, scheme, host;
        std::uint16_t port;
        std::string hostAndPort, target;
    };
    const std::vector<Case> cases = {
        {"ws://localhost:8080/ws", "ws", "localhost", 8080, "localhost:8080", "/ws"},
        {"WSS://Hub.Example/a/b?x=1&y", "wss", "Hub.Example", 0, "Hub.Example", "/a/b?x=1&y"},
        {"ws://h", "ws", "h", 0, "h", "/"},
        {"ws://h?q", "ws", "h", 0, "h", "/?q"},
        {"ws://h:0080/ws", "ws", "h", 80, "h:0080", "/ws"},
        {"ws://h:65535/", "ws", "h", 65535, "h:65535", "/"},
        {"ws://[::1]:9/ws", "ws", "::1", 9, "[::1]:9", "/ws"},
        {"ws://%68ub/%7e", "ws", "hub", 0, "%68ub", "/%7e"},
        {"http://u:p%40ss@proxy:3128", "http", "proxy", 3128, "proxy:3128", "/"},
    };
    for (const auto& c : cases) {
        auto u = parseServerURL(c.text);
        ASSERT_TRUE(u.ok()) << c.text << ": " << u.error().message();
        EXPECT_EQ(u->scheme, c.scheme) << c.text;
        EXPECT_EQ(u->host, c.host) << c.text;
        EXPECT_EQ(u->port, c.port) << c.text;
        EXPECT_EQ(u->hostAndPort, c.hostAndPort) << c.text;
        EXPECT_EQ(u->target, c.target) << c.text;
    }
    auto withUser = parseServerURL("http://u:p%40ss@proxy:3128");
    EXPECT_TRUE(withUser->hasUserInfo && withUser->hasPassword);
    EXPECT_EQ(withUser->password, "p@ss");
    EXPECT_TRUE(parseServerURL("ws://h/ws#f")->hasFragment);
}

TEST(ServerURL, Refused) {
    struct Case {
        std::string text, error;
    };
    const std::vector<Case> cases = {
        // Boost.URL alone reads these as a port (or none) and a path without "/".
        {"ws://127.0.0.1:abc/ws", "malformed URL"},
        {"ws://127.0.0.1:-1/ws", "malformed URL"},
        {"ws://localhost:8a0/ws", "malformed URL"},
        {"ws://h:80:80/ws", "malformed URL"},
        {"ws://h:8080abc", "malformed URL"},
        {"ws://h:80 x/ws", "malformed URL"},
        {"ws:h/ws", "malformed URL"},
        {"ws:/ws", "malformed URL"},
        {"not a url", "malformed URL"},
        {"", "malformed URL"},
        {"ws:///ws", "no host"},
        {"ws://:80/ws", "no host"},
        {"ws://u:secret@/ws", "no host"},
        {"ws://localhost%00.example/ws", "host holding control characters"},
        {"ws://127.0.0.1%00.example/ws", "malformed URL"},
        {"ws://a%0d%0aX:1/ws", "host holding control characters"},
        {"ws://a%20b/ws", "host holding control characters"},
        {"ws://h:/ws", "invalid port \"\""},
        {"ws://h:0/ws", "invalid port \"0\""},
        {"ws://h:65536/ws", "invalid port \"65536\""},
        {"ws://h:99999999999999999999/ws", "invalid port \"99999999999999999999\""},
        {"ws://[v1.x]/ws", "unsupported host address"},
    };
    for (const auto& c : cases) {
        auto u = parseServerURL(c.text);
        ASSERT_FALSE(u.ok()) << c.text;
        EXPECT_EQ(u.error().message(), c.error) << c.text;
    }
}

}  // namespace
}  // namespace news
