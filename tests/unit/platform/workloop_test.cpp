// The work loop: a coroutine crosses to its thread and its result, its
// exception and the caller's cancellation cross the boundary the right way.

#include "platform/workloop.h"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../support.h"

namespace news {
namespace {

namespace asio = boost::asio;
using test::runUntil;

// Spawns `task` on `io`, runs the loop until it ends and returns its result.
template <class T>
std::optional<T> runOnLoop(asio::io_context& io, asio::awaitable<T> task,
                           asio::cancellation_slot slot = {}) {
    std::optional<T> got;
    bool ended = false;
    asio::co_spawn(io, std::move(task),
                   asio::bind_cancellation_slot(slot, [&](std::exception_ptr e, T v) {
                       ended = true;
                       if (!e)
                           got = std::move(v);
                   }));
    EXPECT_TRUE(runUntil(io, [&] { return ended; }));
    return got;
}

TEST(WorkLoop, RunsTheWorkOnItsOwnThreadAndResumesTheCallerOnItsLoop) {
    asio::io_context io(1);
    WorkLoop work;
    const auto caller = std::this_thread::get_id();
    std::string lent;  // written by the work, read by the caller after it
    auto task = [&]() -> asio::awaitable<std::string> {
        auto where = co_await work.run([&]() -> asio::awaitable<std::thread::id> {
            lent = "written on the work loop";
            co_return std::this_thread::get_id();
        }());
        co_await work.run([&]() -> asio::awaitable<void> {
            lent += ", twice";
            co_return;
        }());
        EXPECT_EQ(std::this_thread::get_id(), caller);
        co_return where != caller ? lent : std::string("ran on the caller's thread");
    };
    EXPECT_EQ(runOnLoop(io, task()), "written on the work loop, twice");
}

TEST(WorkLoop, AnExceptionOfTheWorkReachesTheCaller) {
    asio::io_context io(1);
    WorkLoop work;
    auto task = [&]() -> asio::awaitable<std::string> {
        try {
            co_await work.run([]() -> asio::awaitable<int> {
                throw std::runtime_error("the work failed");
                co_return 0;
            }());
        } catch (const std::runtime_error& e) {
            co_return e.what();
        }
        co_return "no exception";
    };
    EXPECT_EQ(runOnLoop(io, task()), "the work failed");
}

TEST(WorkLoop, TheCallersCancellationEndsTheWorkWhichIsAwaited) {
    asio::io_context io(1);
    WorkLoop work;
    asio::cancellation_signal cancel;
    bool started = false;
    auto task = [&]() -> asio::awaitable<std::string> {
        co_return co_await work.run([&]() -> asio::awaitable<std::string> {
            asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
            started = true;  // read by the caller only after the work ends
            auto [ec] = co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return ec == asio::error::operation_aborted ? "cancelled" : ec.message();
        }());
    };
    // The cancellation is emitted on the caller's loop once the work waits.
    asio::steady_timer soon(io, std::chrono::milliseconds(20));
    soon.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
    EXPECT_EQ(runOnLoop(io, task(), cancel.slot()), "cancelled");
    EXPECT_TRUE(started);
}

}  // namespace
}  // namespace news
