// The collection-access decision and the limits on keys created by keys.
#include "auth/collection_access.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvex::auth {
namespace {

// Builds keys in memory, with no registry or file, and checks two decisions on them: whether a key
// may use an action on a group of collections, and whether it may create a key with given rights.
// Both decisions return nothing when they allow and a denial with a status when they refuse.
// plain() makes a stored key, and scoped() puts extra parameters on top of one. The creation table
// also drives key_within_rights, so both functions must agree on each row.
ResolvedKey plain(std::vector<std::string> actions, std::vector<std::string> collections,
                  std::optional<std::uint64_t> expires_at = std::nullopt) {
  PersistedKey k;
  // The id and value are the same for each key built here, so differing results can come only from
  // rights, expiry or scoped parameters.
  k.id = 1;
  k.value = "abcdefgh";
  k.value_prefix = "abcd";
  k.actions = std::move(actions);
  k.collections = std::move(collections);
  k.expires_at = expires_at;
  return ResolvedKey::plain(std::move(k));
}

// The parent key comes from plain() without an expiry, so any narrowing beyond the two lists is
// due to params.
ResolvedKey scoped(std::vector<std::string> actions, std::vector<std::string> collections,
                   ScopedKeyParams params) {
  return ResolvedKey::scoped_key(plain(std::move(actions), std::move(collections)).key,
                                 std::move(params));
}

// A null key and the bootstrap key pass without a check of names. Other keys need the action and,
// in addition, permission for each collection in the list.
TEST(AuthorizeCollections, Table) {
  // The table stores pointers to these keys, so they are named locals that live as long as the
  // rows do.
  const ResolvedKey bootstrap = ResolvedKey::bootstrap();
  const ResolvedKey books_all = plain({"*"}, {"books"});
  const ResolvedKey search_books = plain({"documents:search"}, {"books"});
  const ResolvedKey pattern = plain({"*"}, {"shop_.*"});
  const ResolvedKey any = plain({"documents:search"}, {"*"});
  const ResolvedKey scoped_books = scoped({"*"}, {"books"}, {.filter_by = "author:=ann"});
  // With no collections to check, the action check still applies: this key is refused even for an
  // empty list, where books_all is allowed.
  const ResolvedKey none = plain({}, {});
  struct Case {
    const ResolvedKey* key;
    const char* action;
    std::vector<std::string> collections;
    int status;  // 0: allowed
  };
  // For the pattern "shop_.*", "shop_" passes because ".*" may match nothing, "shopx" lacks the
  // underscore, and "my_shop_eu" does not begin with "shop_". A scoped key's filter leaves this
  // decision alone; the collections of its parent key still decide.
  const Case cases[] = {
      {nullptr, "*", {"secret"}, 0},
      {&bootstrap, "*", {"secret", "books"}, 0},
      {&books_all, "*", {"books"}, 0},
      {&books_all, "*", {"secret"}, 403},
      {&books_all, "documents:search", {"books", "secret"}, 403},  // every name counts
      {&books_all, "documents:search", {}, 0},
      // An alias is checked as named and as resolved: either refused refuses.
      {&books_all, "*", {"okalias", "books"}, 403},
      {&books_all, "*", {"books", "secret"}, 403},
      {&search_books, "documents:search", {"books"}, 0},
      {&search_books, "documents:import", {"books"}, 403},
      {&search_books, "*", {"books"}, 403},
      {&pattern, "*", {"shop_", "shop_eu"}, 0},
      {&pattern, "*", {"shopx"}, 403},
      {&pattern, "*", {"my_shop_eu"}, 403},
      {&any, "documents:search", {"whatever", "else"}, 0},
      {&any, "collections:get", {"whatever"}, 403},
      {&scoped_books, "documents:search", {"books"}, 0},
      {&scoped_books, "documents:search", {"secret"}, 403},
      {&none, "documents:search", {}, 403},
  };
  for (const Case& c : cases) {
    std::string names;
    for (const auto& n : c.collections) names += n + ",";
    // The label must cope with a null key and with a key that has no collections, as both occur in
    // the table.
    SCOPED_TRACE(
        std::string(c.action) + " [" + names + "] key " +
        (c.key ? c.key->key.collections.empty() ? "-" : c.key->key.collections[0] : "null"));
    auto d = authorize_collections(c.key, c.action, c.collections);
    // Turning an empty result into 0 lets one comparison cover both allowed and refused rows.
    EXPECT_EQ(d ? d->status : 0, c.status);
  }
  auto d = authorize_collections(&books_all, "*", {"books", "secret"});
  // Stops the test here if access was allowed, since the next line dereferences the denial.
  ASSERT_TRUE(d);
  EXPECT_EQ(d->message, "API key is not allowed to access this collection.");
}

// A new key may not exceed its creator in any respect: each action, each collection entry and the
// expiry must be covered, and one excess refuses the whole request.
TEST(AuthorizeKeyCreation, WithinTheCreatorsRights) {
  const ResolvedKey bootstrap = ResolvedKey::bootstrap();
  const ResolvedKey books_all = plain({"*"}, {"books"});
  // This creator may pass on "shop_.*" unchanged or name "shop_eu", but not "shop_eu.*", although
  // that is narrower. As plain text "shop_eu.*" would match the creator's pattern, so a requested
  // pattern must be judged differently from a name.
  const ResolvedKey keys_and_search = plain({"keys:create", "documents:search"}, {"shop_.*"});
  const ResolvedKey star = plain({"*"}, {"*"});
  // With an expiry of 1000, new keys may end at 1000 or 999. 1001 is refused, and so is no expiry,
  // because such a key would outlive its creator.
  const ResolvedKey expiring = plain({"*"}, {"*"}, 1000);
  // Being scoped is no obstacle in itself. A filter, a hit limit or an included or excluded field
  // list is, because the request has only actions, collections and expiry to compare, and the new
  // key would escape the restriction.
  const ResolvedKey scoped_plain = scoped({"*"}, {"*"}, {});
  const ResolvedKey scoped_filter = scoped({"*"}, {"*"}, {.filter_by = "a:=1"});
  const ResolvedKey scoped_limit = scoped({"*"}, {"*"}, {.limit_hits = 5});
  const ResolvedKey scoped_include = scoped({"*"}, {"*"}, {.include_fields = "title"});
  const ResolvedKey scoped_exclude = scoped({"*"}, {"*"}, {.exclude_fields = "secret"});
  struct Case {
    const ResolvedKey* key;
    std::vector<std::string> actions;
    std::vector<std::string> collections;
    std::optional<std::uint64_t> expires_at;
    bool allowed;
  };
  const Case cases[] = {
      {&bootstrap, {"*"}, {"*"}, std::nullopt, true},
      {&books_all, {"*"}, {"books"}, std::nullopt, true},
      {&books_all, {"documents:search"}, {"books"}, std::nullopt, true},
      {&books_all, {"*"}, {"*"}, std::nullopt, false},
      {&books_all, {"*"}, {"secret"}, std::nullopt, false},
      {&books_all, {"*"}, {"b.*"}, std::nullopt, false},
      {&keys_and_search, {"documents:search"}, {"shop_eu"}, std::nullopt, true},
      {&keys_and_search, {"documents:search"}, {"shop_.*"}, std::nullopt, true},
      {&keys_and_search, {"documents:search"}, {"shop_eu.*"}, std::nullopt, false},
      {&keys_and_search, {"*"}, {"shop_eu"}, std::nullopt, false},
      {&keys_and_search, {"collections:delete"}, {"shop_eu"}, std::nullopt, false},
      {&keys_and_search, {"documents:search"}, {"other"}, std::nullopt, false},
      {&star, {"*"}, {"x.*", "*"}, std::nullopt, true},
      {&expiring, {"*"}, {"*"}, 1000, true},
      {&expiring, {"*"}, {"*"}, 999, true},
      {&expiring, {"*"}, {"*"}, 1001, false},
      {&expiring, {"*"}, {"*"}, std::nullopt, false},
      {&scoped_plain, {"*"}, {"*"}, std::nullopt, true},
      {&scoped_filter, {"documents:search"}, {"books"}, std::nullopt, false},
      {&scoped_limit, {"documents:search"}, {"books"}, std::nullopt, false},
      {&scoped_include, {"documents:search"}, {"books"}, std::nullopt, false},
      {&scoped_exclude, {"*"}, {"*"}, std::nullopt, false},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(row++);
    CreateKeyRequest req;
    req.actions = c.actions;
    req.collections = c.collections;
    req.expires_at = c.expires_at;
    auto d = authorize_key_creation(c.key, req);
    EXPECT_EQ(!d.has_value(), c.allowed);
    if (d) EXPECT_EQ(d->status, 403);
    // The keys a key may list, read and delete are those it could have created.
    PersistedKey other;
    // Only the rights are filled in; the id and value keep their defaults, as the comparison must
    // not depend on them.
    other.actions = c.actions;
    other.collections = c.collections;
    other.expires_at = c.expires_at;
    EXPECT_EQ(key_within_rights(c.key, other), c.allowed);
  }
}

}  // namespace
}  // namespace halvex::auth
