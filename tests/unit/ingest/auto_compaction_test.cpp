// The default ingest context asks for one automatic compaction per collection at a time: upsert
// batches that each leave the overlay above 1,000 documents while one is pending queue no more
// blocking jobs, and the HTTP writes' requests share the same one.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "collection/collection.hpp"
#include "collection/collection_registry.hpp"
#include "ingest/session.hpp"
#include "persistence/binary_document.hpp"
#include "services/persist_jobs.hpp"

namespace halvex::ingest {
namespace {

TEST(IngestAutoCompaction, OneJobPerCollectionPendingOrRunning) {
  auto state = std::make_shared<services::CollectionsState>();
  state->registry = std::make_shared<collection::CollectionRegistry>(std::nullopt, 1000,
                                                                     collection::StorageHooks{});
  schema::Schema s;
  s.name = "live";
  schema::FieldDef title;
  title.name = "title";
  title.type = schema::FieldType::String;
  s.fields = {title};
  s.index_mode = schema::IndexMode::Realtime;
  ASSERT_TRUE(state->registry->create_collection(s));
  std::deque<std::function<void()>> pool;  // held until the test runs a job
  state->spawn_blocking = [&pool](std::function<void()> job) { pool.push_back(std::move(job)); };
  IngestContext ctx = default_ingest_context(state, 0);
  IngestSession session;
  auto c = state->registry->get("live");

  int next_id = 0;
  const auto upsert = [&](int n) {
    std::vector<std::uint8_t> data;
    for (int i = 0; i < n; ++i, ++next_id) {
      schema::TypedDocument d;
      d.id = "d" + std::to_string(next_id);
      d.values.resize(1);
      d.values[0].v = std::string("t");
      auto rec = persistence::encode_document(d, c->schema()->fields);
      ASSERT_TRUE(rec);
      data.insert(data.end(), rec->begin(), rec->end());
    }
    auto answer = handle_message(
        session, ClientMessage{UpsertBatch{"live", 0, static_cast<std::uint32_t>(n), data}}, ctx);
    ASSERT_TRUE(std::holds_alternative<Ack>(answer.message));
  };

  upsert(1001);
  ASSERT_EQ(pool.size(), 1u);
  for (int i = 0; i < 8; ++i) upsert(20);  // each leaves more than 1,000 in the overlay
  services::spawn_import_auto_compaction(state, c);
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_TRUE(c->auto_compaction.busy());

  auto job = std::move(pool.front());
  pool.pop_front();
  job();
  EXPECT_EQ(c->current_overlay()->doc_count(), 0u);  // it folded everything asked for
  EXPECT_TRUE(pool.empty());
  EXPECT_FALSE(c->auto_compaction.busy());

  upsert(1001);  // large again: asks again
  EXPECT_EQ(pool.size(), 1u);
}

}  // namespace
}  // namespace halvex::ingest
