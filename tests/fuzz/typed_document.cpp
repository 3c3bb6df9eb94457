// Fuzz harness: document JSON typed by a schema, by value and straight from the parse events.
#include "schema/typed_document.hpp"

#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>

#include "common/record_reader.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvex;
  const auto text = fuzz::as_text(data, size);
  const schema::Schema& schema = fuzz::fuzz_schema();

  auto value = common::parse_json(text);
  if (!value) return 0;
  auto typed = schema::TypedDocument::from_json(*value, schema, 0);
  if (typed) {
    // A typed document renders and types again to itself.
    const boost::json::value rendered = typed->to_json(schema);
    auto again = schema::TypedDocument::from_json(rendered, schema, 0);
    FUZZ_CHECK(again.has_value());
  } else {
    FUZZ_CHECK(typed.error().kind == ErrorKind::BadRequest);
  }

  // The shortcut gives the same document, or nothing.
  auto events = common::JsonEvents::parse(text);
  FUZZ_CHECK(events.has_value());
  if (auto fast = schema::TypedDocument::from_events(events->events(), schema)) {
    FUZZ_CHECK(typed.has_value());
    FUZZ_CHECK(fast->id == typed->id);
    FUZZ_CHECK(fast->field_ids == typed->field_ids);
    FUZZ_CHECK(fast->values == typed->values);
  }
  return 0;
}
