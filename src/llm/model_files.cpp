// The two model files.
#include "llm/model_files.hpp"

#include <vector>

#include "common/json_write.hpp"

namespace halvex::llm {
namespace {

// Turns lists of language models into JSON text and back, through one writing and one loading
// template that the typed functions at the end use for the two model kinds. Saving keeps the order
// of the list it is given and writes keys in full, since a masked key could not be recovered at
// the next start. Loading has two steps: parsed elements collect in a local vector, and only the
// second callback touches the registry.
template <class Model, class Write>
std::string file_text(std::span<const Model> models, Write write) {
  common::JsonWriter w(common::JsonStyle::Pretty, 256 * (models.size() + 1));
  w.begin_array();
  for (const Model& m : models) write(w, m, KeyForm::Full);
  w.end_array();
  return w.take();
}

// Model appears in no parameter type, so callers must name it; Registry and Read are deduced. Both
// callbacks capture `staged` by reference, so they must run before this function returns.
template <class Model, class Registry, class Read>
Result<persistence::RegistryLoad> load(const std::filesystem::path& data_dir,
                                       const persistence::RegistryFileInfo& info,
                                       Registry& registry, Read read) {
  std::vector<Model> staged;
  return persistence::load_registry_file(
      data_dir, info,
      [&](common::JsonCursor& c) -> Status {
        Model m;
        // An element that fails to read ends here with its error and is not staged.
        if (auto st = read(c, m); !st) return st;
        staged.push_back(std::move(m));
        return {};
      },
      [&] {
        // Inserts in file order, so of two elements with the same id the later one replaces the
        // earlier.
        for (Model& m : staged) registry.insert(std::move(m));
      });
}

}  // namespace

std::string nl_search_models_file_text(std::span<const NlSearchModel> models) {
  return file_text(models, write_nl_search_model);
}

std::string conversation_models_file_text(std::span<const ConversationModel> models) {
  return file_text(models, write_conversation_model);
}

Status save_nl_search_models(const std::filesystem::path& data_dir,
                             std::span<const NlSearchModel> models) {
  return persistence::save_registry_file(data_dir, persistence::kNlSearchModelsFile,
                                         nl_search_models_file_text(models));
}

Status save_conversation_models(const std::filesystem::path& data_dir,
                                std::span<const ConversationModel> models) {
  return persistence::save_registry_file(data_dir, persistence::kConversationModelsFile,
                                         conversation_models_file_text(models));
}

Result<persistence::RegistryLoad> load_nl_search_models(const std::filesystem::path& data_dir,
                                                        NlSearchModelRegistry& registry) {
  return load<NlSearchModel>(data_dir, persistence::kNlSearchModelsFile, registry,
                             read_nl_search_model);
}

Result<persistence::RegistryLoad> load_conversation_models(const std::filesystem::path& data_dir,
                                                           ConversationModelRegistry& registry) {
  return load<ConversationModel>(data_dir, persistence::kConversationModelsFile, registry,
                                 read_conversation_model);
}

}  // namespace halvex::llm
