// The admin server: HTTP/1.x on 127.0.0.1 at the admin port, its router and
// the two reply forms every route uses (writeJSON, writeError).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http.hpp>

#include "error.h"

namespace news {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;

// The reply under way. A handler fills it; the connection's task writes it
// whole once the handler returns (headers only for HEAD).
struct Reply {
    http::response<http::string_body> res;
    // Set by writeJSON: a failed write of this reply is logged.
    bool logWriteFailure = false;
};

// Appends `s` as a JSON string literal with the admin API's escaping.
void appendJSONString(std::string& out, std::string_view s);

// JSON reply: 200, application/json, compact JSON of `v` plus a newline.
// `v` is anything with an appendJSON(std::string&, const T&) overload.
template <class T>
void writeJSON(Reply& w, const T& v);

// Plain-text error reply: `message` plus a newline with status `code`.
void writeError(Reply& w, std::string_view message, http::status code);

}  // namespace news
