#include "platform/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace news {
namespace {

EnvLookup envOf(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) {
        auto it = vars.find(name);
        return it == vars.end() ? std::string() : it->second;
    };
}

TEST(NoProxy, Matching) {
    struct Case {
        std::string host;
        std::uint16_t port;
        std::string list;
        bool excluded;
    };
    const std::vector<Case> cases = {
        {"hub.example.com", 443, "", false},
        {"hub.example.com", 443, "*", true},
        {"hub.example.com", 443, " other.org , *", true},
        {"hub.example.com", 443, "example.com", true},  // name and subdomains
        {"example.com", 443, "example.com", true},
        {"badexample.com", 443, "example.com", false},
        {"hub.example.com", 443, ".example.com", true},  // subdomains only
        {"example.com", 443, ".example.com", false},
        {"hub.example.com", 443, "*.example.com", true},
        {"HUB.Example.COM", 443, "hub.example.com", true},  // letter case aside
        {"hub.example.com", 443, "hub.example.com:443", true},
        {"hub.example.com", 8443, "hub.example.com:443", false},
        {"10.1.2.3", 80, "10.1.2.3", true},
        {"10.1.2.3", 80, "10.1.2.4", false},
        {"10.1.2.3", 80, "10.0.0.0/8", true},
        {"11.1.2.3", 80, "10.0.0.0/8", false},
        {"2001:db8::1", 80, "2001:db8::1", true},
        {"2001:db8::1", 80, "2001:db8::/32", true},
        {"2001:db8::1", 80, "[2001:db8::1]:80", true},
        {"2001:db8::1", 81, "[2001:db8::1]:80", false},
        {"hub.example.com", 443, ",,", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(excludedByNoProxy(c.host, c.port, c.list), c.excluded)
            << c.host << ":" << c.port << " in " << c.list;
    }
}

TEST(Proxy, Loopback) {
    for (const char* h :
         {"localhost", "LOCALHOST", "127.0.0.1", "127.9.9.9", "::1", "::ffff:127.0.0.1"}) {
        EXPECT_TRUE(isLoopbackHost(h)) << h;
    }
    for (const char* h : {"vm", "128.0.0.1", "10.0.0.1", "localhost.example", "::2"}) {
        EXPECT_FALSE(isLoopbackHost(h)) << h;
    }
}

TEST(Proxy, ChoiceFromEnvironment) {
    auto env = envOf({{"HTTP_PROXY", "http://u:p%40ss@proxy:3128"},
                      {"http_proxy", "http://lower:1"},
                      {"https_proxy", "socks5://s:1080"},
                      {"NO_PROXY", "skip.example"}});
    auto ws = proxyFor(false, "hub.example", 80, env);
    ASSERT_TRUE(ws.ok());
    ASSERT_TRUE(ws->has_value());
    EXPECT_EQ((*ws)->scheme, "http");
    EXPECT_EQ((*ws)->host, "proxy");
    EXPECT_EQ((*ws)->port, 3128);
    EXPECT_EQ((*ws)->user, "u");
    EXPECT_EQ((*ws)->password, "p@ss");
    EXPECT_EQ((*ws)->display(), "http://proxy:3128");

    auto wss = proxyFor(true, "hub.example", 443, env);
    ASSERT_TRUE(wss.ok());
    EXPECT_EQ((*wss)->display(), "socks5://s:1080");

    EXPECT_FALSE(proxyFor(false, "skip.example", 80, env)->has_value());
    EXPECT_FALSE(proxyFor(false, "localhost", 80, env)->has_value());
    EXPECT_FALSE(proxyFor(false, "127.0.0.1", 80, env)->has_value());
    EXPECT_FALSE(proxyFor(false, "hub", 80, envOf({}))->has_value());

    // Defaults: a bare host:port is an HTTP proxy; ports 80 and 1080.
    EXPECT_EQ((*proxyFor(false, "h", 80, envOf({{"HTTP_PROXY", "p:8080"}})))->display(),
              "http://p:8080");
    EXPECT_EQ((*proxyFor(false, "h", 80, envOf({{"HTTP_PROXY", "http://p"}})))->port, 80);
    EXPECT_EQ((*proxyFor(false, "h", 80, envOf({{"HTTP_PROXY", "socks5://p"}})))->port, 1080);
}

TEST(Proxy, UnusableSettingsFailWithoutShowingTheValue) {
    for (const char* value :
         {"ftp://user:secret@p:21", "https://user:secret@p", "http://user:secret@p:99999",
          "http://user:secret@:8080", "http://user:secret@p:abc/", "http://user:secret@p:8a0",
          "user:secret@p:3128:3128", "http://user:secret@p%00.example:3128",
          "socks5://user:secret@p:/"}) {
        auto r = proxyFor(false, "hub", 80, envOf({{"HTTP_PROXY", value}}));
        ASSERT_FALSE(r.ok()) << value;
        EXPECT_EQ(r.error().message().find("secret"), std::string::npos) << r.error().message();
        EXPECT_EQ(r.error().message().rfind("proxy from HTTP_PROXY: ", 0), 0u);
    }
}

}  // namespace
}  // namespace news
