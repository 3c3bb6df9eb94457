// Merging sort indexes: checking the parts, choosing the merged layout, translating codes,
// merging the orders.
#include "index/sort_index_merge.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace halvex::index {
namespace {

using schema::FieldType;

// A part with kept documents, checked against its index.
struct Part {
  // Pointer and spans are borrowed from the caller's index and map, so a Part must not outlive
  // them.
  const SortColumn* column = nullptr;
  std::span<const std::uint32_t> order;
  std::uint32_t doc_count = 0;
  // New number of the part's first kept document.
  std::uint32_t base = 0;
  // Old number to new number, with kSortDropped for dropped documents; empty when all are kept and
  // numbers just shift by base.
  std::span<const std::uint32_t> map;

  bool keeps(std::uint32_t d) const { return map.empty() || map[d] != kSortDropped; }
  // Only meaningful for kept documents. With base 100 and map {100, dropped, 101}, document 2
  // becomes 101; with an empty map it becomes 102. New numbers rise with old ones, which lets
  // merge_orders reuse each part's order.
  std::uint32_t to_new(std::uint32_t d) const { return map.empty() ? base + d : map[d]; }
};

// The value families of the field types, each with the key its tables are ordered by: the
// value itself, a float's bit pattern, a string's bytes.
enum class Family : std::uint8_t { Int32, Int64, Float64, String };

// Accepts the same types as build_sort_index, so a type without a sort index has no merge either.
std::optional<Family> family_of(FieldType type) {
  switch (type.code) {
    case FieldType::Int32:
      return Family::Int32;
    case FieldType::Int64:
      return Family::Int64;
    case FieldType::Float64:
      return Family::Float64;
    case FieldType::Text:
    case FieldType::String:
      return Family::String;
    default:
      return std::nullopt;
  }
}

// Guards the visitors below: they do nothing for a column whose values do not match the key type,
// so a wrong kind let through would lose its documents silently.
bool in_family(SortColumn::Kind k, Family f) {
  using K = SortColumn::Kind;
  switch (f) {
    case Family::Int32:
      return k == K::Int32 || k == K::CodedInt32;
    case Family::Int64:
      return k == K::Int64 || k == K::CodedInt64 || k == K::DeltaInt64;
    case Family::Float64:
      return k == K::Float64 || k == K::CodedFloat64;
    case Family::String:
      return k == K::String || k == K::CodedString || k == K::WideCodedString;
  }
  return false;
}

// Whether stored values of type V have keys of type K.
template <class V, class K>
constexpr bool kKeyOf = (std::is_same_v<V, std::int32_t> && std::is_same_v<K, std::int32_t>) ||
                        (std::is_same_v<V, std::int64_t> && std::is_same_v<K, std::int64_t>) ||
                        (std::is_same_v<V, double> && std::is_same_v<K, std::uint64_t>) ||
                        (std::is_same_v<V, std::string> && std::is_same_v<K, std::string_view>);

// The key of a stored value of the family of key type K.
template <class K, class V>
K key_of(const V& v) {
  // Floats are keyed by bits, as in float_column, so that merged tables get the same entries in
  // the same order. String keys are views into the part's column and need it alive.
  if constexpr (std::is_same_v<K, std::uint64_t>) {
    return std::bit_cast<std::uint64_t>(v);
  } else if constexpr (std::is_same_v<K, std::string_view>) {
    return std::string_view(v);
  } else {
    return static_cast<K>(v);
  }
}

// f(new number, std::optional<K>) for the part's kept documents in ascending order; stops when
// f returns false. Precondition: the column's kind is of K's family.
template <class K, class F>
void each_kept(const Part& p, F&& f) {
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, SortColumn::DeltaInt64>) {
          if constexpr (std::is_same_v<K, std::int64_t>) {
            // The missing documents are unpacked into an ascending array and followed with one
            // cursor, which avoids a bitmap lookup per document.
            std::vector<std::uint32_t> missing(c.missing.cardinality());
            if (!missing.empty()) c.missing.toUint32Array(missing.data());
            std::size_t m = 0;
            for (std::uint32_t d = 0; d < p.doc_count; ++d) {
              while (m < missing.size() && missing[m] < d) ++m;
              // Dropped documents are skipped only after the cursor has caught up.
              if (!p.keeps(d)) continue;
              std::optional<K> v;
              if (m >= missing.size() || missing[m] != d) {
                // Added in unsigned arithmetic, which wraps back to the original value even for a
                // base near the lowest int64.
                v = static_cast<std::int64_t>(static_cast<std::uint64_t>(c.base) +
                                              static_cast<std::uint64_t>(c.deltas[d]));
              }
              if (!f(p.to_new(d), v)) return;
            }
          }
        } else if constexpr (requires { c.values; }) {
          using V = typename std::decay_t<decltype(c.values)>::value_type::value_type;
          // The visitor is instantiated for every kind, so this test also keeps key conversions
          // that make no sense from being compiled.
          if constexpr (kKeyOf<V, K>) {
            for (std::uint32_t d = 0; d < p.doc_count; ++d) {
              if (!p.keeps(d)) continue;
              std::optional<K> v;
              if (c.values[d]) v = key_of<K>(*c.values[d]);
              if (!f(p.to_new(d), v)) return;
            }
          }
        } else {
          using V = typename std::decay_t<decltype(c.table)>::value_type;
          using Code = typename std::decay_t<decltype(c.codes)>::value_type;
          if constexpr (kKeyOf<V, K>) {
            // The missing mark depends on the code's width: one-byte codes use 255, four-byte
            // codes kNullCode.
            const Code missing = std::is_same_v<Code, std::uint8_t> ? Code{kMissingCode8}
                                                                    : static_cast<Code>(kNullCode);
            for (std::uint32_t d = 0; d < p.doc_count; ++d) {
              if (!p.keeps(d)) continue;
              // In range, because merge_sort_index has checked that the column holds doc_count
              // documents.
              const Code code = c.codes[d];
              std::optional<K> v;
              if (code != missing && code < c.table.size()) v = key_of<K>(c.table[code]);
              if (!f(p.to_new(d), v)) return;
            }
          }
        }
      },
      p.column->v);
}

// A coded part's table as keys and, per code, whether a kept document uses it.
template <class K>
struct CodedPart {
  // False for plain and delta columns, whose table and used lists then stay empty; callers read
  // those through each_kept.
  bool coded = false;
  std::vector<K> table;            // ascending
  std::vector<std::uint8_t> used;  // by code
  std::size_t used_count = 0;
};

// Dropping documents can leave table entries that no kept document names. They must not reach the
// merged table, since an index built from the kept values would not have them; `used` marks the
// entries that count.
template <class K>
CodedPart<K> coded_part(const Part& p) {
  CodedPart<K> out;
  std::visit(
      [&](const auto& c) {
        if constexpr (requires { c.table; }) {
          using V = typename std::decay_t<decltype(c.table)>::value_type;
          if constexpr (kKeyOf<V, K>) {
            out.coded = true;
            out.table.reserve(c.table.size());
            for (const V& v : c.table) out.table.push_back(key_of<K>(v));
            out.used.assign(c.table.size(), 0);
            for (std::uint32_t d = 0; d < p.doc_count; ++d) {
              const auto code = c.codes[d];
              // The range test keeps codes without a table entry from being written to `used`.
              if (code < c.table.size() && p.keeps(d)) out.used[code] = 1;
            }
            // Each flag is 0 or 1, so the sum is the number of table entries still in use.
            for (const std::uint8_t u : out.used) out.used_count += u;
          }
        }
      },
      p.column->v);
  return out;
}

// f(new number, code) for the part's kept documents, codes past the table as they are.
// Precondition: the part's column is coded.
template <class F>
void each_kept_code(const Part& p, F&& f) {
  std::visit(
      [&](const auto& c) {
        if constexpr (requires { c.table; }) {
          // Without a map every document is kept, so the loop does without a test per document.
          // Codes are handed on unchecked, so the callback has to compare them with the table size
          // itself.
          if (p.map.empty()) {
            for (std::uint32_t d = 0; d < p.doc_count; ++d) f(p.base + d, c.codes[d]);
          } else {
            for (std::uint32_t d = 0; d < p.doc_count; ++d) {
              if (p.map[d] != kSortDropped) f(p.map[d], c.codes[d]);
            }
          }
        }
      },
      p.column->v);
}

// Distinct keys, ascending, until a 255th appears (as narrow_table finds them).
template <class K>
struct DistinctKeys {
  // Complete only while `over` is false; after that it holds 255 keys and later ones are ignored.
  std::set<K> keys;
  bool over = false;
  void add(const K& k) {
    if (over) return;
    keys.insert(k);
    if (keys.size() > kMaxNarrowCodes) over = true;
  }
};

// ---- the merged column, by layout ----

template <class K>
SortColumn plain_column(const std::vector<Part>& parts, std::uint32_t n) {
  // Slots start empty and only present values are written. The parts' new numbers cover 0..n-1
  // without overlap, so each slot belongs to one document.
  auto fill = [&](auto& values, auto convert) {
    values.resize(n);
    for (const Part& p : parts) {
      each_kept<K>(p, [&](std::uint32_t to, const std::optional<K>& v) {
        if (v) values[to] = convert(*v);
        return true;
      });
    }
  };
  if constexpr (std::is_same_v<K, std::int32_t>) {
    SortColumn::Int32 c;
    fill(c.values, [](K v) { return v; });
    return c;
  } else if constexpr (std::is_same_v<K, std::int64_t>) {
    SortColumn::Int64 c;
    fill(c.values, [](K v) { return v; });
    return c;
  } else if constexpr (std::is_same_v<K, std::uint64_t>) {
    SortColumn::Float64 c;
    fill(c.values, [](K v) { return std::bit_cast<double>(v); });
    return c;
  } else {
    SortColumn::String c;
    // Keys are views into the parts, so the merged column needs its own copies.
    fill(c.values, [](K v) { return std::string(v); });
    return c;
  }
}

// `lo` must be the smallest kept value and the span must fit an int32. It can differ from the
// parts' bases, as their smallest documents may be gone. Kept values 100 and 105 from one part and
// 93 from another give base 93 and deltas 7, 12 and 0.
SortColumn delta_column(const std::vector<Part>& parts, std::uint32_t n, std::int64_t lo) {
  SortColumn::DeltaInt64 c;
  c.base = lo;
  c.deltas.assign(n, 0);
  for (const Part& p : parts) {
    each_kept<std::int64_t>(p, [&](std::uint32_t to, const std::optional<std::int64_t>& v) {
      if (v) {
        c.deltas[to] = static_cast<std::int32_t>(static_cast<std::uint64_t>(*v) -
                                                 static_cast<std::uint64_t>(lo));
      } else {
        c.missing.add(to);
      }
      return true;
    });
  }
  return c;
}

// One-byte codes against `table` (ascending keys).
template <class K>
SortColumn narrow_column(const std::vector<Part>& parts, const std::vector<CodedPart<K>>& coded,
                         const std::vector<K>& table, std::uint32_t n) {
  // Documents start as missing, so only present values need a write.
  std::vector<std::uint8_t> codes(n, kMissingCode8);
  // The key must be in the table, which holds every kept key; the search then lands on it and the
  // result is at most 253.
  auto position = [&](const K& k) {
    return static_cast<std::uint8_t>(std::lower_bound(table.begin(), table.end(), k) -
                                     table.begin());
  };
  for (std::size_t s = 0; s < parts.size(); ++s) {
    if (coded[s].coded) {
      // Translating codes takes one search per used table entry instead of one per document. Part
      // table {3, 7, 9} with 7 unused against merged table {3, 5, 9} gives {0, 255, 2}.
      std::vector<std::uint8_t> tr(coded[s].table.size(), kMissingCode8);
      for (std::size_t code = 0; code < tr.size(); ++code) {
        if (coded[s].used[code]) tr[code] = position(coded[s].table[code]);
      }
      each_kept_code(parts[s], [&](std::uint32_t to, std::uint32_t code) {
        // A code past the part's table means a missing value and leaves the mark in place.
        if (code < tr.size()) codes[to] = tr[code];
      });
    } else {
      each_kept<K>(parts[s], [&](std::uint32_t to, const std::optional<K>& v) {
        if (v) codes[to] = position(*v);
        return true;
      });
    }
  }
  if constexpr (std::is_same_v<K, std::int32_t>) {
    return SortColumn::CodedInt32{table, std::move(codes)};
  } else if constexpr (std::is_same_v<K, std::int64_t>) {
    return SortColumn::CodedInt64{table, std::move(codes)};
  } else if constexpr (std::is_same_v<K, std::uint64_t>) {
    SortColumn::CodedFloat64 c;
    c.table.reserve(table.size());
    // Restores the doubles bit for bit, so the signs of zeros and NaN payloads survive the merge.
    for (const K b : table) c.table.push_back(std::bit_cast<double>(b));
    c.codes = std::move(codes);
    return c;
  } else {
    SortColumn::CodedString c;
    c.table.assign(table.begin(), table.end());
    c.codes = std::move(codes);
    return c;
  }
}

// Four-byte codes against the union of the parts' strings.
SortColumn wide_column(const std::vector<Part>& parts,
                       const std::vector<CodedPart<std::string_view>>& coded, std::uint32_t n) {
  const std::size_t k = parts.size();
  // Per part: its used strings ascending, and per code (coded) its place among them.
  std::vector<std::vector<std::string_view>> lists(k);
  for (std::size_t s = 0; s < k; ++s) {
    // A coded part's table is already ascending and distinct, so picking its used entries gives a
    // sorted list without sorting.
    if (coded[s].coded) {
      lists[s].reserve(coded[s].used_count);
      for (std::size_t code = 0; code < coded[s].table.size(); ++code) {
        if (coded[s].used[code]) lists[s].push_back(coded[s].table[code]);
      }
    } else {
      each_kept<std::string_view>(parts[s],
                                  [&](std::uint32_t, const std::optional<std::string_view>& v) {
                                    if (v) lists[s].push_back(*v);
                                    return true;
                                  });
      // An uncoded part lists strings in document order with repeats, so it is sorted and made
      // unique to match the lists of the coded parts.
      std::sort(lists[s].begin(), lists[s].end());
      lists[s].erase(std::unique(lists[s].begin(), lists[s].end()), lists[s].end());
    }
  }
  // The lists merged: the table, and each list entry's code in it.
  SortColumn::WideCodedString c;
  std::vector<std::vector<std::uint32_t>> merged_code(k);
  std::size_t total = 0;
  for (std::size_t s = 0; s < k; ++s) {
    merged_code[s].resize(lists[s].size());
    total += lists[s].size();
  }
  // An upper bound: strings shared between parts are counted once for each part here but stored
  // once.
  c.table.reserve(total);
  std::vector<std::size_t> pos(k, 0);
  // Each round takes the least string at the front of any list. Lists {"a", "c"} and {"b", "c"}
  // give the table {"a", "b", "c"} and merged codes {0, 2} and {1, 2}. The table comes out
  // ascending, which comparing wide codes depends on.
  while (true) {
    std::optional<std::string_view> least;
    for (std::size_t s = 0; s < k; ++s) {
      if (pos[s] < lists[s].size() && (!least || lists[s][pos[s]] < *least)) {
        least = lists[s][pos[s]];
      }
    }
    if (!least) break;
    // Taken before the string is appended, so it is that string's position in the table.
    const auto code = static_cast<std::uint32_t>(c.table.size());
    c.table.emplace_back(*least);
    for (std::size_t s = 0; s < k; ++s) {
      // Every list whose front equals the string moves on, so a shared string gets one code in all
      // parts and is not added twice.
      if (pos[s] < lists[s].size() && lists[s][pos[s]] == *least) merged_code[s][pos[s]++] = code;
    }
  }
  c.codes.assign(n, kNullCode);
  for (std::size_t s = 0; s < k; ++s) {
    if (coded[s].coded) {
      std::vector<std::uint32_t> tr(coded[s].table.size(), kNullCode);
      std::size_t i = 0;
      for (std::size_t code = 0; code < tr.size(); ++code) {
        // The list holds only used entries, in code order, so `i` advances only on used codes to
        // stay in step with it.
        if (coded[s].used[code]) tr[code] = merged_code[s][i++];
      }
      each_kept_code(parts[s], [&](std::uint32_t to, std::uint32_t code) {
        if (code < tr.size()) c.codes[to] = tr[code];
      });
    } else {
      const auto& list = lists[s];
      each_kept<std::string_view>(
          parts[s], [&](std::uint32_t to, const std::optional<std::string_view>& v) {
            if (v) {
              // The list contains every present string of this part, so the search finds an exact
              // match.
              const auto at = std::lower_bound(list.begin(), list.end(), *v) - list.begin();
              c.codes[to] = merged_code[s][static_cast<std::size_t>(at)];
            }
            return true;
          });
    }
  }
  return c;
}

// The merged column in the layout build_sort_index gives the same values.
template <class K>
SortColumn merged_column(const std::vector<Part>& parts, std::uint32_t n) {
  // The choice rests on the merged count, not on the parts' layouts: two plain parts of 600
  // documents can become coded, and a coded part cut below 1000 goes back to plain values.
  if (n < kMinCodedDocs) return plain_column<K>(parts, n);
  std::vector<CodedPart<K>> coded(parts.size());
  for (std::size_t s = 0; s < parts.size(); ++s) coded[s] = coded_part<K>(parts[s]);

  // Deltas are tried before codes, in the same order as int64_column.
  if constexpr (std::is_same_v<K, std::int64_t>) {
    std::optional<std::int64_t> lo;
    std::optional<std::int64_t> hi;
    auto see = [&](std::int64_t v) {
      if (!lo || v < *lo) lo = v;
      if (!hi || v > *hi) hi = v;
    };
    for (std::size_t s = 0; s < parts.size(); ++s) {
      // The range of a coded part is read off its used table entries, without a pass over the
      // documents. An entry left behind by dropped documents must not widen it.
      if (coded[s].coded) {
        for (std::size_t code = 0; code < coded[s].table.size(); ++code) {
          if (coded[s].used[code]) see(coded[s].table[code]);
        }
      } else {
        each_kept<K>(parts[s], [&](std::uint32_t, const std::optional<K>& v) {
          if (v) see(*v);
          return true;
        });
      }
    }
    // Empty when no kept document has a value; the column then ends up with one-byte codes over an
    // empty table.
    if (lo) {
      const std::uint64_t span = static_cast<std::uint64_t>(*hi) - static_cast<std::uint64_t>(*lo);
      if (span <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        return delta_column(parts, n, *lo);
      }
    }
  }

  DistinctKeys<K> distinct;
  for (std::size_t s = 0; s < parts.size() && !distinct.over; ++s) {
    if (coded[s].coded) {
      // Table entries are distinct, so more than 254 used ones in a single part already rule out
      // one-byte codes.
      if (coded[s].used_count > kMaxNarrowCodes) {
        distinct.over = true;
        break;
      }
      for (std::size_t code = 0; code < coded[s].table.size(); ++code) {
        if (coded[s].used[code]) distinct.add(coded[s].table[code]);
      }
    } else {
      each_kept<K>(parts[s], [&](std::uint32_t, const std::optional<K>& v) {
        if (v) distinct.add(*v);
        // Returning false stops the scan of this part once the limit is passed.
        return !distinct.over;
      });
    }
  }
  // The key set is complete here, and being ordered it gives the ascending table that
  // narrow_column searches.
  if (!distinct.over) {
    const std::vector<K> table(distinct.keys.begin(), distinct.keys.end());
    return narrow_column<K>(parts, coded, table, n);
  }
  // Only strings have a four-byte layout; numbers with too many distinct values stay plain.
  if constexpr (std::is_same_v<K, std::string_view>) {
    return wide_column(parts, coded, n);
  } else {
    return plain_column<K>(parts, n);
  }
}

// ---- order ----

// `b` merged into `a` (both ascending by `less`) into `out`: a galloping search from the last
// place for every element of `b`, so a few comparisons per element of `b` and copies of `a`.
template <class Less>
void gallop_merge(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b,
                  Less less, std::vector<std::uint32_t>& out) {
  // `out` must be a different vector from `a` and `b`, as it is cleared before they are read.
  out.clear();
  out.reserve(a.size() + b.size());
  // The first element of `a` not yet copied. Since `b` ascends, the place for each later element
  // cannot lie before it.
  std::size_t i = 0;
  for (const std::uint32_t x : b) {
    // The first j >= i with less(x, a[j]): probes at i, i+1, i+3, i+7, ..., then a binary
    // search between the last two.
    std::size_t lo = i;
    // With values 10, 20, 30, 40, 50 in `a` and 45 to insert, the probes hit positions 0, 1 and 3,
    // and the next, 7, is past the end. That leaves lo = 4 and hi = 5 after clamping; the search
    // finds j = 4, so four elements are copied and then 45.
    std::size_t hi = i;
    std::size_t reach = 1;
    while (hi < a.size() && !less(x, a[hi])) {
      // The element at `hi` does not come after x, so neither does anything before it, and the
      // search can start just beyond.
      lo = hi + 1;
      hi = i + reach;
      reach = 2 * reach + 1;
    }
    hi = std::min(hi, a.size());
    const std::size_t j = static_cast<std::size_t>(
        std::partition_point(a.begin() + static_cast<std::ptrdiff_t>(lo),
                             a.begin() + static_cast<std::ptrdiff_t>(hi),
                             [&](std::uint32_t y) { return !less(x, y); }) -
        a.begin());
    out.insert(out.end(), a.begin() + static_cast<std::ptrdiff_t>(i),
               a.begin() + static_cast<std::ptrdiff_t>(j));
    out.push_back(x);
    // a[j] itself belongs after x and has not been copied, so the next round starts at it.
    i = j;
  }
  // Whatever is left of `a` follows the last element of `b`; with an empty `b` this copies all of
  // `a`.
  out.insert(out.end(), a.begin() + static_cast<std::ptrdiff_t>(i), a.end());
}

// The parts' orders under the new numbers, merged; false when an order names a document past
// its part.
bool merge_orders(const std::vector<Part>& parts, const SortColumn& column, std::uint32_t n,
                  std::vector<std::uint32_t>& order) {
  // The order make_sort_index produces: by value, ties by document number. It reads the merged
  // column, as both arguments are new numbers.
  auto less = [&column](std::uint32_t a, std::uint32_t b) {
    const std::weak_ordering r = column.compare(a, b);
    return r < 0 || (r == 0 && a < b);
  };
  order.clear();
  order.reserve(n);
  std::vector<std::uint32_t> list;
  std::vector<std::uint32_t> scratch;
  // Dropping and renumbering leave a part's order ascending under `less`: values do not change,
  // and new numbers rise with the old, so ties stay right too. Nothing has to be sorted again.
  for (const Part& p : parts) {
    // The first part is written straight into the result; later ones go to `list` and are merged
    // in.
    std::vector<std::uint32_t>& into = order.empty() ? order : list;
    into.clear();
    for (const std::uint32_t d : p.order) {
      // Checked before keeps(), which would index the map with the number.
      if (d >= p.doc_count) return false;
      if (p.keeps(d)) into.push_back(p.to_new(d));
    }
    if (&into == &order) continue;
    gallop_merge(order, list, less, scratch);
    // The swap hands the old result's buffer to the next round as scratch space.
    order.swap(scratch);
  }
  // Also false when the documents collected do not add up to the merged count.
  return order.size() == n;
}

}  // namespace

std::optional<SortIndex> merge_sort_index(schema::FieldType type,
                                          std::span<const SortMergePart> parts,
                                          std::uint32_t doc_count) {
  const auto family = family_of(type);
  if (!family) return std::nullopt;
  // The parts with kept documents, checked: each numbers its kept documents base, base+1, ...
  // right after the previous one.
  std::vector<Part> ps;
  // 64 bits wide, so adding up 32-bit counts cannot wrap and slip past the comparison with
  // doc_count.
  std::uint64_t next = 0;
  for (const SortMergePart& part : parts) {
    // Empty parts are passed over before their index is looked at, so a null index is accepted for
    // them.
    if (part.doc_count == 0) continue;
    std::uint64_t kept = part.doc_count;
    if (!part.map.empty()) {
      if (part.map.size() != part.doc_count) return std::nullopt;
      std::uint64_t expected = part.base;
      for (const std::uint32_t to : part.map) {
        if (to == kSortDropped) continue;
        // Kept documents must be numbered upwards without gaps. Base 10 with map {10, dropped, 11}
        // passes and keeps 2 documents; {11, 10} is refused, because the part's order could not be
        // reused under such numbers.
        if (to != expected) return std::nullopt;
        ++expected;
      }
      kept = expected - part.base;
    }
    // A part with all documents dropped adds nothing, so neither its base nor its index is
    // checked.
    if (kept == 0) continue;
    // Each part has to start where the previous one ended; together with the final total this
    // makes the new numbers cover 0..doc_count-1 exactly once.
    if (part.base != next) return std::nullopt;
    const SortIndex* index = part.index;
    // The null test must come first. The equal sizes are what let the loops over the part read
    // values and codes without bounds checks.
    if (index == nullptr || index->order.size() != part.doc_count ||
        index->column.doc_count() != part.doc_count || !in_family(index->column.kind(), *family)) {
      return std::nullopt;
    }
    next += kept;
    ps.push_back({&index->column, index->order, part.doc_count, part.base, part.map});
  }
  if (next != doc_count) return std::nullopt;

  // The column comes first, because merging the orders compares documents through it.
  SortIndex out;
  switch (*family) {
    case Family::Int32:
      out.column = merged_column<std::int32_t>(ps, doc_count);
      break;
    case Family::Int64:
      out.column = merged_column<std::int64_t>(ps, doc_count);
      break;
    case Family::Float64:
      out.column = merged_column<std::uint64_t>(ps, doc_count);
      break;
    case Family::String:
      out.column = merged_column<std::string_view>(ps, doc_count);
      break;
  }
  // A part whose order does not fit its documents fails the whole merge; no partial index is
  // returned.
  if (!merge_orders(ps, out.column, doc_count, out.order)) return std::nullopt;
  // The inverse of order, as in make_sort_index. With no kept documents and a count of 0 the
  // result is a valid empty index.
  out.rank.resize(doc_count);
  for (std::uint32_t i = 0; i < doc_count; ++i) out.rank[out.order[i]] = i;
  return out;
}

}  // namespace halvex::index
