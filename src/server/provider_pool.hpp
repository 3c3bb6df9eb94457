// The provider pool: threads for calls to outside services (language models, embeddings)
// that wait on the network, kept apart from the I/O workers and the persistence jobs.
#pragma once

#include <cstddef>
#include <functional>

namespace halvex::server {

// At most this many provider calls wait at once; later jobs queue.
inline constexpr std::size_t kProviderThreads = 64;

// Queues `job` on the pool. A job that throws ends the process (a fatal fault).
void run_on_provider_pool(std::function<void()> job);

// True on a thread of the pool: a provider call made here needs no further hand-over.
bool on_provider_pool();

}  // namespace halvex::server
