// Conversation ids that carry a digest of their owner's rights.
#include "auth/conversation_owner.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <vector>

#include "common/json_write.hpp"

namespace halvex::auth {
namespace {

// Two digits encode one byte, so the owner half takes kHalf / 2 = 8 digest bytes and a full id has
// 32 digits.
constexpr std::size_t kHalf = 16;  // hexadecimal digits of each half of an id
constexpr char kHex[] = "0123456789abcdef";

// Works on its own copy, so the key's lists keep their order. Sorting must come first because
// std::unique drops only neighbours: {"b", "a", "b"} becomes ["a", "b"].
boost::json::array sorted_list(std::vector<std::string> entries) {
  std::ranges::sort(entries);
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  boost::json::array out;
  for (std::string& e : entries) out.emplace_back(e);
  return out;
}

std::string hex_of(const unsigned char* bytes, std::size_t n) {
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  return out;
}

// The owner half of an id: SHA-256 over the random half and the rights, first 8 bytes.
std::string owner_half(std::string_view random_half, const ResolvedKey* key) {
  // The random half makes the owner half differ between conversations of one key. Changing this
  // text, or what key_rights_text writes, changes the digest, and ids already given out stop
  // matching.
  std::string message = "halvex conversation\n";
  message.append(random_half);
  message.push_back('\n');
  message.append(key_rights_text(key));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(message.data(), message.size(), digest, &len, EVP_sha256(), nullptr) != 1 ||
      len < kHalf / 2) {
    // Empty means the digest failed; conversation_belongs_to takes it as no match.
    return {};
  }
  return hex_of(digest, kHalf / 2);
}

}  // namespace

std::string key_rights_text(const ResolvedKey* key) {
  boost::json::object rights;
  if (key == nullptr || key->kind == ResolvedKey::Kind::Bootstrap) {
    rights["actions"] = sorted_list({"*"});
    rights["collections"] = sorted_list({"*"});
    return common::write_json(boost::json::value(std::move(rights)));
  }
  rights["actions"] = sorted_list(key->key.actions);
  rights["collections"] = sorted_list(key->key.collections);
  // A restriction is written only when set. The expiry is left out, so scoped keys that differ
  // only in it share their conversations.
  if (const ScopedKeyParams* scoped = key->scoped_params()) {
    if (scoped->filter_by) rights["filter_by"] = *scoped->filter_by;
    if (scoped->include_fields) rights["include_fields"] = *scoped->include_fields;
    if (scoped->exclude_fields) rights["exclude_fields"] = *scoped->exclude_fields;
    if (scoped->limit_hits) rights["limit_hits"] = *scoped->limit_hits;
  }
  return common::write_json(boost::json::value(std::move(rights)));
}

std::string owned_conversation_id(std::string_view random_digits, const ResolvedKey* key) {
  // Digits past the first 16 are ignored. If the digest fails, the id is just these digits and
  // conversation_belongs_to refuses it by its length.
  const std::string_view random_half = random_digits.substr(0, kHalf);
  return std::string(random_half) + owner_half(random_half, key);
}

bool conversation_belongs_to(std::string_view id, const ResolvedKey* key) {
  // With exactly 32 characters, both halves below have 16.
  if (id.size() != 2 * kHalf) return false;
  const std::string expected = owner_half(id.substr(0, kHalf), key);
  return !expected.empty() && expected == id.substr(kHalf);
}

}  // namespace halvex::auth
