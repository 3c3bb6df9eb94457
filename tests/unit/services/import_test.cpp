// The JSON-lines import's decision on each line (bad JSON, a document that does not type, the
// write modes with ids stored and staged earlier in the body, a scoped key's filter) on a
// realtime and a batch collection, and its memory admission under a limit.
#include "services/import.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "auth/auth_middleware.hpp"
#include "collection/collection_registry.hpp"
#include "common/record_reader.hpp"
#include "unit/services/services_fixture.hpp"

namespace halvex::services {
namespace {

using test::books_schema;
using test::kInPlace;
using test::scoped_to;

std::string title_of(const collection::Collection& c, const char* id) {
  auto doc = visible_document(CollectionsState{}, c, nullptr, id);
  if (!doc || !*doc) return "<missing>";
  return std::string((*doc)->to_json(*c.schema()).at("title").as_string());
}

TEST(ImportJsonLines, EachLineDecidedByItsJsonTypingModeAndKey) {
  using enum ImportLine;
  struct Case {
    const char* name;
    ImportAction action;
    bool scoped;  // to author ann
    const char* body;
    std::vector<ImportLine> lines;
    const char* id_after;
    const char* title_after;
  };
  // Stored: "1" (title "ann's", author ann) and "2" (title "bob's", author bob).
  const Case cases[] = {
      {"bad json and untyped lines fail alone",
       ImportAction::Upsert,
       false,
       "{\"id\":\"1\",\n{\"id\":\"3\"}\n\n  \n{\"id\":\"1\",\"title\":\"up\"}",
       {InvalidJson, DoesNotType, Imported},
       "1",
       "up"},
      {"create refuses stored ids and ids staged earlier",
       ImportAction::Create,
       false,
       "{\"id\":\"1\",\"title\":\"x\"}\n{\"id\":\"4\",\"title\":\"a\"}\n"
       "{\"id\":\"4\",\"title\":\"b\"}",
       {AlreadyExists, Imported, AlreadyExists},
       "4",
       "a"},
      {"update needs a stored or staged id",
       ImportAction::Update,
       false,
       "{\"id\":\"a\\\"b\",\"title\":\"x\"}\n{\"id\":\"2\",\"title\":\"u\"}\n"
       "{\"id\":\"2\",\"title\":\"v\"}",
       {NotFound, Imported, Imported},
       "2",
       "v"},
      {"emplace writes stored and new ids",
       ImportAction::Emplace,
       false,
       "{\"id\":\"2\",\"title\":\"e\"}\n{\"id\":\"5\",\"title\":\"n\"}",
       {Imported, Imported},
       "2",
       "e"},
      {"a scoped key replaces no document outside its filter and writes none",
       ImportAction::Upsert,
       true,
       "{\"id\":\"2\",\"title\":\"x\",\"author\":\"ann\"}\n"
       "{\"id\":\"1\",\"title\":\"y\",\"author\":\"ann\"}\n"
       "{\"id\":\"6\",\"title\":\"z\",\"author\":\"ann\"}\n"
       "{\"id\":\"7\",\"title\":\"w\",\"author\":\"bob\"}\n{\"id\":\"8\",\"title\":\"v\"}",
       {OutsideKeyFilter, Imported, Imported, OutsideKeyFilter, OutsideKeyFilter},
       "2",
       "bob's"},
      {"a scoped key's update moves no document out of its filter",
       ImportAction::Update,
       true,
       "{\"id\":\"1\",\"title\":\"gone\",\"author\":\"bob\"}\n"
       "{\"id\":\"1\",\"title\":\"kept\",\"author\":\"ann\"}",
       {OutsideKeyFilter, Imported},
       "1",
       "kept"},
      {"to a scoped key's update a document outside its filter is absent",
       ImportAction::Update,
       true,
       "{\"id\":\"2\",\"title\":\"x\",\"author\":\"ann\"}",
       {NotFound},
       "2",
       "bob's"},
  };
  const auto key = scoped_to("author:=ann");
  for (auto mode : {schema::IndexMode::Realtime, schema::IndexMode::Batch}) {
    for (const Case& t : cases) {
      SCOPED_TRACE(std::string(t.name) + (mode == schema::IndexMode::Batch ? " (batch)" : ""));
      auto state = std::make_shared<CollectionsState>();
      state->registry = std::make_shared<collection::CollectionRegistry>(
          std::nullopt, 1000, collection::StorageHooks{});
      ASSERT_TRUE(state->registry->create_collection(books_schema(mode)));
      JsonImportOptions stored;
      ASSERT_TRUE(import_json_lines(state, nullptr, kInPlace, state->registry->get("books"),
                                    "books", stored,
                                    "{\"id\":\"1\",\"title\":\"ann's\",\"author\":\"ann\"}\n"
                                    "{\"id\":\"2\",\"title\":\"bob's\",\"author\":\"bob\"}"));

      JsonImportOptions options;
      options.action = t.action;
      auto out = import_json_lines(state, t.scoped ? &key : nullptr, kInPlace,
                                   state->registry->get("books"), "books", options, t.body);
      ASSERT_TRUE(out) << out.error().message;
      EXPECT_EQ(out->lines, t.lines);
      std::size_t imported = 0;
      for (auto line : t.lines) imported += line == Imported ? 1 : 0;
      EXPECT_EQ(out->imported, imported);
      EXPECT_EQ(out->failed, t.lines.size() - imported);
      // One result line per line decided, each valid JSON (ids in messages are escaped).
      std::vector<std::string> results;
      std::string_view rest = out->results;
      for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos;) {
        results.emplace_back(rest.substr(0, nl));
        rest.remove_prefix(nl + 1);
      }
      results.emplace_back(rest);
      ASSERT_EQ(results.size(), t.lines.size()) << out->results;
      for (std::size_t i = 0; i < results.size(); ++i) {
        auto line = common::parse_json(results[i]);
        ASSERT_TRUE(line) << results[i];
        EXPECT_EQ(line->at("success").as_bool(), t.lines[i] == Imported) << results[i];
      }
      EXPECT_EQ(title_of(*state->registry->get("books"), t.id_after), t.title_after);
    }
  }
}

TEST(ImportJsonLines, AdmissionRefusesABodyAboveTheMemoryLimit) {
  EXPECT_TRUE(admit_json_import(0, 1000));
  auto refused = admit_json_import(1, 1000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::ServiceUnavailable);
  EXPECT_TRUE(refused.error().message.starts_with("Insufficient memory: using "))
      << refused.error().message;
}

}  // namespace
}  // namespace halvex::services
