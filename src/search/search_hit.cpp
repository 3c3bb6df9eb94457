// SearchHit: the stored document and the `highlight` object, made on first use.
#include <utility>

#include "index/index_segment.hpp"
#include "search/search_response.hpp"

namespace halvex::search {

const boost::json::value& SearchHit::document() const {
  // The document moves through up to two stages, segment to stored form to JSON, and each source
  // is reset once used, so later calls return document_ directly. This const method writes members
  // on the first call, so threads must not share a hit before then.
  if (stored_segment_) {
    if (auto doc = stored_segment_->docs.get_document(stored_doc_)) {
      stored_ = std::move(*doc);
    }
    stored_segment_.reset();
  }
  if (stored_) {
    document_ = stored_->to_json(*stored_schema_);
    stored_.reset();
  }
  return document_;
}

boost::json::value& SearchHit::document() {
  // as_const selects the const overload; without it this would call itself forever.
  std::as_const(*this).document();
  return document_;
}

void SearchHit::set_document(boost::json::value doc) {
  // Pending sources are dropped, or the next document() would overwrite the value set here.
  stored_.reset();
  stored_segment_.reset();
  document_ = std::move(doc);
}

void SearchHit::set_stored_document(schema::TypedDocument doc, const schema::Schema& schema) {
  stored_ = std::move(doc);
  stored_segment_.reset();
  // Only the pointer is kept, so the schema must live until document() has rendered.
  stored_schema_ = &schema;
}

void SearchHit::set_stored_segment(std::shared_ptr<const index::IndexSegment> segment,
                                   std::uint32_t doc, const schema::Schema& schema) {
  stored_.reset();
  stored_segment_ = std::move(segment);
  stored_doc_ = doc;
  stored_schema_ = &schema;
}

const std::optional<boost::json::object>& SearchHit::highlight() const {
  if (highlight_follows_) {
    // Clearing the flag makes this a one-time build: later changes to `highlights` do not reach
    // highlight_.
    highlight_follows_ = false;
    if (!highlights.empty()) highlight_ = highlights_to_object(highlights);
  }
  return highlight_;
}

std::optional<boost::json::object>& SearchHit::highlight() {
  std::as_const(*this).highlight();
  return highlight_;
}

}  // namespace halvex::search
