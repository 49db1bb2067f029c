// Every limit the service puts on what a peer can make it hold or wait for,
// in one place, each with the reason for its size. Each is enforced where
// its wait or its memory is; docs/architecture.md lists every wait with its
// bound and where it is enforced.
#pragma once

#include <chrono>
#include <cstddef>

namespace news {

// ---- The admin HTTP server --------------------------------------------------

// A request's line and headers. An admin client's request is a few hundred
// bytes; 8 KiB is what common front ends allow, and more is refused with 431
// before it costs anything.
inline constexpr std::size_t kHeaderLimit = 8 * 1024;
// Header fields of one request, for the same reason: more is refused with 431.
inline constexpr std::size_t kMaxHeaderFields = 100;
// A request body. No route takes one; a body is read and dropped (never
// kept) so that the connection can serve its next request, and a longer one
// is refused with 413.
inline constexpr std::size_t kBodyLimit = 1024 * 1024;
// A connection's read buffer, where received bytes wait to be parsed
// (pipelined requests among them): room for a whole request head and what a
// client sends behind it.
inline constexpr std::size_t kReadBufferLimit = 16 * 1024;

// During a graceful stop: how long a connection accepted just before it may
// take to send its first request, counted from the accept.
inline constexpr std::chrono::seconds kFirstRequestGrace{5};
// During a graceful stop: how long a request body may take to arrive, or a
// reply to be read by its client, before the connection is closed.
inline constexpr std::chrono::seconds kShutdownStallLimit{5};
// During a graceful stop, how often the connections are looked at: a bound
// above may be passed by this much.
inline constexpr std::chrono::milliseconds kShutdownSweepInterval{250};
// Closing after a last reply: what the client still sends is read and
// dropped, so that the kernel does not reset the connection and destroy the
// reply before the client has read it; at most this much, for at most this
// long, so that a client that keeps sending cannot hold the stop.
inline constexpr std::size_t kLingerBytes = 256 * 1024;
inline constexpr std::chrono::seconds kLingerTime{1};

// ---- The hub link -------------------------------------------------------------

// The whole dial: lookups, TCP connect, proxy exchange, TLS handshake and the
// upgrade. Long enough for a slow proxy chain, short enough that a hub that
// hangs half-way is tried again within a minute.
inline constexpr std::chrono::seconds kDialLimit{45};
// The acknowledgement, from the end of the dial: a hub that accepted the
// upgrade answers at once.
inline constexpr std::chrono::seconds kAckLimit{5};
// The first message (the acknowledgement) is held whole to be decoded, up to
// this size; a bigger one fails the handshake with a close 1009. Messages
// after it are read and dropped as they stream in, so they have no limit.
inline constexpr std::size_t kAckMessageLimit = 1 << 20;
// Each control reply (pong, close): a hub that does not read them is gone.
inline constexpr std::chrono::seconds kControlReplyLimit{1};
// The upgrade answer's head, and a CONNECT proxy's answer head: far above any
// real one, and read before anything else is.
inline constexpr std::size_t kUpgradeHeadLimit = 16 * 1024;
inline constexpr std::size_t kProxyHeadLimit = 16 * 1024;
// How much is read from the hub at a time: one TLS record's worth. Messages
// after the acknowledgement are dropped piece by piece, never held whole.
inline constexpr std::size_t kHubReadPiece = 16 * 1024;
// The JSON nesting of a hub envelope: deep enough for any sane payload,
// shallow enough that nothing recursive runs out of stack.
inline constexpr std::size_t kEnvelopeMaxDepth = 10000;
// TCP keep-alive of the hub link, which has no read limit and sends no
// pings: a hub that vanished without closing is found by the transport, the
// first probe after 30 s idle, then every 10 s, given up after 3 unanswered
// probes (about 60 s in all).
inline constexpr int kKeepAliveIdleSeconds = 30;
inline constexpr int kKeepAliveIntervalSeconds = 10;
inline constexpr int kKeepAliveProbes = 3;

// ---- The news feed --------------------------------------------------------------

// One GET /news fetch in all: lookup, connect, proxy, TLS, headers, body and
// redirects. The admin client waits for it.
inline constexpr std::chrono::milliseconds kFetchTimeout{5000};
// Requests of one fetch, redirects included: a redirect answer to the last
// one fails the fetch.
inline constexpr int kFetchMaxRequests = 10;
// Connections to the feed kept between requests: at most this many, each
// idle at most this long before it is closed rather than reused.
inline constexpr long kMaxKeptConnections = 64;
inline constexpr std::chrono::seconds kKeptIdleLimit{60};
// The feed document's cost, whatever its size on the wire: Expat's own
// memory (its stack of open elements, about 150 bytes a level, and the
// unread rest of an unfinished token), and the items read (their fields'
// text plus a fixed cost per item). Far above any real feed; a document that
// needs more is answered 502.
inline constexpr std::size_t kParserMemoryLimit = 16u << 20;
inline constexpr std::size_t kItemsMemoryLimit = 16u << 20;

// ---- The configuration ------------------------------------------------------------

// No walk of the YAML tree goes deeper than this; the parser's own limit is
// far lower, so this only guards against a change underneath.
inline constexpr int kYamlMaxDepth = 1000;

}  // namespace news
