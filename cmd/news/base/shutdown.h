// The shutdown signal: the process's one cancellation token. Armed for SIGINT
// and SIGTERM, it fires once, at the first of them or on release(); later
// signals are absorbed until release() hands both back to default handling.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

namespace news {

class Shutdown {
  public:
    explicit Shutdown(boost::asio::io_context& io);
    Shutdown(const Shutdown&) = delete;
    Shutdown& operator=(const Shutdown&) = delete;

    // Catches SIGINT and SIGTERM from now on and starts the listener task.
    void arm();

    // True once the token has fired (the "error query" is non-empty).
    bool fired() const { return fired_; }

    // Completes when the token fires (at once if it already has). Cancellable
    // per operation, so it can be raced against a timer or a dial with ||.
    boost::asio::awaitable<void> wait();

    // Fires the token for another reason than a signal (no-op when fired).
    void fire();

    // Fires the token if needed and restores default signal handling.
    void release();

  private:
    boost::asio::io_context& io_;
    boost::asio::signal_set signals_;
    boost::asio::steady_timer gate_;  // never expires; fire() cancels its waits
    bool fired_ = false;
    bool armed_ = false;
};

}  // namespace news
