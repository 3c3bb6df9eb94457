// The collection-access decision and the limits on keys created by keys.
#include "auth/collection_access.hpp"

#include <utility>
#include <vector>

#include "auth/authorization.hpp"
#include "common/log.hpp"

namespace halvex::auth {

namespace {

constexpr std::string_view kTarget = "halvex::auth";
constexpr std::string_view kResourceDenied = "API key is not allowed to access this resource.";
constexpr std::string_view kCollectionDenied = "API key is not allowed to access this collection.";
constexpr std::string_view kKeyRightsDenied =
    "API key is not allowed to create a key with more rights than its own.";

// Logs the refusal as well as building it, so callers that must stay silent have to avoid this
// function. The event goes only to the log and the message only to the denial; the log gets a
// prefix of the key, not its value.
AuthDenial denied(std::string_view event, std::string_view message, const ResolvedKey& key,
                  std::string_view action, std::string_view collection) {
  log::warn(kTarget, event,
            {{"key_prefix", secret_prefix(key.key.value_prefix)},
             {"action", action},
             {"collection", collection}});
  return AuthDenial{403, std::string(message)};
}

std::optional<AuthDenial> decide(const ResolvedKey* key, std::string_view action,
                                 std::span<const std::string_view> collections) {
  // Null and bootstrap leave before any list is read; the code below dereferences key.
  if (key == nullptr || key->kind == ResolvedKey::Kind::Bootstrap) return std::nullopt;
  // The action comes before the names: a key that lacks both gets the resource message, not the
  // collection one.
  if (!key_allows_action(key->key.actions, action)) {
    // No single collection caused this refusal, so the first name is logged for context. The empty
    // test is needed because front() on an empty span is undefined.
    return denied("auth denied: action not permitted", kResourceDenied, *key, action,
                  collections.empty() ? std::string_view() : collections.front());
  }
  for (std::string_view name : collections) {
    if (!key_allows_collection(key->key.collections, name)) {
      return denied("auth denied: collection not permitted", kCollectionDenied, *key, action, name);
    }
  }
  return std::nullopt;
}

// Uses the same ".*" mark as key_allows_collection, and the two must change together:
// exceeding_right relies on this to keep patterns away from the name comparison.
bool is_pattern(std::string_view entry) {
  return entry == "*" || entry.find(".*") != std::string_view::npos;
}

// Compares text only: a ".*" entry in the list matches itself and no other name.
bool contains(std::span<const std::string> list, std::string_view entry) {
  for (const std::string& e : list) {
    if (e == entry) return true;
  }
  return false;
}

}  // namespace

std::optional<AuthDenial> authorize_collections(const ResolvedKey* key, std::string_view action,
                                                std::span<const std::string> collections) {
  // The views borrow the caller's strings; decide uses them only during the call.
  std::vector<std::string_view> views(collections.begin(), collections.end());
  return decide(key, action, views);
}

std::optional<AuthDenial> authorize_collections(
    const ResolvedKey* key, std::string_view action,
    std::initializer_list<std::string_view> collections) {
  return decide(key, action,
                std::span<const std::string_view>(collections.begin(), collections.size()));
}

// Repeats the conditions of decide, which would log. A change to the rule has to be made in both,
// or lists would show collections that requests are refused.
bool may_access_collection(const ResolvedKey* key, std::string_view action,
                           std::string_view collection) {
  if (key == nullptr || key->kind == ResolvedKey::Kind::Bootstrap) return true;
  return key_allows_action(key->key.actions, action) &&
         key_allows_collection(key->key.collections, collection);
}

namespace {

// Why `key` may not read what `GET path` shows: the event to log; nullopt when it may.
std::optional<std::string_view> server_read_refusal(const ResolvedKey* key,
                                                    const RouteAction& route) {
  if (key == nullptr || key->kind == ResolvedKey::Kind::Bootstrap) return std::nullopt;
  if (!key_allows_action(key->key.actions, route.action)) {
    return "auth denied: action not permitted";
  }
  // The action alone is not enough: a key limited to "logs_.*" is refused here, since server-wide
  // state belongs to no one collection.
  if (!key_allows_all_collections(key->key.collections)) {
    return "auth denied: server-wide route needs every collection";
  }
  return std::nullopt;
}

// The GET routes of the kinds `named` holds.
template <class Fn>
std::optional<AuthDenial> first_unreadable_set(const NamedSets& named, Fn&& refused) {
  // The braces are ordinary text to route_to_action, which goes by the segment count and the fixed
  // names. The last three paths give synonym_sets:get, stopwords:get and stemming:get.
  // "/curation_sets/{name}" is not in its table and gives "*", so curation sets need a key with
  // every action.
  const std::pair<bool, std::string_view> kinds[] = {
      {named.curation_sets, "/curation_sets/{name}"},
      {named.synonym_sets, "/synonym_sets/{name}"},
      {named.stopwords, "/stopwords/{id}"},
      {named.stemming_dictionaries, "/stemming/dictionaries/{id}"},
  };
  // Stops at the first refusal, so authorize_set_use logs at most one event. The array order
  // decides which kind is reported when several would be refused.
  for (const auto& [is_named, path] : kinds) {
    if (!is_named) continue;
    if (auto denial = refused(path)) return denial;
  }
  return std::nullopt;
}

}  // namespace

std::optional<AuthDenial> authorize_server_read(const ResolvedKey* key, std::string_view path) {
  const RouteAction route = route_to_action("GET", path);
  const auto event = server_read_refusal(key, route);
  if (!event) return std::nullopt;
  // server_read_refusal gives an event only for a non-null key, so *key is valid here.
  return denied(*event, kResourceDenied, *key, route.action, "");
}

std::optional<AuthDenial> authorize_set_use(const ResolvedKey* key, const NamedSets& named) {
  return first_unreadable_set(
      named, [key](std::string_view path) { return authorize_server_read(key, path); });
}

bool may_use_sets(const ResolvedKey* key, const NamedSets& named) {
  return !first_unreadable_set(named, [key](std::string_view path) -> std::optional<AuthDenial> {
    if (!server_read_refusal(key, route_to_action("GET", path))) return std::nullopt;
    // Only a signal that stops first_unreadable_set; its content is dropped by the negation.
    // Asking server_read_refusal directly, not authorize_server_read, is what keeps this out of
    // the log.
    return AuthDenial{403, std::string(kResourceDenied)};
  });
}

namespace {

// The first right of (actions, collections, expires_at) beyond `key`'s own: the event and the
// entry it names; nullopt when all of them are within.
struct Excess {
  // Both members are views: the event refers to a literal, the entry to a string in the caller's
  // lists. Use an Excess while those lists are alive.
  std::string_view event;
  std::string_view entry;
};

std::optional<Excess> exceeding_right(const ResolvedKey& key, std::span<const std::string> actions,
                                      std::span<const std::string> collections,
                                      std::optional<std::uint64_t> expires_at) {
  const PersistedKey& own = key.key;
  // A scoped key without any restriction passes this block and is then compared by key.key, like a
  // stored one.
  if (const ScopedKeyParams* scoped = key.scoped_params()) {
    // Every restriction counts: a stored key could carry none of them.
    if (scoped->filter_by || scoped->limit_hits || scoped->expires_at || scoped->include_fields ||
        scoped->exclude_fields) {
      return Excess{"auth denied: scoped key may not create keys", ""};
    }
  }
  for (const std::string& action : actions) {
    // "*" as a requested action is only within a key that holds "*" itself.
    if (!key_allows_action(own.actions, action)) {
      return Excess{"auth denied: key rights exceed the creator's", action};
    }
  }
  // With own collections {"logs_.*"}, "logs_eu" passes through the regex and "logs_.*" as the same
  // text, while "logs_e.*" is refused although it is narrower. Treating patterns as names would
  // let "logs_.*|x.*" through, because that text itself matches "logs_.*", and the new key would
  // then also reach "x1".
  for (const std::string& entry : collections) {
    // A pattern's set of names cannot be compared with another pattern's: a pattern is only
    // within "*" or the same pattern.
    const bool within = is_pattern(entry)
                            ? contains(own.collections, "*") || contains(own.collections, entry)
                            : key_allows_collection(own.collections, entry);
    if (!within) return Excess{"auth denied: key rights exceed the creator's", entry};
  }
  // If the creator expires at 1000, a request for 1000 passes, while 1001 or no expiry at all is
  // refused. A creator without an expiry sets no limit.
  if (own.expires_at && (!expires_at || *expires_at > *own.expires_at)) {
    return Excess{"auth denied: key rights exceed the creator's", ""};
  }
  return std::nullopt;
}

}  // namespace

// Judges only the rights being handed out. Whether the key holds keys:create itself is not tested
// here; that name is only what the log shows as the action.
std::optional<AuthDenial> authorize_key_creation(const ResolvedKey* key,
                                                 const CreateKeyRequest& request) {
  if (key == nullptr || key->kind == ResolvedKey::Kind::Bootstrap) return std::nullopt;
  auto excess = exceeding_right(*key, request.actions, request.collections, request.expires_at);
  if (!excess) return std::nullopt;
  return denied(excess->event, kKeyRightsDenied, *key, "keys:create", excess->entry);
}

bool key_within_rights(const ResolvedKey* key, const PersistedKey& other) {
  if (key == nullptr || key->kind == ResolvedKey::Kind::Bootstrap) return true;
  // For a scoped key with a restriction this is false whatever other holds, as exceeding_right
  // returns before it looks at the lists.
  return !exceeding_right(*key, other.actions, other.collections, other.expires_at);
}

}  // namespace halvex::auth
