/*
 * Checks the two helpers that fill a Reply, one with a JSON body and one with a plain-text error,
 * by comparing status, headers and exact body bytes.
 */
#include "admin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace news {
namespace {

TEST(WriteJSON, CompactWithNewlineAndArrays) {
    Reply w;
    writeJSON(w, std::vector<std::string>{"<a&b>", ""});
    EXPECT_EQ(w.res.body(), "[\"\\u003ca\\u0026b\\u003e\",\"\"]\n");
    EXPECT_EQ(w.res[http::field::content_type], "application/json");
    EXPECT_EQ(w.res.result(), http::status::ok);
    EXPECT_TRUE(w.logWriteFailure);

    Reply empty;
    writeJSON(empty, std::vector<std::string>{});
    EXPECT_EQ(empty.res.body(), "[]\n");

    Reply nested;
    // An empty inner vector must still print as [] next to a filled one.
    writeJSON(nested, std::vector<std::vector<int>>{{1, -2}, {}});
    EXPECT_EQ(nested.res.body(), "[[1,-2],[]]\n");
}

TEST(WriteError, ReplacesHeadersAndDropsLength) {
    Reply w;
    // The reply starts with headers left from a JSON answer: a kept length of 99 would not match
    // the new text body, and the count of one below shows replacing, not appending.
    w.res.set(http::field::content_length, "99");
    w.res.set(http::field::content_type, "application/json");
    w.res.set("X-Content-Type-Options", "other");
    writeError(w, "news feed returned 404 Not Found", http::status::bad_gateway);
    EXPECT_EQ(w.res.result(), http::status::bad_gateway);
    EXPECT_EQ(w.res.count(http::field::content_length), 0u);
    EXPECT_EQ(w.res[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(w.res.count("X-Content-Type-Options"), 1u);
    EXPECT_EQ(w.res["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(w.res.body(), "news feed returned 404 Not Found\n");
}

}  // namespace
}  // namespace news
