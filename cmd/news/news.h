// GET /news: the current news of the feed in one of sixteen languages, as a
// JSON array of NewsItem. Every request fetches the feed anew; nothing is
// kept between requests.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/status.hpp>

#include "metrics.h"
#include "platform/rss.h"

namespace news {

// One entry of the news list, written under the keys "title", "link",
// "pubDate" and "guid", in this order, every field always present.
// It is the feed reader's own item, so that a decoded list becomes the reply's
// list by a move, without a copy per item.
using NewsItem = newsRSS::item;

// The accepted language codes; membership is the only question asked.
inline constexpr std::array<std::string_view, 16> newsFeedLangs = {
    "en", "zh-CN", "zh-TW", "ko", "ja", "ru", "tr", "de",
    "es", "fr",    "vi",    "th", "id", "hi", "it", "pt",
};

// The language of a request target ("/news?lang=ja"): the first "lang"
// value of the form-decoded query when it is one of newsFeedLangs (letter
// case significant), else "en". Never an error.
std::string_view feedLanguage(std::string_view target);

// The feed URL of a language: the built-in origin, "/feed/news-data?lang=",
// the code.
std::string feedURL(std::string_view lang);

// Appends `item` as a compact JSON object with the admin API's escaping.
void appendJSON(std::string& out, const NewsItem& item);
// The items as a JSON array, with the output sized once up front: a large
// feed would otherwise regrow the reply several times.
void appendJSON(std::string& out, const std::vector<NewsItem>& items);

// The outcome of one feed fetch: the items, or the status and text of the
// error reply (a 502 with its text too when the caller's cancellation ended
// the fetch).
struct NewsOutcome {
    FeedOutcome outcome = FeedOutcome::ok;
    boost::beast::http::status status = boost::beast::http::status::ok;
    std::string error;
    std::vector<NewsItem> items;
};

// Fetches and decodes the feed at `url`.
boost::asio::awaitable<NewsOutcome> fetchNews(std::string url);

}  // namespace news
