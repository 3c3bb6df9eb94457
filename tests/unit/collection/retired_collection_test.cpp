// A collection that a schema change replaced, or whose overlay sink a drop, suspend or
// shutdown took, refuses overlay writes whole: a writer that looked it up before would
// otherwise change an object no reader and no store sees again, and acknowledge a lost write.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "collection/collection_registry.hpp"
#include "collection_fixture.hpp"

namespace halvex::collection {
namespace {

using testing::doc;
using testing::title_schema;

struct Retirement {
  const char* name;
  // Retires `c` (registered as "books" in `r`); returns the collection that holds the name
  // afterwards, or nullptr.
  std::function<std::shared_ptr<Collection>(CollectionRegistry&, Collection&)> retire;
};

TEST(RetiredCollection, RefusesEveryOverlayWriteAndChangesNothing) {
  schema::FieldDef genre;
  genre.name = "genre";
  genre.type = schema::FieldType::String;
  genre.optional = true;
  const std::vector<Retirement> cases = {
      {"schema change",
       [&](CollectionRegistry& r, Collection&) {
         auto changed = r.update_schema("books", {genre});
         EXPECT_TRUE(changed);
         return changed ? changed->collection : nullptr;
       }},
      {"sink taken (drop, suspend, shutdown)",
       [](CollectionRegistry&, Collection& c) {
         EXPECT_NE(c.take_overlay_flush(), nullptr);
         return std::shared_ptr<Collection>();
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    CollectionRegistry r(std::nullopt, 1000, StorageHooks{});
    auto c = *r.create_collection(title_schema("books"));
    auto sink = std::make_shared<testing::RecordingSink>();
    c->set_overlay_flush(sink);
    for (auto id : {"a", "b"}) ASSERT_TRUE(c->overlay_upsert(doc(id, "t")));
    ASSERT_FALSE(c->is_retired());

    auto successor = k.retire(r, *c);
    EXPECT_TRUE(c->is_retired());
    const std::size_t recorded = sink->ops.size();
    const OverlayPtr before = c->current_overlay();
    auto upsert = c->overlay_upsert(doc("c", "late"));
    auto removed = c->overlay_delete("a");
    auto batch = c->overlay_write_batch({doc("d", "late")}, {"b"});
    for (const Error* e : {upsert ? nullptr : &upsert.error(), removed ? nullptr : &removed.error(),
                           batch ? nullptr : &batch.error()}) {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->kind, ErrorKind::ServiceUnavailable);
      EXPECT_NE(e->message.find("was replaced or removed"), std::string::npos) << e->message;
    }
    EXPECT_EQ(c->current_overlay(), before);
    EXPECT_EQ(sink->ops.size(), recorded);
    if (successor) {
      // The replacement takes the writes, and its store receives them.
      EXPECT_FALSE(successor->is_retired());
      ASSERT_TRUE(successor->overlay_delete("a"));
      EXPECT_EQ(sink->ops.back(), "D:a");
      EXPECT_EQ(successor->num_documents(), 1u);
    }
  }
}

}  // namespace
}  // namespace halvex::collection
