// The text format a metrics scraper reads ("text/plain; version=0.0.4"):
// families of samples, each family introduced by its HELP and TYPE lines,
// and a histogram with fixed buckets. The text is built only when asked
// for; counting itself is the owner's plain arithmetic.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace news {

// The Content-Type of a metrics reply.
inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

// One label of a sample. Names are the program's own; values are escaped.
struct MetricLabel {
    std::string_view name;
    std::string_view value;
};

// Observations counted into buckets with fixed upper bounds (ascending),
// plus their count and sum. Each bucket counts only its own range here; the
// text gives the cumulative counts a scraper expects.
class Histogram {
  public:
    explicit Histogram(std::span<const double> bounds)
        : bounds_(bounds), counts_(bounds.size() + 1) {}

    void observe(double value);

    std::span<const double> bounds() const { return bounds_; }
    // The observations of bucket i alone; the last one is above every bound.
    std::uint64_t bucketCount(std::size_t i) const { return counts_[i]; }
    std::uint64_t count() const { return count_; }
    double sum() const { return sum_; }

  private:
    std::span<const double> bounds_;
    std::vector<std::uint64_t> counts_;
    std::uint64_t count_ = 0;
    double sum_ = 0;
};

// Builds one exposition text. Call family() once per metric name, then its
// samples.
class ExpositionWriter {
  public:
    using Labels = std::initializer_list<MetricLabel>;

    // The HELP and TYPE lines of a family; `type` is "counter", "gauge" or
    // "histogram".
    void family(std::string_view name, std::string_view type, std::string_view help);
    void sample(std::string_view name, Labels labels, double value);
    void sample(std::string_view name, Labels labels, std::uint64_t value);
    // The family's _bucket (cumulative, ending with le="+Inf"), _sum and
    // _count samples.
    void histogram(std::string_view name, Labels labels, const Histogram& h);

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

  private:
    void begin(std::string_view name, std::string_view suffix, Labels labels,
               const MetricLabel* extra = nullptr);

    std::string out_;
};

// A sample value as the format writes it: "NaN", "+Inf", "-Inf", or the
// shortest decimal that reads back as the same double.
std::string formatMetricValue(double value);

}  // namespace news
