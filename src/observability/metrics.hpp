// Metrics: the process-wide metrics record: the exposition registry, one handle per metric in
// registration order, and the window of recent query latencies.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "observability/labels.hpp"
#include "observability/latency_window.hpp"
#include "observability/metric_types.hpp"
#include "observability/registry.hpp"

namespace halvex::observability {

// Built once at start-up and shared (std::shared_ptr) for the life of the process. Handles are
// updated from any thread; each shares its metric with the registry. Metric names are the
// handle names prefixed with "halvex_".
class Metrics {
 public:
  // Registers the thirty metrics in order; every value zero, every family empty.
  Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  Registry registry;

  Counter queries;
  Histogram query_duration_seconds;
  std::shared_ptr<GaugeFamily<CollectionLabels>> collection_documents;
  Gauge memory_allocated_bytes;
  Gauge memory_resident_bytes;
  std::shared_ptr<CounterFamily<IngestLabels>> ingest_sessions;
  std::shared_ptr<HistogramFamily<CollectionLabels>> ingest_duration_seconds;
  Gauge ingest_active_sessions;
  std::shared_ptr<CounterFamily<StatusLabels>> http_errors;
  std::shared_ptr<CounterFamily<QueryLabels>> query_collection;
  std::shared_ptr<HistogramFamily<QueryLabels>> query_collection_duration_seconds;
  Counter tcp_connections;
  std::shared_ptr<CounterFamily<HttpRequestLabels>> http_requests;
  std::shared_ptr<CounterFamily<CollectionLabels>> ingest_parse_errors;
  std::shared_ptr<CounterFamily<CollectionLabels>> ingest_schema_mismatches;
  std::shared_ptr<GaugeFamily<IndexMemoryLabels>> index_memory_bytes;
  Gauge gpu_vram_total_bytes;
  Gauge gpu_vram_allocated_bytes;
  std::shared_ptr<CounterFamily<CollectionLabels>> ingest_docs_total;
  std::shared_ptr<GaugeFamily<CollectionLabels>> bitmap_dense_count;
  std::shared_ptr<GaugeFamily<CollectionLabels>> bitmap_sparse_count;
  std::shared_ptr<GaugeFamily<CollectionLabels>> bitmap_dense_bytes;
  std::shared_ptr<GaugeFamily<CollectionLabels>> bitmap_sparse_bytes;
  Counter backpressure_events_total;
  std::shared_ptr<HistogramFamily<CollectionLabels>> compaction_duration_seconds;
  std::shared_ptr<CounterFamily<CollectionLabels>> compaction_total;
  std::shared_ptr<GaugeFamily<CollectionLabels>> overlay_documents;
  std::shared_ptr<GaugeFamily<CollectionLabels>> overlay_tombstones;
  std::shared_ptr<HistogramFamily<CollectionLabels>> persistence_save_duration_seconds;
  std::shared_ptr<HistogramFamily<CollectionLabels>> persistence_load_duration_seconds;

  LatencyWindow latency_samples;

  // One computed search: +1 query, its seconds in the latency histogram, its milliseconds in
  // the window. The per-collection metrics are the caller's (query_collection and
  // query_collection_duration_seconds under the search's QueryLabels, same seconds value).
  void record_query(std::chrono::nanoseconds elapsed);

  // p50, p95, p99 and max of the window, in milliseconds; all zero without samples.
  LatencyPercentiles latency_percentiles() const { return latency_samples.percentiles(); }

  // The OpenMetrics text of a scrape.
  std::string encode() const { return registry.encode(); }
};

// Seconds as the metrics take them: whole seconds plus the remaining nanoseconds / 1e9.
double duration_seconds(std::chrono::nanoseconds elapsed);

}  // namespace halvex::observability
