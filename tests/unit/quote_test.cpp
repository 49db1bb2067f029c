/*
 * Checks that quoting turns control characters and bytes that are not UTF-8 into escapes, and that
 * a wrapped error still answers for its innermost cause.
 */
#include "quote.h"

#include <gtest/gtest.h>

#include "error.h"

namespace news {
namespace {

TEST(Quote, Table) {
    // The NUL case passes its length, 5, because a string built from the bare literal would end
    // after "nul". U+2028 and U+0085 are valid UTF-8 yet come out escaped.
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
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(quote(in), want) << in;
}

const ErrorKind kTestKind{"test"};

TEST(Error, WrapKeepsCauseRecognisable) {
    Error leaf("end of input", &kTestKind);
    // Two wraps prepend their text outermost first, and is() must still find the kind given to
    // leaf.
    Error wrapped = Error::wrap("config line 3: ", Error::wrap("read x: ", leaf));
    EXPECT_EQ(wrapped.message(), "config line 3: read x: end of input");
    EXPECT_TRUE(wrapped.is(kTestKind));
    EXPECT_FALSE(Error("other").is(kTestKind));
    EXPECT_FALSE(Error());

    Error sys = Error::fromCode("open a: no such file",
                                std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_TRUE(Error::wrap("x: ", sys).is(std::errc::no_such_file_or_directory));
    EXPECT_FALSE(sys.is(std::errc::permission_denied));
}

}  // namespace
}  // namespace news
