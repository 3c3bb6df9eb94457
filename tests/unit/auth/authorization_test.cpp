// Route actions, action and collection allow checks, expiry.
#include "auth/authorization.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/clock.hpp"

namespace halvex::auth {
namespace {

// Checks the decisions behind a request: which action and collection a method and path stand for,
// whether a key's lists cover them, and whether an expiry time has passed. The action string that
// route_to_action returns is the kind of value key_allows_action looks for in a key's list. The
// two larger tests walk a table and trace the current row, so a failure names its case. The expiry
// test replaces the clock, which makes its result independent of real time.
TEST(RouteToAction, Table) {
  struct Case {
    const char* method;
    const char* path;
    // "*" is the answer for a route without an action of its own. Only a key that holds "*" itself
    // passes it, as the StarOrExactMatch test shows.
    const char* action;
    const char* collection;  // nullptr: none
  };
  // The method matters as much as the path: PATCH on /collections/books/documents gives
  // "documents:update", while POST on the same path gives "*". Falling back to "*" does not lose
  // the collection: POST /collections/books/suspend still reports "books", so a collection check
  // can follow.
  const Case cases[] = {
      {"POST", "/keys", "keys:create", nullptr},
      {"GET", "/keys", "keys:list", nullptr},
      {"DELETE", "/keys", "*", nullptr},
      {"GET", "/aliases", "aliases:list", nullptr},
      {"GET", "/presets", "presets:list", nullptr},
      {"GET", "/stopwords", "stopwords:list", nullptr},
      {"POST", "/collections", "collections:create", nullptr},
      {"GET", "/collections", "collections:list", nullptr},
      {"POST", "/multi_search", "documents:search", nullptr},
      {"GET", "/multi_search", "documents:search", nullptr},
      {"GET", "/synonym_sets", "synonym_sets:list", nullptr},
      {"GET", "/keys/7", "keys:get", nullptr},
      {"DELETE", "/keys/7", "keys:delete", nullptr},
      {"PUT", "/keys/7", "*", nullptr},
      {"PUT", "/aliases/a", "aliases:create", nullptr},
      {"GET", "/aliases/a", "aliases:get", nullptr},
      {"DELETE", "/aliases/a", "aliases:delete", nullptr},
      {"PUT", "/presets/p", "presets:create", nullptr},
      {"GET", "/presets/p", "presets:get", nullptr},
      {"DELETE", "/presets/p", "presets:delete", nullptr},
      {"GET", "/stemming/dictionaries", "stemming:list", nullptr},
      {"PUT", "/stopwords/s", "stopwords:create", nullptr},
      {"GET", "/stopwords/s", "stopwords:get", nullptr},
      {"DELETE", "/stopwords/s", "stopwords:delete", nullptr},
      {"GET", "/collections/books", "collections:get", "books"},
      {"PATCH", "/collections/books", "collections:update", "books"},
      {"DELETE", "/collections/books", "collections:delete", "books"},
      {"PUT", "/synonym_sets/s", "synonym_sets:create", nullptr},
      {"GET", "/synonym_sets/s", "synonym_sets:get", nullptr},
      {"DELETE", "/synonym_sets/s", "synonym_sets:delete", nullptr},
      {"POST", "/stemming/dictionaries/import", "stemming:create", nullptr},
      {"GET", "/stemming/dictionaries/import", "stemming:get", nullptr},
      {"GET", "/stemming/dictionaries/en", "stemming:get", nullptr},
      {"POST", "/synonym_sets/s/items", "synonym_sets:get", nullptr},
      {"PATCH", "/collections/books/documents", "documents:update", "books"},
      {"POST", "/collections/books/documents", "*", "books"},
      {"PUT", "/synonym_sets/s/items/i", "synonym_sets:create", nullptr},
      {"GET", "/synonym_sets/s/items/i", "synonym_sets:get", nullptr},
      {"DELETE", "/synonym_sets/s/items/i", "synonym_sets:delete", nullptr},
      {"GET", "/collections/books/documents/search", "documents:search", "books"},
      {"POST", "/collections/books/documents/search", "documents:search", "books"},
      {"POST", "/collections/books/documents/import", "documents:import", "books"},
      {"GET", "/collections/books/documents/export", "*", "books"},
      {"GET", "/collections/books/documents/7", "*", "books"},
      {"PATCH", "/collections/books/documents/7", "*", "books"},
      {"DELETE", "/collections/books/documents/7", "*", "books"},
      {"POST", "/collections/books/suspend", "*", "books"},
      {"GET", "/collections/books/overrides/o", "*", "books"},
      {"PUT", "/collections/books", "*", "books"},
      {"GET", "/curation_sets", "*", nullptr},
      // The agent endpoint needs a valid key only and checks each tool itself.
      {"POST", "/api/mcp", "", nullptr},
      {"GET", "/api/mcp", "", nullptr},
      {"POST", "/api/mcp/x", "*", nullptr},
      {"GET", "/", "*", nullptr},
      // Percent-encoding is kept; every leading slash is stripped; a trailing slash adds an
      // empty segment.
      {"GET", "/collections/a%20b", "collections:get", "a%20b"},
      {"GET", "//collections/books", "collections:get", "books"},
      {"GET", "/collections/", "collections:get", ""},
      {"GET", "/keys/", "keys:get", nullptr},
      {"GET", "/collections/books/", "*", "books"},
      {"get", "/keys", "*", nullptr},  // methods compare exactly
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    RouteAction r = route_to_action(c.method, c.path);
    EXPECT_EQ(r.action, c.action);
    // No collection and an empty name are different results: /keys/ must give no value, while
    // /collections/ must give a value that holds an empty string.
    if (c.collection == nullptr) {
      EXPECT_FALSE(r.collection.has_value());
    } else {
      // Comparing optionals makes an absent collection a plain test failure; dereferencing it
      // would be undefined behaviour.
      EXPECT_EQ(r.collection, std::optional<std::string>(c.collection));
    }
  }
}

// An entry of "*" covers any action, wherever it stands in the list. Other entries are compared
// byte for byte, so letter case counts and an empty list allows nothing.
TEST(KeyAllowsAction, StarOrExactMatch) {
  using V = std::vector<std::string>;
  EXPECT_TRUE(key_allows_action(V{"documents:search"}, "documents:search"));
  EXPECT_TRUE(key_allows_action(V{"keys:list", "*"}, "*"));
  EXPECT_TRUE(key_allows_action(V{"*"}, "collections:get"));
  // Asking for "*" is not a wildcard query. A key with one narrow action must not reach routes
  // that have no action of their own.
  EXPECT_FALSE(key_allows_action(V{"documents:search"}, "*"));
  // Actions know no prefix patterns, unlike collections: "documents:*" is just a string that
  // equals no real action.
  EXPECT_FALSE(key_allows_action(V{"documents:*"}, "documents:search"));
  EXPECT_FALSE(key_allows_action(V{"Documents:search"}, "documents:search"));
  EXPECT_FALSE(key_allows_action(V{}, "documents:search"));
}

// An entry is handled in one of three ways: "*" allows any name, an entry containing ".*" is a
// regular expression for the whole name, and the rest must be equal to the name. "prod.*"
// therefore allows "prod", because ".*" may match nothing, while "prod*" allows only the name
// "prod*".
TEST(KeyAllowsCollection, ExactStarAndPatterns) {
  struct Case {
    std::vector<std::string> entries;
    std::string name;
    bool allowed;
  };
  // In the "a|b.*" row the choices are exactly "a", or "b" and whatever follows, so "xb" fits
  // neither. The last two rows use the same 2000-byte name: the length limit stops the pattern but
  // not the equal entry.
  const Case cases[] = {
      {{"products"}, "products", true},
      {{"products"}, "orders", false},
      {{"*"}, "anything", true},
      {{}, "products", false},
      {{"prod.*"}, "prod", true},  // the bare prefix too
      {{"prod.*"}, "products_2024", true},
      {{"prod.*"}, "xprod", false},    // anchored at the start
      {{"prod*"}, "products", false},  // no ".*": exact only
      {{"prod*"}, "prod*", true},
      {{"prod.v2"}, "prodxv2", false},  // a dot without ".*" is compared exactly
      {{"prod.v2"}, "prod.v2", true},
      {{".*_live"}, "books_live", true},
      {{".*_live"}, "books_live_old", false},    // anchored at the end
      {{"a|b.*"}, "xb", false},                  // the whole name must match
      {{"([.*"}, "([x", false},                  // does not compile: matches nothing ...
      {{"([.*", "books"}, "books", true},        // ... and the search goes on
      {{"b.*"}, std::string(2000, 'b'), false},  // too long for a pattern
      {{std::string(2000, 'b')}, std::string(2000, 'b'), true},
  };
  for (const Case& c : cases) {
    // entries[0] does not exist for the empty list, so that row gets a placeholder.
    SCOPED_TRACE(c.entries.empty() ? std::string("<none>") : c.entries[0]);
    EXPECT_EQ(key_allows_collection(c.entries, c.name), c.allowed) << c.name;
  }
}

// Expiry is compared in whole seconds, and a key is already expired during the second it names.
TEST(KeyIsExpired, AtOrAfterTheCurrentSecond) {
  // The time is 1000.999 s. Cut to seconds it is 1000, so a key with 1001 is still valid; rounding
  // up would expire it one millisecond early.
  common::ManualClock clock(common::SystemTime(std::chrono::seconds(1000)) +
                            std::chrono::milliseconds(999));
  // Declared after the clock, so it is destroyed before the clock it was given.
  common::ScopedClockOverride scoped(clock);
  EXPECT_FALSE(key_is_expired(std::nullopt));
  EXPECT_TRUE(key_is_expired(1000));  // equal to the current second
  EXPECT_TRUE(key_is_expired(999));
  // Zero is an ordinary time in the past, not a mark for a key without expiry; that is what
  // nullopt means.
  EXPECT_TRUE(key_is_expired(0));
  EXPECT_FALSE(key_is_expired(1001));
}

}  // namespace
}  // namespace halvex::auth
