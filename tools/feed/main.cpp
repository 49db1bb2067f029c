// news-feed-standin: a stand-in for the outside news feed endpoint, so that
// the service can be run and tested on one machine. It serves
// /feed/news-data?lang=X over HTTPS from <dir>/<X>.xml (a built-in sample when
// that file is missing), can misbehave on request (a given status, a chain of
// redirects whose bodies may break off, stall or never end, stalled headers,
// a slow or broken body, a token that never ends), can make a test CA and
// a server certificate, and can act as a CONNECT proxy that tunnels every
// CONNECT to its own feed port, so the service reaches "feed.corvel.example"
// through HTTPS_PROXY without any DNS entry.
//
//   news-feed-standin --make-ca /tmp/feedca
//   news-feed-standin --cert /tmp/feedca/server.pem --key /tmp/feedca/server.key
//       --port 8443 --proxy-port 8080 --dir tools/feed/samples   (one line)
//   HTTPS_PROXY=http://127.0.0.1:8080 SSL_CERT_FILE=/tmp/feedca/ca.pem news -config ...

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>

#include "platform/fetch.h"  // reasonPhrase

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;

namespace {

// The command line as parse() leaves it. Zero, false and the empty string mean that a misbehaviour
// is off, so the defaults describe a well-behaved feed. Several can be combined; Feed::answer()
// and Feed::session() decide which one wins.
struct Options {
    // 0 lets the system pick a port; main() then logs the one it got.
    unsigned short port = 0;
    // Optional because 0 is a usable value here as well: unset means no proxy at all, 0 means a
    // proxy on any free port.
    std::optional<unsigned short> proxyPort;
    std::string cert, key, dir;
    int status = 200;
    int redirects = 0;
    int stallHeadersMs = 0;
    int slowBodyMs = 0;
    bool broken = false;
    bool cutBody = false;
    std::string redirectBody;  // "", "cut", "stall" or "endless"
    std::string endlessToken;  // "", "comment", "attribute" or "pi"
    std::string makeCA;
};

const char* kUsage =
    "usage: news-feed-standin [options]\n"
    "  --make-ca DIR        write a test CA (ca.pem, ca.key) and a server certificate for\n"
    "                       feed.corvel.example, localhost and 127.0.0.1 (server.pem,\n"
    "                       server.key) into DIR with the openssl command, then exit\n"
    "  --cert FILE          server certificate chain (PEM)\n"
    "  --key FILE           server private key (PEM)\n"
    "  --port P             HTTPS port on 127.0.0.1 (default: any free port)\n"
    "  --proxy-port P       also run a CONNECT proxy on 127.0.0.1:P that tunnels every\n"
    "                       CONNECT, whatever its target, to the feed port\n"
    "  --dir DIR            serve /feed/news-data?lang=X from DIR/X.xml (built-in sample\n"
    "                       when missing)\n"
    "  --status CODE        answer every feed request with this status and a short body\n"
    "  --redirects N        answer N redirects (301, relative Location) before the document\n"
    "  --redirect-body MODE give each redirect a body that is cut off (cut), that stops\n"
    "                       coming (stall) or that never ends (endless)\n"
    "  --stall-headers MS   wait MS milliseconds before sending the document's answer\n"
    "  --slow-body MS       send the body in ten pieces spread over MS milliseconds\n"
    "  --broken             send a malformed document\n"
    "  --endless-token KIND answer 200 with a document whose root holds a token that\n"
    "                       never ends (comment, attribute value or pi), sent for as\n"
    "                       long as the client reads\n"
    "  --cut-body           announce the whole document, send half of it, then close\n"
    "  -h, --help           this text\n"
    "Log lines on standard error: the listening ports, every request line\n"
    "(\"feed: GET /feed/news-data?lang=ja\"), every CONNECT and every connection that\n"
    "the client closed early (\"feed: client went away\").\n";

void say(const std::string& s) {
    // The line is built whole and handed over in one unbuffered write, so it shows up at once for
    // whoever is watching the log. The negation before the cast keeps compilers from warning about
    // the unused result.
    std::string line = "feed: " + s + "\n";
    (void)!::write(2, line.data(), line.size());
}

// LANG marks where sampleFor() puts the requested language: for "ja" the first guid becomes ja-1.
// The items differ on purpose in the guid attribute and the escaped ampersand, which gives a feed
// parser both forms to read.
const char* kSample =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<rss version=\"2.0\">\n"
    "  <channel>\n"
    "    <title>Corvel news (LANG)</title>\n"
    "    <item>\n"
    "      <title>Sample headline for LANG</title>\n"
    "      <link>https://feed.corvel.example/news/LANG/1</link>\n"
    "      <pubDate>Tue, 15 Dec 2026 08:00:00 GMT</pubDate>\n"
    "      <guid isPermaLink=\"false\">LANG-1</guid>\n"
    "    </item>\n"
    "    <item>\n"
    "      <title>Markets &amp; more</title>\n"
    "      <link>https://feed.corvel.example/news/LANG/2</link>\n"
    "      <pubDate>Tue, 15 Dec 2026 09:30:00 GMT</pubDate>\n"
    "      <guid>LANG-2</guid>\n"
    "    </item>\n"
    "  </channel>\n"
    "</rss>\n";

std::string sampleFor(const std::string& lang) {
    std::string s = kSample;
    for (std::size_t at; (at = s.find("LANG")) != std::string::npos;)
        s.replace(at, 4, lang);
    return s;
}

// Accepts 1 to 16 letters, digits or hyphens. The value becomes part of a file name in answer(),
// and neither a slash nor a dot gets through, so it cannot lead to another directory.
bool validLang(const std::string& lang) {
    if (lang.empty() || lang.size() > 16)
        return false;
    for (char c : lang) {
        // isalnum is undefined for negative values, which a plain char can hold for bytes above
        // 0x7f; hence the cast.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-')
            return false;
    }
    return true;
}

// Returns nothing when the file cannot be opened, which answer() takes as the cue for the built-in
// sample. A file that opens but is empty gives an empty string and is served as such.
std::optional<std::string> readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return std::nullopt;
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Builds only the head, up to and including the blank line; body is used just for its length, so
// the caller can send it whole, in pieces or in part. A body of "moved\n" gives Content-Length: 6.
// Each line in extra must bring its own CRLF.
std::string response(int code, std::string_view type, const std::string& body,
                     const std::string& extra = {}) {
    std::string s =
        "HTTP/1.1 " + std::to_string(code) + " " + std::string(news::reasonPhrase(code)) + "\r\n";
    s += extra;
    if (!type.empty())
        s += "Content-Type: " + std::string(type) + "\r\n";
    // HTTP gives 204 and 304 answers no body, so no length is announced for them.
    if (code != 204 && code != 304)
        s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    s += "\r\n";
    return s;
}

// Both servers on one io_context. serve() accepts TLS connections and starts a session() for each,
// which asks answer() what to send and then sends it in the manner the Answer flags say. proxy()
// starts a tunnel() for each connection, which dials feedPort_ and copies bytes both ways with two
// pump() calls. main() runs the loop on a single thread, so the members need no lock. The
// coroutines use this object through its pointer, so it has to outlive the running loop.
class Feed {
  public:
    Feed(asio::io_context& io, Options opt) : io_(io), opt_(std::move(opt)) {}

    // The answer to one request: head and body, and how to send them.
    struct Answer {
        std::string head, body;
        bool slow = false;
        bool stall = false;
        bool misbehavingRedirect = false;  // a redirect sent as --redirect-body says
        bool endless = false;              // a.body is sent again and again after a.head
    };

    // Decides without touching the connection. The first case that applies wins: unknown path,
    // redirect, fixed status, endless token, broken document, bad language, file, sample. With
    // --redirects 2 --status 500 a client gets two 301 answers and then the 500. The file is read
    // anew for every request, so an edit shows without a restart.
    Answer answer(const http::request<http::string_body>& req) {
        Answer a;
        // A target that does not parse leaves the path empty, which ends in the 404 below.
        auto target = boost::urls::parse_origin_form(req.target());
        std::string path = target ? std::string(target->path()) : std::string();
        std::string lang;
        if (target) {
            auto it = target->params().find("lang");
            if (it != target->params().end())
                lang = (*it).value;
        }
        // Counts the redirects already followed, and is carried in the path so that the server
        // keeps no state per client. The first request has 0; /hop/2 gives 2. atoi yields 0 for
        // text that is no number, so /hop/x is not a feed path.
        int hop = 0;
        bool feedPath = path == "/feed/news-data";
        if (path.starts_with("/hop/")) {
            hop = std::atoi(path.c_str() + 5);
            feedPath = hop > 0;
        }
        if (!feedPath) {
            a.body = "404 page not found\n";
            a.head = response(404, "text/plain", a.body);
            return a;
        }
        // Redirects come at once; only the document's answer is stalled.
        a.stall = opt_.stallHeadersMs > 0 && hop >= opt_.redirects;
        // With --redirects 2 the client goes from /feed/news-data to /hop/1 and /hop/2, and the
        // last one, where hop equals 2, gets the document. lang travels in the query because that
        // last request picks the document by it.
        if (hop < opt_.redirects) {
            std::string loc = "/hop/" + std::to_string(hop + 1) + "?lang=" + lang;
            a.body = "moved\n";
            a.head = response(301, "text/plain", a.body, "Location: " + loc + "\r\n");
            if (!opt_.redirectBody.empty()) {
                // Announced as a megabyte (a gigabyte when endless); how much of
                // it is sent is up to the session.
                a.misbehavingRedirect = true;
                // A 64 KiB chunk, far less than announced. redirectBody() sends the first 4096
                // bytes of it, or the whole chunk over and over.
                a.body.assign(64 * 1024, 'm');
                const std::size_t announced = opt_.redirectBody == "endless" ? 1u << 30 : 1u << 20;
                // An empty body makes response() write "Content-Length: 0", exactly the 17
                // characters that the next statement swaps for the announced size: 1048576, or
                // 1073741824 when endless.
                a.head = response(301, "text/plain", std::string(), "Location: " + loc + "\r\n");
                a.head.replace(a.head.find("Content-Length: 0"), 17,
                               "Content-Length: " + std::to_string(announced));
            }
            return a;
        }
        if (opt_.status != 200) {
            // A 204 must not be followed by body bytes: on a kept connection the client would read
            // them as the start of the next answer.
            a.body = opt_.status == 204 ? "" : "no news here\n";
            a.head = response(opt_.status, "text/plain", a.body);
            return a;
        }
        if (!opt_.endlessToken.empty()) {
            const std::string& kind = opt_.endlessToken;
            // Written by hand because there is no length to announce: with Connection: close the
            // body lasts until the connection ends.
            a.head =
                "HTTP/1.1 200 OK\r\nContent-Type: application/rss+xml\r\n"
                "Connection: close\r\n\r\n";
            a.head += kind == "comment"     ? "<rss><!--"
                      : kind == "attribute" ? "<rss a='"
                                            : "<rss><?pi ";
            // 8192 rounds of an 8-character word make 64 KiB. None of the words holds anything
            // that would close its token (two hyphens, a single quote, or a question mark with an
            // angle bracket), so repeating the chunk only makes the token longer.
            for (std::size_t n = 0; n < 64 * 1024 / 8; ++n)
                a.body += kind == "comment"     ? "comment "
                          : kind == "attribute" ? "value 1 "
                                                : "process ";
            a.endless = true;
            return a;
        }
        if (opt_.broken) {
            // The title is closed by the wrong tag, so an XML parser must fail, while the HTTP
            // answer around it is an ordinary 200. lang is not looked at in this case.
            a.body = "<rss><channel><item><title>broken</item></channel></rss>\n";
        } else if (!validLang(lang)) {
            a.body = "bad lang\n";
            a.head = response(400, "text/plain", a.body);
            return a;
        } else if (auto file =
                       opt_.dir.empty() ? std::nullopt : readFile(opt_.dir + "/" + lang + ".xml")) {
            a.body = std::move(*file);
        } else {
            // Reached without --dir, or when the directory has no readable file for this language.
            a.body = sampleFor(lang);
        }
        a.head = response(200, "application/rss+xml; charset=utf-8", a.body);
        a.slow = opt_.slowBodyMs > 0;
        return a;
    }

    // Waits `ms` milliseconds, or less when the client closes the connection
    // first; returns false in that case.
    template <class Stream>
    asio::awaitable<bool> pause(Stream& stream, int ms) {
        // The read runs beside the timer only to notice a close, which a timer alone would miss
        // until the next write. as_tuple matters: it delivers the close as a value. As an
        // exception it would not count as a success for the || operator, which would then wait for
        // the timer after all.
        asio::steady_timer timer(io_, milliseconds(ms));
        char byte;
        auto r = co_await (
            timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
            stream.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable)));
        // Index 1 is the read. The caller must then give up the connection.
        if (r.index() == 1) {
            say("client went away");
            co_return false;
        }
        co_return true;
    }

    // A redirect whose body does not end as announced: cut off after a piece,
    // stopped after a piece until the client goes away, or sent without end
    // until the client stops reading. The connection is never used again.
    template <class Stream>
    asio::awaitable<void> redirectBody(Stream& stream, const Answer& a) {
        // The three modes share a beginning, the head and some body, and differ in what follows.
        // Whichever applies, the session ends afterwards, since the client is still owed bytes of
        // this answer and could not find the start of another.
        const bool endless = opt_.redirectBody == "endless";
        std::string out = a.head + (endless ? a.body : a.body.substr(0, 4096));
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out),
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return;
        if (opt_.redirectBody == "cut") {
            say("redirect body cut off");
            co_return;  // closed without the TLS close: the transfer broke
        }
        if (opt_.redirectBody == "stall") {
            // Holds the connection open and silent for up to a minute, so a client with a shorter
            // timeout has to give up by itself.
            co_await pause(stream, 60000);
            co_return;
        }
        for (;;) {
            // Each write is awaited before the next begins, so a client that reads slowly slows
            // the loop down and nothing piles up in memory. A failed write is the way out.
            auto [bec, bn] = co_await asio::async_write(stream, asio::buffer(a.body),
                                                        asio::as_tuple(asio::use_awaitable));
            if (bec) {
                say("client went away");
                co_return;
            }
        }
    }

    // The head, then the body again and again until the client stops reading.
    template <class Stream>
    asio::awaitable<void> endlessBody(Stream& stream, const Answer& a) {
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(a.head),
                                                  asio::as_tuple(asio::use_awaitable));
        while (!ec) {
            // tie assigns to the ec that the loop tests; a new structured binding here would
            // shadow it and the loop would never see the failure.
            std::tie(ec, n) = co_await asio::async_write(stream, asio::buffer(a.body),
                                                         asio::as_tuple(asio::use_awaitable));
        }
        say("client went away");
    }

    // Serves one connection, request after request, until the client closes, asks for no
    // keep-alive or gets a deliberately damaged answer. Leaving the loop by break leads to an
    // orderly TLS close, while co_return drops the connection without one, which the client can
    // tell from a complete transfer. tls is held by reference and must outlive the session.
    asio::awaitable<void> session(tcp::socket sock, asio::ssl::context& tls) {
        // Bodies go out as several TLS records: without this, Nagle and the
        // peer's delayed ACK hold the last one back for tens of milliseconds.
        boost::system::error_code ignored;
        sock.set_option(tcp::no_delay(true), ignored);
        beast::ssl_stream<beast::tcp_stream> stream(std::move(sock), tls);
        auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                     asio::as_tuple(asio::use_awaitable));
        if (hec) {
            say("TLS handshake failed: " + hec.message());
            co_return;
        }
        // Lives outside the loop because a read may take in bytes beyond the current request; they
        // belong to the next one. The request object, by contrast, has to start empty each time.
        beast::flat_buffer buf;
        for (;;) {
            http::request<http::string_body> req;
            auto [ec, n] =
                co_await http::async_read(stream, buf, req, asio::as_tuple(asio::use_awaitable));
            // Also the normal end, when the client closes between two requests.
            if (ec)
                break;
            say(std::string(req.method_string()) + " " + std::string(req.target()));
            Answer a = answer(req);
            // Waits before anything is sent, so the client sees not even a status line. If it
            // leaves meanwhile, there is nobody to answer.
            if (a.stall && !co_await pause(stream, opt_.stallHeadersMs))
                co_return;
            if (a.misbehavingRedirect) {
                co_await redirectBody(stream, a);
                co_return;
            }
            if (a.endless) {
                co_await endlessBody(stream, a);
                co_return;
            }
            std::string out = a.head;
            // Applies to 200 answers only, and --slow-body takes precedence. The head still
            // announces the full length: of 1001 bytes, 500 are sent before the connection drops.
            if (opt_.cutBody && !a.slow && a.head.starts_with("HTTP/1.1 200")) {
                out.append(a.body, 0, a.body.size() / 2);
                co_await asio::async_write(stream, asio::buffer(out),
                                           asio::as_tuple(asio::use_awaitable));
                say("body cut off");
                co_return;  // closed without the TLS close: the transfer broke
            }
            // A slow body is held back here so that the head goes out alone and the pieces follow
            // below.
            if (!a.slow)
                out += a.body;
            auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(out),
                                                        asio::as_tuple(asio::use_awaitable));
            if (wec)
                break;
            if (a.slow) {
                // Rounds up so that there are never more than ten pieces: 1001 bytes give a piece
                // of 101, nine of them and a last one of 92. An empty body gives 0, but then the
                // loop below is not entered, so at does not stand still.
                std::size_t piece = (a.body.size() + 9) / 10;
                for (std::size_t at = 0; at < a.body.size(); at += piece) {
                    // Pauses before every piece, the first included: --slow-body 5000 means 500 ms
                    // each.
                    if (!co_await pause(stream, opt_.slowBodyMs / 10))
                        co_return;
                    auto [bec, bn] = co_await asio::async_write(
                        stream,
                        asio::buffer(a.body.data() + at, std::min(piece, a.body.size() - at)),
                        asio::as_tuple(asio::use_awaitable));
                    if (bec)
                        co_return;
                }
            }
            if (!req.keep_alive())
                break;
        }
        // Tells the client that the stream ended on purpose. The result is dropped because the
        // connection is finished either way.
        co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
    }

    asio::awaitable<void> serve(tcp::acceptor acc, asio::ssl::context& tls) {
        for (;;) {
            auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec)
                continue;
            // Starts the session and returns to accepting at once, so a stalled or endless answer
            // does not keep other clients waiting.
            asio::co_spawn(io_, session(std::move(sock), tls), asio::detached);
        }
    }

    // Copies one direction until a read or write fails, end of stream included. tunnel() runs two
    // of these on the same pair of sockets and owns both, so it must not return before both are
    // done.
    static asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
        char data[16384];
        for (;;) {
            auto [ec, n] = co_await from.async_read_some(asio::buffer(data),
                                                         asio::as_tuple(asio::use_awaitable));
            if (ec)
                break;
            auto [wec, wn] = co_await asio::async_write(to, asio::buffer(data, n),
                                                        asio::as_tuple(asio::use_awaitable));
            if (wec)
                break;
        }
        boost::system::error_code ignored;
        // Closing both sockets also aborts the read on which the opposite pump is waiting;
        // otherwise that pump could wait forever and the tunnel would never end. The second pump
        // closes them again, which is why the error is ignored.
        from.close(ignored);
        to.close(ignored);
    }

    // Handles one proxy client: reads the CONNECT head, dials the feed, answers, then relays bytes
    // without looking at them. The TLS session therefore runs between the client and session(),
    // and the proxy needs no certificate.
    asio::awaitable<void> tunnel(tcp::socket client) {
        beast::flat_buffer buf;
        http::request<http::empty_body> req;
        http::request_parser<http::empty_body> parser;
        parser.skip(true);  // a CONNECT has no body
        auto [ec, n] = co_await http::async_read_header(client, buf, parser,
                                                        asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return;
        if (parser.get().method() != http::verb::connect) {
            std::string no = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
            co_await asio::async_write(client, asio::buffer(no),
                                       asio::as_tuple(asio::use_awaitable));
            co_return;
        }
        say("proxy: CONNECT " + std::string(parser.get().target()));
        tcp::socket upstream(io_);
        // The requested host and port are only logged; the connection goes to the feed port
        // whatever they were.
        auto [cec] = co_await upstream.async_connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), feedPort_),
            asio::as_tuple(asio::use_awaitable));
        boost::system::error_code ignored;
        // The delay described in session() would come back here, because the tunnel passes its
        // small writes on over two more TCP connections.
        client.set_option(tcp::no_delay(true), ignored);
        upstream.set_option(tcp::no_delay(true), ignored);
        // The client is answered only after the dial, so that a failure can still be reported as
        // 502. Once the 200 is out, everything that follows belongs to the tunnel.
        std::string reply = cec ? "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"
                                : "HTTP/1.1 200 Connection established\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(client, asio::buffer(reply),
                                                    asio::as_tuple(asio::use_awaitable));
        if (cec || wec)
            co_return;
        // The header read may have taken in bytes sent right after the CONNECT, such as the start
        // of the TLS handshake. They must reach the feed before the pumps start, or its stream
        // would lack its beginning.
        if (buf.size() > 0) {
            co_await asio::async_write(upstream, buf.data(), asio::as_tuple(asio::use_awaitable));
        }
        // Waits for both directions, which keeps the two sockets, locals of this coroutine, alive
        // while the pumps refer to them.
        co_await (pump(client, upstream) && pump(upstream, client));
    }

    asio::awaitable<void> proxy(tcp::acceptor acc) {
        for (;;) {
            auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec)
                continue;
            asio::co_spawn(io_, tunnel(std::move(sock)), asio::detached);
        }
    }

    // Set by main() once the feed listener is bound, since with port 0 the number is unknown
    // before. It has to be in place before a tunnel dials.
    unsigned short feedPort_ = 0;

  private:
    asio::io_context& io_;
    Options opt_;
};

// Runs a program without a shell; true when it exits with status 0.
bool run(const std::vector<std::string>& argv) {
    // The pointers refer to the strings in argv, which stay in place until the program is started.
    // execvp wants a list ended by a null pointer, and its signature is why const is cast away.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0)
        return false;
    // execvp returns only when it fails. The child then leaves by _exit, which skips the exit
    // handlers and stdio buffers copied from the parent; 127 is the shell's code for a command not
    // found and makes run() return false.
    if (pid == 0) {
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) < 0)
        return false;
    // A program killed by a signal has no exit status and counts as failed.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Writes the key and certificate of a CA, then those of a server signed by it, and returns the
// exit code for main(). The request and extension files stay in dir next to them.
int makeCA(const std::string& dir) {
    if (!run({"mkdir", "-p", dir}))
        return 1;
    const std::string ca = dir + "/ca.pem", caKey = dir + "/ca.key";
    const std::string cert = dir + "/server.pem", key = dir + "/server.key";
    const std::string csr = dir + "/server.csr", ext = dir + "/server.ext";
    {
        // The stream lives in a block of its own so that it is flushed and closed before openssl
        // reads the file. TLS clients match the host name against subjectAltName, hence all three
        // ways to reach the server are listed.
        std::ofstream f(ext);
        f << "subjectAltName=DNS:feed.corvel.example,DNS:localhost,IP:127.0.0.1\n"
             "basicConstraints=critical,CA:FALSE\n"
             "keyUsage=critical,digitalSignature,keyEncipherment\n"
             "extendedKeyUsage=serverAuth\n";
        if (!f)
            return 1;
    }
    // Each step needs the files of the one before, so && stops at the first failure: the
    // self-signed CA, the server key with its signing request, then the certificate the CA issues
    // for it. -nodes leaves the keys without a passphrase, so main() can load the server key
    // without a prompt.
    bool ok = run({"openssl",
                   "req",
                   "-x509",
                   "-newkey",
                   "ec",
                   "-pkeyopt",
                   "ec_paramgen_curve:prime256v1",
                   "-nodes",
                   "-keyout",
                   caKey,
                   "-out",
                   ca,
                   "-days",
                   "30",
                   "-subj",
                   "/CN=news feed test CA",
                   "-addext",
                   "basicConstraints=critical,CA:TRUE",
                   "-addext",
                   "keyUsage=critical,keyCertSign,cRLSign"}) &&
              run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                   "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=feed.corvel.example"}) &&
              run({"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", caKey,
                   "-CAcreateserial", "-out", cert, "-days", "30", "-extfile", ext});
    if (!ok) {
        std::fputs("news-feed-standin: openssl failed\n", stderr);
        return 1;
    }
    std::printf("%s\n%s\n%s\n", ca.c_str(), cert.c_str(), key.c_str());
    return 0;
}

// Fills o from the arguments and returns false for an unknown option, a missing value or one out
// of range; main() then prints the usage. When an option is repeated, the last value counts.
bool parse(int argc, char** argv, Options& o) {
    auto num = [](const char* s, int& out) {
        char* end = nullptr;
        long v = std::strtol(s, &end, 10);
        // Refuses an empty value, trailing text as in 80x, and negative numbers. The upper limit
        // lets the result fit an int, and it also catches input too big for strtol, which comes
        // back as the largest long.
        if (!*s || *end || v < 0 || v > 1000000000)
            return false;
        out = int(v);
        return true;
    };
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        // The options without a value must be handled before the check below, which expects a
        // value after whatever option is left.
        if (a == "--broken") {
            o.broken = true;
            continue;
        }
        if (a == "--cut-body") {
            o.cutBody = true;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        const char* v = argv[++i];
        // In the chain below num() runs only once the option name matches, and a value it rejects
        // falls through to the final else. --port 70000 passes num() but fails the port range,
        // with the same outcome.
        int n = 0;
        if (a == "--make-ca") {
            o.makeCA = v;
        } else if (a == "--cert") {
            o.cert = v;
        } else if (a == "--key") {
            o.key = v;
        } else if (a == "--dir") {
            o.dir = v;
        } else if (a == "--port" && num(v, n) && n < 65536) {
            o.port = static_cast<unsigned short>(n);
        } else if (a == "--proxy-port" && num(v, n) && n < 65536) {
            o.proxyPort = static_cast<unsigned short>(n);
        } else if (a == "--status" && num(v, n) && n >= 100 && n < 1000) {
            o.status = n;
        } else if (a == "--redirect-body" &&
                   (std::string_view(v) == "cut" || std::string_view(v) == "stall" ||
                    std::string_view(v) == "endless")) {
            o.redirectBody = v;
        } else if (a == "--endless-token" &&
                   (std::string_view(v) == "comment" || std::string_view(v) == "attribute" ||
                    std::string_view(v) == "pi")) {
            o.endlessToken = v;
        } else if (a == "--redirects" && num(v, n)) {
            o.redirects = n;
        } else if (a == "--stall-headers" && num(v, n)) {
            o.stallHeadersMs = n;
        } else if (a == "--slow-body" && num(v, n)) {
            o.slowBodyMs = n;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

// Returns 2 for a wrong command line, 1 when setting up or running fails, and 0 after a stop by
// signal.
int main(int argc, char** argv) {
    Options opt;
    if (!parse(argc, argv, opt)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // Comes before the check for --cert and --key, because this mode creates those files.
    if (!opt.makeCA.empty())
        return makeCA(opt.makeCA);
    if (opt.cert.empty() || opt.key.empty()) {
        std::fputs("news-feed-standin: --cert and --key are required\n", stderr);
        std::fputs(kUsage, stderr);
        return 2;
    }
    try {
        asio::io_context io(1);
        asio::ssl::context tls(asio::ssl::context::tls_server);
        tls.use_certificate_chain_file(opt.cert);
        tls.use_private_key_file(opt.key, asio::ssl::context::pem);
        // Takes a copy of opt, which is still read below for the ports.
        Feed feed(io, opt);
        auto loopback = asio::ip::make_address("127.0.0.1");
        tcp::acceptor acc(io, tcp::endpoint(loopback, opt.port));
        // Read back from the socket because opt.port may be 0. It must be stored before acc is
        // moved away on its way into serve().
        feed.feedPort_ = acc.local_endpoint().port();
        say("listening on 127.0.0.1:" + std::to_string(feed.feedPort_));
        // co_spawn only queues the coroutine; nothing is accepted until io.run(). Connections made
        // before that wait in the listener's backlog.
        asio::co_spawn(io, feed.serve(std::move(acc), tls), asio::detached);
        if (opt.proxyPort) {
            tcp::acceptor pacc(io, tcp::endpoint(loopback, *opt.proxyPort));
            say("proxy listening on 127.0.0.1:" + std::to_string(pacc.local_endpoint().port()));
            asio::co_spawn(io, feed.proxy(std::move(pacc)), asio::detached);
        }
        asio::signal_set stop(io, SIGINT, SIGTERM);
        // Stopping the loop makes run() return although both accept loops are endless. Open
        // connections are dropped without a TLS close.
        stop.async_wait([&](auto, int) { io.stop(); });
        io.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "news-feed-standin: %s\n", e.what());
        return 1;
    }
    return 0;
}
