// Snowball stemming of single words, one stemmer per thread and language.
#pragma once

#include <string>
#include <string_view>

#include "schema/language.hpp"

namespace halvex::stemming {

// The Snowball stem of `word` (UTF-8) in `lang`, as a new string; the word
// itself when the stemmer leaves it unchanged or cannot be created. Uses the
// calling thread's own stemmer for the language, created on first use.
std::string stem_word(std::string_view word, schema::Language lang);
// The same, written into `out` (replacing its contents, reusing its buffer).
void stem_word_into(std::string_view word, schema::Language lang, std::string& out);

}  // namespace halvex::stemming
