// ReferenceIndex: derivation from the document store and lookups.
#include "index/reference_index.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <charconv>
#include <variant>

namespace halvex::index {
namespace {

template <class Int>
std::string decimal(Int v) {
  // The longest 64-bit value, with its sign, takes 20 characters, so the conversion cannot run out
  // of room and its error code needs no check.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

template <class Pair>
void insertion_sort_by_key(std::vector<Pair>& pairs) {
  for (std::size_t i = 1; i < pairs.size(); ++i) {
    for (std::size_t j = i; j > 0 && pairs[j].first < pairs[j - 1].first; --j) {
      std::swap(pairs[j], pairs[j - 1]);
    }
  }
}

}  // namespace

// Integers become decimal text, so the number 42 and the string "42" give the same key. Empty list
// entries are skipped, and value kinds not named here add nothing. Keys are appended; clearing
// `out` is the caller's job.
void append_reference_keys(const schema::FieldValue& value, std::vector<std::string>& out) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
          out.push_back(decimal(v));
        } else if constexpr (std::is_same_v<T, std::string>) {
          out.push_back(v);
        } else if constexpr (std::is_same_v<T, schema::OptStringList>) {
          for (const auto& e : v) {
            if (e) out.push_back(*e);
          }
        } else if constexpr (std::is_same_v<T, schema::OptInt32List> ||
                             std::is_same_v<T, schema::OptInt64List>) {
          for (const auto& e : v) {
            if (e) out.push_back(decimal(*e));
          }
        }
      },
      value.v);
}

// Builds both directions in one pass. Documents with keys [a, b], [] and [a] give doc_offsets 0,
// 2, 2, 3 and doc_keys a, b, a, while the sorted side holds a with {0, 2} and b with {0}.
ReferenceIndex ReferenceIndex::build(std::span<const DocColumn> columns, std::uint32_t n,
                                     std::uint16_t field_id, std::string target_collection,
                                     std::string target_field) {
  ReferenceIndex out;
  out.doc_offsets.reserve(std::size_t{n} + 1);
  absl::flat_hash_map<std::string, Roaring> by_key;
  // Without a column for the field, every document gets an empty range: n zeros here and the
  // closing one below.
  if (n > 0 && field_id >= columns.size()) {
    out.doc_offsets.assign(n, 0);
  } else if (n > 0) {
    const DocColumn& column = columns[field_id];
    std::vector<std::string> keys;
    for (std::uint32_t d = 0; d < n; ++d) {
      // The start is recorded before the document's keys are added, so a document without keys
      // gets equal start and end offsets.
      out.doc_offsets.push_back(static_cast<std::uint32_t>(out.doc_keys.size()));
      keys.clear();
      if (auto value = column.get(d)) append_reference_keys(*value, keys);
      for (std::string& key : keys) {
        // The key is used here before the next line moves it away. A key repeated within one
        // document stays repeated in doc_keys but enters the bitmap once.
        by_key[key].add(d);
        out.doc_keys.push_back(std::move(key));
      }
    }
  }
  // The closing offset gives the last document its end; for n = 0 it is the single entry.
  out.doc_offsets.push_back(static_cast<std::uint32_t>(out.doc_keys.size()));

  std::vector<std::pair<std::string, Roaring>> pairs;
  pairs.reserve(by_key.size());
  for (auto& [key, docs] : by_key) pairs.emplace_back(key, std::move(docs));
  // The hash map yields keys in no set order, and docs_of needs them sorted. Keys are distinct, so
  // both sorts give the same result; the simple one serves up to 20 pairs.
  if (pairs.size() <= 20) {
    insertion_sort_by_key(pairs);
  } else {
    std::sort(pairs.begin(), pairs.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  out.keys.reserve(pairs.size());
  out.key_docs.reserve(pairs.size());
  for (auto& [key, docs] : pairs) {
    out.keys.push_back(std::move(key));
    out.key_docs.push_back(std::move(docs));
  }
  out.target_collection = std::move(target_collection);
  out.target_field = std::move(target_field);
  return out;
}

std::span<const std::string> ReferenceIndex::keys_of(std::uint32_t doc) const {
  // The document number is widened before adding 1, so the largest 32-bit value does not wrap to 0
  // and pass the test. An index with no offsets also ends here.
  if (std::size_t{doc} + 1 >= doc_offsets.size()) return {};
  const std::uint32_t begin = doc_offsets[doc];
  const std::uint32_t end = doc_offsets[doc + 1];
  // Offsets that contradict each other or reach past the key list yield an empty result instead of
  // an invalid span.
  if (begin > end || end > doc_keys.size()) return {};
  return std::span<const std::string>(doc_keys).subspan(begin, end - begin);
}

// Binary search over the sorted distinct keys, comparing views so no string is built. The pointer
// refers into key_docs, so it holds as long as the index is not changed or destroyed.
const Roaring* ReferenceIndex::docs_of(std::string_view key) const {
  const auto it = std::lower_bound(keys.begin(), keys.end(), key,
                                   [](const std::string& a, std::string_view b) { return a < b; });
  if (it == keys.end() || *it != key) return nullptr;
  return &key_docs[static_cast<std::size_t>(it - keys.begin())];
}

// The lists grow by push_back and may hold spare room; memory_breakdown charges doc_offsets by
// capacity, so trimming can lower the estimate too.
void ReferenceIndex::shrink_to_fit() {
  doc_offsets.shrink_to_fit();
  doc_keys.shrink_to_fit();
  keys.shrink_to_fit();
  key_docs.shrink_to_fit();
}

std::optional<std::pair<std::string, std::string>> parse_reference(const schema::FieldDef& field) {
  if (!field.reference) return std::nullopt;
  const std::string& ref = *field.reference;
  // The first dot splits, so "users.address.id" gives "users" and "address.id". Text without a dot
  // counts as no reference.
  const auto dot = ref.find('.');
  if (dot == std::string::npos) return std::nullopt;
  return std::pair{ref.substr(0, dot), ref.substr(dot + 1)};
}

std::optional<ReferenceIndex> insert_reference_index(ReferenceMap& map, std::uint16_t field_id,
                                                     ReferenceIndex index) {
  const auto it = map.find(field_id);
  if (it == map.end()) {
    map.emplace(field_id, std::move(index));
    return std::nullopt;
  }
  // The old index is moved out before its slot is overwritten, so the caller receives the one
  // replaced.
  std::optional<ReferenceIndex> old(std::move(it->second));
  it->second = std::move(index);
  return old;
}

ReferenceMap build_reference_indexes(std::span<const schema::FieldDef> fields,
                                     std::span<const DocColumn> columns, std::uint32_t n) {
  ReferenceMap out;
  // Field ids have 16 bits. Position 65536 would wrap to id 0 and replace the first field's index,
  // so later fields are not considered.
  const std::size_t count = std::min<std::size_t>(fields.size(), 65536);
  for (std::size_t i = 0; i < count; ++i) {
    auto target = parse_reference(fields[i]);
    if (!target) continue;
    const auto id = static_cast<std::uint16_t>(i);
    // A field's position serves as its id and as its column number, so both spans must list fields
    // in the same order. Ids are distinct here, so nothing is displaced and the result can be
    // dropped.
    insert_reference_index(
        out, id,
        ReferenceIndex::build(columns, n, id, std::move(target->first), std::move(target->second)));
  }
  return out;
}

}  // namespace halvex::index
