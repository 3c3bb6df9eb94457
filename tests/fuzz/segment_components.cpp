// Fuzz harness: the loaders of a segment directory's component files.
//
// Byte 0 picks the loader. For a loader of one file the rest is that file's payload, written
// inside a container. For the document store and the inverted index the rest is a list of
// files, each [u8 file index][u16 little-endian length][bytes]; container files are wrapped,
// raw files written as given. Files a loader reads but the input does not give are absent.
#include <tbb/global_control.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <roaring/roaring.hh>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "common/container_file.hpp"
#include "fuzz_support.hpp"
#include "index/doc_store.hpp"
#include "persistence/bitmap_files.hpp"
#include "persistence/docstore_files.hpp"
#include "persistence/filter_files.hpp"
#include "persistence/geo_files.hpp"
#include "persistence/inverted_files.hpp"
#include "persistence/sort_files.hpp"
#include "persistence/typo_prefix_files.hpp"
#include "persistence/vector_files.hpp"

namespace {

using namespace halvex;
namespace fs = std::filesystem;

struct FileSpec {
  const char* name;
  bool container;
};

constexpr FileSpec kDocstoreFiles[] = {
    {"columnstore/meta.bin", true},   {"columnstore/ids.bin", true},
    {"columnstore/col_0.bin", true},  {"columnstore/col_1.bin", true},
    {"columnstore/col_2.bin", true},  {"columnstore/col_3.bin", true},
    {"columnstore/col_4.bin", true},  {"columnstore/col_5.bin", true},
    {"columnstore/col_6.bin", true},  {"columnstore/col_7.bin", true},
    {"columnstore/col_8.bin", true},  {"columnstore/col_9.bin", true},
    {"columnstore/col_10.bin", true}, {"columnstore/col_11.bin", true},
    {"columnstore/col_12.bin", true}, {"columnstore/col_13.bin", true},
    {"columnstore/col_14.bin", true}, {"columnstore/col_15.bin", true}};
constexpr FileSpec kInvertedFiles[] = {
    {"inverted/manifest.bin", true},         {"inverted/field_0_bitmaps.bin", false},
    {"inverted/field_0_freqs.bin", false},   {"inverted/field_0_keys.bin", true},
    {"inverted/field_1_bitmaps.bin", false}, {"inverted/field_1_freqs.bin", false},
    {"inverted/field_1_keys.bin", true}};

void write_file(const fs::path& path, std::span<const std::uint8_t> bytes, bool container) {
  if (!container) return fuzz::write_bytes(path, bytes);
  auto encoded = common::encode_container(bytes);
  FUZZ_CHECK(encoded.has_value());
  fuzz::write_bytes(path, *encoded);
}

// Writes the framed files of `input` into `dir` (which starts empty).
void write_files(const fs::path& dir, std::span<const FileSpec> specs,
                 std::span<const std::uint8_t> input) {
  std::size_t at = 0;
  while (input.size() - at >= 3) {
    const FileSpec& spec = specs[input[at] % specs.size()];
    const std::size_t len =
        std::min<std::size_t>(input[at + 1] | (input[at + 2] << 8), input.size() - at - 3);
    write_file(dir / spec.name, input.subspan(at + 3, len), spec.container);
    at += 3 + len;
  }
}

// A loader that failed says so with a message (printed with HALVEX_FUZZ_VERBOSE set).
template <class R>
void check_outcome(const R& r) {
  static const bool verbose = std::getenv("HALVEX_FUZZ_VERBOSE") != nullptr;
  if (!r) FUZZ_CHECK(!r.error().message.empty());
  if (verbose) std::fprintf(stderr, "%s\n", r ? "loaded" : r.error().message.c_str());
}

}  // namespace

// One thread: the loaders' parallel loops run inline, which keeps runs fast and repeatable.
static tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const fs::path dir = fuzz::scratch_dir() / "segment";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  FUZZ_CHECK(!ec);
  const std::string seg = dir.string();
  const std::span<const std::uint8_t> payload(data + 1, size - 1);

  switch (data[0] % 13) {
    case 0:
      write_file(dir / "all_docs.bin", payload, true);
      check_outcome(persistence::load_all_docs_bitmap(seg));
      break;
    case 1: {
      write_file(dir / "bitmaps.bin", payload, true);
      auto stored = persistence::load_dense_bitmaps(seg);
      check_outcome(stored);
      if (stored && *stored) (void)persistence::decode_dense_bitmaps(std::move(**stored));
      break;
    }
    case 2:
      write_file(dir / "string_filters.bin", payload, true);
      check_outcome(persistence::load_string_filters(seg));
      break;
    case 3:
      write_file(dir / "numeric_filters.bin", payload, true);
      check_outcome(persistence::load_numeric_filters(seg));
      break;
    case 4:
      write_file(dir / "bool_filters.bin", payload, true);
      check_outcome(persistence::load_bool_filters(seg));
      break;
    case 5:
      write_file(dir / "geo.bin", payload, true);
      check_outcome(persistence::load_geo(seg));
      break;
    case 6:
      write_file(dir / "sort_indexes.bin", payload, true);
      check_outcome(persistence::load_sort_indexes(seg));
      break;
    case 7:
      write_file(dir / "symspell.bin", payload, true);
      check_outcome(persistence::load_symspell(seg));
      break;
    case 8:
      write_file(dir / "prefix_map.bin", payload, true);
      check_outcome(persistence::load_prefix_map(seg));
      break;
    case 9:
      write_file(dir / "vectors.bin", payload, true);
      check_outcome(persistence::load_vectors(seg));
      break;
    case 10: {
      write_files(dir, kDocstoreFiles, payload);
      auto store = persistence::load_docstore(seg);
      check_outcome(store);
      if (store) {
        // Every document of a loaded store reads back within its columns.
        const std::uint32_t n = std::min<std::uint32_t>(store->doc_count, 64);
        for (std::uint32_t d = 0; d < n; ++d) (void)store->get_document(d);
      }
      break;
    }
    case 11:
      write_files(dir, kInvertedFiles, payload);
      check_outcome(persistence::load_inverted_index(seg));
      break;
    default:
      write_file(dir / "prefix_fst.bin", payload, true);
      check_outcome(persistence::load_prefix_transducer(seg));
      break;
  }
  return 0;
}
