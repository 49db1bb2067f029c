// The feed reader and the JSON encoding of its items against Expat alone on
// the same 10 MB document: what our handlers, the prolog scanner and the
// JSON encoding cost on top of the XML parsing itself.
//
//     news_decode_bench [--feed_file=PATH] [benchmark flags]
//
// --feed_file runs the same cases on that document instead (bench/run hands
// it the 100-item feed of the GET /news figures, to show what Expat alone
// costs per request there).

#include <benchmark/benchmark.h>
#include <expat.h>

#include <sys/resource.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "news.h"
#include "platform/rss.h"

namespace {

// The document of --feed_file, when given.
std::string gFeedFile;

// A 10 MB feed of ordinary items, with entities, CDATA and skipped elements,
// or the document of --feed_file.
const std::string& feed() {
    static const std::string doc = [] {
        if (!gFeedFile.empty())
            return gFeedFile;
        std::string s =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\" "
            "xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n<channel>\n<title>bench</title>\n";
        for (int i = 0; s.size() < 10 * 1024 * 1024; ++i) {
            std::string n = std::to_string(i);
            s += "<item>\n<title>Headline number " + n +
                 " about markets &amp; weather in the city</title>\n"
                 "<link>https://feed.corvel.example/news/en/" +
                 n +
                 "?src=rss&amp;x=1</link>\n"
                 "<description><![CDATA[<p>A longer description of story " +
                 n +
                 " that the reader skips entirely, with <b>markup</b> in it.</p>]]></description>\n"
                 "<dc:creator>Desk " +
                 n +
                 "</dc:creator>\n"
                 "<pubDate>Tue, 15 Dec 2026 08:00:00 GMT</pubDate>\n"
                 "<guid isPermaLink=\"false\">en-" +
                 n + "</guid>\n</item>\n";
        }
        s += "</channel>\n</rss>\n";
        return s;
    }();
    return doc;
}

constexpr std::size_t kChunk = 16 * 1024;  // what curl hands over at a time

// Page faults of the process so far: fresh memory is the dearest part of a
// decode on a virtual machine, so each case reports its faults per run.
long minorFaults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

void countFaults(benchmark::State& state, long before) {
    state.counters["faults"] =
        benchmark::Counter(double(minorFaults() - before), benchmark::Counter::kAvgIterations);
}

void expatOnly(benchmark::State& state) {
    const std::string& doc = feed();
    const long faults = minorFaults();
    for (auto _ : state) {
        XML_Parser p = XML_ParserCreate("UTF-8");
        for (std::size_t at = 0; at < doc.size(); at += kChunk) {
            std::size_t n = std::min(kChunk, doc.size() - at);
            if (XML_Parse(p, doc.data() + at, int(n), XML_FALSE) != XML_STATUS_OK) {
                state.SkipWithError("expat failed");
            }
        }
        XML_Parse(p, nullptr, 0, XML_TRUE);
        XML_ParserFree(p);
    }
    countFaults(state, faults);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}

void noStart(void*, const XML_Char*, const XML_Char**) {}
void noEnd(void*, const XML_Char*) {}

// Expat with element handlers that do nothing: what Expat's own work for
// reporting elements costs, before any of ours.
void expatElementHandlersOnly(benchmark::State& state) {
    const std::string& doc = feed();
    const long faults = minorFaults();
    for (auto _ : state) {
        XML_Parser p = XML_ParserCreate("UTF-8");
        XML_SetElementHandler(p, &noStart, &noEnd);
        for (std::size_t at = 0; at < doc.size(); at += kChunk) {
            std::size_t n = std::min(kChunk, doc.size() - at);
            if (XML_Parse(p, doc.data() + at, int(n), XML_FALSE) != XML_STATUS_OK) {
                state.SkipWithError("expat failed");
            }
        }
        XML_Parse(p, nullptr, 0, XML_TRUE);
        XML_ParserFree(p);
    }
    countFaults(state, faults);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}

void decodeAndEncode(benchmark::State& state) {
    const std::string& doc = feed();
    std::size_t count = 0;
    const long faults = minorFaults();
    for (auto _ : state) {
        news::RSSDecoder d;
        for (std::size_t at = 0; at < doc.size(); at += kChunk) {
            d.feed(std::string_view(doc).substr(at, kChunk));
        }
        if (d.finish() != news::RSSDecoder::Status::done)
            state.SkipWithError("decode failed");
        // As fetchNews hands the decoded list to the reply.
        std::vector<news::NewsItem> items = std::move(d.result().Channel.Items);
        std::string out;  // as writeJSON builds the GET /news reply
        news::appendJSON(out, items);
        out += '\n';
        count = items.size();
        benchmark::DoNotOptimize(out);
    }
    state.counters["items"] = double(count);
    countFaults(state, faults);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}

BENCHMARK(expatOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(expatElementHandlersOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(decodeAndEncode)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        constexpr std::string_view flag = "--feed_file=";
        std::string_view arg = argv[i];
        if (!arg.starts_with(flag)) {
            std::cerr << "news_decode_bench: unknown argument " << arg << "\n";
            return 2;
        }
        std::ifstream in{std::string(arg.substr(flag.size())), std::ios::binary};
        std::ostringstream doc;
        doc << in.rdbuf();
        if (!in || doc.str().empty()) {
            std::cerr << "news_decode_bench: cannot read " << arg.substr(flag.size()) << "\n";
            return 2;
        }
        gFeedFile = doc.str();
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
