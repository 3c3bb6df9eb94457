// nl_search_models.json and conversation_models.json: one pretty-printed JSON array of the
// models in the single-object form, sorted by id, with their keys in full; written
// atomically and 0600 (registry_file.hpp).
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "common/result.hpp"
#include "llm/model_registry.hpp"
#include "persistence/registry_file.hpp"

namespace halvex::llm {

std::string nl_search_models_file_text(std::span<const NlSearchModel> models);
std::string conversation_models_file_text(std::span<const ConversationModel> models);

// Rewrite the file; a failure logs "Failed to persist ... models: {}" and is returned with
// that text as its message.
Status save_nl_search_models(const std::filesystem::path& data_dir,
                             std::span<const NlSearchModel> models);
Status save_conversation_models(const std::filesystem::path& data_dir,
                                std::span<const ConversationModel> models);

// Start-up: fill the registry from its file (a later model of an id wins). A file that does
// not parse is moved aside and nothing is loaded; an environment error is returned.
Result<persistence::RegistryLoad> load_nl_search_models(const std::filesystem::path& data_dir,
                                                        NlSearchModelRegistry& registry);
Result<persistence::RegistryLoad> load_conversation_models(const std::filesystem::path& data_dir,
                                                           ConversationModelRegistry& registry);

}  // namespace halvex::llm
