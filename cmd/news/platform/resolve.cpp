// c-ares on the Asio loop. Each lookup has a channel of its own; its sockets
// are made and closed through our socket functions, so the Asio descriptor
// that watches one is always released (taken out of the reactor, left
// open) before c-ares closes it, and no descriptor number is ever watched or
// deregistered once c-ares has let go of it. c-ares says which way it waits
// on each socket through its socket-state callback, and how long it waits
// for an answer through ares_timeout; both become Asio waits that call
// ares_process_fd.

#include "platform/resolve.h"

#include <ares.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace news {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

std::string& nameServers() {
    static std::string servers;
    return servers;
}

void initLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (int status = ares_library_init(ARES_LIB_INIT_ALL); status != ARES_SUCCESS)
            throw std::runtime_error(std::string("c-ares: ") + ares_strerror(status));
    });
}

// The failure of a lookup, in the words the system's resolver used for the
// same outcome where there is one.
Error lookupError(int status) {
    auto fromCode = [](error_code ec) { return Error::fromCode(ec.message(), ec); };
    switch (status) {
        case ARES_ENOTFOUND:
        case ARES_ENODATA:
        case ARES_ENONAME:
            return fromCode(asio::error::host_not_found);
        case ARES_ETIMEOUT:
        case ARES_ESERVFAIL:
        case ARES_ECONNREFUSED:
        case ARES_EREFUSED:
            return fromCode(asio::error::host_not_found_try_again);
        case ARES_ECANCELLED:
        case ARES_EDESTRUCTION:
            return fromCode(asio::error::operation_aborted);
        default:
            return Error(ares_strerror(status));
    }
}

// One socket of a channel and the Asio descriptor that watches it.
struct Watch {
    Watch(const asio::any_io_executor& ex, int fd) : fd(fd), desc(ex, fd) {}
    int fd;
    asio::posix::stream_descriptor desc;
    bool wantRead = false, wantWrite = false;
    bool readArmed = false, writeArmed = false;
    bool closed = false;
};

// A lookup's channel and everything that drives it. Shared with the waits
// in flight, which may complete (cancelled) after the lookup has ended.
struct Lookup : std::enable_shared_from_this<Lookup> {
    explicit Lookup(const asio::any_io_executor& ex) : ex(ex), timer(ex), wake(ex) {}
    ~Lookup() { destroy(); }

    asio::any_io_executor ex;
    ares_channel channel = nullptr;
    std::map<int, std::shared_ptr<Watch>> watches;
    asio::steady_timer timer;  // c-ares's own retries and timeouts
    asio::steady_timer wake;   // cancelled when the answer is in
    bool done = false;
    int status = ARES_SUCCESS;
    std::vector<tcp::endpoint> endpoints;

    // Ends the channel: pending queries are failed, every socket is closed
    // (each released first, in closeSocket).
    void destroy() {
        if (channel == nullptr)
            return;
        ares_channel c = std::exchange(channel, nullptr);
        ares_destroy(c);
        timer.cancel();
    }

    // Starts the waits that c-ares wants and that are not in flight yet.
    void arm(const std::shared_ptr<Watch>& w) {
        if (w->closed)
            return;
        if (w->wantRead && !w->readArmed) {
            w->readArmed = true;
            w->desc.async_wait(asio::posix::descriptor_base::wait_read,
                               [self = shared_from_this(), w](error_code ec) {
                                   w->readArmed = false;
                                   if (!ec && w->wantRead)
                                       self->process(w, w->fd, ARES_SOCKET_BAD);
                               });
        }
        if (w->wantWrite && !w->writeArmed) {
            w->writeArmed = true;
            w->desc.async_wait(asio::posix::descriptor_base::wait_write,
                               [self = shared_from_this(), w](error_code ec) {
                                   w->writeArmed = false;
                                   if (!ec && w->wantWrite)
                                       self->process(w, ARES_SOCKET_BAD, w->fd);
                               });
        }
    }

    void process(const std::shared_ptr<Watch>& w, ares_socket_t readFd, ares_socket_t writeFd) {
        if (channel == nullptr || w->closed)
            return;
        ares_process_fd(channel, readFd, writeFd);
        arm(w);
        armTimer();
    }

    // Sets the timer to c-ares's next timeout, if it has one.
    void armTimer() {
        if (channel == nullptr)
            return;
        timeval tv{};
        if (ares_timeout(channel, nullptr, &tv) == nullptr) {
            timer.cancel();
            return;
        }
        timer.expires_after(std::chrono::seconds(tv.tv_sec) +
                            std::chrono::microseconds(tv.tv_usec));
        timer.async_wait([self = shared_from_this()](error_code ec) {
            if (ec || self->channel == nullptr)
                return;
            ares_process_fd(self->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            self->armTimer();
        });
    }

    // ---- c-ares callbacks ----

    static void socketState(void* data, ares_socket_t fd, int readable, int writable) {
        auto* self = static_cast<Lookup*>(data);
        auto it = self->watches.find(fd);
        if (it == self->watches.end())
            return;
        it->second->wantRead = readable != 0;
        it->second->wantWrite = writable != 0;
        self->arm(it->second);
    }

    static void answered(void* data, int status, int /*timeouts*/, ares_addrinfo* result) {
        auto* self = static_cast<Lookup*>(data);
        self->done = true;
        self->status = status;
        if (result != nullptr) {
            for (auto* n = result->nodes; n != nullptr; n = n->ai_next) {
                if (n->ai_family == AF_INET || n->ai_family == AF_INET6) {
                    tcp::endpoint e;
                    e.resize(n->ai_addrlen);
                    std::memcpy(e.data(), n->ai_addr, n->ai_addrlen);
                    self->endpoints.push_back(e);
                }
            }
            ares_freeaddrinfo(result);
        }
        self->wake.cancel();
    }

    static ares_socket_t openSocket(int domain, int type, int protocol, void* data) {
        auto* self = static_cast<Lookup*>(data);
        const int fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
        if (fd < 0)
            return ARES_SOCKET_BAD;
        try {
            self->watches[fd] = std::make_shared<Watch>(self->ex, fd);
        } catch (const std::exception&) {
            ::close(fd);
            errno = ENOMEM;
            return ARES_SOCKET_BAD;
        }
        return fd;
    }

    static int closeSocket(ares_socket_t fd, void* data) {
        auto* self = static_cast<Lookup*>(data);
        if (auto it = self->watches.find(fd); it != self->watches.end()) {
            // Out of the reactor while the number is still ours; the waits
            // in flight complete as cancelled.
            it->second->closed = true;
            it->second->desc.release();
            self->watches.erase(it);
        }
        return ::close(fd);
    }

    static int connectSocket(ares_socket_t fd, const sockaddr* addr, ares_socklen_t len, void*) {
        return ::connect(fd, addr, len);
    }

    static ares_ssize_t receive(ares_socket_t fd, void* buf, size_t len, int flags, sockaddr* from,
                                ares_socklen_t* fromLen, void*) {
        return ::recvfrom(fd, buf, len, flags, from, fromLen);
    }

    static ares_ssize_t send(ares_socket_t fd, const iovec* iov, int count, void*) {
        return ::writev(fd, iov, count);
    }
};

const ares_socket_functions kSocketFunctions = {
    Lookup::openSocket, Lookup::closeSocket, Lookup::connectSocket, Lookup::receive, Lookup::send,
};

std::vector<tcp::endpoint> loopback(std::uint16_t port) {
    return {tcp::endpoint(asio::ip::address_v4::loopback(), port),
            tcp::endpoint(asio::ip::address_v6::loopback(), port)};
}

}  // namespace

void setNameServers(std::string servers) {
    nameServers() = std::move(servers);
}

asio::awaitable<Result<std::vector<tcp::endpoint>>> lookup(const std::string& host,
                                                           std::uint16_t port) {
    error_code ec;
    if (auto ip = asio::ip::make_address(host, ec); !ec)
        co_return std::vector<tcp::endpoint>{tcp::endpoint(ip, port)};
    // The loopback names are the machine's own, whatever a name server says.
    if (host == "localhost" || host == "localhost.")
        co_return loopback(port);

    initLibrary();
    auto l = std::make_shared<Lookup>(co_await asio::this_coro::executor);
    ares_options options{};
    options.sock_state_cb = Lookup::socketState;
    options.sock_state_cb_data = l.get();
    if (int status = ares_init_options(&l->channel, &options, ARES_OPT_SOCK_STATE_CB);
        status != ARES_SUCCESS) {
        l->channel = nullptr;
        co_return Error(std::string("resolver: ") + ares_strerror(status));
    }
    ares_set_socket_functions(l->channel, &kSocketFunctions, l.get());
    if (!nameServers().empty()) {
        if (int status = ares_set_servers_ports_csv(l->channel, nameServers().c_str());
            status != ARES_SUCCESS)
            co_return Error(std::string("resolver: ") + ares_strerror(status));
    }

    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    l->wake.expires_at(asio::steady_timer::time_point::max());
    ares_getaddrinfo(l->channel, host.c_str(), nullptr, &hints, Lookup::answered, l.get());
    l->armTimer();
    while (!l->done) {
        // Ended by the answer, which cancels the wait, or by the caller
        // giving up, which cancels it too and leaves `done` unset.
        co_await l->wake.async_wait(kNoThrow);
        if (!l->done) {
            ares_cancel(l->channel);
            l->destroy();
            co_return lookupError(ARES_ECANCELLED);
        }
    }
    l->destroy();
    if (l->status != ARES_SUCCESS)
        co_return lookupError(l->status);
    if (l->endpoints.empty())
        co_return lookupError(ARES_ENODATA);
    for (auto& e : l->endpoints)
        e.port(port);
    co_return std::move(l->endpoints);
}

}  // namespace news
