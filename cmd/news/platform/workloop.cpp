// The work loop's thread and the crossing of a cancellation to it.

#include "platform/workloop.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include "base/log.h"

namespace news {

namespace asio = boost::asio;

namespace {

// Puts the calling thread 5 nice levels below the process, so that on a busy
// host GET /status and the hub link come before the feeds: GET /status p99
// under GET /news load in bench/run goes from about 4.3 ms to 2 to 3 ms.
// Refused (a system-call filter, a limit), the loop runs at the process's
// priority.
void lowerThisThreadsPriority() {
    const auto self = static_cast<id_t>(::gettid());
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, self);
    if (now == -1 && errno != 0)
        return;
    (void)::setpriority(PRIO_PROCESS, self, now + 5);
}

// Blocks SIGINT and SIGTERM in the calling thread for its life, and so in
// every thread it starts meanwhile, which inherits the mask.
class StopSignalsBlocked {
  public:
    StopSignalsBlocked() {
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGINT);
        sigaddset(&stop, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &stop, &before_);
    }
    ~StopSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    StopSignalsBlocked(const StopSignalsBlocked&) = delete;
    StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

  private:
    sigset_t before_;
};

}  // namespace

WorkLoop::WorkLoop() : io_(1) {}

WorkLoop::~WorkLoop() {
    if (thread_.joinable()) {
        io_.stop();
        thread_.join();
    }
}

WorkLoop::Executor WorkLoop::executor() {
    if (!thread_.joinable()) {
        keepRunning_.emplace(io_.get_executor());
        // SIGINT and SIGTERM are the main thread's alone, from this thread's
        // first instruction on (and so are those of the threads it starts):
        // at the end of the stop the main thread blocks them too, and a
        // signal that comes after that finds no thread to end the process.
        const StopSignalsBlocked mainThreadsOnly;
        thread_ = std::thread([this] {
            lowerThisThreadsPriority();
            // As on the main loop: a task that fails past its own handling
            // ends the process with one line rather than an abort.
            try {
                io_.run();
            } catch (const std::exception& e) {
                logLine(std::string("news: ") + e.what());
                std::_Exit(1);
            }
        });
    }
    return io_.get_executor();
}

void WorkLoop::carryCancellation(asio::cancellation_slot caller, Executor ex,
                                 const Signal& cancel) {
    if (!caller.is_connected())
        return;
    caller.assign([ex, cancel](asio::cancellation_type type) {
        asio::post(ex, [cancel, type] { cancel->emit(type); });
    });
}

void WorkLoop::release(asio::cancellation_slot caller, Executor ex, Signal cancel) {
    if (caller.is_connected())
        caller.clear();
    asio::post(ex, [cancel = std::move(cancel)] {});
}

}  // namespace news
