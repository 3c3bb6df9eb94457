// The provider pool: threads for calls to outside services (language models, embeddings)
// that wait on the network, kept apart from the I/O workers and the persistence jobs.
#pragma once

#include <cstddef>
#include <functional>

#include "common/bounded_pool.hpp"
#include "server/http_types.hpp"

namespace halvex::server {

// At most this many provider calls wait at once; later jobs queue. Threads are made as calls
// need them and end after 10 s without work.
inline constexpr std::size_t kProviderThreads = 64;

// Queues `job` on the pool; dropped unrun when `cancelled` is set by the time it would start.
// A job that throws ends the process (a fatal fault). Test seam: while the file that
// HALVEX_TEST_HOLD_PROVIDER_FILE names exists, a job waits on its thread before it runs.
void run_on_provider_pool(std::function<void()> job, common::CancelFlag cancelled = nullptr);

// Runs `handler` on `request` on the pool and returns the response that says the answer
// comes later; a handler that throws answers 500. The request is the job's own: the
// connection may time out and move on meanwhile. Skipped, with no answer, when the request's
// client has gone before it starts. The request's share of the queued-body budget is given
// back when the handler has answered.
Response answer_on_provider_pool(Request request, std::function<Response(Request&)> handler);

// True on a thread of the pool: a provider call made here needs no further hand-over.
bool on_provider_pool();

// Runs `job` here on a thread of the pool, else queues it there: the spawner of provider jobs
// that their caller awaits (llm::JobSpawner). Writes that embed are moved onto the pool by
// their route (server/write_dispatch), so their calls are made in place.
void spawn_provider_job(std::function<void()> job);

}  // namespace halvex::server
