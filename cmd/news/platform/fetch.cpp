// libcurl's multi socket interface on the io_context: curl says which sockets
// it wants to read or write and when it next needs a call; we wait for those
// on Asio descriptors and a timer and hand the events back to curl. Redirects
// are followed here rather than inside curl so that the count, the accepted
// codes and the refused target are exactly ours.
//
// Descriptors: this loop shares the process's descriptor numbers with the
// admin server's loop, and curl 7.88 closes some sockets before it tells us
// to stop watching them, without its close-socket callback, so a number curl
// names may already be closed, or even reused by the other loop. Hence we
// never act on curl's numbers: each socket is watched through a duplicate of
// our own, closed when curl stops the watch, and so is each idle kept
// connection (see closeUncleanKept).
//
// Kept connections: a connection goes back to curl's pool only when its
// answer was read to its exact end; one that has received anything since
// (an answer nobody asked for, the rest of a body longer than announced, a
// close) is closed before the next request could be sent on it.

#include "platform/fetch.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>

#include "base/quote.h"
#include "base/text.h"

namespace news {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// libcurl is loaded on the first fetch rather than at start. This serves the
// idle-memory goal of bench/run (private dirty memory no more than an idle
// nginx worker's): linked, libcurl and the libraries it pulls in add about
// 0.7 MB of relocated, private pages to an idle service (1.46 MB against
// 0.77 MB, measured with LD_PRELOAD), and slow every start.
#define NEWS_CURL_FUNCTIONS(X) \
    X(global_init)             \
    X(easy_init)               \
    X(easy_cleanup)            \
    X(easy_setopt)             \
    X(easy_getinfo)            \
    X(easy_pause)              \
    X(easy_strerror)           \
    X(free)                    \
    X(multi_init)              \
    X(multi_cleanup)           \
    X(multi_setopt)            \
    X(multi_add_handle)        \
    X(multi_remove_handle)     \
    X(multi_socket_action)     \
    X(multi_info_read)         \
    X(url)                     \
    X(url_cleanup)             \
    X(url_get)                 \
    X(url_set)

struct CurlApi {
#define NEWS_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
    NEWS_CURL_FUNCTIONS(NEWS_CURL_MEMBER)
#undef NEWS_CURL_MEMBER
};

struct LoadedCurl {
    CurlApi api;
    std::string error;  // empty once loaded and initialised
};

const LoadedCurl& loadedCurl() {
    static const LoadedCurl loaded = [] {
        LoadedCurl l;
        // The library's ABI name; it stays loaded for the life of the process.
        void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) {
            const char* why = dlerror();
            l.error = why != nullptr ? why : "libcurl.so.4: cannot load";
            return l;
        }
#define NEWS_CURL_RESOLVE(name)                                                     \
    l.api.name = reinterpret_cast<decltype(l.api.name)>(dlsym(lib, "curl_" #name)); \
    if (l.api.name == nullptr && l.error.empty())                                   \
        l.error = "libcurl.so.4 lacks curl_" #name;
        NEWS_CURL_FUNCTIONS(NEWS_CURL_RESOLVE)
#undef NEWS_CURL_RESOLVE
        if (l.error.empty() && l.api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            l.error = "curl_global_init failed";
        return l;
    }();
    return loaded;
}

// Loads libcurl once; false when it cannot be used (loadError() says why).
bool loadCurl() {
    return loadedCurl().error.empty();
}

const std::string& loadError() {
    return loadedCurl().error;
}

// The loaded functions; only called once loadCurl() has succeeded.
const CurlApi& curl() {
    return loadedCurl().api;
}

bool isRedirect(long code) {
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// curl's error texts repeat a proxy setting it cannot use as it was written,
// credentials and all: the user and password part of every proxy variable is
// cut out of them before they are shown.
std::string withoutProxyCredentials(std::string text) {
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
        const char* value = std::getenv(name);
        if (value == nullptr)
            continue;
        std::string_view v = value;
        const std::size_t at = v.rfind('@');
        if (at == std::string_view::npos)
            continue;
        const std::size_t scheme = v.substr(0, at).find("://");
        const std::size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
        if (at <= from)
            continue;
        const std::string userinfo(v.substr(from, at + 1 - from));  // with its '@'
        for (std::size_t i = text.find(userinfo); i != std::string::npos;
             i = text.find(userinfo, i)) {
            text.erase(i, userinfo.size());
        }
    }
    return text;
}

// `location` resolved against `base`, or "" when it is not a usable URL.
std::string resolveLocation(const std::string& base, const std::string& location) {
    std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl().url(), curl().url_cleanup);
    if (!u)
        return {};
    if (curl().url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK)
        return {};
    if (curl().url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
        CURLUE_OK) {
        return {};
    }
    char* out = nullptr;
    if (curl().url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out)
        return {};
    std::string s(out);
    curl().free(out);
    return s;
}

// One fetch's easy handle and what its callbacks learn, hop by hop.
struct Transfer {
    CURL* easy = nullptr;
    BodySink* sink = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};

    // Per hop.
    long status = 0;
    std::string reason;
    std::string location;
    bool headersDone = false;
    bool lastHop = false;
    bool stoppedAtHeaders = false;  // a non-200 answer whose body we refuse to read
    bool redirectReady = false;     // a redirect to follow: its body is not waited for
    bool sinkEnough = false;
    bool sinkStopped = false;
    curl_off_t bodyLength = -1;  // as announced; -1 when not
    curl_off_t bodyRead = 0;
    SSL* tls = nullptr;  // valid only within curl's callbacks for this hop

    // Per request handed to curl: the fetch waits on the gate, which the
    // transfer's end cancels; a wait that ends otherwise (the caller's
    // cancellation) cancels the transfer.
    asio::steady_timer gate;
    bool active = false;  // in the multi handle
    bool ended = false;
    CURLcode result = CURLE_OK;

    explicit Transfer(const asio::any_io_executor& ex) : easy(curl().easy_init()), gate(ex) {}
    ~Transfer() {
        if (easy)
            curl().easy_cleanup(easy);
    }

    void startHop(bool last) {
        status = 0;
        reason.clear();
        location.clear();
        headersDone = false;
        lastHop = last;
        stoppedAtHeaders = false;
        redirectReady = false;
        sinkEnough = false;
        sinkStopped = false;
        bodyLength = -1;
        bodyRead = 0;
        tls = nullptr;
        errbuf[0] = '\0';
    }

    std::string cause(CURLcode code) const {
        std::string_view s = trim(errbuf);
        return withoutProxyCredentials(s.empty() ? std::string(curl().easy_strerror(code))
                                                 : std::string(s));
    }

    static size_t onHeader(char* data, size_t size, size_t n, void* self) {
        return static_cast<Transfer*>(self)->header(std::string_view(data, size * n));
    }
    static size_t onBody(char* data, size_t size, size_t n, void* self) {
        return static_cast<Transfer*>(self)->body(std::string_view(data, size * n));
    }

    size_t header(std::string_view line) {
        if (headersDone)
            return line.size();  // trailers
        if (line.starts_with("HTTP/")) {
            // "HTTP/1.1 404 Not Found" or "HTTP/2 404"
            std::string_view rest = line.substr(
                line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
            status = 0;
            std::size_t i = 0;
            while (i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9') {
                status = status * 10 + (rest[i++] - '0');
            }
            reason = std::string(trim(rest.substr(i)));
            location.clear();
            return line.size();
        }
        if (line == "\r\n" || line == "\n") {
            if (status >= 100 && status < 200)
                return line.size();  // an interim answer
            headersDone = true;
            atBodyStart();
            if (status == 200)
                return line.size();
            if (isRedirect(status) && !location.empty() && !lastHop) {
                // Followed as soon as the multi handle gets control back: a
                // body that came with the headers lets the connection be
                // reused; one that is cut, stalls or goes on closes it.
                redirectReady = true;
                return line.size();
            }
            stoppedAtHeaders = true;
            return CURL_WRITEFUNC_ERROR;
        }
        if (iequals(line.substr(0, 9), "location:"))
            location = std::string(trim(line.substr(9)));
        return line.size();
    }

    // The body's announced length and the TLS session it is read through,
    // taken when the headers are in (the connection is this hop's then).
    void atBodyStart() {
        curl_off_t announced = -1;
        if (curl().easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK)
            announced = -1;
        bodyLength = announced;
        bodyRead = 0;
        tls = nullptr;
        curl_tlssessioninfo* info = nullptr;
        if (curl().easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info &&
            info->backend == CURLSSLBACKEND_OPENSSL) {
            tls = static_cast<SSL*>(info->internals);
        }
        if (bodyLength == 0)
            atBodyEnd();
    }

    // The announced body has been read to its end. Bytes that came with its
    // last piece and were decrypted with it wait in the TLS session, where no
    // look at the socket sees them (a Content-Length too short): such a
    // connection must not go back to the pool.
    void atBodyEnd() {
        if (tls != nullptr && SSL_pending(tls) > 0)
            curl().easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    }

    size_t body(std::string_view data) {
        bodyRead += curl_off_t(data.size());
        if (bodyLength >= 0 && bodyRead >= bodyLength)
            atBodyEnd();
        if (status != 200)
            return data.size();  // a followed redirect's body
        if (sinkEnough || sinkStopped)
            return CURL_WRITEFUNC_ERROR;
        switch ((*sink)(data)) {
            case Take::more:
                break;
            case Take::enough:
                // The bytes are consumed; the transfer ends after this event.
                sinkEnough = true;
                break;
            case Take::stop:
                sinkStopped = true;
                return CURL_WRITEFUNC_ERROR;
        }
        return data.size();
    }
};

// The process's multi handle for one io_context, as an Asio service so that
// it is made on first use and torn down with the io_context.
class CurlMulti : public asio::execution_context::service {
  public:
    using key_type = CurlMulti;
    static inline asio::execution_context::id id;

    explicit CurlMulti(asio::execution_context& ctx)
        : service(ctx), io_(static_cast<asio::io_context&>(ctx)), timer_(io_) {
        // Make the descriptor service exist before this one, so that it is
        // shut down after this service has released its descriptors.
        asio::posix::stream_descriptor warmup(io_);
        if (!loadCurl())
            return;
        multi_ = curl().multi_init();
        if (!multi_)
            return;
        curl().multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlMulti::onSocket);
        curl().multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl().multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlMulti::onTimer);
        curl().multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
        // Keep the feed connections of many concurrent requests: by default
        // curl keeps only a few per easy handle in use, and each request's
        // handle goes away with it, so busy moments would close connections
        // (and tunnels, and TLS sessions) that the next requests need again.
        curl().multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxKeptConnections);
    }

    ~CurlMulti() override = default;

    bool ok() const { return multi_ != nullptr; }

    // Sends one request of `t`: its end sets t.result and cancels t.gate.
    // False when curl refuses it.
    bool start(Transfer& t) {
        closeUncleanKept();
        t.ended = false;
        if (curl().multi_add_handle(multi_, t.easy) != CURLM_OK)
            return false;
        t.active = true;
        active_.insert(&t);
        return true;
    }

    // The caller went away: drop the transfer now (its connection is closed
    // by curl).
    void cancel(Transfer& t) {
        if (!t.active)
            return;
        dropKept(t.easy);
        finish(t, CURLE_ABORTED_BY_CALLBACK);
    }

  private:
    // A socket curl wants watched. `fd` is curl's number, used only to name
    // the socket to curl; the watch is on a duplicate that is ours.
    struct Socket {
        curl_socket_t fd;
        asio::posix::stream_descriptor watch;
        int want = 0;
        bool reading = false;
        bool writing = false;
        bool closed = false;
        CURL* easy = nullptr;  // the transfer it was last wanted for
        ino_t ino = 0;         // the connection's identity, as kept_ knows it
        Socket(asio::io_context& io, curl_socket_t s) : fd(s), watch(io) {}
    };

    void shutdown() override {
        for (Transfer* t : active_) {
            curl().multi_remove_handle(multi_, t->easy);
            t->active = false;
        }
        active_.clear();
        timer_.cancel();
        for (auto& [fd, s] : sockets_)
            forget(*s);
        sockets_.clear();
        for (auto& [inode, k] : kept_)
            ::close(k.fd);
        kept_.clear();
        if (multi_)
            curl().multi_cleanup(multi_);
        multi_ = nullptr;
    }

    void forget(Socket& s) {
        s.closed = true;
        boost::system::error_code ignored;
        s.watch.close(ignored);  // our duplicate; curl closes its own number
    }

    static ino_t inode(int fd) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
    }

    // A transfer has ended with its connection kept in curl's pool: watch
    // that connection through a duplicate of ours while it is idle. curl
    // names the socket only now, while it surely holds it open.
    void kept(Transfer& t) {
        curl_socket_t fd = CURL_SOCKET_BAD;
        if (curl().easy_getinfo(t.easy, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK ||
            fd == CURL_SOCKET_BAD) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        const int mine = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (mine < 0)
            return;
        auto [it, added] = kept_.try_emplace(inode(mine), Kept{mine, now});
        if (!added) {
            ::close(mine);  // known already: idle again from now
            it->second.idleSince = now;
        }
    }

    // Lets go of our duplicates of the connections that `easy` is using:
    // it stops early, so curl closes them, and only our duplicate would
    // keep them open.
    void dropKept(CURL* easy) {
        for (auto& [fd, s] : sockets_) {
            if (s->easy != easy || !s->watch.is_open())
                continue;
            if (auto it = kept_.find(s->ino); it != kept_.end()) {
                ::close(it->second.fd);
                kept_.erase(it);
            }
        }
    }

    // Before a request is handed to curl: every kept connection that is idle
    // (no transfer uses it) yet readable (bytes nobody asked for, or the
    // peer's close) is shut down and drained through our duplicate, so that
    // curl finds it closed when it looks for a connection to reuse, and
    // closes it; no request is ever written on it. Duplicates of idle
    // connections that stay clean are kept for the next look. curl closes an
    // idle connection of its own accord after kKeptIdleLimit (or when its
    // pool is full) without telling us, and our duplicate would then hold it
    // open: so a duplicate idle that long is let go (curl no longer reuses
    // its connection), and at most kMaxKeptConnections are held, the oldest let go first.
    void closeUncleanKept() {
        // One look at all the idle connections at once: a system call each
        // would cost GET /news a few dozen per request with a full pool
        // (bench/run's CPU per GET /news against the Go peer).
        std::vector<ino_t>& busy = busyScratch_;
        busy.clear();
        for (auto& [fd, s] : sockets_) {
            if (s->watch.is_open())
                busy.push_back(s->ino);
        }
        std::sort(busy.begin(), busy.end());
        std::vector<pollfd>& idle = pollScratch_;
        idle.clear();
        const auto now = std::chrono::steady_clock::now();
        for (auto it = kept_.begin(); it != kept_.end();) {
            const int mine = it->second.fd;
            if (std::binary_search(busy.begin(), busy.end(), it->first)) {
                ++it;
                continue;
            }
            if (now - it->second.idleSince >= kKeptIdleLimit) {
                ::close(mine);  // curl's own number stays open as long as curl keeps it
                it = kept_.erase(it);
                continue;
            }
            idle.push_back(pollfd{mine, POLLIN | POLLRDHUP, 0});
            ++it;
        }
        if (idle.empty() || ::poll(idle.data(), idle.size(), 0) <= 0)
            idle.clear();
        for (const pollfd& p : idle) {
            if (p.revents == 0)
                continue;
            const int mine = p.fd;
            ::shutdown(mine, SHUT_RDWR);
            // What has arrived is read away, so that curl's look finds the
            // end of the stream; a bounded amount, as the peer may go on
            // sending (a request curl then writes fails and is retried on a
            // new connection).
            char drain[4096];
            for (int i = 0; i < 16 && ::recv(mine, drain, sizeof drain, MSG_DONTWAIT) > 0; ++i) {
            }
            kept_.erase(inode(mine));
            ::close(mine);
        }
        while (kept_.size() > std::size_t(kMaxKeptConnections)) {
            auto oldest = std::min_element(kept_.begin(), kept_.end(), [](auto& a, auto& b) {
                return a.second.idleSince < b.second.idleSince;
            });
            ::close(oldest->second.fd);
            kept_.erase(oldest);
        }
    }

    static int onSocket(CURL* easy, curl_socket_t fd, int what, void* self, void*) {
        static_cast<CurlMulti*>(self)->socketChanged(easy, fd, what);
        return 0;
    }

    void socketChanged(CURL* easy, curl_socket_t fd, int what) {
        auto it = sockets_.find(fd);
        if (what == CURL_POLL_REMOVE) {
            if (it != sockets_.end()) {
                forget(*it->second);
                sockets_.erase(it);
            }
            return;
        }
        if (it == sockets_.end()) {
            auto s = std::make_shared<Socket>(io_, fd);
            const int mine = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
            if (mine < 0)
                return;  // curl's own time-outs end the transfer
            boost::system::error_code ec;
            s->watch.assign(mine, ec);
            if (ec) {
                ::close(mine);
                return;
            }
            s->ino = inode(mine);
            it = sockets_.emplace(fd, std::move(s)).first;
        }
        it->second->want = what;
        it->second->easy = easy;
        arm(it->second);
    }

    void arm(const std::shared_ptr<Socket>& s) {
        if ((s->want & CURL_POLL_IN) && !s->reading) {
            s->reading = true;
            watch(s, asio::posix::descriptor_base::wait_read);
        }
        if ((s->want & CURL_POLL_OUT) && !s->writing) {
            s->writing = true;
            watch(s, asio::posix::descriptor_base::wait_write);
        }
    }

    void watch(const std::shared_ptr<Socket>& s, asio::posix::descriptor_base::wait_type type) {
        // Asio's reactor is edge-triggered and curl does not always read a
        // socket dry, so a socket that is ready already is served at once
        // rather than waiting for an edge that may never come.
        const bool read = type == asio::posix::descriptor_base::wait_read;
        pollfd p{s->watch.native_handle(), short(read ? POLLIN : POLLOUT), 0};
        if (::poll(&p, 1, 0) > 0) {
            asio::post(io_, [this, s, read] { ready(s, read, {}); });
            return;
        }
        s->watch.async_wait(type,
                            [this, s, read](boost::system::error_code ec) { ready(s, read, ec); });
    }

    void ready(const std::shared_ptr<Socket>& s, bool read, boost::system::error_code ec) {
        (read ? s->reading : s->writing) = false;
        if (s->closed || ec == asio::error::operation_aborted)
            return;
        if (!(s->want & (read ? CURL_POLL_IN : CURL_POLL_OUT)))
            return;
        action(s->fd, ec ? CURL_CSELECT_ERR : (read ? CURL_CSELECT_IN : CURL_CSELECT_OUT));
        if (!s->closed)
            arm(s);
    }

    static int onTimer(CURLM*, long ms, void* self) {
        static_cast<CurlMulti*>(self)->timerChanged(ms);
        return 0;
    }

    void timerChanged(long ms) {
        if (ms < 0) {
            timer_.cancel();
            return;
        }
        timer_.expires_after(std::chrono::milliseconds(ms));
        timer_.async_wait([this](boost::system::error_code ec) {
            if (!ec)
                action(CURL_SOCKET_TIMEOUT, 0);
        });
    }

    void action(curl_socket_t fd, int events) {
        if (!multi_)
            return;
        int running = 0;
        curl().multi_socket_action(multi_, fd, events, &running);
        int left = 0;
        while (CURLMsg* m = curl().multi_info_read(multi_, &left)) {
            if (m->msg != CURLMSG_DONE)
                continue;
            CURL* easy = m->easy_handle;
            CURLcode result = m->data.result;
            Transfer* t = nullptr;
            curl().easy_getinfo(easy, CURLINFO_PRIVATE, &t);
            if (t && t->active) {
                // A transfer that failed leaves its connection to be closed.
                if (result != CURLE_OK)
                    dropKept(t->easy);
                kept(*t);
                finish(*t, result);
            }
        }
        // A sink that has all it needs, or a redirect to follow, ends its
        // transfer now, even when the peer has more to send or keeps the
        // body open.
        std::vector<Transfer*> sated;
        for (Transfer* t : active_) {
            if (t->sinkEnough || t->redirectReady)
                sated.push_back(t);
        }
        for (Transfer* t : sated) {
            dropKept(t->easy);
            finish(*t, CURLE_OK);
        }
    }

    void finish(Transfer& t, CURLcode code) {
        // Stopped before its answer was read to the end (cancelled, a sink
        // that has enough, a redirect followed at its headers): its
        // connection holds unread bytes and must not carry another request.
        // (A transfer that curl has ended left its connection already.)
        curl().easy_setopt(t.easy, CURLOPT_FORBID_REUSE, 1L);
        curl().multi_remove_handle(multi_, t.easy);
        curl().easy_setopt(t.easy, CURLOPT_FORBID_REUSE, 0L);
        t.active = false;
        active_.erase(&t);
        t.result = code;
        t.ended = true;
        t.gate.cancel();
    }

    asio::io_context& io_;
    asio::steady_timer timer_;
    CURLM* multi_ = nullptr;
    std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
    // Idle kept connections: our duplicates, by socket.
    struct Kept {
        int fd;
        std::chrono::steady_clock::time_point idleSince;
    };
    std::unordered_map<ino_t, Kept> kept_;
    // Reused by closeUncleanKept, which runs for every request.
    std::vector<ino_t> busyScratch_;
    std::vector<pollfd> pollScratch_;
    std::unordered_set<Transfer*> active_;
};

const char* envOrNull(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

// Options of every hop. Returns false when curl refuses one.
bool configure(Transfer& t) {
    CURL* e = t.easy;
    bool ok = true;
    auto set = [&](CURLoption o, auto v) { ok = ok && curl().easy_setopt(e, o, v) == CURLE_OK; };
    set(CURLOPT_PRIVATE, static_cast<void*>(&t));
    set(CURLOPT_NOSIGNAL, 1L);
    // A name lookup that the time limit or a cancellation abandons is left
    // to end on its own thread: by default curl would wait for it there and
    // then, holding the feed loop (and every other fetch) for as long as the
    // system's resolver takes to give up.
    set(CURLOPT_QUICK_EXIT, 1L);
    // How long a kept connection may stay idle before curl closes it rather
    // than reuse it; our duplicates of kept connections follow it.
    set(CURLOPT_MAXAGE_CONN, long(kKeptIdleLimit.count()));
    set(CURLOPT_ERRORBUFFER, t.errbuf);
    set(CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    set(CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's CONNECT answer is not the feed's
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    // Trust roots found the way OpenSSL finds them: SSL_CERT_FILE and
    // SSL_CERT_DIR replace the system's file and directory when set.
    if (const char* file = envOrNull("SSL_CERT_FILE")) {
        set(CURLOPT_CAINFO, file);
        set(CURLOPT_PROXY_CAINFO, file);
    }
    if (const char* dir = envOrNull("SSL_CERT_DIR")) {
        set(CURLOPT_CAPATH, dir);
        set(CURLOPT_PROXY_CAPATH, dir);
    }
    return ok;
}

std::string statusText(long code, const std::string& reason) {
    std::string_view phrase = reason.empty() ? reasonPhrase(code) : std::string_view(reason);
    std::string s = std::to_string(code);
    if (!phrase.empty()) {
        s += ' ';
        s += phrase;
    }
    return s;
}

FetchResult result(FetchResult::End end, std::string text) {
    return FetchResult{end, std::move(text)};
}

}  // namespace

asio::awaitable<FetchResult> fetch(std::string url, BodySink sink, FetchOptions options) {
    using End = FetchResult::End;
    auto& ctx = asio::query(co_await asio::this_coro::executor, asio::execution::context);
    auto& multi = asio::use_service<CurlMulti>(ctx);
    if (!loadCurl())
        co_return result(End::unbuildable, "curl: cannot load libcurl: " + loadError());
    if (!multi.ok())
        co_return result(End::unbuildable, "curl: cannot create a multi handle");

    auto t = std::make_unique<Transfer>(co_await asio::this_coro::executor);
    if (!t->easy)
        co_return result(End::unbuildable, "curl: cannot create an easy handle");
    t->sink = &sink;
    if (!configure(*t))
        co_return result(End::unbuildable, "curl: cannot set the request options");

    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    for (int request = 1;; ++request) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        t->startHop(request >= options.maxRequests);
        if (curl().easy_setopt(t->easy, CURLOPT_URL, url.c_str()) != CURLE_OK ||
            curl().easy_setopt(t->easy, CURLOPT_TIMEOUT_MS,
                               long(std::max<long>(1, left.count()))) != CURLE_OK) {
            co_return result(End::unbuildable, "curl: cannot set the request URL " + quote(url));
        }
        if ((co_await asio::this_coro::cancellation_state).cancelled() !=
            asio::cancellation_type::none) {
            co_return result(End::cancelled, url);
        }
        CURLcode code = CURLE_FAILED_INIT;
        t->gate.expires_at(asio::steady_timer::time_point::max());
        if (multi.start(*t)) {
            // Ended by the transfer's end, which cancels the wait, or by the
            // caller giving up, which cancels it too and leaves `ended` unset.
            co_await t->gate.async_wait(asio::as_tuple(asio::use_awaitable));
            if (!t->ended) {
                multi.cancel(*t);
                co_return result(End::cancelled, url);
            }
            code = t->result;
        }
        if (t->sinkEnough || t->sinkStopped)
            co_return result(End::body, {});

        if (t->headersDone && isRedirect(t->status) && !t->location.empty()) {
            std::string target = resolveLocation(url, t->location);
            if (target.empty()) {
                co_return result(End::failed, "Get " + quote(url) + ": bad redirect location " +
                                                  quote(t->location));
            }
            if (t->lastHop) {
                co_return result(End::failed, "Get " + quote(target) + ": stopped after " +
                                                  std::to_string(options.maxRequests) +
                                                  " redirects");
            }
            // Whatever became of its body: a redirect is its headers.
            url = std::move(target);
            continue;
        }
        if (t->stoppedAtHeaders || (code == CURLE_OK && t->status != 200)) {
            co_return result(End::status, statusText(t->status, t->reason));
        }
        if (code != CURLE_OK && t->headersDone && t->status == 200) {
            // The document was being read: a broken connection or the time
            // limit is the reader's failure, told without the request.
            co_return result(End::unreadable, t->cause(code));
        }
        if (code != CURLE_OK) {
            co_return result(End::failed, "Get " + quote(url) + ": " + t->cause(code));
        }
        co_return result(End::body, {});
    }
}

std::string_view reasonPhrase(long code) {
    // Beast's table, but for the few codes where ours differs: 413, 414 and
    // 416 keep their RFC 2616 names, 103, 418 and 425 have names Beast lacks,
    // and 444, 499 and 599 (private codes of some servers) have none.
    switch (code) {
        case 103:
            return "Early Hints";
        case 413:
            return "Request Entity Too Large";
        case 414:
            return "Request URI Too Long";
        case 416:
            return "Requested Range Not Satisfiable";
        case 418:
            return "I'm a teapot";
        case 425:
            return "Too Early";
        case 444:
        case 499:
        case 599:
            return "";
        default:
            break;
    }
    if (code < 100 || code > 999)
        return "";
    const http::status status = http::int_to_status(static_cast<unsigned>(code));
    if (status == http::status::unknown)
        return "";
    const auto phrase = http::obsolete_reason(status);
    return std::string_view(phrase.data(), phrase.size());
}

}  // namespace news
