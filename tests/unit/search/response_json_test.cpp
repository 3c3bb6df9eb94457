// write_search_response: member order and presence of the compact answer.
#include "search/response_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <boost/json.hpp>

#include "common/json_write.hpp"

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
  hit.set_document(doc);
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

TEST(ResponseJson, ValueEncodingSortsKeysAndWidensFloats) {
  SearchHit hit;
  hit.set_document(boost::json::object{{"b", 1}, {"a", 2}});
  hit.text_match = 3;
  hit.vector_distance = 0.1f;
  index::FacetCounts facet;
  facet.field_name = "v";
  facet.counts.push_back({.value = "x", .highlighted = "x", .parent = R"({"k":1.5})", .count = 1});
  facet.stats = index::FacetStats{.min = 1e-6, .max = 1234, .sum = 1e16, .avg = 1e-6};
  SearchResponse r;
  r.found = 1;
  r.hits.push_back(hit);
  r.facet_counts.push_back(facet);
  auto value = search_response_to_json(r);
  ASSERT_TRUE(value);
  EXPECT_EQ(common::write_json(*value),
            R"({"facet_counts":[{"counts":[{"count":1,"highlighted":"x","parent":{"k":1.5},)"
            R"("value":"x"}],"field_name":"v","sampled":false,"stats":{"avg":1e-6,"max":1234.0,)"
            R"("min":1e-6,"sum":1e+16},"total_values":0}],"found":1,"hits":[{"document":{"a":2,"b":1},)"
            R"("highlights":[],"text_match":3,"vector_distance":0.10000000149011612}],"out_of":0,)"
            R"("page":0,"per_page":0,"search_cutoff":false,"search_time_ms":0,"search_time_us":0})");
  // The compact encoding keeps the table order and the 32-bit form.
  EXPECT_NE(write_search_response(std::move(r)).find(R"("vector_distance":0.1})"), std::string::npos);

  facet.counts[0].parent = "{broken";
  SearchResponse bad;
  bad.facet_counts.push_back(facet);
  EXPECT_FALSE(search_response_to_json(bad));
}

}  // namespace
}  // namespace halvex::search
