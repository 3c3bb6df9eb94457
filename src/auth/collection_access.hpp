// The one decision on which collections a request may touch, and on the rights a key may
// hand out. Every route and feature that reads or writes collections calls
// `authorize_collections` with all of them (as named and as resolved through aliases).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "auth/auth_middleware.hpp"
#include "auth/persisted_key.hpp"

namespace halvex::auth {

// Whether `key` may perform `action` on every collection of `collections`. The bootstrap key
// may do everything; no key (a request that passed no authentication: exempt paths and
// in-process callers) is not limited here either. A stored or scoped key needs `action`
// allowed by its (parent's) actions and every name allowed by its collections; the first
// refused name gives 403 "API key is not allowed to access this collection." with a WARN
// event "auth denied: collection not permitted" (target halvex::auth). An empty list asks
// about the action only.
std::optional<AuthDenial> authorize_collections(const ResolvedKey* key, std::string_view action,
                                                std::span<const std::string> collections);
std::optional<AuthDenial> authorize_collections(
    const ResolvedKey* key, std::string_view action,
    std::initializer_list<std::string_view> collections);

// Whether `key` may take `action` on `collection`, asked to decide what a list shows: logs
// nothing, as nothing is refused.
bool may_access_collection(const ResolvedKey* key, std::string_view action,
                           std::string_view collection);

// Whether `key` may read the server-wide state that `GET path` shows (a preset, a curation
// set): what the middleware asks of that route, the route's action and a key for every
// collection. A search or a schema that uses such state needs the right to read it. 403
// "API key is not allowed to access this resource." with a WARN event otherwise.
std::optional<AuthDenial> authorize_server_read(const ResolvedKey* key, std::string_view path);

// The kinds of server-wide set a search uses by name or a schema attaches. A kind counts as
// named whatever the names are: a name of no set is refused as a name of one, so a refusal
// tells nothing of which sets exist.
struct NamedSets {
  bool curation_sets = false;
  bool synonym_sets = false;
  bool stopwords = false;
  bool stemming_dictionaries = false;
};

// Whether `key` may read every kind of set that `named` holds (authorize_server_read of that
// kind's GET route): using or attaching a set needs the right to read it.
std::optional<AuthDenial> authorize_set_use(const ResolvedKey* key, const NamedSets& named);

// The same question asked to decide what to show, not to refuse: logs nothing.
bool may_use_sets(const ResolvedKey* key, const NamedSets& named);

// Whether `key` may create a key with `request`'s rights: every requested action must be one
// its own actions allow ("*" only when it holds "*"), every requested collection a name its
// own collections allow (a "*" or ".*" pattern entry only when it holds "*" or that very
// entry), and, when its own rights expire, the new key must expire no later. A scoped key
// with any restriction (filter_by, limit_hits, include_fields, exclude_fields, expires_at) may
// create no key at all: a stored key could not carry it. 403 with a WARN event otherwise.
std::optional<AuthDenial> authorize_key_creation(const ResolvedKey* key,
                                                 const CreateKeyRequest& request);

// Whether `other`'s rights are within `key`'s by the rules of key creation: the keys that a
// key may see and delete. No event is logged.
bool key_within_rights(const ResolvedKey* key, const PersistedKey& other);

}  // namespace halvex::auth
