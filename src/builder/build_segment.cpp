// build_segment and its first phases: field selection, the partial build on a private pool,
// the document store.
#include "builder/build_segment.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <utility>

#include "builder/build_pool.hpp"
#include "builder/build_timing.hpp"
#include "builder/merge.hpp"
#include "builder/segment_finish.hpp"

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

PartialIndex build_partial_indexes(std::span<const schema::TypedDocument> documents,
                                   const schema::Schema& schema, const FieldRefs& searchable,
                                   const FieldRefs& filterable, unsigned workers) {
  if (documents.empty()) return {};
  const common::SteadyTime start = common::steady_now();
  if (workers == 0) workers = available_cpus();
  const std::size_t chunk = std::max<std::size_t>(1, (documents.size() + workers - 1) / workers);

  PartialBuild built;
  {
    BuildPool pool(workers);
    pool.run(
        [&] { built = build_partial_index(documents, chunk, schema, searchable, filterable); });
    // One write so that lines of concurrent builds do not interleave.
    const std::string line = fmt::format(
        "[build_partial] {} docs in {}ms \u2014 build_chunk={}ms (workers={}, chunk={}) "
        "merge={}ms\n",
        documents.size(), elapsed_ms(start), built.chunk_ms, workers, chunk, built.combine_ms);
    std::fwrite(line.data(), 1, line.size(), stderr);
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

  // The document store is built on a thread of its own while the pool builds the partial
  // indexes: both only read the documents, and the store's column build is sequential, so
  // running it after the partial build would leave the pool idle for as long again.
  std::optional<std::string> text_dir;
  if (data_dir && segment_key) text_dir = (std::filesystem::path(*data_dir) / "text").string();
  std::uint64_t docstore_ms = 0;
  std::future<index::DocStore> docstore_future =
      std::async(std::launch::async, [&schema, &documents, &text_dir, &segment_key, &docstore_ms] {
        const common::SteadyTime start = common::steady_now();
        index::DocStore store = index::build_docstore(schema.fields, documents, text_dir,
                                                      text_dir ? segment_key : std::nullopt);
        docstore_ms = elapsed_ms(start);
        return store;
      });

  common::SteadyTime t = common::steady_now();
  PartialIndex partial =
      build_partial_indexes(documents, schema, searchable, filterable, options.workers);
  const std::uint64_t partition_ms = elapsed_ms(t);

  index::DocStore docstore = docstore_future.get();
  std::vector<schema::TypedDocument>().swap(documents);
  purge_allocator_caches();

  t = common::steady_now();
  std::vector<PartialIndex> partials;
  partials.push_back(std::move(partial));
  MergedIndex merged =
      merge_partial_indexes(std::move(partials), doc_count, searchable.size(), filterable.size());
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
}

}  // namespace halvex::builder
