// Fuzz target: the feed's RSS decoder, fed in two chunks. The first byte
// picks where the rest is split, to exercise the streaming paths (a chunk
// ending inside the prolog, a tag, a CDATA section or a multi-byte
// character). The outcome must be the one of decoding the document whole.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/rss.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string_view doc(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t split = doc.size() * data[0] / 255;

    using Status = news::RSSDecoder::Status;
    news::RSSDecoder d;
    if (d.feed(doc.substr(0, split)) == Status::more)
        d.feed(doc.substr(split));
    const Status status = d.finish();
    if (status == Status::more)
        std::abort();  // finish always decides

    auto whole = news::RSSDecoder::decode(doc);
    if (whole.ok() != (status == Status::done)) {
        std::fprintf(stderr, "split at %zu: %s, whole: %s\n", split, d.error().message().c_str(),
                     whole.error().message().c_str());
        std::abort();
    }
    if (status == Status::failed) {
        if (d.error().message() != whole.error().message()) {
            std::fprintf(stderr, "split at %zu: %s, whole: %s\n", split,
                         d.error().message().c_str(), whole.error().message().c_str());
            std::abort();
        }
    } else if (d.result().Channel.Items != whole->Channel.Items) {
        std::abort();
    }
    return 0;
}
