// The language choice, the feed URL and the JSON of an item.

#include "news.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admin.h"

namespace news {
namespace {

// The match is exact and case-sensitive, after percent-decoding of both name and value. The first
// lang that decodes decides, even if it is unsupported: "xx" followed by "ja" gives "en", while
// the malformed "%zz" is passed over and "fr" counts.
TEST(FeedLanguage, Choice) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"/news", "en"},
        {"/news?lang=", "en"},
        {"/news?lang=ja", "ja"},
        {"/news?lang=zh-CN", "zh-CN"},
        {"/news?lang=zh-cn", "en"},
        {"/news?lang=EN", "en"},
        {"/news?lang=pt-BR", "en"},
        {"/news?lang=xx&lang=ja", "en"},
        {"/news?lang=ja&lang=de", "ja"},
        {"/news?x=1&lang=de", "de"},
        {"/news?lang=zh%2DTW", "zh-TW"},
        {"/news?%6Cang=ko", "ko"},
        {"/news?lang=ja+", "en"},
        {"/news?lang=%zz&lang=fr", "fr"},
        {"/news?lang=it;x=1", "en"},
        {"/news?lang", "en"},
    };
    for (auto [target, want] : cases) {
        EXPECT_EQ(feedLanguage(target), want) << target;
    }
    // Each language in the list must be chosen as itself, so a newly added one is covered without
    // a new row.
    for (auto lang : newsFeedLangs) {
        EXPECT_EQ(feedLanguage("/news?lang=" + std::string(lang)), lang);
    }
}

TEST(FeedLanguage, URL) {
    std::string want = NEWS_FEED_ORIGIN;
    want.append("/feed/news-data?lang=zh-CN");
    EXPECT_EQ(feedURL("zh-CN"), want);
}

// Every field is written, in order, with the admin API's escaping; an empty
// list is [].
TEST(NewsItemJSON, TrickyItemAndEmptyList) {
    std::vector<NewsItem> list = {
        {"<a&b> \"q\" \\ \t\n\x01\x7f \xe6\x97\xa5 \xe2\x80\xa8 \xff", "", "P", ""},
        {"T", "https://x.example/?a=1&b=2", "P", "G"}};
    Reply w;
    writeJSON(w, list);
    EXPECT_EQ(w.res.body(),
              "[{\"title\":\"\\u003ca\\u0026b\\u003e \\\"q\\\" \\\\ \\t\\n\\u0001\x7f "
              "\xe6\x97\xa5 \\u2028 \\ufffd\",\"link\":\"\",\"pubDate\":\"P\",\"guid\":\"\"},"
              "{\"title\":\"T\",\"link\":\"https://x.example/?a=1\\u0026b=2\",\"pubDate\":\"P\","
              "\"guid\":\"G\"}]\n");
    EXPECT_EQ(w.res[http::field::content_type], "application/json");
    Reply empty;
    // Even with no items the body is a JSON array ending in a newline.
    writeJSON(empty, std::vector<NewsItem>{});
    EXPECT_EQ(empty.res.body(), "[]\n");
}

}  // namespace
}  // namespace news
