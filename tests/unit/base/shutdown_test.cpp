/*
 * Drives Shutdown with real signals sent to the own process, and with a timer as a rival, to check
 * waking, absorbing and release. The io_context must run for a waiting coroutine to make progress.
 */
#include "base/shutdown.h"

#include <chrono>
#include <csignal>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/wait.h>
#include <unistd.h>

namespace news {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

TEST(Shutdown, FirstSignalFiresLaterOnesAreAbsorbed) {
    asio::io_context io;
    Shutdown ctx(io);
    // Arming must come before the first kill, or SIGTERM would end the test process.
    ctx.arm();
    bool woke = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await ctx.wait();
            woke = true;
            // A second signal while armed must not kill the process.
            ::kill(::getpid(), SIGINT);
            ::kill(::getpid(), SIGTERM);
        },
        asio::detached);
    ::kill(::getpid(), SIGTERM);
    // Returns as soon as no work is left; the five seconds only bound a hang.
    io.run_for(5s);
    EXPECT_TRUE(woke);
    EXPECT_TRUE(ctx.fired());
    // A context that ran out of work stays stopped, so poll would do nothing without the restart.
    io.restart();
    io.poll();
    ctx.release();
}

TEST(Shutdown, RacesAgainstATimer) {
    asio::io_context io;
    Shutdown ctx(io);
    int winner = -1;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer t(io, 10ms);
            auto r = co_await (ctx.wait() || t.async_wait(asio::use_awaitable));
            winner = static_cast<int>(r.index());
            // Once fired, a wait completes at once and wins.
            ctx.fire();
            // An hour lies far beyond the run limit, so a wait that missed the earlier fire would
            // leave winner at 1.
            asio::steady_timer t2(io, 1h);
            auto r2 = co_await (ctx.wait() || t2.async_wait(asio::use_awaitable));
            winner = winner * 10 + static_cast<int>(r2.index());
        },
        asio::detached);
    io.run_for(5s);
    EXPECT_EQ(winner, 10);  // timer first (1), then the signal (0)
}

TEST(Shutdown, ReleaseRestoresDefaultHandling) {
    // The signal is meant to kill, so a child takes it; a child that survives reaches _exit(0),
    // and WIFSIGNALED is then false.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        asio::io_context io;
        Shutdown ctx(io);
        ctx.arm();
        ctx.release();
        ::kill(::getpid(), SIGTERM);  // must end the process by the signal
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
}  // namespace news
