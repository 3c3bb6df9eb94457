// Language names and codes.
#include "schema/language.hpp"

#include <array>

namespace halvex::schema {
namespace {

struct LanguageNames {
  std::string_view name;
  std::string_view code;
};

// Row i belongs to the Language with value i: lookups cast the index to the enum and back. A new
// language needs a row at its own code and a higher kLanguageCount.
constexpr std::array<LanguageNames, kLanguageCount> kNames = {{
    {"english", "en"},
    {"swedish", "sv"},
    {"norwegian", "no"},
    {"danish", "da"},
    {"finnish", "fi"},
    {"german", "de"},
    {"french", "fr"},
    {"spanish", "es"},
    {"portuguese", "pt"},
    {"italian", "it"},
    {"dutch", "nl"},
    {"russian", "ru"},
    {"arabic", "ar"},
    {"greek", "el"},
    {"hungarian", "hu"},
    {"romanian", "ro"},
    {"turkish", "tr"},
}};

}  // namespace

std::optional<Language> language_from_name(std::string_view name) {
  // The bounds are the shortest code (2) and the longest name, "portuguese" (10); a longer name in
  // the table would need a higher limit to be found.
  if (name.size() < 2 || name.size() > 10) return std::nullopt;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i].code == name) return static_cast<Language>(i);
  }
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i].name == name) return static_cast<Language>(i);
  }
  return std::nullopt;
}

// Rejects bytes beyond the table, which keeps the unchecked indexing in language_name and
// language_code_string within bounds.
std::optional<Language> language_from_code(std::uint8_t code) {
  if (code >= kLanguageCount) return std::nullopt;
  return static_cast<Language>(code);
}

// Expects a declared Language; the index is not checked.
std::string_view language_name(Language lang) {
  return kNames[static_cast<std::size_t>(lang)].name;
}

std::string_view language_code_string(Language lang) {
  return kNames[static_cast<std::size_t>(lang)].code;
}

}  // namespace halvex::schema
