// write_search_response: member order and presence of the compact answer.
#include "search/response_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <boost/json.hpp>

namespace halvex::search {
namespace {

TEST(ResponseJson, EmptyUngroupedAnswer) {
  SearchResponse r;
  r.page = 1;
  r.per_page = 10;
  EXPECT_EQ(write_search_response(std::move(r)),
            R"({"found":0,"out_of":0,"page":1,"per_page":10,"hits":[],"facet_counts":[],)"
            R"("search_time_ms":0,"search_time_us":0,"search_cutoff":false})");
}

TEST(ResponseJson, HitsFacetsAndGroups) {
  SearchHit hit;
  boost::json::object doc;
  doc["b"] = 1;
  doc["a"] = "x\t/";
  hit.document = doc;
  hit.text_match = 7;
  hit.vector_distance = std::numeric_limits<float>::quiet_NaN();
  index::FacetCounts facet;
  facet.field_name = "brand";
  facet.counts.push_back({.value = "a", .highlighted = "a", .parent = R"({"a":"p","b":1})",
                           .count = 2});
  facet.total_values = 1;
  SearchResponse r;
  r.kind = SearchResponse::Kind::Grouped;
  r.found = 1;
  r.found_docs = 1;
  r.grouped_hits.push_back({.group_key = boost::json::array{"a"}, .found = 1, .hits = {hit}});
  r.facet_counts.push_back(facet);
  r.request_params = boost::json::object{{"q", "x"}};
  EXPECT_EQ(write_search_response(std::move(r)),
            R"({"found":1,"out_of":0,"page":0,"found_docs":1,"per_page":0,"grouped_hits":[)"
            R"({"group_key":["a"],"hits":[{"document":{"a":"x\t/","b":1},"text_match":7,)"
            R"("highlights":[],"vector_distance":null}],"found":1}],"facet_counts":[)"
            R"({"field_name":"brand","sampled":false,"counts":[{"parent":{"a":"p","b":1},"value":"a",)"
            R"("highlighted":"a","count":2}],"total_values":1}],"search_time_ms":0,)"
            R"("search_time_us":0,"request_params":{"q":"x"},"search_cutoff":false})");
}

}  // namespace
}  // namespace halvex::search
