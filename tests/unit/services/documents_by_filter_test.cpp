// The by-filter delete and update on a realtime and a batch collection: a scoped key's filter
// narrows both, truncation still honours it, a match that does not type writes nothing, and
// the request's refusals.
#include "services/documents_by_filter.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "auth/auth_middleware.hpp"
#include "collection/collection_registry.hpp"
#include "common/record_reader.hpp"
#include "unit/services/services_fixture.hpp"
#include "services/documents.hpp"

namespace halvex::services {
namespace {

using test::json;
using test::kInPlace;
using test::scoped_to;

// Runs filter-driven deletes and updates against a collection of three books and compares the
// returned count or error, then the titles left under ids 1 to 3. make_state builds the collection
// from books_schema and seeds it without a key, and titles reads it back without a key, so books
// outside a scoped key's filter still show. Each delete case and each refusal starts from a fresh
// state. The update test carries one state per index mode through its steps, so their order
// matters.
schema::Schema books_schema(schema::IndexMode mode) {
  schema::Schema s;
  s.name = "books";
  schema::FieldDef title;
  title.name = "title";
  title.type = schema::FieldType::String;
  schema::FieldDef author;
  author.name = "author";
  author.type = schema::FieldType::String;
  schema::FieldDef year;
  year.name = "year";
  year.type = schema::FieldType::Int32;
  // The seeds leave year out, which typing accepts because it is optional. The update test later
  // sends it a string to provoke a typing failure.
  year.optional = true;
  s.fields = {title, author, year};
  s.index_mode = mode;
  return s;
}

// Books 1 and 3 by ann, 2 by bob.
std::shared_ptr<CollectionsState> make_state(schema::IndexMode mode) {
  auto state = std::make_shared<CollectionsState>();
  state->registry = std::make_shared<collection::CollectionRegistry>(std::nullopt, 1000,
                                                                     collection::StorageHooks{});
  // EXPECT is used because ASSERT returns without a value, which a function returning a state
  // cannot do. A failed set-up is recorded and the run goes on.
  EXPECT_TRUE(state->registry->create_collection(books_schema(mode)));
  for (const char* doc :
       {R"({"id":"1","title":"a","author":"ann"})", R"({"id":"2","title":"b","author":"bob"})",
        R"({"id":"3","title":"c","author":"ann"})"}) {
    EXPECT_TRUE(write_document(state, nullptr, kInPlace, state->registry->get("books"), "books",
                               json(doc), ImportAction::Create));
  }
  return state;
}

// "id:title" of each live document in id order, "-" for a missing one.
std::string titles(const std::shared_ptr<CollectionsState>& state) {
  auto c = state->registry->get("books");
  std::string out;
  for (const char* id : {"1", "2", "3"}) {
    auto doc = visible_document(*state, *c, nullptr, id);
    // A failed lookup and an absent document both give "-". Titles are one letter long, so a
    // position in the string stands for an id: "-b-" means that 1 and 3 are gone and 2 is left.
    out += doc && *doc ? std::string((*doc)->to_json(*c->schema()).at("title").as_string()) : "-";
  }
  return out;
}

const char* mode_name(schema::IndexMode mode) {
  return mode == schema::IndexMode::Batch ? "batch" : "realtime";
}

TEST(DocumentsByFilter, DeleteSelectsWithinTheKeysFilter) {
  struct Case {
    const char* filter_by;
    bool truncate;
    bool scoped;  // with a key filtered to ann's books
    std::uint64_t deleted;
    const char* after;
  };
  // With the key, [ann,bob] matches three books but the key admits 1 and 3, so two go and "-b-" is
  // left. The blank filter is accepted here because truncate is set; Refusals shows it turned down
  // without. A filter that matches nothing succeeds with a count of 0.
  const Case cases[] = {
      {"author:=bob", false, false, 1, "a-c"},
      {"author:=[ann,bob]", false, true, 2, "-b-"},
      {"author:=bob", false, true, 0, "abc"},
      {"  ", true, false, 3, "---"},
      // Truncation ignores the request's filter but keeps the key's.
      {"author:=bob", true, true, 2, "-b-"},
      {"title:=zzz", false, false, 0, "abc"},
  };
  const auto key = scoped_to("author:=ann");
  for (auto mode : {schema::IndexMode::Realtime, schema::IndexMode::Batch}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.filter_by) + (c.truncate ? " truncate " : " ") + mode_name(mode));
      // Deletes change the collection, so each case needs its own seeded state for its count to
      // hold.
      auto state = make_state(mode);
      auto deleted = delete_documents_by_filter(state, c.scoped ? &key : nullptr,
                                                state->registry->get("books"), "books", c.filter_by,
                                                c.truncate);
      ASSERT_TRUE(deleted) << deleted.error().message;
      EXPECT_EQ(*deleted, c.deleted);
      EXPECT_EQ(titles(state), c.after);
    }
  }
}

TEST(DocumentsByFilter, UpdateSelectsWithinTheKeysFilterAndWritesAllOrNothing) {
  const auto key = scoped_to("author:=ann");
  for (auto mode : {schema::IndexMode::Realtime, schema::IndexMode::Batch}) {
    SCOPED_TRACE(mode_name(mode));
    // The steps below share this state. The first one titles books 1 and 3 "x", and the later
    // "title:=x" filters depend on that.
    auto state = make_state(mode);
    // The key's filter narrows the match; the patch's id is not written.
    auto updated =
        update_documents_by_filter(state, &key, state->registry->get("books"), "books",
                                   " author:=[ann,bob] ", json(R"({"id":"9","title":"x"})"));
    ASSERT_TRUE(updated) << updated.error().message;
    // The filter, with spaces around it, matches three books and the key leaves 1 and 3. Reading
    // "xbx" next also shows that both stayed under their own ids although the patch names id 9.
    EXPECT_EQ(*updated, 2u);
    EXPECT_EQ(titles(state), "xbx");

    // A patch one match cannot take is refused before anything is written.
    auto refused = update_documents_by_filter(state, nullptr, state->registry->get("books"),
                                              "books", "title:=x", json(R"({"year":"old"})"));
    // "old" cannot be typed as the Int32 year, so the patch fails for the books that "title:=x"
    // selects.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::BadRequest);
    EXPECT_EQ(titles(state), "xbx");

    // A scoped key's patch that would move one match out of its filter writes nothing.
    auto moved = update_documents_by_filter(state, &key, state->registry->get("books"), "books",
                                            "title:=x", json(R"({"title":"y","author":"bob"})"));
    // The patch changes the title along with the author, so a partly applied write would show as
    // "y" in the string below.
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().kind, ErrorKind::Forbidden);
    EXPECT_EQ(titles(state), "xbx");

    // Matching no document is a success with a count of 0, not an error.
    updated = update_documents_by_filter(state, nullptr, state->registry->get("books"), "books",
                                         "author:=nobody", json(R"({"title":"y"})"));
    ASSERT_TRUE(updated);
    EXPECT_EQ(*updated, 0u);
  }
}

TEST(DocumentsByFilter, Refusals) {
  struct Case {
    const char* what;
    bool update;
    const char* filter_by;
    const char* key_filter;  // nullptr: no key
    const char* body;
    const char* message;  // empty: only the kind is checked
  };
  // The two "no filter" rows expect different texts, since truncate is offered for deletes and not
  // for updates. "()" is refused too instead of selecting the whole collection, and a key filter
  // on an unknown field fails the request even when the request's own filter is valid.
  const Case cases[] = {
      {"no filter", false, " ", nullptr, "",
       "Parameter `filter_by` is required (pass `truncate=true` to delete all documents)."},
      {"no filter", true, "", nullptr, "{}", "Parameter `filter_by` is required."},
      {"unknown field", false, "nosuch:=1", nullptr, "", ""},
      {"filter of nothing", false, "()", nullptr, "", ""},
      {"key filter of an unknown field", false, "author:=bob", "nosuch:=1", "", ""},
      {"patch not an object", true, "author:=bob", nullptr, "[1]", "Expected JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto state = make_state(schema::IndexMode::Realtime);
    // The optional owns the key that k points to, so it has to outlive the call below.
    std::optional<auth::ResolvedKey> key;
    if (c.key_filter) key = scoped_to(c.key_filter);
    const auth::ResolvedKey* k = key ? &*key : nullptr;
    // The conditional evaluates one branch, so the empty bodies of the delete rows are not parsed
    // as JSON.
    auto result = c.update ? update_documents_by_filter(state, k, state->registry->get("books"),
                                                        "books", c.filter_by, json(c.body))
                           : delete_documents_by_filter(state, k, state->registry->get("books"),
                                                        "books", c.filter_by, false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::BadRequest) << result.error().message;
    if (*c.message) {
      EXPECT_EQ(result.error().message, c.message);
    }
    EXPECT_EQ(titles(state), "abc");
  }
}

}  // namespace
}  // namespace halvex::services
