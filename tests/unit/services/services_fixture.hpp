// The small fixtures of the services tests: a realtime collection of one string field and its
// documents, a books schema, a scoped key, an in-place job spawner.
#pragma once

#include <string>
#include <utility>

#include <boost/json/value.hpp>
#include <functional>

#include "auth/auth_middleware.hpp"
#include "common/record_reader.hpp"
#include "llm/embedding_job.hpp"
#include "schema/schema_def.hpp"
#include "schema/typed_document.hpp"

namespace halvex::services::test {

inline schema::Schema notes_schema(std::string name = "notes", bool persistence = true) {
  schema::Schema s;
  s.name = std::move(name);
  schema::FieldDef title;
  title.name = "title";
  title.type = schema::FieldType::String;
  s.fields = {title};
  s.index_mode = schema::IndexMode::Realtime;
  s.persistence_enabled = persistence;
  return s;
}

inline schema::TypedDocument note(std::string id) {
  schema::TypedDocument d;
  d.id = std::move(id);
  d.field_ids = {0};
  d.values = {schema::FieldValue(std::string("t"))};
  return d;
}

// "books": title, and an optional author.
inline schema::Schema books_schema(schema::IndexMode mode) {
  schema::Schema s;
  s.name = "books";
  schema::FieldDef title;
  title.name = "title";
  title.type = schema::FieldType::String;
  schema::FieldDef author;
  author.name = "author";
  author.type = schema::FieldType::String;
  author.optional = true;
  s.fields = {title, author};
  s.index_mode = mode;
  return s;
}

// Runs a provider job on the calling thread.
inline const llm::JobSpawner kInPlace = [](std::function<void()> job) { job(); };

inline boost::json::value json(const char* text) { return *common::parse_json(text); }

// A key scoped to every collection with the document filter `filter`.
inline auth::ResolvedKey scoped_to(const char* filter) {
  auth::PersistedKey k;
  k.value = "abcdefgh";
  k.value_prefix = "abcd";
  k.actions = {"*"};
  k.collections = {"*"};
  auth::ScopedKeyParams params;
  params.filter_by = filter;
  return auth::ResolvedKey::scoped_key(std::move(k), params);
}

}  // namespace halvex::services::test
