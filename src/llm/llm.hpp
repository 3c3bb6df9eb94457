// The llm module's public header: remote embeddings for document writes and search queries.
#pragma once

#include "llm/embed_documents.hpp"
#include "llm/embedding_client.hpp"
#include "llm/embedding_job.hpp"
