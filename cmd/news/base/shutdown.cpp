#include "base/shutdown.h"

#include <csignal>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace news {

namespace asio = boost::asio;

Shutdown::Shutdown(asio::io_context& io)
    : io_(io), signals_(io), gate_(io, asio::steady_timer::time_point::max()) {}

void Shutdown::arm() {
    if (armed_)
        return;
    armed_ = true;
    signals_.add(SIGINT);
    signals_.add(SIGTERM);
    // The listener: the first caught signal fires the token. Signals that come
    // later stay registered with the set and so are absorbed.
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
