// embed_documents: text building, batching and the insertion of vectors.
#include "llm/embed_documents.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "llm/embedding_client.hpp"

namespace halvex::llm {
namespace {

// Gives documents the vectors their schema asks for. embed_documents works field by field: it
// collects the texts of documents without a value there, requests vectors batch by batch, and puts
// each into its document. The helpers need field_ids sorted ascending and values[i] to belong to
// field_ids[i], since lookup is a binary search and insertion changes both lists at the same
// position.
bool holds_field(const schema::TypedDocument& doc, std::uint16_t field) {
  return std::binary_search(doc.field_ids.begin(), doc.field_ids.end(), field);
}

void insert_sorted(schema::TypedDocument& doc, std::uint16_t field, Embedding vector) {
  const auto it = std::lower_bound(doc.field_ids.begin(), doc.field_ids.end(), field);
  // The position is computed before the insert, which can invalidate `it`. Inserting field 3 into
  // ids {1, 4} gives position 1 for both the id and the value.
  const auto pos = it - doc.field_ids.begin();
  doc.field_ids.insert(it, field);
  doc.values.insert(doc.values.begin() + pos, schema::FieldValue(std::move(vector)));
}

// A document waiting for its vector: its position in the list and its text.
struct PendingText {
  std::size_t doc = 0;
  std::string text;
};

}  // namespace

bool has_embedded_fields(const schema::Schema& schema) {
  return std::any_of(schema.fields.begin(), schema.fields.end(),
                     [](const schema::FieldDef& f) { return f.embed.has_value(); });
}

std::string embedding_text(const schema::TypedDocument& doc,
                           std::span<const std::uint16_t> sources) {
  std::string text;
  auto contribute = [&](const std::string& part) {
    // An empty part still adds its space once text has begun: "a", "", "b" gives "a" and "b" with
    // two spaces between, while leading empty parts add nothing.
    if (!text.empty()) text.push_back(' ');
    text += part;
  };
  for (std::uint16_t field : sources) {
    const schema::FieldValue* value = doc.value_of(field);
    if (!value) continue;
    if (const auto* s = std::get_if<std::string>(&value->v)) {
      contribute(*s);
    } else if (const auto* list = std::get_if<schema::OptStringList>(&value->v)) {
      for (const auto& element : *list) {
        if (element) contribute(*element);
      }
    }
  }
  return text;
}

Result<std::size_t> embed_documents(const schema::Schema& schema,
                                    std::vector<schema::TypedDocument>& documents,
                                    std::optional<std::uint64_t> batch_size) {
  // A batch of 0 would never advance the loop below, so it is raised to 1. The upper limit keeps
  // the cast from losing bits where size_t is narrower.
  const std::size_t batch = batch_size
                                ? static_cast<std::size_t>(std::clamp<std::uint64_t>(
                                      *batch_size, 1, std::numeric_limits<std::size_t>::max()))
                                : kDefaultEmbeddingBatchSize;
  std::size_t written = 0;
  for (std::size_t f = 0; f < schema.fields.size(); ++f) {
    const schema::FieldDef& field = schema.fields[f];
    if (!field.embed) continue;
    // Typing stores values under the field's position; the same id is used here.
    const auto target = static_cast<std::uint16_t>(f);
    std::vector<std::uint16_t> sources;
    for (const auto& name : field.embed->from) {
      // Names the schema does not know are skipped; the others keep the order of `from`, which
      // sets the order of the text.
      if (auto id = schema.field_id(name)) sources.push_back(*id);
    }
    if (sources.empty()) continue;

    std::vector<PendingText> pending;
    for (std::size_t d = 0; d < documents.size(); ++d) {
      if (holds_field(documents[d], target)) continue;  // a client's vector stays
      std::string text = embedding_text(documents[d], sources);
      if (!text.empty()) pending.push_back({d, std::move(text)});
    }

    // The step is made at the end of the body. 450 texts with a batch of 200 go out as 200, 200
    // and 50.
    for (std::size_t start = 0; start < pending.size();) {
      const std::size_t count = std::min(batch, pending.size() - start);
      std::vector<std::string> texts;
      texts.reserve(count);
      // The texts are moved out, so from here on only the `doc` index of these pending entries is
      // used.
      for (std::size_t i = start; i < start + count; ++i)
        texts.push_back(std::move(pending[i].text));
      // The two nullopt arguments select the client's default timeout and number of attempts.
      auto vectors =
          request_embeddings(field.embed->model_config, texts, std::nullopt, std::nullopt);
      if (!vectors) return std::unexpected(std::move(vectors.error()));
      for (std::size_t i = 0; i < count; ++i) {
        // Indexing by i relies on request_embeddings returning exactly one vector per text, in
        // order.
        Embedding& vec = (*vectors)[i];
        // Checked one vector at a time, so earlier vectors of the same batch are already inserted
        // when this fails.
        if (field.num_dim && vec.size() != *field.num_dim) {
          return fail(ErrorKind::BadRequest,
                      fmt::format("Model returned {}-dim vector for field `{}` (num_dim = {}).",
                                  vec.size(), field.name, *field.num_dim));
        }
        // pending skips some documents, so the stored index leads back to the right one.
        insert_sorted(documents[pending[start + i].doc], target, std::move(vec));
        ++written;
      }
      start += count;
    }
  }
  return written;
}

}  // namespace halvex::llm
