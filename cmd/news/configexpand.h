// Decoding of the YAML configuration text with references expanded.
//
// Values may refer to environment variables and files: "${NAME}",
// "${NAME:-default}", "${file:path}", and "$$" for a literal "$". Expansion
// works on the parsed node tree of the first document, after YAML has
// processed quotes, escapes and folding: it touches values, never keys. A
// plain value is typed again from its expanded text (so "${PORT}" can fill an
// integer), while a quoted or block value stays text.
//
// The record to fill is a small table of fields (key -> where the value
// goes), filled by the usual YAML rules: keys exact and case-sensitive,
// unknown keys ignored, a key twice in one mapping is an error, a null value
// leaves its field alone, a value that cannot become its field's kind is an
// error. Integers and booleans follow the YAML 1.2 core schema. The record is
// changed only when the whole decode succeeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "platform/yaml.h"

namespace news {

// One field of the record to fill: its YAML key and where its value goes.
struct Field {
    std::string key;
    std::variant<std::string*, std::int64_t*, bool*> target;
};
using Record = std::vector<Field>;

// Reads `r` to its end (no size limit; a read error comes back unchanged)
// and returns what Decode returns for those bytes.
Error DecodeReader(ByteSource& r, const Record& out);

// Parses the first YAML document of `data`, expands the references in its
// values and fills `out`. Later documents are never parsed, so their syntax
// does not matter; but the text as a whole must be UTF-8 without control
// characters, as YAML requires of a stream. Errors: kEndOfInput (platform/yaml.h) when there is no
// document; "yaml: line L, column C: ..." for text that is not well-formed YAML (or not UTF-8, or
// nested deeper than the parser allows); "config line %d: ..." for a reference that cannot be
// expanded; "yaml: line %d: ..." for a value that does not fit its field or a top level that is not
// a mapping.
Error Decode(std::string_view data, const Record& out);

// True when `raw` holds "${" or "$$".
bool HasReference(std::string_view raw);

// The text with its references resolved, or an error (and no text).
Result<std::string> Expand(std::string_view s);

}  // namespace news
