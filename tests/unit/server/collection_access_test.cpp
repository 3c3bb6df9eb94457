// The route handlers' collection decision: names resolved through aliases, each checked as
// written and as resolved, and the scoped key's document filter.
#include "server/routes/collection_access.hpp"

#include <gtest/gtest.h>

#include "auth/auth_middleware.hpp"
#include "collection/alias_registry.hpp"
#include "common/record_reader.hpp"
#include "schema/schema_reader.hpp"
#include "schema/typed_document.hpp"

namespace halvex::server {
namespace {

// Gives the key the action "*", so its collection list is what tells the cases apart. The scoped
// tests below take the `key` member of the result as the parent key.
auth::ResolvedKey plain(std::vector<std::string> collections) {
  auth::PersistedKey k;
  k.value = "abcdefgh";
  k.value_prefix = "abcd";
  k.actions = {"*"};
  k.collections = std::move(collections);
  return auth::ResolvedKey::plain(std::move(k));
}

TEST(AuthorizeRequestCollections, AliasesAreCheckedAsWrittenAndResolved) {
  CollectionsState state;
  state.aliases = std::make_shared<collection::AliasRegistry>();
  state.aliases->insert("okalias", "books");
  state.aliases->insert("secretalias", "secret");
  struct Case {
    std::vector<std::string> key_collections;  // empty: bootstrap
    std::vector<std::string> names;
    std::vector<std::string> resolved;  // empty: refused
  };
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
    // Each case needs at least one name, because `front()` is read here and again for the target.
    // The first case is labelled "secretalias / 0".
    SCOPED_TRACE(c.names.front() + " / " + std::to_string(c.key_collections.size()));
    Request request;
    request.method = "GET";
    request.set_target("/collections/" + c.names.front() + "/documents/1");
    // The key reaches the check as a request extension. An empty list picks the bootstrap key, so
    // this table can't express a key that allows no collection.
    request.set_extension(c.key_collections.empty() ? auth::ResolvedKey::bootstrap()
                                                    : plain(c.key_collections));
    // The target holds just the first name, while the check gets the whole list. With key
    // {"books"} and names {"books", "secret"}, the target alone looks allowed and the refusal
    // comes from the second name.
    auto r = authorize_request_collections(state, request, c.names);
    if (c.resolved.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().status, 403);
    } else {
      ASSERT_TRUE(r);
      // The comparison covers order and length: one resolved name per requested name, in request
      // order. A name with no alias passes through as itself, so {"okalias", "secretalias", "x"}
      // gives {"books", "secret", "x"}.
      EXPECT_EQ(*r, c.resolved);
    }
  }
}

TEST(KeyDocumentFilter, ScopedFilterHidesOtherDocuments) {
  auto schema =
      schema::read_schema_text(R"({"name":"b","fields":[{"name":"author","type":"string"}]})");
  ASSERT_TRUE(schema) << schema.error().message;
  schema->prepare();
  auto ann = schema::TypedDocument::from_json(*common::parse_json(R"({"id":"1","author":"ann"})"),
                                              *schema, 0);
  auto bob = schema::TypedDocument::from_json(*common::parse_json(R"({"id":"2","author":"bob"})"),
                                              *schema, 1);
  ASSERT_TRUE(ann && bob);

  Request request;
  // The result has two layers: the outer one says whether the filter could be built, the inner one
  // is empty when nothing restricts the key. The `*` opens the outer layer, so this expects
  // success with an empty filter.
  EXPECT_FALSE(*key_document_filter(request, *schema));  // no key: no filter
  auth::ScopedKeyParams params;
  params.filter_by = "author:=ann";
  request.set_extension(auth::ResolvedKey::scoped_key(plain({"*"}).key, params));
  auto filter = key_document_filter(request, *schema);
  ASSERT_TRUE(filter && *filter);
  EXPECT_TRUE(key_may_see(*filter, *ann));
  EXPECT_FALSE(key_may_see(*filter, *bob));

  // A filter on a field the schema lacks must come back as an error in the outer layer. An empty
  // filter here would read as "no restriction" and show the key every document.
  params.filter_by = "nosuchfield:=1";
  request.set_extension(auth::ResolvedKey::scoped_key(plain({"*"}).key, params));
  auto broken = key_document_filter(request, *schema);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().status, 400);
}

}  // namespace
}  // namespace halvex::server
