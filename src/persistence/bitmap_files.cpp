// Writers and loaders of "all_docs.bin" and "bitmaps.bin".
#include "persistence/bitmap_files.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "common/container_file.hpp"
#include "common/roaring_portable.hpp"
#include "persistence/archive.hpp"
#include "persistence/schema/bitmaps_generated.h"

namespace halvex::persistence {
namespace {

namespace fb = halvex::persistence::fb;
using flatbuffers::Offset;

// Saves and reads back a segment's two bitmap files, both found by name under the segment
// directory. The dense bitmaps come back in two steps: load_dense_bitmaps verifies the archive and
// copies its contents out, leaving sparse bitmaps serialized, and decode_dense_bitmaps then turns
// that copy into the in-memory form. An absent bitmaps.bin is a normal outcome, while one that
// fails verification is an error.
std::string path_in(const std::string& dir, const char* name) {
  return (std::filesystem::path(dir) / name).string();
}

}  // namespace

Status write_all_docs_file(const Roaring& all_docs, const std::string& seg_dir) {
  // write fills the buffer through a bare pointer with no length, so the size must be asked for
  // with the same portable flag (true); the two formats can differ in size.
  std::vector<std::uint8_t> bytes(all_docs.getSizeInBytes(true));
  all_docs.write(reinterpret_cast<char*>(bytes.data()), true);
  return common::write_container_file(path_in(seg_dir, "all_docs.bin"), bytes);
}

Status write_bitmaps_file(const index::IndexSegment& segment, const std::string& seg_dir) {
  const std::string path = path_in(seg_dir, "bitmaps.bin");
  if (!segment.dense_bitmaps) {
    std::error_code ec;
    std::filesystem::remove(path, ec);  // a stale file that cannot go stays; not an error
    return {};
  }
  const index::DenseBitmaps& d = *segment.dense_bitmaps;
  // An estimate of the encoded size: 1000 words and one dense term of 6 bytes give 8000 + 128 + 30
  // = 8158.
  std::size_t hint = 8 * d.words.size() + 128;
  for (const auto& [t, row] : d.dense_terms) hint += t.size() + 24;
  for (const auto& [t, b] : d.sparse_terms) hint += t.size() + b.getSizeInBytes(true) + 24;
  return write_archive_file(path, hint, [&](flatbuffers::FlatBufferBuilder& fbb) {
    auto words = add_scalars(fbb, d.words);
    std::vector<Offset<fb::DenseTerm>> dense;
    dense.reserve(d.dense_terms.size());
    for (const auto& [t, row] : d.dense_terms) {
      dense.push_back(fb::CreateDenseTerm(fbb, fbb.CreateString(t), row));
    }
    auto dense_off = fbb.CreateVector(dense);
    std::vector<Offset<fb::SparseTerm>> sparse;
    sparse.reserve(d.sparse_terms.size());
    for (const auto& [t, b] : d.sparse_terms) {
      // FlatBuffers needs a table's string and vector finished before the table is begun. The
      // string gets its own statement because C++ leaves the evaluation order of function
      // arguments open, and the file's layout would depend on it.
      auto term = fbb.CreateString(t);
      sparse.push_back(fb::CreateSparseTerm(fbb, term, add_bitmap(fbb, b)));
    }
    auto sparse_off = fbb.CreateVector(sparse);
    // A count of 4294967301 (2^32 + 5) is stored as 5.
    return fb::CreateDenseBitmapsRecord(fbb, words, static_cast<std::uint32_t>(d.value0),
                                        static_cast<std::uint32_t>(d.value1), dense_off,
                                        sparse_off, d.value2);
  });
}

Result<Roaring> load_all_docs_bitmap(const std::string& seg_dir) {
  return common::read_all_docs_bitmap(seg_dir);
}

Result<std::optional<StoredDenseBitmaps>> load_dense_bitmaps(const std::string& seg_dir) {
  const std::string path = path_in(seg_dir, "bitmaps.bin");
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present and goes on to the
  // read, rather than passing for a segment without bitmaps.
  const auto st = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(st)) return std::optional<StoredDenseBitmaps>();
  auto payload = read_archive_file(path);
  if (!payload) return fail(payload.error());
  auto root = verify_archive<fb::DenseBitmapsRecord>(*payload, "bitmaps.bin");
  if (!root) return fail(root.error());
  const fb::DenseBitmapsRecord* r = *root;
  StoredDenseBitmaps out;
  out.words = copy_scalars(r->dense_words());
  out.first_count = r->first_count();
  out.second_count = r->second_count();
  out.trailing = r->trailing();
  // A vector field missing from the record reads as null, which leaves the list empty.
  if (r->dense_terms() != nullptr) {
    for (const fb::DenseTerm* t : *r->dense_terms()) {
      auto term = checked_string(t->term(), "bitmaps dense term");
      if (!term) return fail(term.error());
      out.dense_terms.emplace_back(std::string(*term), t->row());
    }
  }
  if (r->sparse_terms() != nullptr) {
    for (const fb::SparseTerm* t : *r->sparse_terms()) {
      auto term = checked_string(t->term(), "bitmaps sparse term");
      if (!term) return fail(term.error());
      out.sparse_terms.emplace_back(std::string(*term), copy_scalars(t->bitmap()));
    }
  }
  return std::optional<StoredDenseBitmaps>(std::move(out));
}

Result<index::DenseBitmaps> decode_dense_bitmaps(StoredDenseBitmaps stored) {
  index::DenseBitmaps d;
  d.words = std::move(stored.words);
  d.value0 = stored.first_count;
  d.value1 = stored.second_count;
  d.value2 = stored.trailing;
  for (auto& [term, row] : stored.dense_terms) d.dense_terms.insert_or_assign(std::move(term), row);
  for (auto& [term, bytes] : stored.sparse_terms) {
    // One bad bitmap discards the whole result, including the terms already decoded.
    auto bitmap = common::read_roaring_portable(bytes);
    if (!bitmap) return fail(bitmap.error());
    d.sparse_terms.insert_or_assign(std::move(term), std::move(*bitmap));
  }
  return d;
}

}  // namespace halvex::persistence
