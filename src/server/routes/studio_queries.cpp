// GET, POST /api/studio/queries and DELETE /api/studio/queries/{name}: the dashboard's saved
// queries in <data_dir>/studio/queries.json.
#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "common/json_write.hpp"
#include "common/log.hpp"
#include "common/record_reader.hpp"
#include "common/utf8.hpp"
#include "persistence/registry_file.hpp"
#include "server/api_error.hpp"
#include "server/extract.hpp"
#include "server/routes/studio_routes.hpp"

namespace halvex::server {
namespace {

constexpr persistence::RegistryFileInfo kQueriesFile{
    "queries.json", "Failed to load saved queries: {}", "", "Failed to write queries: {}"};

struct SavedQuery {
  std::string name;
  std::string query;
};

const common::RecordShape& saved_query_shape() {
  static const common::RecordShape shape("SavedQuery", {"name", "query"}, {"name", "query"}, true);
  return shape;
}

Status read_saved_query(common::JsonCursor& c, SavedQuery& out) {
  return c.read_record(saved_query_shape(), [&](common::JsonCursor& m, std::size_t i) {
    return i == 0 ? m.read_string(out.name) : m.read_string(out.query);
  });
}

std::filesystem::path studio_dir(const SavedQueryStore& store) { return store.data_dir / "studio"; }

std::filesystem::path queries_path(const SavedQueryStore& store) {
  return studio_dir(store) / kQueriesFile.file_name;
}

struct Loaded {
  bool exists = false;
  // The file exists but holds no readable list (not UTF-8, not a list of saved queries).
  bool invalid = false;
  std::optional<std::string> io_error;  // it could not be read at all
  std::vector<SavedQuery> list;
};

Loaded load(const SavedQueryStore& store) {
  Loaded out;
  std::error_code ec;
  const auto path = queries_path(store);
  if (!std::filesystem::exists(path, ec)) {
    if (ec) out.io_error = ec.message();
    return out;
  }
  out.exists = true;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    out.io_error = std::error_code(errno, std::generic_category()).message();
    return out;
  }
  const std::string body = std::move(text).str();
  std::vector<SavedQuery> list;
  Status st =
      common::is_valid_utf8(body)
          ? common::read_json_text(body, common::kFileText,
                                   [&](common::JsonCursor& c) {
                                     return c.read_array([&](common::JsonCursor& e, std::size_t) {
                                       SavedQuery q;
                                       Status s = read_saved_query(e, q);
                                       if (s) list.push_back(std::move(q));
                                       return s;
                                     });
                                   })
          : fail(ErrorKind::InvalidData, "not UTF-8");
  if (!st) {
    out.invalid = true;
    return out;
  }
  out.list = std::move(list);
  return out;
}

std::string pretty_list(const std::vector<SavedQuery>& list) {
  common::JsonWriter w(common::JsonStyle::Pretty);
  w.begin_array();
  for (const SavedQuery& q : list) {
    w.begin_object();
    w.member_string("name", q.name);
    w.member_string("query", q.query);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

std::optional<Response> write_list(const SavedQueryStore& store,
                                   const std::vector<SavedQuery>& list) {
  auto saved = persistence::save_registry_file(studio_dir(store), kQueriesFile, pretty_list(list));
  if (!saved) return ApiError(ApiError::Internal, saved.error().message).into_response();
  return std::nullopt;
}

Response ok_answer() { return Response::json("{\"ok\":true}"); }

Response query_not_found(std::string_view name) {
  return ApiError(ApiError::NotFound, fmt::format("Query `{}` not found.", name)).into_response();
}

}  // namespace

Response list_saved_queries_handler(SavedQueryStore& store) {
  const Loaded loaded = load(store);
  common::JsonWriter w;
  w.begin_array();
  for (const SavedQuery& q : loaded.list) {
    w.begin_object();
    w.member_string("name", q.name);
    w.member_string("query", q.query);
    w.end_object();
  }
  w.end_array();
  return Response::json(w.take());
}

Response save_query_handler(SavedQueryStore& store, const Request& request) {
  if (auto refusal = check_json_content_type(request)) return *refusal;
  SavedQuery body;
  Status st =
      common::read_json_text(request.body, common::kRequestText,
                             [&](common::JsonCursor& c) { return read_saved_query(c, body); });
  if (!st) return json_body_refusal(st.error());

  std::lock_guard lock(store.write_mutex);
  std::error_code ec;
  std::filesystem::create_directories(studio_dir(store), ec);
  if (ec) {
    return ApiError(ApiError::Internal,
                    fmt::format("Failed to create studio dir: {}", ec.message()))
        .into_response();
  }
  Loaded loaded = load(store);
  if (loaded.io_error) {
    // Never replace a file that could not be read: the stored queries would be lost.
    return ApiError(ApiError::Internal, fmt::format("Failed to read queries: {}", *loaded.io_error))
        .into_response();
  }
  if (loaded.invalid) {
    auto moved = persistence::quarantine_file(queries_path(store));
    if (!moved) {
      return ApiError(ApiError::Internal,
                      fmt::format("Failed to read queries: {}", moved.error().message))
          .into_response();
    }
    log::error("halvex::server::routes", "Saved queries file unreadable; moved aside",
               {{"path", queries_path(store).string()}, {"moved_to", *moved}});
  }
  auto it = std::find_if(loaded.list.begin(), loaded.list.end(),
                         [&](const SavedQuery& q) { return q.name == body.name; });
  if (it != loaded.list.end()) {
    it->query = std::move(body.query);
  } else {
    loaded.list.push_back(std::move(body));
  }
  if (auto failed = write_list(store, loaded.list)) return *failed;
  return ok_answer();
}

Response delete_saved_query_handler(SavedQueryStore& store, const Request& request) {
  auto name = path_param(request, "name");
  if (!name) return name.error();
  std::lock_guard lock(store.write_mutex);
  Loaded loaded = load(store);
  if (!loaded.exists || loaded.invalid || loaded.io_error) return query_not_found(*name);
  const auto before = loaded.list.size();
  std::erase_if(loaded.list, [&](const SavedQuery& q) { return q.name == *name; });
  if (loaded.list.size() == before) return query_not_found(*name);
  if (auto failed = write_list(store, loaded.list)) return *failed;
  return ok_answer();
}

}  // namespace halvex::server
