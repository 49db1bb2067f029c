#include "config.h"

namespace news {

// Placeholder until the loader lands: defaults only.
Result<Config> loadConfig(const std::string&) {
    Config cfg;
    cfg.AdminPort = 8081;
    return cfg;
}

}  // namespace news
