// The service's configuration record and its loader: built-in defaults, the
// YAML file laid over them (references expanded), the name fallback from the
// working directory, the credential from CORVEL_API_KEY and the admin port
// from the platform's manifest.json.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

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
// value, unchanged, so relative to the working directory): defaults, then the
// file (missing, empty or comments only: defaults stand), then the name from
// the working directory when the file left it empty (with a warning line),
// then CORVEL_API_KEY when non-empty, then the admin port. Errors: the
// system's "open <path>: <reason>"; a read, YAML or reference error of the
// decoder, unchanged; the errors of loadAdminPort. No other value is tested:
// an empty URL or a delay below 1 reaches its user as written.
Result<Config> loadConfig(const std::string& path);

// Reads admin.port from manifest.json in the version directory: CV_VERSION_DIR
// when non-empty, else the directory of `configPath`. Errors: "read <p>: ..."
// when the manifest cannot be read, "parse <p>: ..." when it is not one JSON
// object of the expected shape, "<p>: admin.port N is missing or out of range
// 1-65535".
Result<std::int64_t> loadAdminPort(const std::string& configPath);

// Reads admin.port out of the manifest's text (what loadAdminPort reads from
// the file): 0 when it is missing or null. Errors are the part after
// "parse <p>: ".
Result<std::int64_t> parseManifest(std::string_view text);

// Where loadAdminPort looks for the manifest, without touching the file system.
std::string manifestPath(const std::string& configPath);

// Lexical path cleaning: repeated separators collapse, "." elements drop,
// ".." removes the element before it (and is dropped right after the root);
// an empty result is ".".
std::string cleanPath(std::string_view path);

}  // namespace news
