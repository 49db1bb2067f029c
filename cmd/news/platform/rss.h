// The news feed's RSS reader: a strict, streaming XML decoder that picks the
// items of a feed document out of the bytes as they arrive. It knows nothing
// of the network, so it can be fed from a test, a fuzzer or a benchmark.
//
// Rules: the first element is the root, whatever its name; what stands before
// it (XML declaration, comments, processing instructions, a document type
// declaration, text) is passed over, but it must be well-formed all the same
// (valid UTF-8, no character XML forbids, no reference in text but the five
// predefined entities and character references, no "]]>" in text) and a
// declaration must say version 1.0 and UTF-8. The root's children named "channel" hold "item"
// children whose "title", "link", "pubDate" and "guid" children give the fields. Names are compared
// on their local part (after the last ':'), letter case significant. A field's text is the
// character data directly inside it (CDATA included, entities resolved, line ends normalised,
// nothing trimmed); the last occurrence of a field wins; anything else is skipped with its content.
// Reading stops at the root's end tag; what follows is never looked at.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/limits.h"

namespace news {

// The shape read from a feed document.
struct newsRSS {
    // One item's four texts, kept one after another in a single block: a
    // feed of many items costs one allocation an item, not one a field,
    // which matters most for large feeds, whose fresh memory is what a
    // decode spends most of its time on.
    class item {
      public:
        item() = default;
        item(std::string_view title, std::string_view link, std::string_view pubDate,
             std::string_view guid);

        std::string_view Title() const { return field(0); }
        std::string_view Link() const { return field(1); }
        std::string_view PubDate() const { return field(2); }
        std::string_view GUID() const { return field(3); }

        bool operator==(const item&) const = default;

      private:
        std::string_view field(std::size_t i) const {
            const std::uint32_t begin = i == 0 ? 0 : ends_[i - 1];
            return std::string_view(text_.data() + begin, ends_[i] - begin);
        }
        std::string text_;
        // Where each text ends in text_ (the items' size is bounded by
        // kItemsMemoryLimit, far below 4 GiB).
        std::array<std::uint32_t, 4> ends_{};
    };
    struct channel {
        std::vector<item> Items;
    };
    channel Channel;
};

// What one document may cost in memory is kParserMemoryLimit and
// kItemsMemoryLimit (base/limits.h); past either, decoding fails with an
// error that names it, so that no feed can make the process grow without end
// within the fetch's time limit.
static_assert(kItemsMemoryLimit <= UINT32_MAX, "an item's text offsets are 32-bit");

class RSSDecoder {
  public:
    enum class Status {
        more,    // wants more input
        done,    // the root element has ended; further input is ignored
        failed,  // the document is malformed; error() tells why
    };

    RSSDecoder();
    ~RSSDecoder();
    RSSDecoder(const RSSDecoder&) = delete;
    RSSDecoder& operator=(const RSSDecoder&) = delete;

    // Feeds the next bytes of the document.
    Status feed(std::string_view chunk);
    // Declares the end of the input: a document whose root has not ended by
    // now fails ("EOF" when no element was seen at all).
    Status finish();

    const Error& error() const;
    // The decoded document; complete once feed() or finish() said done.
    newsRSS& result();

    // The whole job in one call: the items of `doc`, or the decoder's error.
    static Result<newsRSS> decode(std::string_view doc);

  private:
    class Impl;  // the prolog scanner and Expat, hidden from users of this header
    std::unique_ptr<Impl> impl_;
};

}  // namespace news
