// Key records: the create-request reader and the answer shapes.
#include "auth/persisted_key.hpp"

#include <gtest/gtest.h>

namespace halvex::auth {
namespace {

// Pins the exact text of the JSON answers for keys, the text of the keys file, the reader of
// create requests and the cut of a secret to its prefix. The record built here feeds the writer
// tests: its description holds quotes so that escaping shows in the expected text, and its expiry
// is a parameter because an absent expiry changes which members are written. The writers do not
// share one member order, so their output is compared as whole strings.
PersistedKey sample(std::optional<std::uint64_t> expires_at) {
  PersistedKey k;
  k.id = 7;
  k.value = "0123abcdef";
  k.value_prefix = "0123";
  k.description = "say \"hi\"";
  k.actions = {"documents:search"};
  k.collections = {"a", "b.*"};
  k.expires_at = expires_at;
  k.autodelete = true;
  return k;
}

// Without an expiry the member is dropped, not written as null. With 5 it lands between
// description and id, where name order puts it.
TEST(KeyAnswers, CreatedKeyListsEveryMemberInNameOrder) {
  EXPECT_EQ(created_key_json(sample(std::nullopt)),
            R"({"actions":["documents:search"],"autodelete":true,"collections":["a","b.*"],)"
            R"("description":"say \"hi\"","id":7,"value":"0123abcdef","value_prefix":"0123"})");
  EXPECT_EQ(created_key_json(sample(5)),
            R"({"actions":["documents:search"],"autodelete":true,"collections":["a","b.*"],)"
            R"("description":"say \"hi\"","expires_at":5,"id":7,"value":"0123abcdef",)"
            R"("value_prefix":"0123"})");
}

// The single view starts with id, while the same record inside the list has its members in name
// order. Using one writer for both would change one of the two texts.
TEST(KeyAnswers, ViewsHideValueAndAutodelete) {
  EXPECT_EQ(key_view_json(sample(std::nullopt)),
            R"({"id":7,"value_prefix":"0123","description":"say \"hi\"",)"
            R"("actions":["documents:search"],"collections":["a","b.*"]})");
  EXPECT_EQ(key_view_json(sample(9)),
            R"({"id":7,"value_prefix":"0123","description":"say \"hi\"",)"
            R"("actions":["documents:search"],"collections":["a","b.*"],"expires_at":9})");
  std::vector<PersistedKey> keys{sample(9)};
  EXPECT_EQ(key_list_json(keys),
            R"({"keys":[{"actions":["documents:search"],"collections":["a","b.*"],)"
            R"("description":"say \"hi\"","expires_at":9,"id":7,"value_prefix":"0123"}]})");
  EXPECT_EQ(key_list_json({}), R"({"keys":[]})");
  // A stored prefix longer than four characters is never shown in full.
  PersistedKey long_prefix = sample(std::nullopt);
  long_prefix.value_prefix = "0123abcdef";
  // The pattern includes the closing quote, so it matches only when the output stops after four
  // characters; "0123abcdef" written in full would not match.
  EXPECT_NE(key_view_json(long_prefix).find(R"("value_prefix":"0123")"), std::string::npos);
}

TEST(KeysFile, EmptyAndPrettyForms) {
  EXPECT_EQ(keys_file_text({}), "[]");
  std::vector<PersistedKey> keys{sample(3)};
  // Unlike the views, this form carries value and autodelete. It is indented by two spaces per
  // level and ends without a newline.
  EXPECT_EQ(keys_file_text(keys),
            "[\n  {\n    \"id\": 7,\n    \"value\": \"0123abcdef\",\n    \"value_prefix\": "
            "\"0123\",\n    \"description\": \"say \\\"hi\\\"\",\n    \"actions\": [\n      "
            "\"documents:search\"\n    ],\n    \"collections\": [\n      \"a\",\n      \"b.*\"\n"
            "    ],\n    \"expires_at\": 3,\n    \"autodelete\": true\n  }\n]");
}

TEST(CreateKeyRequestReader, AcceptsAndRefuses) {
  auto ok = read_create_key_request(
      R"({"description":"d","actions":["*"],"collections":[],"id":5,"value":"mine"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->description, "d");
  EXPECT_FALSE(ok->expires_at);
  EXPECT_FALSE(ok->autodelete);

  // In the array form position decides: the fourth element is the expiry, where null means none,
  // and the fifth is autodelete.
  auto arr = read_create_key_request(R"(["d", ["a"], ["c"], null, true])");
  ASSERT_TRUE(arr);
  EXPECT_TRUE(arr->autodelete);
  // The last two elements may be left out. Two elements are too few, as a case below shows.
  auto short_arr = read_create_key_request(R"(["d", ["a"], ["c"]])");
  ASSERT_TRUE(short_arr);

  struct Case {
    const char* body;
    ErrorKind kind;
    const char* message;
  };
  // A sixth array element counts as BadRequest although the JSON is well formed, while missing,
  // repeated or out-of-range fields are InvalidData.
  const Case cases[] = {
      {R"({"actions":[],"collections":[]})", ErrorKind::InvalidData, "missing field `description`"},
      {R"({"description":"d","description":"e","actions":[],"collections":[]})",
       ErrorKind::InvalidData, "duplicate field `description`"},
      {R"(["d", []])", ErrorKind::InvalidData, "struct CreateKeyRequest with 5 elements"},
      {R"(["d", [], [], null, false, 1])", ErrorKind::BadRequest, "trailing characters"},
      {R"("x")", ErrorKind::InvalidData, "expected struct CreateKeyRequest"},
      {R"({"description":"d","actions":[],"collections":[],"expires_at":-1})",
       ErrorKind::InvalidData, "expires_at: invalid value"},
      {R"({"description":)", ErrorKind::BadRequest, ""},
  };
  for (const Case& c : cases) {
    auto r = read_create_key_request(c.body);
    // Ends the test at the first accepted body, so error() below is read only from a refusal.
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().kind, c.kind) << c.body << " -> " << r.error().message;
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().message;
  }
}

TEST(SecretPrefix, AtMostFourCharacters) {
  EXPECT_EQ(secret_prefix(""), "");
  EXPECT_EQ(secret_prefix("abc"), "abc");
  EXPECT_EQ(secret_prefix("abcdefgh"), "abcd");
  // The limit counts characters, not bytes: five two-byte characters go in and four come out,
  // which is 8 bytes. A cut at four bytes would leave two characters.
  EXPECT_EQ(secret_prefix("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"),
            "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
}

}  // namespace
}  // namespace halvex::auth
