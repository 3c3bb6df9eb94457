// One ingest connection's session and the handling of each client message: a session
// collects decoded documents from StartIngest to Commit (answered once they are built and
// saved) or Abort; UpsertBatch writes into a realtime collection's overlay in the collection's
// write queue, like every other writer of it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "ingest/messages.hpp"
#include "schema/typed_document.hpp"
#include "services/collections_state.hpp"
#include "services/persist_jobs.hpp"

namespace halvex::collection {
class Collection;
}

namespace halvex::ingest {

inline constexpr std::uint64_t kMaxSessionDocuments = 50'000'000;
inline constexpr std::size_t kBackpressureAbove = services::kOverlayLimit;
using services::kAutoCompactAbove;
inline constexpr std::uint32_t kRetryAfterMs = 1000;

struct IngestSession {
  bool active = false;
  std::shared_ptr<collection::Collection> collection;
  std::vector<schema::TypedDocument> documents;
  std::uint64_t batch_sequence = 0;
  std::uint64_t documents_received = 0;
};

// What a commit hands to its build.
struct CommitBuild {
  std::vector<schema::TypedDocument> documents;
  std::shared_ptr<collection::Collection> collection;
};

// The services a session uses. Defaults are the process's own; tests replace them.
struct IngestContext {
  std::shared_ptr<services::CollectionsState> state;  // registry, metrics, data dir, jobs
  std::uint64_t memory_limit_bytes = 0;               // 0: no limit
  std::function<std::uint64_t()> resident_memory;     // bytes, 0 when unknown
  std::function<std::optional<std::string>(std::uint64_t payload, std::uint64_t factor)>
      check_import_memory;
  // Builds a commit, installs and saves it, and returns once it is done: ok when the
  // documents are the collection's index and on disk, else what failed (nothing applied).
  std::function<Status(CommitBuild)> commit_build;
  // Runs `write` in the collection's write queue and under its write lock, and returns once it
  // has run: false when it was refused unrun (shutdown has begun). By default the job goes to
  // the state's write pool (owner "ingest") while this connection's own thread waits, holding
  // no pool thread. Null: under the write lock on the calling thread.
  std::function<bool(const std::string& collection, std::function<void()> write)> take_turn;
  // Asks for the compaction after an upsert batch, detached (by default a background job, at
  // most one per collection pending or running: services::queue_auto_compaction).
  std::function<void(std::shared_ptr<collection::Collection>)> spawn_auto_compaction;
  // Called on the connection's thread once the documents a session held are freed (Abort,
  // Commit, the connection's end): hands that thread's free memory back to the system.
  std::function<void()> release_session_memory;
};

// The defaults for `state`: resident memory, memory admission, the commit build and the upsert
// batches in the collection's write queue (waited for), the compaction on the blocking pool, and
// the release of the calling thread's arena followed by a trim once the server is quiet.
IngestContext default_ingest_context(std::shared_ptr<services::CollectionsState> state,
                                     std::uint64_t memory_limit_bytes);

// Decodes one frame's payload and carries it out: exactly one answer. A payload that does
// not decode is answered Error 6 (and counted against the session's collection).
ServerMessage handle_payload(IngestSession& session, ByteSpan payload, IngestContext& context);

// The connection is over: frees the session's documents and, when it held any, hands the
// memory back.
void end_session(IngestSession& session, IngestContext& context);

// Carries out one decoded message.
ServerMessage handle_message(IngestSession& session, ClientMessage message, IngestContext& context);

// The build of a commit, on a blocking thread, under the collection's write lock so that no
// schema change, suspend or other write runs beside it: build, install, save, then count and
// log. A collection no longer registered (dropped, suspended or replaced since StartIngest)
// fails with ErrorKind::NotFound; a failed save puts the previous index back and fails.
Status run_commit_build(services::CollectionsState& state, CommitBuild build);

// The compaction after an upsert batch, on a blocking thread: fold, count, log, save (the
// folded ids leave the overlay store after the save).
void run_auto_compaction(services::CollectionsState& state,
                         const std::shared_ptr<collection::Collection>& collection);

}  // namespace halvex::ingest
