// build_segment and its first phases: field selection, the pool (or the calling thread for a
// small batch), the partial build and the document store.
#include "builder/build_segment.hpp"

#include <fmt/format.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "builder/build_pool.hpp"
#include "builder/build_timing.hpp"
#include "builder/merge.hpp"
#include "builder/segment_finish.hpp"
#include "common/log.hpp"

namespace halvex::builder {

using schema::FieldType;

FieldRefs searchable_fields(const schema::Schema& schema) {
  FieldRefs out;
  for (const schema::FieldDef& f : schema.fields) {
    const FieldType::Code t = f.type.code;
    if (f.index && (t == FieldType::Text || t == FieldType::String || t == FieldType::StringArray ||
                    t == FieldType::StringStar)) {
      out.emplace_back(f);
    }
  }
  return out;
}

FieldRefs filterable_fields(const schema::Schema& schema) {
  FieldRefs out;
  for (const schema::FieldDef& f : schema.fields) {
    if (f.index || f.facet) out.emplace_back(f);
  }
  return out;
}

namespace {

// The partial build's timing, a DEBUG event.
void log_partial_build(std::size_t docs, std::uint64_t total_ms, const PartialBuild& built,
                       unsigned workers, std::size_t chunk) {
  log::debug("halvex::ingest::builder", "partial build",
             {{"docs", std::uint64_t{docs}},
              {"total_ms", total_ms},
              {"build_chunk_ms", built.chunk_ms},
              {"workers", std::uint64_t{workers}},
              {"chunk", std::uint64_t{chunk}},
              {"merge_ms", built.combine_ms}});
}

std::size_t chunk_size_for(std::size_t docs, unsigned workers) {
  return std::max<std::size_t>(1, (docs + workers - 1) / workers);
}

// A one-slot arena of the calling thread: parallel loops run in it execute inline, without
// waking any worker thread. Kept per thread so that small builds do not create one each.
tbb::task_arena& inline_arena() {
  thread_local tbb::task_arena arena(1, 1);
  return arena;
}

}  // namespace

PartialIndex build_partial_indexes(std::span<const schema::TypedDocument> documents,
                                   const schema::Schema& schema, const FieldRefs& searchable,
                                   const FieldRefs& filterable, unsigned workers) {
  if (documents.empty()) return {};
  const common::SteadyTime start = common::steady_now();
  if (workers == 0) workers = available_cpus();
  const std::size_t chunk = chunk_size_for(documents.size(), workers);

  PartialBuild built;
  {
    BuildPool pool(workers);
    pool.run(
        [&] { built = build_partial_index(documents, chunk, schema, searchable, filterable); });
    log_partial_build(documents.size(), elapsed_ms(start), built, workers, chunk);
  }
  return std::move(built.index);
}

index::DocStore build_docstore(std::vector<schema::TypedDocument> documents,
                               std::span<const schema::FieldDef> fields,
                               const std::optional<std::string>& text_dir,
                               const std::optional<std::string>& segment_key) {
  if (documents.empty()) return {};
  const bool spill = text_dir.has_value() && segment_key.has_value();
  index::DocStore store = index::build_docstore(fields, documents, spill ? text_dir : std::nullopt,
                                                spill ? segment_key : std::nullopt);
  std::vector<schema::TypedDocument>().swap(documents);
  return store;
}

index::IndexSegment build_segment(const schema::Schema& schema,
                                  std::vector<schema::TypedDocument> documents,
                                  const std::optional<std::string>& data_dir,
                                  const std::optional<std::string>& segment_key,
                                  BuildOptions options) {
  if (documents.empty()) return index::IndexSegment::empty();
  for (std::size_t i = 0; i < documents.size(); ++i) {
    documents[i].doc_number = static_cast<std::uint32_t>(i);
  }
  const auto doc_count = static_cast<std::uint32_t>(documents.size());
  const common::SteadyTime started = common::steady_now();
  const FieldRefs searchable = searchable_fields(schema);
  const FieldRefs filterable = filterable_fields(schema);
  const bool run_inline = documents.size() <= options.inline_max_docs;
  // A batch built on the calling thread has that one worker, unless the caller asked for
  // more (then it is cut into their chunks all the same).
  const unsigned workers =
      options.workers != 0 ? options.workers : (run_inline ? 1u : available_cpus());
  const std::size_t min_chunk = options.min_chunk_docs != 0
                                    ? options.min_chunk_docs
                                    : (options.workers == 0 ? kMinChunkDocs : std::size_t{1});
  const std::size_t chunk =
      std::min(std::max(chunk_size_for(documents.size(), workers), min_chunk), documents.size());
  std::optional<std::string> text_dir;
  if (data_dir && segment_key) text_dir = (std::filesystem::path(*data_dir) / "text").string();

  auto build = [&] {
    // The partial indexes and the document store only read the documents. Every pool thread
    // builds one chunk, so the store (its columns in parallel) is built while the chunks are
    // combined, which keeps fewer threads busy.
    index::DocStore docstore;
    std::uint64_t docstore_ms = 0;
    const common::SteadyTime partition_start = common::steady_now();
    PartialBuild built = build_partial_index(documents, chunk, schema, searchable, filterable, [&] {
      const common::SteadyTime t = common::steady_now();
      docstore = index::build_docstore(schema.fields, documents, text_dir,
                                       text_dir ? segment_key : std::nullopt);
      docstore_ms = elapsed_ms(t);
    });
    const std::uint64_t partition_ms = elapsed_ms(partition_start);
    log_partial_build(documents.size(), partition_ms, built, workers, chunk);

    // The documents are released while the merge runs: freeing a large batch one allocation
    // at a time takes long enough to matter.
    common::SteadyTime t = common::steady_now();
    std::vector<PartialIndex> partials;
    partials.push_back(std::move(built.index));
    MergedIndex merged;
    tbb::parallel_invoke([&] { std::vector<schema::TypedDocument>().swap(documents); },
                         [&] {
                           merged = merge_partial_indexes(std::move(partials), doc_count,
                                                          searchable.size(), filterable.size());
                         });
    purge_allocator_caches();
    const std::uint64_t merge_ms = elapsed_ms(t);
    purge_allocator_caches();

    FinishInput in;
    in.fields = schema.fields;
    in.docstore = std::move(docstore);
    in.merged = std::move(merged);
    in.doc_count = doc_count;
    in.doc_offset = 0;
    in.searchable = &searchable;
    in.build_started = started;
    in.partition_ms = partition_ms;
    in.docstore_ms = docstore_ms;
    in.merge_ms = merge_ms;
    return finish_segment_build(std::move(in));
  };

  index::IndexSegment segment;
  if (run_inline) {
    inline_arena().execute([&] { segment = build(); });
  } else {
    BuildPool pool(workers);
    pool.run([&] { segment = build(); });
  }
  return segment;
}

}  // namespace halvex::builder
