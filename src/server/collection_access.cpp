// The route handlers' form of the collection-access decision.
#include "server/collection_access.hpp"

#include <algorithm>

#include "auth/auth_middleware.hpp"
#include "auth/authorization.hpp"
#include "auth/collection_access.hpp"
#include "search/query_analysis.hpp"
#include "server/api_error.hpp"

namespace halvex::server {

// Gives back the resolved names, or the finished 403 that the handler can return as it is. The
// other request checks here follow the same pattern: the key comes from the request, a service or
// auth function decides, and only the refusal is turned into a response.
std::expected<std::vector<std::string>, Response> authorize_request_collections(
    const CollectionsState& state, const Request& request, std::span<const std::string> names,
    std::string_view action) {
  // Declared outside the branch because action is only a view: it must still point at live text
  // when the service reads it below.
  std::string route_action;
  if (action.empty()) {
    route_action = auth::route_to_action(request.method, request.path).action;
    action = route_action;
  }
  auto resolved = services::authorize_key_collections(state, request.extension<auth::ResolvedKey>(),
                                                      names, action);
  if (!resolved) {
    return std::unexpected(ApiError(ApiError::Forbidden, resolved.error().message).into_response());
  }
  return std::move(*resolved);
}

std::expected<std::string, Response> resolve_collection_name(const CollectionsState& state,
                                                             const Request& request,
                                                             std::string_view name) {
  // The service takes a span of strings, so the view is copied into a local that outlives the call
  // and is passed as a list of one. With no action given, the route's own action is what gets
  // checked.
  const std::string one(name);
  auto resolved = authorize_request_collections(state, request, std::span(&one, 1));
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // Relies on a successful result holding an entry for the single name passed in.
  return std::move(resolved->front());
}

bool key_may_access(const Request& request, std::string_view name) {
  return services::key_may_access(request.extension<auth::ResolvedKey>(), name);
}

// An empty optional means the handler may go on; a value is the answer to send instead.
std::optional<Response> refuse_whole_collection_change(const Request& request) {
  if (!services::key_filters_documents(request.extension<auth::ResolvedKey>())) {
    return std::nullopt;
  }
  return ApiError(ApiError::Forbidden, "API key is not allowed to access this resource.")
      .into_response();
}

std::optional<Response> refuse_joined_write(const CollectionsState& state, const Request& request,
                                            const std::string& resolved,
                                            const schema::Schema& schema) {
  auto refused = services::refuse_joined_write(state, request.extension<auth::ResolvedKey>(),
                                               resolved, schema);
  // Despite its name, the variable holds a value when the write is allowed and an error when it is
  // refused, so success maps to no response.
  if (refused) return std::nullopt;
  return ApiError::from(refused.error()).into_response();
}

std::optional<Response> refuse_unreadable_sets(const Request& request,
                                               const auth::NamedSets& named) {
  auto denial = auth::authorize_set_use(request.extension<auth::ResolvedKey>(), named);
  if (!denial) return std::nullopt;
  return ApiError(ApiError::Forbidden, std::move(denial->message)).into_response();
}

auth::NamedSets sets_attached_by(std::span<const schema::FieldDef> fields,
                                 const std::optional<std::vector<std::string>>& synonym_sets,
                                 const std::optional<std::vector<std::string>>& curation_sets) {
  // A list that is absent and one that is present but empty both count as attaching nothing.
  const auto names = [](const std::optional<std::vector<std::string>>& list) {
    return list && !list->empty();
  };
  // The stopwords flag isn't set here and keeps its default, since nothing passed in can attach
  // stopwords.
  return {.curation_sets = names(curation_sets),
          .synonym_sets = names(synonym_sets),
          .stemming_dictionaries = std::ranges::any_of(fields, [](const schema::FieldDef& f) {
            return f.stem_dictionary.has_value() && !f.drop;
          })};
}

auth::NamedSets sets_named_by_search(const std::optional<std::string>& synonym_sets,
                                     const std::optional<std::string>& stopwords) {
  // The search looks up every piece that is not empty once trimmed.
  const auto holds_name = [](std::string_view text) {
    // A text such as " , " splits into blank pieces only and names no set, while "a, " names one.
    return std::ranges::any_of(search::split_trimmed(text),
                               [](std::string_view piece) { return !piece.empty(); });
  };
  return {.synonym_sets = synonym_sets && holds_name(*synonym_sets),
          .stopwords = stopwords.has_value()};
}

auth::NamedSets sets_named_by_preset(const search::PresetValue& preset) {
  const auto text = [](const boost::json::object& params,
                       std::string_view key) -> std::optional<std::string> {
    // A parameter that is missing or is not a string gives nullopt, so a number under stopwords
    // counts as not named.
    const auto* v = params.if_contains(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
  };
  auth::NamedSets named;
  const auto add = [&](const boost::json::object& params) {
    const auth::NamedSets one =
        sets_named_by_search(text(params, "synonym_sets"), text(params, "stopwords"));
    // Flags are only ever turned on. In a multi-search preset where just the second search names
    // synonym sets, the result still asks for the right to read them.
    named.synonym_sets = named.synonym_sets || one.synonym_sets;
    named.stopwords = named.stopwords || one.stopwords;
  };
  if (const auto* single = preset.single()) {
    add(single->params);
  } else if (const auto* multi = std::get_if<search::PresetValue::Multi>(&preset.value)) {
    for (const boost::json::object& params : multi->searches) add(params);
  }
  return named;
}

}  // namespace halvex::server
