// Scoped keys: derivation round trip, every way a key fails to verify, and parameters.
#include "auth/scoped_key.hpp"

#include <gtest/gtest.h>

#include "auth/key_registry.hpp"
#include "auth_test_support.hpp"
#include "common/base64.hpp"

namespace halvex::auth {
namespace {

namespace fs = std::filesystem;

// Follows a scoped key from derivation to verification: derive_scoped_key signs a parameter text
// with a parent's value, and verify_scoped_key looks up the parent in a KeyRegistry, checks the
// digest and reads the parameters. The hand-made keys show the layout, which is base64 over a
// 44-character digest, four characters of the parent's value and then the parameter text. Fixture
// tests begin with one stored parent in a fresh directory. The record built here takes its stored
// prefix from its value, because the lookup goes by that prefix.
PersistedKey parent(std::uint64_t id, std::string value) {
  PersistedKey k;
  k.id = id;
  // Must come before the move below, which leaves value with unspecified contents.
  k.value_prefix = value.substr(0, 4);
  k.value = std::move(value);
  k.actions = {"documents:search"};
  k.collections = {"products"};
  return k;
}

class ScopedKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::fresh_dir("scoped");
    // The registry is held in an optional because it needs the directory, which is known only once
    // SetUp runs.
    reg_.emplace("bootstrap-key", dir_);
    // Has to be the same text as kParent: the tests sign with kParent and expect this record to
    // verify the result.
    reg_->insert(parent(1, "RN23GFr1s6jQ9kgSNg2O7fYcAUXU7127"));
  }
  void TearDown() override { fs::remove_all(dir_); }
  static constexpr const char* kParent = "RN23GFr1s6jQ9kgSNg2O7fYcAUXU7127";
  fs::path dir_;
  std::optional<KeyRegistry> reg_;
};

// A 32-byte digest becomes 44 base64 characters including the one "=", and the scoped key layout
// depends on that length.
TEST(HmacSha256, KnownVector) {
  // RFC 4231 test case 2 (5bdcc146...ec3843 in hexadecimal).
  EXPECT_EQ(hmac_sha256_base64("Jefe", "what do ya want for nothing?"),
            "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM=");
}

TEST_F(ScopedKeyTest, RoundTripGivesParentAndParams) {
  const std::string params = R"({"filter_by":"company_id:124","limit_hits":25,"expires_at":99})";
  auto v = verify_scoped_key(derive_scoped_key(kParent, params), *reg_);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->parent.id, 1u);
  EXPECT_EQ(v->params.filter_by, std::optional<std::string>("company_id:124"));
  EXPECT_EQ(v->params.limit_hits, std::optional<std::uint32_t>(25));
  EXPECT_EQ(v->params.expires_at, std::optional<std::uint64_t>(99));
  EXPECT_FALSE(v->params.include_fields);

  auto empty = verify_scoped_key(derive_scoped_key(kParent, "{}"), *reg_);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->params, ScopedKeyParams{});
}

TEST_F(ScopedKeyTest, NotAScopedKey) {
  const std::string params = R"({"limit_hits":25})";
  const std::string good = derive_scoped_key(kParent, params);
  // Kept apart so that the cases can rebuild the layout with one part changed.
  const std::string digest = hmac_sha256_base64(kParent, params);

  // The parameters changed after signing.
  std::string tampered = common::base64_encode(digest + "RN23" + R"({"limit_hits":99})");
  // Signed with a value that is not the parent's.
  std::string wrong_parent =
      common::base64_encode(hmac_sha256_base64("RN23-something-else", params) + "RN23" + params);
  // The padding removed.
  std::string unpadded = good;
  while (unpadded.ends_with('=')) unpadded.pop_back();
  // A key derived from a scoped key: scoped keys cannot be parents.
  std::string nested = derive_scoped_key(good, "{}");
  // Digest and prefix but no parameters (48 bytes).
  std::string no_params = common::base64_encode(digest + "RN23");
  // Byte 44 inside a multi-byte character: shift the layout by one byte.
  std::string split44 = common::base64_encode(digest.substr(0, 43) + "\xC3\xA9" + "N23" + params);
  // Byte 48 inside a multi-byte character.
  std::string split48 = common::base64_encode(digest + "RN2\xC3\xA9" + params.substr(1));
  // Not UTF-8.
  std::string not_utf8 = common::base64_encode(digest + "RN23" + "{\"filter_by\":\"\xff\"}");
  // No stored key with that prefix.
  std::string unknown_prefix =
      common::base64_encode(hmac_sha256_base64("ZZZZ-value", "{}") + "ZZZZ" + "{}");

  struct Case {
    const char* name;
    std::string key;
  };
  // In "split at 44" the 43 digest bytes are followed by C3 at byte 43 and A9 at byte 44, so a cut
  // at 44 falls inside the character. In "split at 48" the digest and "RN2" fill bytes 0 to 46,
  // and the character sits at 47 and 48.
  const Case cases[] = {
      {"tampered", tampered},
      {"wrong parent", wrong_parent},
      {"unpadded", unpadded},
      {"nested", nested},
      {"no params", no_params},
      {"split at 44", split44},
      {"split at 48", split48},
      {"not utf-8", not_utf8},
      {"unknown prefix", unknown_prefix},
      {"plain text", "hello"},
      {"empty", ""},
  };
  // Shows that the unchanged key verifies, so the refusals below come from the changes and not
  // from the setup.
  ASSERT_TRUE(verify_scoped_key(good, *reg_));
  for (const Case& c : cases) {
    EXPECT_FALSE(verify_scoped_key(c.key, *reg_)) << c.name;
  }
}

// Both parents share the prefix RN23 and the lookup settles on key 1. A key signed with the second
// value is therefore refused although that value is stored.
TEST_F(ScopedKeyTest, OnlyTheFirstParentWithThePrefixIsTried) {
  reg_->insert(parent(2, "RN23-a-later-key-with-same-start"));
  EXPECT_TRUE(verify_scoped_key(derive_scoped_key(kParent, "{}"), *reg_));
  EXPECT_FALSE(
      verify_scoped_key(derive_scoped_key("RN23-a-later-key-with-same-start", "{}"), *reg_));
}

TEST_F(ScopedKeyTest, InvalidParametersMakeItNoScopedKey) {
  // 4294967296 is one more than a 32-bit limit_hits can hold. The array of four nulls is refused
  // as well, while the five-element form is read in the test below.
  const char* bad[] = {
      R"({"limit_hits":4294967296})",
      R"({"limit_hits":"5"})",
      R"({"limit_hits":2.5})",
      R"({"limit_hits":-1})",
      R"({"expires_at":1,"expires_at":2})",
      R"({"filter_by":5})",
      R"({} x)",
      R"([null,null,null,null])",
      R"("text")",
  };
  for (const char* params : bad) {
    EXPECT_FALSE(parse_scoped_key_params(params)) << params;
    // The signature is correct here, so the refusal comes from the parameters alone.
    EXPECT_FALSE(verify_scoped_key(derive_scoped_key(kParent, params), *reg_)) << params;
  }
}

TEST(ScopedKeyParamsReader, ObjectAndArrayForms) {
  // Null reads as unset, an unknown member is skipped, surrounding whitespace is allowed, and
  // 4294967295 is the largest limit_hits that fits.
  auto obj = parse_scoped_key_params(
      R"( {"filter_by":null,"include_fields":"a,b","exclude_fields":"c","other":[1],
           "limit_hits":4294967295} )");
  ASSERT_TRUE(obj);
  EXPECT_FALSE(obj->filter_by);
  EXPECT_EQ(obj->include_fields, std::optional<std::string>("a,b"));
  EXPECT_EQ(obj->exclude_fields, std::optional<std::string>("c"));
  EXPECT_EQ(obj->limit_hits, std::optional<std::uint32_t>(4294967295u));

  // Position decides here, and include_fields is the third element, not the second. The last
  // number is the largest 64-bit value; a reader that went through a double would not keep it
  // exactly.
  auto arr = parse_scoped_key_params(R"(["x:1", null, "f", 3, 18446744073709551615])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->filter_by, std::optional<std::string>("x:1"));
  EXPECT_EQ(arr->include_fields, std::optional<std::string>("f"));
  EXPECT_EQ(arr->limit_hits, std::optional<std::uint32_t>(3));
  EXPECT_EQ(arr->expires_at, std::optional<std::uint64_t>(18446744073709551615ull));
}

}  // namespace
}  // namespace halvex::auth
