// OverlaySink: the sending end of a collection's overlay flush queue, as the collection sees
// it. The overlay store adapts its queue to this interface; tests record the operations.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "schema/schema_def.hpp"
#include "schema/typed_document.hpp"

namespace halvex::collection {

class OverlaySink {
 public:
  virtual ~OverlaySink() = default;
  // Offers the upserts, then the deletes, as one step: all are queued or none is. Called under
  // the collection's overlay write lock before the overlay that holds them is published, so
  // operations arrive in the order their overlays were published. False when the queue had
  // no room for them within its bounded wait: the writer then changes nothing and refuses the
  // write. A closed queue (a dropped or suspended collection) takes them without writing.
  // `schema` is the schema the documents were typed by.
  virtual bool write(std::vector<std::shared_ptr<const schema::TypedDocument>> upserts,
                     std::vector<std::string> deletes,
                     std::shared_ptr<const schema::Schema> schema) = 0;
  // Drops the ids from the store. Called under the overlay write lock, after the writes it
  // follows. A store's queue takes it whatever it holds (a purge is never refused for room);
  // false from another sink: the caller keeps the ids for a later purge.
  virtual bool purge(std::vector<std::string> ids) = 0;
  // Converts the stored documents to `schema`'s field layout (a schema change). False when the
  // queue had no room; a restart converts them then.
  virtual bool relayout(std::shared_ptr<const schema::Schema> /*schema*/) { return true; }
  // While the store behind the queue cannot commit: its error message. Writers refuse new
  // writes meanwhile instead of acknowledging what may never reach disk.
  virtual std::optional<std::string> commit_failure() const { return std::nullopt; }
  // Waits until every operation offered before the call is on disk. An index save calls it
  // before it writes a bundle: a saved fold must never be newer than the store, whose older
  // copy of a folded id a restart would otherwise replay over it.
  virtual Status wait_written(std::chrono::steady_clock::time_point /*deadline*/) { return {}; }
};

}  // namespace halvex::collection
