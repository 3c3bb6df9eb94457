// Model records: readers (object and array forms, extras, duplicates) and the masked forms.
#include "llm/models.hpp"

#include <gtest/gtest.h>

namespace halvex::llm {
namespace {

// Reads a model and writes it back with its key masked, returning the reader's message if reading
// fails. One expected string can thus stand for either outcome. Model cannot be deduced from an
// overloaded or template writer, so the tests name it explicitly.
template <class Model, class Read>
std::string round_trip(std::string_view body, Read read,
                       void (*write)(common::JsonWriter&, const Model&, KeyForm)) {
  Model m;
  auto st = common::read_json_text(body, common::kValueInput,
                                   [&](common::JsonCursor& c) { return read(c, m); });
  if (!st) return st.error().message;
  common::JsonWriter w;
  write(w, m, KeyForm::Masked);
  return w.take();
}

TEST(Models, NlSearchModelForms) {
  // Unknown members are kept and written after the known ones in key order, `a` before `b`. A
  // missing `id` becomes an empty string, a null `api_url` is left out, and the temperature 1 is
  // written as 1.0.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"model_name":"m","max_bytes":5,"b":[1],"a":{"x":null},"api_key":"sk-secret"})",
       R"({"id":"","model_name":"m","api_key":"sk-s***","max_bytes":5,"a":{"x":null},"b":[1]})"},
      {R"({"model_name":"m","temperature":1,"api_url":null})",
       R"({"id":"","model_name":"m","temperature":1.0})"},
      {R"({"max_bytes":5})", "missing field `model_name`"},
      {R"({"model_name":"m","model_name":"n"})", "duplicate field `model_name`"},
      {R"({"model_name":"m","max_bytes":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"model_name":"m","max_bytes":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"(["m"])", "invalid type: sequence, expected struct NlSearchModel"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(round_trip<NlSearchModel>(in, read_nl_search_model, write_nl_search_model), out);
  }
}

TEST(Models, ConversationModelForms) {
  // Unlike the search model, this one drops unknown members such as `other`. It also accepts an
  // array, but only with all nine elements: eight are refused even if the missing one could be
  // null. `max_bytes` may be 0 but not absent.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"model_name":"m","max_bytes":0,"other":1,"ttl":-5})",
       R"({"id":"","model_name":"m","max_bytes":0,"ttl":-5})"},
      {R"(["i","m",3,null,"abc",null,null,null,"http://x"])",
       R"({"id":"i","model_name":"m","max_bytes":3,"api_key":"***","vllm_url":"http://x"})"},
      {R"(["i","m",3,null,null,null,null,null])",
       "invalid length 8, expected struct ConversationModel with 9 elements"},
      {R"({"model_name":"m"})", "missing field `max_bytes`"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(round_trip<ConversationModel>(in, read_conversation_model, write_conversation_model),
              out);
  }
}

TEST(Models, MaskShowsAtMostFourCharacters) {
  EXPECT_EQ(mask_api_key("sk-secret-1"), "sk-s***");
  // Showing the first four characters would reveal a four-character key completely, so it is
  // masked whole.
  EXPECT_EQ(mask_api_key("abcd"), "***");
  EXPECT_EQ(mask_api_key(""), "***");
}

}  // namespace
}  // namespace halvex::llm
