// Unicode lower-casing (full mapping, final sigma) shared by analysis, synonyms and typo lookup.
#pragma once

#include <string>
#include <string_view>

namespace halvex::text {

// Appends `s` lower-cased by the full Unicode mapping (language-neutral, with
// the final-sigma rule) to `out`. Pure ASCII takes a byte loop. Invalid UTF-8
// sequences become U+FFFD.
void append_lowercase(std::string_view s, std::string& out);

// `s` lower-cased, as a new string.
std::string to_lowercase(std::string_view s);

}  // namespace halvex::text
