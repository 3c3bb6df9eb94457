// StoreOverlaySink: the OverlaySink of a collection that keeps an OverlayStore: every
// operation goes to the store's flush queue.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "collection/overlay_sink.hpp"
#include "common/result.hpp"
#include "persistence/overlay_store_flush.hpp"

namespace halvex::collection {

class StoreOverlaySink final : public OverlaySink {
 public:
  explicit StoreOverlaySink(persistence::OverlayFlush flush) : flush_(std::move(flush)) {}
  // Closes the queue: the flush task writes what it holds and ends.
  ~StoreOverlaySink() override;

  bool write(std::vector<std::shared_ptr<const schema::TypedDocument>> upserts,
             std::vector<std::string> deletes,
             std::shared_ptr<const schema::Schema> schema) override;
  bool purge(std::vector<std::string> ids) override;
  bool relayout(std::shared_ptr<const schema::Schema> schema) override;
  std::optional<std::string> commit_failure() const override {
    return flush_.sender.commit_failure();
  }
  Status wait_written(std::chrono::steady_clock::time_point deadline) override {
    return flush_.sender.wait_written(deadline);
  }

  const persistence::OverlayFlush& flush() const { return flush_; }

 private:
  persistence::OverlayFlush flush_;
};

// Opens the collection's overlay store and starts its flush task.
Result<std::shared_ptr<OverlaySink>> open_store_overlay_sink(const std::filesystem::path& data_dir,
                                                             std::string_view collection,
                                                             std::uint64_t interval_ms);

}  // namespace halvex::collection
