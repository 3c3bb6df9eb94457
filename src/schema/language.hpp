// Language: the one-byte language of a document's text, which selects its stemmer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace halvex::schema {

// Codes are stored in every binary format; never renumber.
enum class Language : std::uint8_t {
  English = 0,
  Swedish = 1,
  Norwegian = 2,
  Danish = 3,
  Finnish = 4,
  German = 5,
  French = 6,
  Spanish = 7,
  Portuguese = 8,
  Italian = 9,
  Dutch = 10,
  Russian = 11,
  Arabic = 12,
  Greek = 13,
  Hungarian = 14,
  Romanian = 15,
  Turkish = 16,
};

inline constexpr int kLanguageCount = 17;

// Exact, case-sensitive name ("english") or two-letter code ("en"); nullopt otherwise.
std::optional<Language> language_from_name(std::string_view name);
// Language for a stored byte; nullopt above 16.
std::optional<Language> language_from_code(std::uint8_t code);
std::string_view language_name(Language lang);
std::string_view language_code_string(Language lang);

}  // namespace halvex::schema
