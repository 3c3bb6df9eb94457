// OpenMetrics exposition of the registry.
#include "observability/registry.hpp"

namespace halvex::observability {

void Registry::register_metric(std::string_view name, std::string_view help,
                               std::shared_ptr<const Collector> metric) {
  descriptors_.push_back(
      MetricDescriptor{std::string(name), std::string(help) + ".", std::move(metric)});
}

std::string Registry::encode() const {
  std::string out;
  out.reserve(descriptors_.size() * 160);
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
  return out;
}

}  // namespace halvex::observability
