// Building the document store's columns and reading whole documents back.
#include "index/doc_store.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/partitioner.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "index/text_spill.hpp"

namespace halvex::index {

namespace {

using schema::FieldType;
using schema::FieldValue;
using schema::TypedDocument;

constexpr std::uint64_t kMiB = 1048576;
// Applies when the setting is unset or unusable: 268435456 bytes.
constexpr std::uint64_t kDefaultThreshold = 256 * kMiB;

// The field's value in `doc` when it is of alternative T, else nullptr.
template <class T>
const T* value_as(const TypedDocument& doc, std::uint16_t field_id) {
  // A value of another alternative counts as no value, so the builders leave that document absent
  // rather than convert it.
  const FieldValue* v = doc.value_of(field_id);
  return v ? std::get_if<T>(&v->v) : nullptr;
}

// Documents whose doc_number lies outside the store are skipped: they have no slot.
bool in_store(const TypedDocument& doc, std::uint32_t doc_count) {
  return doc.doc_number < doc_count;
}

// Fills one slot per document, found by doc_number and not by list position, so the order of
// `docs` does not matter here. A stored zero and an absent value leave the same slot content; only
// the presence bitmap tells them apart.
template <class Column, class T>
Column build_scalar(std::span<const TypedDocument> docs, std::uint32_t doc_count,
                    std::uint16_t id) {
  Column c;
  c.values.assign(doc_count, T{});
  for (const TypedDocument& doc : docs) {
    if (!in_store(doc, doc_count)) continue;
    if (const T* x = value_as<T>(doc, id)) {
      c.values[doc.doc_number] = *x;
      c.presence.add(doc.doc_number);
    }
  }
  return c;
}

// Latitude and longitude go to two lists under the same index, and one presence bit covers the
// pair.
DocColumn::GeoPoint build_geo(std::span<const TypedDocument> docs, std::uint32_t doc_count,
                              std::uint16_t id) {
  DocColumn::GeoPoint c;
  c.lats.assign(doc_count, 0.0);
  c.lngs.assign(doc_count, 0.0);
  for (const TypedDocument& doc : docs) {
    if (!in_store(doc, doc_count)) continue;
    if (const auto* x = value_as<schema::LatLng>(doc, id)) {
      c.lats[doc.doc_number] = x->lat;
      c.lngs[doc.doc_number] = x->lng;
      c.presence.add(doc.doc_number);
    }
  }
  return c;
}

// Keeps no per-document list: a document in `presence` but not in `trues` is false, and one in
// neither is absent.
DocColumn::Bool build_bool(std::span<const TypedDocument> docs, std::uint32_t doc_count,
                           std::uint16_t id) {
  DocColumn::Bool c;
  for (const TypedDocument& doc : docs) {
    if (!in_store(doc, doc_count)) continue;
    if (const bool* x = value_as<bool>(doc, id)) {
      c.presence.add(doc.doc_number);
      if (*x) c.trues.add(doc.doc_number);
    }
  }
  return c;
}

// Element positions are 32-bit (offsets and the missing-element bitmap); a column past that
// stops taking elements rather than wrapping around.
constexpr std::size_t kMaxElements = std::numeric_limits<std::uint32_t>::max();

// Array kinds: `append(c, value)` appends the document's elements.
template <class Column, class T, class Append>
Column build_array(std::span<const TypedDocument> docs, std::uint32_t doc_count, std::uint16_t id,
                   Column c, Append append) {
  // The loop writes one offset per list entry, so a longer list would break the doc_count + 1
  // length of the offsets.
  if (docs.size() > doc_count) docs = docs.first(doc_count);
  c.offsets.reserve(static_cast<std::size_t>(doc_count) + 1);
  auto element_count = [&c] { return array_element_count(c); };
  for (const TypedDocument& doc : docs) {
    // Written before the value is looked at, so a document without one still gets its offset and
    // an empty range. Lists of 2 elements, none and 3 elements give 0, 2, 2 and the closing 5;
    // with doc_count 4 the padding adds another 5.
    c.offsets.push_back(static_cast<std::uint32_t>(element_count()));
    const T* x = value_as<T>(doc, id);
    if (x == nullptr || !in_store(doc, doc_count)) continue;
    // An empty list is a value too: its range is as empty as that of an absent document, and this
    // bit makes the difference.
    c.presence.add(doc.doc_number);
    // A list is taken whole or not at all, so the element count stays within 32 bits and the casts
    // of the offsets lose nothing.
    if (element_count() + x->size() <= kMaxElements) append(c, *x);
  }
  // Closes the range of the last document, whose end is read from the entry after its own.
  c.offsets.push_back(static_cast<std::uint32_t>(element_count()));
  // Documents are numbered by list position; a short list still gives doc_count + 1 offsets.
  while (c.offsets.size() < static_cast<std::size_t>(doc_count) + 1) {
    c.offsets.push_back(c.offsets.back());
  }
  return c;
}

// A missing element still takes a slot, so that positions and offsets stay aligned. Appending 7,
// null, 0 to a column of 4 elements stores 7, 0, 0 at positions 4 to 6 and marks 5 as missing,
// which keeps it apart from the real 0 at 6.
template <class Elem, class Column>
void append_optional_elements(Column& c, const std::vector<std::optional<Elem>>& list) {
  for (const auto& e : list) {
    if (e) {
      c.elements.push_back(*e);
    } else {
      // The position has to be taken before the push, while the size is still the index of the
      // slot about to be filled.
      c.missing.add(static_cast<std::uint32_t>(c.elements.size()));
      c.elements.push_back(0);
    }
  }
}

DocColumn build_string_array(std::span<const TypedDocument> docs, std::uint32_t doc_count,
                             std::uint16_t id) {
  // The keys view the strings inside `docs`, not the copies in the dictionary, whose buffer may
  // move as it grows. The map is shared by all documents of the column, so the list "a", null,
  // "b", "a" gives codes 0, kNullCode, 1, 0 in a new column.
  absl::flat_hash_map<std::string_view, std::uint32_t> codes;
  return build_array<DocColumn::StringArray, schema::OptStringList>(
      docs, doc_count, id, {}, [&codes](DocColumn::StringArray& c, const auto& list) {
        for (const auto& e : list) {
          if (!e) {
            c.codes.push_back(kNullCode);
            continue;
          }
          auto [it, inserted] =
              codes.try_emplace(*e, static_cast<std::uint32_t>(c.dictionary.size()));
          // The code was taken from the dictionary's size before this push, so it is the index the
          // string gets now. Nothing may be added to the dictionary between the two.
          if (inserted) c.dictionary.push_back(*e);
          c.codes.push_back(it->second);
        }
      });
}

// Columns of at least this many documents look for equal values in parallel.
constexpr std::size_t kParallelDedupeDocs = std::size_t{1} << 16;

// For each position of `values` holding a value, the first position holding an equal one
// (itself when none comes earlier); 0 where there is no value. Values are spread over
// buckets by hash, and each bucket is searched on its own, in position order.
std::vector<std::uint32_t> first_equal_values(std::span<const std::string* const> values) {
  constexpr std::size_t kBuckets = 256;
  const std::size_t n = values.size();
  // Hashes are kept so that choosing the bucket and searching the set do not hash the strings
  // again.
  std::vector<std::size_t> hashes(n, 0);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 4096),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i != r.end(); ++i) {
                        if (values[i] != nullptr) {
                          hashes[i] = absl::Hash<std::string_view>{}(*values[i]);
                        }
                      }
                    });
  // A bucket from hash bits the map inside the bucket does not use for its slots.
  auto bucket_of = [&](std::size_t i) { return (hashes[i] >> 48) % kBuckets; };
  std::vector<std::vector<std::uint32_t>> buckets(kBuckets);
  // Runs on one thread and in ascending order: each bucket then lists its positions in order,
  // which makes the first one inserted below the earliest.
  for (std::size_t i = 0; i < n; ++i) {
    if (values[i] != nullptr) buckets[bucket_of(i)].push_back(static_cast<std::uint32_t>(i));
  }
  // Positions hashed by their value's stored hash and compared by value.
  struct ByHash {
    const std::vector<std::size_t>* hashes;
    std::size_t operator()(std::uint32_t i) const { return (*hashes)[i]; }
  };
  // Needed besides the hash because different strings can share one; the set compares the strings
  // themselves.
  struct ByValue {
    std::span<const std::string* const> values;
    bool operator()(std::uint32_t a, std::uint32_t b) const { return *values[a] == *values[b]; }
  };
  std::vector<std::uint32_t> first(n, 0);
  // Equal values have equal hashes and so land in the same bucket, which lets the buckets be
  // searched without looking at each other. Each position is in one bucket at most, so the tasks
  // write different entries of `first` and need no lock.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, kBuckets, 1),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t b = r.begin(); b != r.end(); ++b) {
                        absl::flat_hash_set<std::uint32_t, ByHash, ByValue> seen(
                            buckets[b].size(), ByHash{&hashes}, ByValue{values});
                        // The insert yields the element already in the set when an equal one is
                        // there, else the new one. For "x", "y", "x" the results are 0, 1, 0.
                        for (const std::uint32_t i : buckets[b]) first[i] = *seen.insert(i).first;
                        // Swapping with an empty vector frees the memory as soon as the bucket is
                        // done; clear() would keep the capacity.
                        std::vector<std::uint32_t>().swap(buckets[b]);
                      }
                    });
  return first;
}

// Picks one of three layouts. A first pass counts the values and their bytes, repeats included. No
// value gives Empty, text over the threshold is offered to spill_text_column, and the rest becomes
// a dictionary with one code per document.
DocColumn build_text(std::span<const schema::TypedDocument> docs, std::uint32_t doc_count,
                     std::uint16_t id, const std::optional<std::string>& text_dir,
                     const std::optional<std::string>& segment_key) {
  Roaring presence;
  std::uint64_t non_null = 0;
  std::uint64_t text_bytes = 0;
  for (const TypedDocument& doc : docs) {
    if (!in_store(doc, doc_count)) continue;
    if (const auto* s = value_as<std::string>(doc, id)) {
      presence.add(doc.doc_number);
      ++non_null;
      text_bytes += s->size();
    }
  }
  if (non_null == 0) return DocColumn::Empty{};

  if (text_dir && segment_key) {
    const std::uint64_t threshold = text_mapped_threshold();
    // Strictly more: a column of exactly the threshold stays in memory.
    if (text_bytes > threshold) {
      TextSpillInput in;
      in.field_id = id;
      in.docs = docs;
      in.doc_count = doc_count;
      // Copied rather than moved, because the dictionary path below still needs the bitmap when
      // the spill returns no column.
      in.presence = presence;
      in.non_null_count = non_null;
      in.text_bytes = text_bytes;
      in.threshold = threshold;
      in.text_dir = *text_dir;
      in.segment_key = *segment_key;
      // Without a spilled column, control falls through and the same documents are built into a
      // dictionary in memory.
      if (auto spilled = spill_text_column(std::move(in))) return std::move(*spilled);
    }
  }

  DocColumn::DictString c;
  c.presence = std::move(presence);
  // 0 is also the code of the first string, so a code means something only where the presence bit
  // is set.
  c.codes.assign(doc_count, 0);
  // Room for every value being distinct: pages never written stay unmapped, and the pool
  // is shrunk with the store, so a column of few distinct values costs no copy here.
  c.dictionary.reserve(static_cast<std::size_t>(non_null), static_cast<std::size_t>(text_bytes));
  if (docs.size() >= kParallelDedupeDocs) {
    // Codes in order of first appearance, as below, with the equal values found in parallel.
    std::vector<const std::string*> values(docs.size(), nullptr);
    // Each task fills only its own positions. Documents outside the store keep nullptr, just like
    // those without a string.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, docs.size(), 4096),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t i = r.begin(); i != r.end(); ++i) {
                          if (in_store(docs[i], doc_count)) {
                            values[i] = value_as<std::string>(docs[i], id);
                          }
                        }
                      });
    // Holds first positions at the start and is turned into codes from front to back. For "a",
    // "a", "b", "b" it starts as 0, 0, 2, 2 and ends as 0, 0, 1, 1. The walk must go in ascending
    // order, since a repeat reads the entry of its first position, which has to be a code by then.
    std::vector<std::uint32_t> code_of = first_equal_values(values);
    for (std::size_t i = 0; i < docs.size(); ++i) {
      // Also needed because first_equal_values leaves 0 for a position without a value, which
      // looks like an equal value at position 0. It keeps doc_number below doc_count for the write
      // to c.codes as well.
      if (values[i] == nullptr) continue;
      // Entry i has not been overwritten yet, so it is still a position; equal to i, it marks the
      // first appearance of the string.
      if (code_of[i] == i) {
        code_of[i] = static_cast<std::uint32_t>(c.dictionary.size());
        c.dictionary.push_back(*values[i]);
      } else {
        code_of[i] = code_of[code_of[i]];  // an earlier position: already a code
      }
      c.codes[docs[i].doc_number] = code_of[i];
    }
    return c;
  }
  // Views into the strings of `docs`, which outlive this map. Both paths give the same codes and
  // dictionary.
  absl::flat_hash_map<std::string_view, std::uint32_t> codes;
  for (const TypedDocument& doc : docs) {
    if (!in_store(doc, doc_count)) continue;
    const auto* s = value_as<std::string>(doc, id);
    if (s == nullptr) continue;
    auto [it, inserted] = codes.try_emplace(*s, static_cast<std::uint32_t>(c.dictionary.size()));
    if (inserted) c.dictionary.push_back(*s);
    c.codes[doc.doc_number] = it->second;
  }
  return c;
}

// Chooses the layout by the declared type of the field, while the builders check each document's
// value against the alternative they expect. `id` is the field's position in the schema and the
// key by which documents hold their values.
DocColumn build_column(const schema::FieldDef& field, std::uint16_t id,
                       std::span<const TypedDocument> docs, std::uint32_t doc_count,
                       const std::optional<std::string>& text_dir,
                       const std::optional<std::string>& segment_key) {
  switch (field.type.code) {
    case FieldType::Text:
    case FieldType::String:
      return build_text(docs, doc_count, id, text_dir, segment_key);
    case FieldType::Int32:
      return build_scalar<DocColumn::Int32, std::int32_t>(docs, doc_count, id);
    case FieldType::Int64:
      return build_scalar<DocColumn::Int64, std::int64_t>(docs, doc_count, id);
    case FieldType::Float64:
      return build_scalar<DocColumn::Float64, double>(docs, doc_count, id);
    case FieldType::Bool:
      return build_bool(docs, doc_count, id);
    case FieldType::GeoPoint:
      return build_geo(docs, doc_count, id);
    case FieldType::StringArray:
    case FieldType::StringStar:
      return build_string_array(docs, doc_count, id);
    case FieldType::Int32Array:
      return build_array<DocColumn::Int32Array, schema::OptInt32List>(
          docs, doc_count, id, {},
          [](auto& c, const auto& list) { append_optional_elements<std::int32_t>(c, list); });
    case FieldType::Int64Array:
      return build_array<DocColumn::Int64Array, schema::OptInt64List>(
          docs, doc_count, id, {},
          [](auto& c, const auto& list) { append_optional_elements<std::int64_t>(c, list); });
    // This layout has no bitmap for missing elements, so the floats are copied in one go.
    case FieldType::FloatArray:
      return build_array<DocColumn::FloatArray, std::vector<float>>(
          docs, doc_count, id, {}, [](auto& c, const auto& list) {
            c.elements.insert(c.elements.end(), list.begin(), list.end());
          });
    case FieldType::BoolArray:
      return build_array<DocColumn::BoolArray, std::vector<std::uint8_t>>(
          docs, doc_count, id, {}, [](auto& c, const auto& list) {
            for (std::uint8_t b : list) {
              // In the input list a byte above 1 stands for a missing element. The list 1, 2, 0 in
              // a new column stores 1, 0, 0 with position 1 marked missing.
              if (b > 1) {
                c.missing.add(static_cast<std::uint32_t>(c.elements.size()));
                c.elements.push_back(0);
              } else {
                c.elements.push_back(b);
              }
            }
          });
    case FieldType::GeoPointArray:
      return build_array<DocColumn::GeoPointArray, std::vector<schema::LatLng>>(
          docs, doc_count, id, {}, [](auto& c, const auto& list) {
            for (const auto& p : list) {
              c.lats.push_back(p.lat);
              c.lngs.push_back(p.lng);
            }
          });
    case FieldType::Object:
    case FieldType::ObjectArray:
    case FieldType::Auto:
      break;
  }
  // Types without a layout of their own get a Bool column with empty bitmaps: no document has a
  // value in it, and it needs no per-document list.
  return DocColumn::Bool{};
}

}  // namespace

// Reads a whole number of MiB and returns bytes. "64" and "+64" give 67108864, while "", "-1" and
// "64MB" give the default, since a single character that is not a digit rejects the whole text.
// "0" is accepted and gives 0, which any column with at least one byte of text exceeds.
std::uint64_t parse_text_mapped_threshold(const char* value) {
  if (value == nullptr) return kDefaultThreshold;
  std::string_view s(value);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefaultThreshold;
  std::uint64_t mib = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefaultThreshold;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, as the unsigned result would wrap silently. After
    // 1844674407370955161 a digit 5 still fits, giving exactly the 64-bit maximum, while a 6
    // returns the default.
    if (mib > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return kDefaultThreshold;
    mib = mib * 10 + digit;
  }
  // Numbers above 17592186044415 would overflow as bytes. They become the largest value instead,
  // which no byte count can exceed, so no column is spilled.
  if (mib > std::numeric_limits<std::uint64_t>::max() / kMiB) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return mib * kMiB;
}

std::uint64_t text_mapped_threshold() {
  // The environment is read once, on the first call, and later changes to it have no effect.
  // Column tasks may get here at the same time; the language makes one of them initialize the
  // static while the others wait.
  static const std::uint64_t threshold =
      parse_text_mapped_threshold(std::getenv("HALVEX_TEXT_MAPPED_THRESHOLD_MB"));
  return threshold;
}

std::vector<DocColumn> build_docstore_columns(std::span<const schema::FieldDef> fields,
                                              std::span<const schema::TypedDocument> docs,
                                              std::uint32_t doc_count,
                                              const std::optional<std::string>& text_dir,
                                              const std::optional<std::string>& segment_key) {
  // Columns are independent: one task each, on the task arena of the caller.
  std::vector<DocColumn> columns(fields.size());  // Empty until built
  // The list has its full size before the tasks start and each task assigns only its own entry, so
  // no lock is needed. A grain of 1 with the simple partitioner splits the range down to single
  // fields, so a slow column does not hold back others grouped with it.
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, fields.size(), 1),
      [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) {
          // Documents hold field ids in one byte: fields past 255 can hold no value.
          if (i > std::numeric_limits<std::uint8_t>::max()) continue;
          columns[i] = build_column(fields[i], static_cast<std::uint16_t>(i), docs, doc_count,
                                    text_dir, segment_key);
        }
      },
      tbb::simple_partitioner());
  return columns;
}

DocStore build_docstore(std::span<const schema::FieldDef> fields,
                        std::span<const schema::TypedDocument> docs,
                        const std::optional<std::string>& text_dir,
                        const std::optional<std::string>& segment_key) {
  DocStore store;
  // Document numbers are 32-bit, so a longer list is capped here and the builders skip what lies
  // past the cap.
  store.doc_count = static_cast<std::uint32_t>(
      std::min<std::size_t>(docs.size(), std::numeric_limits<std::uint32_t>::max()));
  // An empty store has no columns at all, not one Empty column per field.
  if (store.doc_count == 0) return store;
  // The two tasks fill different members and only read doc_count, which is therefore set before
  // they start.
  tbb::parallel_invoke(
      [&] {
        // The id lengths are summed first so that the pool reserves once and does not copy its
        // bytes again while growing.
        std::size_t id_bytes = 0;
        for (std::uint32_t i = 0; i < store.doc_count; ++i) id_bytes += docs[i].id.size();
        store.ids.reserve(store.doc_count, id_bytes);
        store.languages.reserve(store.doc_count);
        for (std::uint32_t i = 0; i < store.doc_count; ++i) {
          store.ids.push_back(docs[i].id);
          store.languages.push_back(static_cast<std::uint8_t>(docs[i].language));
        }
      },
      [&] {
        store.columns =
            build_docstore_columns(fields, docs, store.doc_count, text_dir, segment_key);
      });
  return store;
}

std::optional<schema::TypedDocument> DocStore::get_document(std::uint32_t doc) const {
  if (doc >= doc_count) return std::nullopt;
  TypedDocument out;
  // An id is copied out as a string of its own, so the document does not depend on the store's
  // lifetime. Without a stored id it stays empty.
  if (doc < ids.size()) out.id = std::string(ids[doc]);
  // Only a starting capacity: a document with more than 40 values makes both lists grow as usual.
  const std::size_t reserve = std::min<std::size_t>(columns.size(), 40);
  out.field_ids.reserve(reserve);
  out.values.reserve(reserve);
  // Columns are separate lists: start every column's first load before reading any, so that
  // the cache misses of a random document overlap instead of queueing.
  for (const DocColumn& c : columns) c.prefetch(doc);
  // Field ids and values are pushed in pairs, so entry k of one belongs to entry k of the other.
  // Absent fields are left out, and the ids come out ascending.
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (auto value = columns[i].get(doc)) {
      out.field_ids.push_back(static_cast<std::uint16_t>(i));
      out.values.push_back(std::move(*value));
    }
  }
  out.doc_number = doc;
  out.language = language_of(doc);
  return out;
}

// An estimate from lengths alone that reads no value: 2 bytes for the document, the id plus 8, and
// 16 more for each field with a value. An id of 5 bytes and one value of 10 give 2 + 13 + 26 = 41.
std::uint64_t DocStore::document_bytes(std::uint32_t doc) const {
  if (doc >= doc_count) return 0;
  std::uint64_t bytes = 2 + (doc < ids.size() ? ids[doc].size() + 8 : 0);
  for (const DocColumn& c : columns) {
    if (const std::uint64_t value = c.value_bytes(doc); value > 0) bytes += value + 16;
  }
  return bytes;
}

// English stands in both for a document without a stored code and for a code that
// language_from_code does not know.
schema::Language DocStore::language_of(std::uint32_t doc) const {
  if (doc >= languages.size()) return schema::Language::English;
  return schema::language_from_code(languages[doc]).value_or(schema::Language::English);
}

// Shrinking the ids also seals them, so copies of the store made afterwards share their bytes.
// Must not run while others read the store, as the lists may move.
void DocStore::shrink_to_fit() {
  ids.shrink_to_fit();
  languages.shrink_to_fit();
  tbb::parallel_for(std::size_t{0}, columns.size(),
                    [&](std::size_t i) { columns[i].shrink_to_fit(); });
}

std::uint64_t DocStore::estimate_bytes(BitmapEstimate r) const {
  // A fixed 80 bytes for the store, 16 plus the length for each id, and one byte for each language
  // slot reserved, used or not. The columns add their own estimates, with `r` pricing their
  // bitmaps.
  std::uint64_t total = 80 + ids.estimate_bytes() + languages.capacity();
  for (const auto& c : columns) total += c.estimate_bytes(r);
  return total;
}

}  // namespace halvex::index
