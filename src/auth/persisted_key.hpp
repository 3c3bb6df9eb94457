// Stored API keys: the record, the body that creates one, and their JSON forms.
//
// keys.json element (pretty, members always in this order):
//   {"id": u64, "value": str, "value_prefix": str, "description": str,
//    "actions": [str], "collections": [str], "expires_at": u64 | null, "autodelete": bool}
// Read back as an object (any order, unknown members skipped, "expires_at" optional) or
// as an array of the eight members.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/record_reader.hpp"
#include "common/result.hpp"

namespace halvex::common {
class JsonWriter;
}

namespace halvex::auth {

struct PersistedKey {
  std::uint64_t id = 0;
  std::string value;         // the full secret
  std::string value_prefix;  // first four characters of `value`, as stored
  std::string description;
  std::vector<std::string> actions;
  std::vector<std::string> collections;
  std::optional<std::uint64_t> expires_at;  // Unix seconds
  bool autodelete = false;

  // A deep copy (the record is a plain value: copying copies everything).
  PersistedKey clone() const { return *this; }
  bool operator==(const PersistedKey&) const = default;
};

// The body of POST /keys. Members "id" and "value" are ignored: the server picks both.
struct CreateKeyRequest {
  std::string description;
  std::vector<std::string> actions;
  std::vector<std::string> collections;
  std::optional<std::uint64_t> expires_at;
  bool autodelete = false;
};

// One keys.json element.
Status read_persisted_key(common::JsonCursor& c, PersistedKey& out);
// The request body text (syntax errors BadRequest, shape errors InvalidData, both with the
// member path and position).
Result<CreateKeyRequest> read_create_key_request(std::string_view body);

// The whole keys.json text for `keys`, in their order ("[]" when empty).
std::string keys_file_text(std::span<const PersistedKey> keys);

// The answer to POST /keys: every member in byte order of the names, the full value
// included, "expires_at" only when set. Compact.
std::string created_key_json(const PersistedKey& key);
// The public view (no value, no autodelete), members in byte order of their names, as
// listed by GET /keys.
void write_key_view_sorted(common::JsonWriter& w, const PersistedKey& key);
// {"keys":[view, ...]}
std::string key_list_json(std::span<const PersistedKey> keys);
// The public view in record order ("id" first), the answer of GET /keys/{id}.
std::string key_view_json(const PersistedKey& key);

// At most the first four characters of a secret, for logs and answers.
std::string secret_prefix(std::string_view secret);

}  // namespace halvex::auth
