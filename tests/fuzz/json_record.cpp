// Fuzz harness: the strict JSON record reader, through the schema record and a generic walk.
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>

#include "common/record_reader.hpp"
#include "fuzz_support.hpp"
#include "schema/schema_reader.hpp"

namespace {

using namespace halvex;

// Visits every value the way the readers do: records by key, arrays by element.
Status walk(common::JsonCursor& c, int depth) {
  if (depth > 200) return {};
  switch (c.peek_kind()) {
    case common::JsonKind::Array:
      return c.read_array([&](common::JsonCursor& e, std::size_t) { return walk(e, depth + 1); });
    case common::JsonKind::Object:
      return c.read_map(
          [&](common::JsonCursor& v, std::string_view) { return walk(v, depth + 1); });
    case common::JsonKind::String: {
      std::string s;
      return c.read_string(s);
    }
    case common::JsonKind::Double: {
      double d = 0;
      return c.read_f64(d);
    }
    case common::JsonKind::Int64: {
      std::int64_t i = 0;
      return c.read_i64(i);
    }
    case common::JsonKind::Uint64: {
      std::uint64_t u = 0;
      return c.read_u64(u);
    }
    case common::JsonKind::Bool: {
      bool b = false;
      return c.read_bool(b);
    }
    default:
      c.skip();
      return {};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);

  // A schema record, with path and position in its messages.
  auto schema = schema::read_schema_text(text);
  if (schema) {
    schema->prepare();
  } else {
    FUZZ_CHECK(!schema.error().message.empty());
  }

  // The same text as events, walked generically; the events and a parsed value agree on
  // whether the text is JSON.
  auto events = common::JsonEvents::parse(text);
  auto value = common::parse_json(text);
  FUZZ_CHECK(events.has_value() == value.has_value());
  if (!events) return 0;
  (void)common::read_json_events(*events, common::kFileText,
                                 [](common::JsonCursor& c) { return walk(c, 0); });
  auto from_value = common::JsonEvents::from_value(*value);
  FUZZ_CHECK(from_value.has_value());
  (void)schema::deserialize_schema_value(*value);
  return 0;
}
