// Fuzz target: the reader of the platform's manifest.json (admin.port).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto port = news::parseManifest(text);
    if (!port && port.error().message().empty())
        std::abort();
    return 0;
}
