// Partial index build: one ChunkPartial per chunk of documents, then a field-by-field combine.
//
// Chunks are contiguous runs of document numbers and every combine step appends chunk after
// chunk, so every list comes out in ascending document number without sorting.
#include "builder/partial_index.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/partitioner.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "builder/build_timing.hpp"
#include "builder/bump_arena.hpp"
#include "common/clock.hpp"
#include "index/numeric_filter_index.hpp"
#include "text/tokenizer.hpp"

namespace halvex::builder {
namespace {

using schema::FieldType;
using schema::FieldValue;

// Documents between checks of the scratch arena: a chunk's scratch memory stays bounded.
constexpr std::uint32_t kArenaResetDocs = 512;

// Clamps instead of wrapping: a count of 65536 becomes 65535, where a plain cast would give 0.
std::uint16_t saturate_tf(std::uint32_t count) {
  return count > 0xFFFF ? std::uint16_t{0xFFFF} : static_cast<std::uint16_t>(count);
}

// The view borrows the string held by `field`, so the field must outlive whatever uses the result.
std::optional<std::string_view> dictionary_of(const schema::FieldDef& field) {
  if (!field.stem_dictionary) return std::nullopt;
  return std::string_view(*field.stem_dictionary);
}

// Repeated document numbers collapse in the bitmap, so callers may append a document more than
// once.
Roaring bitmap_of(const DocList& docs) {
  Roaring r;
  if (!docs.empty()) r.addMany(docs.size(), docs.data());
  return r;
}

// Filter values of one chunk, by position in the filterable list.
struct ChunkFields {
  // Lists hold document numbers in reading order, possibly with repeats when an array names the
  // same value twice.
  std::vector<StringMap<DocList>> strings;
  // Pairs of filter key and document as read; build_chunk_partial sorts them by key once the chunk
  // is finished.
  std::vector<std::vector<std::pair<std::int64_t, std::uint32_t>>> numerics;
  // Empty optional until a document brings a value of the matching bool type, so untouched fields
  // leave no entry behind.
  std::vector<std::optional<BoolLists>> bools;
};

// Every present element of an integer array under its key, as a scalar value would be.
template <class List>
void add_int_elements(const List& list, std::uint32_t doc,
                      std::vector<std::pair<std::int64_t, std::uint32_t>>& out) {
  // Absent elements are skipped and repeats are kept: [5, absent, 5] in document 3 adds the same
  // pair twice, which the bitmap later reduces to one document.
  for (const auto& e : list) {
    if (e) out.emplace_back(index::numeric_filter_key(std::int64_t{*e}), doc);
  }
}

// Files one value under position `k` of the filterable list. The kind of the value must agree with
// the declared type of the field; a mismatch adds nothing and raises no error.
void add_filter_values(const schema::FieldDef& field, const FieldValue& value, std::uint32_t doc,
                       std::size_t k, ChunkFields& f) {
  const FieldType::Code type = field.type.code;
  switch (value.kind()) {
    case FieldValue::Kind::Bool:
      if (type == FieldType::Bool) {
        BoolLists& b = f.bools[k] ? *f.bools[k] : f.bools[k].emplace();
        (std::get<bool>(value.v) ? b.trues : b.falses).push_back(doc);
      }
      break;
    case FieldValue::Kind::BoolArray:
      if (type == FieldType::BoolArray) {
        // The two flags put a document into each list at most once: [1, 0, 1] enters both lists,
        // [1, 1] only `trues`.
        bool any_true = false;
        bool any_false = false;
        for (const std::uint8_t e : std::get<std::vector<std::uint8_t>>(value.v)) {
          any_true |= e == 1;
          any_false |= e == 0;
        }
        // Created even for an empty array, which leaves two empty lists; build_bool_filter turns
        // those into no index.
        BoolLists& b = f.bools[k] ? *f.bools[k] : f.bools[k].emplace();
        if (any_true) b.trues.push_back(doc);
        if (any_false) b.falses.push_back(doc);
      }
      break;
    case FieldValue::Kind::Int32:
      if (type == FieldType::Int32) {
        // Widened to 64 bits first, so that 32-bit and 64-bit integers go through the same key
        // function.
        f.numerics[k].emplace_back(
            index::numeric_filter_key(std::int64_t{std::get<std::int32_t>(value.v)}), doc);
      }
      break;
    case FieldValue::Kind::Int64:
      if (type == FieldType::Int64) {
        f.numerics[k].emplace_back(index::numeric_filter_key(std::get<std::int64_t>(value.v)), doc);
      }
      break;
    case FieldValue::Kind::Float:
      if (type == FieldType::Float64) {
        f.numerics[k].emplace_back(index::numeric_filter_key(std::get<double>(value.v)), doc);
      }
      break;
    case FieldValue::Kind::Int32Array:
      if (type == FieldType::Int32Array) {
        add_int_elements(std::get<schema::OptInt32List>(value.v), doc, f.numerics[k]);
      }
      break;
    case FieldValue::Kind::Int64Array:
      if (type == FieldType::Int64Array) {
        add_int_elements(std::get<schema::OptInt64List>(value.v), doc, f.numerics[k]);
      }
      break;
    case FieldValue::Kind::String:
      // A scalar string of a field that has `index` but not `facet` is left out of the string
      // filter. Arrays below have no such condition.
      if ((type == FieldType::Text || type == FieldType::String) && (field.facet || !field.index)) {
        const std::string& s = std::get<std::string>(value.v);
        // Looked up before inserting, so the string is copied only the first time the chunk meets
        // it.
        auto it = f.strings[k].find(s);
        if (it == f.strings[k].end()) it = f.strings[k].emplace(s, DocList{}).first;
        it->second.push_back(doc);
      }
      break;
    case FieldValue::Kind::StringArray:
      if (type == FieldType::StringArray || type == FieldType::StringStar) {
        for (const auto& e : std::get<schema::OptStringList>(value.v)) {
          if (!e) continue;
          auto it = f.strings[k].find(*e);
          if (it == f.strings[k].end()) it = f.strings[k].emplace(*e, DocList{}).first;
          it->second.push_back(doc);
        }
      }
      break;
    default:
      break;
  }
}

}  // namespace

// Analyses a whole text into its terms, in token order and with repeats. build_chunk_partial uses
// the same tokenizer settings and stemming options but feeds one token at a time through a cache,
// so the two agree only while normalizing a token ignores its neighbours.
std::vector<text::AnalyzedTerm> analyze_field_text(std::string_view text,
                                                   const schema::Schema& schema,
                                                   const schema::FieldDef& field,
                                                   schema::Language language) {
  const std::vector<text::TextToken> tokens =
      text::tokenize(text, schema.symbols_to_index, schema.token_separators);
  std::vector<text::AnalyzedTerm> terms;
  terms.reserve(4);
  text::TermStream stream(tokens, field.stem, dictionary_of(field), language);
  while (auto t = stream.normalize_next_term()) terms.push_back(std::move(*t));
  return terms;
}

namespace {

// Cached for tokens that normalize to nothing, so that these too are analysed once rather than at
// every occurrence.
constexpr std::uint32_t kNoTerm = UINT32_MAX;
// Token-cache entries a chunk keeps; past this the cache starts over at the next arena
// check, so that a batch of endless distinct tokens holds bounded scratch.
constexpr std::size_t kMaxCachedTokens = std::size_t{1} << 16;

// The terms of one searchable field in one chunk, numbered in order of first sight, with
// their postings and the counts of the document being read.
struct FieldTerms {
  // The terms (their bytes kept for the whole chunk; small blocks suit small batches) and
  // their postings, handed over to the chunk's record as they stand.
  ChunkTerms terms;
  // Keys view the copies in `terms.bytes`, which is never reset here, so they stay valid while the
  // chunk is read.
  absl::flat_hash_map<std::string_view, std::uint32_t, StringKeyHash, StringKeyEq> ids;
  std::vector<std::uint32_t> counts;  // of the current document; 0 between documents
  // Ids whose count is above 0, in order of first occurrence. Clearing through this list costs the
  // distinct terms of one document instead of the whole vocabulary of the chunk.
  std::vector<std::uint32_t> touched;
  // Postings as read (documents in order), with their terms; grouped by term at the end.
  std::vector<Posting> read;
  // Runs parallel to `read`: entry i names the term that posting i belongs to.
  std::vector<std::uint32_t> read_terms;
  std::vector<std::uint32_t> sizes;  // postings per term

  // Ids are dense and count up from 0, so they index `names`, `counts` and `sizes` alike; those
  // three must grow together.
  std::uint32_t id_of(std::string_view term) {
    if (auto it = ids.find(term); it != ids.end()) return it->second;
    const auto id = static_cast<std::uint32_t>(terms.names.size());
    terms.names.push_back(terms.bytes.copy(term));
    // The key has to be the stored copy, because `term` points into a buffer that the caller
    // reuses.
    ids.emplace(terms.names.back(), id);
    counts.push_back(0);
    sizes.push_back(0);
    return id;
  }

  // Must be called in document order, since finish() keeps the reading order within a term.
  void add(std::uint32_t id, Posting p) {
    read.push_back(p);
    read_terms.push_back(id);
    ++sizes[id];
  }

  // Groups the postings by term, each term's in document order, into `terms`.
  void finish() {
    // A counting sort. For the terms 0, 1, 0 of three postings the sizes are 2 and 1, the starts
    // become 0, 2, 3, and the postings land in slots 0, 2 and 1.
    std::vector<std::uint32_t>& starts = terms.starts;
    starts.resize(sizes.size() + 1);
    std::uint32_t at = 0;
    for (std::size_t t = 0; t < sizes.size(); ++t) {
      starts[t] = at;
      at += sizes[t];
    }
    // The extra closing entry gives the last term an end, just as the next start does for the
    // others.
    starts[sizes.size()] = at;
    // After this the sizes are overwritten, so finish() can run only once per chunk.
    std::vector<std::uint32_t>& next = sizes;  // reused as each term's next slot
    for (std::size_t t = 0; t < next.size(); ++t) next[t] = starts[t];
    terms.postings.resize(read.size());
    for (std::size_t i = 0; i < read.size(); ++i) terms.postings[next[read_terms[i]]++] = read[i];
    // The ungrouped copies are freed here, before the next field builds its grouped ones.
    std::vector<Posting>().swap(read);
    std::vector<std::uint32_t>().swap(read_terms);
  }
};

// Raw token bytes -> term id of one field analysed in one language. Analysis (case mapping,
// folding, stemming) depends on nothing else, so each distinct token is analysed once.
struct TokenCache {
  // Values are ids of the FieldTerms of the same field, or kNoTerm. Keys view the scratch arena of
  // the chunk.
  absl::flat_hash_map<std::string_view, std::uint32_t, StringKeyHash, StringKeyEq> ids;
};

}  // namespace

// Reads the documents once, filling per-field tables indexed by list position, and turns those
// into maps by field id at the end. The documents must be in ascending number, because the lists
// are never sorted by document. It writes only to its own locals, which lets build_partial_index
// run several calls at once.
ChunkPartial build_chunk_partial(std::span<const schema::TypedDocument> chunk,
                                 const schema::Schema& schema, const FieldRefs& searchable,
                                 const FieldRefs& filterable) {
  ChunkFields f;
  f.strings.resize(filterable.size());
  f.numerics.resize(filterable.size());
  f.bools.resize(filterable.size());
  std::vector<FieldTerms> terms(searchable.size());
  std::vector<std::vector<FieldLength>> lengths(searchable.size());
  StringMap<std::string> word_forms;

  // Token cache keys live in `arena`; both start over together when the cache grows past
  // its bound (checked every kArenaResetDocs documents).
  BumpArena arena(8192);
  // The key puts the field position above the low 8 bits and the language in them: position 2 with
  // language code 3 gives 515. A language code must therefore fit in one byte.
  absl::flat_hash_map<std::uint32_t, TokenCache> caches;  // by field position and language
  std::vector<text::TextToken> tokens;
  text::AnalyzedTerm analyzed;
  // Counts the entries of all caches together since they were last cleared.
  std::size_t cached = 0;

  // Analyses `text` and counts its terms for the document being read; returns the number of
  // terms.
  auto count_text = [&](std::string_view text, std::size_t k, TokenCache& cache,
                        const schema::FieldDef& field, schema::Language lang) {
    // Adds to the running counts without clearing them, so several calls for one field and
    // document accumulate.
    FieldTerms& ft = terms[k];
    std::uint32_t n = 0;
    text::tokenize_into(text, schema.symbols_to_index, schema.token_separators, tokens);
    for (const text::TextToken& token : tokens) {
      std::uint32_t id;
      if (auto hit = cache.ids.find(token.text); hit != cache.ids.end()) {
        id = hit->second;
      } else {
        // A stream over this one token makes the result depend on the token alone, which is what
        // allows it to be cached.
        text::TermStream stream(std::span<const text::TextToken>(&token, 1), field.stem,
                                dictionary_of(field), lang);
        if (stream.normalize_next_term(analyzed)) {
          id = ft.id_of(analyzed.term);
          // The first term seen for a lowercased word stays, even if another field or language
          // would map the word differently.
          if (!word_forms.contains(analyzed.lowercased)) {
            word_forms.emplace(analyzed.lowercased, analyzed.term);
          }
        } else {
          id = kNoTerm;
        }
        // The cache outlives the tokens of this text, so the key is copied into the arena.
        cache.ids.emplace(arena.copy(token.text), id);
        ++cached;
      }
      // A token without a term is not counted, so it does not lengthen the field either.
      if (id == kNoTerm) continue;
      ++n;
      // The count is still 0 at the first occurrence, which puts the id into `touched` exactly
      // once per document.
      if (ft.counts[id]++ == 0) ft.touched.push_back(id);
    }
    return n;
  };

  for (std::size_t i = 0; i < chunk.size(); ++i) {
    const schema::TypedDocument& doc = chunk[i];
    // The number comes from the document, not from `i`, because a chunk may start anywhere in the
    // batch.
    const std::uint32_t doc_number = doc.doc_number;

    for (std::size_t k = 0; k < searchable.size(); ++k) {
      const schema::FieldDef& field = searchable[k];
      const FieldValue* value = doc.value_of(field.field_id);
      if (value == nullptr) continue;
      // Fetched afresh for each field, since creating another cache may move the entries of the
      // map and invalidate the reference.
      TokenCache& cache =
          caches[static_cast<std::uint32_t>(k << 8) | static_cast<std::uint8_t>(doc.language)];
      std::uint32_t n = 0;
      if (value->kind() == FieldValue::Kind::String) {
        n = count_text(std::get<std::string>(value->v), k, cache, field, doc.language);
      } else if (value->kind() == FieldValue::Kind::StringArray) {
        for (const auto& e : std::get<schema::OptStringList>(value->v)) {
          // Array elements share the counts, so a term gets one posting per document. If tokens
          // stay unchanged, ["red car", "red"] gives red 2, car 1 and a length of 3.
          if (e) n += count_text(*e, k, cache, field, doc.language);
        }
      } else {
        continue;
      }
      // No terms means that `touched` is empty too, so nothing is left to clear, and the document
      // gets no length entry.
      if (n == 0) continue;
      FieldTerms& ft = terms[k];
      // Moves the counts of this document into postings and sets them back to 0; a leftover count
      // would leak into the next document and keep its id out of `touched`.
      for (const std::uint32_t id : ft.touched) {
        ft.add(id, Posting{doc_number, saturate_tf(ft.counts[id])});
        ft.counts[id] = 0;
      }
      ft.touched.clear();
      // The length counts repeated terms and is not saturated, unlike the frequencies.
      lengths[k].push_back(FieldLength{doc_number, n});
    }

    for (std::size_t k = 0; k < filterable.size(); ++k) {
      const schema::FieldDef& field = filterable[k];
      const FieldValue* value = doc.value_of(field.field_id);
      if (value != nullptr) add_filter_values(field, *value, doc_number, k, f);
    }

    // Both conditions must hold, so the cache can exceed its bound by whatever the documents since
    // the last check added.
    if ((i + 1) % kArenaResetDocs == 0 && cached > kMaxCachedTokens) {
      // The caches go before the arena because their keys view its bytes. Term ids survive in
      // FieldTerms, so a token analysed again finds its old id.
      caches.clear();
      arena.reset();
      cached = 0;
    }
  }

  ChunkPartial out;
  for (std::size_t k = 0; k < searchable.size(); ++k) {
    const std::uint16_t id = searchable[k].get().field_id;
    FieldTerms& ft = terms[k];
    // Fields without terms or values get no entry, so later steps must look them up with find.
    if (!ft.terms.names.empty()) {
      ft.finish();
      out.postings.emplace(id, std::move(ft.terms));
    }
    if (!lengths[k].empty()) out.field_lengths.emplace(id, std::move(lengths[k]));
  }
  for (std::size_t k = 0; k < filterable.size(); ++k) {
    const std::uint16_t id = filterable[k].get().field_id;
    if (!f.strings[k].empty()) out.string_values.emplace(id, std::move(f.strings[k]));
    if (!f.numerics[k].empty()) {
      // Documents were appended in order, so a stable sort by key keeps them ascending.
      std::stable_sort(f.numerics[k].begin(), f.numerics[k].end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      out.numeric_values.emplace(id, std::move(f.numerics[k]));
    }
    // Present as soon as a matching value was read, even if both of its lists are empty.
    if (f.bools[k]) out.bool_values.emplace(id, std::move(*f.bools[k]));
  }
  out.word_forms = std::move(word_forms);
  return out;
}

namespace {

// What combine_postings returns for one field: terms with postings and bitmaps, and the lengths in
// chunk order.
struct FieldPostings {
  StringMap<TermEntry> terms;
  std::vector<FieldLength> lengths;
};

// Step 5 for one field: the chunks' term lists appended in chunk order, then bitmaps.
FieldPostings combine_postings(std::vector<ChunkPartial>& chunks, std::uint16_t id) {
  FieldPostings out;
  // Holds just the chunks in which this field has terms, so an index into `maps` is not a chunk
  // number.
  std::vector<ChunkTerms*> maps;
  std::size_t lengths = 0;
  for (ChunkPartial& c : chunks) {
    if (auto it = c.postings.find(id); it != c.postings.end()) maps.push_back(&it->second);
    if (auto it = c.field_lengths.find(id); it != c.field_lengths.end()) {
      lengths += it->second.size();
    }
  }
  // Terms numbered once over all chunks, the first chunk's as they stand; every term's list
  // is then sized once and filled chunk after chunk, so it stays in document order. Names
  // view the chunks' own bytes, which stay in place until the chunks are dropped.
  std::vector<std::string_view> names;
  if (!maps.empty()) names = maps.front()->names;
  std::vector<std::size_t> sizes(names.size());
  for (std::size_t t = 0; t < names.size(); ++t) sizes[t] = maps.front()->list(t).size();
  // For chunk c, maps its own term numbers to the common ones. The entry of the first chunk stays
  // empty because its numbers are the common ones.
  std::vector<std::vector<std::uint32_t>> sources(maps.size());
  if (maps.size() > 1) {
    absl::flat_hash_map<std::string_view, std::uint32_t, StringKeyHash, StringKeyEq> ids;
    ids.reserve(names.size());
    for (std::size_t t = 0; t < names.size(); ++t) {
      ids.emplace(names[t], static_cast<std::uint32_t>(t));
    }
    for (std::size_t c = 1; c < maps.size(); ++c) {
      const ChunkTerms& m = *maps[c];
      sources[c].reserve(m.names.size());
      for (std::size_t t = 0; t < m.names.size(); ++t) {
        // A new term takes the next free number. With [cat, dog] first and [dog, fox] second, the
        // second chunk maps to 1 and 2, and the names become cat, dog, fox.
        auto [pos, inserted] =
            ids.try_emplace(m.names[t], static_cast<std::uint32_t>(names.size()));
        if (inserted) {
          names.push_back(m.names[t]);
          sizes.push_back(0);
        }
        // Sizes are totalled before anything is copied, so that the lists below never have to
        // grow.
        sizes[pos->second] += m.list(t).size();
        sources[c].push_back(pos->second);
      }
    }
  }
  std::vector<TermEntry> entries(names.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, entries.size(), 512),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t t = r.begin(); t != r.end(); ++t) {
                        entries[t].postings.reserve(sizes[t]);
                        // Terms first met in a later chunk have only their space reserved here.
                        // `maps` may be empty, but then there are no entries and this body does
                        // not run.
                        if (t < maps.front()->names.size()) {
                          const auto list = maps.front()->list(t);
                          entries[t].postings.assign(list.begin(), list.end());
                        }
                      }
                    });
  // Chunks are taken in turn and only the terms of one chunk are split among threads. The order of
  // chunks keeps postings ascending, and distinct terms of a chunk have distinct entries, so no
  // two tasks write to the same list.
  for (std::size_t c = 1; c < maps.size(); ++c) {
    const ChunkTerms& m = *maps[c];
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, m.names.size(), 512),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t k = r.begin(); k != r.end(); ++k) {
                          const auto list = m.list(k);
                          std::vector<Posting>& to = entries[sources[c][k]].postings;
                          to.insert(to.end(), list.begin(), list.end());
                        }
                      });
  }
  // Frees the postings but leaves the names and their bytes, which `names` still views. The lists
  // of the chunks cannot be read after this.
  for (ChunkTerms* m : maps) {
    std::vector<Posting>().swap(m->postings);
    std::vector<std::uint32_t>().swap(m->starts);
  }
  sources.clear();
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, entries.size(), 512),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      // One buffer per task range, reused from term to term to save allocations.
                      DocList docs;
                      for (std::size_t k = r.begin(); k != r.end(); ++k) {
                        TermEntry& entry = entries[k];
                        docs.clear();
                        for (const Posting& p : entry.postings) docs.push_back(p.doc);
                        entry.docs = bitmap_of(docs);
                      }
                    });
  out.terms.reserve(names.size());
  for (std::size_t k = 0; k < names.size(); ++k) {
    // The map gets keys of its own here, which is what later allows the chunks to be dropped.
    out.terms.emplace(names[k], std::move(entries[k]));
  }
  out.lengths.reserve(lengths);
  for (ChunkPartial& c : chunks) {
    if (auto it = c.field_lengths.find(id); it != c.field_lengths.end()) {
      out.lengths.insert(out.lengths.end(), it->second.begin(), it->second.end());
      // Empties the list but leaves the map entry in place, because tasks for other fields may be
      // searching the same map.
      std::vector<FieldLength>().swap(it->second);
    }
  }
  return out;
}

// Joins the lists of equal values in chunk order and makes the bitmaps only at the end, so each
// value is converted once.
StringMap<Roaring> combine_strings(std::vector<ChunkPartial>& chunks, std::uint16_t id) {
  StringMap<DocList> lists;
  for (ChunkPartial& c : chunks) {
    auto it = c.string_values.find(id);
    if (it == c.string_values.end()) continue;
    for (auto& [value, list] : it->second) {
      auto [pos, inserted] = lists.try_emplace(value);
      if (inserted) {
        // The first chunk that has the value hands over its list; later ones are appended and then
        // freed.
        pos->second = std::move(list);
      } else {
        pos->second.insert(pos->second.end(), list.begin(), list.end());
      }
      DocList().swap(list);
    }
  }
  StringMap<Roaring> out;
  out.reserve(lists.size());
  for (auto& [value, list] : lists) {
    out.emplace(value, bitmap_of(list));
    DocList().swap(list);
  }
  return out;
}

// Relies on the pairs of a chunk being sorted by key, so that equal keys form one run. An unsorted
// list would still give the right sets, but with more and smaller inserts.
std::map<std::int64_t, Roaring> combine_numerics(std::vector<ChunkPartial>& chunks,
                                                 std::uint16_t id) {
  std::map<std::int64_t, Roaring> out;
  for (ChunkPartial& c : chunks) {
    auto it = c.numeric_values.find(id);
    if (it == c.numeric_values.end()) continue;
    const auto& pairs = it->second;
    DocList docs;
    auto hint = out.begin();
    for (std::size_t i = 0; i < pairs.size();) {
      const std::int64_t key = pairs[i].first;
      docs.clear();
      // Collects one run of equal keys: (5,0), (5,2), (9,1) add documents 0 and 2 under 5, then
      // document 1 under 9.
      for (; i < pairs.size() && pairs[i].first == key; ++i) docs.push_back(pairs[i].second);
      // The hint affects speed alone. A key known from an earlier chunk is found again, and its
      // bitmap takes the new documents as well.
      hint = out.try_emplace(hint, key);
      hint->second.addMany(docs.size(), docs.data());
    }
    std::vector<std::pair<std::int64_t, std::uint32_t>>().swap(it->second);
  }
  return out;
}

}  // namespace

// Runs in two phases, chunks in parallel and then fields in parallel. The result does not depend
// on scheduling, because chunk results are stored by chunk number and combined in that order. Zero
// documents give zero chunks and an empty index.
PartialBuild build_partial_index(std::span<const schema::TypedDocument> docs,
                                 std::size_t chunk_size, const schema::Schema& schema,
                                 const FieldRefs& searchable, const FieldRefs& filterable,
                                 const std::function<void()>& alongside_combine) {
  PartialBuild out;
  // Guards the division below.
  if (chunk_size == 0) chunk_size = 1;
  const common::SteadyTime chunk_start = common::steady_now();
  // Rounds up so the remainder gets its own chunk: 1000 documents in chunks of 256 make 4, the
  // last with 232.
  const std::size_t n_chunks = (docs.size() + chunk_size - 1) / chunk_size;
  std::vector<ChunkPartial> chunks(n_chunks);
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, n_chunks, 1),
      [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t c = r.begin(); c != r.end(); ++c) {
          const std::size_t first = c * chunk_size;
          const std::size_t len = std::min(chunk_size, docs.size() - first);
          chunks[c] = build_chunk_partial(docs.subspan(first, len), schema, searchable, filterable);
        }
      },
      tbb::simple_partitioner());
  out.chunk_ms = elapsed_ms(chunk_start);

  auto combine = [&] {
    // Timed from its own start: work run alongside may take the thread first.
    const common::SteadyTime combine_start = common::steady_now();
    // Steps over fields, each touching only its own field of every chunk: postings and lengths
    // of the searchable fields, string and numeric values of the filterable ones.
    const std::size_t ns = searchable.size();
    // Steps are numbered in one range: postings first, then strings, then numerics. With 2
    // searchable and 3 filterable fields there are 8 steps, and step 6 handles the numerics of
    // filterable field 1.
    const std::size_t nf = filterable.size();
    std::vector<FieldPostings> postings(ns);
    std::vector<StringMap<Roaring>> strings(nf);
    std::vector<std::map<std::int64_t, Roaring>> numerics(nf);
    // Tasks share the chunks without locks: they use find on the maps and change only the values
    // of their own field and kind. Adding or erasing map entries here would be a race.
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, ns + 2 * nf, 1),
        [&](const tbb::blocked_range<std::size_t>& r) {
          for (std::size_t t = r.begin(); t != r.end(); ++t) {
            if (t < ns) {
              postings[t] = combine_postings(chunks, searchable[t].get().field_id);
            } else if (t < ns + nf) {
              strings[t - ns] = combine_strings(chunks, filterable[t - ns].get().field_id);
            } else {
              const std::size_t k = t - ns - nf;
              numerics[k] = combine_numerics(chunks, filterable[k].get().field_id);
            }
          }
        },
        tbb::simple_partitioner());

    PartialIndex& index = out.index;
    // Bool lists are joined serially in chunk order, so they stay ascending; merge.cpp makes the
    // bitmaps from them.
    for (ChunkPartial& c : chunks) {
      for (auto& [id, lists] : c.bool_values) {
        BoolLists& b = index.bool_values[id];
        b.trues.insert(b.trues.end(), lists.trues.begin(), lists.trues.end());
        b.falses.insert(b.falses.end(), lists.falses.begin(), lists.falses.end());
      }
    }
    for (ChunkPartial& c : chunks) {
      // The first non-empty map is taken whole. Later chunks add only unknown words, so the
      // earliest document decides a term, just as it does within a chunk.
      if (index.word_forms.empty()) {
        index.word_forms = std::move(c.word_forms);
        continue;
      }
      for (auto& [word, term] : c.word_forms) index.word_forms.try_emplace(word, std::move(term));
    }
    for (std::size_t k = 0; k < ns; ++k) {
      const std::uint16_t id = searchable[k].get().field_id;
      // Fields left without terms stay out of the index, so a missing entry means that nothing was
      // indexed for the field.
      if (!postings[k].terms.empty()) index.postings.emplace(id, std::move(postings[k].terms));
      if (!postings[k].lengths.empty()) {
        index.field_lengths.emplace(id, std::move(postings[k].lengths));
      }
    }
    for (std::size_t k = 0; k < nf; ++k) {
      const std::uint16_t id = filterable[k].get().field_id;
      if (!strings[k].empty()) index.string_values.emplace(id, std::move(strings[k]));
      if (!numerics[k].empty()) index.numeric_values.emplace(id, std::move(numerics[k]));
    }
    // Possible only now, as combine_postings worked with views into the chunks. Dropping them here
    // counts towards the combine time.
    chunks.clear();
    out.combine_ms = elapsed_ms(combine_start);
  };
  if (alongside_combine) {
    // Returns when both have finished. The callback may run on another thread during the combine,
    // so it must not depend on the combined index.
    tbb::parallel_invoke(combine, alongside_combine);
  } else {
    combine();
  }
  return out;
}

}  // namespace halvex::builder
