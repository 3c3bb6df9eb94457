// The HTTP request metric over the Metrics record.
#include "app/http_metrics.hpp"

namespace halvex::app {

void MetricsHttpSink::count_http_request(std::string_view method, std::string_view path) {
  observability::HttpRequestLabels labels{std::string(method), std::string(path)};
  metrics_->http_requests->get_or_create(labels).inc();
}

}  // namespace halvex::app
