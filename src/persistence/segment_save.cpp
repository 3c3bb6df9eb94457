// The parallel save of one segment and the index directory size.
#include "persistence/segment_save.hpp"

#include <fmt/format.h>

#include <array>
#include <filesystem>

#include "common/log.hpp"
#include "persistence/archive.hpp"
#include "persistence/bitmap_files.hpp"
#include "persistence/component_jobs.hpp"
#include "persistence/docstore_files.hpp"
#include "persistence/filter_files.hpp"
#include "persistence/geo_files.hpp"
#include "persistence/inverted_files.hpp"
#include "persistence/sort_files.hpp"
#include "persistence/typo_prefix_files.hpp"
#include "persistence/vector_files.hpp"

namespace halvex::persistence {
namespace {

namespace fs = std::filesystem;

// Writes an IndexSegment to its directory through thirteen parallel writers and measures what an
// index directory occupies. save_segment creates the directory, runs the writers, and logs the
// result with a size from index_dir_size, which leaves the recursion to walk_size. Paths for
// saving and loading come from segment_dir_path, so both sides agree on the layout. Sizes are best
// effort: entries that cannot be examined add nothing, and no error reaches the caller.
std::uint64_t walk_size(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Per-entry errors get their own codes, so one unreadable entry is skipped without ending the
    // walk, which stops on ec.
    std::error_code type_ec;
    // The type is that of the entry itself. A symbolic link is therefore neither directory nor
    // regular file here, which keeps linked trees out of the total and link cycles from recursing
    // forever.
    const fs::file_status st = it->symlink_status(type_ec);
    if (type_ec) continue;
    if (fs::is_directory(st)) {
      total += walk_size(it->path());
    } else if (fs::is_regular_file(st)) {
      std::error_code size_ec;
      const std::uintmax_t n = it->file_size(size_ec);
      // On error file_size returns the largest uintmax_t value, which must not reach the total.
      if (!size_ec) total += n;
    }
  }
  return total;
}

}  // namespace

std::string segment_dir_path(const std::string& data_dir, const std::string& rel_dir) {
  return (fs::path(data_dir) / "indexes" / rel_dir).string();
}

// 1572864 bytes give 1.5, and anything below about 0.05 MiB shows as 0.0.
std::string format_disk_mb(std::uint64_t bytes) {
  return fmt::format("{:.1f}", static_cast<double>(bytes) / 1048576.0);
}

std::uint64_t index_dir_size(const std::string& data_dir, const std::string& rel_dir) {
  const fs::path dir = fs::path(data_dir) / "indexes" / rel_dir;
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(dir, ec);
  // A missing path, a plain file and a symbolic link to a directory all give 0.
  if (ec || !fs::is_directory(st)) return 0;
  return walk_size(dir);
}

Result<std::chrono::nanoseconds> save_segment(const std::string& data_dir,
                                              const std::string& rel_dir,
                                              const index::IndexSegment& segment) {
  const auto start = std::chrono::steady_clock::now();
  const std::string dir = segment_dir_path(data_dir, rel_dir);
  std::error_code ec;
  // An existing directory is not an error, so a segment can be saved again into the same place.
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::from_errno(ec.value(), "create " + dir + ": "));

  const index::IndexSegment& s = segment;
  // The writers only read the segment and each has its own target, so they can run side by side.
  // The lambdas refer to locals of this call, which works because the threads are joined before it
  // returns.
  const std::array<ComponentJob, 13> components{{
      {"docs", [&] { return save_docstore(s.docs, data_dir, rel_dir, dir); }},
      {"inverted", [&] { return write_inverted_index(dir, s.inverted); }},
      {"string_filters", [&] { return write_string_filters_file(s, dir); }},
      {"numeric_filters", [&] { return write_numeric_filters_file(s, dir); }},
      {"bool_filters", [&] { return write_bool_filters_file(s, dir); }},
      {"sort", [&] { return write_sort_indexes_file(s, dir); }},
      {"symspell", [&] { return write_symspell_file(s, dir); }},
      {"fst", [&] { return write_prefix_transducer_file(s.prefix_fst.bytes(), dir); }},
      {"prefix_map", [&] { return write_prefix_map_file(s, dir); }},
      {"geo", [&] { return write_geo_file(s, dir); }},
      {"vectors", [&] { return write_vectors_file(s, dir); }},
      {"bitmaps", [&] { return write_bitmaps_file(s, dir); }},
      {"all_docs", [&] { return write_all_docs_file(s.all_docs, dir); }},
  }};

  auto written = run_component_jobs(components, "segment component written",
                                    [](std::string_view name, const char* what) {
                                      return fmt::format("{} writer failed: {}", name, what);
                                    });
  if (!written) return fail(std::move(written.error()));
  // Taken before the log call, so walking the directory for disk_mb counts neither in total_ms nor
  // in the returned time.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  log::info(kIndexTarget, "Index saved to disk (multi-file, parallel)",
            {{"collection", rel_dir},
             {"docs", std::uint64_t{segment.doc_count()}},
             {"disk_mb", format_disk_mb(index_dir_size(data_dir, rel_dir))},
             {"total_ms", static_cast<std::uint64_t>(ms)}});
  return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
}

}  // namespace halvex::persistence
