// The llm module's public header: remote embeddings, chat completions, the model registries
// and the conversation store.
#pragma once

#include "llm/chat_client.hpp"
#include "llm/conversation_store.hpp"
#include "llm/embed_documents.hpp"
#include "llm/embedding_client.hpp"
#include "llm/embedding_job.hpp"
#include "llm/llm_state.hpp"
#include "llm/model_files.hpp"
#include "llm/models.hpp"
#include "llm/random_id.hpp"
