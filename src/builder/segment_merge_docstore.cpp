// Segment merge, document store: the stored columns, string dictionaries and ids of the kept
// documents in their new order; a first source kept whole hands its columns over by copy.
#include <absl/container/flat_hash_map.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "builder/segment_merge_parts.hpp"
#include "common/allocator.hpp"

namespace halvex::builder::merge_parts {
namespace {

// Ascending document numbers gathered one by one and added to a bitmap at once.
struct Gathered {
  std::vector<std::uint32_t> docs;
  void add(std::uint32_t d) { docs.push_back(d); }
  void into(Roaring& r) const {
    if (!docs.empty()) r.addMany(docs.size(), docs.data());
  }
};

// A cheap fingerprint of a string: its length and its first and last eight bytes.
std::uint64_t fingerprint(std::string_view s) {
  std::uint64_t head = 0;
  std::uint64_t last = 0;
  if (!s.empty()) std::memcpy(&head, s.data(), std::min<std::size_t>(s.size(), 8));
  if (s.size() > 8) std::memcpy(&last, s.data() + s.size() - 8, 8);
  std::uint64_t h = head ^ (last * 0x9E3779B97F4A7C15ull) ^ (s.size() * 0xC2B2AE3D27D4EB4Full);
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 32);
}

// The positions in `dict`, ascending, of the strings `keys` holds. A bit filter over the
// keys' fingerprints passes most strings of a large dictionary over without hashing them
// whole, and a large dictionary is read on several threads.
std::vector<std::uint32_t> strings_in(
    const index::StringPool& dict,
    const absl::flat_hash_map<std::string_view, std::uint32_t>& keys) {
  std::size_t bits = 1024;
  while (bits < 16 * keys.size()) bits *= 2;
  std::vector<std::uint64_t> filter(bits / 64, 0);
  const std::uint64_t mask = bits - 1;
  for (const auto& [key, _] : keys) {
    const std::uint64_t b = fingerprint(key) & mask;
    filter[b / 64] |= std::uint64_t{1} << (b % 64);
  }
  auto scan = [&](std::size_t from, std::size_t to, std::vector<std::uint32_t>& out) {
    for (std::size_t i = from; i < to; ++i) {
      const std::string_view s = dict[i];
      const std::uint64_t b = fingerprint(s) & mask;
      if ((filter[b / 64] >> (b % 64) & 1) != 0 && keys.contains(s)) {
        out.push_back(static_cast<std::uint32_t>(i));
      }
    }
  };
  constexpr std::size_t kBlock = 1 << 16;
  std::vector<std::uint32_t> found;
  if (dict.size() <= kBlock) {
    scan(0, dict.size(), found);
    return found;
  }
  std::vector<std::vector<std::uint32_t>> per_block((dict.size() + kBlock - 1) / kBlock);
  tbb::parallel_for(std::size_t{0}, per_block.size(), [&](std::size_t k) {
    scan(k * kBlock, std::min(dict.size(), (k + 1) * kBlock), per_block[k]);
  });
  for (const auto& block : per_block) found.insert(found.end(), block.begin(), block.end());
  return found;
}

// The merged dictionary of one string column, codes in order of first use over the kept
// values, and per source the translation of its codes (kAbsent for codes no kept value uses).
// `each(s, f)` calls f(code) for every kept value of source s in order; `text(s, code)` is the
// string of a code. The first source's strings need no lookup (its dictionary holds each
// string once); the later sources' strings are gathered in a map of their own, which one pass
// over the first source's strings completes, so that a large first source is never hashed
// into a map.
// `pool(s)` is source s's dictionary when it has one (else nullptr): a first source whose
// values use its codes in order, each of them, hands its dictionary over in one copy.
template <class Each, class Text, class Pool>
std::vector<std::vector<std::uint32_t>> merge_dictionary(const std::vector<std::size_t>& sizes,
                                                         Each each, Text text, Pool pool,
                                                         index::StringPool& dict) {
  const std::size_t k = sizes.size();
  std::vector<std::vector<std::uint32_t>> tr(k);
  std::size_t first = k;
  for (std::size_t s = 0; s < k; ++s) {
    if (sizes[s] > 0 && first == k) first = s;
    tr[s].assign(sizes[s], kAbsent);
  }
  if (first == k) return tr;
  const index::StringPool* whole = pool(first);
  bool in_order = whole != nullptr && whole->size() == sizes[first];
  if (in_order) {
    std::uint32_t next = 0;
    each(first, [&](std::uint32_t code) {
      if (code == next) {
        ++next;
      } else if (code > next) {
        in_order = false;
      }
    });
    in_order = in_order && next == sizes[first];
  }
  // Room for every string up front: growing a large dictionary's offsets copies them.
  std::size_t strings = 0;
  std::size_t bytes = 0;
  for (std::size_t s = 0; s < k; ++s) {
    strings += sizes[s];
    if (const index::StringPool* p = pool(s)) bytes += p->byte_size();
  }
  if (in_order) {
    const std::size_t later_bytes = bytes - std::min<std::size_t>(bytes, whole->byte_size());
    dict.reserve(strings, later_bytes);
    dict = *whole;  // keeps the room reserved
    for (std::size_t c = 0; c < sizes[first]; ++c) tr[first][c] = static_cast<std::uint32_t>(c);
  } else {
    dict.reserve(strings, bytes);
    each(first, [&](std::uint32_t code) {
      if (tr[first][code] != kAbsent) return;
      tr[first][code] = static_cast<std::uint32_t>(dict.size());
      dict.push_back(text(first, code));
    });
  }
  absl::flat_hash_map<std::string_view, std::uint32_t> later;
  for (std::size_t s = first + 1; s < k; ++s) {
    each(s, [&](std::uint32_t code) { later.try_emplace(text(s, code), kAbsent); });
  }
  if (later.empty()) return tr;
  for (const std::uint32_t i : strings_in(dict, later)) later.find(dict[i])->second = i;
  for (std::size_t s = first + 1; s < k; ++s) {
    each(s, [&](std::uint32_t code) {
      if (tr[s][code] != kAbsent) return;
      std::uint32_t& merged = later.find(text(s, code))->second;
      if (merged == kAbsent) {
        merged = static_cast<std::uint32_t>(dict.size());
        dict.push_back(text(s, code));
      }
      tr[s][code] = merged;
    });
  }
  return tr;
}

// Whether source `p` is kept whole at the start of the merged numbering and `tr` translates
// each of its `size` codes to itself.
bool keeps_codes(const Placed& p, const std::vector<std::uint32_t>& tr, std::size_t size) {
  if (!p.whole_at_start() || tr.size() < size) return false;
  for (std::size_t c = 0; c < size; ++c) {
    if (tr[c] != c) return false;
  }
  return true;
}

// Whether a column of the first source can be copied as it stands: the source is kept whole
// at the start of the merged numbering, `presence` holds none of its numbers past the end,
// `tr` translates its codes to themselves and each of its `codes` (one per document) is
// below `size`.
bool copies_whole(const Placed& p, const std::vector<std::uint32_t>& tr,
                  const std::vector<std::uint32_t>& codes, const Roaring& presence,
                  std::size_t size) {
  const std::uint32_t docs = p.seg->doc_count();
  if (!keeps_codes(p, tr, size) || codes.size() < docs ||
      (!presence.isEmpty() && presence.maximum() >= docs)) {
    return false;
  }
  std::uint32_t high = 0;
  for (std::uint32_t d = 0; d < docs; ++d) high = std::max(high, codes[d]);
  return docs == 0 || high < size;
}

// The same for a string-array column: also its offsets are those the merge would write
// (ascending from 0, documents without a value owning no element) and every element code
// is below the dictionary's size or marks a missing element.
bool copies_whole_arrays(const Placed& p, const std::vector<std::uint32_t>& tr,
                         const DocColumn::StringArray& c) {
  const std::uint32_t docs = p.seg->doc_count();
  const std::size_t size = c.dictionary.size();
  if (!keeps_codes(p, tr, size) || c.offsets.size() < std::size_t{docs} + 1 || c.offsets[0] != 0) {
    return false;
  }
  for (std::uint32_t d = 0; d < docs; ++d) {
    if (c.offsets[d + 1] < c.offsets[d]) return false;
  }
  const std::uint32_t elements = c.offsets[docs];
  if (elements > c.codes.size()) return false;
  std::uint64_t held = 0;
  for (const std::uint32_t d : c.presence) {
    if (d >= docs) return false;
    held += c.offsets[d + 1] - c.offsets[d];
  }
  if (held != elements) return false;
  for (std::uint32_t i = 0; i < elements; ++i) {
    if (c.codes[i] != index::kNullCode && c.codes[i] >= size) return false;
  }
  return true;
}

// The merged column of `field` (at position `id`); nullopt when a source holds a kind the
// field's type never gives.
std::optional<DocColumn> merge_column(const std::vector<Placed>& ps, const schema::FieldDef& field,
                                      std::uint16_t id, std::uint32_t n) {
  const FieldType::Code type = field.type.code;
  if (id > std::numeric_limits<std::uint8_t>::max()) return DocColumn::Empty{};
  if (type == FieldType::Object || type == FieldType::ObjectArray || type == FieldType::Auto) {
    return DocColumn::Bool{};
  }
  auto source_column = [&](const Placed& p) -> const DocColumn* {
    const DocColumn* c = p.seg->docs.column(id);
    return c == nullptr || c->kind() == DocColumn::Kind::Empty ? nullptr : c;
  };
  bool ok = true;
  auto expect = [&]<class C>(const Placed& p) -> const C* {
    const DocColumn* c = source_column(p);
    if (c == nullptr) return nullptr;
    const C* typed = c->as<C>();
    // A Bool column with no value is what the builder leaves for fields it cannot store.
    if (typed == nullptr &&
        !(c->kind() == DocColumn::Kind::Bool && c->as<DocColumn::Bool>()->presence.isEmpty())) {
      ok = false;
    }
    return typed;
  };

  switch (type) {
    case FieldType::Text:
    case FieldType::String: {
      // Codes per kept document: a dictionary column's codes, or a text column's entries.
      std::vector<const DocColumn::DictString*> dicts(ps.size(), nullptr);
      std::vector<const DocColumn::Text*> texts(ps.size(), nullptr);
      std::vector<std::size_t> sizes(ps.size(), 0);
      for (std::size_t s = 0; s < ps.size(); ++s) {
        const DocColumn* c = source_column(ps[s]);
        if (c == nullptr) continue;
        if ((dicts[s] = c->as<DocColumn::DictString>()) != nullptr) {
          sizes[s] = dicts[s]->dictionary.size();
        } else if ((texts[s] = c->as<DocColumn::Text>()) != nullptr) {
          sizes[s] = texts[s]->entries.size();
        } else if (!(c->kind() == DocColumn::Kind::Bool &&
                     c->as<DocColumn::Bool>()->presence.isEmpty())) {
          return std::nullopt;
        }
      }
      // f(old document, code) for every kept document holding a value.
      auto each_doc = [&](std::size_t s, auto&& f) {
        const Placed& p = ps[s];
        if (const auto* d = dicts[s]) {
          for (const std::uint32_t doc : d->presence) {
            if (!p.keeps(doc) || doc >= d->codes.size() || d->codes[doc] >= sizes[s]) continue;
            f(doc, d->codes[doc]);
          }
        } else if (const auto* t = texts[s]) {
          for (const std::uint32_t doc : t->presence) {
            if (!p.keeps(doc) || doc >= t->entry_indexes.size()) continue;
            // An entry past the list reads as the empty text, like the column itself.
            f(doc,
              std::min<std::uint32_t>(t->entry_indexes[doc], static_cast<std::uint32_t>(sizes[s])));
          }
        }
      };
      // A text column's missing entry gets one extra code of its own.
      for (std::size_t s = 0; s < ps.size(); ++s) {
        if (texts[s] != nullptr) ++sizes[s];
      }
      auto text = [&](std::size_t s, std::uint32_t code) -> std::string_view {
        if (dicts[s] != nullptr) return dicts[s]->dictionary[code];
        return texts[s]->entry_bytes(code);
      };
      DocColumn::DictString out;
      const auto tr = merge_dictionary(
          sizes,
          [&](std::size_t s, auto&& f) {
            each_doc(s, [&](std::uint32_t, std::uint32_t c) { f(c); });
          },
          text,
          [&](std::size_t s) { return dicts[s] != nullptr ? &dicts[s]->dictionary : nullptr; },
          out.dictionary);
      out.codes.assign(n, 0);
      Gathered pres;
      std::size_t from = 0;
      if (dicts[0] != nullptr &&
          copies_whole(ps[0], tr[0], dicts[0]->codes, dicts[0]->presence, sizes[0])) {
        std::copy_n(dicts[0]->codes.begin(), ps[0].seg->doc_count(), out.codes.begin());
        out.presence = dicts[0]->presence;
        from = 1;
      }
      for (std::size_t s = from; s < ps.size(); ++s) {
        each_doc(s, [&](std::uint32_t doc, std::uint32_t code) {
          const std::uint32_t to = ps[s].to_new(doc);
          out.codes[to] = tr[s][code];
          pres.add(to);
        });
      }
      if (pres.docs.empty() && out.presence.isEmpty()) return DocColumn::Empty{};
      pres.into(out.presence);
      return out;
    }
    case FieldType::Int32:
    case FieldType::Int64:
    case FieldType::Float64: {
      auto scalar = [&]<class C>() -> std::optional<DocColumn> {
        C out;
        out.values.assign(n, {});
        Gathered pres;
        std::size_t from = 0;
        // A column with a value for every document of a source kept whole at the start is
        // copied as it stands.
        if (ps[0].whole_at_start()) {
          const C* c = expect.template operator()<C>(ps[0]);
          const std::uint32_t docs = ps[0].seg->doc_count();
          if (c != nullptr && docs > 0 && c->values.size() >= docs &&
              c->presence.cardinality() == docs && c->presence.maximum() == docs - 1) {
            std::copy_n(c->values.begin(), docs, out.values.begin());
            out.presence = c->presence;
            from = 1;
          }
        }
        for (std::size_t s = from; s < ps.size(); ++s) {
          const Placed& p = ps[s];
          const C* c = expect.template operator()<C>(p);
          if (c == nullptr) continue;
          for (const std::uint32_t doc : c->presence) {
            if (!p.keeps(doc) || doc >= c->values.size()) continue;
            out.values[p.to_new(doc)] = c->values[doc];
            pres.add(p.to_new(doc));
          }
        }
        if (!ok) return std::nullopt;
        pres.into(out.presence);
        return out;
      };
      if (type == FieldType::Int32) return scalar.template operator()<DocColumn::Int32>();
      if (type == FieldType::Int64) return scalar.template operator()<DocColumn::Int64>();
      return scalar.template operator()<DocColumn::Float64>();
    }
    case FieldType::Bool: {
      DocColumn::Bool out;
      Gathered pres;
      Gathered trues;
      std::size_t from = 0;
      // The bitmaps of a source kept whole at the start, copied as they stand.
      if (ps[0].whole_at_start()) {
        const auto* c = expect.template operator()<DocColumn::Bool>(ps[0]);
        const std::uint32_t docs = ps[0].seg->doc_count();
        const auto below = [docs](const Roaring& r) { return r.isEmpty() || r.maximum() < docs; };
        if (c != nullptr && below(c->presence) && below(c->trues)) {
          out.presence = c->presence;
          out.trues = c->trues;
          from = 1;
        }
      }
      for (std::size_t s = from; s < ps.size(); ++s) {
        const Placed& p = ps[s];
        const auto* c = expect.template operator()<DocColumn::Bool>(p);
        if (c == nullptr) continue;
        for (const std::uint32_t doc : c->presence) {
          if (!p.keeps(doc)) continue;
          pres.add(p.to_new(doc));
        }
        for (const std::uint32_t doc : c->trues) {
          if (p.keeps(doc)) trues.add(p.to_new(doc));
        }
      }
      if (!ok) return std::nullopt;
      pres.into(out.presence);
      trues.into(out.trues);
      return out;
    }
    case FieldType::GeoPoint: {
      DocColumn::GeoPoint out;
      out.lats.assign(n, 0.0);
      out.lngs.assign(n, 0.0);
      Gathered pres;
      for (const Placed& p : ps) {
        const auto* c = expect.template operator()<DocColumn::GeoPoint>(p);
        if (c == nullptr) continue;
        for (const std::uint32_t doc : c->presence) {
          if (!p.keeps(doc) || doc >= c->lats.size() || doc >= c->lngs.size()) continue;
          out.lats[p.to_new(doc)] = c->lats[doc];
          out.lngs[p.to_new(doc)] = c->lngs[doc];
          pres.add(p.to_new(doc));
        }
      }
      if (!ok) return std::nullopt;
      pres.into(out.presence);
      return out;
    }
    default:
      break;
  }

  // Array kinds: document by document in new order, elements appended.
  // `out` may already hold the sources before `from`.
  auto arrays = [&]<class C>(auto&& append, C out, std::size_t from) -> std::optional<DocColumn> {
    out.offsets.reserve(static_cast<std::size_t>(n) + 1);
    // Room for every source's elements: growing a large column copies it.
    std::size_t elements = 0;
    for (std::size_t s = from; s < ps.size(); ++s) {
      if (const C* c = expect.template operator()<C>(ps[s])) {
        elements += index::array_element_count(*c);
      }
    }
    if constexpr (requires { out.elements; }) {
      out.elements.reserve(out.elements.size() + elements);
    } else if constexpr (requires { out.codes; }) {
      out.codes.reserve(out.codes.size() + elements);
    } else {
      out.lats.reserve(out.lats.size() + elements);
      out.lngs.reserve(out.lngs.size() + elements);
    }
    Gathered pres;
    std::vector<std::uint32_t> held;
    for (std::size_t s = from; s < ps.size(); ++s) {
      const Placed& p = ps[s];
      const C* c = expect.template operator()<C>(p);
      held.resize(c != nullptr ? c->presence.cardinality() : 0);
      if (!held.empty()) c->presence.toUint32Array(held.data());
      std::size_t next = 0;  // the first document of `held` not passed yet
      const std::uint32_t docs = p.seg->doc_count();
      for (std::uint32_t d = 0; d < docs; ++d) {
        if (!p.keeps(d)) continue;
        out.offsets.push_back(static_cast<std::uint32_t>(index::array_element_count(out)));
        while (next < held.size() && held[next] < d) ++next;
        if (next >= held.size() || held[next] != d) continue;
        pres.add(p.to_new(d));
        if (static_cast<std::size_t>(d) + 1 >= c->offsets.size()) continue;
        append(out, *c, c->offsets[d], c->offsets[d + 1]);
      }
    }
    if (!ok) return std::nullopt;
    out.offsets.push_back(static_cast<std::uint32_t>(index::array_element_count(out)));
    pres.into(out.presence);
    return out;
  };
  auto optional_elements = [](auto& out, const auto& c, std::uint32_t b, std::uint32_t e) {
    e = std::min<std::uint32_t>(e, static_cast<std::uint32_t>(c.elements.size()));
    for (std::uint32_t i = b; i < e; ++i) {
      if (c.missing.contains(i)) out.missing.add(static_cast<std::uint32_t>(out.elements.size()));
      out.elements.push_back(c.elements[i]);
    }
  };

  switch (type) {
    case FieldType::StringArray:
    case FieldType::StringStar: {
      std::vector<const DocColumn::StringArray*> cols(ps.size(), nullptr);
      std::vector<std::size_t> sizes(ps.size(), 0);
      for (std::size_t s = 0; s < ps.size(); ++s) {
        cols[s] = expect.template operator()<DocColumn::StringArray>(ps[s]);
        if (cols[s] != nullptr) sizes[s] = cols[s]->dictionary.size();
      }
      if (!ok) return std::nullopt;
      // f(code) for every element of a kept document, in order.
      auto each = [&](std::size_t s, auto&& f) {
        const DocColumn::StringArray* c = cols[s];
        if (c == nullptr) return;
        for (const std::uint32_t doc : c->presence) {
          if (!ps[s].keeps(doc) || static_cast<std::size_t>(doc) + 1 >= c->offsets.size()) continue;
          const std::uint32_t e = std::min<std::uint32_t>(
              c->offsets[doc + 1], static_cast<std::uint32_t>(c->codes.size()));
          for (std::uint32_t i = c->offsets[doc]; i < e; ++i) {
            if (c->codes[i] < sizes[s]) f(c->codes[i]);
          }
        }
      };
      index::StringPool dictionary;
      const auto tr = merge_dictionary(
          sizes, each, [&](std::size_t s, std::uint32_t code) { return cols[s]->dictionary[code]; },
          [&](std::size_t s) { return cols[s] != nullptr ? &cols[s]->dictionary : nullptr; },
          dictionary);
      DocColumn::StringArray seeded;
      std::size_t from = 0;
      if (cols[0] != nullptr && copies_whole_arrays(ps[0], tr[0], *cols[0])) {
        const std::uint32_t docs = ps[0].seg->doc_count();
        std::size_t later = 0;
        for (std::size_t s = 1; s < ps.size(); ++s) {
          if (cols[s] != nullptr) later += cols[s]->codes.size();
        }
        seeded.offsets.reserve(static_cast<std::size_t>(n) + 1);
        seeded.codes.reserve(cols[0]->offsets[docs] + later);
        seeded.offsets.assign(cols[0]->offsets.begin(), cols[0]->offsets.begin() + docs);
        seeded.codes.assign(cols[0]->codes.begin(),
                            cols[0]->codes.begin() + cols[0]->offsets[docs]);
        seeded.presence = cols[0]->presence;
        from = 1;
      }
      auto column = arrays.template operator()<DocColumn::StringArray>(
          [&](DocColumn::StringArray& out, const DocColumn::StringArray& c, std::uint32_t b,
              std::uint32_t e) {
            std::size_t s = 0;
            while (s < cols.size() && cols[s] != &c) ++s;
            e = std::min<std::uint32_t>(e, static_cast<std::uint32_t>(c.codes.size()));
            for (std::uint32_t i = b; i < e; ++i) {
              const std::uint32_t code = c.codes[i];
              out.codes.push_back(code == index::kNullCode || code >= c.dictionary.size()
                                      ? index::kNullCode
                                      : tr[s][code]);
            }
          },
          std::move(seeded), from);
      if (column) std::get<DocColumn::StringArray>(column->v).dictionary = std::move(dictionary);
      return column;
    }
    case FieldType::Int32Array:
      return arrays.template operator()<DocColumn::Int32Array>(optional_elements, {}, 0);
    case FieldType::Int64Array:
      return arrays.template operator()<DocColumn::Int64Array>(optional_elements, {}, 0);
    case FieldType::BoolArray:
      return arrays.template operator()<DocColumn::BoolArray>(optional_elements, {}, 0);
    case FieldType::FloatArray:
      return arrays.template operator()<DocColumn::FloatArray>(
          [](auto& out, const auto& c, std::uint32_t b, std::uint32_t e) {
            e = std::min<std::uint32_t>(e, static_cast<std::uint32_t>(c.elements.size()));
            out.elements.insert(out.elements.end(), c.elements.begin() + b, c.elements.begin() + e);
          },
          DocColumn::FloatArray{}, 0);
    case FieldType::GeoPointArray:
      return arrays.template operator()<DocColumn::GeoPointArray>(
          [](auto& out, const auto& c, std::uint32_t b, std::uint32_t e) {
            e = std::min<std::uint32_t>(
                e, static_cast<std::uint32_t>(std::min(c.lats.size(), c.lngs.size())));
            for (std::uint32_t i = b; i < e; ++i) {
              out.lats.push_back(c.lats[i]);
              out.lngs.push_back(c.lngs[i]);
            }
          },
          DocColumn::GeoPointArray{}, 0);
    default:
      break;
  }
  return DocColumn::Bool{};
}

// The kept documents' ids and languages in new order. A first source kept whole hands its
// lists over by copy (a pool's sealed bytes are shared by copies: 1M ids ~1.5 ms against
// ~8 ms pushed one by one), the other sources' ids follow one by one.
void merge_ids(const std::vector<Placed>& ps, std::uint32_t n, index::DocStore& out) {
  std::size_t from = 0;
  if (!ps.empty() && ps[0].whole_at_start()) {
    const index::DocStore& head = ps[0].seg->docs;
    const std::uint32_t docs = ps[0].seg->doc_count();
    if (head.ids.size() == docs && head.languages.size() == docs) {
      std::size_t later_bytes = 0;
      for (std::size_t s = 1; s < ps.size(); ++s) later_bytes += ps[s].seg->docs.ids.byte_size();
      out.ids.reserve(n, later_bytes);
      out.ids = head.ids;  // keeps the room reserved
      out.languages = head.languages;
      out.languages.reserve(n);
      from = 1;
    }
  }
  if (from == 0) {
    out.languages.reserve(n);
    std::size_t id_bytes = 0;
    for (const Placed& p : ps) id_bytes += p.seg->docs.ids.byte_size();
    out.ids.reserve(n, id_bytes);
  }
  for (std::size_t s = from; s < ps.size(); ++s) {
    const Placed& p = ps[s];
    p.for_each_kept([&](std::uint32_t d, std::uint32_t) {
      out.ids.push_back(d < p.seg->docs.ids.size() ? p.seg->docs.ids[d] : std::string_view());
      out.languages.push_back(d < p.seg->docs.languages.size()
                                  ? p.seg->docs.languages[d]
                                  : static_cast<std::uint8_t>(schema::Language::English));
    });
  }
}

}  // namespace

std::optional<index::DocStore> merge_docstore(const std::vector<Placed>& ps,
                                              const schema::Schema& schema, std::uint32_t n) {
  index::DocStore out;
  out.doc_count = n;
  if (n == 0) return out;
  std::vector<std::optional<DocColumn>> columns(schema.fields.size());
  tbb::parallel_invoke(
      [&] { merge_ids(ps, n, out); },
      [&] {
        tbb::parallel_for(std::size_t{0}, schema.fields.size(), [&](std::size_t i) {
          columns[i] = merge_column(ps, schema.fields[i], static_cast<std::uint16_t>(i), n);
        });
      });
  out.columns.reserve(columns.size());
  for (auto& c : columns) {
    if (!c) return std::nullopt;
    out.columns.push_back(std::move(*c));
  }
  return out;
}

}  // namespace halvex::builder::merge_parts
