// Notices to the service manager (systemd's notification protocol): one
// datagram naming the service's state. Best effort: without a manager that
// asked for notices, or when the notice cannot be sent, nothing happens.
#pragma once

#include <chrono>

namespace news {

// Tells the service manager `state` ("READY=1", "STOPPING=1") when it asked
// for notices (NOTIFY_SOCKET); does nothing otherwise.
void notifyServiceManager(const char* state);

// The interval within which the service manager wants "WATCHDOG=1" from this
// process (WATCHDOG_USEC, when WATCHDOG_PID is unset or names this process);
// zero when it wants none.
std::chrono::microseconds watchdogInterval();

}  // namespace news
