// JSON texts as the JSON grammar allows them. A \u escape of a lone UTF-16
// surrogate ("\ud800", "\udce9") is valid JSON, and common: writers use it
// for a file name holding a byte that is not UTF-8. Boost.JSON refuses it.
#pragma once

#include <string>
#include <string_view>

namespace news {

// `json` with every escape of a lone surrogate replaced by "\ufffd" (the
// replacement character), so that Boost.JSON reads it. Nothing else changes,
// not even the length: an offset into one text is the same place in the
// other, and a value found in the copy can be taken from the original byte
// for byte. A text that is not JSON stays not JSON.
std::string withLoneSurrogatesReplaced(std::string_view json);

}  // namespace news
