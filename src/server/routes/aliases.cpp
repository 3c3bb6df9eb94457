// The /aliases endpoints and the alias resolution of collection paths.
#include "server/routes/aliases.hpp"

#include <fmt/format.h>

#include <mutex>
#include <span>

#include "auth/auth_middleware.hpp"
#include "auth/authorization.hpp"
#include "auth/collection_access.hpp"
#include "collection/alias_file.hpp"
#include "collection/alias_registry.hpp"
#include "collection/collection_registry.hpp"
#include "common/json_write.hpp"
#include "common/log.hpp"
#include "common/record_reader.hpp"
#include "server/api_error.hpp"
#include "server/app_state.hpp"
#include "server/extract.hpp"
#include "server/routes/collection_lifecycle.hpp"
#include "server/write_dispatch.hpp"

namespace halvex::server {
namespace {

constexpr const char* kTarget = "halvex::server::routes";

const common::RecordShape& upsert_request_shape() {
  static const common::RecordShape shape("AliasUpsertRequest", {{"collection_name", true, true}});
  return shape;
}

// The body of PUT /aliases/{name}: its collection_name.
Result<std::string> read_alias_upsert_request(std::string_view body) {
  std::string target;
  auto st = common::read_json_text(body, common::kRequestText, [&](common::JsonCursor& c) {
    return c.read_record(upsert_request_shape(),
                         [&](common::JsonCursor& m, std::size_t) { return m.read_string(target); });
  });
  if (!st) return fail(st.error());
  return target;
}

// {"name":...,"collection_name":...}, in that order.
std::string alias_json(std::string_view name, std::string_view target) {
  common::JsonWriter w;
  w.begin_object();
  w.member_string("name", name);
  w.member_string("collection_name", target);
  w.end_object();
  return w.take();
}

Response alias_not_found(std::string_view name) {
  return ApiError(ApiError::NotFound, fmt::format("Alias `{}` not found.", name)).into_response();
}

// The request's key must allow `action` on every collection of `targets`.
std::optional<Response> refuse_targets(const Request& request, std::string_view action,
                                       std::initializer_list<std::string_view> targets) {
  if (auto denial =
          auth::authorize_collections(request.extension<auth::ResolvedKey>(), action, targets)) {
    return ApiError(ApiError::Forbidden, denial->message).into_response();
  }
  return std::nullopt;
}

}  // namespace

Response list_aliases_handler(CollectionsState& state, Request& request) {
  auto all = state.aliases->list();
  const auto* key = request.extension<auth::ResolvedKey>();
  std::erase_if(all, [&](const auto& a) {
    return !auth::may_access_collection(key, "aliases:list", a.collection_name);
  });
  common::JsonWriter w(common::JsonStyle::Compact, 32 + 64 * all.size());
  w.begin_object();
  w.key("aliases");
  w.begin_array();
  for (const auto& a : all) {
    // A generic map's members in byte order.
    w.begin_object();
    w.member_string("collection_name", a.collection_name);
    w.member_string("name", a.name);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return Response::json(w.take());
}

Response upsert_alias_handler(CollectionsState& state, AppState& app, Request& request) {
  auto name = path_param(request, "name");
  if (!name) return name.error();
  if (auto refusal = check_json_content_type(request)) return *refusal;
  auto target = read_alias_upsert_request(request.body);
  if (!target) return json_body_refusal(target.error());

  {
    // Held across the checks and the change, as collection creation holds it across its alias
    // check and registration: an alias and a collection never end up with one name.
    std::lock_guard build_lock(app.collection_build_lock);
    // A suspended collection keeps its name until it is resumed.
    if (state.registry->get(*name) || is_suspended_collection(state, *name)) {
      return ApiError(ApiError::Conflict,
                      fmt::format("A collection with name `{}` already exists \u2014 alias names "
                                  "cannot shadow collection names.",
                                  *name))
          .into_response();
    }
    // The target as given: an alias points at a live collection, never at another alias.
    // A key re-points or creates only aliases whose old and new targets it may access.
    const auto old = state.aliases->get(*name);
    if (auto refusal = refuse_targets(
            request, "aliases:create",
            {*target, old ? std::string_view(old->collection_name) : std::string_view(*target)})) {
      return *refusal;
    }
    if (!state.registry->get(*target)) {
      return ApiError(ApiError::NotFound, fmt::format("Collection `{}` not found.", *target))
          .into_response();
    }
    if (auto st = collection::upsert_alias(*state.aliases, state.data_dir, *name, *target); !st) {
      return ApiError(ApiError::Internal, st.error().message).into_response();
    }
  }
  log::info(kTarget, "Alias upserted", {{"alias", *name}, {"collection", *target}});
  return Response::json(alias_json(*name, *target));
}

Response get_alias_handler(CollectionsState& state, Request& request) {
  auto name = path_param(request, "name");
  if (!name) return name.error();
  auto alias = state.aliases->get(*name);
  if (!alias) return alias_not_found(*name);
  if (auto refusal = refuse_targets(request, "aliases:get", {alias->collection_name})) {
    return *refusal;
  }
  return Response::json(alias_json(alias->name, alias->collection_name));
}

Response delete_alias_handler(CollectionsState& state, AppState& app, Request& request) {
  auto name = path_param(request, "name");
  if (!name) return name.error();
  // Held from the check to the removal, as PUT holds it: the alias cannot be re-pointed to a
  // collection the key may not touch in between.
  std::lock_guard build_lock(app.collection_build_lock);
  if (auto alias = state.aliases->get(*name)) {
    if (auto refusal = refuse_targets(request, "aliases:delete", {alias->collection_name})) {
      return *refusal;
    }
  }
  auto removed = collection::remove_alias(*state.aliases, state.data_dir, *name);
  if (!removed) return ApiError(ApiError::Internal, removed.error().message).into_response();
  if (!*removed) return alias_not_found(*name);
  log::info(kTarget, "Alias deleted", {{"alias", *name}});
  return Response::json(alias_json(*name, **removed));
}

void install_alias_routes(Router& router, std::shared_ptr<CollectionsState> state) {
  using Fn = Response (*)(CollectionsState&, Request&);
  auto bind = [&](Fn fn) -> Handler {
    return [state, fn](AppState&, Request& request) { return fn(*state, request); };
  };
  router.set_handler("GET", "/aliases", bind(list_aliases_handler));
  router.set_handler("PUT", "/aliases/{name}", [state](AppState& app, Request& request) {
    return answer_as_server_change(*state, request, [state, &app](Request& r) {
      return upsert_alias_handler(*state, app, r);
    });
  });
  router.set_handler("GET", "/aliases/{name}", bind(get_alias_handler));
  router.set_handler("DELETE", "/aliases/{name}", [state](AppState& app, Request& request) {
    return answer_as_server_change(*state, request, [state, &app](Request& r) {
      return delete_alias_handler(*state, app, r);
    });
  });
}

}  // namespace halvex::server
