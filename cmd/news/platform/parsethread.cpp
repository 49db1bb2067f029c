// The parse thread and the streams it serves; the rules of the boundary are
// in the header.

#include "platform/parsethread.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace news {

namespace asio = boost::asio;

struct ParseStream::State {
    State(asio::any_io_executor e, Work w) : ex(std::move(e)), work(std::move(w)) {}

    std::mutex m;
    // Under m.
    std::string waiting;       // pushed, not yet taken by the thread
    bool end = false;          // the end of the input was pushed
    bool endParsed = false;    // ... and the work has taken it
    bool queued = false;       // on the thread's queue or in its hands
    bool wantRoom = false;     // a push was refused; the loop waits for room
    bool wantSettled = false;  // the loop waits in settle()
    bool abandoned = false;    // the loop side is gone: parse and post nothing more
    Parsed verdict = Parsed::more;

    // Fixed.
    const asio::any_io_executor ex;
    // The thread's while the stream is queued; the loop's otherwise.
    Work work;
    // The thread's only.
    std::string inHand;
    // The loop's only.
    std::function<void()> wake;
    asio::steady_timer* settled = nullptr;
};

namespace {

using State = ParseStream::State;

// The thread's queue of streams with something to parse. Made once and never
// destroyed: the detached thread may use it until the process ends.
struct Queue {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::shared_ptr<State>> streams;
};

void serve(Queue& q, std::shared_ptr<State> s);

Queue& parseThread() {
    static Queue* const q = [] {
        auto* q = new Queue;
        std::thread([q] {
            for (;;) {
                std::shared_ptr<State> s;
                {
                    std::unique_lock lock(q->m);
                    q->cv.wait(lock, [q] { return !q->streams.empty(); });
                    s = std::move(q->streams.front());
                    q->streams.pop_front();
                }
                serve(*q, std::move(s));
            }
        }).detach();
        return q;
    }();
    return *q;
}

void enqueue(Queue& q, std::shared_ptr<State> s) {
    {
        std::lock_guard lock(q.m);
        q.streams.push_back(std::move(s));
    }
    q.cv.notify_one();
}

// Tells the loop that something changed; called under s->m, which is what
// keeps a stream's executor alive (see the abandonment in ~ParseStream and in
// the service below).
void postWake(const std::shared_ptr<State>& s) {
    asio::post(s->ex, [s] {
        if (s->abandoned)  // written on this thread only
            return;
        if (s->settled)
            s->settled->cancel();
        if (s->wake)
            s->wake();
    });
}

// One take: everything the stream has waiting, then back to the end of the
// queue if more has come meanwhile, so that streams are served in turn.
void serve(Queue& q, std::shared_ptr<State> s) {
    bool end = false;
    {
        std::lock_guard lock(s->m);
        if (s->abandoned || s->verdict != Parsed::more) {
            s->queued = false;
            return;
        }
        s->inHand.swap(s->waiting);
        end = s->end;
        if (s->wantRoom) {
            s->wantRoom = false;
            postWake(s);
        }
    }
    Parsed v = Parsed::more;
    if (!s->inHand.empty())
        v = s->work(s->inHand, false);
    if (v == Parsed::more && end)
        v = s->work({}, true);
    s->inHand.clear();  // its memory is kept for the next take

    bool again = false;
    {
        std::lock_guard lock(s->m);
        const bool decided = s->verdict == Parsed::more && v != Parsed::more;
        s->verdict = v;
        s->endParsed = end;
        again = v == Parsed::more && !s->abandoned &&
                (!s->waiting.empty() || (s->end && !s->endParsed));
        s->queued = again;
        const bool settledNow = !again && s->wantSettled;
        if (settledNow)
            s->wantSettled = false;
        if (!s->abandoned && (decided || settledNow))
            postWake(s);
    }
    if (again)
        enqueue(q, std::move(s));
}

// The streams alive on one io_context, abandoned when it goes away.
class Streams : public asio::execution_context::service {
  public:
    using key_type = Streams;
    static inline asio::execution_context::id id;

    explicit Streams(asio::execution_context& ctx) : service(ctx) {}

    void add(State* s) { live_.insert(s); }
    void remove(State* s) { live_.erase(s); }

  private:
    void shutdown() override {
        for (State* s : live_) {
            std::lock_guard lock(s->m);
            s->abandoned = true;
        }
        live_.clear();
    }

    std::unordered_set<State*> live_;  // touched on the loop thread only
};

Streams& streamsOf(const asio::any_io_executor& ex) {
    return asio::use_service<Streams>(asio::query(ex, asio::execution::context));
}

}  // namespace

ParseStream::ParseStream(asio::any_io_executor ex, Work work, Held held)
    : state_(std::make_shared<State>(ex, std::move(work))), held_(std::move(held)), settled_(ex) {
    streamsOf(ex).add(state_.get());
    parseThread();  // started here rather than inside a push
}

ParseStream::~ParseStream() {
    {
        std::lock_guard lock(state_->m);
        state_->abandoned = true;
    }
    streamsOf(state_->ex).remove(state_.get());
}

bool ParseStream::parseInline(std::string_view piece, bool end) {
    {
        std::lock_guard lock(state_->m);
        // Only the loop queues a stream, so one that is not queued stays in
        // the loop's hands while the work runs here.
        if (state_->queued || !state_->waiting.empty() || piece.size() > kInlinePiece ||
            held_() > kInlineHeld)
            return false;
    }
    Parsed v = Parsed::more;
    if (!piece.empty())
        v = state_->work(piece, false);
    if (v == Parsed::more && end)
        v = state_->work({}, true);
    std::lock_guard lock(state_->m);
    state_->verdict = v;
    if (end) {
        state_->end = true;
        state_->endParsed = true;
    }
    return true;
}

bool ParseStream::push(std::string_view piece) {
    if (piece.empty())
        return true;
    if (verdict() != Parsed::more || parseInline(piece, false))
        return true;
    std::unique_lock lock(state_->m);
    if (state_->waiting.size() > kMaxWaiting) {
        state_->wantRoom = true;
        return false;
    }
    state_->waiting.append(piece);
    if (state_->queued)
        return true;
    state_->queued = true;
    lock.unlock();
    enqueue(parseThread(), state_);
    return true;
}

Parsed ParseStream::verdict() const {
    std::lock_guard lock(state_->m);
    return state_->verdict;
}

void ParseStream::onWake(std::function<void()> wake) {
    state_->wake = std::move(wake);
}

asio::awaitable<std::optional<Parsed>> ParseStream::settle(bool end) {
    auto cancelled = []() -> asio::awaitable<bool> {
        co_return (co_await asio::this_coro::cancellation_state).cancelled() !=
            asio::cancellation_type::none;
    };
    if (end && !state_->end && verdict() == Parsed::more)
        parseInline({}, true);
    for (;;) {
        {
            std::unique_lock lock(state_->m);
            if (end && !state_->end && state_->verdict == Parsed::more) {
                state_->end = true;
                if (!state_->queued) {
                    state_->queued = true;
                    lock.unlock();
                    enqueue(parseThread(), state_);
                    lock.lock();
                }
            }
            if (state_->verdict != Parsed::more || !state_->queued)
                co_return state_->verdict;
            state_->wantSettled = true;
        }
        if (co_await cancelled())
            co_return std::nullopt;
        // A wait that the thread's post ends by cancelling the timer; the
        // caller's cancellation ends it too.
        settled_.expires_at(asio::steady_timer::time_point::max());
        state_->settled = &settled_;
        co_await settled_.async_wait(asio::as_tuple(asio::use_awaitable));
        state_->settled = nullptr;
    }
}

}  // namespace news
