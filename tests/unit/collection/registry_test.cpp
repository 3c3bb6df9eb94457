// Collection registry: creation checks with their messages, the limit, schema changes.
#include "collection/collection_registry.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "collection/collection_checks.hpp"
#include "collection_fixture.hpp"

namespace halvex::collection {
namespace {

using testing::doc;
using testing::title_schema;

// Creates collections and changes their schemas through CollectionRegistry, checking the exact
// messages of refusals and what a change carries over. The schema tests fill a collection through
// its overlay, fold part of it and call update_schema, which registers a replacement and returns
// it with the ids to purge once it is saved. They keep the old collection's pointer, so they can
// tell whether the registry still hands out the same object. Every test builds its own registry,
// so no state passes between them.
schema::FieldDef field(std::string name, schema::FieldType type = schema::FieldType::String) {
  schema::FieldDef f;
  f.name = std::move(name);
  f.type = type;
  return f;
}

// Each call uses a fresh registry, so cases sharing the name "books" cannot fail as duplicates.
// Success becomes "ok", which lets one string comparison cover accepted and refused schemas.
std::string create_error(schema::Schema s) {
  CollectionRegistry r(std::nullopt, 1000, StorageHooks{});
  auto c = r.create_collection(std::move(s));
  return c ? std::string("ok") : c.error().message();
}

TEST(CollectionRegistry, CreationChecksAndTheirMessages) {
  struct Case {
    std::string label;
    // Edits a schema that is valid before the call, so the edit is the only possible cause of a
    // refusal.
    std::function<void(schema::Schema&)> change;
    std::string expected;
  };
  // Limits are tested on both sides: a name of 224 bytes passes and one of 225 fails, 256 fields
  // pass and 257 fail. A field name that is too long is quoted by its first 32 characters only.
  const std::vector<Case> cases = {
      {"empty name", [](auto& s) { s.name = ""; }, "Collection name cannot be empty."},
      {"dot in name", [](auto& s) { s.name = "a.b"; },
       "Collection name `a.b` is invalid. Only alphanumeric characters, underscores, and hyphens "
       "are allowed."},
      {"unicode name", [](auto& s) { s.name = "книги_2-x"; }, "ok"},
      {"longest name", [](auto& s) { s.name = std::string(224, 'a'); }, "ok"},
      {"name too long for its files", [](auto& s) { s.name = std::string(225, 'a'); },
       "Collection name is too long: 225 bytes, at most 224 allowed."},
      {"name too long in bytes",
       [](auto& s) {
         s.name.clear();
         // é takes two bytes in UTF-8, so 113 of them make 226 bytes: the limit counts bytes, not
         // characters.
         for (int i = 0; i < 113; ++i) s.name += "é";
       },
       "Collection name is too long: 226 bytes, at most 224 allowed."},
      {"no fields", [](auto& s) { s.fields.clear(); },
       "A collection must have at least one field."},
      {"256 fields",
       [](auto& s) {
         // The starting schema already has title and rank; without the clear, the total would be
         // 258.
         s.fields.clear();
         for (int i = 0; i < 256; ++i) s.fields.push_back(field("f" + std::to_string(i)));
       },
       "ok"},
      {"257 fields",
       [](auto& s) {
         s.fields.clear();
         for (int i = 0; i < 257; ++i) s.fields.push_back(field("f" + std::to_string(i)));
       },
       "Schema has 257 fields, exceeding the maximum of 256."},
      {"id field", [](auto& s) { s.fields.push_back(field("id")); },
       "`id` is a reserved field name and cannot be used."},
      {"duplicate", [](auto& s) { s.fields.push_back(field("title")); },
       "Duplicate field name `title`."},
      {"dotted without nesting", [](auto& s) { s.fields.push_back(field("a.b")); },
       "Field name `a.b` is invalid. Only alphanumeric characters and underscores are allowed."},
      {"dotted with nesting",
       [](auto& s) {
         // The same name a.b is refused above, where nesting is off.
         s.enable_nested_fields = true;
         s.fields.push_back(field("a.b"));
       },
       "ok"},
      {"double dot with nesting",
       [](auto& s) {
         s.enable_nested_fields = true;
         // Nesting allows dots between parts, but not an empty part between two dots.
         s.fields.push_back(field("a..b"));
       },
       "Field name `a..b` is invalid. Only alphanumeric characters, underscores, and dots are "
       "allowed."},
      {"auto pattern", [](auto& s) { s.fields.push_back(field(".*", schema::FieldType::Auto)); },
       "ok"},
      {"object without nesting",
       [](auto& s) { s.fields.push_back(field("o", schema::FieldType::Object)); },
       "Field `o` has type `object`, which requires `enable_nested_fields: true`."},
      {"long name", [](auto& s) { s.fields.push_back(field(std::string(300, 'x'))); },
       "Field name `" + std::string(32, 'x') +
           "...` is 300 characters, exceeding the maximum of 256."},
      {"bad reference",
       [](auto& s) {
         auto f = field("r");
         f.reference = "nodot";
         s.fields.push_back(f);
       },
       "Field `r` has invalid `reference` format `nodot`. Expected `collection_name.field_name`."},
      {"num_dim 0",
       [](auto& s) {
         auto f = field("v", schema::FieldType::FloatArray);
         f.num_dim = 0;
         s.fields.push_back(f);
       },
       "Field `v` has `num_dim` set to 0. Must be > 0."},
      {"sorting field not sortable",
       [](auto& s) {
         auto f = field("flag", schema::FieldType::Bool);
         // With sort on, the type is the only reason left to refuse the field.
         f.sort = true;
         s.fields.push_back(f);
         s.default_sorting_field = "flag";
       },
       "`default_sorting_field` references `flag` but type `bool` is not sortable."},
      {"sorting field without sort",
       [](auto& s) {
         // sort keeps its default here, so the message is about the missing flag and not about the
         // type.
         s.fields.push_back(field("price", schema::FieldType::Float64));
         s.default_sorting_field = "price";
       },
       "`default_sorting_field` references `price` but that field does not have `sort: true`."},
  };
  for (const auto& c : cases) {
    schema::Schema s = title_schema("books");
    c.change(s);
    EXPECT_EQ(create_error(std::move(s)), c.expected) << c.label;
  }
}

TEST(CollectionRegistry, LimitIsCheckedBeforeExists) {
  CollectionRegistry r(std::nullopt, 1000, StorageHooks{});
  // Registers c0 to c9998, which leaves room for exactly one more.
  for (std::size_t i = 0; i < kMaxCollections - 1; ++i) {
    ASSERT_TRUE(r.create_collection(title_schema("c" + std::to_string(i))));
  }
  EXPECT_TRUE(r.create_collection(title_schema("last")));  // the 10000th
  // c0 is taken and the registry is full, so both refusals apply; the message shows that the limit
  // is checked first.
  auto again = r.create_collection(title_schema("c0"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Maximum collection limit (10000) reached.");
  // Frees one place, so the same request now gets as far as the name check.
  r.remove("last");
  auto exists = r.create_collection(title_schema("c0"));
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().kind, CollectionError::Kind::AlreadyExists);
  EXPECT_EQ(exists.error().message(), "Collection `c0` already exists.");
  EXPECT_EQ(r.get("c0")->name(), "c0");
  EXPECT_EQ(r.get("C0"), nullptr);  // names are compared byte for byte
}

TEST(CollectionRegistry, SchemaChanges) {
  CollectionRegistry r(std::nullopt, 1000, StorageHooks{});
  auto c = *r.create_collection(title_schema("books"));
  // The setup covers the three places a write can be: b and c in the bundle, d only in the
  // overlay, and a in the bundle with its delete in the overlay. The ranks 7 and 9 later tell
  // folded documents from the overlay's.
  for (auto id : {"a", "b", "c"}) ASSERT_TRUE(c->overlay_upsert(doc(id, "t", 7)));
  c->compact_overlay();
  ASSERT_TRUE(c->overlay_upsert(doc("d", "in overlay", 9)));
  c->overlay_delete("a");

  EXPECT_EQ(r.update_schema("nope", {}).error().message(), "Collection `nope` not found.");
  // Despite its name, drop_all drops title alone; only together with drop_rank do both of the
  // schema's fields go.
  auto drop_all = field("title");
  drop_all.drop = true;
  auto drop_rank = field("rank");
  drop_rank.drop = true;
  EXPECT_EQ(r.update_schema("books", {drop_all, drop_rank}).error().message(),
            "Cannot drop all fields from a collection.");
  // Naming an existing field without drop is a request to change it, and its type must stay the
  // same.
  EXPECT_EQ(r.update_schema("books", {field("rank", schema::FieldType::Int64)}).error().message(),
            "Cannot change type of field `rank` from `int32` to `int64`. Drop and re-add the field "
            "instead.");
  std::vector<schema::FieldDef> many;
  // 255 new fields and the two existing ones make 257.
  for (int i = 0; i < 255; ++i) many.push_back(field("extra" + std::to_string(i)));
  EXPECT_EQ(r.update_schema("books", many).error().message(),
            "Schema has 257 fields, exceeding the maximum of 256.");
  EXPECT_EQ(r.get("books"), c);  // refused changes leave the registry unchanged

  // Dropping title moves rank to position 0; every live document carries over.
  auto changed = r.update_schema("books", {drop_all, field("genre")});
  ASSERT_TRUE(changed);
  auto next = changed->collection;
  EXPECT_EQ(r.get("books"), next);
  EXPECT_EQ(next->schema()->fields.size(), 2u);
  EXPECT_EQ(next->num_documents(), 3u);  // b, c and d; a was deleted
  // Reads the replacement's bundle, not its overlay, so finding d here shows that the rebuild
  // folded the overlay in.
  const auto live = live_documents(*next->current_bundle(), nullptr);
  ASSERT_EQ(live.size(), 3u);
  for (const auto& d : live) {
    // The one value left is rank under its new position 0. Old documents have no value for genre,
    // so it gets no entry.
    ASSERT_EQ(d.field_ids, std::vector<std::uint16_t>{0});
    EXPECT_EQ(std::get<std::int32_t>(d.values[0].v), d.id == "d" ? 9 : 7);
  }
  // These are the ids the overlay held at the change, d by its upsert and a by its delete; b and
  // c, folded earlier, are not listed here.
  EXPECT_EQ(changed->purge_after_save, (std::vector<std::string>{"d", "a"}));

  // The type is the same as before, so a field that already exists can be given again to turn its
  // facet flag on.
  auto facet_only = field("genre");
  facet_only.facet = true;
  ASSERT_TRUE(r.update_schema("books", {facet_only}));
  EXPECT_TRUE(r.get("books")->schema()->field("genre")->facet);
}

// Ids folded before a schema change whose save has not purged them yet leave the overlay store
// with the replacement's first save: the rebuilt index holds their last writes.
TEST(CollectionRegistry, ASchemaChangeCarriesTheUnpurgedFoldsToItsReplacement) {
  CollectionRegistry r(std::nullopt, 1000, StorageHooks{});
  auto c = *r.create_collection(title_schema("books"));
  auto sink = std::make_shared<testing::RecordingSink>();
  // Set before the first write, so the sink records every operation from the upserts on.
  c->set_overlay_flush(sink);
  for (auto id : {"a", "b", "c"}) ASSERT_TRUE(c->overlay_upsert(doc(id, "t", 7)));
  CompactionResult folded = c->compact_overlay();
  ASSERT_TRUE(c->overlay_upsert(doc("d", "in overlay", 9)));
  // a is now both in a fold that was not purged and deleted in the overlay, so it could reach the
  // purge list twice.
  c->overlay_delete("a");
  const std::size_t before_change = sink->ops.size();
  auto changed = r.update_schema("books", {field("genre")});
  ASSERT_TRUE(changed);
  // The store keeps its documents in the layout they were written in: nothing is offered.
  EXPECT_EQ(sink->ops.size(), before_change);
  // The fold's own save ends after the change: its collection is gone.
  const std::size_t offered = sink->ops.size();
  // The test's pointer keeps the old collection alive, but its purge no longer reaches the sink.
  // The ids are not lost: they went to the replacement with purge_after_save.
  c->purge_overlay_store(folded.purged_ids, c->overlay_folds());
  EXPECT_EQ(sink->ops.size(), offered);
  auto next = changed->collection;
  next->purge_overlay_store(changed->purge_after_save, next->overlay_folds());
  // One purge takes the fold's a, b and c together with the overlay's d, and names a only once.
  EXPECT_EQ(sink->ops.back(), "P:a,b,c,d");
  EXPECT_EQ(next->unpurged_count(), 0u);
}

// Each change starts from the collection the previous one registered: concurrent changes
// never drop each other's fields, and writes made between them are carried over.
TEST(CollectionRegistry, ConcurrentSchemaChangesAllApply) {
  CollectionRegistry r(std::nullopt, 1000, StorageHooks{});
  auto c = *r.create_collection(title_schema("books"));
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(c->overlay_upsert(doc("d" + std::to_string(i), "t")));
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // t is captured by value because the loop changes it while the threads run. The registry can
    // be taken by reference since all threads are joined before it goes away.
    threads.emplace_back([&, t] {
      EXPECT_TRUE(r.update_schema("books", {field("extra" + std::to_string(t))}));
    });
  }
  for (auto& th : threads) th.join();
  auto now = r.get("books");
  // Two original fields and six added ones. A change built from an outdated schema would drop a
  // field added meanwhile and end below 8.
  EXPECT_EQ(now->schema()->fields.size(), 8u);
  for (int t = 0; t < 6; ++t) EXPECT_NE(now->schema()->field("extra" + std::to_string(t)), nullptr);
  // None of the 200 documents was folded beforehand, so they all had to come out of the overlay
  // and survive six replacements.
  EXPECT_EQ(now->num_documents(), 200u);
  // A collection dropped before its change is registered is reported gone.
  r.remove("books");
  EXPECT_EQ(r.update_schema("books", {field("late")}).error().message(),
            "Collection `books` not found.");
}

// Until the replacement is registered, readers find the old collection with its schema and
// every document; a refusing hook leaves it registered as it was.
TEST(CollectionRegistry, SchemaChangeSwapsOnlyAfterItsHook) {
  CollectionRegistry r(std::nullopt, 1000, StorageHooks{});
  auto c = *r.create_collection(title_schema("books"));
  for (auto id : {"a", "b", "c"}) ASSERT_TRUE(c->overlay_upsert(doc(id, "t", 7)));
  c->compact_overlay();
  ASSERT_TRUE(c->overlay_upsert(doc("d", "in overlay", 9)));

  bool seen = false;
  auto watch = [&](const schema::Schema& next) -> Status {
    EXPECT_NE(next.field("genre"), nullptr);
    // get has to return while update_schema is still running, so the hook cannot be called under a
    // lock that get would wait for.
    auto during = r.get("books");
    EXPECT_EQ(during, c);
    EXPECT_EQ(during->schema()->field("genre"), nullptr);
    EXPECT_EQ(during->num_documents(), 5u);  // a..d and e, written after the refusal
    // Without this flag the test would pass even if the hook, and the checks inside it, never ran.
    seen = true;
    return {};
  };
  // The hook's own error comes back as the result of update_schema, message included.
  auto refuse = [](const schema::Schema&) -> Status { return fail(ErrorKind::Io, "disk full"); };
  auto refused =
      r.update_schema("books", {field("genre")}, std::nullopt, std::nullopt, std::nullopt, refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "disk full");
  EXPECT_EQ(r.get("books"), c);
  EXPECT_EQ(c->num_documents(), 4u);
  // The refused change left the overlay (and its flush queue) with the collection.
  ASSERT_TRUE(c->overlay_upsert(doc("e", "after", 1)));

  // Adds the same genre again: this works as a first addition because the refused change left no
  // trace in the schema.
  auto changed =
      r.update_schema("books", {field("genre")}, std::nullopt, std::nullopt, std::nullopt, watch);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(seen);
  EXPECT_EQ(r.get("books"), changed->collection);
  // The five are a to d and e, which was written between the refused change and this one.
  EXPECT_EQ(changed->collection->num_documents(), 5u);
}

}  // namespace
}  // namespace halvex::collection
