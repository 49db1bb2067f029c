// Notices to the service manager (systemd's notification protocol): one
// datagram naming the service's state. Best effort: without a manager that
// asked for notices, or when the notice cannot be sent, nothing happens.
#pragma once

namespace news {

// Tells the service manager `state` ("READY=1", "STOPPING=1") when it asked
// for notices (NOTIFY_SOCKET); does nothing otherwise.
void notifyServiceManager(const char* state);

}  // namespace news
