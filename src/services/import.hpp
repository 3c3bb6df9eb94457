// The JSON-lines import: its memory admission, then every body line parsed and typed (in
// parallel for large bodies), field discovery, the scoped key's filter and the write mode
// decided line by line under the collection's write lock, embedding, and the write into the
// overlay (realtime) or the batch collection's rebuild, with the auto-compaction after. The
// result lines are written as the lines are staged; refusals of the whole import are errors
// whose kind is the answer's status.
#pragma once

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

struct JsonImportOutcome {
  // One JSON result line per body line, in body order, joined by '\n'.
  std::string results;
  std::vector<ImportLine> lines;  // per body line (blank lines have none)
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
