// Registry: the exposition registry, which writes registered metrics and families as
// OpenMetrics text in registration order. Family: a map from a label set to one metric.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "observability/labels.hpp"
#include "observability/metric_types.hpp"

namespace halvex::observability {

// Something the registry can write: its kind and its sample lines.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual MetricKind kind() const = 0;
  // Appends the sample lines (no HELP or TYPE line) under the registered name.
  virtual void encode_samples(std::string& out, std::string_view name) const = 0;
};

// One unlabelled metric; shares its state with every copy of the handle.
template <class M>
class SingleMetric final : public Collector {
 public:
  explicit SingleMetric(M metric) : metric_(std::move(metric)) {}
  MetricKind kind() const override { return M::kKind; }
  void encode_samples(std::string& out, std::string_view name) const override {
    metric_.encode(out, name, {});
  }

 private:
  M metric_;
};

// Label sets map to metrics made by the family's constructor on first use. Lookups of existing
// label sets take the read lock only; inserting takes the write lock. Entries are never removed,
// so a returned reference stays valid for the family's lifetime.
template <class L, class M>
class Family final : public Collector {
 public:
  explicit Family(std::function<M()> make) : make_(std::move(make)) {}

  const M& get_or_create(const L& labels) {
    {
      std::shared_lock lock(mu_);
      if (auto it = map_.find(labels); it != map_.end()) return it->second;
    }
    std::unique_lock lock(mu_);
    auto [it, inserted] = map_.try_emplace(labels, make_());
    return it->second;
  }

  std::size_t size() const {
    std::shared_lock lock(mu_);
    return map_.size();
  }

  MetricKind kind() const override { return M::kKind; }

  // Label sets in byte order of their encoding, so scrapes are stable.
  void encode_samples(std::string& out, std::string_view name) const override {
    std::vector<std::pair<std::string, M>> entries;
    {
      std::shared_lock lock(mu_);
      entries.reserve(map_.size());
      for (const auto& [labels, metric] : map_) entries.emplace_back(encode_labels(labels), metric);
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [labels, metric] : entries) metric.encode(out, name, labels);
  }

 private:
  std::function<M()> make_;
  mutable std::shared_mutex mu_;
  std::unordered_map<L, M, LabelHash> map_;
};

template <class L>
using CounterFamily = Family<L, Counter>;
template <class L>
using GaugeFamily = Family<L, Gauge>;
template <class L>
using HistogramFamily = Family<L, Histogram>;

struct MetricDescriptor {
  std::string name;
  std::string help;  // with its final full stop
  std::shared_ptr<const Collector> metric;
};

// Filled once while the Metrics record is built, then only read (by scrapes), so it needs no
// lock of its own.
class Registry {
 public:
  // Copies the name, and the help text with a full stop appended. No unit.
  void register_metric(std::string_view name, std::string_view help,
                       std::shared_ptr<const Collector> metric);

  const std::vector<MetricDescriptor>& descriptors() const { return descriptors_; }

  // OpenMetrics text: per metric a HELP and a TYPE line and its samples, then "# EOF".
  std::string encode() const;

 private:
  std::vector<MetricDescriptor> descriptors_;
  mutable std::atomic<std::size_t> last_size_{0};
};

}  // namespace halvex::observability
