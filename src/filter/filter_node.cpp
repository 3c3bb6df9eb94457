// Construction helpers and the stable description of filter trees.
#include "filter/filter_node.hpp"

#include <array>

namespace halvex::filter {
namespace {

// Builds small filter trees and prints any tree as one line of text. The printing functions all
// append to one string owned by describe: append_node writes the kind's name, then visits the
// payload with Describer, which calls append_node again for the children of And, Or and Not. The
// name comes from the variant's index, so the order of the alternatives, the enum and the name
// table must agree.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    // Escaping the backslash as well as the quote keeps the closing quote unambiguous: a"b is
    // written as "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

void append_value(std::string& out, const FilterValue& v) {
  if (const auto* s = std::get_if<FilterValue::Str>(&v.value)) {
    append_quoted(out, *s);
    return;
  }
  // A Float of 2.0 arrives here as "2", just like the Int 2, and gets ".0" added below; "2.5" and
  // "inf" hold other characters and stay as they are.
  std::string text = v.to_text();
  out += text;
  // Keep a Float apart from an Int of the same value.
  if (v.is_float() && text.find_first_not_of("-0123456789") == std::string::npos) out += ".0";
}

void append_values(std::string& out, const std::vector<FilterValue>& values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    append_value(out, values[i]);
  }
  out += ']';
}

void append_field(std::string& out, std::uint16_t field) {
  out += '#';
  out += std::to_string(field);
}

// Unlike append_value, this adds no fraction, so a latitude of 5.0 prints as 5.
void append_number(std::string& out, double v) { out += float_to_text(v); }

// Declared ahead because append_children and append_node call each other.
void append_node(std::string& out, const FilterNode& node);

void append_children(std::string& out, const std::vector<FilterNode>& children) {
  out += '[';
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (i > 0) out += ", ";
    append_node(out, children[i]);
  }
  out += ']';
}

// Has one overload for each alternative of FilterNode::Variant; std::visit does not compile if a
// new kind is added without one.
struct Describer {
  std::string& out;

  void leaf(const FilterNode::FieldValueLeaf& n) {
    out += '(';
    append_field(out, n.field);
    out += ", ";
    append_value(out, n.value);
    out += ')';
  }
  void list(const FilterNode::FieldListLeaf& n) {
    out += '(';
    append_field(out, n.field);
    out += ", ";
    append_values(out, n.values);
    out += ')';
  }
  void operator()(const FilterNode::Eq& n) { leaf(n); }
  void operator()(const FilterNode::NotEq& n) { leaf(n); }
  void operator()(const FilterNode::InList& n) { list(n); }
  void operator()(const FilterNode::AllOf& n) { list(n); }
  void operator()(const FilterNode::Gt& n) { leaf(n); }
  void operator()(const FilterNode::Ge& n) { leaf(n); }
  void operator()(const FilterNode::Lt& n) { leaf(n); }
  void operator()(const FilterNode::Le& n) { leaf(n); }
  void operator()(const FilterNode::Range& n) {
    out += '(';
    append_field(out, n.field);
    out += ", ";
    append_value(out, n.lower);
    out += ", ";
    append_value(out, n.upper);
    out += ')';
  }
  void operator()(const FilterNode::StrMatch& n) {
    out += '(';
    append_field(out, n.field);
    out += ", ";
    append_quoted(out, n.text);
    out += ')';
  }
  void operator()(const FilterNode::GeoRadius& n) {
    out += '(';
    append_field(out, n.field);
    for (double v : {n.lat, n.lng, n.radius_km}) {
      out += ", ";
      append_number(out, v);
    }
    out += ')';
  }
  void operator()(const FilterNode::GeoBox& n) {
    out += '(';
    append_field(out, n.field);
    for (double v : {n.min_lat, n.min_lng, n.max_lat, n.max_lng}) {
      out += ", ";
      append_number(out, v);
    }
    out += ')';
  }
  void operator()(const FilterNode::And& n) { append_children(out, n.children); }
  void operator()(const FilterNode::Or& n) { append_children(out, n.children); }
  void operator()(const FilterNode::Not& n) {
    out += '(';
    // A Not without a child prints as Not() instead of dereferencing null.
    if (n.child) append_node(out, *n.child);
    out += ')';
  }
  void operator()(const FilterNode::NestedAnd& n) {
    out += '[';
    for (std::size_t i = 0; i < n.conditions.size(); ++i) {
      if (i > 0) out += ", ";
      // Conditions print as field=value pairs, for example NestedAnd[#3="red", #4=5].
      append_field(out, n.conditions[i].field);
      out += '=';
      append_value(out, n.conditions[i].value);
    }
    out += ']';
  }
  // The inner filter is still plain text, so it is quoted and not descended into. The other_source
  // flag is left out: two joins that differ only there print alike.
  void operator()(const FilterNode::Join& n) {
    out += '(';
    out += n.collection;
    out += ", ";
    append_quoted(out, n.filter);
    out += ')';
  }
};

void append_node(std::string& out, const FilterNode& node) {
  out += filter_kind_name(node.kind());
  std::visit(Describer{out}, node.node);
}

}  // namespace

// The names are indexed by the kind's number, so a new kind needs its name at the same position; a
// number past the table gives "?".
std::string_view filter_kind_name(FilterKind kind) {
  static constexpr std::array<std::string_view, 17> kNames = {
      "Eq",       "NotEq",     "InList", "AllOf", "Gt", "Ge",  "Lt",        "Le",  "Range",
      "StrMatch", "GeoRadius", "GeoBox", "And",   "Or", "Not", "NestedAnd", "Join"};
  const auto i = static_cast<std::size_t>(kind);
  return i < kNames.size() ? kNames[i] : "?";
}

// The child moves to the heap because a node cannot hold another node by value.
FilterNode make_not(FilterNode child) {
  return FilterNode{FilterNode::Not{std::make_unique<FilterNode>(std::move(child))}};
}

std::optional<FilterNode> and_all(std::vector<FilterNode> parts) {
  if (parts.empty()) return std::nullopt;
  // Moving the only part out avoids an And with one child. Several parts are not flattened: a part
  // that is itself an And stays nested.
  if (parts.size() == 1) return std::move(parts.front());
  return FilterNode{FilterNode::And{std::move(parts)}};
}

std::string describe(const FilterNode& node) {
  std::string out;
  append_node(out, node);
  return out;
}

std::string describe(const FilterValue& value) {
  std::string out;
  append_value(out, value);
  return out;
}

}  // namespace halvex::filter
