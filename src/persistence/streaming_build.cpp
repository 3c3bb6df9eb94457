// The streaming build, run by run: decode, partial index, document store, merge, finish,
// save and reload.
#include "persistence/streaming_build.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "builder/build_segment.hpp"
#include "builder/build_timing.hpp"
#include "builder/merge.hpp"
#include "builder/segment_finish.hpp"
#include "common/clock.hpp"
#include "common/log.hpp"
#include "index/doc_store.hpp"
#include "persistence/segment_generation.hpp"

namespace halvex::persistence {
namespace {

using builder::kBuilderTarget;

// Scalar and dictionary columns in which no document of the run holds a value are stored
// as Empty; array kinds keep one offset per document and stay as they are.
void empty_unused_columns(index::DocStore& store) {
  using Kind = index::DocColumn::Kind;
  for (auto& column : store.columns) {
    switch (column.kind()) {
      case Kind::Bool:
      case Kind::Int32:
      case Kind::Int64:
      case Kind::Float64:
      case Kind::GeoPoint:
      case Kind::DictString:
        // A column without a presence bitmap is left alone; only a bitmap that exists and has no
        // bit set proves that the run holds no value.
        if (const Roaring* present = column.presence(); present && present->isEmpty()) {
          column.v = index::DocColumn::Empty{};
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace

Result<index::IndexBundle> build_streaming_segments(
    std::vector<ByteChunk> chunks, std::uint32_t total_documents, const schema::Schema& schema,
    const std::string& data_dir, std::string_view collection, const SegmentSaver& save,
    const SegmentLoader& load, GenerationClaim* claim) {
  if (auto st = check_collection_path_name(collection); !st) return fail(st.error());
  auto shared_schema = std::make_shared<const schema::Schema>(schema);
  // Returns before a generation is claimed, so an empty import leaves the caller's claim
  // untouched.
  if (total_documents == 0 || chunks.empty()) {
    return index::IndexBundle::empty(std::move(shared_schema));
  }

  const common::SteadyTime started = common::steady_now();
  const builder::FieldRefs searchable = builder::searchable_fields(*shared_schema);
  const builder::FieldRefs filterable = builder::filterable_fields(*shared_schema);
  // The document count of each run is derived from this size, so it must match the size the chunks
  // were split with.
  const std::uint32_t segment_size = streaming_segment_size();

  // A failed claim does not end the build: the generation stays unset, no segment gets a key, and
  // the save step is skipped for every run. The claim lives in a local, so an error return below
  // gives it up.
  std::optional<std::uint64_t> generation;
  GenerationClaim held;
  if (auto claimed = claim_build_generation(data_dir, collection)) {
    held = std::move(*claimed);
    generation = held.generation();
  } else {
    log::warn(kBuilderTarget,
              "failed to claim segment generation; streaming persist disabled for this build",
              {{"collection", collection}, {"error", claimed.error().message}});
  }
  const std::optional<std::string> text_dir =
      generation && !data_dir.empty()
          ? std::optional<std::string>((std::filesystem::path(data_dir) / "text").string())
          : std::nullopt;

  index::IndexBundle bundle;
  bundle.schema = shared_schema;
  // Starts false without a generation and can only go from true to false in the loop.
  bool all_persisted = generation.has_value();
  std::uint32_t documents_done = 0;
  for (std::uint32_t segment_index = 0; segment_index < chunks.size(); ++segment_index) {
    // With 2500 documents and a segment size of 1000 the runs get 1000, 1000 and 500; a surplus
    // chunk would get 0.
    const std::uint32_t n = documents_done < total_documents
                                ? std::min(total_documents - documents_done, segment_size)
                                : 0;
    // The chunk is moved into a local of the lambda, so its encoded bytes are gone before the
    // indexes of this run are built.
    auto decoded = [&] {
      ByteChunk chunk = std::move(chunks[segment_index]);
      return decode_documents(chunk, n, shared_schema->fields, 0);
    }();
    if (!decoded) {
      std::string message =
          fmt::format("Failed to decode segment {} from chunk: {}", segment_index, decoded.error());
      log::error(kBuilderTarget, message, {{"collection", collection}});
      return fail(ErrorKind::BadRequest, std::move(message));
    }
    std::vector<schema::TypedDocument> documents = std::move(*decoded);

    builder::PartialIndex partial =
        builder::build_partial_indexes(documents, *shared_schema, searchable, filterable);
    std::optional<std::string> key;
    if (generation) key = segment_key(collection, *generation, segment_index);
    // The key is passed only together with a text directory; with an empty data_dir the store gets
    // neither.
    index::DocStore store = index::build_docstore(shared_schema->fields, documents, text_dir,
                                                  text_dir ? key : std::nullopt);
    empty_unused_columns(store);
    // Swapping with an empty vector gives up the capacity too, which clear() would keep. It must
    // follow both the partial index and the document store, since each reads the documents.
    std::vector<schema::TypedDocument>().swap(documents);
    builder::purge_allocator_caches();

    // The run has a single partial index, but it still goes through the merge, which yields the
    // form the finish step takes.
    std::vector<builder::PartialIndex> partials;
    partials.push_back(std::move(partial));
    builder::MergedIndex merged = builder::merge_partial_indexes(
        std::move(partials), n, searchable.size(), filterable.size());

    builder::FinishInput in;
    in.fields = shared_schema->fields;
    in.docstore = std::move(store);
    in.merged = std::move(merged);
    in.doc_count = n;
    // Read before this run is added to the count: in runs of 1000 the third segment gets offset
    // 2000.
    in.doc_offset = documents_done;
    in.searchable = &searchable;
    in.build_started = started;
    auto segment =
        std::make_shared<index::IndexSegment>(builder::finish_segment_build(std::move(in)));

    bool persisted = false;
    if (key) {
      // Folds three failures into one result: the save, the load, and a load that succeeds but
      // finds no segment. The caller below then needs a single fallback.
      auto reloaded = [&]() -> Result<index::IndexSegment> {
        if (auto saved = save(data_dir, *key, *segment); !saved) return fail(saved.error());
        auto loaded = load(data_dir, *key, *shared_schema);
        if (!loaded) return fail(loaded.error());
        if (!*loaded) {
          return fail(ErrorKind::NotFound,
                      fmt::format("just-saved segment {} missing on reload", segment_index));
        }
        return std::move(**loaded);
      }();
      if (reloaded) {
        // The built segment is let go only here, after the reload has succeeded; on any failure
        // the pointer still holds it and the build goes on.
        segment = std::make_shared<index::IndexSegment>(std::move(*reloaded));
        persisted = true;
      } else {
        log::warn(kBuilderTarget, "stream-persist failed; keeping heap segment",
                  {{"segment_idx", segment_index}, {"error", reloaded.error().message}});
      }
    }
    // One segment that stays in memory makes the whole bundle unpersisted, though later runs are
    // still saved.
    all_persisted = all_persisted && persisted;

    bundle.segments.push_back(std::move(segment));
    // One entry per segment keeps this list parallel to the segments.
    bundle.deleted.emplace_back();
    builder::purge_allocator_caches();
    documents_done += n;
  }

  log::info(kBuilderTarget, "streaming build complete (chunked, per-segment)",
            {{"segments", bundle.segments.size()},
             {"docs", documents_done},
             {"total_ms", builder::elapsed_ms(started)}});
  // The dereference is sound because all_persisted can be true only when a generation was claimed;
  // otherwise the bundle carries 0.
  bundle.generation = all_persisted ? *generation : 0;
  bundle.doc_count = documents_done;
  bundle.persisted = all_persisted;
  // Handed over even when some segment was not persisted. Error returns never get here, so the
  // caller's claim changes only on success.
  if (claim != nullptr) *claim = std::move(held);
  return bundle;
}

}  // namespace halvex::persistence
