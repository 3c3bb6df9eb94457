// Stemming dictionaries: JSON forms, the import body reader, and the saved import.
#include "stemming/dictionary_json.hpp"

#include <gtest/gtest.h>

#include "common/json_write.hpp"

namespace halvex::stemming {
namespace {

TEST(DictionaryImport, ReadsLinesAndEchoesThemCompact) {
  struct Case {
    std::string body;
    std::vector<std::string> echoed;
  };
  // The first body has a CRLF, a line of two spaces that yields no entry, and an array line that
  // is echoed as an object. The second puts `root` first and carries an unknown member: the echo
  // drops `x` and puts `word` first. The third ends in an ideographic space, which is trimmed.
  const Case cases[] = {
      {"{\"word\":\"ran\",\"root\":\"run\"}\r\n  \r\n[\"mice\",\"mouse\"]",
       {R"({"word":"ran","root":"run"})", R"({"word":"mice","root":"mouse"})"}},
      {"\n\n {\"root\":\"b\",\"word\":\"a\",\"x\":[1]} \t\n", {R"({"word":"a","root":"b"})"}},
      {"[\"a\",\"b\"]\n[\"a\",\"c\"]\u3000",
       {R"({"word":"a","root":"b"})", R"({"word":"a","root":"c"})"}},
  };
  for (const Case& c : cases) {
    auto r = read_dictionary_import(c.body);
    ASSERT_TRUE(r) << c.body << ": " << r.error().message;
    EXPECT_EQ(r->echoed, c.echoed) << c.body;
    // Repeats are not merged at this stage: the third case gives `a` two roots and still counts 2
    // words.
    EXPECT_EQ(r->words.size(), c.echoed.size());
  }
}

TEST(DictionaryImport, Refusals) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "Dictionary import body must contain at least one {\"word\", \"root\"} line."},
      {" \r\n\t\n", "Dictionary import body must contain at least one {\"word\", \"root\"} line."},
      {"[\"a\",\"b\"]\n{\"word\":\"c\",\"root\":\"d\"} x",
       "Invalid dictionary line `{\"word\":\"c\",\"root\":\"d\"} x`: trailing characters at line 1 "
       "column 25"},
      {"{\"word\":\"a\"}",
       "Invalid dictionary line `{\"word\":\"a\"}`: missing field `root` at line 1 column 12"},
      {"[\"a\"]",
       "Invalid dictionary line `[\"a\"]`: invalid length 1, expected struct DictionaryWord with 2 "
       "elements at line 1 column 5"},
      {"\"a\"",
       "Invalid dictionary line `\"a\"`: invalid type: string \"a\", expected struct "
       "DictionaryWord at line 1 column 3"},
  };
  for (const auto& [body, message] : cases) {
    auto r = read_dictionary_import(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().kind, ErrorKind::BadRequest);
    EXPECT_EQ(r.error().message, message) << body;
  }
}

TEST(DictionaryJson, DictionaryForms) {
  StemmingDictionary d;
  // Array and object forms may be mixed in one text. The writer turns them all into objects and
  // keeps the stored order, so `b` stays ahead of `a`.
  auto st =
      common::read_json_text(R"(["en",[{"word":"b","root":"c"},["a","z"]]])", common::kFileText,
                             [&](common::JsonCursor& c) { return read_stemming_dictionary(c, d); });
  ASSERT_TRUE(st) << st.error().message;
  common::JsonWriter w;
  write_stemming_dictionary(w, d);
  EXPECT_EQ(w.take(), R"({"id":"en","words":[{"word":"b","root":"c"},{"word":"a","root":"z"}]})");
  st = common::read_json_text(R"({"id":"en"})", common::kFileText, [&](common::JsonCursor& c) {
    return read_stemming_dictionary(c, d);
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "missing field `words` at line 1 column 11");
}

TEST(StemmingRegistryImport, PersistsTheMergedRegistryBeforePublishing) {
  StemmingRegistry reg;
  const WordRoot first[] = {{"ran", "run"}, {"mice", "mouse"}};
  std::vector<StemmingDictionary> saved;
  auto ok = [&](const std::vector<StemmingDictionary>& next) -> Status {
    saved = next;
    return {};
  };
  ASSERT_TRUE(reg.import_words("en", first, ok));
  const WordRoot other[] = {{"x", "y"}};
  ASSERT_TRUE(reg.import_words("aa", other, ok));
  const WordRoot second[] = {{"ran", "running"}, {"geese", "goose"}};
  ASSERT_TRUE(reg.import_words("en", second, ok));
  // The save callback is handed the whole merged registry, not just the imported dictionary. `aa`
  // sorts before `en` though it was imported later, and `ran` carries the root of the last import.
  const std::vector<StemmingDictionary> want = {
      {"aa", {{"x", "y"}}}, {"en", {{"geese", "goose"}, {"mice", "mouse"}, {"ran", "running"}}}};
  EXPECT_EQ(saved, want);
  EXPECT_EQ(reg.all_dictionaries(), want);

  const WordRoot third[] = {{"ran", "rat"}};
  auto failed = reg.import_words("en", third, [](const auto&) -> Status {
    return fail(ErrorKind::Io, "Failed to persist stemming dictionaries: full");
  });
  ASSERT_FALSE(failed);
  // Had the merge been published before the save failed, this would be `rat`.
  EXPECT_EQ(reg.lookup_root("en", "ran"), "running");
  EXPECT_FALSE(reg.import_words("new", third,
                                [](const auto&) -> Status { return fail(ErrorKind::Io, "x"); }));
  // A failed first import must not leave an empty dictionary under the new id.
  EXPECT_FALSE(reg.dictionary_words("new"));
}

}  // namespace
}  // namespace halvex::stemming
