// The binary import's header, admission, decompression, checks, and build or overlay writes.
#include "services/import_binary.hpp"

#include <fmt/format.h>
#include <lz4.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <limits>
#include <mutex>

#include "builder/build_timing.hpp"
#include "collection/collection_registry.hpp"
#include "common/log.hpp"
#include "observability/metrics.hpp"
#include "persistence/binary_document.hpp"
#include "persistence/binary_records.hpp"
#include "persistence/streaming_build.hpp"
#include "schema/document_checks.hpp"
#include "services/build_apply.hpp"
#include "services/collection_access.hpp"
#include "services/documents.hpp"
#include "services/import_memory.hpp"
#include "services/inflated_blocks.hpp"
#include "services/persist_jobs.hpp"

namespace halvex::services {
namespace {

constexpr const char* kTarget = "halvex::server::routes";
constexpr std::uint64_t kMiB = 1u << 20;

std::uint32_t le32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
std::uint64_t le64(std::string_view s, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

std::unexpected<Error> bad_request(std::string message) {
  return fail(ErrorKind::BadRequest, std::move(message));
}

std::unexpected<Error> insufficient_storage(std::string message) {
  return fail(ErrorKind::InsufficientStorage, std::move(message));
}

std::unexpected<Error> collection_not_found(std::string_view name) {
  return fail(ErrorKind::NotFound, fmt::format("Collection `{}` not found.", name));
}

// A batch collection's whole index from the payload: built, installed and saved on the
// calling thread (counted among the jobs shutdown waits for) before the answer; a build or
// save that fails is answered as an error and applies nothing. Holding the collection's
// write lock: not on the blocking pool, whose jobs (an ingest commit's build) may wait for it.
Status build_batch(const std::shared_ptr<CollectionsState>& state,
                   const std::shared_ptr<collection::Collection>& c,
                   std::shared_ptr<const schema::Schema> schema, std::vector<std::uint8_t> payload,
                   std::uint32_t n) {
  // Texts are checked here too, so a payload the build would fail on is refused before
  // any answer of success.
  auto chunks = persistence::split_encoded_documents(std::move(payload), n, schema->fields, true);
  if (!chunks) {
    return bad_request(fmt::format("Failed to split payload into segments: {}", chunks.error()));
  }
  const std::uint64_t generation = c->build_generation.fetch_add(1) + 1;
  const std::string data_dir = state->data_dir ? state->data_dir->string() : std::string();
  struct Outcome {
    Result<bool> applied = false;
    bool built = false;
  };
  const auto build = [&]() -> Outcome {
    hold_build_for_tests(c->name());
    // The build's generation stays claimed until its bundle is installed and saved: a save
    // beside it (a snapshot's) never prunes the segments it wrote.
    persistence::GenerationClaim claim;
    auto bundle = persistence::build_streaming_segments(
        std::move(*chunks), n, *schema, data_dir, c->name(), persistence::default_segment_saver(),
        persistence::default_segment_loader(), &claim);
    builder::purge_allocator_caches();
    if (!bundle) return Outcome{std::unexpected(std::move(bundle.error())), false};
    auto applied = install_and_save(*state, c, generation, std::move(*bundle));
    builder::purge_allocator_caches();
    return Outcome{std::move(applied), true};
  };
  auto [applied, built] = build();
  if (!applied) {
    Error e = applied.error();
    if (state->data_dir) e.message = without_data_dir(std::move(e.message), *state->data_dir);
    if (!built) {
      log::error(kTarget, "Binary import build failed",
                 {{"collection", c->name()}, {"error", e.message}});
      if (e.kind == ErrorKind::BadRequest) return bad_request(std::move(e.message));
      return fail(ErrorKind::Internal, fmt::format("Binary import build failed: {}", e.message));
    }
    return fail(ErrorKind::Internal, fmt::format("Failed to persist index to disk: {}", e.message));
  }
  if (!*applied) {
    // Only a build started under this lock takes a generation, so this does not happen; if
    // it did, nothing was applied and nothing may be answered as done.
    log::warn(kTarget, "Discarding stale index build (newer commit superseded)",
              {{"collection", c->name()}, {"build_generation", generation}});
    return fail(ErrorKind::Conflict, "The import was superseded by a newer build.");
  }
  return {};
}

// A realtime collection's overlay writes of the payload's documents, after the checks of the
// batch path's walk (split_encoded_documents). Holding the collection's write lock.
Status write_overlay(const std::shared_ptr<CollectionsState>& state, const auth::ResolvedKey* key,
                     const std::shared_ptr<collection::Collection>& c, const schema::Schema& schema,
                     std::vector<std::uint8_t> payload, std::uint32_t n) {
  if (auto st = c->check_overlay_writable(); !st) return std::unexpected(std::move(st.error()));
  if (c->current_overlay()->doc_count() > kOverlayLimit) {
    if (state->metrics) state->metrics->backpressure_events_total.inc();
    return fail(ErrorKind::TooManyRequests, "Overlay full. Retry after compaction.");
  }
  const auto& fields = schema.fields;
  auto docs = persistence::decode_documents_chunked(payload, n, fields);
  if (docs) {
    for (std::size_t i = 0; i < docs->size(); ++i) {
      const auto& d = (*docs)[i];
      if (auto st = persistence::check_vector_dimensions(d, fields); !st) {
        docs = std::unexpected(std::move(st.error()));
        break;
      }
      if (auto fault = schema::document_fault(d, fields)) {
        docs = std::unexpected(fmt::format("document {}: {}", i, *fault));
        break;
      }
    }
  }
  if (!docs) return bad_request(fmt::format("Failed to decode binary documents: {}", docs.error()));
  payload.clear();
  payload.shrink_to_fit();
  // Record by record, as the JSON import: a scoped key writes no document outside its filter
  // and replaces none. The answer counts the whole payload, so such a record refuses all of it.
  auto key_filter = key_write_filter(*state, key, c->name(), c->schema());
  if (!key_filter) return std::unexpected(std::move(key_filter.error()));
  if (*key_filter) {
    const auto snap = c->snapshot();
    for (const auto& d : *docs) {
      auto stored = lookup_document(*snap.overlay, *snap.bundle, d.id);
      if (!key_may_see(*key_filter, d) || (stored && !key_may_see(*key_filter, *stored))) {
        return fail(ErrorKind::Forbidden, "API key is not allowed to access this document.");
      }
    }
  }
  // All or nothing: a write the overlay store cannot take changes nothing.
  if (auto st = c->overlay_write_batch(std::move(*docs), {}); !st) {
    return std::unexpected(std::move(st.error()));
  }
  if (c->current_overlay()->doc_count() > kAutoCompactAbove) spawn_import_auto_compaction(state, c);
  return {};
}

}  // namespace

std::uint64_t binary_import_factor(std::uint64_t n, std::uint64_t segment_size) {
  const std::uint64_t s = std::max<std::uint64_t>(segment_size, 1);
  const std::uint64_t segments = (std::max<std::uint64_t>(n, 1) + s - 1) / s;
  if (segments <= 1) return 6;
  return 2 + (6 + segments - 1) / segments;
}

Result<BinaryHeader> read_binary_header(std::string_view body) {
  if (body.size() < 16) return bad_request("Binary file too small (need 16-byte header)");
  if (std::memcmp(body.data(), "HVBF", 4) != 0) {
    return bad_request("Invalid binary file magic (expected HVBF)");
  }
  BinaryHeader h;
  h.version = le32(body, 4);
  if (h.version != 1 && h.version != 2) {
    return bad_request(fmt::format("Unsupported HVBF version: {}", h.version));
  }
  if (h.version == 2 && body.size() < 24) {
    return bad_request("HVBF v2 file too small (need 24-byte header)");
  }
  h.count = le32(body, 8);
  h.flags = le32(body, 12);
  h.declared = h.version == 2 ? le64(body, 16) : 0;
  h.size = h.version == 2 ? 24 : 16;
  return h;
}

std::optional<std::string> PayloadAdmission::grow(std::uint64_t wanted) {
  if (wanted > limit) {
    return fmt::format(
        "Insufficient memory to accept import: the payload decompresses to more than {} bytes, "
        "the body limit.",
        limit);
  }
  if (wanted <= bound) return std::nullopt;
  if (auto refused = share.grow_to(wanted, factor)) return refused;
  bound = wanted;
  return std::nullopt;
}

Result<std::vector<std::uint8_t>> decode_binary_payload(std::string_view body,
                                                        const BinaryHeader& header,
                                                        PayloadAdmission& admission) {
  const std::uint32_t version = header.version;
  const std::uint32_t flags = header.flags;
  const std::uint64_t declared = header.declared;
  const auto* in = reinterpret_cast<const std::uint8_t*>(body.data()) + header.size;
  const std::size_t in_size = body.size() - header.size;
  auto mismatch = [&](std::uint64_t actual) {
    return bad_request(
        fmt::format("HVBF v2 uncompressed size mismatch: header={} actual={}", declared, actual));
  };
  std::vector<std::uint8_t> out;
  if (flags & 1u) {
    if (in_size < 4) return bad_request("LZ4 decompression failed: missing size prefix");
    const std::uint32_t size = static_cast<std::uint32_t>(in[0]) | (std::uint32_t{in[1]} << 8) |
                               (std::uint32_t{in[2]} << 16) | (std::uint32_t{in[3]} << 24);
    // The prefix is the client's word: version 2 must agree with its header, version 1 is
    // admitted again when it claims more than the estimate.
    if (version == 2 && size != declared) return mismatch(size);
    // An LZ4 block expands at most 255 times (a match of 255 bytes per byte of length), so a
    // larger prefix is refused before anything is reserved for it.
    const std::uint64_t most = (static_cast<std::uint64_t>(in_size) - 4) * 255 + 16;
    if (size > most) {
      return bad_request(fmt::format(
          "LZ4 decompression failed: size prefix says {} bytes, more than {} compressed "
          "bytes can hold",
          size, in_size - 4));
    }
    if (auto refused = admission.grow(size)) return insufficient_storage(std::move(*refused));
    if (size > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) ||
        in_size - 4 > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
      return bad_request("LZ4 decompression failed: block too large");
    }
    out.resize(size);
    const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(in + 4),
                                      reinterpret_cast<char*>(out.data()),
                                      static_cast<int>(in_size - 4), static_cast<int>(size));
    if (n < 0) {
      return bad_request(
          fmt::format("LZ4 decompression failed: corrupt block at input offset {}", -n));
    }
    if (static_cast<std::uint32_t>(n) != size) {
      return bad_request(fmt::format(
          "LZ4 decompression failed: block holds {} bytes, size prefix says {}", n, size));
    }
  } else if (flags & 2u) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) {
      return bad_request("Zlib decompression failed: cannot start the reader");
    }
    struct End {
      z_stream& z;
      ~End() { inflateEnd(&z); }
    } end{z};
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in =
        static_cast<uInt>(std::min<std::size_t>(in_size, std::numeric_limits<uInt>::max()));
    std::size_t fed = z.avail_in;
    // Version 2: never more than the header's size is kept; past it only the length counts,
    // and only as far as `counted`: a stream that goes on further is refused as it stands.
    const std::uint64_t counted = declared + std::max<std::uint64_t>(declared, kMiB);
    InflatedBlocks kept;
    std::uint64_t total = 0;
    std::vector<std::uint8_t> scratch(256 * 1024);
    for (;;) {
      z.next_out = scratch.data();
      z.avail_out = static_cast<uInt>(scratch.size());
      const int rc = inflate(&z, Z_NO_FLUSH);
      const std::size_t got = scratch.size() - z.avail_out;
      total += got;
      if (version == 2) {
        if (total <= declared) {
          if (total > kept.capacity()) {
            kept.reserve(
                std::max(total, std::min(kept.capacity() + InflatedBlocks::kBlockBytes, declared)));
          }
          kept.append(scratch.data(), got);
        } else if (total > counted) {
          return bad_request(
              fmt::format("HVBF v2 uncompressed size mismatch: header={} actual=more than {}",
                          declared, counted));
        }
      } else {
        if (auto refused = admission.grow(total)) return insufficient_storage(std::move(*refused));
        // A block is allocated only as far as the admission grants: the grant covers what is
        // allocated, not only what is filled.
        if (total > kept.capacity()) {
          const std::uint64_t room =
              std::min(admission.limit, admission.share.room(admission.factor));
          const std::uint64_t want = std::max<std::uint64_t>(
              total, std::min(kept.capacity() + InflatedBlocks::kBlockBytes, room));
          if (auto refused = admission.grow(want)) return insufficient_storage(std::move(*refused));
          kept.reserve(want);
        }
        kept.append(scratch.data(), got);
      }
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK && !(rc == Z_BUF_ERROR && got > 0)) {
        return bad_request(fmt::format("Zlib decompression failed: {}",
                                       z.msg != nullptr ? z.msg : "truncated stream"));
      }
      if (z.avail_in == 0 && fed < in_size) {
        const std::size_t more =
            std::min<std::size_t>(in_size - fed, std::numeric_limits<uInt>::max());
        z.next_in = const_cast<Bytef*>(in + fed);
        z.avail_in = static_cast<uInt>(more);
        fed += more;
      } else if (z.avail_in == 0 && got == 0) {
        return bad_request("Zlib decompression failed: truncated stream");
      }
    }
    if (version == 2 && total != declared) return mismatch(total);
    out = kept.take();
  } else {
    out.assign(in, in + in_size);
  }
  if (version == 2 && out.size() != declared) return mismatch(out.size());
  return out;
}

Result<BinaryImportDone> import_binary(const std::shared_ptr<CollectionsState>& state,
                                       const auth::ResolvedKey* key,
                                       std::shared_ptr<collection::Collection> c,
                                       std::string_view name, std::string_view body,
                                       std::chrono::steady_clock::time_point started,
                                       std::uint64_t body_limit) {
  // Held until the documents are in the collection and saved: a schema change, suspend or
  // other write of the collection waits, so none replaces the collection under the import or
  // is wiped by its build.
  std::lock_guard write(state->write_lock(c->name()));
  c = current_collection(*state, std::move(c));
  if (!c) return collection_not_found(name);

  auto header = read_binary_header(body);
  if (!header) return std::unexpected(std::move(header.error()));
  const std::uint32_t n = header->count;
  // Version 1's estimate is a guess that the payload may outgrow: no more than the limit.
  const std::uint64_t estimate = header->version == 2
                                     ? header->declared
                                     : std::min(saturating_mul(body.size(), 5), body_limit);
  const std::uint64_t factor = binary_import_factor(n, persistence::streaming_segment_size());
  // The admission's grant is held until the import ends: an import beside it is admitted only
  // to what is left.
  PayloadAdmission admission{0, factor, body_limit};
  if (auto refused = admission.grow(estimate)) return insufficient_storage(std::move(*refused));
  auto payload = decode_binary_payload(body, *header, admission);
  if (!payload) return std::unexpected(std::move(payload.error()));

  const auto schema = c->schema();
  // A count the payload cannot hold is refused before any record is walked or reserved.
  if (n > persistence::max_records_in(payload->size(), schema->fields.size())) {
    const auto text = fmt::format("{} records cannot fit in {} bytes", n, payload->size());
    return bad_request(c->is_realtime()
                           ? fmt::format("Failed to decode binary documents: {}", text)
                           : fmt::format("Failed to split payload into segments: {}", text));
  }
  const bool compressed = header->flags != 0;
  auto elapsed_ms = [&] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
        .count();
  };

  if (!c->is_realtime()) {
    if (auto built = build_batch(state, c, schema, std::move(*payload), n); !built) {
      return std::unexpected(std::move(built.error()));
    }
    const double ms = elapsed_ms();
    log::info(kTarget, "Binary file import complete (index built and saved)",
              {{"collection", c->name()},
               {"docs", std::uint64_t{n}},
               {"compressed", compressed},
               {"payload_bytes", std::uint64_t{body.size() - header->size}},
               {"elapsed_ms", fmt::format("{:.1f}", ms)}});
    return BinaryImportDone{n, compressed, ms};
  }
  if (auto written = write_overlay(state, key, c, *schema, std::move(*payload), n); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return BinaryImportDone{n, compressed, elapsed_ms()};
}

}  // namespace halvex::services
