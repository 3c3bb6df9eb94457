// The compaction scheduler's thread, the sampler's view of the registry and the banner's list.
#include "app/compaction_task.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "app/collection_views.hpp"
#include "common/log_capture.hpp"

namespace halvex::app {
namespace {

using namespace std::chrono_literals;

schema::Schema title_schema(std::string name, bool realtime) {
  schema::Schema s;
  s.name = std::move(name);
  schema::FieldDef title;
  title.name = "title";
  title.type = schema::FieldType::String;
  s.fields = {title};
  s.index_mode = realtime ? schema::IndexMode::Realtime : schema::IndexMode::Batch;
  return s;
}

// A document for title_schema: field_ids and values pair up by position, and 0 is the index of
// title, the only field.
schema::TypedDocument doc(std::string id) {
  schema::TypedDocument d;
  d.id = std::move(id);
  d.field_ids = {0};
  d.values = {schema::FieldValue(std::string("t"))};
  return d;
}

std::shared_ptr<collection::CollectionRegistry> empty_registry() {
  return std::make_shared<collection::CollectionRegistry>(std::nullopt, 1000,
                                                          collection::StorageHooks{});
}

// Waits (up to 5 s) until the capture holds an event with `message`.
bool wait_for_event(const log::LogCapture& capture, std::string_view message) {
  // 500 polls of 10 ms make up the 5 s. The capture is searched before each sleep, so an event
  // that is already there returns at once.
  for (int i = 0; i < 500; ++i) {
    if (!capture.find(message).empty()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(CompactionTaskTest, ScheduleComesFromTheConfiguration) {
  config::AppConfig c;
  c.compaction_interval_secs = 45;
  c.compaction_memory_threshold_percent = 70;
  c.max_memory_bytes = 8ull << 30;
  const auto s = compaction_schedule(c);
  EXPECT_EQ(s.interval_secs, 45u);
  EXPECT_EQ(s.memory_threshold_percent, 70u);
  EXPECT_EQ(s.memory_limit_bytes, 8ull << 30);
}

TEST(CompactionTaskTest, WhenPassesAreDue) {
  using std::chrono::milliseconds;
  // The tick is the interval capped at 30 s. An interval of 0 turns scheduled passes off but still
  // ticks every 30 s, which leaves room for the memory check.
  EXPECT_EQ(collection::compaction_tick_secs(0), 30u);
  EXPECT_EQ(collection::compaction_tick_secs(1), 1u);
  EXPECT_EQ(collection::compaction_tick_secs(29), 29u);
  EXPECT_EQ(collection::compaction_tick_secs(30), 30u);
  EXPECT_EQ(collection::compaction_tick_secs(45), 30u);

  // A pressure pass is due when more than 60 s have gone by and resident memory is above pct
  // percent of limit. With 80 and 1000 the threshold is 800, so 801 is enough and 800 is not.
  struct Pressure {
    std::uint64_t pct;
    std::uint64_t limit;
    milliseconds since;
    std::int64_t resident;
    bool due;
  };
  // The two zeros differ: 0 percent switches the check off even at INT64_MAX resident, while a
  // limit of 0 gives a threshold of 0 bytes, which a single byte exceeds.
  const Pressure pressure[] = {
      {80, 1000, 60001ms, 801, true},
      {80, 1000, 60000ms, 801, false},  // 60.000 s is not enough
      {80, 1000, 0ms, 801, false},      // the immediate first tick
      {80, 1000, 90000ms, 800, false},  // at the threshold is not above it
      {0, 1000, 90000ms, INT64_MAX, false},
      {80, 0, 61000ms, 1, true},  // a limit of 0: any resident memory is pressure
      {80, 0, 61000ms, 0, false},
      {UINT64_MAX, UINT64_MAX, 61000ms, INT64_MAX, false},  // threshold clamps, no overflow
  };
  for (const auto& c : pressure) {
    EXPECT_EQ(collection::pressure_pass_due({1800, c.pct, c.limit}, c.since, c.resident), c.due)
        << c.pct << " " << c.limit << " " << c.since.count() << " " << c.resident;
  }

  // Here reaching the interval is enough, unlike the 60 s of the pressure check: 10000 ms is due
  // for 10 s, 9999 ms is not. An interval of 0 is not due even after an hour. With 45 s and a 30 s
  // tick the thread looks at 30 and 60, so the pass comes at 60.
  struct Scheduled {
    std::uint64_t interval;
    milliseconds since;
    bool due;
  };
  // {1, 0ms}: the immediate first tick; {1, -5000ms}: never from a clock that went back.
  const Scheduled scheduled[] = {
      {10, 9999ms, false},   {10, 10000ms, true}, {45, 30000ms, false}, {45, 60000ms, true},
      {0, 3600000ms, false}, {1, 0ms, false},     {1, -5000ms, false},
  };
  for (const auto& c : scheduled) {
    EXPECT_EQ(collection::scheduled_pass_due({c.interval, 0, 0}, c.since), c.due)
        << c.interval << " " << c.since.count();
  }
}

TEST(CompactionTaskTest, ReadsTheLastResidentSample) {
  auto metrics = std::make_shared<observability::Metrics>();
  // The reader looks at the gauge on each call, not once when it is made, so a later sample is
  // seen. Before the first sample it gives 0, which cannot be above a threshold and so cannot
  // start a pass.
  const auto read = resident_gauge_reader(metrics);
  EXPECT_EQ(read(), 0);
  metrics->memory_resident_bytes.set(123456789);
  EXPECT_EQ(read(), 123456789);
}

TEST(CompactionTaskTest, ShutdownFlagEndsTheScheduler) {
  log::LogCapture capture;
  std::stop_source shutdown;
  auto task = CompactionTask::start(
      empty_registry(), {1800, 80, 1ull << 30}, [] { return 0; }, shutdown.get_token());
  ASSERT_TRUE(wait_for_event(capture, "Compaction scheduler started"));
  // Taken just before the flag goes up, so the span covers the whole reaction. An interval of 1800
  // s means 30 s ticks; ending within 5 s shows that the flag interrupts the wait.
  const auto raised = std::chrono::steady_clock::now();
  shutdown.request_stop();
  ASSERT_TRUE(wait_for_event(capture, "Compaction scheduler shutting down"));
  EXPECT_LT(std::chrono::steady_clock::now() - raised, 5s) << "not a 30 s tick later";
  EXPECT_TRUE(task->stop(std::chrono::steady_clock::now() + 5s));
  EXPECT_EQ(capture.find("Compaction scheduler shutting down").size(), 1u);
}

TEST(CompactionTaskTest, FlagRaisedBeforeStartEndsAtTheFirstWait) {
  log::LogCapture capture;
  std::stop_source shutdown;
  shutdown.request_stop();
  auto registry = empty_registry();
  auto c = *registry->create_collection(title_schema("pending", true));
  ASSERT_TRUE(c->overlay_upsert(doc("a")));
  // Both triggers are armed, a 1 s interval and INT64_MAX resident against a limit of 0. A
  // document still in the overlay afterwards shows that the flag was honoured before either could
  // fire.
  auto task = CompactionTask::start(
      registry, {1, 80, 0}, [] { return INT64_MAX; }, shutdown.get_token());
  EXPECT_TRUE(task->stop(std::chrono::steady_clock::now() + 5s));
  EXPECT_EQ(capture.find("Compaction scheduler shutting down").size(), 1u);
  EXPECT_EQ(c->current_overlay()->doc_count(), 1u) << "no pass ran";
}

TEST(CompactionTaskTest, StopGivesUpOnABusySchedulerAtTheDeadline) {
  log::LogCapture capture;
  std::stop_source shutdown;
  // The gauge read stands in for a long pass: the thread is busy until the gate opens.
  auto gate = std::make_shared<std::promise<void>>();
  auto opened = gate->get_future().share();
  auto entered = std::make_shared<std::promise<void>>();
  // The thread may outlive this object and the test's locals, so the lambda holds the future and
  // the promise pointer by value.
  auto task = CompactionTask::start(
      empty_registry(), {0, 80, 0},
      [opened, entered]() mutable {
        // A second set_value on a promise would throw, so the lambda drops its own pointer after
        // the first read. The test's pointer is unaffected.
        if (entered) {
          entered->set_value();
          entered.reset();
        }
        opened.wait();
        return std::int64_t{0};
      },
      shutdown.get_token());
  // Without this wait, stop could arrive before the thread is busy and succeed. On a timeout the
  // gate is opened before FAIL so that the thread is not left blocked.
  if (entered->get_future().wait_for(1min) != std::future_status::ready) {
    gate->set_value();
    FAIL() << "the scheduler never read the gauge";
  }
  shutdown.request_stop();
  // The pass is held until after the call: returning at all means it gave up at the deadline.
  EXPECT_FALSE(task->stop(std::chrono::steady_clock::now() + 200ms));
  task.reset();  // the detached thread keeps what it needs
  gate->set_value();
  // The thread ends only after its owner is gone. Waiting for its last event keeps the capture
  // alive until then.
  EXPECT_TRUE(wait_for_event(capture, "Compaction scheduler shutting down"));
}

TEST(CompactionTaskTest, DisabledSchedulerEndsOnItsOwn) {
  log::LogCapture capture;
  std::stop_source shutdown;
  // With interval and threshold both 0 no pass can become due, so the thread ends without the flag
  // and no gauge reader is given.
  auto task = CompactionTask::start(empty_registry(), {0, 0, 0}, nullptr, shutdown.get_token());
  EXPECT_TRUE(task->stop(std::chrono::steady_clock::now() + 5s));
  EXPECT_EQ(capture.find("Compaction scheduler disabled (interval=0, memory_threshold=0)").size(),
            1u);
  EXPECT_TRUE(capture.find("Compaction scheduler started").empty());
  EXPECT_TRUE(capture.find("Compaction scheduler shutting down").empty());
}

TEST(CompactionTaskTest, ScheduledPassFoldsTheOverlayThenStops) {
  log::LogCapture capture;
  std::stop_source shutdown;
  auto registry = empty_registry();
  auto c = *registry->create_collection(title_schema("live", true));
  ASSERT_TRUE(c->overlay_upsert(doc("a")));
  ASSERT_TRUE(c->overlay_upsert(doc("b")));
  auto task = CompactionTask::start(registry, {1, 0, 0}, nullptr, shutdown.get_token());
  ASSERT_TRUE(wait_for_event(capture, "Scheduled overlay compaction"));
  // Stopping without the flag (a server error ends serving) works the same way.
  EXPECT_TRUE(task->stop(std::chrono::steady_clock::now() + 5s));
  // Read after stop has returned true, when the scheduler no longer runs. Both documents moved
  // from the overlay to the bundle, and the total stays 2, so neither is lost or counted twice.
  EXPECT_TRUE(c->current_overlay()->empty());
  EXPECT_EQ(c->current_bundle()->doc_count, 2u);
  EXPECT_EQ(c->num_documents(), 2u);
}

TEST(CollectionViewsTest, SamplerAndBannerSeeTheRegistry) {
  auto registry = empty_registry();
  auto live = *registry->create_collection(title_schema("live", true));
  auto batch = *registry->create_collection(title_schema("batch", false));
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(live->overlay_upsert(doc(id)));
  live->compact_overlay();  // three in the bundle
  ASSERT_TRUE(live->overlay_upsert(doc("d")));
  // The document a is already in the bundle, so deleting it adds a tombstone to the overlay and
  // leaves the bundle at 3. With d, the overlay then holds 1 document and 1 tombstone.
  live->overlay_delete("a");
  ASSERT_TRUE(batch->add_documents({doc("x"), doc("y")}));

  const auto sampled = registry_collection_source(registry)();
  ASSERT_EQ(sampled.size(), 2u);
  for (const auto& s : sampled) {
    ASSERT_TRUE(s.bundle);
    if (s.name == "live") {
      ASSERT_TRUE(s.overlay);
      EXPECT_EQ(s.overlay->documents, 1u);
      EXPECT_EQ(s.overlay->tombstones, 1u);
      EXPECT_EQ(s.bundle->doc_count, 3u);
    } else {
      EXPECT_EQ(s.name, "batch");
      EXPECT_FALSE(s.overlay) << "batch overlays are not sampled";
      EXPECT_EQ(s.bundle->doc_count, 2u);
    }
  }

  // The gauges a scrape shows after one sampler pass.
  observability::Metrics metrics;
  // A fixed 4096 replaces the real memory reading, so the expected gauge line is the same on every
  // machine.
  index::sample_index_memory(metrics, registry_collection_source(registry),
                             [] { return std::optional<std::uint64_t>(4096); });
  const std::string text = metrics.encode();
  for (const char* line : {"halvex_collection_documents{collection=\"live\"} 3\n",
                           "halvex_collection_documents{collection=\"batch\"} 2\n",
                           "halvex_overlay_documents{collection=\"live\"} 1\n",
                           "halvex_overlay_tombstones{collection=\"live\"} 1\n",
                           "halvex_memory_resident_bytes 4096\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  EXPECT_EQ(text.find("halvex_overlay_documents{collection=\"batch\"}"), std::string::npos);

  // The banner counts the bundle only.
  auto banner = banner_collections(*registry);
  // The test assumes no order from the registry, so it sorts by name before it uses indexes.
  std::sort(banner.begin(), banner.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  ASSERT_EQ(banner.size(), 2u);
  EXPECT_EQ(banner[0].name, "batch");
  EXPECT_EQ(banner[0].documents, 2u);
  EXPECT_EQ(banner[1].name, "live");
  // These are a, b and c: d still waits in the overlay, and the tombstone for a is not subtracted.
  EXPECT_EQ(banner[1].documents, 3u);
}

}  // namespace
}  // namespace halvex::app
