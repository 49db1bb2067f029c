#include "base/quote.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace news {
namespace {

TEST(Quote, Table) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", R"("")"},
        {"news", R"("news")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"line\nbreak\r\t", R"("line\nbreak\r\t")"},
        {std::string("nul\0x", 5), R"("nul\x00x")"},
        {"\x7f", R"("\x7f")"},
        {"\xff\xfe", R"("\xff\xfe")"},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"\xe2\x80\xa8", R"("\u2028")"},
        {"\xc2\x85", R"("\u0085")"},
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate is not UTF-8
        // Printable: letters, marks, numbers, punctuation, symbols.
        {"\xe2\x82\xac \xd9\xa3 \xcc\x81", "\"\xe2\x82\xac \xd9\xa3 \xcc\x81\""},
        // Escaped: a blank other than the space, format characters, private
        // use, unassigned code points (U+0378, U+E0080) and a noncharacter.
        {"\xc2\xa0", R"("\u00a0")"},
        {"\xd8\x9c", R"("\u061c")"},
        {"\xd8\x80", R"("\u0600")"},
        {"\xee\x80\x80", R"("\ue000")"},
        {"\xcd\xb8", R"("\u0378")"},
        {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
        {"\xf3\xa0\x82\x80", R"("\U000e0080")"},
        {"\xef\xbf\xbf", R"("\uffff")"},
        {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(quote(in), want) << in;
}

}  // namespace
}  // namespace news
