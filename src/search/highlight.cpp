// Highlighting of stored text against the query term set.
#include "search/highlight.hpp"

#include <algorithm>
#include <bitset>
#include <boost/json/array.hpp>

#include "common/json_write.hpp"
#include "index/doc_store.hpp"
#include "schema/schema_def.hpp"
#include "schema/typed_document.hpp"
#include "search/snippet.hpp"
#include "search/sort_parser_text.hpp"
#include "stemming/snowball_stemmer.hpp"
#include "text/ascii_fold.hpp"
#include "text/tokenizer.hpp"
#include "text/utf8.hpp"

namespace halvex::search {
namespace {

using detail::trim_white_space;

// Calls `each` for every trimmed piece of `text` split at ','.
template <class F>
void for_each_piece(std::string_view text, F&& each) {
  // The piece is handed over before the end test, so the last one is delivered too and `each` runs
  // at least once. Empty pieces are kept: "a, ,b" gives "a", "" and "b", and an empty text gives
  // one empty piece.
  while (true) {
    const std::size_t comma = text.find(',');
    each(trim_white_space(text.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    text.remove_prefix(comma + 1);
  }
}

// Per-thread buffers: tokens, folded and stemmed words are reused across hits.
struct Scratch {
  std::vector<text::TextToken> tokens;
  std::string folded;
  std::string stemmed;
  // Views into the query term set, rebuilt on each call for a stemmed field; they must not be read
  // after the call that filled them.
  std::vector<std::string_view> prefixes;
  std::vector<MatchRange> ranges;
  std::vector<std::string_view> matched;
};
// highlight_text must not be re-entered on a thread while it is using this scratch. highlight_list
// may call it element after element because the returned entry owns copies of its strings.
thread_local Scratch t_scratch;

// The "indices" array of a highlight entry.
void write_indices(common::JsonWriter& w, const std::vector<std::uint64_t>& indices) {
  // Writes the key together with the array, so the caller must have an object open.
  w.key("indices");
  w.begin_array();
  for (const std::uint64_t i : indices) w.u64(i);
  w.end_array();
}

}  // namespace

// "*" counts only as a piece of its own, looked up like a field name: "title,*" selects all
// fields, while "ti*" selects just a field with that literal name.
bool HighlightOptions::wants_full_value(std::string_view field) const {
  return full_fields &&
         (full_fields->contains(std::string_view("*")) || full_fields->contains(field));
}

HighlightOptions make_highlight_options(std::optional<std::uint64_t> affix_num_tokens,
                                        std::optional<std::string_view> start_tag,
                                        std::optional<std::string_view> end_tag,
                                        std::optional<std::uint64_t> snippet_threshold,
                                        std::optional<std::string_view> full_fields) {
  HighlightOptions o;
  if (affix_num_tokens) o.affix_tokens = *affix_num_tokens;
  if (start_tag) o.start_tag = std::string(*start_tag);
  if (end_tag) o.end_tag = std::string(*end_tag);
  if (snippet_threshold) o.snippet_threshold = *snippet_threshold;
  if (full_fields) {
    // The set is created even when no piece names a real field; names are not checked against the
    // schema, and an unknown one simply never equals a highlighted field's name.
    o.full_fields.emplace();
    for_each_piece(*full_fields, [&](std::string_view p) { o.full_fields->emplace(p); });
  }
  return o;
}

std::vector<std::uint16_t> highlight_field_ids(std::optional<std::string_view> highlight_fields,
                                               const schema::Schema& schema,
                                               std::span<const std::uint16_t> query_field_ids) {
  // An absent parameter falls back to the query's fields, copied as they are. A present one
  // replaces them completely, so a list without a single known name turns highlighting off.
  if (!highlight_fields) return {query_field_ids.begin(), query_field_ids.end()};
  std::vector<std::uint16_t> ids;
  for_each_piece(*highlight_fields, [&](std::string_view name) {
    // A field named twice is highlighted once.
    if (const auto id = schema.field_id(name); id && std::ranges::find(ids, *id) == ids.end()) {
      ids.push_back(*id);
    }
  });
  return ids;
}

// Works in three steps: build cheap filters from the terms, run the tokens through them and then
// through the fold (and stem) lookup, and finally cut the snippet from the byte ranges collected.
// Ranges refer to the original text, so accents and case survive in the output.
std::optional<HitHighlight> highlight_text(std::string_view text, const HighlightField& field,
                                           const QueryTermSet& terms,
                                           const HighlightOptions& options) {
  if (text.empty() || terms.empty()) return std::nullopt;
  Scratch& s = t_scratch;
  text::tokenize_into(text, field.symbols_to_index, field.token_separators, s.tokens);

  // Stemmed fields test the stem only of tokens that start like some query term.
  std::vector<std::string_view>& prefixes = s.prefixes;
  prefixes.clear();
  if (field.stem) {
    for (const std::string& t : terms) {
      // A term shorter than three bytes is its own prefix, and an empty term gives an empty prefix
      // that admits every word. "running" and "runner" share the prefix "run", which is stored
      // once.
      const std::string_view p = std::string_view(t).substr(0, 3);
      if (std::find(prefixes.begin(), prefixes.end(), p) == prefixes.end()) prefixes.push_back(p);
    }
  }

  // An ASCII token folds to its lower case: it can match only when that starts with the first
  // byte of some query term and, in an unstemmed field, has the length of one.
  std::bitset<256> firsts;
  // Bit n stands for a term of n bytes, up to 63. With the single term "shoe", the first byte 's'
  // and length 4 are set: "Shoe" goes on to the lookup, while "boot" fails on the byte and "shoes"
  // on the length.
  std::bitset<65> lengths;  // the last bit: 64 bytes or more
  bool empty_term = false;
  for (const std::string& t : terms) {
    // An empty term has no first byte to record, so its presence switches the quick filter off for
    // the whole text.
    if (t.empty()) {
      empty_term = true;
      continue;
    }
    // The cast matters: where char is signed, a byte of 0x80 or above would become a huge index
    // and make the bitset throw.
    firsts.set(static_cast<unsigned char>(t[0]));
    lengths.set(std::min<std::size_t>(t.size(), 64));
  }

  std::vector<MatchRange>& ranges = s.ranges;
  std::vector<std::string_view>& matched = s.matched;
  ranges.clear();
  matched.clear();
  std::size_t first = 0, last = 0;
  for (std::size_t i = 0; i < s.tokens.size(); ++i) {
    const std::string_view token = s.tokens[i].text;
    // Tokens with non-ASCII bytes skip this filter, since folding can change both their first byte
    // and their length: "Élan" takes five bytes in UTF-8, its fold "elan" four.
    if (!empty_term && !token.empty() && text::is_ascii(token)) {
      unsigned char c = static_cast<unsigned char>(token[0]);
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + ('a' - 'A'));
      if (!firsts.test(c)) continue;
      // Length says nothing in a stemmed field, where the seven bytes of "running" can match the
      // three of "run".
      if (!field.stem && !lengths.test(std::min<std::size_t>(token.size(), 64))) continue;
    }
    s.folded.clear();
    text::fold_to_ascii(token, s.folded);
    // A token that folds to nothing is passed over, even if the term set holds an empty string.
    if (s.folded.empty()) continue;
    bool match = false;
    if (field.stem) {
      // Spares the stemmer call for words that share no prefix with a term. The price is a stem
      // that alters the first three letters: English "dying" stems to "die", but "dyi" is not
      // "die", so it stays unmarked.
      const bool fits = std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) {
        return std::string_view(s.folded).starts_with(p);
      });
      if (fits) {
        stemming::stem_word_into(s.folded, field.language, s.stemmed);
        match = terms.contains(s.stemmed);
      }
    } else {
      match = terms.contains(s.folded);
    }
    if (!match) continue;
    // Half-open byte range in `text`, sized by the original token rather than its fold: "red" at
    // offset 4 gives 4 to 7.
    const std::size_t start = s.tokens[i].start_in(text);
    ranges.push_back({start, start + token.size()});
    // Duplicates are judged by original spelling, so "Shoe" and "shoe" are both listed, but a
    // second "shoe" is not.
    if (std::find(matched.begin(), matched.end(), token) == matched.end()) {
      matched.push_back(token);
    }
    // `first` and `last` are positions in the token list, not in `ranges`. They have to be taken
    // here, before merging can change the number of ranges.
    if (ranges.size() == 1) first = i;
    last = i;
  }
  if (ranges.empty()) return std::nullopt;
  merge_match_ranges(ranges);

  HitHighlight entry;
  entry.field = std::string(field.name);
  entry.snippet = make_snippet(text, s.tokens, ranges, first, last,
                               SnippetShape{options.affix_tokens, options.snippet_threshold},
                               options.start_tag, options.end_tag);
  // Uses the same merged ranges as the snippet, so both mark the same words.
  if (options.wants_full_value(field.name)) {
    entry.value = mark_ranges(text, ranges, options.start_tag, options.end_tag);
  }
  boost::json::array tokens;
  tokens.reserve(matched.size());
  // Copies the views into JSON strings, because the entry outlives the scratch and possibly the
  // text.
  for (const std::string_view m : matched) tokens.emplace_back(m);
  entry.matched_tokens = std::move(tokens);
  return entry;
}

namespace {

// The string[] entry of `elements` (null ones keep their positions), or nullopt when none
// matches.
std::optional<HitHighlight> highlight_list(
    std::span<const std::optional<std::string_view>> elements, const HighlightField& field,
    const QueryTermSet& terms, const HighlightOptions& options) {
  if (elements.empty() || terms.empty()) return std::nullopt;
  // Parallel lists: position k in each describes the element numbered indices[k]. For "red shoe",
  // null, "blue", "shoe" and the term "shoe", indices is 0, 3 and there are two snippets.
  std::vector<std::string> snippets, values;
  std::vector<std::uint64_t> indices;
  boost::json::array tokens;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    // A null element is skipped but still advances `i`, so the indices agree with the stored
    // array.
    if (!elements[i]) continue;
    auto element = highlight_text(*elements[i], field, terms, options);
    if (!element) continue;
    indices.push_back(i);
    snippets.push_back(element->snippet.value_or(std::string()));
    // Whether a value exists depends on the field name and options alone, so either all matched
    // elements add one or none does, and the list stays aligned with indices.
    if (element->value) values.push_back(std::move(*element->value));
    tokens.push_back(std::move(element->matched_tokens));
  }
  if (indices.empty()) return std::nullopt;
  HitHighlight entry;
  entry.field = std::string(field.name);
  entry.snippets = std::move(snippets);
  entry.indices = std::move(indices);
  if (!values.empty()) entry.values = std::move(values);
  entry.matched_tokens = std::move(tokens);
  return entry;
}

// The result holds views into the schema, which must outlive it.
HighlightField highlight_field(const schema::Schema& schema, const schema::FieldDef& def,
                               schema::Language language) {
  return HighlightField{def.name, def.stem, language, schema.symbols_to_index,
                        schema.token_separators};
}

}  // namespace

std::vector<HitHighlight> highlight_document(const schema::TypedDocument& doc,
                                             const schema::Schema& schema,
                                             const QueryTermSet& terms,
                                             std::span<const std::uint16_t> field_ids,
                                             const HighlightOptions& options) {
  std::vector<HitHighlight> out;
  for (const std::uint16_t id : field_ids) {
    // Ids outside the schema, fields without a value and values of other types are passed over, so
    // the output can be shorter than `field_ids`.
    if (id >= schema.fields.size()) continue;
    const schema::FieldValue* value = doc.value_of(id);
    if (value == nullptr) continue;
    const HighlightField field = highlight_field(schema, schema.fields[id], doc.language);
    std::optional<HitHighlight> entry;
    if (const auto* str = std::get_if<std::string>(&value->v)) {
      entry = highlight_text(*str, field, terms, options);
    } else if (const auto* list = std::get_if<schema::OptStringList>(&value->v)) {
      // Gives the list the view form highlight_list takes; the views point into `doc`, which stays
      // alive throughout.
      std::vector<std::optional<std::string_view>> elements(list->begin(), list->end());
      entry = highlight_list(elements, field, terms, options);
    }
    if (entry) out.push_back(std::move(*entry));
  }
  return out;
}

std::vector<HitHighlight> highlight_stored(const index::DocStore& store, std::uint32_t doc,
                                           const schema::Schema& schema, const QueryTermSet& terms,
                                           std::span<const std::uint16_t> field_ids,
                                           const HighlightOptions& options) {
  std::vector<HitHighlight> out;
  // Kept between calls to reuse its storage. Its views concern the current field only and are
  // consumed by highlight_list before the next column is read.
  thread_local std::vector<std::optional<std::string_view>> elements;
  for (const std::uint16_t id : field_ids) {
    if (id >= schema.fields.size()) continue;
    const index::DocColumn* column = store.column(id);
    if (column == nullptr) continue;
    const HighlightField field = highlight_field(schema, schema.fields[id], store.language_of(doc));
    std::optional<HitHighlight> entry;
    // The column is asked for a single string first and for a string list second; when neither is
    // there, no entry is made.
    if (const auto text = column->string_of(doc)) {
      entry = highlight_text(*text, field, terms, options);
    } else if (column->strings_of(doc, elements)) {
      entry = highlight_list(elements, field, terms, options);
    }
    if (entry) out.push_back(std::move(*entry));
  }
  return out;
}

boost::json::object highlights_to_object(std::span<const HitHighlight> entries) {
  boost::json::object out;
  auto strings = [](const std::vector<std::string>& list) {
    boost::json::array a;
    for (const std::string& s : list) a.emplace_back(s);
    return a;
  };
  for (const HitHighlight& e : entries) {
    boost::json::object inner;
    if (e.snippet) inner["snippet"] = *e.snippet;
    if (e.value) inner["value"] = *e.value;
    if (e.snippets) inner["snippets"] = strings(*e.snippets);
    if (e.values) inner["values"] = strings(*e.values);
    if (e.indices) {
      boost::json::array a;
      for (const std::uint64_t i : *e.indices) a.emplace_back(i);
      inner["indices"] = std::move(a);
    }
    inner["matched_tokens"] = e.matched_tokens;
    // Assignment through the key is what lets a later entry of the same field replace the earlier
    // one.
    out[e.field] = std::move(inner);
  }
  return out;
}

void write_highlight_object(common::JsonWriter& w, std::span<const HitHighlight> entries) {
  // Up to 16 entries are ordered through this stack array; beyond that `order` points into
  // `large`, which must not be resized afterwards.
  const HitHighlight* small[16];
  std::vector<const HitHighlight*> large;
  const HitHighlight** order = small;
  if (entries.size() > std::size(small)) {
    large.resize(entries.size());
    order = large.data();
  }
  // Insertion sort: few entries, kept in order among equal fields, no buffer.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::size_t j = i;
    // The strict comparison leaves equal fields in input order, which the skip below relies on.
    // Entries title, body, title become body, title (first), title (second), and the last of the
    // run is the one written.
    for (; j > 0 && entries[i].field < order[j - 1]->field; --j) order[j] = order[j - 1];
    order[j] = &entries[i];
  }
  w.begin_object();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // A later entry of the same field replaced the earlier one.
    if (i + 1 < entries.size() && order[i + 1]->field == order[i]->field) continue;
    const HitHighlight& e = *order[i];
    w.key(e.field);
    // The members in byte order of their keys.
    w.begin_object();
    if (e.indices) write_indices(w, *e.indices);
    w.key("matched_tokens");
    w.value(e.matched_tokens);
    if (e.snippet) {
      w.key("snippet");
      w.string(*e.snippet);
    }
    if (e.snippets) w.member_strings("snippets", *e.snippets);
    if (e.value) {
      w.key("value");
      w.string(*e.value);
    }
    if (e.values) w.member_strings("values", *e.values);
    w.end_object();
  }
  w.end_object();
}

void write_hit_highlight(common::JsonWriter& w, const HitHighlight& e) {
  w.begin_object();
  w.key("field");
  w.string(e.field);
  if (e.snippet) {
    w.key("snippet");
    w.string(*e.snippet);
  }
  if (e.value) {
    w.key("value");
    w.string(*e.value);
  }
  if (e.snippets) w.member_strings("snippets", *e.snippets);
  if (e.values) w.member_strings("values", *e.values);
  if (e.indices) write_indices(w, *e.indices);
  // Not optional in the entry, so this member is written for string and string[] fields alike.
  w.key("matched_tokens");
  w.value(e.matched_tokens);
  w.end_object();
}

}  // namespace halvex::search
