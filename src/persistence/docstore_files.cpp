// Writer and loader of the "columnstore" directory and the relocation of text backing files.
#include "persistence/docstore_files.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <optional>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "common/atomic_file.hpp"
#include "common/container_file.hpp"
#include "common/json_write.hpp"
#include "common/log.hpp"
#include "common/record_reader.hpp"
#include "common/utf8.hpp"
#include "persistence/archive.hpp"
#include "persistence/schema/docstore_generated.h"
#include "persistence/string_list.hpp"
#include "schema/schema_def.hpp"

namespace halvex::persistence {
namespace {

namespace fb = halvex::persistence::fb;
namespace fs = std::filesystem;
using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;
using index::DocColumn;

constexpr std::string_view kStoredTarget = "halvex::persistence::stored";

// ---- relocation of text backing files ----

// The path a Text column records after the save: a copy of the bytes the column maps, written
// under the segment's name. The copy is made from the mapping, never from the column's old
// path: that path may since hold another build's text (builds of the same key) or be gone
// (pruned), while the mapping still holds this column's bytes. The old path is kept when the
// name does not qualify; a failed copy fails the save, since the old path is deleted with the
// generation that owns it.
Result<std::string> relocate_backing(const DocColumn::Text& text, const std::string& data_dir,
                                     const std::string& rel_dir) {
  const std::string& p = text.path;
  const fs::path from(p);
  const std::string name = from.filename().string();
  if (name.empty() || !common::is_valid_utf8(name)) return p;
  // The last marker counts, since a collection name may itself contain "_text_". With `rel_dir`
  // "books", the file "old_text_a_text_3.dat" gives the tail "3.dat" (the marker is 6 characters
  // long) and so the new name "books_text_3.dat".
  const std::size_t at = name.rfind("_text_");
  if (at == std::string::npos) return p;
  const std::string tail = name.substr(at + 6);
  const fs::path to = fs::path(data_dir) / "text" / fmt::format("{}_text_{}", rel_dir, tail);
  // When the target is the recorded path itself, there is nothing to move. Without a mapping there
  // are no bytes to copy from. Both cases keep the old path.
  if (to == from || text.backing == nullptr) return p;
  std::error_code ec;
  // The error code keeps this call from throwing; whether the save goes on is decided by the write
  // below.
  fs::create_directories(to.parent_path(), ec);
  common::AtomicWriteOptions options;
  options.secret = true;  // 0600, as the spilled file: documents may hold private data
  if (auto st = common::write_file_atomic(to.string(), text.backing->bytes(), options); !st) {
    // The error is copied and only its message replaced, so its kind and system error code still
    // reach the caller.
    Error error = st.error();
    error.message = fmt::format("write text/{}_text_{}: {}", rel_dir, tail, error.message);
    return fail(std::move(error));
  }
  return common::utf8_lossy(to.string());
}

// ---- writing ----

std::size_t column_hint(const DocColumn& c) {
  // Estimates the size of a column's record from the members its type has, not from a list of
  // types: each `requires` adds a share when the member exists. A new column type that reuses
  // these member names is counted without a change here.
  return std::visit(
      [](const auto& k) -> std::size_t {
        using K = std::decay_t<decltype(k)>;
        // Slack for the table, vtable, vector lengths and alignment: a hint short by a few
        // bytes makes the builder grow by half and copy the whole record.
        std::size_t n = 1024;
        // Empty is the one type without a presence bitmap.
        if constexpr (!std::is_same_v<K, DocColumn::Empty>) n += k.presence.getSizeInBytes(true);
        // An Int64 column of 1000 documents adds 8 * 1000 = 8000 bytes here, on top of the slack
        // and the presence bitmap.
        if constexpr (requires { k.values; }) n += sizeof(k.values[0]) * k.values.size();
        if constexpr (requires { k.dictionary; }) {
          n += k.dictionary.byte_size() + 8 * k.dictionary.size();
        }
        if constexpr (requires { k.codes; }) n += 4 * k.codes.size();
        if constexpr (requires { k.offsets; }) n += 4 * k.offsets.size();
        if constexpr (requires { k.elements; }) n += sizeof(k.elements[0]) * k.elements.size();
        // The 16 bytes per point stand for a latitude and a longitude together, so `lngs` needs no
        // line of its own.
        if constexpr (requires { k.lats; }) n += 16 * k.lats.size();
        // `add_column` writes an entry as an 8-byte offset and a 4-byte length, 12 bytes in all,
        // so 16 leaves some room. Each document's entry index takes 4 more.
        if constexpr (requires { k.entries; }) n += 16 * k.entries.size() + 4 * k.entry_indexes.size();
        return n;
      },
      c.v);
}

// The column's record; `text_path` is the path a Text column records.
Offset<fb::PersistedColumn> add_column(FlatBufferBuilder& fbb, const DocColumn& column,
                                       const std::string& text_path) {
  using T = fb::ColumnData;
  // The kind is stored next to the union type, and `read_column` refuses a record in which the two
  // do not match. A change to the order of either enum therefore makes existing files unreadable.
  const auto kind = static_cast<std::uint8_t>(column.kind());
  // FlatBuffers does not allow a vector or string to be created while a table is being built, so
  // in each branch the children come first and the table last. No argument list holds more than
  // one call that adds to the builder: C++ leaves the order of evaluation open, and two such calls
  // could lay out the file differently from one compiler to another.
  auto [type, data] = std::visit(
      [&](const auto& k) -> std::pair<T, Offset<void>> {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, DocColumn::Empty>) {
          return {T::EmptyColumn, fb::CreateEmptyColumn(fbb).Union()};
        } else if constexpr (std::is_same_v<K, DocColumn::Bool>) {
          auto p = add_bitmap(fbb, k.presence);
          return {T::BoolColumn, fb::CreateBoolColumn(fbb, p, add_bitmap(fbb, k.trues)).Union()};
        } else if constexpr (std::is_same_v<K, DocColumn::Int32>) {
          auto v = add_scalars(fbb, k.values);
          return {T::Int32Column, fb::CreateInt32Column(fbb, v, add_bitmap(fbb, k.presence)).Union()};
        } else if constexpr (std::is_same_v<K, DocColumn::Int64>) {
          auto v = add_scalars(fbb, k.values);
          return {T::Int64Column, fb::CreateInt64Column(fbb, v, add_bitmap(fbb, k.presence)).Union()};
        } else if constexpr (std::is_same_v<K, DocColumn::Float64>) {
          auto v = add_scalars(fbb, k.values);
          return {T::Float64Column,
                  fb::CreateFloat64Column(fbb, v, add_bitmap(fbb, k.presence)).Union()};
        } else if constexpr (std::is_same_v<K, DocColumn::DictString>) {
          auto d = add_string_list(fbb, k.dictionary);
          auto c = add_scalars(fbb, k.codes);
          return {T::DictStringColumn,
                  fb::CreateDictStringColumn(fbb, c, add_bitmap(fbb, k.presence), d).Union()};
        } else if constexpr (std::is_same_v<K, DocColumn::Text>) {
          // The entries are split into two parallel vectors, 64-bit offsets and 32-bit lengths,
          // which the reader pairs up again by position. The pointer received leads into the
          // builder's own buffer, which may move when it grows, so each vector must be filled
          // before the next one is created.
          std::uint64_t* offs = nullptr;
          auto o = fbb.CreateUninitializedVector<std::uint64_t>(k.entries.size(), &offs);
          for (std::size_t i = 0; i < k.entries.size(); ++i) offs[i] = k.entries[i].offset;
          std::uint32_t* lens = nullptr;
          auto l = fbb.CreateUninitializedVector<std::uint32_t>(k.entries.size(), &lens);
          for (std::size_t i = 0; i < k.entries.size(); ++i) lens[i] = k.entries[i].length;
          auto e = add_scalars(fbb, k.entry_indexes);
          auto p = add_bitmap(fbb, k.presence);
          // The record takes the path passed in, not `k.path`: the column in memory keeps its old
          // path, while the file on disk names the copy made for this save.
          auto path = fbb.CreateString(text_path);
          return {T::TextColumn, fb::CreateTextColumn(fbb, o, l, e, p, path).Union()};
        } else if constexpr (std::is_same_v<K, DocColumn::GeoPoint>) {
          auto la = add_scalars(fbb, k.lats);
          auto ln = add_scalars(fbb, k.lngs);
          return {T::GeoPointColumn,
                  fb::CreateGeoPointColumn(fbb, la, ln, add_bitmap(fbb, k.presence)).Union()};
        } else if constexpr (std::is_same_v<K, DocColumn::StringArray>) {
          auto d = add_string_list(fbb, k.dictionary);
          auto o = add_scalars(fbb, k.offsets);
          auto c = add_scalars(fbb, k.codes);
          return {T::StringArrayColumn,
                  fb::CreateStringArrayColumn(fbb, o, c, add_bitmap(fbb, k.presence), d).Union()};
        } else if constexpr (std::is_same_v<K, DocColumn::Int32Array>) {
          auto o = add_scalars(fbb, k.offsets);
          auto e = add_scalars(fbb, k.elements);
          auto m = add_bitmap(fbb, k.missing);
          return {T::Int32ArrayColumn,
                  fb::CreateInt32ArrayColumn(fbb, o, e, m, add_bitmap(fbb, k.presence)).Union()};
        } else if constexpr (std::is_same_v<K, DocColumn::Int64Array>) {
          auto o = add_scalars(fbb, k.offsets);
          auto e = add_scalars(fbb, k.elements);
          auto m = add_bitmap(fbb, k.missing);
          return {T::Int64ArrayColumn,
                  fb::CreateInt64ArrayColumn(fbb, o, e, m, add_bitmap(fbb, k.presence)).Union()};
        } else if constexpr (std::is_same_v<K, DocColumn::FloatArray>) {
          auto o = add_scalars(fbb, k.offsets);
          auto e = add_scalars(fbb, k.elements);
          return {T::FloatArrayColumn,
                  fb::CreateFloatArrayColumn(fbb, o, e, add_bitmap(fbb, k.presence)).Union()};
        } else if constexpr (std::is_same_v<K, DocColumn::BoolArray>) {
          auto o = add_scalars(fbb, k.offsets);
          auto e = add_scalars(fbb, k.elements);
          auto m = add_bitmap(fbb, k.missing);
          return {T::BoolArrayColumn,
                  fb::CreateBoolArrayColumn(fbb, o, e, m, add_bitmap(fbb, k.presence)).Union()};
        } else {
          // A type added to the variant without a branch above stops the build here instead of
          // being written as a geo point array.
          static_assert(std::is_same_v<K, DocColumn::GeoPointArray>);
          auto o = add_scalars(fbb, k.offsets);
          auto la = add_scalars(fbb, k.lats);
          auto ln = add_scalars(fbb, k.lngs);
          return {T::GeoPointArrayColumn,
                  fb::CreateGeoPointArrayColumn(fbb, o, la, ln, add_bitmap(fbb, k.presence))
                      .Union()};
        }
      },
      column.v);
  return fb::CreatePersistedColumn(fbb, kind, type, data);
}

// ---- reading ----

Error column_error(std::size_t i, std::string_view what) {
  return archive_error(fmt::format("col_{}.bin: {}", i, what));
}

// True when the first slot of `t`, the per-string list of the older layout, is set.
// (Generated tables derive privately from flatbuffers::Table and share its layout.)
template <class T>
bool holds_legacy_strings(const T* t) {
  // In a FlatBuffers vtable the field slots start at byte 4, after two 16-bit sizes, so 4 is the
  // first slot. A result of 0 means the field is not stored in this table.
  return reinterpret_cast<const flatbuffers::Table*>(t)->GetOptionalFieldOffset(4) != 0;
}

// The checks that the column kinds share. Each one compares a loaded array or bitmap with the
// segment's document count or with the size of the array it points into, and turns a mismatch into
// an error that names the column's file. They run before the column is handed out, so a damaged
// file ends in an error.
struct ColumnReader {
  std::size_t index;    // column position, for messages
  std::uint32_t total;  // documents of the segment

  Result<Roaring> bitmap(const flatbuffers::Vector<std::uint8_t>* v, std::size_t limit,
                         std::string_view what) const {
    auto b = read_bitmap(v);
    if (!b) return fail(b.error());
    // Testing the largest position is enough, as the others lie below it. The empty test must come
    // first: `maximum()` gives 0 for an empty bitmap, which a limit of 0 would refuse. With a
    // limit of 5, positions 0 to 4 pass.
    if (!b->isEmpty() && b->maximum() >= limit) {
      return fail(column_error(index, fmt::format("{} names position {} of {}", what,
                                                  b->maximum(), limit)));
    }
    return b;
  }
  Result<Roaring> presence(const flatbuffers::Vector<std::uint8_t>* v) const {
    return bitmap(v, total, "presence");
  }
  Status per_doc(std::size_t n, std::string_view what) const {
    if (n != total) {
      return fail(column_error(index, fmt::format("{} has {} entries for {} documents", what, n,
                                                  total)));
    }
    return {};
  }
  Status offsets(const std::vector<std::uint32_t>& o, std::size_t elements) const {
    // One offset more than there are documents: document d owns the elements from o[d] up to, not
    // including, o[d + 1]. For three documents, 0, 2, 2, 5 gives two elements, none and three. The
    // cast comes before the addition because the largest 32-bit total plus one would wrap to 0.
    if (o.size() != static_cast<std::size_t>(total) + 1) {
      return fail(column_error(index, fmt::format("{} offsets for {} documents", o.size(),
                                                  total)));
    }
    for (std::size_t d = 0; d < o.size(); ++d) {
      // Equal neighbours are allowed and mean a document without elements. A falling offset would
      // give a range of negative length, and one above `elements` would reach past the end of the
      // array.
      if ((d > 0 && o[d] < o[d - 1]) || o[d] > elements) {
        return fail(column_error(index, fmt::format("offset {} of document {} outside {} "
                                                    "elements",
                                                    o[d], d, elements)));
      }
    }
    return {};
  }
  // The dictionary of `t`; a table that still holds the older per-string list is refused
  // rather than read as an empty dictionary.
  template <class Table>
  Result<index::StringPool> dictionary(const Table* t) const {
    if (holds_legacy_strings(t)) {
      return fail(column_error(index, "dictionary in the older per-string layout"));
    }
    return read_string_list(t->dictionary(), fmt::format("col_{}.bin: dictionary", index));
  }
  // Codes of present documents inside the dictionary.
  Status codes_in(const std::vector<std::uint32_t>& codes, const Roaring& presence,
                  std::size_t size) const {
    // `codes` is indexed without a bounds check, so call this only after `presence()` has limited
    // the positions to the segment's documents and `per_doc()` has confirmed one code for each.
    // Codes of absent documents are not looked at and may hold any value.
    for (std::uint32_t d : presence) {
      if (codes[d] >= size) {
        return fail(column_error(index, fmt::format("code {} of document {} outside {} entries",
                                                    codes[d], d, size)));
      }
    }
    return {};
  }
};

// Expands to two statements and declares `var` in the surrounding scope, so it cannot be the body
// of an `if` without braces. `var` is the Result itself; its value is read as `*var`. The return
// leaves the nearest function or lambda, which must itself return a Result or Status.
#define HX_TRY(var, expr)            \
  auto var = (expr);                 \
  if (!var) return fail(var.error())
// The loop that runs once makes this a single statement and gives `st_` its own scope, so it can
// be used several times in one block.
#define HX_CHECK(expr)                     \
  do {                                     \
    if (auto st_ = (expr); !st_) return fail(st_.error()); \
  } while (0)

// The element type of the stored values picks the column type. Whatever is neither int32 nor int64
// becomes Float64, so a new scalar kind needs its own branch here before it is sent through this
// function.
template <class Table>
Result<DocColumn> read_scalar_column(const ColumnReader& r, const Table* t) {
  HX_TRY(presence, r.presence(t->presence()));
  auto values = copy_scalars(t->values());
  // Absent documents have a slot in `values` as well, so the count must match the document total
  // exactly, not the number of present documents.
  HX_CHECK(r.per_doc(values.size(), "values"));
  using V = typename decltype(values)::value_type;
  if constexpr (std::is_same_v<V, std::int32_t>) {
    return DocColumn(DocColumn::Int32{std::move(*presence), std::move(values)});
  } else if constexpr (std::is_same_v<V, std::int64_t>) {
    return DocColumn(DocColumn::Int64{std::move(*presence), std::move(values)});
  } else {
    return DocColumn(DocColumn::Float64{std::move(*presence), std::move(values)});
  }
}

// The caller names the column type and the table type is deduced. It suits arrays whose table has
// `null_elements`, which are the two integer kinds here.
template <class Column, class Table>
Result<DocColumn> read_number_array(const ColumnReader& r, const Table* t) {
  HX_TRY(presence, r.presence(t->presence()));
  Column c;
  c.presence = std::move(*presence);
  c.offsets = copy_scalars(t->offsets());
  c.elements = copy_scalars(t->elements());
  HX_CHECK(r.offsets(c.offsets, c.elements.size()));
  // This bitmap holds positions in `elements`, not document numbers, so its limit is the element
  // count and it can be checked only once the elements are copied. With 7 elements, positions 0 to
  // 6 are accepted.
  HX_TRY(missing, r.bitmap(t->null_elements(), c.elements.size(), "null elements"));
  c.missing = std::move(*missing);
  return DocColumn(std::move(c));
}

// Rebuilds one column from its record. The tag and the union type are checked first; each case
// then copies the arrays, checks their lengths and the positions they refer to, and returns the
// finished column.
Result<DocColumn> read_column(const fb::PersistedColumn* rec, const ColumnReader& r) {
  const std::uint8_t kind = rec->kind();
  // The switch below has fourteen cases, for the tags 0 to 13. A new kind needs this limit raised
  // as well as a case of its own.
  if (kind > 13) return fail(column_error(r.index, fmt::format("kind tag {}", kind)));
  // FlatBuffers reserves union type 0 for "none", so each union type lies one above its tag: tag 3
  // must come with type 4. The cases below use the result of `column_as_...` without a null test,
  // and rely on this check and on both enums listing the kinds in the same order.
  if (static_cast<unsigned>(rec->column_type()) != kind + 1u || rec->column() == nullptr) {
    return fail(column_error(r.index, fmt::format("column of type {} under tag {}",
                                                  static_cast<unsigned>(rec->column_type()),
                                                  kind)));
  }
  switch (static_cast<DocColumn::Kind>(kind)) {
    case DocColumn::Kind::Empty:
      return DocColumn(DocColumn::Empty{});
    case DocColumn::Kind::Bool: {
      const auto* t = rec->column_as_BoolColumn();
      HX_TRY(presence, r.presence(t->presence()));
      HX_TRY(trues, r.bitmap(t->trues(), r.total, "trues"));
      return DocColumn(DocColumn::Bool{std::move(*presence), std::move(*trues)});
    }
    case DocColumn::Kind::Int32:
      return read_scalar_column(r, rec->column_as_Int32Column());
    case DocColumn::Kind::Int64:
      return read_scalar_column(r, rec->column_as_Int64Column());
    case DocColumn::Kind::Float64:
      return read_scalar_column(r, rec->column_as_Float64Column());
    case DocColumn::Kind::DictString: {
      const auto* t = rec->column_as_DictStringColumn();
      HX_TRY(presence, r.presence(t->presence()));
      HX_TRY(dict, r.dictionary(t));
      auto codes = copy_scalars(t->codes());
      HX_CHECK(r.per_doc(codes.size(), "codes"));
      // The order matters: `codes_in` reads one code per present document, which is valid only
      // after the presence and length checks above.
      HX_CHECK(r.codes_in(codes, *presence, dict->size()));
      return DocColumn(
          DocColumn::DictString{std::move(*presence), std::move(codes), std::move(*dict)});
    }
    case DocColumn::Kind::Text: {
      const auto* t = rec->column_as_TextColumn();
      HX_TRY(presence, r.presence(t->presence()));
      DocColumn::Text c;
      c.presence = std::move(*presence);
      c.entry_indexes = copy_scalars(t->entries());
      HX_CHECK(r.per_doc(c.entry_indexes.size(), "entries"));
      const auto offs = copy_scalars(t->entry_offsets());
      const auto lens = copy_scalars(t->entry_lengths());
      // If the two vectors differ in length, the surplus is dropped: 5 offsets and 4 lengths give
      // 4 entries. The `codes_in` check below then refuses the column if a present document refers
      // to entry 4.
      const std::size_t n = std::min(offs.size(), lens.size());
      c.entries.reserve(n);
      for (std::size_t i = 0; i < n; ++i) c.entries.push_back({offs[i], lens[i]});
      HX_CHECK(r.codes_in(c.entry_indexes, c.presence, c.entries.size()));
      HX_TRY(path, checked_string(t->backing_path(), fmt::format("col_{}.bin backing path",
                                                                   r.index)));
      c.path = std::string(*path);
      std::error_code ec;
      const auto st = fs::status(c.path, ec);
      // A backing file that is gone, or whose status cannot be read, does not fail the load. The
      // column comes back as Empty with a warning, so the other columns stay usable and keep their
      // positions.
      if (c.path.empty() || ec || !fs::exists(st)) {
        log::warn(kStoredTarget, fmt::format("TextMapped backing file missing: {}", c.path));
        return DocColumn(DocColumn::Empty{});
      }
      auto mapped = index::TextMapped::open(c.path);
      if (!mapped) {
        const std::string msg = mapped.error().message;
        // Only the start of the message tells a failed open from a failed mapping, so this depends
        // on the wording `TextMapped::open` uses. Either way the system error code is passed on.
        const bool at_open = msg.rfind("open ", 0) == 0;
        return fail(Error{ErrorKind::Other,
                          at_open ? fmt::format("mmap open {}: {}", c.path, msg)
                                  : fmt::format("mmap {}: {}", c.path, msg),
                          mapped.error().os_error});
      }
      c.backing = std::move(*mapped);
      return DocColumn(std::move(c));
    }
    case DocColumn::Kind::GeoPoint: {
      const auto* t = rec->column_as_GeoPointColumn();
      HX_TRY(presence, r.presence(t->presence()));
      DocColumn::GeoPoint c{std::move(*presence), copy_scalars(t->latitudes()),
                            copy_scalars(t->longitudes())};
      // Both arrays are held to the document count, which also makes them equal in length.
      HX_CHECK(r.per_doc(c.lats.size(), "latitudes"));
      HX_CHECK(r.per_doc(c.lngs.size(), "longitudes"));
      return DocColumn(std::move(c));
    }
    case DocColumn::Kind::StringArray: {
      const auto* t = rec->column_as_StringArrayColumn();
      HX_TRY(presence, r.presence(t->presence()));
      HX_TRY(dict, r.dictionary(t));
      DocColumn::StringArray c;
      c.presence = std::move(*presence);
      c.dictionary = std::move(*dict);
      c.offsets = copy_scalars(t->offsets());
      c.codes = copy_scalars(t->codes());
      HX_CHECK(r.offsets(c.offsets, c.codes.size()));
      for (std::size_t i = 0; i < c.codes.size(); ++i) {
        // `kNullCode` marks a null element and is no index into the dictionary, so it is let
        // through before the range test. Unlike `codes_in`, this loop goes over every stored code,
        // whichever document it belongs to.
        if (c.codes[i] != index::kNullCode && c.codes[i] >= c.dictionary.size()) {
          return fail(column_error(r.index, fmt::format("element code {} outside {} entries",
                                                        c.codes[i], c.dictionary.size())));
        }
      }
      return DocColumn(std::move(c));
    }
    case DocColumn::Kind::Int32Array:
      return read_number_array<DocColumn::Int32Array>(r, rec->column_as_Int32ArrayColumn());
    case DocColumn::Kind::Int64Array:
      return read_number_array<DocColumn::Int64Array>(r, rec->column_as_Int64ArrayColumn());
    case DocColumn::Kind::FloatArray: {
      const auto* t = rec->column_as_FloatArrayColumn();
      HX_TRY(presence, r.presence(t->presence()));
      // The float array has no bitmap of null elements, so it cannot go through
      // `read_number_array`.
      DocColumn::FloatArray c{std::move(*presence), copy_scalars(t->offsets()),
                              copy_scalars(t->elements())};
      HX_CHECK(r.offsets(c.offsets, c.elements.size()));
      return DocColumn(std::move(c));
    }
    case DocColumn::Kind::BoolArray: {
      const auto* t = rec->column_as_BoolArrayColumn();
      HX_TRY(presence, r.presence(t->presence()));
      DocColumn::BoolArray c;
      c.presence = std::move(*presence);
      c.offsets = copy_scalars(t->offsets());
      c.elements = copy_scalars(t->elements());
      HX_CHECK(r.offsets(c.offsets, c.elements.size()));
      // Elements are stored as one byte each, and only 0 and 1 are accepted as booleans.
      for (std::uint8_t e : c.elements) {
        if (e > 1) return fail(column_error(r.index, fmt::format("bool element {}", e)));
      }
      HX_TRY(missing, r.bitmap(t->null_elements(), c.elements.size(), "null elements"));
      c.missing = std::move(*missing);
      return DocColumn(std::move(c));
    }
    case DocColumn::Kind::GeoPointArray: {
      const auto* t = rec->column_as_GeoPointArrayColumn();
      HX_TRY(presence, r.presence(t->presence()));
      DocColumn::GeoPointArray c{std::move(*presence), copy_scalars(t->offsets()),
                                 copy_scalars(t->latitudes()), copy_scalars(t->longitudes())};
      // The offsets are checked against the latitudes alone, so the two arrays must be known to
      // have the same length first.
      if (c.lats.size() != c.lngs.size()) {
        return fail(column_error(r.index, "latitudes and longitudes differ in length"));
      }
      HX_CHECK(r.offsets(c.offsets, c.lats.size()));
      return DocColumn(std::move(c));
    }
  }
  return fail(column_error(r.index, "unknown kind"));
}

// Runs `task(0)` .. `task(n - 1)` on the TBB pool, each as its own task: one file per task,
// and the files differ in size by orders of magnitude.
template <class Task>
void each_file(std::size_t n, Task&& task) {
  // A grain of 1 with `simple_partitioner` splits the range down to single indexes; the default
  // partitioner may put several files into one task. The call returns only when all tasks are
  // done, so a task may capture the caller's locals by reference. Tasks run at the same time, so
  // each must write only to places of its own.
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, n, 1),
      [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) task(i);
      },
      tbb::simple_partitioner());
}

// ids.bin into `store.ids` and `store.languages`; language bytes outside 1..16 read as 0.
Status read_ids(const fs::path& dir, index::DocStore& store) {
  // Fills the store directly. After a failure it may be partly filled, which does no harm because
  // `load_docstore` then returns the error and not the store. `root` is read in place from
  // `payload`, so `payload` has to stay alive until the last use of `root`.
  HX_TRY(payload, read_archive_file((dir / "ids.bin").string()));
  HX_TRY(root, verify_archive<fb::PersistedIds>(*payload, "ids.bin"));
  if (holds_legacy_strings(*root)) {
    return fail(archive_error("ids.bin: ids in the older per-string layout"));
  }
  HX_TRY(ids, read_string_list((*root)->ids(), "ids.bin: ids"));
  store.ids = std::move(*ids);
  store.languages = copy_scalars((*root)->languages());
  for (std::uint8_t& l : store.languages) {
    if (l < 1 || l > 16) l = 0;
  }
  return {};
}

// The part of meta.bin the loader needs before it opens another file: the document count that the
// columns are checked against, and how many column files to read.
struct CsMeta {
  std::uint32_t total = 0;
  std::uint32_t num_columns = 0;
};

Result<CsMeta> parse_meta(std::string_view text) {
  // The position of a name in this shape is the index `i` passed to the callback below: 0 is
  // `total`, 1 is `num_columns`. Adding or reordering members means changing both places.
  // `save_docstore` also writes `num_external_ids`, which is not taken over here.
  static const common::RecordShape shape(
      "CsMeta", {{"total", true, true}, {"num_columns", true, true}});
  CsMeta meta;
  Status st = common::read_json_text(text, common::kFileText, [&](common::JsonCursor& c) {
    return c.read_record(shape, [&](common::JsonCursor& m, std::size_t i) -> Status {
      return i == 0 ? m.read_u32(meta.total) : m.read_u32(meta.num_columns);
    });
  });
  // Whatever kind the JSON reader reports, the caller sees InvalidData with the file's name in
  // front of the message.
  if (!st) return fail(ErrorKind::InvalidData, "meta.bin: " + st.error().message);
  // One column per schema field: a larger count is no store of ours, and sizing the column
  // table by it could ask for any amount of memory.
  if (meta.num_columns > schema::kMaxFields) {
    return fail(ErrorKind::InvalidData,
                fmt::format("meta.bin: {} columns, more than the {} fields a schema can have",
                            meta.num_columns, schema::kMaxFields));
  }
  return meta;
}

}  // namespace

// Writes a store in three steps: the text files, then meta.bin, then ids.bin and the columns in
// parallel. The text comes first because the column records contain the paths of the copies; if a
// copy fails, nothing has been written to the columnstore directory yet.
Status save_docstore(const index::DocStore& docs, const std::string& data_dir,
                     const std::string& rel_dir, const std::string& seg_dir) {
  // One slot per column, so that the parallel tasks can look up their path by column index. Slots
  // of other kinds stay empty, and `add_column` uses the path only for a Text column.
  std::vector<std::string> text_paths(docs.columns.size());
  for (std::size_t i = 0; i < docs.columns.size(); ++i) {
    if (const auto* t = docs.columns[i].as<DocColumn::Text>()) {
      auto moved = relocate_backing(*t, data_dir, rel_dir);
      if (!moved) return fail(moved.error());
      text_paths[i] = std::move(*moved);
    }
  }
  const fs::path dir = fs::path(seg_dir) / "columnstore";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::from_errno(ec.value(), "create " + dir.string() + ": "));

  common::JsonWriter meta(common::JsonStyle::Compact, 128);
  meta.begin_object();
  meta.member_u64("total", docs.doc_count);
  // The loader opens col_0.bin up to this count minus one, so the count must equal the number of
  // column files written below.
  meta.member_u64("num_columns", docs.columns.size());
  meta.member_u64("num_external_ids", docs.ids.size());
  meta.end_object();
  // meta.bin is written before the files it describes, so its presence alone does not show that a
  // save was completed.
  if (auto st = common::write_container_file((dir / "meta.bin").string(), meta.take()); !st) {
    return st;
  }

  const std::size_t ids_hint = docs.ids.byte_size() + 8 * docs.ids.size() +
                               docs.languages.size() + 1024;
  // ids.bin and the column files are independent: written side by side, each file its own
  // task so that the largest columns start at once; the first failure, ids.bin first and
  // then in column order, is the result.
  const std::size_t columns = docs.columns.size();
  // Slot 0 belongs to ids.bin and slot i + 1 to column i. Each task writes only its own slot, so
  // no lock is needed. With three columns, task 0 writes col_0.bin and fills slot 1, while task 3
  // writes ids.bin and fills slot 0.
  std::vector<Status> results(columns + 1);
  each_file(columns + 1, [&](std::size_t i) {
    if (i == columns) {
      results[0] = write_archive_file((dir / "ids.bin").string(), ids_hint,
                                      [&](FlatBufferBuilder& fbb) {
                                        auto ids = add_string_list(fbb, docs.ids);
                                        auto langs = add_scalars(fbb, docs.languages);
                                        return fb::CreatePersistedIds(fbb, langs, ids);
                                      });
      return;
    }
    const std::string path = (dir / fmt::format("col_{}.bin", i)).string();
    results[i + 1] = write_archive_file(path, column_hint(docs.columns[i]),
                                        [&](FlatBufferBuilder& fbb) {
                                          return add_column(fbb, docs.columns[i], text_paths[i]);
                                        });
  });
  // A failure does not stop the other tasks. Going through the slots in order makes the reported
  // error independent of which task finished first.
  for (Status& st : results) {
    if (!st) return st;
  }
  return {};
}

// Reads what `save_docstore` wrote. meta.bin has to come first, since it gives the number of files
// to read and the document count their contents are checked against. A store is returned only when
// every file was read without an error.
Result<index::DocStore> load_docstore(const std::string& seg_dir) {
  const fs::path dir = fs::path(seg_dir) / "columnstore";
  auto meta_bytes = common::read_container_file((dir / "meta.bin").string());
  if (!meta_bytes) return fail(meta_bytes.error());
  HX_TRY(meta, parse_meta(std::string_view(reinterpret_cast<const char*>(meta_bytes->data()),
                                           meta_bytes->size())));

  index::DocStore store;
  store.doc_count = meta->total;
  // ids.bin and the column files are read side by side, one task per file; the first
  // failure, ids.bin first and then in column order, is the result.
  const std::uint32_t total = meta->total;
  const std::uint32_t num_columns = meta->num_columns;
  std::optional<Error> ids_error;
  // Each slot starts empty and is filled by its own task. Once `each_file` has returned, every
  // slot holds either a column or an error, which is why the loop at the end dereferences the
  // optional without a test.
  std::vector<std::optional<Result<DocColumn>>> columns(num_columns);
  each_file(std::size_t{num_columns} + 1, [&](std::size_t k) {
    if (k == num_columns) {
      // Only this task touches `store` while the tasks run; the column tasks write to their slots
      // in `columns`. That keeps the parallel part free of locks.
      if (auto st = read_ids(dir, store); !st) ids_error = std::move(st.error());
      return;
    }
    const auto i = static_cast<std::uint32_t>(k);
    // The inner lambda gives the returns inside HX_TRY somewhere to go: a failed read becomes the
    // value of this column's slot, where a return from the task itself could not carry an error.
    columns[i] = [&]() -> Result<DocColumn> {
      HX_TRY(payload, read_archive_file((dir / fmt::format("col_{}.bin", i)).string()));
      HX_TRY(root, verify_archive<fb::PersistedColumn>(*payload, fmt::format("col_{}.bin", i)));
      // `payload` is freed when this lambda ends, so the column returned must own its data and
      // keep no pointer into the record.
      return read_column(*root, ColumnReader{i, total});
    }();
  });
  if (ids_error) return fail(std::move(*ids_error));
  store.columns.reserve(num_columns);
  // Columns are moved over in file order, so position i in the loaded store is the column that was
  // at position i when it was saved. The first error ends the loop, and the store built so far is
  // discarded.
  for (auto& c : columns) {
    if (!*c) return fail(std::move(c->error()));
    store.columns.push_back(std::move(**c));
  }
  return store;
}

}  // namespace halvex::persistence
