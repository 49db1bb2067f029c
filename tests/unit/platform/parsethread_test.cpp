// The parse thread's boundary: pieces in order from the loop, cheap ones
// parsed on the loop and costly ones on the thread, the verdict's way back,
// back-pressure, and a stream or a loop that goes away while the thread has
// one of its pieces in hand.

#include "platform/parsethread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "news.h"
#include "platform/rss.h"

namespace news {
namespace {

namespace asio = boost::asio;

void rethrow(std::exception_ptr e) {
    if (e)
        std::rethrow_exception(e);
}

ParseStream::Work decoderWork(std::shared_ptr<RSSDecoder> d) {
    return [d](std::string_view piece, bool end) { return parseFeedPiece(*d, piece, end); };
}

// For streams that must always go to the thread: the work claims to hold
// more than the loop may scan.
std::size_t tooMuch() {
    return SIZE_MAX;
}

// Holds the parse thread inside the work until the test opens it.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;

    void pass() {
        std::unique_lock lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [this] { return open; });
    }
    void awaitEntered() {
        std::unique_lock lock(m);
        cv.wait(lock, [this] { return entered; });
    }
    void release() {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
};

// Bounded polling for what the parse thread does after the loop has let go.
template <class Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 20000 && !pred(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return pred();
}

// A document pushed from the loop in small pieces, the loop given back after
// each, ends as the whole document decoded in one call does: the same
// verdict, items and error, whether the pieces are parsed on the loop (the
// decoder holds little) or on the thread; from the thread, a done verdict
// reaches the loop by itself.
TEST(ParseStream, SmallPiecesFromTheLoop) {
    std::string items;
    for (int i = 0; i < 100; ++i)
        items += "<item><title>T" + std::to_string(i) + " &amp; x</title><guid>g</guid></item>";
    const std::string rss = "<?xml version=\"1.0\"?>\n<rss><channel>" + items + "</channel></rss>";
    const std::string docs[] = {
        rss + "<after-the-root",
        rss.substr(0, rss.size() - 3),
        "<rss><channel>\n" + items + "\n<item>&nbsp;</item></channel></rss>",
    };
    for (bool onThread : {false, true}) {
        for (const auto& doc : docs) {
            SCOPED_TRACE((onThread ? "thread: " : "loop: ") + doc.substr(doc.size() - 20));
            const auto want = RSSDecoder::decode(doc);
            asio::io_context io;
            std::optional<Parsed> got;
            bool wokenDone = false;
            auto decoder = std::make_shared<RSSDecoder>();
            ParseStream::Held held = [decoder] { return decoder->held(); };
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    ParseStream p(io.get_executor(), decoderWork(decoder),
                                  onThread ? tooMuch : held);
                    p.onWake([&] { wokenDone = wokenDone || p.verdict() == Parsed::done; });
                    for (std::size_t at = 0; at < doc.size(); at += 7) {
                        EXPECT_TRUE(p.push(std::string_view(doc).substr(at, 7)));
                        co_await asio::post(io, asio::use_awaitable);
                    }
                    while (want.ok() && !(onThread ? wokenDone : p.verdict() == Parsed::done))
                        co_await asio::post(io, asio::use_awaitable);
                    got = co_await p.settle(true);
                },
                rethrow);
            io.run();
            ASSERT_TRUE(got);
            if (want.ok()) {
                EXPECT_EQ(*got, Parsed::done);
                EXPECT_EQ(wokenDone, onThread);
                EXPECT_EQ(decoder->result().Channel.Items, want->Channel.Items);
            } else {
                EXPECT_EQ(*got, Parsed::failed);
                EXPECT_EQ(decoder->error().message(), want.error().message());
            }
        }
    }
}

// Pieces go to the thread once the decoder holds a long unfinished token,
// and come back to the loop once the thread has caught up and the token has
// ended; the result is that of one call.
TEST(ParseStream, LongTokensGoToTheThread) {
    const std::string comment = "<!--" + std::string(ParseStream::kInlineHeld * 2, 'c') + "-->";
    std::string doc = "<rss><channel><item><title>a</title></item>" + comment;
    for (int i = 0; i < 50; ++i)
        doc += "<item><title>" + std::to_string(i) + "</title></item>";
    doc += "</channel></rss>";
    const auto want = RSSDecoder::decode(doc);
    ASSERT_TRUE(want.ok());

    asio::io_context io;
    const auto loop = std::this_thread::get_id();
    auto decoder = std::make_shared<RSSDecoder>();
    std::vector<bool> onLoop;  // per call of the work, in order
    std::optional<Parsed> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            ParseStream p(
                io.get_executor(),
                [&onLoop, loop, work = decoderWork(decoder)](std::string_view piece, bool end) {
                    onLoop.push_back(std::this_thread::get_id() == loop);
                    return work(piece, end);
                },
                [decoder] { return decoder->held(); });
            for (std::size_t at = 0; at < doc.size(); at += 1000) {
                EXPECT_TRUE(p.push(std::string_view(doc).substr(at, 1000)));
                // Each piece settles before the next comes, so the thread is
                // idle whenever the loop decides.
                EXPECT_NE(co_await p.settle(false), Parsed::failed);
            }
            got = co_await p.settle(true);
        },
        rethrow);
    io.run();
    EXPECT_EQ(got, Parsed::done);
    EXPECT_EQ(decoder->result().Channel.Items, want->Channel.Items);
    ASSERT_FALSE(onLoop.empty());
    EXPECT_TRUE(onLoop.front());
    EXPECT_TRUE(onLoop.back());
    EXPECT_NE(std::find(onLoop.begin(), onLoop.end(), false), onLoop.end());
}

// While the thread is busy, at most about kMaxWaiting bytes are taken; the
// loop is woken when there is room again, and every byte reaches the work
// once, in order.
TEST(ParseStream, BackPressure) {
    Gate gate;
    auto seen = std::make_shared<std::string>();
    std::string sent;
    std::size_t taken = 0;
    int wakes = 0;
    std::optional<Parsed> got;
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            ParseStream p(
                io.get_executor(),
                [&gate, seen](std::string_view piece, bool) {
                    if (seen->empty())
                        gate.pass();
                    seen->append(piece);
                    return Parsed::more;
                },
                tooMuch);
            p.onWake([&] { ++wakes; });
            std::string piece(16384, 'a');
            auto next = [&] {
                piece.assign(piece.size(), char('a' + sent.size() / piece.size() % 26));
            };
            EXPECT_TRUE(p.push(piece));
            sent += piece;
            gate.awaitEntered();
            for (next(); p.push(piece); next()) {
                sent += piece;
                taken += piece.size();
            }
            EXPECT_GT(taken, ParseStream::kMaxWaiting);
            EXPECT_LE(taken, ParseStream::kMaxWaiting + piece.size());
            gate.release();
            while (wakes == 0)  // the only wake there can be: room
                co_await asio::post(io, asio::use_awaitable);
            EXPECT_TRUE(p.push(piece));
            sent += piece;
            got = co_await p.settle(true);
        },
        rethrow);
    io.run();
    EXPECT_EQ(got, Parsed::more);
    EXPECT_TRUE(*seen == sent);
}

// A stream abandoned while its piece is being parsed, by its owner or by the
// end of its io_context: the thread finishes the piece, then lets go of the
// stream's state without waking the loop that is gone (a wake would touch
// freed memory, which the sanitizer builds catch).
TEST(ParseStream, GoneWhileAPieceIsInHand) {
    for (bool loopGone : {false, true}) {
        SCOPED_TRACE(loopGone ? "io_context destroyed" : "stream destroyed");
        Gate gate;
        std::weak_ptr<int> held;  // lives as long as the stream's work
        {
            asio::io_context io;
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    auto token = std::make_shared<int>(0);
                    held = token;
                    ParseStream p(
                        io.get_executor(),
                        [&gate, token](std::string_view, bool) {
                            gate.pass();
                            return Parsed::done;
                        },
                        tooMuch);
                    p.onWake([] { ADD_FAILURE() << "woken after it was gone"; });
                    p.push("<rss>");
                    gate.awaitEntered();
                    if (loopGone)
                        co_await p.settle(true);  // never completes: the io_context goes
                },
                rethrow);
            io.run_one();
            if (!loopGone)
                io.run();
        }
        gate.release();
        EXPECT_TRUE(eventually([&] { return held.expired(); }));
    }
}

}  // namespace
}  // namespace news
