// A by-filter write that the overlay refuses answers the refusal's own kind and message: a
// full store queue and a retired collection are 503s, an overlay over its limit a 429; nothing
// is written.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "collection/collection.hpp"
#include "collection/collection_registry.hpp"
#include "collection/overlay_sink.hpp"
#include "services/documents_by_filter.hpp"
#include "services/persist_jobs.hpp"
#include "unit/services/services_fixture.hpp"

namespace halvex::services {
namespace {

using test::json;

// A store queue that has no room for anything.
class FullSink final : public collection::OverlaySink {
 public:
  bool write(std::vector<std::shared_ptr<const schema::TypedDocument>>, std::vector<std::string>,
             std::shared_ptr<const schema::Schema>) override {
    // Returning false refuses the batch, which is how the two full-queue cases reach the 503 for a
    // store with no room.
    return false;
  }
  bool purge(std::vector<std::string>) override { return true; }
};

// Each case seeds a fresh collection, puts it into one refusing state, and runs a by-filter update
// or delete that must fail. The error must carry the case's kind and message, and the overlay must
// hold what it held before.
TEST(ByFilterWriteRefusals, AnswerTheRefusalsOwnKind) {
  enum class Setup { FullQueue, Retired, OverlayFull };
  struct Case {
    const char* what;
    Setup setup;
    bool update;
    ErrorKind kind;
    // Compared as a prefix, so the rest of the message may change without touching the table.
    const char* message_start;
  };
  const Case cases[] = {
      {"delete, full queue", Setup::FullQueue, false, ErrorKind::ServiceUnavailable,
       "Writes to collection `notes` are refused: the queue"},
      {"update, full queue", Setup::FullQueue, true, ErrorKind::ServiceUnavailable,
       "Writes to collection `notes` are refused: the queue"},
      {"delete, retired", Setup::Retired, false, ErrorKind::ServiceUnavailable,
       "Collection `notes` was replaced or removed"},
      {"update, retired", Setup::Retired, true, ErrorKind::ServiceUnavailable,
       "Collection `notes` was replaced or removed"},
      {"update, overlay full", Setup::OverlayFull, true, ErrorKind::TooManyRequests,
       "Overlay full. Retry after compaction."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // State and registry are rebuilt for each case, because an attached sink or a retired
    // collection would carry over into the next one.
    auto state = std::make_shared<CollectionsState>();
    state->registry = std::make_shared<collection::CollectionRegistry>(std::nullopt, 1000,
                                                                       collection::StorageHooks{});
    ASSERT_TRUE(state->registry->create_collection(test::notes_schema("notes", false)));
    auto c = state->registry->get("notes");
    // One document past kOverlayLimit puts the overlay over its limit before the update starts;
    // the other setups refuse at any size, so three notes do.
    const std::size_t held = k.setup == Setup::OverlayFull ? kOverlayLimit + 1 : 3;
    std::vector<schema::TypedDocument> docs;
    for (std::size_t i = 0; i < held; ++i) docs.push_back(test::note("n" + std::to_string(i)));
    ASSERT_TRUE(c->overlay_write_batch(std::move(docs), {}));
    // Attached only after the seed batch, so the notes above are already in the overlay when the
    // refusing sink arrives.
    if (k.setup == Setup::FullQueue) c->set_overlay_flush(std::make_shared<FullSink>());
    // As at shutdown: the store is taken while the collection is still registered.
    if (k.setup == Setup::Retired) c->take_overlay_flush();

    // The filter matches the seeded notes, whose title is "t", so there is real work to refuse.
    auto result = k.update
                      ? update_documents_by_filter(state, nullptr, c, "notes", "title:=t",
                                                   json(R"({"title":"u"})"))
                      : delete_documents_by_filter(state, nullptr, c, "notes", "title:=t", false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, k.kind) << result.error().message;
    EXPECT_TRUE(result.error().message.starts_with(k.message_start)) << result.error().message;
    // The count exposes a delete that went through. An update keeps the count, so the title of n0
    // is read below as well: it would be "u" had the update been applied.
    EXPECT_EQ(c->current_overlay()->doc_count(), held);  // nothing written
    const auto* n0 = c->current_overlay()->get("n0");
    ASSERT_NE(n0, nullptr);
    EXPECT_EQ(std::get<std::string>(n0->values[0].v), "t");
  }
}

}  // namespace
}  // namespace halvex::services
