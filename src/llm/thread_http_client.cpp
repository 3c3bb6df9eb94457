// thread_http_client: a thread-local HttpClient.
#include "llm/thread_http_client.hpp"

#include <optional>
#include <utility>

namespace halvex::llm {

// Hands each thread its own lazily created client; a failed creation returns the error and stores
// nothing, so the next call tries again.
Result<http_client::HttpClient*> thread_http_client() {
  thread_local std::optional<http_client::HttpClient> client;
  if (!client) {
    auto created = http_client::HttpClient::create();
    if (!created) return std::unexpected(std::move(created.error()));
    client.emplace(std::move(*created));
  }
  return &*client;
}

}  // namespace halvex::llm
