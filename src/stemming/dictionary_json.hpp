// JSON forms of stemming dictionaries, and the reading of a dictionary import body.
//
// DictionaryWord: {"word", "root"} or ["word", "root"]; StemmingDictionary: {"id", "words"}
// or [id, words]. Both members of each are required; unknown members are skipped. Written
// with their keys in that order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/record_reader.hpp"
#include "common/result.hpp"
#include "stemming/stemming_registry.hpp"

namespace halvex::common {
class JsonWriter;
}

namespace halvex::stemming {

Status read_dictionary_word(common::JsonCursor& cursor, WordRoot& out);
Status read_stemming_dictionary(common::JsonCursor& cursor, StemmingDictionary& out);

void write_dictionary_word(common::JsonWriter& w, const WordRoot& word);
void write_stemming_dictionary(common::JsonWriter& w, const StemmingDictionary& dictionary);

// An import body read line by line: lines split at "\n" (a "\r" before it belongs to the
// break), trimmed of Unicode white space, empty ones skipped; each remaining line one
// DictionaryWord with nothing but white space after it.
struct DictionaryImport {
  std::vector<WordRoot> words;      // in body order, repeats kept
  std::vector<std::string> echoed;  // each accepted line as compact {"word","root"}
};

// BadRequest "Invalid dictionary line `{line}`: {reader's message}" for the first line that
// does not read, or "Dictionary import body must contain at least one {"word", "root"} line."
// when no line is left.
Result<DictionaryImport> read_dictionary_import(std::string_view body);

}  // namespace halvex::stemming
