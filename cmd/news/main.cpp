// The entry: the whole life of the news process. Parses the command line,
// loads the configuration, arms the shutdown signal, starts the admin server
// and then the hub link, waits for SIGINT or SIGTERM and stops the admin
// server gracefully. Only this file turns an error into the end of the process.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "admin.h"
#include "base/log.h"
#include "base/notify.h"
#include "base/quote.h"
#include "base/shutdown.h"
#include "config.h"
#include "conn.h"
#include "news.h"
#include "platform/cmdline.h"
#include "platform/workloop.h"

namespace asio = boost::asio;

namespace {

// Descriptors 0, 1 and 2 that the parent left closed are opened on /dev/null,
// before anything else opens a file: otherwise the first file, socket or
// eventfd opened would become standard error and every log line would be
// written into it. Returns false when /dev/null cannot be opened.
bool openStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free descriptor: fd itself, as those below it are open.
        int opened = ::open("/dev/null", O_RDWR);
        if (opened != fd) {
            if (opened >= 0)
                ::close(opened);
            return false;
        }
    }
    return true;
}

// A fatal start-up error: one line, then the process ends at once.
[[noreturn]] void fatal(std::string_view prefix, const news::Error& err) {
    news::logLine(std::string(prefix) + err.message());
    std::_Exit(1);
}

// Ends the process at once, after an orderly stop: tasks that may still run
// are not waited for. A hub lookup can be blocked in the system's resolver,
// which nothing interrupts, and destroying the loop would wait for it.
[[noreturn]] void endStoppedProcess() {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();  // which the exit below would skip
#endif
    std::_Exit(0);
}

// Tells the service manager "WATCHDOG=1" at half the interval it asked for
// (WatchdogSec= in the unit), from the main loop: when the loop stops
// turning, the notices stop and the manager restarts the service.
asio::awaitable<void> keepWatchdog(std::chrono::microseconds interval) {
    using namespace std::chrono_literals;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        news::notifyServiceManager("WATCHDOG=1");
        timer.expires_after(std::max<std::chrono::microseconds>(interval / 2, 1ms));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// Runs the service until the shutdown signal has been handled, then ends the
// process.
[[noreturn]] void run(const news::Config& cfg) {
    asio::io_context io(1);
    // Stopped, with its thread joined, before the main loop goes: nothing
    // on it may still reach the main loop then.
    news::WorkLoop feeds;
    // Counted into by the admin server and the hub link, on this loop.
    news::ServiceMetrics metrics(news::newsFeedLangs);
    metrics.version = NEWS_VERSION;
    news::Shutdown ctx(io);
    ctx.arm();

    // The admin server starts before the hub link: when its port cannot be
    // opened, the hub is never contacted.
    news::adminServer admin{feeds, metrics};
    auto adminSrv = admin.serve(io, cfg.AdminPort);
    if (!adminSrv)
        fatal("news: admin: ", adminSrv.error());
    news::logf("news: admin: listening on 127.0.0.1:{}", cfg.AdminPort);
    news::notifyServiceManager("READY=1");
    if (const auto interval = news::watchdogInterval(); interval.count() > 0)
        asio::co_spawn(io, keepWatchdog(interval), asio::detached);
    // The hub link runs in the background for the life of the process; the
    // entry never waits for it.
    news::conn hub{metrics.hub};
    asio::co_spawn(io, hub.reconnectLoop(ctx, cfg), asio::detached);

    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await ctx.wait();
            news::notifyServiceManager("STOPPING=1");
            // Graceful shutdown of the admin server, with no time limit.
            if (auto err = co_await (*adminSrv)->shutdown()) {
                news::logLine("news: admin: shutdown: " + err.message());
            }
            news::logLine("news: stopped");
            io.stop();
        },
        asio::detached);
    io.run();
    // The stop is done. Every SIGINT and SIGTERM from here on is absorbed
    // too, until the process has ended with status 0: they are blocked in
    // this thread, as in every other since its start (the work loop's), so
    // one that comes after the release below hands them back to their
    // default action stays pending, and the process ends first.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ctx.release();
    endStoppedProcess();
}

}  // namespace

int main(int argc, char** argv) {
    using news::CommandLineOutcome;

    if (!openStandardDescriptors())
        return 1;  // nowhere to report it
    // A log reader that goes away (a pipe to a collector that restarts) must
    // not end the process: the log write then fails and is dropped (log.cpp),
    // and the stop stays orderly. The sockets do not rely on SIGPIPE either:
    // their write errors are reported as errors.
    std::signal(SIGPIPE, SIG_IGN);
    // A parent may hand down a signal mask that blocks SIGINT or SIGTERM:
    // the process could then never be stopped. Unblocked here, before any
    // thread starts, so that every thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    ::pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);

    const std::string program = argc > 0 ? argv[0] : "news";
    auto cmd = news::parseCommandLine(std::vector<std::string>(argv + (argc > 0), argv + argc));
    if (cmd.kind == CommandLineOutcome::Kind::help) {
        std::fputs(news::usage(program).c_str(), stderr);
        return 0;
    }
    if (cmd.kind == CommandLineOutcome::Kind::version) {
        std::fputs("news " NEWS_VERSION "\n", stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (cmd.kind == CommandLineOutcome::Kind::bad) {
        std::fputs((cmd.complaint + "\n" + news::usage(program)).c_str(), stderr);
        return 2;
    }

    auto cfg = news::loadConfig(cmd.options.configPath);
    if (!cfg)
        fatal("news: config: ", cfg.error());
    if (cmd.options.check) {
        // The same load as a start, and nothing started: no port, no hub.
        news::logf(
            "news: check: configuration {} and manifest {} are valid \u2014 name={} "
            "admin_port={}",
            news::quote(cmd.options.configPath),
            news::quote(news::manifestPath(cmd.options.configPath)), cfg->Name, cfg->AdminPort);
        return 0;
    }

    news::logf("news: starting \u2014 name={} admin_port={}", cfg->Name, cfg->AdminPort);
    // The event loop and the signal handling need descriptors of their own;
    // when the process has none left, or a task fails past its own handling,
    // the process ends with one line rather than an abort.
    try {
        run(*cfg);
    } catch (const std::exception& e) {
        news::logLine(std::string("news: ") + e.what());
        std::_Exit(1);
    }
}
