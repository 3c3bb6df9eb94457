// Writer and loader of "sort_indexes.bin".
#include "persistence/sort_files.hpp"

#include <fmt/format.h>

#include <cstring>
#include <filesystem>

#include "persistence/archive.hpp"
#include "persistence/schema/sort_generated.h"

namespace halvex::persistence {
namespace {

namespace fb = halvex::persistence::fb;
using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;
using index::SortColumn;

// Stores the sort indexes of a segment as one FlatBuffers archive and reads them back. Writing
// estimates the size with column_hint, then adds for each field its order, its column through
// add_column, and its ranks. Loading verifies the archive, lets read_column turn each union table
// back into a SortColumn, and accepts a field only if order and ranks invert each other. The kind
// tag and the union type describe the same column twice, and the reader requires them to agree.
// All values are copied out, because the payload lives only as long as the load call.
std::string sort_path(const std::string& dir) {
  return (std::filesystem::path(dir) / "sort_indexes.bin").string();
}

// Estimates the archive bytes of a column from its element counts, without building anything. The
// string case must come before the generic values case, which would also match it but would ignore
// the text lengths.
std::size_t column_hint(const SortColumn& c) {
  return std::visit(
      [](const auto& k) -> std::size_t {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, SortColumn::String>) {
          std::size_t n = 0;
          // A missing string costs 16, and one of 5 characters costs 16 + 5 + 8 = 29.
          for (const auto& v : k.values) n += 16 + (v ? v->size() + 8 : 0);
          return n;
        } else if constexpr (requires { k.values; }) {
          // Serves the plain Int32, Int64 and Float64 columns alike: 3 values give 48.
          return 16 * k.values.size();
        } else if constexpr (std::is_same_v<K, SortColumn::DeltaInt64>) {
          return 4 * k.deltas.size() + k.missing.getSizeInBytes(true);
        } else if constexpr (std::is_same_v<K, SortColumn::CodedString> ||
                             std::is_same_v<K, SortColumn::WideCodedString>) {
          // sizeof does not evaluate its operand, so this holds for an empty code list too, and it
          // covers the narrow and the wide codes with one expression.
          std::size_t n = sizeof(k.codes[0]) * k.codes.size();
          for (const auto& s : k.table) n += s.size() + 12;
          return n;
        } else {
          // What remains are the coded numeric columns, with 8 bytes for a table entry and one for
          // a code.
          return 8 * k.table.size() + k.codes.size();
        }
      },
      c.v);
}

// (union type, table offset) of a column.
std::pair<fb::SortColumnData, Offset<void>> add_column(FlatBufferBuilder& fbb,
                                                       const SortColumn& column) {
  using T = fb::SortColumnData;
  // FlatBuffers does not allow a vector or string to be created while a table is open, so each
  // branch finishes its children first. Where there are two, the first is held in a local: C++
  // leaves the evaluation order of arguments open, and the local fixes the layout in the file.
  return std::visit(
      [&](const auto& k) -> std::pair<fb::SortColumnData, Offset<void>> {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, SortColumn::Int32>) {
          std::vector<fb::OptInt32> v;
          v.reserve(k.values.size());
          // A missing value is written as presence 0 with value 0, so the position in the vector
          // remains the document number.
          for (const auto& x : k.values) v.emplace_back(x ? 1 : 0, x.value_or(0));
          return {T::SortInt32, fb::CreateSortInt32(fbb, fbb.CreateVectorOfStructs(v)).Union()};
        } else if constexpr (std::is_same_v<K, SortColumn::Int64>) {
          std::vector<fb::OptInt64> v;
          v.reserve(k.values.size());
          for (const auto& x : k.values) v.emplace_back(x ? 1 : 0, x.value_or(0));
          return {T::SortInt64, fb::CreateSortInt64(fbb, fbb.CreateVectorOfStructs(v)).Union()};
        } else if constexpr (std::is_same_v<K, SortColumn::Float64>) {
          std::vector<fb::OptFloat64> v;
          v.reserve(k.values.size());
          for (const auto& x : k.values) v.emplace_back(x ? 1 : 0, x.value_or(0.0));
          return {T::SortFloat64, fb::CreateSortFloat64(fbb, fbb.CreateVectorOfStructs(v)).Union()};
        } else if constexpr (std::is_same_v<K, SortColumn::String>) {
          std::vector<Offset<fb::OptString>> v;
          v.reserve(k.values.size());
          for (const auto& x : k.values) {
            // A missing string gets a null offset and no string object. An empty string is still
            // created and marked present, so the two stay distinct.
            auto s = x ? fbb.CreateString(*x) : Offset<flatbuffers::String>();
            v.push_back(fb::CreateOptString(fbb, x ? 1 : 0, s));
          }
          return {T::SortString, fb::CreateSortString(fbb, fbb.CreateVector(v)).Union()};
        } else if constexpr (std::is_same_v<K, SortColumn::CodedInt32>) {
          auto t = add_scalars(fbb, k.table);
          return {T::SortCodedInt32,
                  fb::CreateSortCodedInt32(fbb, t, add_scalars(fbb, k.codes)).Union()};
        } else if constexpr (std::is_same_v<K, SortColumn::CodedInt64>) {
          auto t = add_scalars(fbb, k.table);
          return {T::SortCodedInt64,
                  fb::CreateSortCodedInt64(fbb, t, add_scalars(fbb, k.codes)).Union()};
        } else if constexpr (std::is_same_v<K, SortColumn::CodedFloat64>) {
          auto t = add_scalars(fbb, k.table);
          return {T::SortCodedFloat64,
                  fb::CreateSortCodedFloat64(fbb, t, add_scalars(fbb, k.codes)).Union()};
        } else if constexpr (std::is_same_v<K, SortColumn::CodedString>) {
          auto t = add_strings(fbb, k.table);
          return {T::SortCodedString,
                  fb::CreateSortCodedString(fbb, t, add_scalars(fbb, k.codes)).Union()};
        } else if constexpr (std::is_same_v<K, SortColumn::WideCodedString>) {
          auto t = add_strings(fbb, k.table);
          return {T::SortWideCodedString,
                  fb::CreateSortWideCodedString(fbb, t, add_scalars(fbb, k.codes)).Union()};
        } else {
          // Makes the final branch explicit: a new column alternative stops the build here instead
          // of being written as a delta column.
          static_assert(std::is_same_v<K, SortColumn::DeltaInt64>);
          auto deltas = add_scalars(fbb, k.deltas);
          auto missing = add_bitmap(fbb, k.missing);
          return {T::SortDeltaInt64,
                  fb::CreateSortDeltaInt64(fbb, k.base, deltas, missing).Union()};
        }
      },
      column.v);
}

// Turns a vector of presence and value structs into optionals, one per document. An absent vector
// gives an empty list, not an error.
template <class Opt, class T>
Result<std::vector<std::optional<T>>> read_opts(const flatbuffers::Vector<const Opt*>* v,
                                                std::uint16_t field_id) {
  std::vector<std::optional<T>> out;
  if (v == nullptr) return out;
  out.reserve(v->size());
  // The verifier holds a vector to 4-byte alignment only: an 8-byte struct may lie 4 bytes
  // off, so each is copied out before it is read.
  const std::uint8_t* bytes = v->Data();
  for (flatbuffers::uoffset_t i = 0; i < v->size(); ++i) {
    Opt x;
    std::memcpy(static_cast<void*>(&x), bytes + std::size_t{i} * sizeof(Opt), sizeof(Opt));
    // Only 0 and 1 are valid. Any other byte is treated as damage rather than read as present.
    if (x.present() > 1) {
      return fail(archive_error(fmt::format("sort field {}: presence byte {}", field_id,
                                            static_cast<unsigned>(x.present()))));
    }
    // The value stored beside presence 0 is ignored.
    out.push_back(x.present() == 1 ? std::optional<T>(x.value()) : std::nullopt);
  }
  return out;
}

// Checks that each code can index the table or is the missing marker. With a table of 3, codes 0,
// 2 and the marker pass, while a 3 for document 1 fails and is reported with that document. The
// marker is compared first, since it may lie beyond the table. Code is deduced from both the list
// and the marker, so a marker of the wrong width does not compile.
template <class Code, class Table>
Status check_codes(const std::vector<Code>& codes, const Table& table, Code missing,
                   std::uint16_t field_id) {
  for (std::size_t d = 0; d < codes.size(); ++d) {
    if (codes[d] != missing && codes[d] >= table.size()) {
      return fail(archive_error(
          fmt::format("sort field {}: code {} of document {} outside a "
                      "table of {}",
                      field_id, static_cast<std::uint64_t>(codes[d]), d, table.size())));
    }
  }
  return {};
}

// Rebuilds one column from its union table. The two checks at the top carry the rest: after them
// the tag is within 0 to 9 and the union holds a table of the matching type, so the casts in the
// switch yield a table and not null.
Result<SortColumn> read_column(const fb::SortField* f) {
  const std::uint16_t id = f->field_id();
  const std::uint8_t kind = f->kind();
  if (kind > 9) return fail(archive_error(fmt::format("sort field {}: kind tag {}", id, kind)));
  // FlatBuffers reserves union type 0 for an empty union, so the types run one ahead of the tags:
  // tag 2 needs type 3. A new kind must be added at the same place in both numberings.
  if (static_cast<unsigned>(f->column_type()) != kind + 1u || f->column() == nullptr) {
    return fail(archive_error(fmt::format("sort field {}: column of type {} under tag {}", id,
                                          static_cast<unsigned>(f->column_type()), kind)));
  }
  switch (kind) {
    case 0: {
      auto v = read_opts<fb::OptInt32, std::int32_t>(f->column_as_SortInt32()->values(), id);
      if (!v) return fail(v.error());
      return SortColumn(SortColumn::Int32{std::move(*v)});
    }
    case 1: {
      auto v = read_opts<fb::OptInt64, std::int64_t>(f->column_as_SortInt64()->values(), id);
      if (!v) return fail(v.error());
      return SortColumn(SortColumn::Int64{std::move(*v)});
    }
    case 2: {
      auto v = read_opts<fb::OptFloat64, double>(f->column_as_SortFloat64()->values(), id);
      if (!v) return fail(v.error());
      return SortColumn(SortColumn::Float64{std::move(*v)});
    }
    case 3: {
      SortColumn::String c;
      // As in read_opts, an absent vector means a column without values.
      const auto* values = f->column_as_SortString()->values();
      if (values != nullptr) {
        c.values.reserve(values->size());
        for (const fb::OptString* x : *values) {
          if (x->present() > 1) {
            return fail(archive_error(fmt::format("sort field {}: presence byte {}", id,
                                                  static_cast<unsigned>(x->present()))));
          }
          // Pushes an empty optional instead of skipping the entry, because later values would
          // otherwise move to the wrong document.
          if (x->present() == 0) {
            c.values.emplace_back(std::nullopt);
            continue;
          }
          auto s = checked_string(x->value(), fmt::format("sort field {} value", id));
          if (!s) return fail(s.error());
          // An owned copy, since the buffer behind the archive is released when load_sort_indexes
          // returns.
          c.values.emplace_back(std::string(*s));
        }
      }
      return SortColumn(std::move(c));
    }
    case 4: {
      const auto* t = f->column_as_SortCodedInt32();
      // The braces fill the members in declaration order, table before codes, here and in the
      // other coded cases.
      SortColumn::CodedInt32 c{copy_scalars(t->table()), copy_scalars(t->codes())};
      if (auto st = check_codes(c.codes, c.table, index::kMissingCode8, id); !st) {
        return fail(st.error());
      }
      return SortColumn(std::move(c));
    }
    case 5: {
      const auto* t = f->column_as_SortCodedInt64();
      SortColumn::CodedInt64 c{copy_scalars(t->table()), copy_scalars(t->codes())};
      if (auto st = check_codes(c.codes, c.table, index::kMissingCode8, id); !st) {
        return fail(st.error());
      }
      return SortColumn(std::move(c));
    }
    case 6: {
      const auto* t = f->column_as_SortCodedFloat64();
      SortColumn::CodedFloat64 c{copy_scalars(t->table()), copy_scalars(t->codes())};
      if (auto st = check_codes(c.codes, c.table, index::kMissingCode8, id); !st) {
        return fail(st.error());
      }
      return SortColumn(std::move(c));
    }
    case 7: {
      const auto* t = f->column_as_SortCodedString();
      // The string table can fail by itself, unlike the numeric tables, so it is read and tested
      // before the column is put together.
      auto table = copy_strings(t->table(), fmt::format("sort field {} table", id));
      if (!table) return fail(table.error());
      SortColumn::CodedString c{std::move(*table), copy_scalars(t->codes())};
      if (auto st = check_codes(c.codes, c.table, index::kMissingCode8, id); !st) {
        return fail(st.error());
      }
      return SortColumn(std::move(c));
    }
    case 8: {
      const auto* t = f->column_as_SortWideCodedString();
      auto table = copy_strings(t->table(), fmt::format("sort field {} table", id));
      if (!table) return fail(table.error());
      SortColumn::WideCodedString c{std::move(*table), copy_scalars(t->codes())};
      // Wide codes have their own missing marker, kNullCode, in place of the kMissingCode8 used by
      // the other coded columns.
      if (auto st = check_codes(c.codes, c.table, index::kNullCode, id); !st) {
        return fail(st.error());
      }
      return SortColumn(std::move(c));
    }
    // Reached only with tag 9, as larger tags were refused at the top.
    default: {
      const auto* t = f->column_as_SortDeltaInt64();
      auto missing = read_bitmap(t->missing());
      if (!missing) return fail(missing.error());
      return SortColumn(
          SortColumn::DeltaInt64{t->base(), copy_scalars(t->deltas()), std::move(*missing)});
    }
  }
}

}  // namespace

// Sums a size estimate over the fields, then builds the archive in the callback. A single Int64
// field of 3 documents gives 64 + 8 * 3 + 16 * 3 + 64 = 200.
Status write_sort_indexes_file(const index::IndexSegment& segment, const std::string& seg_dir) {
  std::size_t hint = 64;
  for (const auto& [id, s] : segment.sort_indexes) {
    hint += 8 * s.order.size() + column_hint(s.column) + 64;
  }
  return write_archive_file(sort_path(seg_dir), hint, [&](FlatBufferBuilder& fbb) {
    std::vector<Offset<fb::SortField>> fields;
    for (const auto& [id, s] : segment.sort_indexes) {
      // Order, column and ranks must all be finished before CreateSortField opens the field's
      // table.
      auto order = add_scalars(fbb, s.order);
      auto [type, column] = add_column(fbb, s.column);
      auto ranks = add_scalars(fbb, s.rank);
      // The kind is stored next to the union type, and read_column refuses the field if the two do
      // not match.
      fields.push_back(fb::CreateSortField(
          fbb, id, order, static_cast<std::uint8_t>(s.column.kind()), type, column, ranks));
    }
    return fb::CreateSortIndexes(fbb, fbb.CreateVector(fields));
  });
}

// Any bad field fails the whole load, so the caller gets either a complete map or an error.
Result<index::SortIndexMap> load_sort_indexes(const std::string& seg_dir) {
  // Must stay alive through the loop below: root and the field tables point into it.
  auto payload = read_archive_file(sort_path(seg_dir));
  if (!payload) return fail(payload.error());
  auto root = verify_archive<fb::SortIndexes>(*payload, "sort_indexes.bin");
  if (!root) return fail(root.error());
  index::SortIndexMap out;
  // An archive without a field list is valid and gives an empty map.
  if ((*root)->fields() == nullptr) return out;
  for (const fb::SortField* f : *(*root)->fields()) {
    auto column = read_column(f);
    if (!column) return fail(column.error());
    index::SortIndex s;
    s.order = copy_scalars(f->sorted_doc_ids());
    s.rank = copy_scalars(f->ranks());
    s.column = std::move(*column);
    // ranks[sorted_doc_ids[i]] == i for every i: both lists cover the same documents.
    const std::size_t n = s.order.size();
    // Unequal lengths settle it at once, because the loop runs only while ok holds.
    bool ok = s.rank.size() == n;
    for (std::size_t i = 0; ok && i < n; ++i) {
      // The range test must come first, as it guards the lookup in rank. Order [2, 0, 1] with
      // ranks [1, 2, 0] passes: rank[2] is 0, rank[0] is 1 and rank[1] is 2. A repeated document
      // cannot pass, since its single rank would have to equal two positions, so order is a
      // permutation of 0 to n-1.
      ok = s.order[i] < n && s.rank[s.order[i]] == i;
    }
    if (!ok) {
      return fail(archive_error(
          fmt::format("sort field {}: ranks do not invert sorted_doc_ids", f->field_id())));
    }
    // If a field id occurs twice, the later one replaces the earlier.
    out.insert_or_assign(f->field_id(), std::move(s));
  }
  return out;
}

}  // namespace halvex::persistence
