/*
 * Counts observations into histogram buckets and writes metrics as exposition text. The writer
 * appends to one string: a family's header lines first, then samples, which share one routine for
 * the name, suffix and label block. Escaping is applied as the text is appended, and histogram
 * buckets are summed only at that point.
 */
#include "platform/exposition.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace news {

void Histogram::observe(double value) {
    // The first bound at or above the value; le means "less or equal".
    auto it = std::lower_bound(bounds_.begin(), bounds_.end(), value);
    // With bounds 1 and 5, a value of 5 goes to index 1, while 6 finds no bound and goes to index
    // 2, the extra slot at the end.
    ++counts_[static_cast<std::size_t>(it - bounds_.begin())];
    ++count_;
    sum_ += value;
}

std::string formatMetricValue(double value) {
    // NaN and the infinities are handled first because fmt would spell them "nan" and "inf".
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "+Inf" : "-Inf";
    return fmt::format("{}", value);
}

namespace {

// HELP text: backslash and line feed escaped.
void appendHelp(std::string& out, std::string_view text) {
    for (char c : text) {
        if (c == '\\')
            out.append("\\\\");
        else if (c == '\n')
            out.append("\\n");
        else
            out.push_back(c);
    }
}

// A label value: backslash, double quote and line feed escaped.
void appendLabelValue(std::string& out, std::string_view value) {
    for (char c : value) {
        if (c == '\\')
            out.append("\\\\");
        else if (c == '"')
            out.append("\\\"");
        else if (c == '\n')
            out.append("\\n");
        else
            out.push_back(c);
    }
}

void appendLabel(std::string& out, const MetricLabel& l, bool& first) {
    // The first label opens the brace and later ones add a comma; the caller closes it.
    out.push_back(first ? '{' : ',');
    first = false;
    out.append(l.name);
    out.append("=\"");
    appendLabelValue(out, l.value);
    out.push_back('"');
}

}  // namespace

void ExpositionWriter::family(std::string_view name, std::string_view type, std::string_view help) {
    out_.append("# HELP ").append(name).push_back(' ');
    appendHelp(out_, help);
    out_.append("\n# TYPE ").append(name).push_back(' ');
    out_.append(type).push_back('\n');
}

void ExpositionWriter::begin(std::string_view name, std::string_view suffix, Labels labels,
                             const MetricLabel* extra) {
    out_.append(name).append(suffix);
    bool first = true;
    for (const MetricLabel& l : labels)
        appendLabel(out_, l, first);
    if (extra != nullptr)
        appendLabel(out_, *extra, first);
    // Still true when there were no labels, so no brace was opened and none is closed.
    if (!first)
        out_.push_back('}');
    out_.push_back(' ');
}

void ExpositionWriter::sample(std::string_view name, Labels labels, double value) {
    begin(name, "", labels);
    out_.append(formatMetricValue(value)).push_back('\n');
}

// Kept apart from the double overload so that counts above 2^53 are written exactly.
void ExpositionWriter::sample(std::string_view name, Labels labels, std::uint64_t value) {
    begin(name, "", labels);
    out_.append(fmt::format("{}\n", value));
}

void ExpositionWriter::histogram(std::string_view name, Labels labels, const Histogram& h) {
    std::uint64_t cumulative = 0;
    const auto bounds = h.bounds();
    // Runs one step past the bounds to reach the last slot. Slots holding 2, 3 and 1 are written
    // as 2, 5 and 6, the last under "+Inf".
    for (std::size_t i = 0; i <= bounds.size(); ++i) {
        cumulative += h.bucketCount(i);
        const std::string le =
            i < bounds.size() ? formatMetricValue(bounds[i]) : std::string("+Inf");
        // The label only views the string, so the string must live until the line is begun.
        const MetricLabel leLabel{"le", le};
        begin(name, "_bucket", labels, &leLabel);
        out_.append(fmt::format("{}\n", cumulative));
    }
    begin(name, "_sum", labels);
    out_.append(formatMetricValue(h.sum())).push_back('\n');
    begin(name, "_count", labels);
    out_.append(fmt::format("{}\n", h.count()));
}

}  // namespace news
