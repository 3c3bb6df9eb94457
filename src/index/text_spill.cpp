// Writing, syncing and mapping text backing files.
#include "index/text_spill.hpp"

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include <filesystem>
#include <limits>
#include <string_view>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/log.hpp"

namespace halvex::index {

namespace {

// Writes each distinct text of one field once to a file, maps that file and returns a column whose
// documents refer to it through (offset, length) entries. The segment key is checked before
// anything is created on disk, and the file is mapped only after its commit succeeded. Each failed
// step is logged before nullopt is returned.
constexpr std::string_view kTarget = "halvex::index::docstore";
constexpr double kMiB = 1048576.0;

void log_failure(std::string_view step, std::uint16_t field_id, const std::string& path,
                 std::string_view detail) {
  log::error(kTarget, step,
             {{"field_id", field_id},
              {"path", path},
              {"error", detail},
              {"fallback", "column kept in memory"}});
}

// Segment keys are relative paths ("books/segments/gen_1/seg_00000000"); a key that could
// leave text_dir (absolute, empty or dot components, backslashes, NUL) is refused.
bool safe_key(std::string_view key) {
  if (key.empty() || key.front() == '/') return false;
  std::size_t start = 0;
  // The <= gives a key ending in a slash one more pass: for "a/" the second pass starts at 2, the
  // key's size, finds an empty part and refuses the key.
  while (start <= key.size()) {
    std::size_t end = key.find('/', start);
    if (end == std::string_view::npos) end = key.size();
    const std::string_view part = key.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  for (char c : key) {
    if (c == '\\' || c == '\0') return false;
  }
  return true;
}

}  // namespace

std::string text_backing_file_name(std::string_view segment_key, std::uint16_t field_id) {
  return fmt::format("{}_text_{}.dat", segment_key, field_id);
}

std::optional<DocColumn::Text> spill_text_column(TextSpillInput in) {
  log::info(kTarget, "Text field exceeds threshold, using disk-backed mmap",
            {{"field_id", in.field_id},
             {"non_null_count", in.non_null_count},
             {"estimated_mb", static_cast<double>(in.text_bytes) / kMiB},
             {"threshold_mb", in.threshold / 1048576}});

  const std::filesystem::path dir(in.text_dir);
  const std::string path = (dir / text_backing_file_name(in.segment_key, in.field_id)).string();
  if (!safe_key(in.segment_key)) {
    log_failure("create text backing file", in.field_id, path, "invalid segment key");
    return std::nullopt;
  }
  std::error_code ec;
  // A failure shows up when creating the file.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);

  common::AtomicWriteOptions options;
  options.secret = true;  // 0600: documents may hold private data
  options.buffer_size = 8192;
  auto writer = common::AtomicFileWriter::open(path, options);
  if (!writer) {
    log_failure("create text backing file", in.field_id, path, writer.error().message);
    return std::nullopt;
  }

  DocColumn::Text column;
  // Index 0 is also that of the first text, so a document without a string is told apart only by
  // the presence bitmap.
  column.entry_indexes.assign(in.doc_count, 0);
  // The keys are views into the documents' own strings, which must stay in place while the loop
  // runs.
  absl::flat_hash_map<std::string_view, std::uint32_t> seen;
  std::uint64_t total = 0;
  for (const schema::TypedDocument& doc : in.docs) {
    // entry_indexes has doc_count slots, so a larger number would write past its end; skipping
    // here also keeps its text out of the file.
    if (doc.doc_number >= in.doc_count) continue;
    const schema::FieldValue* value = doc.value_of(in.field_id);
    const std::string* text = value ? std::get_if<std::string>(&value->v) : nullptr;
    if (text == nullptr) continue;
    // A new text gets the index its entry is about to take. Texts "ab", "c", "ab" give the entries
    // (0, 2) and (2, 1), the document indexes 0, 1, 0 and a total of 3 bytes.
    auto [it, inserted] =
        seen.try_emplace(*text, static_cast<std::uint32_t>(column.entries.size()));
    if (inserted) {
      // Lengths and entry indexes are stored in 32 bits, and the casts would silently cut larger
      // ones; offsets are 64-bit, so the whole file may be larger.
      if (text->size() > std::numeric_limits<std::uint32_t>::max() ||
          column.entries.size() >= std::numeric_limits<std::uint32_t>::max()) {
        log_failure("write text backing file", in.field_id, path, "text too large");
        return std::nullopt;  // dropping the writer removes the temporary file
      }
      if (auto st = writer->write(*text); !st) {
        log_failure("write text backing file", in.field_id, path, st.error().message);
        return std::nullopt;
      }
      column.entries.push_back({total, static_cast<std::uint32_t>(text->size())});
      total += text->size();
    }
    column.entry_indexes[doc.doc_number] = it->second;
  }

  if (auto st = writer->commit(); !st) {
    // The step named in the log is chosen by how the error message begins, so rewording that
    // message changes the event but not the result.
    const bool rename = st.error().message.starts_with("rename");
    log_failure(rename ? "rename text backing file" : "flush text backing file", in.field_id, path,
                st.error().message);
    // A failed directory sync leaves the file renamed but possibly not durable: refuse it.
    return std::nullopt;
  }

  auto mapped = TextMapped::open(path);
  if (!mapped) {
    const bool open = mapped.error().message.starts_with("open");
    log_failure(open ? "open text backing file for mmap" : "mmap text backing file", in.field_id,
                path, mapped.error().message);
    return std::nullopt;
  }
  // The entries were computed from the bytes counted while writing; in a shorter file some would
  // point past the end of the mapping.
  if ((*mapped)->size() != total) {
    log_failure("mmap text backing file", in.field_id, path, "file size differs from written");
    return std::nullopt;
  }

  log::info(kTarget, "Text column backed by mmap (disk-backed)",
            {{"field_id", in.field_id},
             {"dict_entries", column.entries.size()},
             {"file_bytes", total},
             {"file_mb", static_cast<double>(total) / kMiB},
             {"path", path}});

  column.presence = std::move(in.presence);
  column.path = path;
  // The entries hold offsets and no text, so the column has to carry the mapping they refer to.
  column.backing = std::move(*mapped);
  return column;
}

}  // namespace halvex::index
