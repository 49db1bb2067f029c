/*
 * Books finished feed fetches into the counters and turns those counters, along with figures about
 * the process itself, into one text for a scrape. metricsText passes a single ExpositionWriter by
 * reference through the group functions in turn; each announces a family and then writes its
 * samples, and the finished text is taken at the end. The counters are read in place with no lock,
 * so a scrape has to run on the same loop that updates them. A process figure whose source cannot
 * be read is left out together with its family line, rather than shown as zero.
 */
#include "metrics.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <utility>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

namespace news {

// The position of the language in langs picks the row and the number of the outcome picks the
// column. With the service's list, "ko" and badStatus count into fetches[3][1]. This relies on the
// constructor making one row per language, and on kFeedOutcomeNames keeping the order of the enum.
void FeedStats::fetched(std::string_view lang, FeedOutcome outcome,
                        std::chrono::duration<double> took, std::size_t itemCount) {
    auto it = std::find(langs.begin(), langs.end(), lang);
    if (it == langs.end())
        return;  // never: the language was chosen from this list
    ++fetches[static_cast<std::size_t>(it - langs.begin())][static_cast<std::size_t>(outcome)];
    // Failed and cancelled fetches are timed too, so the histogram holds as many observations as
    // all the cells of fetches add up to.
    duration.observe(took.count());
    // Added without a look at the outcome: answerNews hands over 0 for a fetch that ended in an
    // error reply.
    items += itemCount;
}

namespace {

void hubFamilies(ExpositionWriter& w, const HubStats& hub) {
    w.family("news_hub_link_up", "gauge",
             "Whether the hub link is acknowledged now (1) or not (0).");
    // Derived from upSince instead of a flag of its own, so the link state and the start time
    // below cannot disagree.
    w.sample("news_hub_link_up", {}, std::uint64_t{hub.upSince > 0 ? 1u : 0u});
    w.family("news_hub_link_start_time_seconds", "gauge",
             "When the current hub link was acknowledged, in seconds since the epoch; 0 while "
             "there is none.");
    w.sample("news_hub_link_start_time_seconds", {}, hub.upSince);
    w.family("news_hub_attempts_total", "counter", "Hub connection attempts.");
    w.sample("news_hub_attempts_total", {}, hub.attempts);
    w.family("news_hub_failures_total", "counter",
             "Hub connection attempts that failed, by the stage that failed.");
    // Stages that never failed are written as well, with 0, so each series exists from the first
    // scrape. The index is the enum's value: failures[3] counts notAck and is labelled "not_ack",
    // which holds only while both lists keep one order.
    for (std::size_t i = 0; i < kHubFailureNames.size(); ++i)
        w.sample("news_hub_failures_total", {{"stage", kHubFailureNames[i]}}, hub.failures[i]);
    w.family("news_hub_backoff_seconds", "gauge",
             "The pause before the next hub connection attempt, while one is under way; 0 "
             "otherwise.");
    w.sample("news_hub_backoff_seconds", {}, hub.backoff);
}

void adminFamilies(ExpositionWriter& w, const ServiceMetrics& m) {
    // Rows of one route path and code are summed: two routes may share a path
    // with different methods.
    std::map<std::pair<std::string_view, unsigned>, std::uint64_t> byRoute;
    for (const RequestCounts::Row& r : m.requests.rows()) {
        // The map keys are views into m.routes, not copies, so the route table must stay untouched
        // until the samples are written. A route number past the table's end falls under "other".
        std::string_view route = r.route < m.routes.size() ? std::string_view(m.routes[r.route])
                                                           : std::string_view("other");
        // A label set may appear only once in a scrape. Rows of 5 and 2 requests for one path and
        // code become a single sample of 7.
        byRoute[{route, r.code}] += r.count;
    }
    w.family("news_admin_requests_total", "counter",
             "Admin API requests answered, by route (\"other\" for a request no route took) and "
             "status code.");
    for (const auto& [key, n] : byRoute) {
        const std::string code = std::to_string(key.second);
        w.sample("news_admin_requests_total", {{"route", key.first}, {"code", code}}, n);
    }
}

void feedFamilies(ExpositionWriter& w, const FeedStats& feed) {
    w.family("news_feed_fetches_total", "counter",
             "News feed fetches made for GET /news, by language and outcome.");
    // Writes the full grid, zeros included: sixteen languages and five outcomes give 80 samples.
    for (std::size_t l = 0; l < feed.langs.size(); ++l) {
        for (std::size_t o = 0; o < kFeedOutcomeNames.size(); ++o) {
            w.sample("news_feed_fetches_total",
                     {{"lang", feed.langs[l]}, {"outcome", kFeedOutcomeNames[o]}},
                     feed.fetches[l][o]);
        }
    }
    w.family("news_feed_fetch_duration_seconds", "histogram",
             "Time from the start of a news feed fetch to its decoded end.");
    w.histogram("news_feed_fetch_duration_seconds", {}, feed.duration);
    w.family("news_feed_items_total", "counter", "News items answered by GET /news.");
    w.sample("news_feed_items_total", {}, feed.items);
}

// The fields of /proc/self/stat after the command name (which may hold
// blanks and parentheses), numbered as the manual numbers them from 3.
std::vector<std::string> procStatFields(const char* path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    std::vector<std::string> fields;
    // The last parenthesis is the one that closes the name, since the fields after it hold none.
    // "7 (a) b) S 1" yields "S" and "1"; searching for the first would cut inside the name. An
    // unreadable file leaves the line empty and so returns no fields, which the caller checks by
    // size.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos)
        return fields;
    std::istringstream rest(line.substr(close + 1));
    for (std::string f; rest >> f;)
        fields.push_back(f);
    return fields;
}

// The boot time from /proc/stat, in seconds since the epoch; 0 if unknown.
double bootTime() {
    std::ifstream in("/proc/stat");
    for (std::string key; in >> key;) {
        if (key == "btime") {
            double t = 0;
            in >> t;
            return t;
        }
        // Drops the rest of the line, so that only the first word of each line is compared with
        // the key.
        in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return 0;
}

void processFamilies(ExpositionWriter& w) {
    // Every thread's time: the feed loop's work counts as much as the main one's.
    rusage ru{};
    if (::getrusage(RUSAGE_SELF, &ru) == 0) {
        auto seconds = [](const timeval& tv) {
            // Whole seconds plus millionths: 2 s and 500000 µs give 2.5.
            return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
        };
        w.family("process_cpu_seconds_total", "counter",
                 "Total user and system CPU time spent in seconds.");
        w.sample("process_cpu_seconds_total", {}, seconds(ru.ru_utime) + seconds(ru.ru_stime));
    }

    const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
    double sizePages = 0, residentPages = 0;
    // The first two numbers count pages, total and then resident, hence the multiplication: 1000
    // pages of 4096 bytes are 4096000 bytes. Both must parse, or neither family is written.
    if (std::ifstream("/proc/self/statm") >> sizePages >> residentPages) {
        w.family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
        w.sample("process_virtual_memory_bytes", {}, sizePages * page);
        w.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
        w.sample("process_resident_memory_bytes", {}, residentPages * page);
    }

    if (DIR* dir = ::opendir("/proc/self/fd")) {
        std::uint64_t open = 0;
        // Listing the directory takes a descriptor, which shows up in the listing. It is left out,
        // so that the scrape does not raise the figure it reports.
        const std::string own = std::to_string(::dirfd(dir));
        while (const dirent* e = ::readdir(dir)) {
            // The dot test skips "." and ".."; the other entries are named by descriptor number.
            if (e->d_name[0] != '.' && own != e->d_name)
                ++open;
        }
        ::closedir(dir);
        w.family("process_open_fds", "gauge", "Number of open file descriptors.");
        w.sample("process_open_fds", {}, open);
    }
    rlimit fds{};
    if (::getrlimit(RLIMIT_NOFILE, &fds) == 0) {
        w.family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
        // RLIM_INFINITY is a marker, not a count, so an unlimited process shows infinity instead
        // of a huge number.
        w.sample("process_max_fds", {},
                 fds.rlim_cur == RLIM_INFINITY ? std::numeric_limits<double>::infinity()
                                               : static_cast<double>(fds.rlim_cur));
    }

    // Field 22, the start in clock ticks after boot, is index 19 here.
    const auto stat = procStatFields("/proc/self/stat");
    const double boot = bootTime();
    // The size test guards the index 19 below. Without a known boot time the sum would be mere
    // seconds since boot, which reads as a date in 1970, so the family is dropped.
    if (stat.size() > 19 && boot > 0) {
        const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
        w.family("process_start_time_seconds", "gauge",
                 "Start time of the process since unix epoch in seconds.");
        // Ticks after boot become seconds and are added to the boot time: boot 1000, 250 ticks at
        // 100 per second, gives 1002.5.
        w.sample("process_start_time_seconds", {},
                 boot + std::strtod(stat[19].c_str(), nullptr) / ticks);
    }
}

}  // namespace

std::string metricsText(const ServiceMetrics& m) {
    ExpositionWriter w;
    hubFamilies(w, m.hub);
    adminFamilies(w, m);
    feedFamilies(w, m.feed);
    processFamilies(w);
    w.family("news_build_info", "gauge", "The version of this build, as a label; always 1.");
    w.sample("news_build_info", {{"version", m.version}}, std::uint64_t{1});
    return w.take();
}

}  // namespace news
