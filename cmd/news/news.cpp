// GET /news: language selection, the feed fetch with its body streamed into
// the RSS reader, and the JSON reply.

#include "news.h"

#include <algorithm>
#include <chrono>

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

#include "admin.h"
#include "base/quote.h"
#include "platform/fetch.h"
#include "platform/json.h"
#include "platform/rss.h"

namespace news {

namespace {

// A query piece decoded as a form value ('+' is a blank), or false when its
// percent escapes are malformed.
bool formDecode(std::string_view piece, std::string& out) {
    auto pv = boost::urls::make_pct_string_view(piece);
    if (!pv)
        return false;
    boost::urls::encoding_opts opts;
    opts.space_as_plus = true;
    out = pv->decode(opts);
    return true;
}

}  // namespace

std::string_view feedLanguage(std::string_view target) {
    std::size_t q = target.find('?');
    std::string_view query =
        q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    // Pairs are separated by '&' only; a pair that does not decode is left
    // out, as if it had not been sent.
    std::string key, value;
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty() || pair.find(';') != std::string_view::npos)
            continue;
        std::size_t eq = pair.find('=');
        std::string_view rawKey = pair.substr(0, eq);
        std::string_view rawValue = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
        if (!formDecode(rawKey, key) || key != "lang")
            continue;
        if (!formDecode(rawValue, value))
            continue;
        auto it = std::find(newsFeedLangs.begin(), newsFeedLangs.end(), value);
        return it != newsFeedLangs.end() ? *it : newsFeedLangs[0];
    }
    return newsFeedLangs[0];
}

std::string feedURL(std::string_view lang) {
    std::string url = NEWS_FEED_ORIGIN;
    url.append("/feed/news-data?lang=").append(lang);
    return url;
}

void appendJSON(std::string& out, const NewsItem& item) {
    out += "{\"title\":";
    appendJSONString(out, item.Title());
    out += ",\"link\":";
    appendJSONString(out, item.Link());
    out += ",\"pubDate\":";
    appendJSONString(out, item.PubDate());
    out += ",\"guid\":";
    appendJSONString(out, item.GUID());
    out += '}';
}

void appendJSON(std::string& out, const std::vector<NewsItem>& items) {
    // The exact size, counted first: a large feed's reply is then written
    // into one buffer that never regrows (regrowing would copy it into fresh
    // memory twice its size), for bench/run's 10 MB decode + JSON goal. One
    // byte more leaves room for the newline that writeJSON ends the body with.
    constexpr std::size_t kFixed =
        std::string_view("{\"title\":,\"link\":,\"pubDate\":,\"guid\":}").size();
    std::size_t size = out.size() + 2 + 1;
    for (const auto& it : items) {
        size += kFixed + 1 /* the comma */ + jsonStringSize(it.Title()) +
                jsonStringSize(it.Link()) + jsonStringSize(it.PubDate()) +
                jsonStringSize(it.GUID());
    }
    out.reserve(size);
    appendJSON<NewsItem>(out, items);  // the generic list writer
}

boost::asio::awaitable<NewsOutcome> fetchNews(std::string url) {
    using boost::beast::http::status;
    using Verdict = RSSDecoder::Status;
    NewsOutcome out;
    // The body goes to the reader as it arrives, and the reader's verdict
    // ends the transfer once the root element has ended or the document is
    // malformed. A feed controls what parsing costs, but the reader bounds
    // it, and it runs on the feed loop, never on the main loop.
    RSSDecoder decoder;
    Verdict verdict = Verdict::more;
    BodySink sink = [&decoder, &verdict](std::string_view chunk) {
        verdict = decoder.feed(chunk);
        switch (verdict) {
            case Verdict::more:
                return Take::more;
            case Verdict::done:
                return Take::enough;
            case Verdict::failed:
                break;
        }
        return Take::stop;
    };
    FetchResult got = co_await fetch(std::move(url), std::move(sink));
    switch (got.end) {
        case FetchResult::End::cancelled:
            // The error still goes to a client that only closed its sending
            // side; one that is gone never sees it.
            out.outcome = FeedOutcome::cancelled;
            out.status = status::bad_gateway;
            out.error = "Get " + quote(got.text) +
                        ": cancelled: the admin client closed its side of the connection";
            co_return out;
        case FetchResult::End::unbuildable:
            out.outcome = FeedOutcome::error;
            out.status = status::internal_server_error;
            out.error = std::move(got.text);
            co_return out;
        case FetchResult::End::failed:
            out.outcome = FeedOutcome::error;
            out.status = status::bad_gateway;
            out.error = std::move(got.text);
            co_return out;
        case FetchResult::End::status:
            out.outcome = FeedOutcome::badStatus;
            out.status = status::bad_gateway;
            out.error = "news feed returned " + got.text;
            co_return out;
        case FetchResult::End::unreadable:
            // The body broke off; what arrived before may have held the end
            // of the root element, or a fault, which the verdict tells.
            if (verdict == Verdict::more) {
                out.outcome = FeedOutcome::error;
                out.status = status::bad_gateway;
                out.error = std::move(got.text);
                co_return out;
            }
            break;
        case FetchResult::End::body:
            if (verdict == Verdict::more)
                verdict = decoder.finish();
            break;
    }
    if (verdict != Verdict::done) {
        out.outcome = FeedOutcome::invalid;
        out.status = status::bad_gateway;
        out.error = decoder.error().message();
        co_return out;
    }
    out.items = std::move(decoder.result().Channel.Items);
    co_return out;
}

namespace {

// What one request's fetch came to, for the counters.
struct FetchRecord {
    FeedOutcome outcome = FeedOutcome::ok;
    std::size_t items = 0;
    std::chrono::duration<double> took{};
};

// The whole of a GET /news after its language is chosen, on the feed loop:
// the fetch, the decoding and the reply's encoding.
boost::asio::awaitable<FetchRecord> answerNews(Reply& w, std::string url) {
    const auto started = std::chrono::steady_clock::now();
    NewsOutcome got = co_await fetchNews(std::move(url));
    FetchRecord record{got.outcome, got.items.size(), std::chrono::steady_clock::now() - started};
    if (!got.error.empty() || got.status != http::status::ok) {
        writeError(w, got.error, got.status);
        record.items = 0;
        co_return record;
    }
    writeJSON(w, got.items);
    co_return record;
}

}  // namespace

// GET /news (and HEAD): the route handler. It logs nothing; a client that
// closes the connection cancels the fetch and is answered 502 with the
// cancelled fetch's text, which only a client that still reads receives.
// The fetch is counted back on the main loop, where the counters live.
boost::asio::awaitable<void> adminServer::handleNews(Reply& w, const Request& r) {
    const std::string_view lang = feedLanguage(r.target());
    FetchRecord got = co_await feeds.run(answerNews(w, feedURL(lang)));
    metrics.feed.fetched(lang, got.outcome, got.took, got.items);
}

}  // namespace news
