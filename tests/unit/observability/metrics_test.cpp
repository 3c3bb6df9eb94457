/*
 * Checks the metric set and its text form, the window of recent query latencies, and the
 * formatting of labels and numbers. The encoding tests take a fresh Metrics, update it through
 * record_query or through the handle that get_or_create returns for a label set, and look for
 * whole lines in the text from encode(). record_query feeds the counter, the histogram and the
 * latency window together, so one call can be seen in all three. The window is also tested alone,
 * because its percentiles depend on which samples are still held.
 */
#include "observability/metrics.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

namespace halvex::observability {
namespace {

using namespace std::chrono_literals;

// getline strips the line feeds, and the one at the end of the text adds no empty entry.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Compares whole lines, since a substring search for "halvex_queries_total 3" would also accept a
// value of 30.
bool has_line(const std::string& text, const std::string& line) {
  for (const auto& l : lines_of(text)) {
    if (l == line) return true;
  }
  return false;
}

// The order is the one in which encode() lists the metrics. These are the registered names: a
// counter's sample gets a further `_total`, so `halvex_backpressure_events_total` appears as
// `halvex_backpressure_events_total_total`.
const char* const kNames[] = {
    "halvex_queries",
    "halvex_query_duration_seconds",
    "halvex_collection_documents",
    "halvex_memory_allocated_bytes",
    "halvex_memory_resident_bytes",
    "halvex_ingest_sessions",
    "halvex_ingest_duration_seconds",
    "halvex_ingest_active_sessions",
    "halvex_http_errors",
    "halvex_query_collection",
    "halvex_query_collection_duration_seconds",
    "halvex_tcp_connections",
    "halvex_http_requests",
    "halvex_ingest_parse_errors",
    "halvex_ingest_schema_mismatches",
    "halvex_index_memory_bytes",
    "halvex_gpu_vram_total_bytes",
    "halvex_gpu_vram_allocated_bytes",
    "halvex_ingest_docs_total",
    "halvex_bitmap_dense_count",
    "halvex_bitmap_sparse_count",
    "halvex_bitmap_dense_bytes",
    "halvex_bitmap_sparse_bytes",
    "halvex_backpressure_events_total",
    "halvex_compaction_duration_seconds",
    "halvex_compaction_total",
    "halvex_overlay_documents",
    "halvex_overlay_tombstones",
    "halvex_persistence_save_duration_seconds",
    "halvex_persistence_load_duration_seconds",
};

TEST(Metrics, FirstScrapeListsAllThirtyInOrder) {
  Metrics m;
  const std::string text = m.encode();
  std::vector<std::string> types;
  for (const auto& line : lines_of(text)) {
    // 7 is the length of "# TYPE ", so what remains is the name, a space and the type.
    if (line.rfind("# TYPE ", 0) == 0) types.push_back(line.substr(7));
  }
  ASSERT_EQ(types.size(), 30u);
  for (std::size_t i = 0; i < 30; ++i) {
    EXPECT_EQ(types[i].substr(0, types[i].find(' ')), kNames[i]) << i;
  }
  EXPECT_EQ(m.registry.descriptors().size(), 30u);
  EXPECT_EQ(m.registry.descriptors()[0].help, "Total queries served.");
  EXPECT_EQ(text.substr(text.size() - 6), "# EOF\n");
  EXPECT_EQ(text.find("# UNIT"), std::string::npos);

  // Unlabelled metrics show zeros; families only their HELP and TYPE lines.
  const char* const expected[] = {
      "# HELP halvex_queries Total queries served.",
      "# TYPE halvex_queries counter",
      "halvex_queries_total 0",
      "# TYPE halvex_query_duration_seconds histogram",
      "halvex_query_duration_seconds_bucket{le=\"0.0005\"} 0",
      "halvex_query_duration_seconds_bucket{le=\"0.1\"} 0",
      "halvex_query_duration_seconds_bucket{le=\"+Inf\"} 0",
      "halvex_query_duration_seconds_sum 0.0",
      "halvex_query_duration_seconds_count 0",
      "# HELP halvex_memory_resident_bytes jemalloc resident bytes.",
      "# TYPE halvex_memory_resident_bytes gauge",
      "halvex_memory_resident_bytes 0",
      "halvex_backpressure_events_total_total 0",
      "# TYPE halvex_backpressure_events_total counter",
  };
  for (const char* line : expected) EXPECT_TRUE(has_line(text, line)) << line;
  // A labelled family has no samples until get_or_create has made a label set.
  EXPECT_EQ(text.find("halvex_collection_documents{"), std::string::npos);
  EXPECT_EQ(text.find("halvex_compaction_total_total"), std::string::npos);
  std::size_t samples = 0;
  // Adds 1 for each line that is not a comment, so a family that wrongly produced a sample would
  // raise the total.
  for (const auto& line : lines_of(text)) samples += line[0] != '#';
  // Unlabelled: three counters, five gauges, one histogram of 9 buckets, sum and count.
  EXPECT_EQ(samples, 3u + 5u + 11u);
}

TEST(Metrics, QueryBucketsAndSum) {
  Metrics m;
  m.record_query(250ms);
  m.record_query(100ms);  // exactly on a bound: counts in le="0.1"
  m.record_query(1500us);
  const std::string text = m.encode();
  // Buckets are cumulative. 1.5 ms first counts at 0.002, 100 ms at its own bound 0.1, and 250 ms
  // is above that bound, giving 1, 2 and finally 3. The sum is in seconds: 0.25 + 0.1 + 0.0015 =
  // 0.3515.
  for (const char* line : {
           "halvex_queries_total 3",
           "halvex_query_duration_seconds_bucket{le=\"0.001\"} 0",
           "halvex_query_duration_seconds_bucket{le=\"0.002\"} 1",
           "halvex_query_duration_seconds_bucket{le=\"0.05\"} 1",
           "halvex_query_duration_seconds_bucket{le=\"0.1\"} 2",
           "halvex_query_duration_seconds_bucket{le=\"+Inf\"} 3",
           "halvex_query_duration_seconds_count 3",
           "halvex_query_duration_seconds_sum 0.3515",
       }) {
    EXPECT_TRUE(has_line(text, line)) << line << "\n" << text.substr(0, 1200);
  }
  // The window holds milliseconds, not the seconds of the histogram, so 250 ms reads as 250.
  const auto p = m.latency_percentiles();
  EXPECT_DOUBLE_EQ(p.max, 250.0);
  EXPECT_DOUBLE_EQ(p.p50, 100.0);
}

TEST(Metrics, FamiliesAndLabelEncoding) {
  Metrics m;
  // 45 lies between the bounds 30 and 60, so the first bucket stays 0 and the next becomes 1.
  m.compaction_duration_seconds->get_or_create({"books"}).observe(45.0);
  m.compaction_total->get_or_create({"books"}).inc();
  m.compaction_total->get_or_create({"authors"}).add(2);
  m.http_errors->get_or_create({404}).inc();
  m.query_collection->get_or_create({"books", "text"}).inc();
  m.index_memory_bytes->get_or_create({"books", "total"}).set(-5);
  // The path holds a quote, a backslash and a line feed. All three must be escaped, or the label
  // would end early or the sample would break across two lines.
  m.http_requests->get_or_create({"GET", "/a\"b\\c\nd"}).inc();
  const std::string text = m.encode();
  for (const char* line : {
           "halvex_compaction_duration_seconds_bucket{collection=\"books\",le=\"30.0\"} 0",
           "halvex_compaction_duration_seconds_bucket{collection=\"books\",le=\"60.0\"} 1",
           "halvex_compaction_duration_seconds_bucket{collection=\"books\",le=\"+Inf\"} 1",
           "halvex_compaction_duration_seconds_sum{collection=\"books\"} 45.0",
           "halvex_compaction_total_total{collection=\"authors\"} 2",
           "halvex_compaction_total_total{collection=\"books\"} 1",
           "halvex_http_errors_total{status_code=\"404\"} 1",
           "halvex_query_collection_total{collection=\"books\",query_type=\"text\"} 1",
           "halvex_index_memory_bytes{collection=\"books\",component=\"total\"} -5",
           "halvex_http_requests_total{method=\"GET\",path=\"/a\\\"b\\\\c\\nd\"} 1",
       }) {
    EXPECT_TRUE(has_line(text, line)) << line;
  }
  // The same label set is the same metric.
  m.compaction_total->get_or_create({"books"}).inc();
  EXPECT_EQ(m.compaction_total->get_or_create({"books"}).get(), 2u);
  EXPECT_EQ(m.compaction_total->size(), 2u);
}

TEST(Metrics, HandlesShareTheirMetric) {
  Metrics m;
  // The copy refers to the same value as the member, so a handle can be kept elsewhere and its
  // updates still reach encode().
  Gauge resident = m.memory_resident_bytes;  // as the application state keeps it
  resident.set(4096);
  EXPECT_TRUE(has_line(m.encode(), "halvex_memory_resident_bytes 4096"));
}

TEST(Metrics, DurationSeconds) {
  EXPECT_DOUBLE_EQ(duration_seconds(250ms), 0.25);
  // The single nanosecond must survive, which conversion through whole seconds or milliseconds
  // would lose.
  EXPECT_DOUBLE_EQ(duration_seconds(std::chrono::nanoseconds(3'000'000'001)), 3.000000001);
  EXPECT_DOUBLE_EQ(duration_seconds(0ns), 0.0);
}

TEST(Metrics, ConcurrentUpdatesAreNotLost) {
  Metrics m;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Eight threads share three label sets, so they compete to create an entry as well as to
      // update it.
      const QueryLabels labels{"c" + std::to_string(t % 3), "text"};
      for (int i = 0; i < kPerThread; ++i) {
        m.record_query(std::chrono::microseconds(i % 700));
        m.query_collection->get_or_create(labels).inc();
        m.query_collection_duration_seconds->get_or_create(labels).observe(0.001);
      }
    });
  }
  // The counts below are exact only after every thread has finished.
  for (auto& th : threads) th.join();
  EXPECT_EQ(m.queries.get(), std::uint64_t{kThreads * kPerThread});
  EXPECT_EQ(m.query_duration_seconds.snapshot().count, std::uint64_t{kThreads * kPerThread});
  std::uint64_t per_collection = 0;
  for (int c = 0; c < 3; ++c) {
    per_collection += m.query_collection->get_or_create({"c" + std::to_string(c), "text"}).get();
  }
  EXPECT_EQ(per_collection, std::uint64_t{kThreads * kPerThread});
  // 8 × 5000 = 40000 samples were recorded, more than the window holds, so its size must stop at
  // the capacity.
  EXPECT_EQ(m.latency_samples.size(), LatencyWindow::kDefaultCapacity);
}

TEST(LatencyWindow, Percentiles) {
  struct Case {
    std::vector<double> samples;
    LatencyPercentiles out;
  };
  std::vector<double> hundred;
  for (int i = 100; i >= 1; --i) hundred.push_back(i);
  std::vector<double> ten;
  for (int i : {4, 9, 1, 10, 2, 8, 3, 7, 5, 6}) ten.push_back(i);
  // The median is the sorted sample at index n/2: {1,5} gives 5, ten samples give sorted[5] = 6
  // and a hundred give 51. There is no interpolation. An empty window gives zeros, and the
  // shuffled inputs show that percentiles() does its own ordering.
  const Case cases[] = {
      {{}, {0, 0, 0, 0}},        {{7}, {7, 7, 7, 7}},           {{5, 1}, {5, 5, 5, 5}},
      {{3, 1, 2}, {2, 3, 3, 3}}, {hundred, {51, 96, 100, 100}}, {{12.5}, {12.5, 12.5, 12.5, 12.5}},
      {ten, {6, 10, 10, 10}},
  };
  for (const auto& c : cases) {
    LatencyWindow w;
    for (double s : c.samples) w.record(s);
    EXPECT_EQ(w.percentiles(), c.out) << c.samples.size();
  }
}

TEST(LatencyWindow, DropsTheOldestWhenFull) {
  LatencyWindow w;
  w.record(1e9);  // the first search: slowest of all
  // The 10001st sample pushes out the first; were it still held, the maximum would be 1e9.
  for (int i = 0; i < 10000; ++i) w.record(1.0);
  EXPECT_EQ(w.size(), 10000u);
  EXPECT_EQ(w.percentiles(), (LatencyPercentiles{1, 1, 1, 1}));

  // With room for three, 9 is dropped and 1, 2, 3 remain.
  LatencyWindow small(3);
  for (double s : {9.0, 1.0, 2.0, 3.0}) small.record(s);
  EXPECT_EQ(small.percentiles(), (LatencyPercentiles{2, 3, 3, 3}));
}

TEST(Labels, DebugAndQueryType) {
  EXPECT_EQ(to_debug_string(QueryLabels{"books", "text"}),
            "QueryLabels { collection: \"books\", query_type: \"text\" }");
  EXPECT_EQ(to_debug_string(StatusLabels{404}), "StatusLabels { status_code: 404 }");
  // The encoded form has no surrounding braces, unlike the debug form above.
  EXPECT_EQ(encode_labels(IngestLabels{"b", "ok"}), "collection=\"b\",status=\"ok\"");
  struct Case {
    const char* q;
    bool vector;
    const char* type;
  };
  // An empty query and a lone "*" both count as having no text, so the vector alone decides
  // between "vector" and "filter_only". "**" is ordinary text.
  const Case cases[] = {
      {"shoes", false, "text"}, {"shoes", true, "hybrid"},  {"", true, "vector"},
      {"*", true, "vector"},    {"", false, "filter_only"}, {"*", false, "filter_only"},
      {"**", false, "text"},
  };
  for (const auto& c : cases) EXPECT_STREQ(query_type_label(c.q, c.vector), c.type) << c.q;
}

TEST(MetricTypes, FloatForms) {
  EXPECT_EQ(format_float(0.0), "0.0");
  EXPECT_EQ(format_float(60), "60.0");
  EXPECT_EQ(format_float(0.0005), "0.0005");
  // The product overflows a double to infinity, which must be spelled as the last bucket bound is.
  EXPECT_EQ(format_float(1e300 * 1e300), "+Inf");
}

}  // namespace
}  // namespace halvex::observability
