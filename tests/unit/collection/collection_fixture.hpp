// Small schemas, documents and a recording overlay sink for the collection tests.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "collection/collection.hpp"
#include "collection/overlay_sink.hpp"
#include "schema/schema_def.hpp"

namespace halvex::collection::testing {

// Builds the inputs and the in-memory sink that the collection tests share. title_schema returns a
// schema still to be prepared, prepared() calls prepare() and makes it const, and doc() builds
// documents to match its fields. RecordingSink notes each accepted write or purge as a short
// string, so a test can compare what a collection sent and in which order.
inline schema::Schema title_schema(std::string name, bool realtime = true) {
  schema::Schema s;
  s.name = std::move(name);
  schema::FieldDef title;
  title.name = "title";
  title.type = schema::FieldType::String;
  schema::FieldDef rank;
  rank.name = "rank";
  rank.type = schema::FieldType::Int32;
  rank.optional = true;
  s.fields = {title, rank};
  s.index_mode = realtime ? schema::IndexMode::Realtime : schema::IndexMode::Batch;
  return s;
}

inline std::shared_ptr<const schema::Schema> prepared(schema::Schema s) {
  s.prepare();
  return std::make_shared<const schema::Schema>(std::move(s));
}

inline schema::TypedDocument doc(std::string id, std::string title, int rank = 0) {
  schema::TypedDocument d;
  d.id = std::move(id);
  // These are the places of title and rank in title_schema; reordering the fields there would put
  // the values under the wrong fields.
  d.field_ids = {0, 1};
  d.values = {schema::FieldValue(std::move(title)), schema::FieldValue(std::int32_t{rank})};
  return d;
}

struct RecordingSink : OverlaySink {
  // Guards ops against writers on several threads. Tests read ops without it, so they must join
  // their threads first.
  std::mutex mutex;
  std::vector<std::string> ops;  // "U:id", "D:id", "P:id,id"
  bool refuse = false;  // answers as a queue with no room: nothing recorded
  bool write(std::vector<std::shared_ptr<const schema::TypedDocument>> upserts,
             std::vector<std::string> deletes, std::shared_ptr<const schema::Schema>) override {
    std::lock_guard l(mutex);
    if (refuse) return false;
    for (const auto& d : upserts) ops.push_back("U:" + d->id);
    for (const auto& id : deletes) ops.push_back("D:" + id);
    return true;
  }
  bool purge(std::vector<std::string> ids) override {
    std::lock_guard l(mutex);
    if (refuse) return false;
    std::string s = "P:";
    for (std::size_t i = 0; i < ids.size(); ++i) s += (i ? "," : "") + ids[i];
    ops.push_back(s);
    return true;
  }
  std::optional<std::string> failure;  // what commit_failure reports
  std::optional<std::string> commit_failure() const override { return failure; }
};

}  // namespace halvex::collection::testing
