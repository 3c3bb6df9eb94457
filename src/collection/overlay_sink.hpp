// OverlaySink: the sending end of a collection's overlay flush queue, as the collection sees
// it. The overlay store adapts its queue to this interface; tests record the operations.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "schema/schema_def.hpp"
#include "schema/typed_document.hpp"

namespace halvex::collection {

class OverlaySink {
 public:
  virtual ~OverlaySink() = default;
  // Each call offers one operation. Called under the collection's overlay write lock, so
  // operations arrive in the order their overlays were published. An implementation must not
  // lose an operation silently when its queue is full: it waits for room or grows.
  // `schema` is the schema the document was typed by.
  virtual void upsert(std::shared_ptr<const schema::TypedDocument> document,
                      std::shared_ptr<const schema::Schema> schema) = 0;
  virtual void remove(std::string id) = 0;
  virtual void purge(std::vector<std::string> ids) = 0;
  // While the store behind the queue cannot commit: its error message. Writers refuse new
  // writes meanwhile instead of acknowledging what may never reach disk.
  virtual std::optional<std::string> commit_failure() const { return std::nullopt; }
};

}  // namespace halvex::collection
