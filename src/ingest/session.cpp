// The ingest session: message handling, commit builds and compactions after upserts.
#include "ingest/session.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <future>
#include <mutex>
#include <optional>

#include "builder/build_segment.hpp"
#include "builder/build_timing.hpp"
#include "collection/collection.hpp"
#include "collection/collection_registry.hpp"
#include "common/allocator.hpp"
#include "common/log.hpp"
#include "index/memory_sampler.hpp"
#include "observability/metrics.hpp"
#include "persistence/binary_document.hpp"
#include "services/auto_compaction.hpp"
#include "services/build_apply.hpp"
#include "services/import_memory.hpp"
#include "services/persist_jobs.hpp"

namespace halvex::ingest {

namespace {

constexpr std::string_view kSessionTarget = "halvex::ingest::session";
constexpr std::uint64_t kMiB = 1u << 20;
// Lookups of an UpsertBatch's collection when the one found was retired meanwhile.
constexpr int kRetiredAttempts = 3;

ServerMessage error(IngestErrorCode code, std::string text) {
  return ServerMessage{ErrorMessage{code, std::move(text)}};
}
ServerMessage ack(std::uint64_t sequence, std::uint64_t count) {
  return ServerMessage{Ack{sequence, count}};
}

std::string not_found(std::string_view name) {
  return fmt::format("Collection `{}` not found.", name);
}

std::optional<ServerMessage> memory_limit_exceeded(IngestContext& ctx) {
  if (ctx.memory_limit_bytes == 0) return std::nullopt;
  const std::uint64_t resident = ctx.resident_memory();
  if (resident <= ctx.memory_limit_bytes) return std::nullopt;
  return error(IngestErrorCode::LimitExceeded,
               fmt::format("Memory limit exceeded: using {} MB of {} MB limit. Reject new data "
                           "until memory is freed.",
                           resident / kMiB, ctx.memory_limit_bytes / kMiB));
}

observability::Metrics* metrics_of(IngestContext& ctx) { return ctx.state->metrics.get(); }

void close_session(IngestSession& s) {
  s.active = false;
  s.collection.reset();
  std::vector<schema::TypedDocument>().swap(s.documents);
  s.batch_sequence = 0;
  s.documents_received = 0;
}

// The documents were decoded on this thread, so its arena holds their freed memory.
void release_memory(IngestContext& ctx) {
  if (ctx.release_session_memory) ctx.release_session_memory();
}

ServerMessage start_ingest(IngestSession& s, const StartIngest& m, IngestContext& ctx) {
  if (s.active) {
    return error(IngestErrorCode::SessionAlreadyActive,
                 "Session already active. Send Abort first.");
  }
  // The name as sent: an ingest session never follows an alias.
  auto c = ctx.state->registry->get(m.collection);
  if (!c) return error(IngestErrorCode::CollectionNotFound, not_found(m.collection));
  close_session(s);
  s.collection = std::move(c);
  s.active = true;
  return ack(0, 0);
}

ServerMessage doc_batch(IngestSession& s, DocBatch& m, IngestContext& ctx) {
  if (!s.active) {
    return error(IngestErrorCode::NoActiveSession,
                 "No active ingest session. Send StartIngest first.");
  }
  const std::uint64_t payload = m.data.size();
  if (auto refused = memory_limit_exceeded(ctx)) return *refused;
  if (ctx.memory_limit_bytes != 0) {
    if (auto refused = services::memory_limit_refusal(ctx.memory_limit_bytes, ctx.resident_memory(),
                                                      services::saturating_mul(payload, 2))) {
      return error(IngestErrorCode::LimitExceeded, std::move(*refused));
    }
  }
  if (auto refused = ctx.check_import_memory(payload, 4)) {
    return error(IngestErrorCode::LimitExceeded, *refused);
  }
  const std::string& name = s.collection->name();
  const std::uint64_t total = s.documents_received + m.count;
  if (total > kMaxSessionDocuments) {
    log::warn(kSessionTarget, "Ingest session document limit exceeded",
              {{"collection", name},
               {"current", s.documents_received},
               {"batch", std::uint64_t{m.count}},
               {"limit", kMaxSessionDocuments}});
    return error(IngestErrorCode::LimitExceeded,
                 fmt::format("Session would contain {} documents, exceeding limit of {}. Commit "
                             "current batch and start a new session.",
                             total, kMaxSessionDocuments));
  }
  const auto started = std::chrono::steady_clock::now();
  const auto& fields = s.collection->schema()->fields;
  // A count larger than the records the data can hold is a decode failure like any other.
  // Decoded here, not on the shared pool: the documents' memory is then this connection's
  // arena's, which it hands back when the session ends.
  auto decoded = persistence::decode_documents(m.data, m.count, fields,
                                               static_cast<std::uint32_t>(s.documents.size()),
                                               persistence::DecodeOn::CallingThread);
  if (decoded) {
    for (const auto& d : *decoded) {
      if (auto st = persistence::check_vector_dimensions(d, fields); !st) {
        decoded = std::unexpected(std::move(st.error()));
        break;
      }
    }
  }
  if (!decoded) {
    if (auto* metrics = metrics_of(ctx))
      metrics->ingest_schema_mismatches->get_or_create({name}).inc();
    log::warn(kSessionTarget, "batch decode failed",
              {{"collection", name},
               {"batch_seq", s.batch_sequence + 1},
               {"doc_count", std::uint64_t{m.count}},
               {"error", decoded.error()}});
    return error(IngestErrorCode::InvalidBatch,
                 fmt::format("Failed to decode batch: {}", decoded.error()));
  }
  const double decode_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  const std::uint64_t n = decoded->size();
  // Geometric growth: reserving exactly the new size every batch would move the whole
  // session's documents on every batch.
  if (s.documents.empty()) {
    s.documents = std::move(*decoded);
  } else {
    s.documents.insert(s.documents.end(), std::make_move_iterator(decoded->begin()),
                       std::make_move_iterator(decoded->end()));
  }
  s.batch_sequence += 1;
  s.documents_received += n;
  log::debug(kSessionTarget, "batch received",
             {{"collection", name},
              {"batch_seq", s.batch_sequence},
              {"doc_count", n},
              {"decode_ms", fmt::format("{:.2f}", decode_ms)},
              {"total_docs_received", s.documents_received},
              {"payload_bytes", payload}});
  return ack(s.batch_sequence, s.documents_received);
}

ServerMessage commit(IngestSession& s, IngestContext& ctx) {
  if (!s.active) {
    return error(IngestErrorCode::NoActiveSession,
                 "No active ingest session. Send StartIngest first.");
  }
  if (auto refused = memory_limit_exceeded(ctx)) return *refused;
  const bool held = s.documents.capacity() != 0;
  CommitBuild build;
  build.documents = std::move(s.documents);
  build.collection = s.collection;
  const std::uint64_t n = build.documents.size();
  const std::string name = s.collection->name();
  close_session(s);
  // Acknowledged only once the documents are the collection's index and on disk. The build
  // has let go of them either way by the time it returns.
  auto done = ctx.commit_build(std::move(build));
  if (held) release_memory(ctx);
  if (!done) {
    if (done.error().kind == ErrorKind::NotFound) {
      return error(IngestErrorCode::CollectionNotFound, not_found(name));
    }
    return error(IngestErrorCode::CommitFailed, done.error().message);
  }
  return ack(0, n);
}

ServerMessage abort_session(IngestSession& s, IngestContext& ctx) {
  if (!s.active) return error(IngestErrorCode::NoActiveSession, "No active ingest session.");
  log::info(kSessionTarget, "Ingest aborted",
            {{"collection", s.collection->name()},
             {"docs_discarded", std::uint64_t{s.documents.size()}}});
  const bool held = s.documents.capacity() != 0;
  close_session(s);
  if (held) release_memory(ctx);
  return ack(0, 0);
}

// An overlay write refused whole: backpressure when the store's queue is full (the client
// retries), else an invalid batch.
ServerMessage refused_write(const Error& e, IngestContext& ctx) {
  if (e.kind == ErrorKind::ServiceUnavailable) {
    if (auto* metrics = metrics_of(ctx)) metrics->backpressure_events_total.inc();
    return ServerMessage{Backpressure{kRetryAfterMs}};
  }
  return error(IngestErrorCode::InvalidBatch, e.message);
}

// Runs `write` in the collection's turn (IngestContext::take_turn); false when refused unrun.
bool in_turn(IngestContext& ctx, const std::string& name, const std::function<void()>& write) {
  if (ctx.take_turn) return ctx.take_turn(name, write);
  std::lock_guard lock(ctx.state->write_lock(name));
  write();
  return true;
}

ServerMessage backpressure(IngestContext& ctx) {
  if (auto* metrics = metrics_of(ctx)) metrics->backpressure_events_total.inc();
  return ServerMessage{Backpressure{kRetryAfterMs}};
}

// Backpressure also while the overlay store cannot commit: nothing is applied and the client
// sends the batch again later, so no write is acknowledged that might be lost.
bool overlay_refuses(const collection::Collection& c) {
  return c.current_overlay()->doc_count() > kBackpressureAbove || !c.check_overlay_writable();
}

// One attempt of an UpsertBatch on `c`; nullopt when `c` was replaced or removed before the
// write took its turn (nothing was written: the caller looks the name up again).
std::optional<ServerMessage> upsert_batch_on(const std::shared_ptr<collection::Collection>& c,
                                             UpsertBatch& m, IngestContext& ctx) {
  if (!c->is_realtime()) {
    return error(IngestErrorCode::InvalidBatch,
                 fmt::format("Collection `{}` is in batch mode. Use StartIngest/DocBatch/Commit "
                             "flow.",
                             m.collection));
  }
  // Answered before the batch waits for its turn; asked again in it.
  if (overlay_refuses(*c)) return backpressure(ctx);
  std::vector<schema::TypedDocument> upserts;
  std::vector<std::string> deletes;
  if (m.action == 0) {
    // Decoded on this connection's thread, by the schema of `c`: a schema change replaces the
    // collection, and the write, finding it replaced in its turn, is decoded again.
    auto decoded = persistence::decode_documents(m.data, m.count, c->schema()->fields, 0);
    if (decoded) {
      for (const auto& d : *decoded) {
        if (auto st = persistence::check_vector_dimensions(d, c->schema()->fields); !st) {
          decoded = std::unexpected(std::move(st.error()));
          break;
        }
      }
    }
    if (!decoded) {
      if (auto* metrics = metrics_of(ctx)) {
        metrics->ingest_schema_mismatches->get_or_create({c->name()}).inc();
      }
      return error(IngestErrorCode::InvalidBatch,
                   fmt::format("Failed to decode upsert batch: {}", decoded.error()));
    }
    upserts = std::move(*decoded);
  } else if (m.action == 1) {
    auto ids = read_delete_ids(m.data, m.count);
    if (!ids) {
      return error(IngestErrorCode::MalformedMessage,
                   fmt::format("Failed to decode delete IDs: {}", ids.error()));
    }
    deletes = std::move(*ids);
  } else {
    return error(IngestErrorCode::MalformedMessage,
                 fmt::format("Unknown upsert action: {}", static_cast<unsigned>(m.action)));
  }
  services::hold_ingest_write_for_tests(c->name());
  // The write takes its turn among the collection's writers (HTTP and MCP writes, imports,
  // updates by filter, the analytics flush): a read-modify-write of theirs never falls around
  // it, so none writes an older copy over it.
  std::optional<ServerMessage> answer;
  bool replaced = false;
  const bool ran = in_turn(ctx, c->name(), [&] {
    // A schema change, drop or suspend may have retired `c` before its turn: the batch then
    // goes to the collection that holds the name now, never to one nothing reads again.
    if (c->is_retired() || ctx.state->registry->get(c->name()) != c) {
      replaced = true;
      return;
    }
    if (overlay_refuses(*c)) {
      answer = backpressure(ctx);
      return;
    }
    // One step: a batch the overlay store's queue cannot take is applied nowhere, and the
    // client sends it again. A decoded record always fits the store's encoding.
    if (auto st = c->overlay_write_batch(std::move(upserts), std::move(deletes)); !st) {
      if (c->is_retired()) {
        replaced = true;
        return;
      }
      answer = refused_write(st.error(), ctx);
      return;
    }
    if (m.action == 0 && c->current_overlay()->doc_count() > kAutoCompactAbove) {
      ctx.spawn_auto_compaction(c);
    }
    answer = ack(0, m.count);
  });
  // Refused unrun (shutdown has begun): the client sends it again later.
  if (!ran) return backpressure(ctx);
  if (replaced) return std::nullopt;
  return answer;
}

ServerMessage upsert_batch(UpsertBatch& m, IngestContext& ctx) {
  // The collection is looked up before the batch's turn: a schema change, drop or suspend may
  // retire it before then. The write then finds it replaced and goes to the one that holds the
  // name now, so it is never acknowledged on an object nothing reads or stores again.
  for (int attempt = 0;; ++attempt) {
    auto c = ctx.state->registry->get(m.collection);
    if (!c) return error(IngestErrorCode::CollectionNotFound, not_found(m.collection));
    if (auto answer = upsert_batch_on(c, m, ctx)) return std::move(*answer);
    // Still retired (a shutdown drains it): refused, the client sends it again later.
    if (attempt + 1 >= kRetiredAttempts) return backpressure(ctx);
  }
}

}  // namespace

IngestContext default_ingest_context(std::shared_ptr<services::CollectionsState> state,
                                     std::uint64_t memory_limit_bytes) {
  IngestContext ctx;
  ctx.state = state;
  ctx.memory_limit_bytes = memory_limit_bytes;
  ctx.resident_memory = [] { return index::resident_memory_bytes().value_or(0); };
  ctx.check_import_memory = [](std::uint64_t payload, std::uint64_t factor) {
    return services::check_import_memory(payload, factor);
  };
  std::weak_ptr<services::CollectionsState> weak = state;
  ctx.commit_build = [weak](CommitBuild build) -> Status {
    auto live = weak.lock();
    if (!live) return fail(ErrorKind::ServiceUnavailable, "Server is shutting down");
    // The build takes its turn in the collection's write queue, like a write request: while
    // it waits (a long import of the collection holds the write lock) it holds no pool thread;
    // only this connection's own thread waits for it. Shared so the job stays copyable;
    // shutdown waits for it.
    auto owned = std::make_shared<CommitBuild>(std::move(build));
    auto done = std::make_shared<std::promise<Status>>();
    auto finished = done->get_future();
    const std::string queue = owned->collection->name();
    live->run_write(
        queue, [live, owned, done] { done->set_value(run_commit_build(*live, std::move(*owned))); },
        nullptr, "ingest",
        [done] {
          done->set_value(fail(ErrorKind::ServiceUnavailable, "Server is shutting down"));
        });
    return finished.get();
  };
  ctx.take_turn = [weak](const std::string& collection, std::function<void()> write) {
    auto live = weak.lock();
    if (!live) return false;
    // As a commit's build: the connection's own thread waits, no pool thread does. In a queue
    // that runs nothing the write runs on that thread: a pool hand-over per batch cost small
    // batches about a third of their rate.
    return live->write_in_turn(collection, std::move(write), "ingest", true);
  };
  ctx.spawn_auto_compaction = [weak](std::shared_ptr<collection::Collection> c) {
    auto live = weak.lock();
    if (!live) return;
    // One pending or running per collection, shared with the HTTP writes' compactions.
    services::queue_auto_compaction(live, std::move(c), run_auto_compaction);
  };
  ctx.release_session_memory = [] { common::release_thread_arena(std::chrono::seconds(1)); };
  return ctx;
}

void end_session(IngestSession& session, IngestContext& context) {
  const bool held = session.documents.capacity() != 0;
  close_session(session);
  if (held) release_memory(context);
}

ServerMessage handle_message(IngestSession& session, ClientMessage message,
                             IngestContext& context) {
  return std::visit(
      [&](auto& m) -> ServerMessage {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, StartIngest>) return start_ingest(session, m, context);
        if constexpr (std::is_same_v<M, DocBatch>) return doc_batch(session, m, context);
        if constexpr (std::is_same_v<M, Commit>) return commit(session, context);
        if constexpr (std::is_same_v<M, Abort>) return abort_session(session, context);
        if constexpr (std::is_same_v<M, UpsertBatch>) return upsert_batch(m, context);
      },
      message.message);
}

ServerMessage handle_payload(IngestSession& session, ByteSpan payload, IngestContext& context) {
  auto decoded = ClientMessage::decode(payload);
  if (!decoded) {
    if (session.collection) {
      if (auto* metrics = metrics_of(context)) {
        metrics->ingest_parse_errors->get_or_create({session.collection->name()}).inc();
      }
    }
    return error(IngestErrorCode::MalformedMessage,
                 fmt::format("Failed to parse message: {}", decoded.error()));
  }
  return handle_message(session, std::move(*decoded), context);
}

Status run_commit_build(services::CollectionsState& state, CommitBuild build) {
  const auto started = std::chrono::steady_clock::now();
  const auto& collection = build.collection;
  const std::string name = collection->name();
  observability::Metrics* metrics = state.metrics.get();
  const std::uint64_t count = build.documents.size();
  const auto failed = [&](Error e, bool logged = false) -> Status {
    if (metrics) metrics->ingest_sessions->get_or_create({name, "error"}).inc();
    if (!logged) {
      log::error(kSessionTarget, "Index build task failed",
                 {{"collection", name}, {"error", e.message}});
    }
    builder::purge_allocator_caches();
    return std::unexpected(std::move(e));
  };
  std::lock_guard write(state.write_lock(name));
  // A collection dropped, suspended or replaced since StartIngest would take the documents
  // where no save and no reader ever finds them.
  if (state.registry && state.registry->get(name) != collection) {
    return failed(Error{ErrorKind::NotFound, fmt::format("Collection `{}` not found.", name)});
  }
  // Taken under the write lock, like every whole-index build's: no build is ever stale.
  const std::uint64_t generation = collection->build_generation.fetch_add(1) + 1;
  const auto schema = collection->schema();
  services::hold_build_for_tests(name);
  std::optional<index::IndexSegment> segment;
  try {
    segment = builder::build_segment(*schema, std::move(build.documents));
  } catch (const std::exception& e) {
    return failed(Error{ErrorKind::Internal, fmt::format("Index build failed: {}", e.what())});
  }
  auto applied = services::install_and_save(
      state, collection, generation, index::IndexBundle::from_segment(std::move(*segment), schema));
  if (!applied) {
    // The save logged "Failed to persist index to disk" itself.
    return failed(Error{applied.error().kind, fmt::format("Failed to persist index to disk: {}",
                                                          applied.error().message)},
                  true);
  }
  if (!*applied) {
    log::warn(kSessionTarget, "Discarding stale index build (newer commit superseded)",
              {{"collection", name}, {"build_generation", generation}});
    return failed(Error{ErrorKind::Conflict, "Superseded by a newer build"}, true);
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto build_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  if (metrics) {
    metrics->ingest_sessions->get_or_create({name, "success"}).inc();
    metrics->ingest_duration_seconds->get_or_create({name}).observe(
        std::chrono::duration<double>(elapsed).count());
    metrics->ingest_docs_total->get_or_create({name}).add(count);
  }
  log::info(kSessionTarget, "Ingest committed (async)",
            {{"collection", name}, {"docs", count}, {"build_ms", build_ms}});
  builder::purge_allocator_caches();
  return {};
}

void run_auto_compaction(services::CollectionsState& state,
                         const std::shared_ptr<collection::Collection>& collection) {
  const std::string name = collection->name();
  collection::CompactionResult result;
  try {
    result = collection->compact_overlay();
  } catch (const std::exception& e) {
    log::error(kSessionTarget, "Auto-compaction task failed", {{"error", e.what()}});
    builder::purge_allocator_caches();
    return;
  }
  const std::uint64_t compact_ms = result.compact_ms.value_or(0);
  if (auto* metrics = state.metrics.get()) {
    metrics->compaction_total->get_or_create({name}).inc();
    metrics->compaction_duration_seconds->get_or_create({name}).observe(
        static_cast<double>(compact_ms) / 1000.0);
  }
  log::info(kSessionTarget, "Auto-compaction completed",
            {{"collection", name},
             {"docs_compacted", result.docs_compacted},
             {"total_docs", std::uint64_t{result.total_docs}},
             {"compact_ms", compact_ms}});
  if (collection->schema()->persistence_enabled) {
    // The folded ids leave the overlay store once the index holding them is saved; a restart
    // would otherwise replay them.
    if (auto saved = services::persist_job(state, collection, result.purged_ids); !saved) {
      log::error(kSessionTarget, "Failed to persist after compaction",
                 {{"collection", name}, {"error", saved.error().message}});
    }
  }
  builder::purge_allocator_caches();
}

}  // namespace halvex::ingest
