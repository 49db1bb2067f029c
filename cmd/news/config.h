// The service's configuration record and its loader: built-in defaults, the
// YAML file laid over them (references expanded), the name fallback from the
// working directory, the credential from CORVEL_API_KEY and the admin port
// from the platform's manifest.json.
#pragma once

#include <cstdint>
#include <string>

#include "error.h"

namespace news {

struct Config {
    std::string CorvelWSURL = "ws://localhost:8080/ws";  // hub address
    std::string CorvelAPIKey;                            // hub credential; never logged
    std::string Name = "news";                           // presented to the hub
    std::int64_t ReconnectBaseMs = 500;                  // first reconnect delay
    std::int64_t ReconnectMaxMs = 30000;                 // largest reconnect delay
    std::int64_t AdminPort = 0;                          // from manifest.json only
    bool AutoStart = true;                               // accepted, unused
};

// Loads the record for the configuration file at `path` (the command-line
// value, unchanged). A missing file means defaults.
Result<Config> loadConfig(const std::string& path);

// Reads admin.port from manifest.json in the version directory.
Result<std::int64_t> loadAdminPort(const std::string& configPath);

}  // namespace news
