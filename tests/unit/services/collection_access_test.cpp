// The route handlers' collection decision: names resolved through aliases, each checked as
// written and as resolved, and the scoped key's document filter.
#include "server/collection_access.hpp"

#include <gtest/gtest.h>

#include "auth/auth_middleware.hpp"
#include "collection/alias_registry.hpp"
#include "common/record_reader.hpp"
#include "schema/schema_reader.hpp"
#include "schema/typed_document.hpp"

namespace halvex::services {
namespace {

// A key allowed every action, so only its collection patterns, or the parameters a scoped key adds
// to it, decide the outcome of a test.
auth::ResolvedKey plain(std::vector<std::string> collections) {
  auth::PersistedKey k;
  k.value = "abcdefgh";
  k.value_prefix = "abcd";
  k.actions = {"*"};
  k.collections = std::move(collections);
  return auth::ResolvedKey::plain(std::move(k));
}

// A name passes when the key admits both the name as written and the collection it resolves to.
// The result lists the resolved names in request order.
TEST(AuthorizeKeyCollections, AliasesAreCheckedAsWrittenAndResolved) {
  CollectionsState state;
  state.aliases = std::make_shared<collection::AliasRegistry>();
  state.aliases->insert("okalias", "books");
  state.aliases->insert("secretalias", "secret");
  struct Case {
    std::vector<std::string> key_collections;  // empty: bootstrap
    std::vector<std::string> names;
    std::vector<std::string> resolved;  // empty: refused
  };
  // The pattern "books.*" admits "books_v1" and also plain "books", as the part after the prefix
  // may be empty. The name "x" is neither an alias nor a created collection and comes back
  // unchanged: authorization does not ask whether a collection exists.
  const Case cases[] = {
      {{}, {"secretalias", "books"}, {"secret", "books"}},
      {{"books"}, {"books"}, {"books"}},
      {{"books"}, {"okalias"}, {}},  // the alias's own name is not allowed
      {{"books", "okalias"}, {"okalias"}, {"books"}},
      {{"books", "secretalias"}, {"secretalias"}, {}},  // the target is not allowed
      {{"books.*"}, {"books_v1", "books"}, {"books_v1", "books"}},
      {{"*"}, {"okalias", "secretalias", "x"}, {"books", "secret", "x"}},
      {{"books"}, {"books", "secret"}, {}},  // one refused name refuses the request
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names.front() + " / " + std::to_string(c.key_collections.size()));
    // An empty list selects the bootstrap key here, so plain() is not called with an empty list.
    const auth::ResolvedKey key =
        c.key_collections.empty() ? auth::ResolvedKey::bootstrap() : plain(c.key_collections);
    auto r = authorize_key_collections(state, &key, c.names, "documents:get");
    // No case asks for zero names, so an empty expected list can only mean a refusal.
    if (c.resolved.empty()) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.resolved);
    }
  }
}

TEST(KeyDocumentFilter, ScopedFilterHidesOtherDocuments) {
  auto read =
      schema::read_schema_text(R"({"name":"b","fields":[{"name":"author","type":"string"}]})");
  ASSERT_TRUE(read) << read.error().message;
  // Prepared while the schema is still mutable; from the next statement on it is shared as const.
  read->prepare();
  const auto schema = std::make_shared<const schema::Schema>(std::move(*read));
  const CollectionsState state;
  auto ann = schema::TypedDocument::from_json(*common::parse_json(R"({"id":"1","author":"ann"})"),
                                              *schema, 0);
  auto bob = schema::TypedDocument::from_json(*common::parse_json(R"({"id":"2","author":"bob"})"),
                                              *schema, 1);
  ASSERT_TRUE(ann && bob);

  // No key, the bootstrap key and a plain key restrict nothing.
  const auth::ResolvedKey bootstrap = auth::ResolvedKey::bootstrap();
  const auth::ResolvedKey books = plain({"*"});
  for (const auth::ResolvedKey* key :
       {static_cast<const auth::ResolvedKey*>(nullptr), &bootstrap, &books}) {
    // The result has two levels: the outer one tells whether the filter could be built, the inner
    // one whether there is a filter at all. An unrestricted key gives success holding an empty
    // filter.
    auto none = key_document_filter(state, key, "b", schema);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_FALSE(key_filters_documents(key));
  }
  auth::ScopedKeyParams params;
  params.filter_by = "author:=ann";
  const auto scoped = auth::ResolvedKey::scoped_key(plain({"*"}).key, params);
  EXPECT_TRUE(key_filters_documents(&scoped));
  auto filter = key_document_filter(state, &scoped, "b", schema);
  ASSERT_TRUE(filter && *filter);
  EXPECT_TRUE(key_may_see(*filter, *ann));
  EXPECT_FALSE(key_may_see(*filter, *bob));
  // An empty filter lets every document through, which is what makes it the right answer for
  // unrestricted keys.
  EXPECT_TRUE(key_may_see(KeyDocumentFilter(), *bob));

  // A key that only limits hits filters no document.
  auth::ScopedKeyParams limited;
  limited.limit_hits = 3;
  const auto capped = auth::ResolvedKey::scoped_key(plain({"*"}).key, limited);
  EXPECT_FALSE(key_filters_documents(&capped));

  // The schema has no such field, so the filter cannot be built. That has to surface as an error:
  // an empty filter in its place would show the key every document.
  params.filter_by = "nosuchfield:=1";
  const auto broken_key = auth::ResolvedKey::scoped_key(plain({"*"}).key, params);
  auto broken = key_document_filter(state, &broken_key, "b", schema);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, ErrorKind::BadRequest);
}

// A write is refused when a collection joined by the key's filter resolves to the collection being
// written. Both refuse_joined_write and key_write_filter must answer so, while reading through the
// same key still works.
TEST(KeyWriteFilter, AKeyWritesNoCollectionItsFilterJoins) {
  // The field boss_id refers to emp itself, so a filter on emp can join the very collection it
  // guards.
  auto read =
      schema::read_schema_text(R"({"name":"emp","fields":[{"name":"tenant","type":"string"},)"
                               R"({"name":"boss_id","type":"string","reference":"emp.id"}]})");
  ASSERT_TRUE(read) << read.error().message;
  read->prepare();
  const auto schema = std::make_shared<const schema::Schema>(std::move(*read));
  CollectionsState state;
  state.aliases = std::make_shared<collection::AliasRegistry>();
  state.aliases->insert("people", "emp");
  state.aliases->insert("customers", "cust");
  struct Case {
    std::string filter_by;
    std::string written;  // the resolved collection
    std::string joined;   // the JOIN the refusal names; empty: not refused
  };
  // With "$people(tenant:=A)" writing emp, people resolves to emp, equals the written name and is
  // refused; "$customers(tenant:=A)" resolves to cust, so writing emp passes. Joins are found on
  // either side of && and ||, and the search goes on past a join that does not match, as in
  // "$cust(tenant:=A) && $emp(tenant:=B)".
  const Case cases[] = {
      {"$emp(tenant:=A)", "emp", "emp"},
      {"$people(tenant:=A)", "emp", "people"},
      {"tenant:=A || $people(tenant:=A)", "emp", "people"},
      {"tenant:=A && $emp(tenant:=A)", "emp", "emp"},
      {"$cust(tenant:=A) && $emp(tenant:=B)", "emp", "emp"},
      {"$customers(tenant:=A)", "cust", "customers"},
      {"$cust(tenant:=A)", "emp", ""},
      {"$customers(tenant:=A)", "emp", ""},
      {"tenant:=A", "emp", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter_by + " writing " + c.written);
    auth::ScopedKeyParams params;
    params.filter_by = c.filter_by;
    const auto key = auth::ResolvedKey::scoped_key(plain({"*"}).key, params);
    auto refused = refuse_joined_write(state, &key, c.written, *schema);
    // For the allowed cases only refuse_joined_write is asked; key_write_filter is checked below
    // for the refused ones.
    if (c.joined.empty()) {
      EXPECT_TRUE(refused);
      continue;
    }
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Forbidden);
    // The message names the join as the filter spells it, so the alias people appears there and
    // not its target emp.
    EXPECT_EQ(refused.error().message, "API key's filter joins collection `" + c.joined +
                                           "`: it may not write that collection.");
    // The write filter must give the same refusal, so a caller that goes straight to it cannot get
    // a filter for a joined collection.
    auto filter = key_write_filter(state, &key, c.written, schema);
    ASSERT_FALSE(filter);
    EXPECT_EQ(filter.error().message, refused.error().message);
    // Reads keep the key's filter.
    EXPECT_TRUE(key_document_filter(state, &key, c.written, schema));
  }
  // No key and a plain key write anywhere; a filter that does not parse is left to the filter's
  // own answer.
  const auth::ResolvedKey all = plain({"*"});
  EXPECT_TRUE(refuse_joined_write(state, nullptr, "emp", *schema));
  EXPECT_TRUE(refuse_joined_write(state, &all, "emp", *schema));
  auth::ScopedKeyParams broken;
  // The second half joins emp and would be refused on its own, but the unknown field keeps the
  // whole filter from parsing. So refuse_joined_write lets it pass, and key_write_filter stops the
  // write with BadRequest instead of Forbidden.
  broken.filter_by = "nosuchfield:=1 || $emp(tenant:=A)";
  const auto broken_key = auth::ResolvedKey::scoped_key(plain({"*"}).key, broken);
  EXPECT_TRUE(refuse_joined_write(state, &broken_key, "emp", *schema));
  auto filter = key_write_filter(state, &broken_key, "emp", schema);
  ASSERT_FALSE(filter);
  EXPECT_EQ(filter.error().kind, ErrorKind::BadRequest);
}

}  // namespace
}  // namespace halvex::services
