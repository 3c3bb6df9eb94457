// Descriptions of sort clauses.
#include "search/sort_spec.hpp"

#include <fmt/format.h>

#include "search/sort_parser_text.hpp"

namespace halvex::search {
namespace {

// Turns sort clauses into one-line text: the key is rendered by visiting its variant, the
// direction is added as a suffix, and the list form joins the single descriptions.
std::string describe_key(const SortSpec::Key& key) {
  using detail::format_shortest_f64;
  // One overload for each alternative of SortSpec::Key; std::visit does not compile if a new
  // alternative has none.
  struct Visitor {
    std::string operator()(const SortSpec::TextMatch&) const { return "TextMatch"; }
    std::string operator()(const SortSpec::Field& f) const {
      return fmt::format("Field(#{})", f.field_id);
    }
    std::string operator()(const SortSpec::Decay& d) const {
      const DecayExpr& e = d.expr;
      return fmt::format("Decay(#{}, {}, origin {}, scale {}, offset {}, decay {})", e.field_id,
                         decay_func_name(e.func), e.origin, e.scale, e.offset,
                         format_shortest_f64(e.decay));
    }
    std::string operator()(const SortSpec::GroupFound&) const { return "GroupFound"; }
    std::string operator()(const SortSpec::Geo& g) const {
      return fmt::format("Geo(#{}, {}, {})", g.field_id, format_shortest_f64(g.lat),
                         format_shortest_f64(g.lng));
    }
    std::string operator()(const SortSpec::VectorDistance&) const { return "VectorDistance"; }
    std::string operator()(const SortSpec::Join& j) const {
      return fmt::format("Join({}.{})", j.collection, j.field);
    }
  };
  return std::visit(Visitor{}, key);
}

}  // namespace

std::string describe(const SortSpec& spec) {
  return describe_key(spec.key) + (spec.order == SortOrder::Asc ? ":asc" : ":desc");
}

std::string describe(std::span<const SortSpec> specs) {
  std::string out;
  for (const SortSpec& s : specs) {
    // Testing `out` for emptiness finds the first clause, because a description is never empty: it
    // ends in at least ":asc" or ":desc".
    if (!out.empty()) out += ", ";
    out += describe(s);
  }
  return out;
}

}  // namespace halvex::search
