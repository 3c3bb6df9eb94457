// The metrics record: registration in exposition order, and query recording.
#include "observability/metrics.hpp"

namespace halvex::observability {
namespace {

// Builds the metric handles, registers them for scraping and records finished queries. Plain
// metrics are wrapped as collectors around a handle copy, while labelled families are registered
// through the same shared pointer that the record keeps. Updates made through the record's members
// therefore reach the registry without registering again. Handles must be built before the
// constructor body registers them, and the order of the calls there is the exposition order. A
// query then updates the counter, the histogram in seconds and the window in milliseconds.
template <class M>
std::shared_ptr<const Collector> single(const M& metric) {
  return std::make_shared<SingleMetric<M>>(metric);
}

template <class L>
std::shared_ptr<CounterFamily<L>> counter_family() {
  // Every call of the lambda makes a counter with its own state, so label sets do not share a
  // count.
  return std::make_shared<CounterFamily<L>>([] { return Counter(); });
}

template <class L>
std::shared_ptr<GaugeFamily<L>> gauge_family() {
  // As with counters, each call gives a separate gauge that starts at zero.
  return std::make_shared<GaugeFamily<L>>([] { return Gauge(); });
}

template <class L>
std::shared_ptr<HistogramFamily<L>> histogram_family(std::span<const double> bounds) {
  // The span is captured by value, but the bounds it points to are not copied. They must outlive
  // the family and its histograms, which holds for the static bucket lists passed below.
  return std::make_shared<HistogramFamily<L>>([bounds] { return Histogram(bounds); });
}

}  // namespace

// Members are initialized in declaration order, whatever the order of this list. Counters and
// gauges not named here use their default constructors and start at zero. Histograms have no
// default constructor, so each needs its bounds here.
Metrics::Metrics()
    : query_duration_seconds(kShortBuckets),
      collection_documents(gauge_family<CollectionLabels>()),
      ingest_sessions(counter_family<IngestLabels>()),
      ingest_duration_seconds(histogram_family<CollectionLabels>(kLongBuckets)),
      http_errors(counter_family<StatusLabels>()),
      query_collection(counter_family<QueryLabels>()),
      query_collection_duration_seconds(histogram_family<QueryLabels>(kShortBuckets)),
      http_requests(counter_family<HttpRequestLabels>()),
      ingest_parse_errors(counter_family<CollectionLabels>()),
      ingest_schema_mismatches(counter_family<CollectionLabels>()),
      index_memory_bytes(gauge_family<IndexMemoryLabels>()),
      ingest_docs_total(counter_family<CollectionLabels>()),
      bitmap_dense_count(gauge_family<CollectionLabels>()),
      bitmap_sparse_count(gauge_family<CollectionLabels>()),
      bitmap_dense_bytes(gauge_family<CollectionLabels>()),
      bitmap_sparse_bytes(gauge_family<CollectionLabels>()),
      compaction_duration_seconds(histogram_family<CollectionLabels>(kLongBuckets)),
      compaction_total(counter_family<CollectionLabels>()),
      overlay_documents(gauge_family<CollectionLabels>()),
      overlay_tombstones(gauge_family<CollectionLabels>()),
      persistence_save_duration_seconds(histogram_family<CollectionLabels>(kLongBuckets)),
      persistence_load_duration_seconds(histogram_family<CollectionLabels>(kLongBuckets)) {
  Registry& r = registry;
  // The name carries no suffix because Counter::encode adds one: the sample appears as
  // halvex_queries_total.
  r.register_metric("halvex_queries", "Total queries served", single(queries));
  r.register_metric("halvex_query_duration_seconds", "Query latency in seconds",
                    single(query_duration_seconds));
  // A family is already a shared collector and is passed as it is; wrapping it with single is only
  // for plain metrics.
  r.register_metric("halvex_collection_documents", "Documents per collection",
                    collection_documents);
  r.register_metric("halvex_memory_allocated_bytes", "jemalloc allocated bytes",
                    single(memory_allocated_bytes));
  r.register_metric("halvex_memory_resident_bytes", "jemalloc resident bytes",
                    single(memory_resident_bytes));
  r.register_metric("halvex_ingest_sessions", "Total ingest sessions by status", ingest_sessions);
  r.register_metric("halvex_ingest_duration_seconds", "Ingest build duration in seconds",
                    ingest_duration_seconds);
  r.register_metric("halvex_ingest_active_sessions", "Currently active ingest sessions",
                    single(ingest_active_sessions));
  r.register_metric("halvex_http_errors", "HTTP error responses by status code", http_errors);
  r.register_metric("halvex_query_collection", "Queries per collection and type", query_collection);
  // Uses the same short bounds as the overall query histogram, so the two can be compared bucket
  // by bucket.
  r.register_metric("halvex_query_collection_duration_seconds",
                    "Query latency per collection and type", query_collection_duration_seconds);
  r.register_metric("halvex_tcp_connections", "Total TCP ingest connections accepted",
                    single(tcp_connections));
  // The path label should be the route's pattern; raw paths would add a label set for each
  // distinct URL.
  r.register_metric("halvex_http_requests", "HTTP requests by method and path pattern",
                    http_requests);
  r.register_metric("halvex_ingest_parse_errors", "Ingest document parse errors by collection",
                    ingest_parse_errors);
  r.register_metric("halvex_ingest_schema_mismatches",
                    "Ingest schema mismatch errors by collection", ingest_schema_mismatches);
  r.register_metric("halvex_index_memory_bytes", "Index memory per collection and component",
                    index_memory_bytes);
  r.register_metric("halvex_gpu_vram_total_bytes", "Total GPU VRAM in bytes",
                    single(gpu_vram_total_bytes));
  r.register_metric("halvex_gpu_vram_allocated_bytes", "GPU VRAM allocated for dense bitmaps",
                    single(gpu_vram_allocated_bytes));
  r.register_metric("halvex_ingest_docs_total", "Total documents indexed cumulatively",
                    ingest_docs_total);
  r.register_metric("halvex_bitmap_dense_count", "Dense bitmap terms per collection (GPU)",
                    bitmap_dense_count);
  r.register_metric("halvex_bitmap_sparse_count", "Sparse bitmap terms per collection (CPU)",
                    bitmap_sparse_count);
  r.register_metric("halvex_bitmap_dense_bytes", "Dense bitmap bytes per collection",
                    bitmap_dense_bytes);
  r.register_metric("halvex_bitmap_sparse_bytes", "Sparse bitmap bytes per collection",
                    bitmap_sparse_bytes);
  r.register_metric("halvex_backpressure_events_total",
                    "Total backpressure events returned to clients",
                    single(backpressure_events_total));
  // The long bounds run from 0.1 to 60 seconds: a 45-second compaction counts under le="60.0", and
  // one of 70 seconds only under +Inf.
  r.register_metric("halvex_compaction_duration_seconds", "Overlay compaction duration in seconds",
                    compaction_duration_seconds);
  r.register_metric("halvex_compaction_total", "Total overlay compactions per collection",
                    compaction_total);
  r.register_metric("halvex_overlay_documents", "Current overlay document count per collection",
                    overlay_documents);
  r.register_metric("halvex_overlay_tombstones", "Current overlay tombstone count per collection",
                    overlay_tombstones);
  r.register_metric("halvex_persistence_save_duration_seconds",
                    "Index persistence save duration in seconds",
                    persistence_save_duration_seconds);
  // Save and load are separate families with equal bounds, so their timings for one collection
  // stay apart but comparable.
  r.register_metric("halvex_persistence_load_duration_seconds",
                    "Index persistence load duration in seconds",
                    persistence_load_duration_seconds);
}

double duration_seconds(std::chrono::nanoseconds elapsed) {
  const auto ns = elapsed.count();
  // Splitting first keeps the whole seconds exact before the fraction is added: 1,500,000,000 ns
  // gives 1 + 0.5. Both parts truncate toward zero, so a negative duration keeps its sign in each.
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

void Metrics::record_query(std::chrono::nanoseconds elapsed) {
  // The three updates are separate, so a scrape in between can show the new query before its
  // latency.
  queries.inc();
  const double seconds = duration_seconds(elapsed);
  query_duration_seconds.observe(seconds);
  // For 2,500,000 ns the histogram gets 0.0025, in the 0.005 bucket, and the window gets 2.5. This
  // is the one step here that takes a mutex.
  latency_samples.record(seconds * 1000.0);
}

}  // namespace halvex::observability
