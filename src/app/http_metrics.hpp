// The HTTP server's request metric, counted in the process's Metrics record.
#pragma once

#include <memory>

#include "observability/metrics.hpp"
#include "server/server_options.hpp"

namespace halvex::app {

// Counts every admitted request in halvex_http_requests{method,path}.
class MetricsHttpSink final : public server::HttpMetricsSink {
 public:
  explicit MetricsHttpSink(std::shared_ptr<const observability::Metrics> metrics)
      : metrics_(std::move(metrics)) {}
  void count_http_request(std::string_view method, std::string_view path) override;

 private:
  std::shared_ptr<const observability::Metrics> metrics_;
};

}  // namespace halvex::app
