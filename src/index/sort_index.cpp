// Building sort columns, comparing documents by them, and ordering a segment.
#include "index/sort_index.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>
#include <string_view>
#include <type_traits>

namespace halvex::index {

namespace {

using schema::FieldType;
using Ord = std::weak_ordering;

// Numbers ascending; NaN after every number and equal to NaN: a strict weak order.
Ord compare_float(double a, double b) {
  // Two NaNs compare equivalent whatever their sign or payload, and one NaN loses to every number,
  // +inf included. Without this branch both tests below would be false for a NaN, making it
  // equivalent to every number and breaking the strict weak order std::sort needs.
  const bool na = std::isnan(a);
  const bool nb = std::isnan(b);
  if (na || nb) return na == nb ? Ord::equivalent : (na ? Ord::greater : Ord::less);
  if (a < b) return Ord::less;
  if (a > b) return Ord::greater;
  return Ord::equivalent;
}

// Floats need their own path because <=> on doubles yields a partial ordering, which does not
// convert to the weak ordering returned here. The strong ordering of integers converts by itself.
template <class T>
Ord compare_value(const T& a, const T& b) {
  if constexpr (std::is_floating_point_v<T>) {
    return compare_float(a, b);
  } else if constexpr (std::is_same_v<T, std::string>) {
    const int r = std::string_view(a).compare(std::string_view(b));  // bytes, unsigned
    return r < 0 ? Ord::less : (r > 0 ? Ord::greater : Ord::equivalent);
  } else {
    return a <=> b;
  }
}

// Missing values after present ones; two missing values are equivalent.
Ord compare_presence(bool ma, bool mb) {
  // Reached only when at least one side is missing, so equal flags mean that both are.
  if (ma == mb) return Ord::equivalent;
  return ma ? Ord::greater : Ord::less;
}

// The bound test comes first, so a document past the end counts as missing and is not read.
// SortColumn::is_missing relies on that.
template <class T>
Ord compare_plain(const std::vector<std::optional<T>>& values, std::uint32_t a, std::uint32_t b) {
  const bool ma = a >= values.size() || !values[a];
  const bool mb = b >= values.size() || !values[b];
  if (ma || mb) return compare_presence(ma, mb);
  return compare_value(*values[a], *values[b]);
}

// A code past the table counts as missing, just like the reserved code, so a stray code cannot
// index outside the table.
template <class T, class Code>
Ord compare_coded(const std::vector<T>& table, const std::vector<Code>& codes, Code missing,
                  std::uint32_t a, std::uint32_t b) {
  const Code ca = a < codes.size() ? codes[a] : missing;
  const Code cb = b < codes.size() ? codes[b] : missing;
  const bool ma = ca == missing || ca >= table.size();
  const bool mb = cb == missing || cb >= table.size();
  if (ma || mb) return compare_presence(ma, mb);
  // Equal codes settle it without touching the table. Unequal codes must still go to the values: a
  // float table is ordered by bit pattern, so 1.0 has a lower code than -1.0, and 0.0 and -0.0
  // have different codes but are equivalent.
  if (ca == cb) return Ord::equivalent;
  return compare_value(table[ca], table[cb]);
}

// The one comparison behind SortColumn::compare, per kind, so that sorting visits once.
struct KindCompare {
  // The two document numbers under comparison; each overload reads both from the same column.
  std::uint32_t a;
  std::uint32_t b;
  Ord operator()(const SortColumn::Int32& c) const { return compare_plain(c.values, a, b); }
  Ord operator()(const SortColumn::Int64& c) const { return compare_plain(c.values, a, b); }
  Ord operator()(const SortColumn::Float64& c) const { return compare_plain(c.values, a, b); }
  Ord operator()(const SortColumn::String& c) const { return compare_plain(c.values, a, b); }
  Ord operator()(const SortColumn::CodedInt32& c) const {
    return compare_coded(c.table, c.codes, kMissingCode8, a, b);
  }
  Ord operator()(const SortColumn::CodedInt64& c) const {
    return compare_coded(c.table, c.codes, kMissingCode8, a, b);
  }
  Ord operator()(const SortColumn::CodedFloat64& c) const {
    return compare_coded(c.table, c.codes, kMissingCode8, a, b);
  }
  Ord operator()(const SortColumn::CodedString& c) const {
    return compare_coded(c.table, c.codes, kMissingCode8, a, b);
  }
  Ord operator()(const SortColumn::WideCodedString& c) const {
    // Table positions follow byte order, so the codes compare like their strings.
    const std::uint32_t ca = a < c.codes.size() ? c.codes[a] : kNullCode;
    // Document numbers past the codes become kNullCode, so they take the missing path like absent
    // values.
    const std::uint32_t cb = b < c.codes.size() ? c.codes[b] : kNullCode;
    const bool ma = ca == kNullCode;
    const bool mb = cb == kNullCode;
    if (ma || mb) return compare_presence(ma, mb);
    return ca <=> cb;
  }
  Ord operator()(const SortColumn::DeltaInt64& c) const {
    // The size test guards the read of deltas below. The bitmap has to be asked as well, because a
    // missing document stores delta 0, which is also the delta of the smallest value.
    const bool ma = a >= c.deltas.size() || c.missing.contains(a);
    const bool mb = b >= c.deltas.size() || c.missing.contains(b);
    if (ma || mb) return compare_presence(ma, mb);
    return c.deltas[a] <=> c.deltas[b];  // same base on both sides
  }
};

// ---- reading the store's values ----

template <class Column, class T>
std::vector<std::optional<T>> read_scalar(const DocColumn* column, std::uint32_t n) {
  // Starts with every document missing and fills in the present ones, so a null column or one of
  // another kind gives n missing values.
  std::vector<std::optional<T>> out(n);
  const Column* c = column ? column->as<Column>() : nullptr;
  if (c == nullptr) return out;
  for (std::uint32_t d : c->presence) {
    // The bitmap yields documents in ascending order, so once one is too large the rest are too
    // and the loop can stop.
    if (d >= n || d >= c->values.size()) break;
    out[d] = c->values[d];
  }
  return out;
}

// Views into the store's dictionary or backing file; valid while the store lives.
std::vector<std::optional<std::string_view>> read_strings(const DocColumn* column,
                                                          std::uint32_t n) {
  // Goes by the kind the column is stored in, dictionary or text entries; a column of a third kind
  // leaves every document missing.
  std::vector<std::optional<std::string_view>> out(n);
  if (column == nullptr) return out;
  if (const auto* c = column->as<DocColumn::DictString>()) {
    for (std::uint32_t d : c->presence) {
      if (d >= n || d >= c->codes.size()) break;
      // A code outside the dictionary leaves just this document missing. The loop goes on, since
      // later documents may have valid codes.
      if (c->codes[d] < c->dictionary.size()) out[d] = c->dictionary[c->codes[d]];
    }
  } else if (const auto* t = column->as<DocColumn::Text>()) {
    for (std::uint32_t d : t->presence) {
      if (d >= n || d >= t->entry_indexes.size()) break;
      out[d] = t->entry_bytes(t->entry_indexes[d]);
    }
  }
  return out;
}

// ---- choosing the layout ----

// Distinct present values in ascending order (by `Less`), or nullopt once a 255th appears.
template <class T, class Less = std::less<T>>
std::optional<std::vector<T>> narrow_table(const std::vector<std::optional<T>>& values) {
  // The set both removes duplicates and sorts. With no present value the result is an empty table,
  // not nullopt, so a field without values still gets the coded layout.
  std::set<T, Less> seen;
  for (const auto& v : values) {
    if (!v) continue;
    seen.insert(*v);
    // Checked after each insert, so a field with many distinct values is given up early: 254
    // distinct values pass, the 255th ends the scan.
    if (seen.size() > kMaxNarrowCodes) return std::nullopt;
  }
  return std::vector<T>(seen.begin(), seen.end());
}

// The table must come from the same values and the same `Less`, so that the search lands exactly
// on each value. Values {7, missing, 3, 7} with table {3, 7} give codes {1, 255, 0, 1}. The
// largest code is 253, clear of the missing mark.
template <class T, class Less = std::less<T>>
std::vector<std::uint8_t> narrow_codes(const std::vector<std::optional<T>>& values,
                                       const std::vector<T>& table) {
  std::vector<std::uint8_t> codes(values.size(), kMissingCode8);
  for (std::size_t d = 0; d < values.size(); ++d) {
    if (!values[d]) continue;
    const auto it = std::lower_bound(table.begin(), table.end(), *values[d], Less{});
    codes[d] = static_cast<std::uint8_t>(it - table.begin());
  }
  return codes;
}

// Below kMinCodedDocs, or with more than 254 distinct values, the optionals are kept as they are.
SortColumn int32_column(std::vector<std::optional<std::int32_t>> values, std::uint32_t n) {
  if (n >= kMinCodedDocs) {
    if (auto table = narrow_table(values)) {
      SortColumn::CodedInt32 c;
      c.codes = narrow_codes(values, *table);
      c.table = std::move(*table);
      return c;
    }
  }
  return SortColumn::Int32{std::move(values)};
}

// Layouts are tried in a fixed order: deltas, one-byte codes, plain values. A field with few
// distinct values but a small span therefore gets deltas. merged_column makes the same choices and
// has to change together with this function.
SortColumn int64_column(std::vector<std::optional<std::int64_t>> values, std::uint32_t n) {
  if (n < kMinCodedDocs) return SortColumn::Int64{std::move(values)};
  // Both stay empty when every document is missing; the delta layout is then skipped and the
  // column becomes one-byte codes over an empty table.
  std::optional<std::int64_t> lo;
  std::optional<std::int64_t> hi;
  for (const auto& v : values) {
    if (!v) continue;
    if (!lo || *v < *lo) lo = *v;
    if (!hi || *v > *hi) hi = *v;
  }
  if (lo) {
    // In unsigned arithmetic the difference of two int64 values never overflows.
    const std::uint64_t span = static_cast<std::uint64_t>(*hi) - static_cast<std::uint64_t>(*lo);
    // The limit is the largest int32, so each delta lies in 0..2^31-1 and the cast below keeps its
    // value. Extremes -5 and 10 give span 15, while the two ends of the int64 range give 2^64-1
    // and fail here.
    if (span <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      SortColumn::DeltaInt64 c;
      c.base = *lo;
      c.deltas.assign(n, 0);
      for (std::uint32_t d = 0; d < n; ++d) {
        // With a smallest value of 100, a value of 130 is stored as 30. A missing document keeps
        // delta 0 and is told apart by the bitmap alone.
        if (values[d]) {
          c.deltas[d] = static_cast<std::int32_t>(static_cast<std::uint64_t>(*values[d]) -
                                                  static_cast<std::uint64_t>(*lo));
        } else {
          c.missing.add(d);
        }
      }
      return c;
    }
  }
  if (auto table = narrow_table(values)) {
    SortColumn::CodedInt64 c;
    c.codes = narrow_codes(values, *table);
    c.table = std::move(*table);
    return c;
  }
  return SortColumn::Int64{std::move(values)};
}

SortColumn float_column(std::vector<std::optional<double>> values, std::uint32_t n) {
  if (n >= kMinCodedDocs) {
    // Distinct by bit pattern, ordered as unsigned numbers: 0.0 and -0.0 are two entries.
    std::vector<std::optional<std::uint64_t>> bits(values.size());
    // Working on bits also keeps NaN out of the ordered set, where < on doubles would not be a
    // valid order. NaNs with different payloads become separate entries.
    for (std::size_t d = 0; d < values.size(); ++d) {
      if (values[d]) bits[d] = std::bit_cast<std::uint64_t>(*values[d]);
    }
    if (auto table = narrow_table(bits)) {
      SortColumn::CodedFloat64 c;
      c.codes = narrow_codes(bits, *table);
      // The table is turned back into doubles in bit order, so negative values stand after
      // positive ones. Code order is therefore not value order, and readers have to compare the
      // table's values.
      c.table.reserve(table->size());
      for (std::uint64_t b : *table) c.table.push_back(std::bit_cast<double>(b));
      return c;
    }
  }
  return SortColumn::Float64{std::move(values)};
}

SortColumn string_column(const std::vector<std::optional<std::string_view>>& values,
                         std::uint32_t n) {
  // The values are views into the store, so each layout built here copies the strings it keeps.
  if (n < kMinCodedDocs) {
    SortColumn::String c;
    c.values.resize(values.size());
    for (std::size_t d = 0; d < values.size(); ++d) {
      if (values[d]) c.values[d] = std::string(*values[d]);
    }
    return c;
  }
  if (auto table = narrow_table(values)) {
    SortColumn::CodedString c;
    c.codes = narrow_codes(values, *table);
    c.table.assign(table->begin(), table->end());
    return c;
  }
  // Many distinct strings: codes by first occurrence, then renumbered in byte order.
  absl::flat_hash_map<std::string_view, std::uint32_t> provisional;
  // dictionary[i] is the string with provisional code i. The next free code is its size, taken
  // before the push, and a string seen earlier keeps the code it got first.
  std::vector<std::string_view> dictionary;
  std::vector<std::uint32_t> codes(values.size(), kNullCode);
  for (std::size_t d = 0; d < values.size(); ++d) {
    if (!values[d]) continue;
    auto [it, inserted] =
        provisional.try_emplace(*values[d], static_cast<std::uint32_t>(dictionary.size()));
    if (inserted) dictionary.push_back(*values[d]);
    codes[d] = it->second;
  }
  // The strings are distinct, so this sort has no ties and its result is fully determined.
  std::vector<std::uint32_t> by_bytes(dictionary.size());
  std::iota(by_bytes.begin(), by_bytes.end(), 0u);
  std::sort(by_bytes.begin(), by_bytes.end(),
            [&](std::uint32_t x, std::uint32_t y) { return dictionary[x] < dictionary[y]; });
  std::vector<std::uint32_t> position(dictionary.size());
  SortColumn::WideCodedString c;
  c.table.reserve(dictionary.size());
  // Inverts the permutation. First occurrences "pear", "apple", "fig" have provisional codes 0, 1,
  // 2; by_bytes becomes {1, 2, 0} and position {2, 0, 1}, so a document with "pear" goes from code
  // 0 to 2.
  for (std::uint32_t i = 0; i < by_bytes.size(); ++i) {
    position[by_bytes[i]] = i;
    c.table.emplace_back(dictionary[by_bytes[i]]);
  }
  for (auto& code : codes) {
    // Missing documents must skip the lookup, as kNullCode is not an index into position.
    if (code != kNullCode) code = position[code];
  }
  c.codes = std::move(codes);
  return c;
}

// Each string adds a fixed 24 to its capacity, so empty strings count as well.
template <class T>
std::uint64_t string_capacity(const std::vector<T>& strings) {
  std::uint64_t total = 0;
  for (const auto& s : strings) total += 24 + s.capacity();
  return total;
}

// A signed key ordering floats like compare_float: -0.0 with 0.0, every NaN after +inf.
std::int64_t float_key(double x) {
  // The bit pattern of +inf is below the int64 maximum, so the NaN key stays after it and is
  // shared by every NaN.
  if (std::isnan(x)) return std::numeric_limits<std::int64_t>::max();
  if (x == 0) return 0;
  // Bits of positive floats already ascend with the value. For negative ones a larger magnitude
  // has larger bits, so the low 63 bits are flipped and the sign bit kept: -1.0 becomes
  // 0xC00FFFFFFFFFFFFF and -2.0 becomes 0xBFFFFFFFFFFFFFFF, which is smaller as a signed number.
  const auto bits = std::bit_cast<std::int64_t>(x);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

// One entry of the flat sort in make_sort_index; the document number breaks ties between equal
// keys.
struct KeyedDoc {
  std::int64_t key;
  std::uint32_t doc;
};

// The key of a present document (equal keys exactly when compare says equivalent), or
// nullopt when the document is missing.
template <class C>
std::optional<std::int64_t> sort_key(const C& c, std::uint32_t d) {
  // The document must be below the column's count, as nothing is bounds-checked here. Plain
  // strings have no integer key; make_sort_index sorts them by comparison instead.
  if constexpr (std::is_same_v<C, SortColumn::Int32> || std::is_same_v<C, SortColumn::Int64>) {
    if (!c.values[d]) return std::nullopt;
    return *c.values[d];
  } else if constexpr (std::is_same_v<C, SortColumn::Float64>) {
    if (!c.values[d]) return std::nullopt;
    return float_key(*c.values[d]);
  } else if constexpr (std::is_same_v<C, SortColumn::DeltaInt64>) {
    if (c.missing.contains(d)) return std::nullopt;
    // The base is left out: it is the same for the whole column and does not change the order.
    return c.deltas[d];
  } else if constexpr (std::is_same_v<C, SortColumn::WideCodedString>) {
    if (c.codes[d] == kNullCode) return std::nullopt;
    return c.codes[d];  // table ascending by bytes
  } else {
    const std::uint8_t code = c.codes[d];
    // The same rule for missing values as in compare_coded; if the two differed, order and compare
    // would disagree.
    if (code == kMissingCode8 || code >= c.table.size()) return std::nullopt;
    if constexpr (std::is_same_v<C, SortColumn::CodedFloat64>) {
      // Uses the value, not the code, because the float table ascends by bit pattern. This also
      // gives 0.0 and -0.0 one key although they have two codes.
      return float_key(c.table[code]);
    } else if constexpr (std::is_same_v<C, SortColumn::CodedString>) {
      return code;  // table ascending by bytes
    } else {
      return c.table[code];
    }
  }
}

}  // namespace

// Equality here is stricter than compare: 0.0 and -0.0 differ. It also lets a NaN equal itself
// when the bits match, so a column holding NaN still equals its copy.
bool SortColumn::Float64::operator==(const Float64& o) const {
  if (values.size() != o.values.size()) return false;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i].has_value() != o.values[i].has_value()) return false;
    if (values[i] &&
        std::bit_cast<std::uint64_t>(*values[i]) != std::bit_cast<std::uint64_t>(*o.values[i])) {
      return false;
    }
  }
  return true;
}

bool SortColumn::CodedFloat64::operator==(const CodedFloat64& o) const {
  // The size test also keeps the loop below from reading past the other table.
  if (codes != o.codes || table.size() != o.table.size()) return false;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (std::bit_cast<std::uint64_t>(table[i]) != std::bit_cast<std::uint64_t>(o.table[i])) {
      return false;
    }
  }
  return true;
}

std::weak_ordering SortColumn::compare(std::uint32_t a, std::uint32_t b) const {
  return std::visit(KindCompare{a, b}, v);
}

// Rests on every KindCompare overload treating a number past the column as missing. A present
// document compares less than it, and a document that is itself past the end is reported missing.
bool SortColumn::is_missing(std::uint32_t doc) const {
  // A document compares equal to an out-of-range one exactly when it is missing.
  return compare(doc, std::numeric_limits<std::uint32_t>::max()) == 0;
}

std::size_t SortColumn::doc_count() const {
  return std::visit(
      [](const auto& c) -> std::size_t {
        using C = std::decay_t<decltype(c)>;
        // The four plain kinds are recognised by having `values`; the last branch takes the coded
        // kinds. A new kind with neither `values` nor `codes` needs its own branch here and in
        // shrink_to_fit.
        if constexpr (requires { c.values; }) {
          return c.values.size();
        } else if constexpr (std::is_same_v<C, DeltaInt64>) {
          return c.deltas.size();
        } else {
          return c.codes.size();
        }
      },
      v);
}

void SortColumn::shrink_to_fit() {
  std::visit(
      [](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (requires { c.values; }) {
          c.values.shrink_to_fit();
        } else if constexpr (std::is_same_v<C, DeltaInt64>) {
          c.deltas.shrink_to_fit();
          c.missing.shrinkToFit();
        } else {
          c.table.shrink_to_fit();
          c.codes.shrink_to_fit();
        }
      },
      v);
}

std::uint64_t SortColumn::estimate_bytes(BitmapEstimate r) const {
  return std::visit(
      [r](const auto& c) -> std::uint64_t {
        using C = std::decay_t<decltype(c)>;
        // Numeric layouts are counted by size, while most string storage is counted by capacity.
        // For 1000 documents with 10 distinct int32 values the coded form counts 4 * 10 + 1000 =
        // 1040, against 8000 for the plain one.
        if constexpr (std::is_same_v<C, Int32>) {
          return 8 * c.values.size();
        } else if constexpr (std::is_same_v<C, Int64> || std::is_same_v<C, Float64>) {
          return 16 * c.values.size();
        } else if constexpr (std::is_same_v<C, String>) {
          std::uint64_t total = 0;
          // A missing string still counts the fixed part of its slot.
          for (const auto& s : c.values) total += 24 + (s ? s->capacity() : 0);
          return total;
        } else if constexpr (std::is_same_v<C, CodedInt32>) {
          return 4 * c.table.size() + c.codes.size();
        } else if constexpr (std::is_same_v<C, CodedInt64> || std::is_same_v<C, CodedFloat64>) {
          return 8 * c.table.size() + c.codes.size();
        } else if constexpr (std::is_same_v<C, CodedString>) {
          return string_capacity(c.table) + c.codes.size();
        } else if constexpr (std::is_same_v<C, WideCodedString>) {
          std::uint64_t total = 4 * c.codes.capacity();
          for (const auto& s : c.table) total += 16 + s.size();
          return total;
        } else {
          // The bitmap's share is left to the caller's estimator; the deltas count four bytes per
          // document, missing ones included.
          return 4 * c.deltas.size() + r(c.missing);
        }
      },
      v);
}

void SortIndex::shrink_to_fit() {
  order.shrink_to_fit();
  rank.shrink_to_fit();
  column.shrink_to_fit();
}

std::uint64_t SortIndex::estimate_bytes(BitmapEstimate r) const {
  return 4 * (order.capacity() + rank.capacity()) + column.estimate_bytes(r);
}

SortIndex make_sort_index(SortColumn column) {
  SortIndex index;
  // Document numbers are 32-bit throughout, so the count is narrowed once here.
  const auto n = static_cast<std::uint32_t>(column.doc_count());
  index.order.reserve(n);
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, SortColumn::String>) {
          // Plain strings only below 1000 documents: the comparator is cheap enough.
          index.order.resize(n);
          std::iota(index.order.begin(), index.order.end(), 0u);
          std::sort(index.order.begin(), index.order.end(), [&c](std::uint32_t a, std::uint32_t b) {
            const Ord r = KindCompare{a, b}(c);
            // The tie on document number makes this a total order, so the result does not depend
            // on std::sort being unstable.
            return r == 0 ? a < b : r < 0;
          });
        } else {
          // Present documents sorted by an integer key that orders like compare, then the
          // missing ones in ascending order: a flat sort of (key, doc) pairs, several times
          // faster than comparing through the column on every step.
          std::vector<KeyedDoc> keyed;
          keyed.reserve(n);
          std::vector<std::uint32_t> missing;
          // Values {5, missing, 3, 5} give the pairs (5,0), (3,2), (5,3) and missing {1}. Sorted
          // and joined, order is {2, 0, 3, 1} and rank {1, 3, 0, 2}. Walking d upwards leaves the
          // missing list already ascending.
          for (std::uint32_t d = 0; d < n; ++d) {
            if (auto key = sort_key(c, d)) {
              keyed.push_back({*key, d});
            } else {
              missing.push_back(d);
            }
          }
          std::sort(keyed.begin(), keyed.end(), [](const KeyedDoc& a, const KeyedDoc& b) {
            return a.key != b.key ? a.key < b.key : a.doc < b.doc;
          });
          for (const KeyedDoc& k : keyed) index.order.push_back(k.doc);
          index.order.insert(index.order.end(), missing.begin(), missing.end());
        }
      },
      column.v);
  // Rank is the inverse of order, which holds each document exactly once, so every slot gets
  // written.
  index.rank.resize(n);
  for (std::uint32_t i = 0; i < n; ++i) index.rank[index.order[i]] = i;
  // Moved only now, because the visitor above reads the column in place.
  index.column = std::move(column);
  return index;
}

std::optional<std::pair<std::uint16_t, SortIndex>> build_sort_index(
    schema::FieldType type, std::uint16_t field_id, std::span<const DocColumn> columns,
    std::uint32_t doc_count) {
  // A field id past the columns is treated like a column without values, not as an error.
  const DocColumn* column = field_id < columns.size() ? &columns[field_id] : nullptr;
  SortColumn sort_column;
  switch (type.code) {
    case FieldType::Text:
    case FieldType::String:
      // Both string types share one path, since read_strings looks at how the column is stored and
      // not at the declared type.
      sort_column = string_column(read_strings(column, doc_count), doc_count);
      break;
    case FieldType::Int32:
      sort_column =
          int32_column(read_scalar<DocColumn::Int32, std::int32_t>(column, doc_count), doc_count);
      break;
    case FieldType::Int64:
      sort_column =
          int64_column(read_scalar<DocColumn::Int64, std::int64_t>(column, doc_count), doc_count);
      break;
    case FieldType::Float64:
      sort_column =
          float_column(read_scalar<DocColumn::Float64, double>(column, doc_count), doc_count);
      break;
    default:
      // A type that cannot be sorted leaves before any index is made, so callers must expect
      // nullopt.
      return std::nullopt;
  }
  return std::pair{field_id, make_sort_index(std::move(sort_column))};
}

}  // namespace halvex::index
