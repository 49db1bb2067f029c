// Notices to the service manager; see notify.h.

#include "base/notify.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace news {

void notifyServiceManager(const char* state) {
    // The service manager's notification protocol: one datagram holding the
    // state, sent to the unix socket named by NOTIFY_SOCKET (a leading '@'
    // names an abstract socket). Without the variable there is no manager
    // to tell; a failure to tell it is not the service's to handle.
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr || (path[0] != '/' && path[0] != '@'))
        return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t len = std::strlen(path);
    if (len < 2 || len >= sizeof addr.sun_path)
        return;
    std::memcpy(addr.sun_path, path, len);
    if (path[0] == '@')
        addr.sun_path[0] = '\0';
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    const auto addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    [[maybe_unused]] auto sent = ::sendto(fd, state, std::strlen(state), MSG_NOSIGNAL,
                                          reinterpret_cast<const sockaddr*>(&addr), addrLen);
    ::close(fd);
}

namespace {

// A positive decimal number with nothing after it; 0 otherwise.
unsigned long long positiveNumber(const char* text) {
    if (text == nullptr || *text < '0' || *text > '9')
        return 0;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    return errno == 0 && *end == '\0' ? value : 0;
}

}  // namespace

std::chrono::microseconds watchdogInterval() {
    // WATCHDOG_PID names the process the manager watches; one inherited by
    // a child is not meant for it.
    if (const char* pid = std::getenv("WATCHDOG_PID");
        pid != nullptr && positiveNumber(pid) != static_cast<unsigned long long>(::getpid()))
        return {};
    const unsigned long long usec = positiveNumber(std::getenv("WATCHDOG_USEC"));
    if (usec == 0 ||
        usec > static_cast<unsigned long long>(std::chrono::microseconds::max().count()))
        return {};
    return std::chrono::microseconds(usec);
}

}  // namespace news
