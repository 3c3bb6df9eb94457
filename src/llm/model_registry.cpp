// ModelRegistry for the two model kinds.
#include "llm/model_registry.hpp"

#include <algorithm>

namespace halvex::llm {

// Keeps models in a hash map and hands out copies, so callers never hold references into it. Two
// mutexes divide the work: mutex_ guards the map, while write_mutex_ keeps upsert and remove from
// overlapping through their whole copy, persist and publish sequence. As mutex_ is free while
// persist runs, readers go on seeing the old state until the change is published.
template <class Model>
std::optional<Model> ModelRegistry<Model>::get(std::string_view id) const {
  std::shared_lock lock(mutex_);
  auto it = models_.find(std::string(id));
  if (it == models_.end()) return std::nullopt;
  return it->second;
}

// Copies in the map's own iteration order; list() does the sorting. It takes no lock itself,
// because list() already holds mutex_ and a thread must not lock it twice.
template <class Model>
std::vector<Model> ModelRegistry<Model>::sorted_copy() const {
  std::vector<Model> out;
  out.reserve(models_.size());
  for (const auto& [id, m] : models_) out.push_back(m);
  return out;
}

template <class Model>
std::vector<Model> ModelRegistry<Model>::list() const {
  std::vector<Model> out;
  {
    std::shared_lock lock(mutex_);
    out = sorted_copy();
  }
  std::sort(out.begin(), out.end(), [](const Model& a, const Model& b) { return a.id < b.id; });
  return out;
}

template <class Model>
void ModelRegistry<Model>::insert(Model model) {
  std::unique_lock lock(mutex_);
  // The id is copied out first because the next call moves the model that holds it.
  std::string id = model.id;
  models_.insert_or_assign(std::move(id), std::move(model));
}

template <class Model>
Status ModelRegistry<Model>::upsert(Model model, Persist persist) {
  std::lock_guard write(write_mutex_);
  std::vector<Model> next = list();
  // With ids a and c held, upserting b finds c and inserts before it, while upserting c finds c
  // itself and replaces it in place.
  auto at = std::lower_bound(next.begin(), next.end(), model.id,
                             [](const Model& m, const std::string& id) { return m.id < id; });
  if (at != next.end() && at->id == model.id) {
    *at = model;
  } else {
    next.insert(at, model);
  }
  // A failed persist returns before the map is touched, so memory keeps the old model.
  if (auto st = persist(next); !st) return st;
  insert(std::move(model));
  return {};
}

template <class Model>
Result<std::optional<Model>> ModelRegistry<Model>::remove(std::string_view id, Persist persist) {
  std::lock_guard write(write_mutex_);
  std::optional<Model> held = get(id);
  // An unknown id succeeds with an empty optional, and persist is not called.
  if (!held) return std::optional<Model>();
  std::vector<Model> next = list();
  std::erase_if(next, [&](const Model& m) { return m.id == id; });
  if (auto st = persist(next); !st) return std::unexpected(std::move(st.error()));
  std::unique_lock lock(mutex_);
  models_.erase(std::string(id));
  return held;
}

template <class Model>
std::size_t ModelRegistry<Model>::size() const {
  std::shared_lock lock(mutex_);
  return models_.size();
}

// The member definitions live in this file and the header declares these instantiations extern, so
// a further model type needs its own line here.
template class ModelRegistry<NlSearchModel>;
template class ModelRegistry<ConversationModel>;

}  // namespace halvex::llm
