// Metric state and its OpenMetrics sample lines.
#include "observability/metric_types.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <type_traits>
#include <vector>

namespace halvex::observability {
namespace {

// Holds metric values in atomics and writes them as text lines. Updates go straight to shared
// state with relaxed ordering, so they take no lock but promise no order between different values.
// Encoding reads the current values, builds the name, suffix and optional label braces, then
// appends the number and a line feed. Histograms store separate bucket counts and add them up only
// while encoding. Output is always appended, so a caller can gather many metrics in one string.
template <class I>
void append_int(std::string& out, I value) {
  // A 64-bit integer takes at most 20 characters with its sign, so the conversion cannot run out
  // of room.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void append_head(std::string& out, std::string_view name, std::string_view suffix,
                 std::string_view labels) {
  out += name;
  out += suffix;
  // Without labels the braces are left out altogether.
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
}

template <class V>
void append_sample(std::string& out, std::string_view name, std::string_view suffix,
                   std::string_view labels, V value) {
  append_head(out, name, suffix, labels);
  // Floats arrive already formatted by format_float; integers are converted here.
  if constexpr (std::is_convertible_v<V, std::string_view>) {
    out += value;
  } else {
    append_int(out, value);
  }
  out += '\n';
}

}  // namespace

std::string_view metric_kind_name(MetricKind kind) {
  switch (kind) {
    case MetricKind::Counter:
      return "counter";
    case MetricKind::Gauge:
      return "gauge";
    case MetricKind::Histogram:
      return "histogram";
  }
  // Reached only by a value outside the enumerators.
  return "unknown";
}

std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string s = fmt::format("{}", v);
  // 5 becomes "5.0", while "0.0005" and "1e+20" already read as floats.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

std::string escape_label_value(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    // One pass over the input, so the added backslashes are not escaped again.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

Counter::Counter() : value_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

void Counter::encode(std::string& out, std::string_view name, std::string_view labels) const {
  append_sample(out, name, "_total", labels, get());
}

Gauge::Gauge() : value_(std::make_shared<std::atomic<std::int64_t>>(0)) {}

void Gauge::encode(std::string& out, std::string_view name, std::string_view labels) const {
  append_sample(out, name, "", labels, get());
}

// Shared by all copies of a histogram. The bucket array has one slot more than the bounds, for
// +Inf, and starts at zero. Only a view of the bounds is kept.
struct Histogram::State {
  explicit State(std::span<const double> b)
      : bounds(b), buckets(std::make_unique<std::atomic<std::uint64_t>[]>(b.size() + 1)) {}

  std::span<const double> bounds;
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets;
  std::atomic<double> sum{0.0};
  std::atomic<std::uint64_t> count{0};
};

Histogram::Histogram(std::span<const double> bounds) : state_(std::make_shared<State>(bounds)) {}

void Histogram::observe(double v) const {
  // Eight bounds: a linear scan beats a binary search. NaN fails every test and lands in +Inf.
  std::size_t i = 0;
  const auto bounds = state_->bounds;
  while (i < bounds.size() && !(v <= bounds[i])) ++i;
  // With no bound large enough, i equals bounds.size() and picks the extra +Inf slot.
  state_->buckets[i].fetch_add(1, std::memory_order_relaxed);
  state_->sum.fetch_add(v, std::memory_order_relaxed);
  state_->count.fetch_add(1, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  s.bounds = state_->bounds;
  s.buckets.reserve(s.bounds.size() + 1);
  for (std::size_t i = 0; i <= s.bounds.size(); ++i) {
    s.buckets.push_back(state_->buckets[i].load(std::memory_order_relaxed));
  }
  s.sum = state_->sum.load(std::memory_order_relaxed);
  s.count = state_->count.load(std::memory_order_relaxed);
  return s;
}

void Histogram::encode(std::string& out, std::string_view name, std::string_view labels) const {
  const Snapshot s = snapshot();
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i <= s.bounds.size(); ++i) {
    // Stored counts of 2, 0 and 1 are written as 2, 2 and 3, since each line covers all values up
    // to its bound.
    cumulative += s.buckets[i];
    out += name;
    out += "_bucket{";
    // The le label comes last, so a comma is needed only when other labels precede it.
    if (!labels.empty()) {
      out += labels;
      out += ',';
    }
    out += "le=\"";
    out += i < s.bounds.size() ? format_float(s.bounds[i]) : "+Inf";
    out += "\"} ";
    append_int(out, cumulative);
    out += '\n';
  }
  append_sample(out, name, "_sum", labels, format_float(s.sum));
  // The count is the buckets' total so that the +Inf bucket and _count always agree.
  append_sample(out, name, "_count", labels, cumulative);
}

}  // namespace halvex::observability
