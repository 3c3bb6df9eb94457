// Reading and writing stemming dictionaries; the import body reader.
#include "stemming/dictionary_json.hpp"

#include <fmt/format.h>

#include "common/json_write.hpp"

namespace halvex::stemming {
namespace {

// Converts stemming dictionaries between JSON and word/root pairs, and reads import bodies that
// hold one pair per line. The two record shapes fix the member order, and the readers pick their
// target by that position, so the order in a shape and the index tests in its reader must change
// together. An import trims each line, parses it with the same reader a full dictionary uses for
// its words, and writes the pair back out as the echo. The first line that fails ends the import,
// and the pairs gathered before it are dropped.
const common::RecordShape& word_shape() {
  static const common::RecordShape shape("DictionaryWord",
                                         {{"word", true, true}, {"root", true, true}});
  return shape;
}

const common::RecordShape& dictionary_shape() {
  static const common::RecordShape shape("StemmingDictionary",
                                         {{"id", true, true}, {"words", true, true}});
  return shape;
}

// Zero-width characters such as 0x200B are not in the set, so trimming keeps them.
bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// The code point starting at s[i] and its length; {0, 1} for a byte that starts none.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  // A continuation byte (0x80 to 0xBF) gets length 1 here and is reported as code point 0, which
  // is not white space, so trimming stops at it.
  const std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
  if (len == 1 || i + len > s.size()) return {0, 1};
  // The mask keeps the payload bits of the lead byte: for E3 80 80 the length is 3, the mask 0x0F,
  // and the value grows 0x3, 0xC0, 0x3000.
  char32_t cp = b0 & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, len};
}

// `s` without Unicode white space at either end (the body is valid UTF-8).
std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    auto [cp, len] = code_point_at(s, 0);
    if (!is_unicode_space(cp)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [cp, len] = code_point_at(s, start);
    // The decoded sequence must end exactly at the end of the text, otherwise the suffix removed
    // would not match the character tested.
    if (start + len != s.size() || !is_unicode_space(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

}  // namespace

Status read_dictionary_word(common::JsonCursor& cursor, WordRoot& out) {
  return cursor.read_record(word_shape(), [&](common::JsonCursor& m, std::size_t i) {
    return i == 0 ? m.read_string(out.first) : m.read_string(out.second);
  });
}

Status read_stemming_dictionary(common::JsonCursor& cursor, StemmingDictionary& out) {
  return cursor.read_record(
      dictionary_shape(), [&](common::JsonCursor& m, std::size_t i) -> Status {
        if (i == 0) return m.read_string(out.id);
        // Words already in `out` are replaced, not appended to.
        out.words.clear();
        return m.read_array([&](common::JsonCursor& e, std::size_t) -> Status {
          WordRoot word;
          if (auto st = read_dictionary_word(e, word); !st) return st;
          out.words.push_back(std::move(word));
          return {};
        });
      });
}

void write_dictionary_word(common::JsonWriter& w, const WordRoot& word) {
  w.begin_object();
  w.member_string("word", word.first);
  w.member_string("root", word.second);
  w.end_object();
}

void write_stemming_dictionary(common::JsonWriter& w, const StemmingDictionary& dictionary) {
  w.begin_object();
  w.member_string("id", dictionary.id);
  w.key("words");
  w.begin_array();
  for (const WordRoot& word : dictionary.words) write_dictionary_word(w, word);
  w.end_array();
  w.end_object();
}

Result<DictionaryImport> read_dictionary_import(std::string_view body) {
  DictionaryImport out;
  common::JsonWriter w;
  std::size_t pos = 0;
  // With `<=`, an empty body still makes one pass, and the last line sets `pos` to size + 1, which
  // ends the loop.
  while (pos <= body.size()) {
    std::size_t nl = body.find('\n', pos);
    if (nl == std::string_view::npos) nl = body.size();
    const std::string_view line = trim(body.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty()) continue;
    WordRoot word;
    auto st = common::read_json_text(line, common::kFileText, [&](common::JsonCursor& c) {
      return read_dictionary_word(c, word);
    });
    if (!st) {
      return fail(ErrorKind::BadRequest,
                  fmt::format("Invalid dictionary line `{}`: {}", line, st.error().message));
    }
    // Written from the parsed pair, so a line in array form is echoed as an object; this must come
    // before `word` is moved from.
    write_dictionary_word(w, word);
    out.echoed.push_back(w.take());
    out.words.push_back(std::move(word));
  }
  // Reached with no error when the body is empty or holds only blank lines.
  if (out.words.empty()) {
    return fail(ErrorKind::BadRequest,
                "Dictionary import body must contain at least one {\"word\", \"root\"} line.");
  }
  return out;
}

}  // namespace halvex::stemming
