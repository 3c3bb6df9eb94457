// The authentication decision: exempt paths, where the key comes from, and every denial.
#include "auth/auth_middleware.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "auth/key_registry.hpp"
#include "auth_test_support.hpp"
#include "common/clock.hpp"
#include "common/log_capture.hpp"

namespace halvex::auth {
namespace {

namespace fs = std::filesystem;
// The present moment for these tests, in Unix seconds. The scoped key JSON below repeats the value
// as a literal, so the two must change together.
constexpr std::uint64_t kNow = 1'700'000'000;

// value_prefix is taken before value is moved into the record, because the moved-from string can
// no longer be relied on. Without expires_at the key has no expiry.
PersistedKey stored(std::uint64_t id, std::string value, std::vector<std::string> actions,
                    std::vector<std::string> collections,
                    std::optional<std::uint64_t> expires_at = std::nullopt) {
  PersistedKey k;
  k.id = id;
  k.value_prefix = value.substr(0, 4);
  k.value = std::move(value);
  k.actions = std::move(actions);
  k.collections = std::move(collections);
  k.expires_at = expires_at;
  return k;
}

// Each case gets its own registry in a fresh directory, with one bootstrap key and four stored
// keys, at a clock fixed to kNow. run() and run_key() hand one request to the middleware and
// return its decision.
class AuthMiddlewareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::fresh_dir("middleware");
    reg_.emplace("bootstrap-key", dir_);
    // Key 1 may only search products. Key 2 expires exactly at kNow, which already counts as
    // expired. Key 3 may do everything, and key 4 expired one second ago and serves as the parent
    // of a scoped key.
    reg_->insert(stored(1, "searchkey-products", {"documents:search"}, {"products"}));
    reg_->insert(stored(2, "expiredkey-0000", {"*"}, {"*"}, kNow));
    reg_->insert(stored(3, "allkey-everything", {"*"}, {"*"}));
    reg_->insert(stored(4, "prntkey-expired", {"*"}, {"*"}, kNow - 1));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // There are three outcomes: a denial, an empty optional for a path that needs no key, and a
  // ResolvedKey. A null header means that none was sent, which is not the same as an empty one.
  std::expected<std::optional<ResolvedKey>, AuthDenial> run(std::string_view method,
                                                            std::string_view path,
                                                            const std::string* header,
                                                            std::string_view query = "") {
    return auth_middleware(*reg_, AuthRequest{method, path, header, query, "10.0.0.1:5000"});
  }
  // A literal passed as key becomes a temporary that lives until the caller's full expression
  // ends, so the pointer handed to run() stays valid during the call.
  std::expected<std::optional<ResolvedKey>, AuthDenial> run_key(std::string_view method,
                                                                std::string_view path,
                                                                const std::string& key) {
    return run(method, path, &key);
  }

  // The override refers to clock_, so clock_ has to be declared before it. Both are built before
  // SetUp runs and destroyed after the registry, so the registry sees the fixed time throughout.
  common::ManualClock clock_{common::SystemTime(std::chrono::seconds(kNow))};
  common::ScopedClockOverride clock_override_{clock_};
  fs::path dir_;
  std::optional<KeyRegistry> reg_;
};

TEST_F(AuthMiddlewareTest, ExemptPathsNeedNoKey) {
  for (const char* path : {"/health", "/health/ready", "/metrics"}) {
    auto r = run("GET", path, nullptr);
    ASSERT_TRUE(r) << path;
    EXPECT_FALSE(r->has_value());  // no ResolvedKey
  }
  // Exempt paths match exactly: with a trailing slash this is an ordinary route that needs a key.
  auto r = run("GET", "/health/", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (AuthDenial{401, "No API key provided."}));
}

TEST_F(AuthMiddlewareTest, EveryDenial) {
  // Derived from key 1 with no restrictions of its own, so it can do what its parent can: search
  // products and nothing else.
  const std::string scoped_ok = derive_scoped_key("searchkey-products", "{}");
  const std::string scoped_expired =
      derive_scoped_key("searchkey-products", R"({"expires_at":1700000000})");
  // Parent and scoped key have both expired, and the expected message names the parent, which
  // fixes the order of the two checks.
  const std::string scoped_parent_expired =
      derive_scoped_key("prntkey-expired", R"({"expires_at":1})");  // both passed
  // No stored key has this value, so no parent matches and the answer is the same as for any
  // unknown key.
  const std::string scoped_tampered = derive_scoped_key("wrong-parent-value", "{}");

  // One request with its expected outcome. For an admitted request message and event stay empty;
  // for a denial, message is the text of the answer and event is the text of the log entry.
  struct Case {
    const char* name;
    std::optional<std::string> key;  // header value; nullopt: no header
    const char* method;
    const char* path;
    int status;  // 0: admitted
    const char* message;
    const char* event;
  };
  // A missing, unknown or expired key gives 401, and a valid key without the needed right gives
  // 403. The search key shows both kinds of 403: exporting from products fails on the action,
  // while searching orders passes the action and fails on the collection. An empty header counts
  // as a key that was not found, not as a missing one.
  const Case cases[] = {
      {"no key", std::nullopt, "GET", "/collections", 401, "No API key provided.",
       "auth denied: no API key"},
      {"scoped, parent expired", scoped_parent_expired, "GET",
       "/collections/products/documents/search", 401, "Parent API key has expired.",
       "auth denied: parent key expired"},
      {"scoped, own expiry", scoped_expired, "GET", "/collections/products/documents/search", 401,
       "Scoped API key has expired.", "auth denied: scoped key expired"},
      {"scoped, action", scoped_ok, "GET", "/collections/products/documents/export", 403,
       "API key is not allowed to access this resource.", "auth denied: action not permitted"},
      {"scoped, collection", scoped_ok, "GET", "/collections/orders/documents/search", 403,
       "API key is not allowed to access this collection.",
       "auth denied: collection not permitted"},
      {"unknown key", std::string("nope"), "GET", "/collections", 401, "API key not found.",
       "auth denied: key not found"},
      {"tampered scoped key", scoped_tampered, "GET", "/collections/products/documents/search", 401,
       "API key not found.", "auth denied: key not found"},
      {"empty header", std::string(""), "GET", "/collections", 401, "API key not found.",
       "auth denied: key not found"},
      {"stored expired", std::string("expiredkey-0000"), "GET", "/collections", 401,
       "API key has expired.", "auth denied: key expired"},
      {"stored action", std::string("searchkey-products"), "GET",
       "/collections/products/documents/export", 403,
       "API key is not allowed to access this resource.", "auth denied: action not permitted"},
      {"stored collection", std::string("searchkey-products"), "GET",
       "/collections/orders/documents/search", 403,
       "API key is not allowed to access this collection.",
       "auth denied: collection not permitted"},
      {"stored search", std::string("searchkey-products"), "GET",
       "/collections/products/documents/search", 0, "", ""},
      {"multi_search names no collection", std::string("searchkey-products"), "POST",
       "/multi_search", 0, "", ""},
      {"scoped search", scoped_ok, "POST", "/collections/products/documents/search", 0, "", ""},
      {"star actions reach star routes", std::string("allkey-everything"), "POST",
       "/operations/snapshot", 0, "", ""},
      {"bootstrap", std::string("bootstrap-key"), "DELETE", "/collections/orders", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so the event count below belongs to this request alone.
    log::LogCapture capture;
    // An empty optional becomes a null pointer, meaning no header, while an empty string is still
    // passed as a header.
    auto r = run(c.method, c.path, c.key ? &*c.key : nullptr);
    if (c.status == 0) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_TRUE(r->has_value());
      EXPECT_TRUE(capture.events().empty());
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (AuthDenial{c.status, c.message}));
    auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, c.event);
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].target, "halvex::auth::middleware");
    EXPECT_EQ(events[0].field("peer"), "10.0.0.1:5000");
    if (c.key) {
      // Works for the empty header too: substr(0, 4) of an empty string is empty, and the event
      // must carry that empty prefix.
      EXPECT_EQ(events[0].field("key_prefix"), c.key->substr(0, 4));
    }
  }
}

TEST_F(AuthMiddlewareTest, DenialEventsCarryRouteFields) {
  log::LogCapture capture;
  const std::string key = "searchkey-products";
  ASSERT_FALSE(run_key("GET", "/collections/orders/documents/search", key));
  // at(0) throws when nothing was captured, so a missing event fails the test instead of reading
  // past the end.
  auto ev = capture.events().at(0);
  EXPECT_EQ(ev.field("action"), "documents:search");
  EXPECT_EQ(ev.field("collection"), "orders");
  EXPECT_EQ(ev.field("key_prefix"), "sear");  // never more than four characters
  // Cleared so that at(0) below finds the event of the second request.
  capture.clear();
  ASSERT_FALSE(run_key("GET", "/collections", "unknown-key"));
  ev = capture.events().at(0);
  EXPECT_EQ(ev.field("path"), "/collections");
  EXPECT_EQ(ev.field("key_prefix"), "unkn");
}

TEST_F(AuthMiddlewareTest, ResolvedKindsAndCopies) {
  auto boot = run_key("GET", "/collections/x", "bootstrap-key");
  // Two levels are tested: the request was admitted, and it carries a resolved key. An exempt path
  // would pass the first and fail the second.
  ASSERT_TRUE(boot && boot->has_value());
  EXPECT_EQ((*boot)->kind, ResolvedKey::Kind::Bootstrap);

  auto plain = run_key("GET", "/collections/products/documents/search", "searchkey-products");
  ASSERT_TRUE(plain && plain->has_value());
  EXPECT_EQ((*plain)->kind, ResolvedKey::Kind::Plain);
  EXPECT_EQ((*plain)->key.id, 1u);
  // Only a scoped key carries parameters; for a plain key the pointer is null.
  EXPECT_EQ((*plain)->scoped_params(), nullptr);

  auto scoped = run_key("GET", "/collections/products/documents/search",
                        derive_scoped_key("searchkey-products", R"({"filter_by":"a:1"})"));
  ASSERT_TRUE(scoped && scoped->has_value());
  EXPECT_EQ((*scoped)->kind, ResolvedKey::Kind::Scoped);
  // A scoped key resolves to the record of its parent, hence id 1 again, with its own restrictions
  // kept apart in scoped_params().
  EXPECT_EQ((*scoped)->key.id, 1u);
  ASSERT_NE((*scoped)->scoped_params(), nullptr);
  EXPECT_EQ((*scoped)->scoped_params()->filter_by, std::optional<std::string>("a:1"));

  // A key deleted after the request resolved does not change the request's copy.
  ASSERT_TRUE(reg_->remove_by_id(1));
  EXPECT_EQ((*plain)->key.value, "searchkey-products");
}

TEST(PresentedKey, HeaderWinsThenFirstQueryPiece) {
  const std::string good = "abc";
  const std::string tab = "a\tb";
  // The literal is split because a hex escape takes in every hex digit that follows, and b is one.
  // Written together, "\x7fb" would be a single escape instead of the byte 0x7F and the letter b.
  const std::string bad =
      "a\x7f"
      "b";
  // Ends in the two UTF-8 bytes of an accented letter. Such bytes make the header unusable, as
  // 0x7F does above, while a tab is accepted.
  const std::string high = "caf\xC3\xA9";
  EXPECT_EQ(presented_key(&good, "x-typesense-api-key=zzz"),
            std::optional<std::string_view>("abc"));
  EXPECT_EQ(presented_key(&tab, ""), std::optional<std::string_view>("a\tb"));
  EXPECT_FALSE(presented_key(&bad, "x-typesense-api-key=zzz"));  // the query is not consulted
  EXPECT_FALSE(presented_key(&high, ""));
  EXPECT_EQ(presented_key(nullptr, "q=1&x-typesense-api-key=a%2Bb&x-typesense-api-key=c"),
            std::optional<std::string_view>("a%2Bb"));  // raw, not decoded
  // An equals sign with nothing after it presents an empty key; without the equals sign no key is
  // presented at all. The parameter name is matched with regard to case.
  EXPECT_EQ(presented_key(nullptr, "x-typesense-api-key="), std::optional<std::string_view>(""));
  EXPECT_FALSE(presented_key(nullptr, "x-typesense-api-key"));
  EXPECT_FALSE(presented_key(nullptr, "X-TYPESENSE-API-KEY=abc"));
  EXPECT_FALSE(presented_key(nullptr, ""));
}

TEST_F(AuthMiddlewareTest, QueryKeyIsComparedAsWritten) {
  reg_->insert(stored(9, "a%2Bkey", {"*"}, {"*"}));
  EXPECT_TRUE(run("GET", "/collections", nullptr, "x-typesense-api-key=a%2Bkey"));
  reg_->insert(stored(10, "b+key", {"*"}, {"*"}));
  // Decoding would turn b%2Bkey into the stored b+key. The denial shows that this does not happen,
  // so a key in the query must be spelled exactly as it is stored.
  EXPECT_FALSE(run("GET", "/collections", nullptr, "x-typesense-api-key=b%2Bkey"));
}

TEST_F(AuthMiddlewareTest, DocumentRoutesCheckTheirCollection) {
  // This key has every action but a single collection, so the refusals below can come only from
  // the collection check.
  reg_->insert(stored(20, "booksonly-all-actions", {"*"}, {"books"}));
  const std::string key = "booksonly-all-actions";
  for (const char* method : {"POST", "GET", "PATCH", "DELETE"}) {
    SCOPED_TRACE(method);
    EXPECT_TRUE(run_key(method, "/collections/books/documents/1", key));
    auto r = run_key(method, "/collections/secret/documents/1", key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (AuthDenial{403, "API key is not allowed to access this collection."}));
  }
  // The route without a document id is held to the same collection check.
  EXPECT_FALSE(run_key("POST", "/collections/secret/documents", key));
}

TEST_F(AuthMiddlewareTest, AgentEndpointNeedsAValidKeyOnly) {
  // Any action list admits the request; the tools check their own actions.
  EXPECT_TRUE(run_key("POST", "/api/mcp", "searchkey-products"));
  // Skipping the action check does not relax the key check: unknown, expired and missing keys
  // still get 401.
  auto unknown = run_key("POST", "/api/mcp", "no-such-key");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().status, 401);
  auto expired = run_key("POST", "/api/mcp", "expiredkey-0000");
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), (AuthDenial{401, "API key has expired."}));
  auto none = run("POST", "/api/mcp", nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().status, 401);
}

TEST_F(AuthMiddlewareTest, RouteScopeDecidesServerWideAndWholeCollectionRoutes) {
  reg_->insert(stored(20, "booksonly-all-actions", {"*"}, {"books"}));
  const std::string books = "booksonly-all-actions";
  const std::string all = "allkey-everything";
  // Both scoped keys derive from the key that may do everything, so a refusal that the parent does
  // not share comes from their own parameters. filter_by narrows the documents a key reaches;
  // limit_hits does not, and is treated below like no restriction.
  const std::string filtered = derive_scoped_key(all, R"({"filter_by":"author:=ann"})");
  const std::string limited = derive_scoped_key(all, R"({"limit_hits":5})");
  const std::string boot = "bootstrap-key";
  using S = RouteScope;
  // Every refusal in this table uses this answer. The message about the collection must not
  // appear, even for the key limited to books.
  const AuthDenial resource{403, "API key is not allowed to access this resource."};
  struct Case {
    const char* name;
    const std::string& key;
    const char* path;
    RouteScope scope;
    std::optional<AuthDenial> denial;
  };
  // A server-wide change needs all collections and no filter. server_read_all() refuses the
  // books-only key but admits the filtered one, and server_read() admits the books-only key. A
  // whole-collection route refuses a filter, since the key does not cover all documents, while a
  // document route admits it. An undeclared scope is refused even for the bootstrap key, so a new
  // route stays closed until it is given one.
  const Case cases[] = {
      {"server change, books-only", books, "/operations/snapshot", S::server_change(), resource},
      {"server change, all", all, "/operations/snapshot", S::server_change(), std::nullopt},
      {"server change, filtered scoped", filtered, "/operations/snapshot", S::server_change(),
       resource},
      {"server change, limit-only scoped", limited, "/operations/snapshot", S::server_change(),
       std::nullopt},
      {"server change, bootstrap", boot, "/operations/snapshot", S::server_change(), std::nullopt},
      {"unfiltered read, books-only", books, "/synonym_sets", S::server_read_all(), resource},
      {"unfiltered read, filtered scoped", filtered, "/synonym_sets", S::server_read_all(),
       std::nullopt},
      {"filtered read, books-only", books, "/admin/stats", S::server_read(), std::nullopt},
      {"whole collection, filtered", filtered, "/collections/books", S::path_whole(), resource},
      {"whole collection, limit-only", limited, "/collections/books", S::path_whole(),
       std::nullopt},
      {"whole collection, books-only", books, "/collections/books", S::path_whole(), std::nullopt},
      {"documents, filtered", filtered, "/collections/books/documents/1", S::path(), std::nullopt},
      {"undeclared, bootstrap", boot, "/new/route", S{}, resource},
      {"undeclared, all", all, "/new/route", S{}, resource},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The middleware is called directly because run() has no parameter for the scope.
    auto r =
        auth_middleware(*reg_, AuthRequest{"POST", c.path, &c.key, "", "10.0.0.1:5000", c.scope});
    if (c.denial) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.denial);
    } else {
      EXPECT_TRUE(r) << r.error().message;
    }
  }
}

}  // namespace
}  // namespace halvex::auth
