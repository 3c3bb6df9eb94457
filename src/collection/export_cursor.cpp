// ExportCursor: parallel conversion of chunks, handed out in order.
//
// A batch of up to kChunksPerBatch chunks is converted at once: each document independently
// into its own string (document read, JSON value, projection, compact text), then the strings
// of each chunk are joined. Chunks that come out empty (every document unreadable) are
// dropped, so the separators stay between documents only.
#include "collection/export_cursor.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>

#include "common/json_write.hpp"
#include "search/key_projection.hpp"
#include "search/key_schema_view.hpp"

namespace halvex::collection {
namespace {

void project(boost::json::object& obj, const std::vector<ExportProjection>& projections) {
  for (const auto& p : projections) {
    const auto listed = [&](std::string_view key) {
      return std::find(p.names.begin(), p.names.end(), key) != p.names.end();
    };
    std::vector<std::string> drop;
    for (const auto& member : obj) {
      const bool in = listed(member.key());
      if (p.kind == ExportProjection::Kind::Include ? !in : in) drop.emplace_back(member.key());
    }
    for (const auto& k : drop) obj.erase(k);
  }
}

}  // namespace

ExportCursor::ExportCursor(std::shared_ptr<const index::IndexBundle> bundle,
                           std::shared_ptr<const Overlay> overlay, std::vector<LiveRef> refs,
                           std::vector<ExportProjection> projections,
                           std::optional<search::ProjectionLists> key_fields)
    : bundle_(std::move(bundle)),
      overlay_(std::move(overlay)),
      refs_(std::move(refs)),
      projections_(std::move(projections)),
      key_fields_(std::move(key_fields)),
      schema_(bundle_->schema) {
  if (key_fields_) {
    if (auto view = search::key_schema_view(*schema_, *key_fields_)) {
      view->complete = schema_;
      schema_ = std::make_shared<const schema::Schema>(std::move(*view));
    }
  }
}

void ExportCursor::fill_batch() {
  batch_.clear();
  batch_next_ = 0;
  const std::size_t end = std::min(refs_.size(), pos_ + kChunkDocs * kChunksPerBatch);
  const std::size_t count = end - pos_;
  std::vector<std::string> lines(count);
  std::vector<std::uint8_t> present(count, 0);
  const schema::Schema& schema = *schema_;
  auto convert = [&](std::size_t begin, std::size_t stop) {
    common::JsonWriter w;
    for (std::size_t i = begin; i < stop; ++i) {
      auto doc = read_live(*bundle_, *overlay_, refs_[pos_ + i]);
      if (!doc) continue;
      boost::json::value v = doc->to_json(schema);
      if (auto* obj = v.if_object(); obj != nullptr && !projections_.empty()) {
        project(*obj, projections_);
      }
      if (key_fields_) search::project_key_document(*key_fields_, schema.enable_nested_fields, v);
      w.value(v);
      lines[i] = w.take();
      present[i] = 1;
    }
  };
  if (count < 256) {
    convert(0, count);
  } else {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, count, 64),
        [&](const tbb::blocked_range<std::size_t>& r) { convert(r.begin(), r.end()); });
  }
  for (std::size_t c = 0; c < count; c += kChunkDocs) {
    const std::size_t stop = std::min(count, c + kChunkDocs);
    std::size_t bytes = 0;
    for (std::size_t i = c; i < stop; ++i) bytes += lines[i].size() + 1;
    std::string chunk;
    chunk.reserve(bytes);
    for (std::size_t i = c; i < stop; ++i) {
      if (!present[i]) continue;
      if (wrote_any_) chunk.push_back('\n');
      chunk += lines[i];
      wrote_any_ = true;
      std::string().swap(lines[i]);
    }
    if (!chunk.empty()) batch_.push_back(std::move(chunk));
  }
  pos_ = end;
}

std::optional<std::string> ExportCursor::next() {
  while (batch_next_ >= batch_.size()) {
    if (pos_ >= refs_.size()) return std::nullopt;
    fill_batch();
  }
  return std::move(batch_[batch_next_++]);
}

}  // namespace halvex::collection
