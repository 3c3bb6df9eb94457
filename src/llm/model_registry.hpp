// ModelRegistry: language models by id behind one reader-writer lock, with changes that are
// published only once they are persisted.
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/record_reader.hpp"
#include "common/result.hpp"
#include "llm/models.hpp"

namespace halvex::llm {

// Every member may be called from any thread. Readers hold the read lock only while they
// copy. A change runs under the write mutex (one change at a time): it hands the sorted list
// the registry will hold to `persist`, and publishes the change only when that succeeds.
template <class Model>
class ModelRegistry {
 public:
  using Persist = common::FunctionRef<Status(const std::vector<Model>& next)>;

  std::optional<Model> get(std::string_view id) const;
  // Copies of every model, sorted by id in byte order (copied under the lock, sorted after).
  std::vector<Model> list() const;
  // Start-up: stores the model under its id, replacing one stored there.
  void insert(Model model);
  // Stores `model` under its id, replacing one stored there, once `persist` succeeded.
  Status upsert(Model model, Persist persist);
  // Removes the model `id` once `persist` succeeded; none when there is no such model.
  Result<std::optional<Model>> remove(std::string_view id, Persist persist);
  std::size_t size() const;

 private:
  std::vector<Model> sorted_copy() const;  // caller holds a lock

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Model> models_;
  std::mutex write_mutex_;
};

using NlSearchModelRegistry = ModelRegistry<NlSearchModel>;
using ConversationModelRegistry = ModelRegistry<ConversationModel>;

extern template class ModelRegistry<NlSearchModel>;
extern template class ModelRegistry<ConversationModel>;

}  // namespace halvex::llm
