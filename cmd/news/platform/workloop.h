// A second event loop on a thread of its own, for work that must not hold up
// the main one: GET /news fetches, decodes and encodes feeds there, so that
// however many of them are in flight, GET /status, the hub link and the
// signals are served at once (the GET /status p99 goal under GET /news load
// in bench/run: 8.7 ms with everything on one loop).
//
// The boundary, all of it:
// - run() hands a coroutine to this loop and resumes the caller on its own
//   executor with the coroutine's result, or rethrows its exception.
// - The caller waits for the coroutine's end whatever happens, so the
//   coroutine may use what the caller lends it by reference (a request's
//   reply); the caller touches none of it meanwhile.
// - The caller's cancellation is carried over: it is emitted on this loop's
//   thread, where the coroutine runs.
// - The thread starts on the first run(), so an idle process has none.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace news {

class WorkLoop {
  public:
    WorkLoop();
    // Stops the loop, abandoning whatever still runs on it, and joins its
    // thread. Its owner outlives every run() and the loop that awaits them.
    ~WorkLoop();
    WorkLoop(const WorkLoop&) = delete;
    WorkLoop& operator=(const WorkLoop&) = delete;

    // Runs `work` on this loop; see the boundary above. Called from one
    // thread only (the main loop's).
    template <class T>
    boost::asio::awaitable<T> run(boost::asio::awaitable<T> work);

  private:
    using Executor = boost::asio::io_context::executor_type;
    using Signal = std::shared_ptr<boost::asio::cancellation_signal>;

    // This loop's executor, with its thread started on the first call.
    Executor executor();
    // Connects the caller's cancellation slot to `cancel`, emitted on `ex`.
    static void carryCancellation(boost::asio::cancellation_slot caller, Executor ex,
                                  const Signal& cancel);
    // Disconnects the caller's slot and lets `cancel` go on `ex`'s thread,
    // after any emission still queued there.
    static void release(boost::asio::cancellation_slot caller, Executor ex, Signal cancel);

    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<Executor>> keepRunning_;
    std::thread thread_;
};

template <class T>
boost::asio::awaitable<T> WorkLoop::run(boost::asio::awaitable<T> work) {
    namespace asio = boost::asio;
    const Executor ex = executor();
    // The coroutine's cancellation signal is emitted, and finally destroyed,
    // on this loop's thread only: Asio's signals are not shared safely
    // between threads.
    auto cancel = std::make_shared<asio::cancellation_signal>();
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    carryCancellation(state.slot(), ex, cancel);
    auto ended = co_await asio::co_spawn(
        ex, std::move(work),
        asio::bind_cancellation_slot(cancel->slot(), asio::as_tuple(asio::use_awaitable)));
    release(state.slot(), ex, std::move(cancel));
    if (std::exception_ptr failure = std::get<0>(ended))
        std::rethrow_exception(failure);
    if constexpr (std::is_void_v<T>)
        co_return;  // said, not implied: GCC 12 may trap where a coroutine flows off its end
    else
        co_return std::move(std::get<1>(ended));
}

}  // namespace news
