// Fuzz target: the configuration decoder (YAML, reference expansion, filling
// a record shaped like Config's) and reference expansion on its own.
//
// References may name files. The target runs in an empty directory of its
// own holding one small file, and passes over inputs that mention the
// system's device and process trees, so that a generated "${file:...}" can
// neither block on a device nor read one without end.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <unistd.h>

#include "configexpand.h"

namespace {

struct Fields {
    std::string url = "ws://localhost:8080/ws";
    std::string key;
    std::string name = "news";
    std::int64_t base = 500;
    std::int64_t max = 30000;
    bool autoStart = true;

    bool operator==(const Fields&) const = default;

    news::Record record() {
        return {
            {"corvel_ws_url", &url},      {"corvel_api_key", &key},   {"name", &name},
            {"reconnect_base_ms", &base}, {"reconnect_max_ms", &max}, {"auto_start", &autoStart},
        };
    }
};

bool reachesSystemFiles(std::string_view s) {
    for (std::string_view word : {"dev", "proc", "sys"}) {
        if (s.find(word) != std::string_view::npos)
            return true;
    }
    return false;
}

char workDir[] = "/tmp/news-fuzz-config-XXXXXX";

void removeWorkDir() {
    std::remove((std::string(workDir) + "/secret").c_str());
    std::remove(workDir);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (mkdtemp(workDir) == nullptr || chdir(workDir) != 0)
        std::abort();
    std::atexit(removeWorkDir);
    if (std::FILE* f = std::fopen("secret", "w")) {
        std::fputs("s3cret\n", f);
        std::fclose(f);
    }
    setenv("PORT_MS", "750", 1);
    setenv("NEWS_NAME", "news-fuzz", 1);
    setenv("EMPTY", "", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (reachesSystemFiles(text))
        return -1;

    Fields fields;
    const Fields before = fields;
    news::Error err = news::Decode(text, fields.record());
    if (err) {
        // The record is changed only by a decode that succeeds.
        if (!(fields == before) || err.message().empty())
            std::abort();
    }

    auto expanded = news::Expand(text);
    if (expanded && !news::HasReference(text) && *expanded != text)
        std::abort();
    if (!expanded && expanded.error().message().empty())
        std::abort();
    return 0;
}
