// Scoped API keys: keys a client derives from a stored key and a JSON object of search
// restrictions, recognised by an HMAC over the parameters with the parent's full value.
//
// Key text = standard Base64 (padded) of:
//   bytes 0..43   Base64 (padded) of HMAC-SHA-256(parent value, parameters text)
//   bytes 44..47  the parent's value_prefix
//   bytes 48..    the parameters: JSON text of ScopedKeyParams, exactly as signed
// The decoded bytes must be UTF-8 with characters starting at bytes 44 and 48.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/persisted_key.hpp"
#include "common/result.hpp"

namespace halvex::auth {

class KeyRegistry;

// The restrictions a scoped key carries; unset members restrict nothing.
struct ScopedKeyParams {
  std::optional<std::string> filter_by;
  std::optional<std::string> exclude_fields;
  std::optional<std::string> include_fields;
  std::optional<std::uint32_t> limit_hits;
  std::optional<std::uint64_t> expires_at;  // Unix seconds

  bool operator==(const ScopedKeyParams&) const = default;
};

// An object with the five optional members (unknown members ignored, null = unset) or an
// array of exactly five values in declaration order. Errors are InvalidData or BadRequest.
Result<ScopedKeyParams> parse_scoped_key_params(std::string_view json);

struct VerifiedScopedKey {
  PersistedKey parent;
  ScopedKeyParams params;
};

// The parent and parameters when `presented` is a valid scoped key of a stored key (the
// first by id with its prefix); nullopt otherwise. Takes the registry's lock only to find
// the parent.
std::optional<VerifiedScopedKey> verify_scoped_key(std::string_view presented,
                                                   const KeyRegistry& registry);

// Base64 (padded, 44 characters) of HMAC-SHA-256 with `key` over `message`.
std::string hmac_sha256_base64(std::string_view key, std::string_view message);

// The scoped key a client would derive from `parent_value` and `params_json`.
std::string derive_scoped_key(std::string_view parent_value, std::string_view params_json);

}  // namespace halvex::auth
