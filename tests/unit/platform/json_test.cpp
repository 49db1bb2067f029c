#include "platform/json.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace news {
namespace {

TEST(JSONString, EscapingTable) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x0b\x1b", R"("\u000b\u001b")"},
        {"<a&b>", R"("\u003ca\u0026b\u003e")"},
        {"\x7f", "\"\x7f\""},
        {"/'", R"("/'")"},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xe2\x82\xac\xf0\x9f\x98\x80\""},
        {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
        {"\xe2\x80\xaa", "\"\xe2\x80\xaa\""},  // U+202A is written as is
        {"\xff", R"("\ufffd")"},
        {"a\xc3", R"("a\ufffd")"},                              // cut short
        {"\xe2\x82", R"("\ufffd\ufffd")"},                      // each byte on its own
        {"\xc0\x80", R"("\ufffd\ufffd")"},                      // overlong
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
        {"\x80z", R"("\ufffdz")"},
    };
    for (const auto& [in, want] : cases) {
        std::string out;
        appendJSONString(out, in);
        EXPECT_EQ(out, want) << in;
        EXPECT_EQ(jsonStringSize(in), out.size()) << in;
    }
}

// Runs of plain bytes are skipped several at a time: every byte value, at
// every position of a longer text, is still escaped just as it is alone,
// and the size count agrees with what is written.
TEST(JSONString, EveryByteAtEveryPosition) {
    constexpr std::size_t kLength = 24;
    for (int b = 0; b < 256; ++b) {
        std::string alone;
        appendJSONString(alone, std::string(1, char(b)));
        const std::string escaped = alone.substr(1, alone.size() - 2);
        for (std::size_t at = 0; at < kLength; ++at) {
            std::string in(kLength, 'a');
            in[at] = char(b);
            std::string out;
            appendJSONString(out, in);
            // Appended piece by piece: GCC 12 at -O3 warns (wrongly) about
            // the memcpy inlined into "\"" + std::string(...).
            std::string want = "\"";
            want.append(at, 'a');
            want += escaped;
            want.append(kLength - 1 - at, 'a');
            want += '"';
            ASSERT_EQ(out, want) << "byte " << b << " at " << at;
            ASSERT_EQ(jsonStringSize(in), out.size()) << "byte " << b << " at " << at;
        }
    }
}

}  // namespace
}  // namespace news
