// Writing the search answer with the members of each object in their fixed order.
#include "search/response_json.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <utility>

#include "common/record_reader.hpp"
#include "index/index_segment.hpp"
#include "search/answer_budget.hpp"
#include "search/query_deadline.hpp"
#include "search/stored_document_json.hpp"

namespace halvex::search {
namespace {

// A hit this large is followed by a clock read: a loop over such hits stops within one of its
// deadline, not eight.
constexpr std::size_t kLargeHit = 64 << 10;

// Counts the text a writer adds against the answer's budget at each hit, group and facet:
// what was written since the last count is taken, except the text of the answer's first hit
// (of which only what reference includes added to it is counted) and the answer's own members
// around its hits and facets (skip()), whose size the request's parameters bound: an answer of
// one hit fits any budget.
class AnswerMeter {
 public:
  // Keeps references, so the writer and the budget must outlive the meter.
  AnswerMeter(const common::JsonWriter& w, AnswerBudget& budget) : w_(w), budget_(budget) {}

  // The text up to here; false once the answer is over its budget.
  bool count() { return count_to(w_.size()); }
  // The text up to here is not counted.
  void skip() { counted_ = w_.size(); }
  // After a hit whose text began at `start`.
  bool count_hit(std::size_t start, const SearchHit& hit) {
    // Two conditions guard the exemption: this meter has not yet seen a hit, and the budget still
    // reports its first.
    if (free_hit_open_ && budget_.first_hit()) {
      free_hit_open_ = false;
      // Text before the hit is still charged, the hit itself is skipped, and its included bytes
      // are charged instead. If counting stood at 100 and the hit runs from 101 to 5101 with 300
      // included bytes, the budget is asked for 1 and then 300.
      const bool ok = count_to(start);
      counted_ = w_.size();
      if (ok && !budget_.take(hit.included_bytes)) over_ = true;
      return !over_;
    }
    free_hit_open_ = false;
    return count();
  }
  bool over() const { return over_; }

 private:
  bool count_to(std::size_t end) {
    // Once over, the meter stays over and takes nothing more from the budget.
    if (!over_ && !budget_.take(end - counted_)) over_ = true;
    counted_ = end;
    return !over_;
  }

  const common::JsonWriter& w_;
  AnswerBudget& budget_;
  // Offset in the writer's text up to which everything has been either charged or skipped.
  std::size_t counted_ = 0;
  bool free_hit_open_ = true;
  bool over_ = false;
};

void write_strings(common::JsonWriter& w, std::string_view key,
                   const std::optional<std::vector<std::string>>& list) {
  // An absent list writes no member at all, while an empty one writes an empty array.
  if (!list) return;
  w.key(key);
  w.begin_array();
  for (const auto& s : *list) w.string(s);
  w.end_array();
}

void write_highlight(common::JsonWriter& w, const HitHighlight& h) {
  w.begin_object();
  w.member_string("field", h.field);
  if (h.snippet) w.member_string("snippet", *h.snippet);
  if (h.value) w.member_string("value", *h.value);
  write_strings(w, "snippets", h.snippets);
  write_strings(w, "values", h.values);
  if (h.indices) {
    w.key("indices");
    w.begin_array();
    for (auto i : *h.indices) w.u64(i);
    w.end_array();
  }
  w.member_value("matched_tokens", h.matched_tokens);
  w.end_object();
}

// hit_value builds the same members in the same order as a JSON value, so a member added here has
// to be added there too.
void write_hit(common::JsonWriter& w, const SearchHit& hit) {
  w.begin_object();
  w.key("document");
  // A hit's document can sit in an index segment, in a typed document or in a JSON value. The
  // first two are rendered from their stored form and need the hit's stored schema to be set, as
  // it is dereferenced without a test.
  if (const index::IndexSegment* segment = hit.stored_segment()) {
    write_stored_document(w, segment->docs, hit.stored_segment_doc(), *hit.stored_schema());
  } else if (const schema::TypedDocument* stored = hit.stored_document()) {
    write_stored_document(w, *stored, *hit.stored_schema());
  } else {
    w.value(hit.document());
  }
  w.member_u64("text_match", hit.text_match);
  w.key("highlights");
  w.begin_array();
  for (const auto& h : hit.highlights) write_highlight(w, h);
  w.end_array();
  // When the flag is set, the `highlight` object is rendered from the same list as `highlights`,
  // and is left out if that list is empty. Otherwise the hit's own optional value decides.
  if (hit.highlight_follows_highlights()) {
    if (!hit.highlights.empty()) {
      w.key("highlight");
      write_highlight_object(w, hit.highlights);
    }
  } else if (const auto& highlight = hit.highlight()) {
    w.member_value("highlight", *highlight);
  }
  if (const auto& t = hit.text_match_info) {
    w.key("text_match_info");
    w.begin_object();
    w.member_string("score", t->score);
    w.member_u64("fields_matched", t->fields_matched);
    w.member_u64("tokens_matched", t->tokens_matched);
    w.member_u64("num_tokens_dropped", t->num_tokens_dropped);
    w.member_string("best_field_score", t->best_field_score);
    w.member_u64("best_field_weight", t->best_field_weight);
    w.member_u64("typo_prefix_score", t->typo_prefix_score);
    w.end_object();
  }
  if (hit.hybrid_search_info) {
    w.key("hybrid_search_info");
    w.begin_object();
    w.member_f32("rank_fusion_score", hit.hybrid_search_info->rank_fusion_score);
    w.end_object();
  }
  if (hit.geo_distance_meters) w.member_value("geo_distance_meters", *hit.geo_distance_meters);
  if (hit.vector_distance) w.member_f32("vector_distance", *hit.vector_distance);
  w.end_object();
}

// Each writer below stops (false) once `meter` finds the answer over its budget or `deadline`
// has passed (either may be null).
bool write_hits_counted(common::JsonWriter& w, const std::vector<SearchHit>& hits,
                        AnswerMeter* meter, PhaseDeadline* deadline) {
  w.begin_array();
  for (const auto& hit : hits) {
    // Asked before each hit, so a passed deadline saves rendering the next one. Returning here
    // leaves the array open: after false the text is not valid JSON and has to be thrown away.
    if (deadline != nullptr && deadline->passed()) return false;
    const std::size_t start = w.size();
    write_hit(w, hit);
    // The deadline reads the clock only once in several calls; a hit of 65536 bytes or more makes
    // the next call read it.
    if (deadline != nullptr && w.size() - start >= kLargeHit) deadline->read_next();
    // The charge comes after the hit is written, so the text can exceed the budget by up to one
    // hit before the loop stops.
    if (meter != nullptr && !meter->count_hit(start, hit)) return false;
  }
  w.end_array();
  return true;
}

// The same meter runs through all groups, so the exemption for the first hit is used once per
// answer, not once per group.
bool write_grouped_hits_counted(common::JsonWriter& w, const std::vector<GroupedHit>& groups,
                                AnswerMeter* meter, PhaseDeadline* deadline) {
  w.begin_array();
  for (const auto& g : groups) {
    if (deadline != nullptr && deadline->passed()) return false;
    w.begin_object();
    w.key("group_key");
    w.begin_array();
    for (const auto& v : g.group_key) w.value(v);
    w.end_array();
    w.key("hits");
    if (!write_hits_counted(w, g.hits, meter, deadline)) return false;
    w.member_u64("found", g.found);
    w.end_object();
    // Charges what the inner loop has not: the end of the hits array, `found` and the closing
    // brace. The opening of a group, with its key, is charged together with its first hit, or here
    // if it has none.
    if (meter != nullptr && !meter->count()) return false;
  }
  w.end_array();
  return true;
}

// Takes no deadline, so just the budget can stop it, and it is asked after each whole facet, not
// after each value.
bool write_facet_counts_counted(common::JsonWriter& w,
                                const std::vector<index::FacetCounts>& facets, AnswerMeter* meter) {
  w.begin_array();
  for (const auto& f : facets) {
    w.begin_object();
    w.member_string("field_name", f.field_name);
    w.member_bool("sampled", f.sampled);
    w.key("counts");
    w.begin_array();
    for (const auto& c : f.counts) {
      w.begin_object();
      if (c.parent) {
        // Encoded JSON (sorted keys, our number forms), written as the value it holds.
        w.key("parent");
        // The encoded text goes out without being parsed, whereas facets_value has to parse it to
        // nest it in a value.
        w.raw_value(*c.parent);
      }
      w.member_string("value", c.value);
      w.member_string("highlighted", c.highlighted);
      w.member_u64("count", c.count);
      w.end_object();
    }
    w.end_array();
    w.member_u64("total_values", f.total_values);
    if (f.stats) {
      w.key("stats");
      w.begin_object();
      w.member_f64("min", f.stats->min);
      w.member_f64("max", f.stats->max);
      w.member_f64("sum", f.stats->sum);
      w.member_f64("avg", f.stats->avg);
      w.end_object();
    }
    w.end_object();
    if (meter != nullptr && !meter->count()) return false;
  }
  w.end_array();
  return true;
}

// Written whole, or stopped once `meter` (when given) finds the answer over its budget or
// `deadline` (when given) has passed: false.
bool write_response(common::JsonWriter& w, const SearchResponse& r, AnswerMeter* meter,
                    PhaseDeadline* deadline) {
  // Grouped answers differ in two places: they carry `found_docs`, and they write `grouped_hits`
  // in place of `hits`.
  const bool grouped = r.kind == SearchResponse::Kind::Grouped;
  w.begin_object();
  w.member_u64("found", r.found);
  w.member_u64("out_of", r.out_of);
  w.member_u64("page", r.page);
  if (grouped) w.member_u64("found_docs", r.found_docs);
  w.member_u64("per_page", r.per_page);
  if (grouped) {
    w.key("grouped_hits");
    // Must come after the key is written and before the first hit, so that the members above are
    // not charged to it.
    if (meter != nullptr) meter->skip();
    if (!write_grouped_hits_counted(w, r.grouped_hits, meter, deadline)) return false;
  } else {
    w.key("hits");
    if (meter != nullptr) meter->skip();
    if (!write_hits_counted(w, r.hits, meter, deadline)) return false;
  }
  w.key("facet_counts");
  // Leaves the end of the hits array and this key out of the count, so the first facet is charged
  // for its own text.
  if (meter != nullptr) meter->skip();
  if (!write_facet_counts_counted(w, r.facet_counts, meter)) return false;
  // No count follows the facets, so the members from here on cost the budget nothing. The deadline
  // is not asked again either: an answer that gets this far is finished.
  w.member_u64("search_time_ms", r.search_time_ms);
  w.member_u64("search_time_us", r.search_time_us);
  if (r.request_params) w.member_value("request_params", *r.request_params);
  if (r.metadata) w.member_value("metadata", *r.metadata);
  if (r.conversation) w.member_value("conversation", *r.conversation);
  w.member_bool("search_cutoff", r.search_cutoff);
  w.end_object();
  return meter == nullptr || !meter->over();
}

}  // namespace

void write_hits(common::JsonWriter& w, const std::vector<SearchHit>& hits) {
  // With neither a meter nor a deadline the writer cannot stop early, so its result is ignored.
  write_hits_counted(w, hits, nullptr, nullptr);
}

void write_grouped_hits(common::JsonWriter& w, const std::vector<GroupedHit>& groups) {
  write_grouped_hits_counted(w, groups, nullptr, nullptr);
}

void write_facet_counts(common::JsonWriter& w, const std::vector<index::FacetCounts>& facets) {
  write_facet_counts_counted(w, facets, nullptr);
}

namespace {

// Floats of 32 bits are widened: the value form writes every float as a 64-bit one.
boost::json::value float_value(float v) { return static_cast<double>(v); }

boost::json::array strings_value(const std::vector<std::string>& list) {
  boost::json::array out;
  out.reserve(list.size());
  for (const auto& s : list) out.emplace_back(s);
  return out;
}

// The value form of write_hit. The optional members are tested first, so an absent one leaves no
// null behind.
boost::json::object hit_value(const SearchHit& hit) {
  boost::json::object o;
  o["document"] = hit.document();
  o["text_match"] = hit.text_match;
  boost::json::array highlights;
  for (const auto& h : hit.highlights) {
    boost::json::object ho;
    ho["field"] = h.field;
    if (h.snippet) ho["snippet"] = *h.snippet;
    if (h.value) ho["value"] = *h.value;
    if (h.snippets) ho["snippets"] = strings_value(*h.snippets);
    if (h.values) ho["values"] = strings_value(*h.values);
    if (h.indices) {
      boost::json::array indices;
      for (auto i : *h.indices) indices.emplace_back(static_cast<std::uint64_t>(i));
      ho["indices"] = std::move(indices);
    }
    ho["matched_tokens"] = h.matched_tokens;
    highlights.emplace_back(std::move(ho));
  }
  o["highlights"] = std::move(highlights);
  // Here hit.highlight() alone is asked; the flag that lets write_hit render from the list is not
  // consulted.
  if (const auto& highlight = hit.highlight()) o["highlight"] = *highlight;
  if (const auto& t = hit.text_match_info) {
    o["text_match_info"] = boost::json::object{{"score", t->score},
                                               {"fields_matched", t->fields_matched},
                                               {"tokens_matched", t->tokens_matched},
                                               {"num_tokens_dropped", t->num_tokens_dropped},
                                               {"best_field_score", t->best_field_score},
                                               {"best_field_weight", t->best_field_weight},
                                               {"typo_prefix_score", t->typo_prefix_score}};
  }
  if (hit.hybrid_search_info) {
    o["hybrid_search_info"] = boost::json::object{
        {"rank_fusion_score", float_value(hit.hybrid_search_info->rank_fusion_score)}};
  }
  if (hit.geo_distance_meters) o["geo_distance_meters"] = *hit.geo_distance_meters;
  if (hit.vector_distance) o["vector_distance"] = float_value(*hit.vector_distance);
  return o;
}

// The hits, each counted against `budget` when given (of the answer's first hit only what its
// reference includes added); nullopt once the answer is over it or `deadline` has passed.
std::optional<boost::json::array> hits_value(const std::vector<SearchHit>& hits,
                                             AnswerBudget* budget, PhaseDeadline& deadline) {
  // An empty optional can mean a passed deadline or a spent budget. The caller has to find out
  // which, as search_response_to_json does with its too_large helper.
  boost::json::array out;
  out.reserve(hits.size());
  for (const auto& hit : hits) {
    if (deadline.passed()) return std::nullopt;
    boost::json::object o = hit_value(hit);
    if (budget != nullptr) {
      // No text exists in this form, so the size is estimated from the built object. Without a
      // budget nothing is estimated, and large hits then bring no early clock read.
      const std::uint64_t bytes = estimated_json_bytes(o);
      if (bytes >= kLargeHit) deadline.read_next();
      // Charged before the hit joins the array, so a hit that breaks the budget is dropped along
      // with the rest. The first hit pays for its included bytes alone, as in AnswerMeter.
      if (!budget->take(budget->first_hit() ? hit.included_bytes : bytes)) return std::nullopt;
    }
    out.emplace_back(std::move(o));
  }
  return out;
}

Result<boost::json::array> facets_value(const std::vector<index::FacetCounts>& facets,
                                        AnswerBudget* budget) {
  boost::json::array out;
  for (const auto& f : facets) {
    // A facet is estimated and charged before it is built, so one that does not fit costs no
    // copying.
    if (budget != nullptr && !budget->take(estimated_json_bytes(f))) {
      return std::unexpected(answer_too_large(budget->limit()));
    }
    boost::json::object fo;
    fo["field_name"] = f.field_name;
    fo["sampled"] = f.sampled;
    boost::json::array counts;
    for (const auto& c : f.counts) {
      boost::json::object co;
      if (c.parent) {
        // The parent is held as encoded JSON. Parsing it makes it a nested value instead of a
        // quoted string, and text that does not parse fails the whole answer.
        auto parent = common::parse_json(*c.parent);
        if (!parent) return std::unexpected(std::move(parent.error()));
        co["parent"] = std::move(*parent);
      }
      co["value"] = c.value;
      co["highlighted"] = c.highlighted;
      co["count"] = c.count;
      counts.emplace_back(std::move(co));
    }
    fo["counts"] = std::move(counts);
    fo["total_values"] = f.total_values;
    if (f.stats) {
      fo["stats"] = boost::json::object{{"min", f.stats->min},
                                        {"max", f.stats->max},
                                        {"sum", f.stats->sum},
                                        {"avg", f.stats->avg}};
    }
    out.emplace_back(std::move(fo));
  }
  return out;
}

}  // namespace

// A null budget turns the size limit off; only the deadline or a facet parent that does not parse
// can then fail the call.
Result<boost::json::value> search_response_to_json(const SearchResponse& r,
                                                   const QueryDeadline& deadline) {
  return search_response_to_json(r, nullptr, deadline);
}

Result<boost::json::value> search_response_to_json(const SearchResponse& r, AnswerBudget* budget,
                                                   const QueryDeadline& deadline) {
  // A hold that reports true is answered as a timeout, before anything is built.
  if (hold_for_tests(HoldStep::Answer, deadline)) return std::unexpected(query_timed_out());
  // One clock read per 8 hits: a hit copies its document.
  PhaseDeadline answer_deadline(SearchPhase::Answer, deadline, 8);
  // Tells apart the two reasons for stopping, with the timeout taking precedence. When `budget` is
  // null only the deadline can have stopped the hits, so passed() has to stay true once it has
  // been; otherwise the next statement would dereference null.
  const auto too_large = [&]() -> Result<boost::json::value> {
    if (answer_deadline.passed()) return std::unexpected(query_timed_out());
    return std::unexpected(answer_too_large(budget->limit()));
  };
  boost::json::object o;
  o["found"] = r.found;
  o["out_of"] = r.out_of;
  o["page"] = r.page;
  o["per_page"] = r.per_page;
  if (r.kind == SearchResponse::Kind::Grouped) {
    o["found_docs"] = r.found_docs;
    boost::json::array groups;
    for (const auto& g : r.grouped_hits) {
      auto hits = hits_value(g.hits, budget, answer_deadline);
      if (!hits) return too_large();
      // The group's key is charged after its hits, with a flat 40 bytes on top, so a group costs
      // something even when its key is empty.
      if (budget != nullptr && !budget->take(estimated_json_bytes(g.group_key) + 40)) {
        return too_large();
      }
      groups.emplace_back(boost::json::object{
          {"group_key", g.group_key}, {"hits", std::move(*hits)}, {"found", g.found}});
    }
    o["grouped_hits"] = std::move(groups);
  } else {
    auto hits = hits_value(r.hits, budget, answer_deadline);
    if (!hits) return too_large();
    o["hits"] = std::move(*hits);
  }
  // The last look at the deadline: building the facets and the remaining members is not timed.
  if (answer_deadline.passed()) return std::unexpected(query_timed_out());
  auto facets = facets_value(r.facet_counts, budget);
  // facets_value returns a complete error, either the budget's or the parser's, so it is passed on
  // without going through too_large.
  if (!facets) return std::unexpected(std::move(facets.error()));
  o["facet_counts"] = std::move(*facets);
  o["search_time_ms"] = r.search_time_ms;
  o["search_time_us"] = r.search_time_us;
  if (r.request_params) o["request_params"] = *r.request_params;
  if (r.metadata) o["metadata"] = *r.metadata;
  if (r.conversation) o["conversation"] = *r.conversation;
  o["search_cutoff"] = r.search_cutoff;
  return boost::json::value(std::move(o));
}

std::string json_error_text(const Error& error) { return error.message; }

namespace {

// Room for a typical answer at once (about 650 bytes a hit), so the text is seldom regrown.
std::size_t answer_reserve(const SearchResponse& response) {
  // Only one of the two lists is written, depending on the kind of answer; adding both counts
  // avoids a test of the kind.
  std::size_t hits = response.hits.size();
  for (const auto& g : response.grouped_hits) hits += g.hits.size();
  // Ten hits reserve 1024 + 10 x 1024 = 11264 bytes. The cap at 250 hits holds the reservation to
  // 257024 bytes however many hits the groups contain; longer text makes the writer grow.
  return 1024 + 1024 * std::min<std::size_t>(hits, 250);
}

}  // namespace

std::string write_search_response(SearchResponse&& response) {
  // Moves the response into a local, so its hits are released when the function returns and not
  // when the caller's object dies. The caller must not rely on its contents afterwards.
  const SearchResponse owned = std::move(response);
  common::JsonWriter w(common::JsonStyle::Compact, answer_reserve(owned));
  write_response(w, owned, nullptr, nullptr);
  return w.take();
}

Result<std::string> write_search_response(SearchResponse&& response,
                                          const QueryDeadline& deadline) {
  const SearchResponse owned = std::move(response);
  common::JsonWriter w(common::JsonStyle::Compact, answer_reserve(owned));
  // One clock read per 8 hits: a hit may render its stored document.
  PhaseDeadline answer_deadline(SearchPhase::Answer, deadline, 8);
  // Without a meter the deadline is the only thing that can stop the writer, so false is reported
  // as a timeout without asking further.
  if (!write_response(w, owned, nullptr, &answer_deadline)) {
    return std::unexpected(query_timed_out());
  }
  return w.take();
}

// Indented text for a response the caller keeps. No space is reserved, and with no deadline or
// budget it cannot be cut short.
std::string write_search_response_pretty(const SearchResponse& response) {
  common::JsonWriter w(common::JsonStyle::Pretty);
  write_response(w, response, nullptr, nullptr);
  return w.take();
}

namespace {

// The text of `response`, or the deadline's or the budget's refusal (the text written so far
// is freed).
Result<std::string> write_counted(common::JsonWriter& w, const SearchResponse& response,
                                  AnswerBudget& budget, const QueryDeadline& deadline) {
  // Shared by the budgeted writers, which differ only in the style of the writer they pass and in
  // who owns the response. The hold comes before any text is written.
  if (hold_for_tests(HoldStep::Answer, deadline)) return std::unexpected(query_timed_out());
  AnswerMeter meter(w, budget);
  // One clock read per 8 hits: a hit may render its stored document.
  PhaseDeadline answer_deadline(SearchPhase::Answer, deadline, 8);
  if (!write_response(w, response, &meter, &answer_deadline)) {
    // The deadline is asked first, so an answer that is both late and too large is reported as
    // timed out.
    if (answer_deadline.passed()) return std::unexpected(query_timed_out());
    return std::unexpected(answer_too_large(budget.limit()));
  }
  return w.take();
}

}  // namespace

Result<std::string> write_search_response(SearchResponse&& response, AnswerBudget& budget,
                                          const QueryDeadline& deadline) {
  const SearchResponse owned = std::move(response);
  common::JsonWriter w(common::JsonStyle::Compact, answer_reserve(owned));
  // `owned` has to live until write_counted returns, since the text is rendered from it.
  return write_counted(w, owned, budget, deadline);
}

// Same text and limits as the moving overload, but the response is only read, so the caller can go
// on using it, for instance after a refusal.
Result<std::string> write_search_response_keeping(const SearchResponse& response,
                                                  AnswerBudget& budget,
                                                  const QueryDeadline& deadline) {
  common::JsonWriter w(common::JsonStyle::Compact, answer_reserve(response));
  return write_counted(w, response, budget, deadline);
}

Result<std::string> write_search_response_pretty(const SearchResponse& response,
                                                 AnswerBudget& budget,
                                                 const QueryDeadline& deadline) {
  // Indentation is part of the text the meter measures, so the same response uses more of the
  // budget here than in compact form.
  common::JsonWriter w(common::JsonStyle::Pretty);
  return write_counted(w, response, budget, deadline);
}

}  // namespace halvex::search
