#include "base/shutdown.h"

#include <csignal>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace news {

namespace asio = boost::asio;

namespace {

// The signal set's own handler, which hands a signal to the loop.
void (*setHandler)(int) = nullptr;

// Runs in the signal's context: from the first stop signal on, both are
// ignored by the kernel itself, before any reaches the loop. A stream of
// them (a supervisor repeating its signal in a tight loop) would otherwise
// interrupt the stop with one delivery each, faster than it can make
// progress. release() still hands both back to their default action.
void onFirstStopSignal(int sig) {
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_IGN);
    setHandler(sig);
}

// Puts onFirstStopSignal in front of the signal set's handler, with the
// set's own flags and mask.
void ignoreAfterFirstSignal() {
    struct sigaction action {};
    for (int sig : {SIGINT, SIGTERM}) {
        ::sigaction(sig, nullptr, &action);
        if (action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN ||
            action.sa_handler == onFirstStopSignal || (action.sa_flags & SA_SIGINFO) != 0)
            return;  // not the set's handler as expected: leave it as it is
        setHandler = action.sa_handler;
        action.sa_handler = onFirstStopSignal;
        ::sigaction(sig, &action, nullptr);
    }
}

}  // namespace

Shutdown::Shutdown(asio::io_context& io)
    : io_(io), signals_(io), gate_(io, asio::steady_timer::time_point::max()) {}

void Shutdown::arm() {
    if (armed_)
        return;
    armed_ = true;
    signals_.add(SIGINT);
    signals_.add(SIGTERM);
    ignoreAfterFirstSignal();
    // The listener: the first caught signal fires the token.
    signals_.async_wait([this](const boost::system::error_code& ec, int) {
        if (!ec)
            fire();
    });
}

asio::awaitable<void> Shutdown::wait() {
    if (fired_)
        co_return;
    boost::system::error_code ec;
    co_await gate_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Cancelled from outside (lost a race) rather than woken by fire().
    if (!fired_)
        throw boost::system::system_error(asio::error::operation_aborted);
}

void Shutdown::fire() {
    if (fired_)
        return;
    fired_ = true;
    gate_.cancel();
}

void Shutdown::release() {
    fire();
    if (armed_) {
        boost::system::error_code ec;
        signals_.clear(ec);  // back to the default action
        signals_.cancel(ec);
        armed_ = false;
    }
}

}  // namespace news
