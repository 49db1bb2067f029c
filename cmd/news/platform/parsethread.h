// Work whose cost a peer controls (parsing the document that a feed sends)
// runs here, off the event loop, so that no step of the loop waits long for
// it. One thread for the process, started on first use, serves every stream,
// one take of a stream's waiting bytes at a time, streams in turn.
//
// A piece whose cost is known to be small (see kInlinePiece) is parsed at
// once on the loop instead, when the thread holds nothing of its stream: an
// ordinary document never crosses to the thread. This serves the GET /news
// CPU goal against the Go peer in bench/run: the two hand-overs per piece
// cost about a third of the CPU of a 100-item request.
//
// The thread boundary, all of it:
// - What crosses: pieces of input, copied into the stream's buffer under the
//   stream's mutex (loop to thread); the stream's verdict, set under that
//   mutex, and a handler posted to the stream's executor that tells the loop
//   something changed (thread to loop). Nothing else is shared.
// - Who owns what: a stream's state (buffer, work, verdict) is shared by its
//   ParseStream on the loop and by the thread while the stream is queued or
//   in hand; it lives until both have let go. The work (and what it captures,
//   such as a decoder) runs one call at a time: on the thread while the
//   stream is queued or in hand, on the loop otherwise. The loop may read
//   what the work wrote only after settle() has returned, when no piece is
//   queued or in hand.
// - Cancellation: destroying a ParseStream abandons its state: the thread
//   finishes the piece in hand (one bounded step), then parses nothing more
//   of it and posts nothing more for it.
// - Shutdown: the thread is detached and waits only on its own queue, which
//   is never destroyed, so it never holds up the process's exit. When an
//   io_context is destroyed, a service of that context abandons the streams
//   still alive on it first, so nothing is ever posted to a context that is
//   gone.
//
// Every member of ParseStream is called on the one thread that runs its
// executor.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace news {

// What the work says after a piece.
enum class Parsed {
    more,    // wants more input
    done,    // has all it needs; further input is ignored
    failed,  // the input is unusable
};

class ParseStream {
  public:
    // Parses the next piece, or, with `end` set (and no piece), takes the end
    // of the input. Runs on the parse thread, or on the loop for a cheap piece.
    using Work = std::function<Parsed(std::string_view piece, bool end)>;
    // How many bytes the work holds that its next call may scan again (an
    // unfinished token). Called on the loop, only while the thread holds
    // nothing of the stream.
    using Held = std::function<std::size_t()>;

    // How many bytes may wait unparsed before push() refuses more.
    static constexpr std::size_t kMaxWaiting = 1u << 20;
    // A call of the work is cheap enough for the loop when the work holds at
    // most kInlineHeld bytes and is given at most kInlinePiece: a fraction of
    // a millisecond of scanning.
    static constexpr std::size_t kInlinePiece = 64 * 1024;
    static constexpr std::size_t kInlineHeld = 16 * 1024;

    ParseStream(boost::asio::any_io_executor ex, Work work, Held held);
    ~ParseStream();
    ParseStream(const ParseStream&) = delete;
    ParseStream& operator=(const ParseStream&) = delete;

    // Hands over the next piece (copied). False, with nothing taken, while
    // more than kMaxWaiting bytes wait: the wake function is called once
    // there is room. Once the verdict is done or failed, pieces are dropped.
    bool push(std::string_view piece);

    // The verdict so far.
    Parsed verdict() const;

    // Called on the loop when room has come after a refused push, and when
    // the verdict has become done or failed.
    void onWake(std::function<void()> wake);

    // Waits until every piece pushed has been parsed (and, with `end`, the
    // end of the input), or the verdict is done or failed; returns the
    // verdict, or nothing when the caller's cancellation came first.
    boost::asio::awaitable<std::optional<Parsed>> settle(bool end);

    struct State;

  private:
    // Runs the work on the loop when the thread holds nothing of the stream
    // and the call is cheap; false when the piece must go to the thread.
    bool parseInline(std::string_view piece, bool end);

    std::shared_ptr<State> state_;
    Held held_;
    boost::asio::steady_timer settled_;
};

}  // namespace news
