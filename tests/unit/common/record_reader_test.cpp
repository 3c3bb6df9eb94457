/*
 * Drives the JSON record reader over three nested records and compares the filled structs or the
 * exact error text. A read function pairs a static RecordShape, which names the members, with a
 * callback that receives a member's index and reads its value into the struct; read_request hands
 * list elements to read_item, which hands inner to read_inner. The index is the only link between
 * the two, so the names in a shape and the cases of its switch must stay in the same order. Later
 * tests cover the event parser, number round trips, message helpers and damaged input.
 */
#include "common/record_reader.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/json_write.hpp"

namespace halvex::common {
namespace {

// Small records in the style of the real ones: an inner record with a
// required member, an item with every kind of member, a request holding a
// list of items.
struct Inner {
  std::string name;
  std::optional<std::string> url;
};

struct Item {
  std::optional<std::string> collection;
  std::string q;
  std::optional<std::uint64_t> per_page;
  std::optional<bool> prefix;
  std::optional<std::uint16_t> num_dim;
  // Index into the names passed to read_enum: 0 is batch, 1 is realtime. It stays 0 when the
  // member is absent, so absence reads as batch.
  std::size_t mode = 0;
  // Index into cosine, ip, l2; unset when the member is absent or null, unlike mode, which has no
  // unset state.
  std::optional<std::size_t> dist;
  std::optional<std::vector<std::string>> tags;
  std::optional<boost::json::value> meta;
  std::optional<Inner> inner;
};

struct Request {
  std::vector<Item> searches;
  std::optional<std::string> preset;
  // The underscore is there because union is a C++ keyword; the JSON member is called union.
  bool union_ = false;
};

Status read_inner(JsonCursor& c, Inner& out) {
  // The first flag makes a member required in the object form, the second in the array form. So
  // {"url":"u"} fails for want of name, while ["n"] is accepted without url.
  static const RecordShape shape("Inner", {{"name", true, true}, {"url", false, false}});
  return c.read_record(shape, [&](JsonCursor& m, std::size_t i) -> Status {
    switch (i) {
      case 0:
        return m.read_string(out.name);
      default:
        return m.read_opt_string(out.url);
    }
  });
}

Status read_item(JsonCursor& c, Item& out) {
  // In this form the second list holds the required members, here none, so {} is a valid Item. The
  // final true demands the members in array form: ["c","q",null] fails with invalid length 3.
  static const RecordShape shape(
      "Item",
      {"collection", "q", "per_page", "prefix", "num_dim", "mode", "dist", "tags", "meta", "inner"},
      {}, true);
  return c.read_record(shape, [&](JsonCursor& m, std::size_t i) -> Status {
    switch (i) {
      case 0:
        return m.read_opt_string(out.collection);
      case 1:
        return m.read_string(out.q);
      case 2:
        return m.read_opt_usize(out.per_page);
      case 3:
        return m.read_opt_bool(out.prefix);
      case 4:
        return m.read_opt_u16(out.num_dim);
      case 5:
        return m.read_enum({"batch", "realtime"}, out.mode);
      case 6: {
        // read_enum refuses null, as the mode:null case shows, so null has to be taken first; dist
        // then stays unset.
        if (m.take_null()) return {};
        std::size_t d = 0;
        // The name is read into a local and copied on success, so an unknown variant leaves dist
        // unset.
        if (auto st = m.read_enum({"cosine", "ip", "l2"}, d); !st) return st;
        out.dist = d;
        return {};
      }
      case 7:
        return m.read_opt_string_list(out.tags);
      case 8:
        return m.read_opt_json_value(out.meta);
      default:
        // Taking null before emplace keeps inner unset; emplacing first would turn null into a
        // present but empty Inner.
        if (m.take_null()) return {};
        // The Inner exists before it is read, so after a failure inner is set and may be half
        // filled. Its content counts only when the returned Status is ok.
        return read_inner(m, out.inner.emplace());
    }
  });
}

Status read_request(JsonCursor& c, Request& out) {
  // preset may be missing from an object, but an array must reach it: [[]] fails with invalid
  // length 1, while [[],null] reads and leaves union_ false.
  static const RecordShape shape(
      "Request", {{"searches", true, true}, {"preset", false, true}, {"union", false, false}});
  return c.read_record(shape, [&](JsonCursor& m, std::size_t i) -> Status {
    switch (i) {
      case 0:
        // The reference from emplace_back is valid until searches grows again. That holds here
        // because an item is read completely before the next one is appended, and read_item does
        // not touch searches.
        return m.read_array(
            [&](JsonCursor& e, std::size_t) { return read_item(e, out.searches.emplace_back()); });
      case 1:
        return m.read_opt_string(out.preset);
      default:
        // This is the plain read, not the optional one, so an absent union keeps false but an
        // explicit null is an error.
        return m.read_bool(out.union_);
    }
  });
}

// Folds success into the text ok, so accepted and rejected inputs can share one table. The Request
// is discarded; ReadsValues checks the stored values.
std::string request_error(std::string_view text, const ReadOptions& o = kRequestText) {
  Request r;
  Status st = read_json_text(text, o, [&](JsonCursor& c) { return read_request(c, r); });
  return st ? std::string("ok") : st.error().message;
}

struct MessageCase {
  const char* input;
  const char* message;
};

// The column is where reading stood when the error was found. In {"searches":[{"q":null}]} the
// null fills columns 19 to 22, so 22 is reported. A map or list of the wrong type is reported at
// its opening bracket, a missing field at the closing brace, and a duplicate at the closing quote
// of the second key. Columns start again on a new line.
TEST(RecordReader, RequestMessages) {
  // Unknown members are skipped even when repeated, and names are case-sensitive, so Q is not q. A
  // number counts as an integer only without fraction or exponent and within 64 bits: 1e2 is
  // reported as floating point 100.0, and 18446744073709551616, one past the largest unsigned
  // value, also turns into floating point. A wrong kind is an invalid type, while an integer
  // outside the target's range, such as 65536 for u16, is an invalid value.
  const MessageCase cases[] = {
      // Accepted shapes.
      {R"({"searches":[]})", "ok"},
      {R"({"searches":[{"q":"a","x":1,"x":[{}],"Q":2}],"other":null})", "ok"},
      {R"({"searches":[{"per_page":18446744073709551615,"num_dim":65535}]})", "ok"},
      {R"({"searches":[{"mode":"realtime","dist":{"l2":null},"prefix":null}]})", "ok"},
      {R"({"searches":[],"preset":null})", "ok"},
      {R"([[],null])", "ok"},
      {R"([[],"p",true])", "ok"},
      // Missing and duplicate.
      {R"({})", "missing field `searches` at line 1 column 2"},
      {R"({"union":true})", "missing field `searches` at line 1 column 14"},
      {R"({"searches":[],"searches":[]})", "duplicate field `searches` at line 1 column 25"},
      {R"({"searches":[{"q":"a","q":"b"}]})",
       "searches[0]: duplicate field `q` at line 1 column 25"},
      {R"({"searches":[{"inner":{"url":"u"}}]})",
       "searches[0].inner: missing field `name` at line 1 column 33"},
      // Invalid types, with every form of the found value.
      {R"({"searches":[{"q":null}]})",
       "searches[0].q: invalid type: null, expected a string at line 1 column 22"},
      {R"({"searches":[{"per_page":"10"}]})",
       "searches[0].per_page: invalid type: string \"10\", expected usize at line 1 column 29"},
      {R"({"searches":[{"per_page":10.5}]})",
       "searches[0].per_page: invalid type: floating point `10.5`, expected usize at line 1 "
       "column 29"},
      {R"({"searches":[{"per_page":1e2}]})",
       "searches[0].per_page: invalid type: floating point `100.0`, expected usize at line 1 "
       "column 28"},
      {R"({"searches":[{"per_page":18446744073709551616}]})",
       "searches[0].per_page: invalid type: floating point `18446744073709552000.0`, expected "
       "usize at line 1 column 45"},
      {R"({"searches":[{"prefix":"true"}]})",
       "searches[0].prefix: invalid type: string \"true\", expected a boolean at line 1 column "
       "29"},
      {R"({"searches":[{},{"prefix":1}]})",
       "searches[1].prefix: invalid type: integer `1`, expected a boolean at line 1 column 27"},
      {R"({"searches":[{"q":true}]})",
       "searches[0].q: invalid type: boolean `true`, expected a string at line 1 column 22"},
      {R"({"searches":[{"q":{}}]})",
       "searches[0].q: invalid type: map, expected a string at line 1 column 19"},
      {R"({"searches":[{"q":[]}]})",
       "searches[0].q: invalid type: sequence, expected a string at line 1 column 19"},
      {R"({"searches":[{"per_page":"a\"b\\c"}]})",
       R"(searches[0].per_page: invalid type: string "a\"b\\c", expected usize at line 1 column 34)"},
      {R"({"searches":[{"tags":"a"}]})",
       "searches[0].tags: invalid type: string \"a\", expected a sequence at line 1 column 24"},
      {R"({"searches":[{"tags":["a",null]}]})",
       "searches[0].tags[1]: invalid type: null, expected a string at line 1 column 30"},
      {R"({"searches":{}})",
       "searches: invalid type: map, expected a sequence at line 1 column 13"},
      {R"({"searches":["x"]})",
       "searches[0]: invalid type: string \"x\", expected struct Item at line 1 column 16"},
      {R"({"searches":[],"union":null})",
       "union: invalid type: null, expected a boolean at line 1 column 27"},
      {R"("x")", "invalid type: string \"x\", expected struct Request at line 1 column 3"},
      // Invalid values.
      {R"({"searches":[{"per_page":-1}]})",
       "searches[0].per_page: invalid value: integer `-1`, expected usize at line 1 column 27"},
      {R"({"searches":[{"num_dim":65536}]})",
       "searches[0].num_dim: invalid value: integer `65536`, expected u16 at line 1 column 29"},
      {R"({"searches":[{"num_dim":384.0}]})",
       "searches[0].num_dim: invalid type: floating point `384.0`, expected u16 at line 1 "
       "column 29"},
      // Enums.
      {R"({"searches":[{"mode":"Batch"}]})",
       "searches[0].mode: unknown variant `Batch`, expected `batch` or `realtime` at line 1 "
       "column 28"},
      {R"({"searches":[{"dist":"dot"}]})",
       "searches[0].dist: unknown variant `dot`, expected one of `cosine`, `ip`, `l2` at line 1 "
       "column 26"},
      {R"({"searches":[{"dist":{"x":null}}]})",
       "searches[0].dist: unknown variant `x`, expected one of `cosine`, `ip`, `l2` at line 1 "
       "column 25"},
      {R"({"searches":[{"mode":{"batch":null,"realtime":null}}]})",
       "searches[0].mode: invalid value: map, expected map with a single key at line 1 column "
       "22"},
      {R"({"searches":[{"mode":{}}]})",
       "searches[0].mode: invalid value: map, expected map with a single key at line 1 column "
       "22"},
      {R"({"searches":[{"mode":{"realtime":{}}}]})",
       "searches[0].mode: invalid type: map, expected unit at line 1 column 34"},
      {R"({"searches":[{"mode":5}]})",
       "searches[0].mode: invalid type: integer `5`, expected string or map at line 1 column 22"},
      {R"({"searches":[{"mode":null}]})",
       "searches[0].mode: invalid type: null, expected string or map at line 1 column 25"},
      // Array form.
      {R"([])", "invalid length 0, expected struct Request with 3 elements at line 1 column 2"},
      {R"([[]])", "invalid length 1, expected struct Request with 3 elements at line 1 column 4"},
      {R"([[],null,false,1])", "trailing characters at line 1 column 16"},
      {R"({"searches":[["c","q",null]]})",
       "searches[0]: invalid length 3, expected struct Item with 10 elements at line 1 column "
       "27"},
      {R"({"searches":[{"inner":[]}]})",
       "searches[0].inner: invalid length 0, expected struct Inner with 2 elements at line 1 "
       "column 24"},
      {R"({"searches":[{"inner":["n"]}]})", "ok"},
      // Positions on later lines.
      {R"({"searches":[{"q":"a,b:}{[ \"]","per_page":true}]})",
       "searches[0].per_page: invalid type: boolean `true`, expected usize at line 1 column 47"},
      {"{\n  \"searches\": [\n    {\"q\": 5}\n  ]\n}",
       "searches[0].q: invalid type: integer `5`, expected a string at line 3 column 11"},
  };
  // The input is printed on a mismatch because the messages alone do not identify the row.
  for (const auto& c : cases) EXPECT_EQ(request_error(c.input), c.message) << c.input;
}

// Syntax errors win over shape errors. In {"searches":[1 2]} the 1 is no Item, yet the message is
// about the missing comma at column 16, further on in the text.
TEST(RecordReader, SyntaxMessages) {
  // An EOF message names the innermost thing still open: a list after the opening bracket, the
  // object once the list is closed, a string inside "ab. Its column is the number of characters
  // present, hence 0 for empty text.
  const MessageCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"({"searches":[)", "EOF while parsing a list at line 1 column 13"},
      {R"({"searches":[])", "EOF while parsing an object at line 1 column 14"},
      {R"({"searches":"ab)", "EOF while parsing a string at line 1 column 15"},
      {R"({"searches":[]}x)", "trailing characters at line 1 column 16"},
      {R"({"searches":[]} {})", "trailing characters at line 1 column 17"},
      {R"({"searches" []})", "expected `:` at line 1 column 13"},
      {R"({"searches":})", "expected value at line 1 column 13"},
      {R"({"searches":[1 2]})", "expected `,` or `]` at line 1 column 16"},
      {R"({"searches":[] "x":1})", "expected `,` or `}` at line 1 column 16"},
      {R"({searches:[]})", "key must be a string at line 1 column 2"},
      {R"({"searches":[1,]})", "trailing comma at line 1 column 16"},
      {R"({"searches":[tru]})", "expected value at line 1 column 14"},
      {"{\"searches\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a "
       "string at line 1 column 15"},
      {R"({"searches":"\x"})", "invalid escape at line 1 column 15"},
      {R"({"searches":1.})", "invalid number at line 1 column 15"},
      {R"({"searches":[1.5e999]})", "number out of range at line 1 column 21"},
  };
  for (const auto& c : cases) {
    Request r;
    Status st = read_json_text(c.input, kRequestText,
                               [&](JsonCursor& cur) { return read_request(cur, r); });
    // ASSERT ends the test here, before error() is called on a Status that carries no error.
    ASSERT_FALSE(st) << c.input;
    EXPECT_EQ(st.error().message, c.message) << c.input;
    // Text that is not JSON gives BadRequest, whereas well-formed JSON of the wrong shape gives
    // InvalidData, so a caller can tell the two apart by kind.
    EXPECT_EQ(st.error().kind, ErrorKind::BadRequest) << c.input;
  }
}

TEST(RecordReader, ShapeErrorsAreInvalidData) {
  Request r;
  // {} parses without trouble and fails only because searches is missing, which makes it a pure
  // shape error.
  Status st = read_json_text("{}", kRequestText, [&](JsonCursor& c) { return read_request(c, r); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::InvalidData);
}

TEST(RecordReader, DepthLimit) {
  // Builds balanced brackets, so depth is the one thing that can be wrong: nested(2) is [[]].
  auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  // 128 levels is the deepest accepted nesting. With 129 the error comes at the bracket that opens
  // the extra level, which is why the column is 129 as well.
  EXPECT_TRUE(JsonEvents::parse(nested(128)));
  auto deep = JsonEvents::parse(nested(129));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded at line 1 column 129");
  // Far deeper input fails the same way, without exhausting the stack.
  EXPECT_FALSE(JsonEvents::parse(nested(100000)));
  // parse_json has to keep the same limit as the event parser.
  EXPECT_FALSE(parse_json(nested(129)));

  // Boost's own parser stops at 32 levels by default, so its limit is raised to build a value 100
  // deep.
  boost::json::value v = boost::json::parse(nested(100), {}, {.max_depth = 1000});
  EXPECT_TRUE(JsonEvents::from_value(v));
  // from_value takes its limit as an argument: 100 levels pass with the default but not with 50.
  EXPECT_FALSE(JsonEvents::from_value(v, 50));
}

TEST(RecordReader, ReadsValues) {
  Request r;
  // The first item sets all ten members and the second only q, so one text covers both filled and
  // untouched fields. mode is given in its map form, {"realtime":null}, and dist as a plain
  // string.
  Status st = read_json_text(
      R"({"union":true,"searches":[{"collection":"c","q":"h\u00e9","per_page":7,"prefix":false,)"
      R"("num_dim":384,"mode":{"realtime":null},"dist":"ip","tags":["a","b"],)"
      R"("meta":{"z":1,"a":[1.5,-2,null],"z":2},"inner":{"name":"n","url":null}},{"q":"x"}]})",
      kRequestText, [&](JsonCursor& c) { return read_request(c, r); });
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_TRUE(r.union_);
  ASSERT_EQ(r.searches.size(), 2u);
  const Item& a = r.searches[0];
  // An optional compared with a plain value is unequal when unset, so these checks cover presence
  // as well as content.
  EXPECT_EQ(a.collection, "c");
  EXPECT_EQ(a.q, "h\xc3\xa9");
  EXPECT_EQ(a.per_page, 7u);
  EXPECT_EQ(a.prefix, false);
  EXPECT_EQ(a.num_dim, 384);
  EXPECT_EQ(a.mode, 1u);
  EXPECT_EQ(a.dist, 1u);
  EXPECT_EQ(a.tags, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(a.meta);
  // The input has z twice, as 1 and then 2. The last value stays, and z is written once, after a.
  EXPECT_EQ(write_json(*a.meta), R"({"a":[1.5,-2,null],"z":2})");
  ASSERT_TRUE(a.inner);
  EXPECT_EQ(a.inner->name, "n");
  // url was given as null, which must leave it unset just as if it were absent.
  EXPECT_FALSE(a.inner->url);
  const Item& b = r.searches[1];
  EXPECT_EQ(b.q, "x");
  EXPECT_FALSE(b.collection || b.per_page || b.prefix || b.num_dim || b.dist || b.tags || b.meta ||
               b.inner);
  EXPECT_EQ(b.mode, 0u);
}

TEST(RecordReader, SourcesDifferOnlyWhereTheyShould) {
  // The counterpart of request_error for an already parsed value, which is read as an Item.
  auto item_error = [](const boost::json::value& v, const ReadOptions& o) {
    Item it;
    Status st = read_json_value(v, o, [&](JsonCursor& c) { return read_item(c, it); });
    return st ? std::string("ok") : st.error().message;
  };
  // Item has ten members and the first ten elements fit them in order, so the extra 9 is the only
  // fault. Its wording depends on the source: fewer elements for a value, 10 elements for content,
  // and trailing characters for text.
  boost::json::value eleven = boost::json::parse(R"(["c","q",1,true,2,"batch","l2",[],{},null,9])");
  EXPECT_EQ(item_error(eleven, kValueInput), "invalid length 11, expected fewer elements in array");
  EXPECT_EQ(item_error(eleven, ReadOptions{JsonSource::Content, false, false}),
            "invalid length 11, expected 10 elements in sequence");
  // Path without position for a value.
  EXPECT_EQ(item_error(boost::json::parse(R"({"per_page":true})"),
                       ReadOptions{JsonSource::Value, true, false}),
            "per_page: invalid type: boolean `true`, expected usize");
  // With kValueInput the same fault has no per_page prefix; the first flag of ReadOptions above is
  // what adds the path.
  EXPECT_EQ(item_error(boost::json::parse(R"({"per_page":true})"), kValueInput),
            "invalid type: boolean `true`, expected usize");
  // A unit variant given as {} passes only for stored content.
  boost::json::value empty_unit = boost::json::parse(R"({"mode":{"realtime":{}}})");
  EXPECT_EQ(item_error(empty_unit, ReadOptions{JsonSource::Content, false, false}), "ok");
  EXPECT_EQ(item_error(empty_unit, kValueInput), "invalid type: map, expected unit");
  // File text: position, no path.
  EXPECT_EQ(request_error(R"({"searches":[{"q":1}]})", kFileText),
            "invalid type: integer `1`, expected a string at line 1 column 19");
}

TEST(RecordReader, ForkReadsOneObjectWithTwoTables) {
  // A stored record whose own member is taken out by one table; the rest is
  // read by a second table that skips it.
  static const RecordShape outer("Stored", {{"created_at", true, true}});
  std::uint64_t created = 0;
  Item item;
  Status st = read_json_text(
      R"({"q":"x","created_at":5,"per_page":2})", kFileText, [&](JsonCursor& c) -> Status {
        // Reading through a copy leaves c at the start of the object, so the object can be read a
        // second time.
        JsonCursor first = c;
        // outer knows only created_at; q and per_page are unknown to it and skipped without error.
        if (auto s = first.read_record(
                outer, [&](JsonCursor& m, std::size_t) { return m.read_u64(created); });
            !s) {
          return s;
        }
        // This cursor sees the whole object again. read_item then passes over created_at, which is
        // not in its shape, so the two shapes can divide one object between them.
        JsonCursor second = c.fork_and_skip();
        return read_item(second, item);
      });
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(created, 5u);
  EXPECT_EQ(item.q, "x");
  EXPECT_EQ(item.per_page, 2u);
}

TEST(RecordReader, ShapeLookup) {
  // page is also the tail of per_page, so a lookup that compared only part of a name would return
  // the wrong index.
  static const RecordShape shape("S", {"a", "bb", "ccc", "per_page", "page"}, {"a"}, false);
  EXPECT_EQ(shape.find("a"), 0);
  EXPECT_EQ(shape.find("page"), 4);
  EXPECT_EQ(shape.find("per_page"), 3);
  // -1 means not found, and a difference in case is enough for that.
  EXPECT_EQ(shape.find("Page"), -1);
  EXPECT_EQ(shape.find(""), -1);
  // required comes from the second list, array_required from the last argument, which applies to
  // members outside that list too.
  EXPECT_TRUE(shape.member(0).required);
  EXPECT_FALSE(shape.member(1).array_required);
}

TEST(RecordReader, DenyUnknownFields) {
  // After a list of members with flags, the last argument refuses unknown names. In the form that
  // takes bare names, the last argument means array_required instead, so the two are easy to mix
  // up.
  static const RecordShape shape("S", {{"a", false, false}, {"b", false, false}}, true);
  Status st = read_json_text(R"({"a":1,"c":2})", kFileText, [&](JsonCursor& c) {
    return c.read_record(shape, [](JsonCursor& m, std::size_t) {
      // The value of a must be consumed for the reader to move on to c. The error is then placed
      // at column 10, the closing quote of "c".
      m.skip();
      return Status{};
    });
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "unknown field `c`, expected `a` or `b` at line 1 column 10");
}

TEST(RecordReader, ParseJsonKeepsLastOfRepeatedKeys) {
  auto v = parse_json(R"({"b":1,"a":2,"b":{"y":[true,"s",1e300,-3]}})");
  ASSERT_TRUE(v);
  // The expected text differs from the input in two ways: b stands once, after a, with its last
  // value, and 1e300 is written with a plus sign.
  EXPECT_EQ(write_json(*v), R"({"a":2,"b":{"y":[true,"s",1e+300,-3]}})");
}

// Every finite double written in its shortest form reads back as the same
// double (the parser's own conversion alone is off by one unit for some).
TEST(RecordReader, FloatsRoundTripExactly) {
  // The fixed seed gives the same doubles on each run, so a failure can be repeated.
  std::mt19937_64 rng(99);
  int checked = 0;
  while (checked < 20000) {
    // Random bit patterns spread over the whole exponent range, tiny and huge values included,
    // which a uniform draw from an interval would hardly reach.
    std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // About one pattern in 2048 is an infinity or NaN, which JSON cannot express. These are not
    // counted, so 20000 finite values are still checked.
    if (!std::isfinite(d)) continue;
    ++checked;
    std::string text = format_json_f64(d);
    auto v = parse_json(text);
    ASSERT_TRUE(v) << text;
    // A parsed number may be held as an integer, where get_double does not apply; to_number
    // converts it.
    double back = v->is_double() ? v->get_double() : static_cast<double>(v->to_number<double>());
    ASSERT_EQ(back, d) << text;
  }
  EXPECT_EQ(parse_json("1.3927926388013963e-143")->get_double(), 1.3927926388013963e-143);
}

TEST(RecordReader, MessageHelpers) {
  std::string_view none[] = {"x"};
  // The wording follows the count: one name stands alone, two are joined by or, three or more are
  // introduced by one of, and an empty list has its own sentence.
  EXPECT_EQ(format_expected_names(std::span<const std::string_view>(none, 1)), "`x`");
  EXPECT_EQ(format_expected_names({}), "there are no variants");
  // Small values are spelled out without an exponent, and 0.0 keeps its fraction so that it still
  // reads as floating point.
  EXPECT_EQ(describe_json_double(1e-7), "0.0000001");
  EXPECT_EQ(describe_json_double(-2.5), "-2.5");
  EXPECT_EQ(describe_json_double(0.0), "0.0");
  // Quotes and backslashes are escaped, but the newline goes into the message as it is.
  EXPECT_EQ(describe_json_string("a\"\\b\n"), "string \"a\\\"\\\\b\n\"");
  std::string_view modes[] = {"batch", "realtime"};
  // The helpers give the bare message; path and position are added when a reader reports the
  // error.
  EXPECT_EQ(unknown_variant_error("Batch", modes).message,
            "unknown variant `Batch`, expected `batch` or `realtime`");
  EXPECT_EQ(json_invalid_type_error("null", "a string").message,
            "invalid type: null, expected a string");
  EXPECT_EQ(json_error_from_string("x").kind, ErrorKind::InvalidData);
}

// Truncations and bit flips of valid input never crash; whatever is accepted
// writes back as JSON that reads again.
TEST(RecordReader, DamagedInputNeverCrashes) {
  // Well-formed JSON with escapes, nested meta, an enum in map form and an inner in array form, so
  // that damage can land in many different branches.
  const std::string valid =
      R"({"union":false,"preset":"p","searches":[{"collection":"c","q":"a\"\\ \u00e9\n",)"
      R"("per_page":7,"prefix":true,"num_dim":3,"mode":{"batch":null},"dist":"l2",)"
      R"("tags":["x","y"],"meta":{"k":[1,2.5,{"z":null}]},"inner":["n","u"]},[]]})";
  std::mt19937 rng(12345);
  for (int round = 0; round < 20000; ++round) {
    std::string s = valid;
    // Rounds take turns: cut the text short, flip one bit, or overwrite three places with random
    // bytes.
    switch (round % 3) {
      case 0:
        // The remainder is below the full size, so at least the last character goes, and the text
        // may become empty.
        s.resize(rng() % s.size());
        break;
      case 1:
        s[rng() % s.size()] ^= static_cast<char>(1u << (rng() % 8));
        break;
      default:
        for (int k = 0; k < 3; ++k) s[rng() % s.size()] = static_cast<char>(rng() % 256);
    }
    Request r;
    Status st = read_json_text(s, kRequestText, [&](JsonCursor& c) { return read_request(c, r); });
    if (!st) {
      EXPECT_FALSE(st.error().message.empty());
    }
    // parse_json applies no shape, so it can accept damaged text that read_request turns down.
    auto v = parse_json(s);
    if (v) {
      auto again = parse_json(write_json(*v));
      ASSERT_TRUE(again) << s;
    }
  }
}

// One event buffer reused across texts: each parse sees only its own text, whatever came
// before (a longer text, a failure, escapes), and parse_json's per-thread buffer likewise.
TEST(RecordReader, ReusedEventBufferParsesEachTextAlone) {
  JsonEvents ev;
  const std::string long_text = R"({"k":")" + std::string(5000, 'x') + R"(","a":[1,2,3]})";
  ASSERT_TRUE(JsonEvents::parse_into(ev, long_text));
  // Ten events: object start, key k, its string, key a, array start, three numbers, array end,
  // object end.
  EXPECT_EQ(ev.events().size(), 10u);
  // This parse stops partway through an object, so events of an unfinished text may be left in the
  // buffer. The message must equal that of a fresh parse.
  auto bad = JsonEvents::parse_into(ev, R"({"a":1,})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, JsonEvents::parse(R"({"a":1,})").error().message);
  ASSERT_TRUE(JsonEvents::parse_into(ev, R"({"s":"q\"\u00e9"})"));
  ASSERT_EQ(ev.events().size(), 4u);
  // Event 2 is the value, after the object start and the key. Its text is decoded, while ev.text()
  // below still returns the source with its escapes.
  EXPECT_EQ(ev.events()[2].text(), "q\"\xC3\xA9");
  EXPECT_EQ(ev.text(), R"({"s":"q\"\u00e9"})");

  // The second round starts after a short text, so the long one is also parsed in a buffer that
  // has already seen a failure.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(parse_json(long_text)->at("k").as_string().size(), 5000u);
    EXPECT_FALSE(parse_json("[1,"));
    EXPECT_EQ(*parse_json(R"(["a"])"), boost::json::parse(R"(["a"])"));
  }
}

}  // namespace
}  // namespace halvex::common
