// The JSON-lines import's decision on each line (bad JSON, a document that does not type, the
// write modes with ids stored and staged earlier in the body, a scoped key's filter) on a
// realtime and a batch collection, and its memory admission under a limit.
#include "services/import.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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

// Sends JSON-lines bodies through import_json_lines and checks each line's decision, the counts,
// the result text and the stored documents, which title_of reads back without a key. ImportResults
// is also driven directly: lines are entered in body order with add_typed or add_failed, typed
// lines are then settled by position with imported or refused, and the text is rendered last. One
// test uses a body long enough to span parse blocks, and another checks that many failures stay
// compact in memory.
std::string title_of(const collection::Collection& c, const char* id) {
  // The document is looked up in the collection passed in and no key is given, so an empty state
  // is enough.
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
    // One entry for each line that gets a decision. The first body has five lines, but the empty
    // one and the one of spaces get none, so it expects three.
    std::vector<ImportLine> lines;
    // The document read after the import. In the create row, "4" must keep title "a", which shows
    // that the refused second line did not overwrite the one staged before it.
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
      // Imports change the collection, so each case gets a new one holding just the two seeded
      // documents.
      auto state = std::make_shared<CollectionsState>();
      state->registry = std::make_shared<collection::CollectionRegistry>(
          std::nullopt, 1000, collection::StorageHooks{});
      ASSERT_TRUE(state->registry->create_collection(books_schema(mode)));
      JsonImportOptions stored;
      // The seeds go through the import itself without a key, so bob's document is stored as well
      // as ann's.
      ASSERT_TRUE(import_json_lines(state, nullptr, kInPlace, state->registry->get("books"),
                                    "books", stored,
                                    "{\"id\":\"1\",\"title\":\"ann's\",\"author\":\"ann\"}\n"
                                    "{\"id\":\"2\",\"title\":\"bob's\",\"author\":\"bob\"}"));

      JsonImportOptions options;
      options.action = t.action;
      auto out = import_json_lines(state, t.scoped ? &key : nullptr, kInPlace,
                                   state->registry->get("books"), "books", options, t.body);
      ASSERT_TRUE(out) << out.error().message;
      EXPECT_EQ(out->results.kinds(), t.lines);
      // The expected counts are derived from the decisions: in the first row one line is imported
      // and two fail, and the two counts add up to the lines decided.
      std::size_t imported = 0;
      for (auto line : t.lines) imported += line == Imported ? 1 : 0;
      EXPECT_EQ(out->imported, imported);
      EXPECT_EQ(out->failed, t.lines.size() - imported);
      // One result line per line decided, each valid JSON (ids in messages are escaped).
      std::vector<std::string> results;
      // The text needs a named owner because rest is a view into it while it is split.
      const std::string text = out->results.text();
      std::string_view rest = text;
      for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos;) {
        results.emplace_back(rest.substr(0, nl));
        rest.remove_prefix(nl + 1);
      }
      // The last line has no newline after it, so the loop leaves it in rest and it is added here.
      results.emplace_back(rest);
      ASSERT_EQ(results.size(), t.lines.size()) << text;
      for (std::size_t i = 0; i < results.size(); ++i) {
        // Parsing each line also tests the escaping: the update row puts the id a"b into its "not
        // found" message, and an unescaped quote would break the JSON.
        auto line = common::parse_json(results[i]);
        ASSERT_TRUE(line) << results[i];
        EXPECT_EQ(line->at("success").as_bool(), t.lines[i] == Imported) << results[i];
      }
      EXPECT_EQ(title_of(*state->registry->get("books"), t.id_after), t.title_after);
    }
  }
}

// The result lines as the answer writes them, whole or in pieces of any size: each kind of line
// with each option, ids escaped, each distinct error text kept once.
TEST(ImportResults, RenderEveryLineInOrderWholeOrInPieces) {
  using enum ImportLine;
  struct Case {
    const char* name;
    bool return_id;
    bool return_doc;
    const char* expected;
  };
  // The options change the imported lines only; the six error lines are the same in each row. With
  // return_doc the given document text replaces the whole success line and is written as it
  // stands, as the bare quote in <y"> shows, while ids and error texts are escaped.
  const Case cases[] = {
      {"plain", false, false,
       "{\"success\": true}\n"
       "{\"success\": false, \"error\": \"Invalid JSON: expected value at line 1 column 1\"}\n"
       "{\"success\": false, \"error\": \"Document `a\\\"b` already exists.\"}\n"
       "{\"success\": false, \"error\": \"Field \\\"n\\\" is bad\"}\n"
       "{\"success\": false, \"error\": \"Document `q` not found.\"}\n"
       "{\"success\": false, \"error\": \"API key is not allowed to access this document.\"}\n"
       "{\"success\": false, \"error\": \"Invalid JSON: expected value at line 1 column 1\"}\n"
       "{\"success\": true}"},
      {"return_id", true, false,
       "{\"success\": true, \"id\": \"x\"}\n"
       "{\"success\": false, \"error\": \"Invalid JSON: expected value at line 1 column 1\"}\n"
       "{\"success\": false, \"error\": \"Document `a\\\"b` already exists.\"}\n"
       "{\"success\": false, \"error\": \"Field \\\"n\\\" is bad\"}\n"
       "{\"success\": false, \"error\": \"Document `q` not found.\"}\n"
       "{\"success\": false, \"error\": \"API key is not allowed to access this document.\"}\n"
       "{\"success\": false, \"error\": \"Invalid JSON: expected value at line 1 column 1\"}\n"
       "{\"success\": true, \"id\": \"y\\\"\"}"},
      {"return_doc", false, true,
       "<x>\n"
       "{\"success\": false, \"error\": \"Invalid JSON: expected value at line 1 column 1\"}\n"
       "{\"success\": false, \"error\": \"Document `a\\\"b` already exists.\"}\n"
       "{\"success\": false, \"error\": \"Field \\\"n\\\" is bad\"}\n"
       "{\"success\": false, \"error\": \"Document `q` not found.\"}\n"
       "{\"success\": false, \"error\": \"API key is not allowed to access this document.\"}\n"
       "{\"success\": false, \"error\": \"Invalid JSON: expected value at line 1 column 1\"}\n"
       "<y\">"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    ImportResults r(t.return_id, t.return_doc);
    const std::string bad_json = "Invalid JSON: expected value at line 1 column 1";
    // These calls fix the eight positions: 0, 2, 4, 5 and 7 typed, 1, 3 and 6 failed. A typed line
    // has no final result until imported or refused names its position.
    r.add_typed();
    r.add_failed(InvalidJson, bad_json);
    r.add_typed();
    r.add_failed(DoesNotType, "Field \"n\" is bad");
    r.add_typed();
    r.add_typed();
    // The same text as at position 1. It has to be rendered at both places even though it is kept
    // once.
    r.add_failed(InvalidJson, bad_json);
    r.add_typed();
    // The first argument is the line's position in the body, counted with the failed lines, and
    // not its rank among the typed ones.
    r.imported(0, "x", t.return_doc ? "<x>" : "");
    r.refused(2, AlreadyExists, "a\"b");
    r.refused(4, NotFound, "q");
    // This refusal is given no id, and its message names none.
    r.refused(5, OutsideKeyFilter);
    r.imported(7, "y\"", t.return_doc ? "<y\">" : "");
    EXPECT_EQ(r.text(), t.expected);
    EXPECT_EQ(r.kinds(),
              (std::vector<ImportLine>{Imported, InvalidJson, AlreadyExists, DoesNotType, NotFound,
                                       OutsideKeyFilter, InvalidJson, Imported}));
    for (std::size_t piece : {std::size_t{1}, std::size_t{17}, std::size_t{100}}) {
      std::string joined;
      // The cursor carries the place from one render call to the next, so a new one is needed for
      // each piece size.
      ImportResults::Cursor at;
      std::size_t pieces = 0;
      while (!r.done(at)) {
        // Each call gets an empty string, so joining the pieces shows any line that is lost,
        // repeated or left without its newline.
        std::string out;
        r.render(at, out, piece);
        joined += out;
        ++pieces;
      }
      EXPECT_EQ(joined, t.expected) << piece;
      // The piece size is not a cap: asked for 1 byte, eight calls still deliver eight lines, so a
      // call goes on past the size asked for.
      if (piece == 1) EXPECT_EQ(pieces, 8u);
    }
  }
}

// Lines are parsed a block at a time: across the blocks of a long body of short lines, each
// line keeps its place, and the documents between failing lines are the ones written.
TEST(ImportJsonLines, LinesKeepTheirPlacesAcrossParseBlocks) {
  using enum ImportLine;
  for (auto mode : {schema::IndexMode::Realtime, schema::IndexMode::Batch}) {
    SCOPED_TRACE(mode == schema::IndexMode::Batch ? "batch" : "realtime");
    auto state = std::make_shared<CollectionsState>();
    state->registry = std::make_shared<collection::CollectionRegistry>(std::nullopt, 1000,
                                                                       collection::StorageHooks{});
    ASSERT_TRUE(state->registry->create_collection(books_schema(mode)));
    // 3 lines in 7 fail (bad JSON, then no title), with blank lines between some.
    constexpr std::size_t kLines = 70000;
    std::string body;
    std::vector<ImportLine> expected;
    for (std::size_t i = 0; i < kLines; ++i) {
      // By i % 7, remainder 1 is an unclosed object, 4 an object without a title and 5 an array;
      // 0, 2, 3 and 6 are imported. An array is valid JSON but no document, so it counts as not
      // typing and not as bad JSON.
      if (i % 7 == 1) {
        body += "{\n";
        expected.push_back(InvalidJson);
      } else if (i % 7 == 4) {
        body += "{\"id\":\"n" + std::to_string(i) + "\"}\n";
        expected.push_back(DoesNotType);
      } else if (i % 7 == 5) {
        // The array is followed by an empty line and a line with one space. Neither gets a result,
        // so the lines after them must not shift in the results.
        body += "[" + std::to_string(i) + "]\n\n \n";
        expected.push_back(DoesNotType);
      } else {
        body += "{\"id\":\"" + std::to_string(i) + "\",\"title\":\"t" + std::to_string(i) + "\"}\n";
        expected.push_back(Imported);
      }
    }
    JsonImportOptions options;
    options.return_id = true;
    auto out = import_json_lines(state, nullptr, kInPlace, state->registry->get("books"), "books",
                                 options, body);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->results.kinds(), expected);
    // 70000 is a multiple of 7, so the division is exact: 10000 x 4 = 40000 imported.
    EXPECT_EQ(out->imported, kLines / 7 * 4);
    const std::string text = out->results.text();
    // Newlines separate the results and do not end them, hence one fewer than the lines.
    EXPECT_EQ(std::ranges::count(text, '\n'), static_cast<std::ptrdiff_t>(kLines - 1));
    // 69999 is 7 x 9999 + 6, an imported line, so the body's last result carries its id.
    EXPECT_TRUE(text.ends_with("{\"success\": true, \"id\": \"69999\"}"))
        << text.substr(text.size() - 80);
    // Ids from both ends of the body and from near 16384 and 32768. Each has remainder 0, 2, 3 or
    // 6 and so was imported: 16383 is 7 x 2340 + 3. A document that took the place of a neighbour
    // would show the wrong title.
    for (const char* id : {"0", "16383", "16386", "32769", "69996", "69999"}) {
      EXPECT_EQ(title_of(*state->registry->get("books"), id), std::string("t") + id) << id;
    }
    EXPECT_EQ(title_of(*state->registry->get("books"), "n4"), "<missing>");
    // The realtime import starts a compaction of its large overlay: it ends before the state.
    EXPECT_TRUE(state->jobs.wait_idle(std::chrono::steady_clock::now() + std::chrono::minutes(2)));
  }
}

// A body of failing lines keeps a code per line and each distinct text once: never the ~90
// bytes of an error line per line.
TEST(ImportResults, FailingLinesHoldACodeEach) {
  ImportResults r;
  constexpr std::size_t kLines = 200000;
  for (std::size_t i = 0; i < kLines; ++i) {
    // Two texts alternate, so a store that merely compared a text with the previous one would keep
    // 200000 copies.
    r.add_failed(ImportLine::InvalidJson, i % 2 == 0 ? "Invalid JSON: one" : "Invalid JSON: two");
  }
  // At most 8 bytes a line, 1.6 million here, while the rendered text below is close to 9.8
  // million.
  EXPECT_LE(r.held_bytes(), kLines * 8);
  // Both texts have 17 characters, which makes a result line of 48 bytes and 49 with its newline;
  // the last line has no newline.
  EXPECT_EQ(r.text().size(), kLines * 49 - 1);
}

TEST(ImportJsonLines, AdmissionRefusesABodyAboveTheMemoryLimit) {
  // A limit of 0 means no limit, so the body is admitted whatever the process already uses.
  EXPECT_TRUE(admit_json_import(0, 1000));
  // The running process uses more than a limit of 1 byte by itself, so the refusal does not depend
  // on the machine.
  auto refused = admit_json_import(1, 1000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::ServiceUnavailable);
  // Just the start is compared, because the memory in use that follows differs from run to run.
  EXPECT_TRUE(refused.error().message.starts_with("Insufficient memory: using "))
      << refused.error().message;
}

}  // namespace
}  // namespace halvex::services
