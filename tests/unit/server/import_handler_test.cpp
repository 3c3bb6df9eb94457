// The JSON-lines import handler called directly: result lines of a large body (parsed in
// parallel) in input order, and an import that a schema change overtakes between its lookup
// and its write.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "collection/collection_registry.hpp"
#include "server/app_state.hpp"
#include "server/routes/import.hpp"
#include "services/collections_state.hpp"
#include "services/documents.hpp"

namespace halvex::server {
namespace {

schema::Schema books_schema(schema::IndexMode mode) {
  schema::Schema s;
  s.name = "books";
  schema::FieldDef title;
  title.name = "title";
  title.type = schema::FieldType::String;
  schema::FieldDef year;
  year.name = "year";
  year.type = schema::FieldType::Int32;
  year.optional = true;
  s.fields = {title, year};
  s.index_mode = mode;
  return s;
}

std::shared_ptr<CollectionsState> make_state() {
  auto state = std::make_shared<CollectionsState>();
  state->registry = std::make_shared<collection::CollectionRegistry>(
      std::nullopt, 1000, collection::StorageHooks{});
  return state;
}

Request import_request(std::string body, std::string query = "") {
  Request r;
  r.method = "POST";
  r.path = "/collections/books/documents/import";
  r.query = std::move(query);
  r.params = {{"name", "books"}};
  r.body = std::move(body);
  return r;
}

std::string title_in(const std::shared_ptr<collection::Collection>& c, const std::string& id) {
  const auto snap = c->snapshot();
  auto d = services::lookup_document(*snap.overlay, *snap.bundle, id);
  if (!d) return "<missing>";
  return std::get<std::string>(d->values[0].v);
}

TEST(ImportHandler, ResultLinesKeepInputOrderInALargeBody) {
  for (auto mode : {schema::IndexMode::Batch, schema::IndexMode::Realtime}) {
    auto state = make_state();
    ASSERT_TRUE(state->registry->create_collection(books_schema(mode)));
    AppState app;
    std::string body;
    std::string expected;
    for (int i = 0; i < 2000; ++i) {
      if (!body.empty()) body += '\n';
      if (!expected.empty()) expected += '\n';
      if (i % 97 == 5) {
        body += "{\"id\":\"" + std::to_string(i) + "\",\"year\":1}";  // no title
        expected += R"({"success": false, "error": "Required field 'title' is missing"})";
      } else {
        body += "{\"id\":\"" + std::to_string(i) + "\",\"title\":\"t" + std::to_string(i) + "\"}";
        expected += R"({"success": true, "id": ")" + std::to_string(i) + "\"}";
      }
      if (i == 1000) body += "\n   \n";  // a blank line gets no result line
    }
    Request r = import_request(body, "return_id=true");
    Response out = import_documents_handler(state, app, r);
    ASSERT_EQ(out.status, 200) << out.body;
    EXPECT_EQ(out.body, expected);
    auto c = state->registry->get("books");
    EXPECT_EQ(c->num_documents(), 2000u - 21u);
    EXPECT_EQ(title_in(c, "1999"), "t1999");
    EXPECT_EQ(title_in(c, "5"), "<missing>");
    EXPECT_TRUE(state->jobs.wait_idle(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  }
}

// Regression: an import that looked the collection up before a schema change replaced it
// wrote into the retired collection and answered success; the documents were lost.
TEST(ImportHandler, AnImportOvertakenByASchemaChangeWritesIntoTheReplacement) {
  for (auto mode : {schema::IndexMode::Batch, schema::IndexMode::Realtime}) {
    auto state = make_state();
    ASSERT_TRUE(state->registry->create_collection(books_schema(mode)));
    AppState app;
    Response out;
    std::thread importer;
    {
      // Holding the write lock stops the import after its lookup and parse.
      std::lock_guard hold(state->write_lock("books"));
      importer = std::thread([&] {
        Request r = import_request("{\"id\":\"1\",\"title\":\"kept\"}\n{\"id\":\"2\",\"title\":\"x\"}");
        out = import_documents_handler(state, app, r);
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      schema::FieldDef genre;
      genre.name = "genre";
      genre.type = schema::FieldType::String;
      genre.optional = true;
      ASSERT_TRUE(state->registry->update_schema("books", {genre}));
    }
    importer.join();
    ASSERT_EQ(out.status, 200) << out.body;
    auto c = state->registry->get("books");
    EXPECT_EQ(c->num_documents(), 2u);
    EXPECT_EQ(title_in(c, "1"), "kept");
  }
}

}  // namespace
}  // namespace halvex::server
