// Writers and loaders of the three filter index files.
#include "persistence/filter_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>

#include <tbb/parallel_for.h>

#include "persistence/archive.hpp"
#include "persistence/schema/filters_generated.h"

namespace halvex::persistence {
namespace {

namespace fb = halvex::persistence::fb;
using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;

// Saves the string, numeric and bool filters of a segment as one archive file each and loads them
// back into maps keyed by field id. A writer first walks its map to estimate the payload size,
// then walks it again inside the callback given to write_archive_file to build the FlatBuffers
// record. A loader reads the payload, verifies it as a whole, and only then decodes field by field
// into owned values and bitmaps. The first failure ends a load with an error, so a caller gets a
// complete map or none.
std::string path_in(const std::string& dir, const char* name) {
  return (std::filesystem::path(dir) / name).string();
}

// Portable serialized size plus some slack for framing. It feeds only the size hints, and the true
// argument selects the portable format that the files use.
std::size_t bitmap_bytes(const Roaring& r) { return r.getSizeInBytes(true) + 16; }

// Numeric filter items decoded per parallel task.
constexpr std::size_t kItemChunk = 1024;

}  // namespace

// Values and bitmaps are stored as two parallel lists, so value i belongs to bitmap i. The loader
// relies on that pairing by position.
Status write_string_filters_file(const index::IndexSegment& segment, const std::string& seg_dir) {
  std::size_t hint = 64;
  for (const auto& [id, f] : segment.string_filters) {
    // A five-byte value adds 13 to the hint; a bitmap that serializes to 30 bytes adds 30 + 16 +
    // 16 = 62.
    for (const auto& v : f.values) hint += v.size() + 8;
    for (const auto& b : f.bitmaps) hint += bitmap_bytes(b) + 16;
  }
  return write_archive_file(path_in(seg_dir, "string_filters.bin"), hint,
                            [&](FlatBufferBuilder& fbb) {
                              std::vector<Offset<fb::StringFilterField>> fields;
                              for (const auto& [id, f] : segment.string_filters) {
                                // FlatBuffers does not allow a nested object to be built while a
                                // table is open, so the values and all bitmaps are finished before
                                // the field table is created.
                                auto values = add_strings(fbb, f.values);
                                std::vector<Offset<fb::ByteString>> bitmaps;
                                bitmaps.reserve(f.bitmaps.size());
                                for (const auto& b : f.bitmaps) {
                                  // FlatBuffers has no vector of vectors, hence the small table
                                  // wrapped around the bytes of each bitmap.
                                  bitmaps.push_back(fb::CreateByteString(fbb, add_bitmap(fbb, b)));
                                }
                                fields.push_back(fb::CreateStringFilterField(
                                    fbb, id, values, fbb.CreateVector(bitmaps)));
                              }
                              return fb::CreateStringFilters(fbb, fbb.CreateVector(fields));
                            });
}

Status write_numeric_filters_file(const index::IndexSegment& segment, const std::string& seg_dir) {
  std::size_t hint = 64;
  for (const auto& [id, f] : segment.numeric_filters) {
    for (const auto& b : f.bitmaps) hint += bitmap_bytes(b) + 24;
  }
  return write_archive_file(
      path_in(seg_dir, "numeric_filters.bin"), hint, [&](FlatBufferBuilder& fbb) {
        std::vector<Offset<fb::NumericFilterField>> fields;
        for (const auto& [id, f] : segment.numeric_filters) {
          std::vector<Offset<fb::NumericItem>> items;
          // Keys and bitmaps pair up by index, and the shorter list sets the item count, which
          // keeps both accesses below in range. With 5 keys and 4 bitmaps, 4 items are written.
          const std::size_t n = std::min(f.keys.size(), f.bitmaps.size());
          items.reserve(n);
          for (std::size_t i = 0; i < n; ++i) {
            items.push_back(fb::CreateNumericItem(fbb, f.keys[i], add_bitmap(fbb, f.bitmaps[i])));
          }
          fields.push_back(fb::CreateNumericFilterField(fbb, id, fbb.CreateVector(items)));
        }
        return fb::CreateNumericFilters(fbb, fbb.CreateVector(fields));
      });
}

Status write_bool_filters_file(const index::IndexSegment& segment, const std::string& seg_dir) {
  std::size_t hint = 64;
  for (const auto& [id, f] : segment.bool_filters) {
    hint += bitmap_bytes(f.trues) + bitmap_bytes(f.falses) + 32;
  }
  return write_archive_file(path_in(seg_dir, "bool_filters.bin"), hint,
                            [&](FlatBufferBuilder& fbb) {
                              std::vector<Offset<fb::BoolFilterField>> fields;
                              for (const auto& [id, f] : segment.bool_filters) {
                                auto t = add_bitmap(fbb, f.trues);
                                auto fl = add_bitmap(fbb, f.falses);
                                fields.push_back(fb::CreateBoolFilterField(fbb, id, t, fl));
                              }
                              return fb::CreateBoolFilters(fbb, fbb.CreateVector(fields));
                            });
}

Result<index::StringFilterMap> load_string_filters(const std::string& seg_dir) {
  auto payload = read_archive_file(path_in(seg_dir, "string_filters.bin"));
  if (!payload) return fail(payload.error());
  auto root = verify_archive<fb::StringFilters>(*payload, "string_filters.bin");
  if (!root) return fail(root.error());
  index::StringFilterMap out;
  // An absent fields vector is a valid archive with no filters. Returning here also keeps the loop
  // from dereferencing null.
  if ((*root)->fields() == nullptr) return out;
  for (const fb::StringFilterField* f : *(*root)->fields()) {
    auto values = copy_strings(f->values(), fmt::format("field {} values", f->field_id()));
    if (!values) return fail(values.error());
    // The loop below indexes the bitmaps by value position, so the counts must agree first: with 3
    // values and 2 bitmaps, Get(2) would read past the list.
    if (list_size(f->bitmaps()) != values->size()) {
      return fail(archive_error(fmt::format("field {}: {} values but {} bitmaps", f->field_id(),
                                            values->size(), list_size(f->bitmaps()))));
    }
    index::StringFilterIndex index;
    index.values = std::move(*values);
    index.bitmaps.reserve(index.values.size());
    for (std::size_t i = 0; i < index.values.size(); ++i) {
      auto bitmap = read_bitmap(f->bitmaps()->Get(static_cast<flatbuffers::uoffset_t>(i))->bytes());
      if (!bitmap) return fail(bitmap.error());
      index.bitmaps.push_back(std::move(*bitmap));
    }
    // If a field id occurs twice in the file, the later entry replaces the earlier one.
    out.insert_or_assign(f->field_id(), std::move(index));
  }
  return out;
}

Result<index::NumericFilterMap> load_numeric_filters(const std::string& seg_dir) {
  auto payload = read_archive_file(path_in(seg_dir, "numeric_filters.bin"));
  if (!payload) return fail(payload.error());
  auto root = verify_archive<fb::NumericFilters>(*payload, "numeric_filters.bin");
  if (!root) return fail(root.error());
  index::NumericFilterMap out;
  if ((*root)->fields() == nullptr) return out;
  for (const fb::NumericFilterField* f : *(*root)->fields()) {
    // One bitmap per distinct value (a million for a float field of a large catalogue): the
    // bitmaps are decoded in parallel chunks; the first failing item in file order decides.
    const std::size_t n = list_size(f->items());
    // Sized up front so that each task writes its own slots by index, without a lock and without
    // reallocation; this also keeps file order.
    std::vector<std::pair<std::int64_t, Roaring>> items(n);
    // One error slot per chunk, rounded up: 2500 items give 3 chunks, the last covering 2048 to
    // 2499. No items give 0 chunks, and no task runs.
    std::vector<std::optional<Error>> errors((n + kItemChunk - 1) / kItemChunk);
    tbb::parallel_for(std::size_t{0}, errors.size(), [&](std::size_t chunk) {
      const std::size_t end = std::min(n, (chunk + 1) * kItemChunk);
      for (std::size_t i = chunk * kItemChunk; i < end; ++i) {
        const fb::NumericItem* item = f->items()->Get(static_cast<flatbuffers::uoffset_t>(i));
        auto bitmap = read_bitmap(item->bitmap());
        if (!bitmap) {
          errors[chunk] = std::move(bitmap.error());
          // Ends this chunk only; the others run on. The slot thus holds the first failure within
          // its chunk.
          return;
        }
        items[i] = {item->key(), std::move(*bitmap)};
      }
    });
    // Scanning the slots in chunk order makes the reported error independent of how the tasks were
    // scheduled.
    for (auto& e : errors) {
      if (e) return fail(std::move(*e));
    }
    // Compares keys alone, because the stable sort must see duplicates as equal to leave them in
    // file order. Items already in order skip the sort.
    const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (!std::is_sorted(items.begin(), items.end(), by_key)) {
      std::stable_sort(items.begin(), items.end(), by_key);
    }
    index::NumericFilterIndex index;
    index.keys.reserve(items.size());
    index.bitmaps.reserve(items.size());
    for (auto& [key, bitmap] : items) {
      // Duplicates are adjacent after sorting. Keys 5, 3, 5 with bitmaps A, B, C become 3:B, 5:A,
      // 5:C and end as 3:B, 5:C, so the keys come out strictly ascending.
      if (!index.keys.empty() && index.keys.back() == key) {
        index.bitmaps.back() = std::move(bitmap);  // the later item wins
        continue;
      }
      index.keys.push_back(key);
      index.bitmaps.push_back(std::move(bitmap));
    }
    out.insert_or_assign(f->field_id(), std::move(index));
  }
  return out;
}

Result<index::BoolFilterMap> load_bool_filters(const std::string& seg_dir) {
  auto payload = read_archive_file(path_in(seg_dir, "bool_filters.bin"));
  if (!payload) return fail(payload.error());
  auto root = verify_archive<fb::BoolFilters>(*payload, "bool_filters.bin");
  if (!root) return fail(root.error());
  index::BoolFilterMap out;
  if ((*root)->fields() == nullptr) return out;
  for (const fb::BoolFilterField* f : *(*root)->fields()) {
    // Both bitmaps must decode before the field is stored; a failure in either one fails the whole
    // load.
    auto trues = read_bitmap(f->trues());
    if (!trues) return fail(trues.error());
    auto falses = read_bitmap(f->falses());
    if (!falses) return fail(falses.error());
    out.insert_or_assign(f->field_id(), index::BoolFilterIndex{std::move(*trues), std::move(*falses)});
  }
  return out;
}

}  // namespace halvex::persistence
