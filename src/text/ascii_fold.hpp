// fold_to_ascii: lower-cases a word and transliterates it to ASCII.
#pragma once

#include <string>
#include <string_view>

namespace halvex::text {

// Appends the ASCII fold of `s` to `out`. Pure ASCII is lower-cased A to Z.
// Anything else is lower-cased by the Unicode mapping and transliterated
// character by character: é -> e, ß -> ss, æ -> ae, ж -> zh, € -> EUR, an
// ideograph -> its capitalised syllable and a space; a character without an
// ASCII form gives "[?]", a combining mark nothing. The transliteration is not
// lower-cased again. Of two adjacent spaces where one transliteration ends and
// the next begins, one is dropped; the appended part is trimmed of white space.
// Uses the calling thread's own transliterator.
void fold_to_ascii(std::string_view s, std::string& out);

// As fold_to_ascii, for input that is already lower-cased (skips that step).
void fold_lowercased_to_ascii(std::string_view lowercased, std::string& out);

// Starts compiling the shared transliterator on a thread of its own, so that the first
// non-ASCII text does not wait for it (a fold arriving meanwhile waits for that one build).
void prepare_ascii_fold_in_background();

}  // namespace halvex::text
