// Single-document writes on a realtime and a batch collection: the write modes, the scoped
// key's filter on writes, reads, updates and deletes, and an update that keeps the path's id.
#include "services/documents.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "auth/auth_middleware.hpp"
#include "collection/collection_registry.hpp"
#include "common/record_reader.hpp"
#include "unit/services/services_fixture.hpp"

namespace halvex::services {
namespace {

using test::books_schema;
using test::json;
using test::kInPlace;
using test::scoped_to;

// Writes, patches and deletes single documents and checks the outcome together with what is stored
// afterwards. make_state gives an empty collection, and title_of reads a title back without a key,
// so it sees documents that a scoped key cannot. The first test seeds a fresh collection for each
// write-mode case. The second keeps one collection per index mode: its refusals run first and must
// leave the data as it was, because the accepted update and delete after them rely on document 1
// still being ann's.
std::shared_ptr<CollectionsState> make_state(schema::IndexMode mode) {
  auto state = std::make_shared<CollectionsState>();
  state->registry = std::make_shared<collection::CollectionRegistry>(std::nullopt, 1000,
                                                                     collection::StorageHooks{});
  EXPECT_TRUE(state->registry->create_collection(books_schema(mode)));
  return state;
}

std::string title_of(const std::shared_ptr<CollectionsState>& state, const char* id) {
  auto c = state->registry->get("books");
  auto doc = visible_document(*state, *c, nullptr, id);
  // The outer test covers a failed lookup and the inner one an absent document; both read as
  // "<missing>".
  if (!doc || !*doc) return "<missing>";
  return std::string((*doc)->to_json(*c->schema()).at("title").as_string());
}

TEST(WriteDocument, WriteModesOnStoredAndNewIds) {
  // The rows rely on the shared schema needing a title but no author: a body with id and title
  // alone is stored, while {"id":"2"} is refused as a bad request.
  struct Case {
    ImportAction action;
    const char* body;
    // With nullopt the write must succeed, and only then is created compared; on a refused row
    // created is ignored.
    std::optional<ErrorKind> refused;
    // True where the write adds a new id. Upsert and Emplace report false for "1", which is
    // stored, and true for "2".
    bool created;
    const char* title_after;  // of the document the body names
  };
  // Document "1" is stored with title "stored" and author "ann".
  const Case cases[] = {
      {ImportAction::Create, R"({"id":"1","title":"x"})", ErrorKind::Conflict, false, "stored"},
      {ImportAction::Create, R"({"id":"2","title":"new"})", std::nullopt, true, "new"},
      {ImportAction::Upsert, R"({"id":"1","title":"up"})", std::nullopt, false, "up"},
      {ImportAction::Upsert, R"({"id":"2","title":"up"})", std::nullopt, true, "up"},
      {ImportAction::Update, R"({"id":"2","title":"x"})", ErrorKind::NotFound, false, "<missing>"},
      {ImportAction::Update, R"({"id":"1","title":"merged"})", std::nullopt, false, "merged"},
      {ImportAction::Emplace, R"({"id":"1","title":"merged"})", std::nullopt, false, "merged"},
      {ImportAction::Emplace, R"({"id":"2","title":"new"})", std::nullopt, true, "new"},
      {ImportAction::Upsert, R"({"title":"no id"})", ErrorKind::BadRequest, false, "stored"},
      {ImportAction::Upsert, R"({"id":"2"})", ErrorKind::BadRequest, false, "<missing>"},
  };
  for (auto mode : {schema::IndexMode::Realtime, schema::IndexMode::Batch}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.body) + (mode == schema::IndexMode::Batch ? " batch" : ""));
      // Each case starts with document "1" alone, so "2" is a new id whatever the previous rows
      // wrote.
      auto state = make_state(mode);
      ASSERT_TRUE(write_document(state, nullptr, kInPlace, state->registry->get("books"), "books",
                                 json(R"({"id":"1","title":"stored","author":"ann"})"),
                                 ImportAction::Create));
      auto written = write_document(state, nullptr, kInPlace, state->registry->get("books"),
                                    "books", json(c.body), c.action, "Invalid document: ");
      if (c.refused) {
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().kind, *c.refused) << written.error().message;
      } else {
        ASSERT_TRUE(written) << written.error().message;
        EXPECT_EQ(written->created, c.created);
      }
      // The body is parsed again into a named value because id points into it, and the string
      // passed to title_of has to stay alive for the call.
      const boost::json::value body = json(c.body);
      const auto* id = body.as_object().if_contains("id");
      // A body without an id falls back to "1", so that row checks that the refused write left the
      // stored document as it was.
      EXPECT_EQ(title_of(state, id ? id->as_string().c_str() : "1"), c.title_after);
    }
  }
  // A merge keeps the stored fields the body leaves out.
  auto state = make_state(schema::IndexMode::Realtime);
  auto c = state->registry->get("books");
  ASSERT_TRUE(write_document(state, nullptr, kInPlace, c, "books",
                             json(R"({"id":"1","title":"stored","author":"ann"})"),
                             ImportAction::Create));
  auto merged = write_document(state, nullptr, kInPlace, c, "books",
                               json(R"({"id":"1","title":"t"})"), ImportAction::Update);
  ASSERT_TRUE(merged);
  // The patch sent id and title only, so "ann" can come only from the stored document: the result
  // carries the merged document, not the body.
  EXPECT_EQ(merged->document.at("author").as_string(), "ann");
  auto missing = write_document(state, nullptr, kInPlace, c, "books", json(R"({"title":"t"})"),
                                ImportAction::Upsert, "Invalid document: ");
  ASSERT_FALSE(missing);
  // The caller's prefix is put in front of the reason, and the whole text is compared here.
  EXPECT_EQ(missing.error().message, "Invalid document: Missing or invalid 'id' field");
}

TEST(WriteDocument, ScopedKeyTouchesOnlyDocumentsInsideItsFilter) {
  for (auto mode : {schema::IndexMode::Realtime, schema::IndexMode::Batch}) {
    SCOPED_TRACE(mode == schema::IndexMode::Batch ? "batch" : "realtime");
    auto state = make_state(mode);
    auto c = state->registry->get("books");
    ASSERT_TRUE(write_document(state, nullptr, kInPlace, c, "books",
                               json(R"({"id":"1","title":"ann's","author":"ann"})"),
                               ImportAction::Create));
    ASSERT_TRUE(write_document(state, nullptr, kInPlace, c, "books",
                               json(R"({"id":"2","title":"bob's","author":"bob"})"),
                               ImportAction::Create));
    // The handle is fetched again after seeding, so the reads made directly through c below use
    // the collection as the registry now gives it.
    c = state->registry->get("books");
    const auto key = scoped_to("author:=ann");

    // Bob's document is as absent to the key, and it may not replace or remove it.
    auto hidden = visible_document(*state, *c, &key, "2");
    // Being hidden is not an error: the lookup succeeds and holds no document, just as for an id
    // that is not stored.
    ASSERT_TRUE(hidden);
    EXPECT_FALSE(*hidden);
    auto seen = visible_document(*state, *c, &key, "1");
    ASSERT_TRUE(seen && *seen);
    auto replaced =
        write_document(state, &key, kInPlace, c, "books",
                       json(R"({"id":"2","title":"x","author":"ann"})"), ImportAction::Upsert);
    // The new body has author ann and would fit the filter. The refusal comes from the stored
    // document 2, which is bob's.
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().kind, ErrorKind::Forbidden);
    auto patched = update_document(state, &key, c, "books", "2", json(R"({"title":"x"})"));
    ASSERT_FALSE(patched);
    // The patch gets the answer for a missing document, while the upsert above is told that it is
    // forbidden.
    EXPECT_EQ(patched.error().message, "Document `2` not found.");
    auto deleted = delete_document_by_id(state, &key, c, "books", "2");
    // A delete of a hidden document succeeds and returns false, meaning that nothing was removed;
    // the keyless read below confirms it.
    ASSERT_TRUE(deleted);
    EXPECT_FALSE(*deleted);
    EXPECT_EQ(title_of(state, "2"), "bob's");

    // A write whose stored result lies outside the filter is refused, whatever the mode; an
    // update of a document outside it finds nothing.
    struct Refusal {
      const char* body;
      ImportAction action;
      ErrorKind kind;
    };
    // The second row names no author, so its result does not match author:=ann. The Update and
    // Emplace rows on "1" send only an author, which merged into the stored document would make it
    // bob's. The last row would bring document 2 into the filter, but an update is judged by the
    // stored document first, hence NotFound.
    const Refusal refusals[] = {
        {R"({"id":"3","title":"x","author":"bob"})", ImportAction::Create, ErrorKind::Forbidden},
        {R"({"id":"3","title":"x"})", ImportAction::Upsert, ErrorKind::Forbidden},
        {R"({"id":"1","title":"x","author":"bob"})", ImportAction::Upsert, ErrorKind::Forbidden},
        {R"({"id":"1","author":"bob"})", ImportAction::Update, ErrorKind::Forbidden},
        {R"({"id":"1","author":"bob"})", ImportAction::Emplace, ErrorKind::Forbidden},
        {R"({"id":"2","author":"ann"})", ImportAction::Update, ErrorKind::NotFound},
    };
    for (const Refusal& r : refusals) {
      SCOPED_TRACE(r.body);
      auto refused = write_document(state, &key, kInPlace, c, "books", json(r.body), r.action);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().kind, r.kind) << refused.error().message;
    }
    // update_document takes the id as an argument instead of from the body, and refuses the same
    // move out of the filter.
    auto moved = update_document(state, &key, c, "books", "1", json(R"({"author":"bob"})"));
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().kind, ErrorKind::Forbidden);
    // Still the seeded title, so none of the refused writes to document 1 left a trace; the next
    // line shows that none of them created 3.
    EXPECT_EQ(title_of(state, "1"), "ann's");
    EXPECT_EQ(title_of(state, "3"), "<missing>");

    // Inside the filter it works as without a key; an update keeps the path's id.
    auto updated = update_document(state, &key, c, "books", "1", json(R"({"id":"9","title":"t"})"));
    ASSERT_TRUE(updated) << updated.error().message;
    // The path's "1" wins over the "9" in the body, and no document 9 appears.
    EXPECT_EQ(updated->at("id").as_string(), "1");
    EXPECT_EQ(title_of(state, "1"), "t");
    EXPECT_EQ(title_of(state, "9"), "<missing>");
    deleted = delete_document_by_id(state, &key, c, "books", "1");
    ASSERT_TRUE(deleted);
    EXPECT_TRUE(*deleted);
    EXPECT_EQ(title_of(state, "1"), "<missing>");

    // A key filter that does not parse for the collection refuses the write.
    const auto broken = scoped_to("nosuchfield:=1");
    auto refused = write_document(state, &broken, kInPlace, c, "books",
                                  json(R"({"id":"3","title":"x"})"), ImportAction::Upsert);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::BadRequest);
  }
}

}  // namespace
}  // namespace halvex::services
