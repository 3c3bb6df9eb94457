// Scoped-key verification and parameters.
#include "auth/scoped_key.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "auth/key_registry.hpp"
#include "common/base64.hpp"
#include "common/utf8.hpp"

namespace halvex::auth {

namespace {

// Derives and verifies keys that carry their own search restrictions. Derivation signs the
// parameter text with the parent's full value and packs digest, prefix and text together.
// Verification unpacks them, finds the parent by prefix, recomputes the digest and parses the
// parameters once it matches. The digest covers the exact bytes of the text, so it must never be
// reformatted on the way.
constexpr std::size_t kDigestLen = 44;
// A 32-byte digest takes 11 groups of 4 Base64 characters, 44 in all; four prefix bytes follow, so
// the parameters start at 44 + 4 = 48.
constexpr std::size_t kParamsAt = 48;

const common::RecordShape& params_shape() {
  static const common::RecordShape shape("ScopedKeyParams", {{"filter_by", false, true},
                                                             {"exclude_fields", false, true},
                                                             {"include_fields", false, true},
                                                             {"limit_hits", false, true},
                                                             {"expires_at", false, true}});
  return shape;
}

// False for a UTF-8 continuation byte (10xxxxxx). `at` must lie inside `bytes`.
bool starts_character(std::string_view bytes, std::size_t at) {
  return (static_cast<unsigned char>(bytes[at]) & 0xC0) != 0x80;
}

}  // namespace

Result<ScopedKeyParams> parse_scoped_key_params(std::string_view json) {
  ScopedKeyParams out;
  const common::ReadOptions options{common::JsonSource::Text, false, false};
  auto st = common::read_json_text(json, options, [&](common::JsonCursor& c) {
    return c.read_record(params_shape(), [&](common::JsonCursor& m, std::size_t i) -> Status {
      switch (i) {
        case 0:
          return m.read_opt_string(out.filter_by);
        case 1:
          return m.read_opt_string(out.exclude_fields);
        case 2:
          return m.read_opt_string(out.include_fields);
        case 3:
          return m.read_opt_u32(out.limit_hits);
        default:
          return m.read_opt_u64(out.expires_at);
      }
    });
  });
  if (!st) return fail(st.error());
  return out;
}

// The key's size must fit in an int, which verify_scoped_key checks before it calls this.
std::string hmac_sha256_base64(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &len);
  return common::base64_encode(std::span<const std::uint8_t>(digest, len));
}

std::string derive_scoped_key(std::string_view parent_value, std::string_view params_json) {
  std::string raw = hmac_sha256_base64(parent_value, params_json);
  // Four bytes, not characters. The parent value needs at least that many for the parameters to
  // land at byte 48.
  raw.append(parent_value.substr(0, 4));
  raw.append(params_json);
  return common::base64_encode(raw);
}

std::optional<VerifiedScopedKey> verify_scoped_key(std::string_view presented,
                                                   const KeyRegistry& registry) {
  auto decoded = common::base64_decode(presented);
  if (!decoded) return std::nullopt;
  const std::string_view bytes = *decoded;
  // At least one parameter byte is required, so exactly 48 bytes are refused; this also keeps the
  // index kParamsAt below in range.
  if (bytes.size() <= kParamsAt || !common::is_valid_utf8(bytes)) return std::nullopt;
  if (!starts_character(bytes, kDigestLen) || !starts_character(bytes, kParamsAt)) {
    return std::nullopt;
  }
  auto parent = registry.find_by_prefix(bytes.substr(kDigestLen, 4));
  // An HMAC under an empty key could be computed by anyone, so such a parent is refused.
  if (!parent || parent->value.empty()) return std::nullopt;
  const std::string_view params_text = bytes.substr(kParamsAt);
  // Key lengths beyond int are not keys anyone could have stored.
  if (parent->value.size() > 0x7fffffff) return std::nullopt;
  const std::string expected = hmac_sha256_base64(parent->value, params_text);
  // The comparison reads 44 bytes from both sides, so the length is tested first. Its time does
  // not depend on where the bytes differ.
  if (expected.size() != kDigestLen ||
      CRYPTO_memcmp(expected.data(), bytes.data(), kDigestLen) != 0) {
    return std::nullopt;
  }
  auto params = parse_scoped_key_params(params_text);
  if (!params) return std::nullopt;
  return VerifiedScopedKey{std::move(*parent), std::move(*params)};
}

}  // namespace halvex::auth
