// ExportCursor: parallel conversion of chunks, handed out in order.
//
// A batch of documents is converted at once: each document independently into its own string
// (document read, JSON value, projection, compact text), then the strings are joined in order
// into chunks. Only documents written count in a chunk, so the separators stay between
// documents and no chunk is empty.
#include "collection/export_cursor.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>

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

std::uint64_t ExportCursor::average_doc_bytes() const {
  return seen_docs_ > 0 ? std::max<std::uint64_t>(1, seen_bytes_ / seen_docs_) : kFirstDocGuess;
}

std::uint64_t ExportCursor::padded_doc_bytes() const {
  const std::uint64_t average = average_doc_bytes();
  return average + average / 4;
}

std::size_t ExportCursor::next_batch_docs() const {
  std::uint64_t docs = kFirstBatchDocs;
  if (seen_docs_ > 0) {
    docs = std::clamp<std::uint64_t>(kBatchBytes / average_doc_bytes(), 1, kBatchDocs);
  }
  // At most 8 times the last batch: a few small first documents never size a batch of
  // thousands of large ones.
  if (batch_docs_ > 0) docs = std::min<std::uint64_t>(docs, std::uint64_t{batch_docs_} * 8);
  return static_cast<std::size_t>(docs);
}

std::uint64_t ExportCursor::next_doc_bytes() const {
  if (dropped_next_ > 0) return dropped_next_;
  // A stored document's weight is known from its columns' lengths before it is read.
  if (pos_ < refs_.size()) {
    if (const std::uint64_t known = live_bytes(*bundle_, refs_[pos_]); known > 0) return known;
  }
  return average_doc_bytes();
}

std::uint64_t ExportCursor::next_batch_bytes() const {
  const std::uint64_t docs = std::min<std::uint64_t>(refs_.size() - pos_, next_batch_docs());
  return std::max(next_doc_bytes(), docs * padded_doc_bytes());
}

void ExportCursor::end_chunk() {
  if (chunk_docs_ == 0) return;
  batch_.push_back(std::move(chunk_));
  chunk_ = std::string();
  chunk_docs_ = 0;
}

void ExportCursor::cut() {
  if (chunk_docs_ == 0) return;
  end_chunk();
  batch_left_ += batch_.back().capacity();
}

std::uint64_t ExportCursor::convert_batch(std::uint64_t room) {
  pending_.clear();
  pending_present_.clear();
  pending_docs_ = 0;
  pending_bytes_ = 0;
  if (!needs_batch()) return 0;
  // No more refs than the room holds by the average and a quarter, the next document counted
  // as it weighs: a batch that stops at its room wastes what its other tasks converted past
  // the first one that stopped.
  std::size_t count = std::min(refs_.size() - pos_, next_batch_docs());
  const std::uint64_t after_first = room - std::min(room, next_doc_bytes());
  count = static_cast<std::size_t>(
      std::min<std::uint64_t>(count, 1 + after_first / padded_doc_bytes()));
  std::vector<std::string> lines(count);
  // 0: not converted (the room was full first), 1: converted, 2: the ref has no document.
  std::vector<std::uint8_t> state(count, 0);
  std::atomic<std::uint64_t> made{0};
  const schema::Schema& schema = *schema_;
  auto convert = [&](std::size_t begin, std::size_t stop) {
    common::JsonWriter w;
    // What this task made and has not added to `made` yet: added every 64 KiB, when the room
    // is checked, so that tasks seldom touch the shared count.
    std::uint64_t mine = 0;
    for (std::size_t i = begin; i < stop; ++i) {
      if (i > 0) {
        std::uint64_t total = 0;
        if (mine >= (64 << 10)) {
          total = made.fetch_add(mine, std::memory_order_relaxed) + mine;
          mine = 0;
        } else {
          total = made.load(std::memory_order_relaxed) + mine;
        }
        if (total >= room) break;
      }
      auto doc = read_live(*bundle_, *overlay_, refs_[pos_ + i]);
      if (!doc) {
        state[i] = 2;
        continue;
      }
      boost::json::value v = doc->to_json(schema);
      if (auto* obj = v.if_object(); obj != nullptr && !projections_.empty()) {
        project(*obj, projections_);
      }
      if (key_fields_) search::project_key_document(*key_fields_, schema.enable_nested_fields, v);
      w.value(v);
      lines[i] = w.take();
      state[i] = 1;
      mine += lines[i].size() + 1;
    }
    made.fetch_add(mine, std::memory_order_relaxed);
  };
  // In parallel once the batch is large: many documents, or large ones (each task then about
  // 256 KiB of them).
  const std::uint64_t average = seen_docs_ > 0 ? average_doc_bytes() : 0;
  const std::size_t grain =
      average == 0
          ? 64
          : static_cast<std::size_t>(std::clamp<std::uint64_t>((256 << 10) / average, 1, 64));
  if (count >= 256 || (count > grain && average * count >= kChunkBytes)) {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, count, grain),
        [&](const tbb::blocked_range<std::size_t>& r) { convert(r.begin(), r.end()); });
  } else {
    convert(0, count);
  }
  // The converted refs from the first that fit the room (a separator counted with each
  // document), and at least one document.
  bool any = false;
  std::size_t n = 0;
  while (n < count && state[n] != 0) {
    const std::uint64_t add = state[n] == 1 ? lines[n].size() + 1 : 0;
    if (any && pending_bytes_ + add > room) break;
    pending_bytes_ += add;
    any = any || state[n] == 1;
    ++n;
  }
  lines.resize(n);
  state.resize(n);
  pending_ = std::move(lines);
  pending_present_ = std::move(state);
  pending_docs_ = n;
  return pending_bytes_;
}

void ExportCursor::drop_batch() {
  if (pending_docs_ == 0) return;
  // Its refs are converted again: what they came to is what they will come to.
  dropped_next_ = pending_bytes_;
  pending_.clear();
  pending_present_.clear();
  pending_docs_ = 0;
  pending_bytes_ = 0;
}

void ExportCursor::take_batch() {
  if (pending_docs_ == 0) return;
  batch_.clear();
  batch_next_ = 0;
  batch_left_ = 0;
  dropped_next_ = 0;
  batch_docs_ = pending_docs_;
  const std::size_t count = pending_docs_;
  std::vector<std::string>& lines = pending_;
  const std::vector<std::uint8_t>& present = pending_present_;
  // Joined in order into chunks; the last chunk of the batch goes on into the next one.
  std::size_t i = 0;
  while (i < count) {
    // The documents of this batch that the current chunk takes, [i, stop), and their bytes.
    std::size_t stop = i;
    std::size_t size = chunk_.size();
    std::size_t docs = chunk_docs_;
    bool any = wrote_any_;
    while (stop < count && docs < kChunkDocs && size < kChunkBytes) {
      if (present[stop] == 1) {
        size += lines[stop].size() + (any ? 1 : 0);
        any = true;
        ++docs;
      }
      ++stop;
    }
    if (size > chunk_.capacity()) {
      // Exactly what the chunk will hold: a string grown by appends may hold twice as much.
      std::string grown;
      grown.reserve(size);
      grown += chunk_;
      chunk_.swap(grown);
    }
    for (; i < stop; ++i) {
      if (present[i] != 1) continue;
      if (wrote_any_) chunk_.push_back('\n');
      chunk_ += lines[i];
      wrote_any_ = true;
      ++chunk_docs_;
      ++seen_docs_;
      seen_bytes_ += lines[i].size();
      std::string().swap(lines[i]);
    }
    if (chunk_docs_ >= kChunkDocs || chunk_.size() >= kChunkBytes) end_chunk();
  }
  pos_ += count;
  pending_.clear();
  pending_present_.clear();
  pending_docs_ = 0;
  pending_bytes_ = 0;
  if (pos_ >= refs_.size()) end_chunk();
  for (const std::string& chunk : batch_) batch_left_ += chunk.capacity();
}

std::optional<std::string> ExportCursor::next() {
  while (batch_next_ >= batch_.size()) {
    if (pos_ >= refs_.size()) return std::nullopt;
    convert_batch(std::numeric_limits<std::uint64_t>::max());
    take_batch();
  }
  std::string& chunk = batch_[batch_next_++];
  batch_left_ -= std::min<std::uint64_t>(batch_left_, chunk.capacity());
  return std::move(chunk);
}

}  // namespace halvex::collection
