// A schema change of a collection that keeps an overlay store leaves the store's documents in
// the field layout they were written in, which the store names: a restart reads every one of
// them whole in whichever schema collections.json names (the old one when a kill cut the change
// short before that file, the new one after), and the first write typed by the new schema
// converts them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "collection/collection_registry.hpp"
#include "collection/store_overlay_sink.hpp"
#include "collection_fixture.hpp"
#include "persistence/overlay_recovery.hpp"
#include "persistence/overlay_store.hpp"

namespace halvex::collection {
namespace {

namespace fs = std::filesystem;
using testing::doc;
using testing::title_schema;

// The store's sink, refusing the next `refused_relayouts` relayouts as a full queue would.
class GatedSink final : public OverlaySink {
 public:
  explicit GatedSink(std::shared_ptr<OverlaySink> inner) : inner_(std::move(inner)) {}
  bool write(std::vector<std::shared_ptr<const schema::TypedDocument>> upserts,
             std::vector<std::string> deletes,
             std::shared_ptr<const schema::Schema> schema) override {
    return inner_->write(std::move(upserts), std::move(deletes), std::move(schema));
  }
  bool purge(std::vector<std::string> ids) override { return inner_->purge(std::move(ids)); }
  bool relayout(std::shared_ptr<const schema::Schema> schema) override {
    if (refused_relayouts > 0) {
      --refused_relayouts;
      return false;
    }
    return inner_->relayout(std::move(schema));
  }
  std::optional<std::string> commit_failure() const override { return inner_->commit_failure(); }
  Status wait_written(std::chrono::steady_clock::time_point deadline) override {
    return inner_->wait_written(deadline);
  }

  int refused_relayouts = 0;  // the test thread's only

 private:
  std::shared_ptr<OverlaySink> inner_;
};

struct Decoded {
  std::set<std::string> docs;
  std::set<std::string> tombstones;
  std::map<std::string, schema::TypedDocument> values;
  std::size_t set_aside = 0;
};

class SchemaChangeStore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "halvex-schema-store-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    dir_ = t;
    auto store = persistence::OverlayStore::open(dir_, "books");
    ASSERT_TRUE(store) << store.error().message;
    store_ = *store;
    auto flush = persistence::spawn_overlay_flush_task(store_, 0);
    ASSERT_TRUE(flush);
    c_ = *registry_.create_collection(title_schema("books"));
    gate_ = std::make_shared<GatedSink>(std::make_shared<StoreOverlaySink>(std::move(*flush)));
    c_->set_overlay_flush(gate_);
    // Folded (not purged), in the overlay, deleted after its fold.
    for (auto id : {"a", "b", "c"}) ASSERT_TRUE(c_->overlay_upsert(doc(id, "folded", 1)));
    c_->compact_overlay();
    ASSERT_TRUE(c_->overlay_upsert(doc("d", "overlay", 2)));
    ASSERT_TRUE(c_->overlay_delete("b"));
    genre_.name = "genre";
    genre_.type = schema::FieldType::String;
    genre_.optional = true;
  }
  void TearDown() override {
    registry_.remove("books");
    c_.reset();
    gate_.reset();
    store_.reset();
    fs::remove_all(dir_);
  }

  // The store once everything offered is written, decoded with `fields`.
  // Without a holder the caller has had everything written (a schema change holds the
  // collection's overlay lock).
  Decoded decoded(const std::shared_ptr<Collection>& holder, persistence::FieldList fields) {
    if (holder) {
      EXPECT_TRUE(holder->wait_overlay_written(std::chrono::steady_clock::now() +
                                               std::chrono::seconds(30)));
    }
    auto read = persistence::read_overlay_store(*store_, fields);
    EXPECT_TRUE(read) << read.error().message;
    Decoded out;
    if (!read) return out;
    for (const auto& d : read->docs) {
      out.docs.insert(d.id);
      out.values.emplace(d.id, d);
    }
    out.tombstones.insert(read->tombstones.begin(), read->tombstones.end());
    out.set_aside = read->set_aside;
    return out;
  }

  CollectionRegistry registry_{std::nullopt, 1000, StorageHooks{}};
  fs::path dir_;
  std::shared_ptr<persistence::OverlayStore> store_;
  std::shared_ptr<Collection> c_;
  std::shared_ptr<GatedSink> gate_;
  schema::FieldDef genre_;
};

TEST_F(SchemaChangeStore, TheStoreReadsBackWholeInTheOldOrTheNewFieldList) {
  const std::vector<schema::FieldDef> old_fields = c_->schema()->fields;
  schema::FieldDef drop_rank;
  drop_rank.name = "rank";
  drop_rank.drop = true;
  // Where a kill before collections.json leaves the store: whole in the old field list, the
  // values of the field being dropped included; and as a restart after it reads it.
  Decoded before;
  Decoded after;
  ASSERT_TRUE(
      c_->wait_overlay_written(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  auto changed = registry_.update_schema("books", {drop_rank}, std::nullopt, std::nullopt,
                                         std::nullopt, [&](const schema::Schema& next) -> Status {
                                           before = decoded(nullptr, old_fields);
                                           after = decoded(nullptr, next.fields);
                                           return {};
                                         });
  ASSERT_TRUE(changed);
  EXPECT_EQ(before.set_aside, 0u);
  EXPECT_EQ(before.docs, (std::set<std::string>{"a", "c", "d"}));
  EXPECT_EQ(before.tombstones, (std::set<std::string>{"b"}));
  EXPECT_EQ(before.values.at("d"), doc("d", "overlay", 2));
  EXPECT_EQ(before.values.at("a"), doc("a", "folded", 1));
  EXPECT_EQ(after.set_aside, 0u);
  EXPECT_EQ(after.docs, (std::set<std::string>{"a", "c", "d"}));
  EXPECT_EQ(after.values.at("d").field_ids, std::vector<std::uint16_t>{0});

  // Answered once the store has taken the new layout: the field added again finds no value.
  const auto& next = changed->collection;
  const auto layout = store_->layout();
  ASSERT_TRUE(layout);
  ASSERT_EQ(layout->size(), 1u);
  EXPECT_EQ(layout->front().name, "title");
  schema::FieldDef rank = old_fields[1];
  auto again = registry_.update_schema("books", {rank});
  ASSERT_TRUE(again);
  const Decoded back = decoded(again->collection, again->collection->schema()->fields);
  EXPECT_EQ(back.set_aside, 0u);
  EXPECT_EQ(back.docs, (std::set<std::string>{"a", "c", "d"}));
  EXPECT_EQ(back.values.at("d").field_ids, std::vector<std::uint16_t>{0});
  EXPECT_EQ(next->is_retired(), true);
}

TEST_F(SchemaChangeStore, AChangeNotKeptLeavesTheStoreInTheOldFieldList) {
  auto refused = registry_.update_schema(
      "books", {genre_}, std::nullopt, std::nullopt, std::nullopt,
      [](const schema::Schema&) -> Status { return fail(ErrorKind::Io, "disk gone"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(registry_.get("books"), c_);
  const Decoded d = decoded(c_, c_->schema()->fields);
  EXPECT_EQ(d.set_aside, 0u);
  EXPECT_EQ(d.docs, (std::set<std::string>{"a", "c", "d"}));
  EXPECT_EQ(d.tombstones, (std::set<std::string>{"b"}));
}

TEST_F(SchemaChangeStore, AFieldDroppedBeforeTheStoreTookTheDropComesBackWithoutItsValues) {
  const schema::FieldDef rank = c_->schema()->fields[1];
  schema::FieldDef drop_rank;
  drop_rank.name = "rank";
  drop_rank.drop = true;
  ASSERT_TRUE(
      c_->wait_overlay_written(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  gate_->refused_relayouts = 1;
  auto dropped = registry_.update_schema("books", {drop_rank});
  ASSERT_TRUE(dropped);
  // The store still holds the values of "rank".
  const auto layout = store_->layout();
  ASSERT_TRUE(layout);
  ASSERT_EQ(layout->size(), 2u);

  // While the store cannot take the drop, the next change is refused and changes nothing.
  gate_->refused_relayouts = 1;
  auto refused = registry_.update_schema("books", {rank});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, CollectionError::Kind::Unavailable);
  EXPECT_EQ(registry_.get("books"), dropped->collection);

  // Once it can, the store takes the drop first: "rank" added again finds no old value.
  auto again = registry_.update_schema("books", {rank});
  ASSERT_TRUE(again) << again.error().message();
  const Decoded back = decoded(again->collection, again->collection->schema()->fields);
  EXPECT_EQ(back.set_aside, 0u);
  EXPECT_EQ(back.docs, (std::set<std::string>{"a", "c", "d"}));
  for (const auto& [id, d] : back.values) {
    EXPECT_EQ(d.field_ids, std::vector<std::uint16_t>{0}) << id;
  }
}

}  // namespace
}  // namespace halvex::collection
