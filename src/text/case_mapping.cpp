// Unicode lower-casing through ICU's root-locale full case mapping, which applies
// the final-sigma context itself.
#include "text/case_mapping.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "text/utf8.hpp"

namespace halvex::text {

void append_lowercase(std::string_view s, std::string& out) {
  if (is_ascii(s)) {
    const std::size_t base = out.size();
    out.append(s);
    for (std::size_t i = base; i < out.size(); ++i) {
      char& c = out[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return;
  }
  // ICU lengths are 32-bit: very long input goes in pieces cut at character starts.
  constexpr std::size_t kPiece = std::size_t{1} << 28;
  while (!s.empty()) {
    std::size_t len = s.size();
    if (len > kPiece) {
      len = kPiece;
      while (len > 0 && (static_cast<unsigned char>(s[len]) & 0xC0) == 0x80) --len;
    }
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(len)));
    u.toLower(icu::Locale::getRoot());
    u.toUTF8String(out);
    s.remove_prefix(len);
  }
}

std::string to_lowercase(std::string_view s) {
  std::string out;
  append_lowercase(s, out);
  return out;
}

}  // namespace halvex::text
