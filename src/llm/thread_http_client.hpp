// One HTTP client per thread for provider calls, keeping its connections open between calls.
#pragma once

#include "common/result.hpp"
#include "http_client/http_client.hpp"

namespace halvex::llm {

// The calling thread's client, created on first use and kept until the thread ends. Calls made
// on one thread reuse its open connections to a provider (no new connect or TLS handshake).
// One call at a time per thread, as HttpClient requires.
Result<http_client::HttpClient*> thread_http_client();

}  // namespace halvex::llm
