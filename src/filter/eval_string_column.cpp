// StringColumnMatch: string leaves answered from a stored dictionary or text column.
#include "filter/eval_string_column.hpp"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <variant>

#include "filter/phrase_match.hpp"

namespace halvex::filter {
namespace {

using index::DocColumn;

// Answers string leaves by testing each distinct stored string once and then looking documents up
// by code. This function admits a field only when it has no entry in maps.strings and its column
// is a dictionary or text column. equal_any and words_any then call mark to fill wanted_, one flag
// per code or entry, and contains and filter map a document to its code and read the flag. The
// column is borrowed and must outlive the match.
const DocColumn* scalar_string_column(std::uint16_t field, const FilterMaps& maps,
                                      const index::DocStore& docs) {
  if (maps.strings.contains(field)) return nullptr;
  const DocColumn* col = docs.column(field);
  if (col == nullptr) return nullptr;
  if (col->as<DocColumn::DictString>() == nullptr && col->as<DocColumn::Text>() == nullptr) {
    return nullptr;
  }
  return col;
}

// Calls wanted(s) for each distinct string of the column, in code or entry order; `length`
// first tells whether a string of that many bytes can be wanted at all, so that a text column
// reads only the bytes of candidates of a fitting length.
template <class Wanted, class Length>
std::vector<std::uint8_t> mark(const DocColumn& col, Wanted&& wanted, Length&& length) {
  // The result is indexed by dictionary code or entry number, the same number code_of returns.
  // Entries skipped for their length keep the 0 that resize gave them.
  std::vector<std::uint8_t> out;
  if (const auto* c = col.as<DocColumn::DictString>()) {
    out.resize(c->dictionary.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = wanted(c->dictionary[i]) ? 1 : 0;
  } else if (const auto* t = col.as<DocColumn::Text>()) {
    out.resize(t->entries.size());
    for (std::size_t e = 0; e < out.size(); ++e) {
      if (!length(t->entries[e].length)) continue;
      out[e] = wanted(t->entry_bytes(static_cast<std::uint32_t>(e))) ? 1 : 0;
    }
  }
  return out;
}

}  // namespace

bool StringColumnMatch::applies(std::uint16_t field, const FilterMaps& maps,
                                const index::DocStore& docs) {
  return scalar_string_column(field, maps, docs) != nullptr;
}

std::optional<StringColumnMatch> StringColumnMatch::equal_any(std::uint16_t field,
                                                              std::span<const FilterValue> values,
                                                              const FilterMaps& maps,
                                                              const index::DocStore& docs) {
  const DocColumn* col = scalar_string_column(field, maps, docs);
  if (col == nullptr) return std::nullopt;
  absl::flat_hash_set<std::string_view> set;
  absl::flat_hash_set<std::size_t> lengths;
  for (const FilterValue& v : values) {
    const auto* s = std::get_if<FilterValue::Str>(&v.value);
    // One literal that is not a string declines the whole list instead of being ignored.
    if (s == nullptr) return std::nullopt;
    set.insert(*s);
    // Literals "red" and "blue" give lengths 3 and 4, so a text entry of 5 bytes is rejected
    // without reading its bytes.
    lengths.insert(s->size());
  }
  StringColumnMatch out;
  out.column_ = col;
  out.wanted_ = mark(
      *col, [&](std::string_view s) { return set.contains(s); },
      [&](std::size_t n) { return lengths.contains(n); });
  out.any_ = std::find(out.wanted_.begin(), out.wanted_.end(), 1) != out.wanted_.end();
  return out;
}

std::optional<StringColumnMatch> StringColumnMatch::words_any(
    std::uint16_t field, std::span<const std::string_view> texts, const FilterMaps& maps,
    const index::DocStore& docs) {
  const DocColumn* col = scalar_string_column(field, maps, docs);
  if (col == nullptr) return std::nullopt;
  const PhraseSetMatcher matcher(texts);
  StringColumnMatch out;
  out.column_ = col;
  // An empty matcher leaves wanted_ empty and any_ false, so the result matches no document; that
  // differs from nullopt, which means the column cannot answer.
  if (!matcher.empty()) {
    out.wanted_ = mark(
        *col, [&](std::string_view s) { return matcher.matches(s); },
        [](std::size_t) { return true; });
  }
  out.any_ = std::find(out.wanted_.begin(), out.wanted_.end(), 1) != out.wanted_.end();
  return out;
}

std::uint32_t StringColumnMatch::code_of(std::uint32_t doc) const {
  if (const auto* c = column_->as<DocColumn::DictString>()) {
    return doc < c->codes.size() ? c->codes[doc] : index::kNullCode;
  }
  // The dereference relies on scalar_string_column having admitted only dictionary and text
  // columns.
  const auto& t = *column_->as<DocColumn::Text>();
  return doc < t.entry_indexes.size() ? t.entry_indexes[doc] : index::kNullCode;
}

bool StringColumnMatch::contains(std::uint32_t doc) const {
  if (!any_ || !column_->has_value(doc)) return false;
  const std::uint32_t code = code_of(doc);
  // The size test comes first so that a code without a flag, such as a null code past the end, is
  // rejected instead of indexing wanted_.
  return code < wanted_.size() && wanted_[code] != 0;
}

Roaring StringColumnMatch::filter(const Roaring& candidates) const {
  // When no stored string is wanted, the answer is empty whatever the candidates are, so the
  // bitmap work is skipped.
  if (!any_) return {};
  const Roaring present = candidates & *column_->presence();
  std::vector<std::uint32_t> kept;
  for (const std::uint32_t doc : present) {
    const std::uint32_t code = code_of(doc);
    if (code < wanted_.size() && wanted_[code] != 0) kept.push_back(doc);
  }
  Roaring out;
  if (!kept.empty()) out.addMany(kept.size(), kept.data());
  return out;
}

}  // namespace halvex::filter
