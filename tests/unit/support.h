// What several unit tests need: environment variables set for one test only;
// and around real sockets and the real io_context, running the loop until
// something has happened, waiting on the loop for a condition, and a listener
// on a free loopback port. Every wait is bounded, so
// that a fault fails its test instead of hanging the run.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace news::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Sets environment variables for one test and puts back what they were.
class EnvGuard {
  public:
    EnvGuard() = default;
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    ~EnvGuard() {
        for (const auto& [name, old] : saved_) {
            if (old) {
                ::setenv(name.c_str(), old->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    // `value` null unsets the variable.
    void set(const std::string& name, const char* value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            ::setenv(name.c_str(), value, 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// How long a test waits for an event before it counts as never coming.
inline constexpr std::chrono::seconds kEventLimit{20};

// Runs `io` until done() holds or kEventLimit has passed; returns done().
inline bool runUntil(asio::io_context& io, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kEventLimit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_for(std::chrono::milliseconds(10));
    }
    return done();
}

// On the loop: waits, polling every millisecond, until done() holds or
// kEventLimit has passed; returns done().
inline asio::awaitable<bool> waitUntil(std::function<bool()> done) {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + kEventLimit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        tick.expires_after(std::chrono::milliseconds(1));
        co_await tick.async_wait(asio::use_awaitable);
    }
    co_return done();
}

// A listener on 127.0.0.1 at a port the system picks.
inline tcp::acceptor loopbackListener(asio::io_context& io) {
    return tcp::acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
}

// A loopback port that was free a moment ago, for a server that opens its own
// listener.
inline unsigned short freeLoopbackPort() {
    asio::io_context io;
    return loopbackListener(io).local_endpoint().port();
}

}  // namespace news::test
