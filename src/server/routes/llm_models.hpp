// The /nl_search_models and /conversations/models endpoints.
#pragma once

#include <memory>

#include "server/router.hpp"
#include "server/service_state.hpp"
#include "services/collections_state.hpp"

namespace halvex::server {

// Replaces the placeholders of both model route families. Needs `state->llm`.
void install_llm_model_routes(Router& router, std::shared_ptr<CollectionsState> state);

}  // namespace halvex::server
