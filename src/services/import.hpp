// The JSON-lines import: its memory admission, then every body line parsed and typed (in
// parallel for large bodies), field discovery, the scoped key's filter and the write mode
// decided line by line under the collection's write lock, embedding, and the write into the
// overlay (realtime) or the batch collection's rebuild, with the auto-compaction after. The
// results are kept compact (ImportResults) and rendered as the answer goes out; refusals of
// the whole import are errors whose kind is the answer's status.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collection/collection.hpp"
#include "common/result.hpp"
#include "llm/embedding_job.hpp"
#include "services/collections_state.hpp"
#include "services/documents.hpp"
#include "services/import_memory.hpp"

namespace halvex::auth {
struct ResolvedKey;
}

namespace halvex::services {

// Admits an import of `body_bytes` under `memory_limit_bytes` (0: no limit): ServiceUnavailable
// "Insufficient memory: …" when the resident set and twice the body pass the limit,
// InsufficientStorage when six times the body does not fit the memory available beside the
// imports in progress. The share it returns counts the import among those until it goes: keep
// it for as long as the import runs.
Result<ImportMemoryShare> admit_json_import(std::uint64_t memory_limit_bytes,
                                            std::uint64_t body_bytes);

// What the query asks of an import.
struct JsonImportOptions {
  ImportAction action = ImportAction::Upsert;
  std::string_view action_text = "upsert";  // as the query gave it, for the log
  bool return_id = false;
  bool return_doc = false;
  std::optional<std::uint64_t> embedding_batch_size;
  std::uint64_t memory_limit_bytes = 0;  // 0: no limit
};

// What became of one body line.
enum class ImportLine : std::uint8_t {
  Imported,
  InvalidJson,
  DoesNotType,       // the document does not fit the schema
  OutsideKeyFilter,  // replaces, or writes, a document outside the scoped key's filter
  AlreadyExists,     // create
  NotFound,          // update
};

// The result lines of an import, kept compact until they are written: a code per body line
// (blank lines have none), each distinct error text once, and what varies line by line (an id,
// a document shown) as bytes of its own, which come from the line's bytes. The lines are
// rendered in body order, piece by piece, as the answer goes out.
class ImportResults {
 public:
  // Where the rendering of the lines has got to.
  struct Cursor {
    std::size_t line = 0;
    std::size_t piece = 0;  // the next entry of the varying bytes
  };

  ImportResults() = default;
  ImportResults(bool return_id, bool return_doc) : return_id_(return_id), return_doc_(return_doc) {}

  void reserve(std::size_t lines);
  // Lines as the parse finds them: a typed line (decided later), or one that failed with
  // `message` (its error line made once per distinct message).
  void add_typed();
  void add_failed(ImportLine why, std::string_view message);
  // A typed line's decision; decided in line order.
  void imported(std::size_t line, std::string_view id, std::string shown);
  void refused(std::size_t line, ImportLine why, std::string_view id = {});

  std::size_t size() const { return codes_.size(); }
  bool done(const Cursor& at) const { return at.line >= codes_.size(); }
  // Appends the lines from `at` on (joined by '\n', none after the last) until `out` holds at
  // least `bytes` or the lines end; `at` moves past them.
  void render(Cursor& at, std::string& out, std::size_t bytes) const;
  // Every line at once (tests, small answers).
  std::string text() const;
  std::vector<ImportLine> kinds() const;
  // What the results hold in memory.
  std::uint64_t held_bytes() const;

 private:
  // Codes below kFirstText name a kind; from kFirstText on, texts_[code - kFirstText].
  static constexpr std::uint32_t kImported = 0;
  static constexpr std::uint32_t kAlreadyExists = 1;
  static constexpr std::uint32_t kNotFound = 2;
  static constexpr std::uint32_t kOutsideFilter = 3;
  static constexpr std::uint32_t kFirstText = 4;

  void add_piece(std::string_view bytes);

  bool return_id_ = false;
  bool return_doc_ = false;
  std::vector<std::uint32_t> codes_;
  std::vector<std::string> texts_;  // error lines, each once
  std::vector<ImportLine> text_kinds_;
  absl::flat_hash_map<std::string, std::uint32_t> text_codes_;  // message: code
  // The ids (of lines imported with return_id, or refused by id) and the documents shown (with
  // return_doc: the whole line), in line order.
  std::string pieces_;
  std::vector<std::size_t> piece_ends_;
};

struct JsonImportOutcome {
  ImportResults results;
  std::size_t imported = 0;
  std::size_t failed = 0;
};

// Imports the JSON lines of `body` (blank lines skipped) into `c` as `key` may write them
// (jobs of embedding handed to `spawn`). `name` is the collection as the caller named it (for
// messages). The body is released once the lines are staged, before the write.
Result<JsonImportOutcome> import_json_lines(const std::shared_ptr<CollectionsState>& state,
                                            const auth::ResolvedKey* key,
                                            const llm::JobSpawner& spawn,
                                            std::shared_ptr<collection::Collection> c,
                                            std::string_view name, const JsonImportOptions& options,
                                            std::string body);

}  // namespace halvex::services
