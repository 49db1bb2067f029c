/*
 * Checks that an Error wrapped with message prefixes still answers for its innermost kind or
 * system code.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <system_error>

namespace news {
namespace {

const ErrorKind kTestKind{"test"};

TEST(Error, WrapKeepsCauseRecognisable) {
    Error leaf("end of input", &kTestKind);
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
