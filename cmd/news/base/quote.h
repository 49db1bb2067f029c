// Quoting of texts inside messages: the text in double quotes, with backslash
// escapes for quotes, backslashes and anything unprintable, so that text that
// came from outside can neither break nor forge a log line.
#pragma once

#include <string>
#include <string_view>

namespace news {

std::string quote(std::string_view s);

}  // namespace news
