// POST /collections, GET /collections and GET /collections/{name}.
#include "server/routes/collections.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "auth/auth_middleware.hpp"
#include "auth/collection_access.hpp"
#include "collection/alias_registry.hpp"
#include "collection/collection_registry.hpp"
#include "common/json_write.hpp"
#include "schema/schema_reader.hpp"
#include "search/search_cache.hpp"
#include "server/app_state.hpp"
#include "server/collection_access.hpp"
#include "server/extract.hpp"
#include "server/routes/aliases.hpp"
#include "server/routes/collection_lifecycle.hpp"
#include "server/routes/collections_query.hpp"
#include "server/routes/documents.hpp"
#include "server/routes/import.hpp"
#include "server/routes/multi_search.hpp"
#include "server/routes/search.hpp"
#include "server/write_dispatch.hpp"
#include "services/collection_lifecycle.hpp"

namespace halvex::server {
namespace {

// Answers the requests that create, describe and list collections, and binds these and the
// document handlers to their routes. A handler runs as a chain of steps, each giving either a
// value or a finished refusal, and the first refusal ends it. Creation reads and authorises the
// schema before the service takes it over, while the two reads go to the registry and describe
// what they find. The installer hands one shared state to the route handlers, so a collection made
// by one request is looked up in the same registry by the next.
std::string_view trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

ApiError from_collection_error(const collection::CollectionError& error) {
  using K = collection::CollectionError::Kind;
  switch (error.kind) {
    case K::AlreadyExists:
      // For these two kinds `error.text` is only the collection name, and the sentence is built
      // around it; for the kinds that reach the last return it is already the whole message.
      return {ApiError::Conflict, fmt::format("Collection `{}` already exists.", error.text)};
    case K::NotFound:
      return {ApiError::NotFound, fmt::format("Collection `{}` not found.", error.text)};
    case K::Unavailable:
      // This kind takes the general error conversion, so its status is chosen there rather than
      // here.
      return ApiError::from(error.to_error());
    case K::Invalid:
    case K::LimitReached:
      break;
  }
  return {ApiError::BadRequest, error.text};
}

Response collection_not_found(std::string_view name) {
  return ApiError(ApiError::NotFound, fmt::format("Collection `{}` not found.", name))
      .into_response();
}

Response write_collection_description(const schema::CollectionSummary& summary) {
  return Response::json(schema::collection_summary_json(summary));
}

Response create_collection_handler(CollectionsState& collections, AppState& app, Request& request) {
  if (auto refusal = check_json_content_type(request)) return *refusal;
  auto parsed = schema::read_schema_text(request.body);
  if (!parsed) return json_body_refusal(parsed.error());
  // A copy, because `*parsed` is moved into the service further down while the name is still
  // needed for the alias conflict message.
  const std::string name = parsed->name;
  // The new name is a collection the request touches.
  if (auto allowed = authorize_request_collections(collections, request, std::span(&name, 1));
      !allowed) {
    return std::move(allowed.error());
  }
  // Has to run before the creation call: it reads the fields and set lists of `*parsed`, which are
  // gone after the move.
  if (auto refused = refuse_unreadable_sets(
          request, sets_attached_by(parsed->fields, parsed->synonym_sets, parsed->curation_sets))) {
    return std::move(*refused);
  }
  auto created = services::create_live_collection(collections, app.collection_build_lock,
                                                  std::move(*parsed), true);
  if (!created) {
    using services::CreateRefusal;
    // `unsaved` holds the message for this kind alone; the alias refusal carries no text that is
    // used here, and what remains is read from the registry error in `error`.
    if (created.error().kind == CreateRefusal::Unsaved) {
      return ApiError(ApiError::Internal, created.error().unsaved.message).into_response();
    }
    if (created.error().kind == CreateRefusal::AliasExists) {
      return ApiError(ApiError::Conflict,
                      fmt::format("An alias with name `{}` already exists \u2014 collection names "
                                  "cannot shadow alias names.",
                                  name))
          .into_response();
    }
    return from_collection_error(created.error().error).into_response();
  }
  return write_collection_description(*created);
}

Response get_collection_handler(CollectionsState& collections, Request& request) {
  auto name = path_param(request, "name");
  if (!name) return name.error();
  // The lookup uses the resolved name, but the 404 below quotes `*name`, so a caller who used an
  // alias sees the spelling they sent.
  auto resolved = resolve_collection_name(collections, request, *name);
  if (!resolved) return resolved.error();
  auto c = collections.registry->get(*resolved);
  if (!c) return collection_not_found(*name);
  return write_collection_description(services::collection_summary(*c));
}

Response list_collections_handler(CollectionsState& collections, Request& request) {
  // The parameters are read before the registry is touched, and in this order, so with several bad
  // ones the answer names `exclude_fields` first, then `limit`, then `offset`.
  QueryParams params(request.query);
  auto exclude = params.text("exclude_fields");
  if (!exclude) return exclude.error();
  auto limit = params.u64("limit");
  if (!limit) return limit.error();
  auto offset = params.u64("offset");
  if (!offset) return offset.error();

  // A local list of shared pointers: erasing from it and moving out of it below leaves the
  // registry as it was.
  auto all = collections.registry->snapshot();
  // A key limited to some collections lists only those.
  if (const auto* key = request.extension<auth::ResolvedKey>()) {
    std::erase_if(all, [&](const auto& c) {
      return !auth::may_access_collection(key, "collections:list", c->name());
    });
  }
  // The creation time is loaded once per collection and kept beside it, so the comparisons of the
  // sort work on values that cannot change midway.
  std::vector<std::pair<std::uint64_t, std::shared_ptr<collection::Collection>>> sorted;
  sorted.reserve(all.size());
  // `std::move(c)` is only a cast until the pair is built, and by then the load through `c` has
  // been done.
  for (auto& c : all) sorted.emplace_back(c->created_at.load(), std::move(c));
  // Newest first, and by name among equal times: (5, b), (9, c), (5, a) becomes c, a, b. The name
  // keeps pages steady when collections share a creation time.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second->name() < b.second->name();
  });

  std::vector<std::string> excluded;
  if (*exclude) {
    std::string_view rest = **exclude;
    // Splits at commas and drops blank pieces: " a,,b " gives "a" and "b". Without a comma
    // `substr(0, npos)` takes all that is left, and the loop ends after that piece.
    while (true) {
      const std::size_t comma = rest.find(',');
      auto piece = trim(rest.substr(0, comma));
      if (!piece.empty()) excluded.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }

  const std::uint64_t skip = offset->value_or(0);
  // A missing limit means no limit. With 5 collections, offset 3 and limit 10 give the entries at
  // 3 and 4; a limit of 0 or an offset past the end gives an empty array.
  const std::uint64_t take = limit->value_or(UINT64_MAX);
  common::JsonWriter w;
  w.begin_array();
  std::uint64_t taken = 0;
  for (std::uint64_t i = skip; i < sorted.size() && taken < take; ++i, ++taken) {
    auto obj = schema::collection_summary_to_json(services::collection_summary(*sorted[i].second));
    // Dropped from every listed entry, whether or not the caller excludes it.
    obj.erase("overlay");
    // Only top-level members can be excluded: a dotted name is compared as one literal key, and a
    // name that is not there changes nothing.
    for (const auto& name : excluded) obj.erase(name);
    w.value(boost::json::value(std::move(obj)));
  }
  w.end_array();
  return Response::json(w.take());
}

void install_collection_routes(Router& router, std::shared_ptr<CollectionsState> state) {
  // Runs before a handler is bound, and keeps a cache that the state already has.
  if (!state->search_cache) state->search_cache = std::make_shared<search::SearchCache>();
  using Fn = Response (*)(CollectionsState&, Request&);
  // The returned handler owns its copies of `state` and `fn`; it must not refer to the locals of
  // this function, which are gone by the time a request arrives.
  auto bind = [&](Fn fn) -> Handler {
    return [state, fn](AppState&, Request& request) { return fn(*state, request); };
  };
  router.set_handler("POST", "/collections", [state](AppState& app, Request& request) {
    return answer_as_server_change(*state, request, [state, &app](Request& r) {
      return create_collection_handler(*state, app, r);
    });
  });
  router.set_handler("GET", "/collections", bind(list_collections_handler));
  router.set_handler("GET", "/collections/{name}", bind(get_collection_handler));
  // Creation and import go through the embedding-aware dispatch, while the update and delete
  // routes below use the plain write one.
  router.set_handler("POST", "/collections/{name}/documents", [state](AppState&, Request& request) {
    return write_off_worker_when_embedding(
        *state, request, [state](Request& r) { return create_document_handler(state, r); });
  });
  router.set_handler("GET", "/collections/{name}/documents/search",
                     [state](AppState& app, Request& request) {
                       return search_off_worker_when_calling_out(*state, app, request);
                     });
  router.set_handler("GET", "/collections/{name}/documents/{id}",
                     [state](AppState& app, Request& request) {
                       return get_document_handler(app, *state, request);
                     });
  router.set_handler(
      "PATCH", "/collections/{name}/documents/{id}", [state](AppState&, Request& request) {
        return answer_as_write(*state, request,
                               [state](Request& r) { return update_document_handler(state, r); });
      });
  router.set_handler(
      "DELETE", "/collections/{name}/documents/{id}", [state](AppState&, Request& request) {
        return answer_as_write(*state, request,
                               [state](Request& r) { return delete_document_handler(state, r); });
      });
  router.set_handler(
      "POST", "/collections/{name}/documents/import", [state](AppState& app, Request& request) {
        return write_off_worker_when_embedding(*state, request, [state, &app](Request& r) {
          return import_documents_handler(state, app, r);
        });
      });
  install_lifecycle_routes(router, state);
  install_multi_search_route(router, state);
}

}  // namespace halvex::server
