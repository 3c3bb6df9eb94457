// SearchHit: the stored document and the `highlight` object, made on first use.
#include <utility>

#include "search/search_response.hpp"

namespace halvex::search {

const boost::json::value& SearchHit::document() const {
  if (stored_) {
    document_ = stored_->to_json(*stored_schema_);
    stored_.reset();
  }
  return document_;
}

boost::json::value& SearchHit::document() {
  std::as_const(*this).document();
  return document_;
}

void SearchHit::set_document(boost::json::value doc) {
  stored_.reset();
  document_ = std::move(doc);
}

void SearchHit::set_stored_document(schema::TypedDocument doc, const schema::Schema& schema) {
  stored_ = std::move(doc);
  stored_schema_ = &schema;
}

const std::optional<boost::json::object>& SearchHit::highlight() const {
  if (highlight_follows_) {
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
