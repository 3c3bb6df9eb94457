// OpenMetrics exposition of the registry.
#include "observability/registry.hpp"

#include <algorithm>

namespace halvex::observability {

void Registry::register_metric(std::string_view name, std::string_view help,
                               std::shared_ptr<const Collector> metric) {
  descriptors_.push_back(
      MetricDescriptor{std::string(name), std::string(help) + ".", std::move(metric)});
}

std::string Registry::encode() const {
  std::string out;
  // Reserve what the previous scrape needed (plus room to grow): growing a string of a few
  // hundred KiB step by step costs more than writing it.
  const std::size_t hint = last_size_.load(std::memory_order_relaxed);
  out.reserve(std::max(descriptors_.size() * 160, hint + hint / 8));
  for (const auto& d : descriptors_) {
    out += "# HELP ";
    out += d.name;
    out += ' ';
    out += escape_label_value(d.help);
    out += "\n# TYPE ";
    out += d.name;
    out += ' ';
    out += metric_kind_name(d.metric->kind());
    out += '\n';
    d.metric->encode_samples(out, d.name);
  }
  out += "# EOF\n";
  last_size_.store(out.size(), std::memory_order_relaxed);
  return out;
}

}  // namespace halvex::observability
