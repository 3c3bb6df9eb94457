// Joins across collections against a brute-force model: JOIN leaves in both directions per
// segment and on overlay documents, whole searches, reference facets, includes and access.
#include "collection/request_joins.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>

#include "collection/collection_registry.hpp"
#include "collection/snapshot_search.hpp"
#include "collection_fixture.hpp"
#include "search/answer_budget.hpp"

namespace halvex::collection {
namespace {

using schema::FieldType;
using schema::FieldValue;

// Each product gets one of these brands, so the four brand filters of the forward test split the
// live products into disjoint groups that together cover them all.
constexpr std::array<const char*, 4> kBrands = {"acme", "bolt", "core", "dyna"};

schema::FieldDef field(std::string name, FieldType type, bool facet = false, bool sort = false,
                       bool optional = false) {
  schema::FieldDef f;
  f.name = std::move(name);
  f.type = type;
  f.facet = facet;
  f.sort = sort;
  f.optional = optional;
  return f;
}

// The position in fields is the field id that product_doc writes: brand is 0 and price is 1.
// Reordering the list without changing product_doc would put values under the wrong field.
schema::Schema products_schema() {
  schema::Schema s;
  s.name = "products";
  s.fields = {field("brand", FieldType::String, true),
              field("price", FieldType::Int32, false, true, true)};
  s.index_mode = schema::IndexMode::Realtime;
  return s;
}

// product_id must stay at position 0: order_doc writes it there, the hand-built forward selections
// name field 0, and the sort value test reads value_of(0).
schema::Schema orders_schema() {
  schema::Schema s;
  s.name = "orders";
  schema::FieldDef ref = field("product_id", FieldType::StringArray);
  // This makes product_id the side that holds the reference, so a join from orders to products
  // runs Forward and one from products to orders runs Reverse. Orders may name products that do
  // not exist; the fixture writes such orders and expects them to be accepted.
  ref.reference = "products.id";
  s.fields = {ref, field("qty", FieldType::Int32, false, true)};
  s.index_mode = schema::IndexMode::Realtime;
  return s;
}

// An empty price means that the stored document has no price field at all, which differs from a
// price of 0.
struct Product {
  std::string brand;
  std::optional<int> price;
};
// The list is kept as drawn, with repeats and with ids that name no product, because facets,
// includes and sort values treat those cases differently.
struct Order {
  std::vector<std::string> products;
  int qty = 0;
};

schema::TypedDocument product_doc(const std::string& id, const Product& p) {
  schema::TypedDocument d;
  d.id = id;
  d.field_ids = {0};
  d.values = {FieldValue(p.brand)};
  // The field id and its value are pushed together or not at all, which keeps the two vectors the
  // same length: {0} with one value, or {0, 1} with two.
  if (p.price) {
    d.field_ids.push_back(1);
    d.values.push_back(FieldValue(std::int32_t{*p.price}));
  }
  return d;
}

schema::TypedDocument order_doc(const std::string& id, const Order& o) {
  schema::TypedDocument d;
  d.id = id;
  d.field_ids = {0, 1};
  // An order without products still carries the field, holding an empty list, so an order with
  // nothing to join is tested as a present but empty reference.
  schema::OptStringList list(o.products.begin(), o.products.end());
  d.values = {FieldValue(std::move(list)), FieldValue(std::int32_t{o.qty})};
  return d;
}

// A seed given in the environment repeats a run. Text that is not a number parses as 0, which
// still gives a fixed seed.
std::uint64_t seed() {
  if (const char* s = std::getenv("HALVEX_TEST_SEED")) return std::strtoull(s, nullptr, 10);
  return std::random_device{}();
}

// Two collections built in rounds (each folded into a segment), with rewrites that leave
// deleted copies behind, then an overlay of updates, new documents and deletions. The maps
// hold what is live.
class Joins : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = std::make_shared<CollectionRegistry>();
    products_ = *registry_->create_collection(products_schema());
    orders_ = *registry_->create_collection(orders_schema());
    seed_ = seed();
    std::cout << "[ seed     ] " << seed_ << " (HALVEX_TEST_SEED to repeat)" << std::endl;
    rng_.seed(seed_);
    // Ids repeat between rounds, since 40 product writes draw from 60 ids and 120 order writes
    // from 300. A later round therefore rewrites documents that an earlier one folded into a
    // segment, and folding after each round spreads the copies over several segments.
    for (int round = 0; round < 3; ++round) {
      write_round(40, 120);
      products_->compact_overlay();
      orders_->compact_overlay();
    }
    write_round(10, 30);  // stays in the overlay
    // Deleting after the last round lets a deletion fall on a document in a segment as well as on
    // one in the overlay.
    for (int i = 0; i < 6; ++i) {
      erase_one(products_, product_model_);
      erase_one(orders_, order_model_);
    }
  }

  // Product ids run from p0 to p59 while orders refer to p0 to p69, so p60 to p69 dangle whatever
  // the seed.
  std::string product_id() { return "p" + std::to_string(pick(60)); }

  // Returns 0 to n - 1. n must not be 0, because n - 1 would wrap to the largest size; erase_one
  // checks for an empty model first.
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

  // Each write goes to the model and to the collection under the same id, so a repeated id
  // replaces the earlier document in both. Changing one side alone would break the comparison
  // every test rests on.
  void write_round(int products, int orders) {
    for (int i = 0; i < products; ++i) {
      Product p{kBrands[pick(kBrands.size())], std::nullopt};
      // About one product in five has no price. Prices start at 0, so a join that took a missing
      // price for 0 would be noticed.
      if (pick(5) != 0) p.price = static_cast<int>(pick(1000));
      const std::string id = product_id();
      product_model_[id] = p;
      ASSERT_TRUE(products_->overlay_upsert(product_doc(id, p)));
    }
    for (int i = 0; i < orders; ++i) {
      Order o;
      o.qty = static_cast<int>(pick(10));
      // Mostly one product; some none, some two; ids up to p69 name no product.
      const std::size_t n = pick(10) == 0 ? 0 : (pick(6) == 0 ? 2 : 1);
      // The picks are independent, so an order with two products may name the same one twice. The
      // facet test counts such a reference twice, while the include test expects its document
      // once.
      for (std::size_t k = 0; k < n; ++k) o.products.push_back("p" + std::to_string(pick(70)));
      const std::string id = "o" + std::to_string(pick(300));
      order_model_[id] = o;
      ASSERT_TRUE(orders_->overlay_upsert(order_doc(id, o)));
    }
  }

  // Works on either model. The document is deleted before the model entry is erased, because
  // erasing invalidates the iterator that holds the id.
  template <class Model>
  void erase_one(const std::shared_ptr<Collection>& c, Model& model) {
    if (model.empty()) return;
    auto it = model.begin();
    std::advance(it, static_cast<long>(pick(model.size())));
    c->overlay_delete(it->first);
    model.erase(it);
  }

  // Builds the joins for a search of the named collection. The default access function is empty,
  // and the tests that use it expect nothing to be refused.
  RequestJoins joins_for(const std::string& searched, JoinAccess access = {}) {
    auto c = registry_->get(searched);
    return RequestJoins(registry_, nullptr, searched, c->schema(), std::move(access));
  }

  // Live orders whose products include one of `products`.
  std::set<std::string> orders_of(const std::set<std::string>& products) const {
    std::set<std::string> out;
    for (const auto& [id, o] : order_model_) {
      for (const auto& p : o.products) {
        // The set keeps an order once even when two of its products are selected, just as a search
        // returns it as one hit.
        if (products.contains(p)) out.insert(id);
      }
    }
    return out;
  }

  // One hit per order of the model, its document holding only its id and product ids.
  search::SearchResponse order_hits() const {
    search::SearchResponse response;
    for (const auto& [id, o] : order_model_) {
      search::SearchHit h;
      boost::json::array refs;
      for (const auto& p : o.products) refs.emplace_back(p);
      h.set_document(boost::json::object{{"id", id}, {"product_id", refs}});
      response.hits.push_back(std::move(h));
    }
    return response;
  }

  std::shared_ptr<CollectionRegistry> registry_;
  std::shared_ptr<Collection> products_, orders_;
  // Ordered maps make the walk in erase_one and the order of order_hits depend on the ids alone,
  // so a seed repeats the same deletions and the same first hit.
  std::map<std::string, Product> product_model_;
  std::map<std::string, Order> order_model_;
  std::uint64_t seed_ = 0;
  std::mt19937_64 rng_;
};

// Keeps the order and any repeated id, so a caller can compare the size as well as the set.
std::vector<std::string> ids_of(const search::SearchResponse& r) {
  std::vector<std::string> out;
  for (const auto& h : r.hits) out.emplace_back(h.document().at("id").as_string());
  return out;
}

search::SearchRequest all(std::string filter) {
  search::SearchRequest r;
  r.q = "*";
  r.filter_by = std::move(filter);
  // Larger than the 300 possible order ids and the 60 product ids, so all matches fit on one page
  // and can be compared with the model.
  r.per_page = 1000;
  return r;
}

// Per segment and per overlay document: what the brute-force model selects.
void expect_selection_matches(const Collection& searched, const JoinSelection& sel,
                              const std::set<std::string>& expected_ids) {
  const auto snap = searched.snapshot();
  const schema::Schema& schema = *searched.schema();
  // Segments are judged by their stored documents and not by expected_ids, since they still hold
  // superseded copies. If o5 once named p1 and was rewritten to name p2, its old copy is still
  // selected for p1 here, although the live o5 is not.
  for (std::size_t s = 0; s < snap.bundle->segments.size(); ++s) {
    const index::IndexSegment& seg = *snap.bundle->segments[s];
    Roaring expected;
    for (std::uint32_t d = 0; d < seg.doc_count(); ++d) {
      const auto doc = seg.docs.get_document(d);
      ASSERT_TRUE(doc);
      bool hit = false;
      // A reverse selection holds ids of the searched documents themselves; a forward one holds
      // keys to look for in the reference field. Both lookups bisect, so sel.ids must be sorted.
      if (sel.direction == JoinSelection::Direction::Reverse) {
        hit = std::ranges::binary_search(sel.ids, doc->id);
      } else if (const auto* v = doc->value_of(sel.field_id)) {
        for (const auto& k : reference_keys_of(*v)) hit |= std::ranges::binary_search(sel.ids, k);
      }
      if (hit) expected.add(d);
    }
    EXPECT_EQ(sel.documents_of(seg), expected) << "segment " << s << " of " << schema.name;
  }
  snap.overlay->for_each_doc([&](std::size_t, const schema::TypedDocument& doc) {
    EXPECT_EQ(sel.selects(doc), expected_ids.contains(doc.id)) << doc.id;
  });
}

TEST_F(Joins, ForwardJoinMatchesTheModelPerSegmentAndInTheSearch) {
  const auto bundle = orders_->current_bundle();
  // These three checks guard the test itself: without several segments, deleted copies and a
  // filled overlay, the comparisons below could pass without touching the cases they are meant
  // for.
  ASSERT_GE(bundle->segments.size(), 2u);
  ASSERT_TRUE(std::ranges::any_of(bundle->deleted, [](const Roaring& d) { return !d.isEmpty(); }));
  ASSERT_FALSE(orders_->current_overlay()->empty());
  RequestJoins joins = joins_for("orders");
  for (const char* brand : kBrands) {
    std::set<std::string> products;
    for (const auto& [id, p] : product_model_) {
      if (p.brand == brand) products.insert(id);
    }
    // The filter runs on products and the selection carries the ids of the matching live products,
    // which the next checks turn into orders through the model.
    const auto sel = joins.selection({"products", std::string("brand:=") + brand});
    ASSERT_EQ(sel->direction, JoinSelection::Direction::Forward);
    EXPECT_EQ(std::set<std::string>(sel->ids.begin(), sel->ids.end()), products);
    const std::set<std::string> expected = orders_of(products);
    expect_selection_matches(*orders_, *sel, expected);

    auto r = search_snapshot(orders_->snapshot(), *orders_->schema(),
                             all(std::string("$products(brand:=") + brand + ")"), true, nullptr,
                             nullptr, &joins);
    ASSERT_TRUE(r) << r.error().message;
    const auto got = ids_of(*r);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected) << "brand " << brand;
    EXPECT_EQ(r->found, expected.size());
    // The set comparison above would hide an order returned twice, for example from a segment and
    // again from the overlay; the two counts would not.
    EXPECT_EQ(got.size(), expected.size());
  }
}

// Few ids take a bisection each, many a walk over both sorted lists: both agree with the model.
TEST_F(Joins, SmallAndLargeSelectionsAgreeWithTheModel) {
  for (const std::size_t n : {1, 2, 5, 30, 70}) {
    JoinSelection forward{JoinSelection::Direction::Forward, 0, {}};
    for (std::size_t i = 0; i < n; ++i) forward.ids.push_back("p" + std::to_string(i * 7 % 70));
    // The order is that of strings, so p14 comes before p7. The bisections need it, and unique
    // removes only neighbouring repeats.
    std::ranges::sort(forward.ids);
    forward.ids.erase(std::unique(forward.ids.begin(), forward.ids.end()), forward.ids.end());
    expect_selection_matches(*orders_, forward,
                             orders_of({forward.ids.begin(), forward.ids.end()}));

    JoinSelection reverse{JoinSelection::Direction::Reverse, 0, forward.ids};
    // Overlay copies are decided by id alone; segment copies include deleted ones.
    std::set<std::string> named(reverse.ids.begin(), reverse.ids.end());
    // The ids need not name a live product: the overlay check asks only about documents that are
    // there, so an id without one is never looked up.
    expect_selection_matches(*products_, reverse, named);
  }
}

TEST_F(Joins, ReverseJoinMatchesTheModelPerSegmentAndInTheSearch) {
  RequestJoins joins = joins_for("products");
  std::set<std::string> referenced;
  for (const auto& [id, o] : order_model_) {
    // With quantities from 0 to 9 this takes orders of 6 to 9. An order that was rewritten counts
    // with its latest quantity and products.
    if (o.qty > 5) referenced.insert(o.products.begin(), o.products.end());
  }
  const auto sel = joins.selection({"orders", "qty:>5"});
  ASSERT_EQ(sel->direction, JoinSelection::Direction::Reverse);
  // The selection's ids are the references as the orders hold them, including ones such as p65
  // that name no product. The loop below narrows them to live products for the search result.
  EXPECT_EQ(std::set<std::string>(sel->ids.begin(), sel->ids.end()), referenced);
  std::set<std::string> expected;
  for (const auto& [id, p] : product_model_) {
    if (referenced.contains(id)) expected.insert(id);
  }
  expect_selection_matches(*products_, *sel, expected);

  auto r = search_snapshot(products_->snapshot(), *products_->schema(), all("$orders(qty:>5)"),
                           true, nullptr, nullptr, &joins);
  ASSERT_TRUE(r) << r.error().message;
  const auto got = ids_of(*r);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected);
  EXPECT_EQ(r->found, expected.size());
}

TEST_F(Joins, ReferenceFacetsCountLiveReferencesAcrossSegments) {
  // Folded into segments (no overlay): each reference of a live order to a live product.
  orders_->compact_overlay();
  RequestJoins joins = joins_for("orders");
  std::map<std::string, std::uint64_t> brands;
  double min = INFINITY, max = -INFINITY, sum = 0;
  std::uint64_t values = 0;
  for (const auto& [id, o] : order_model_) {
    for (const auto& p : o.products) {
      const auto it = product_model_.find(p);
      // A reference to a product that is deleted or never existed adds to no count.
      if (it == product_model_.end()) continue;
      // The count is per reference and not per order: an order that names an acme product twice
      // adds 2 to acme. A product without a price counts here but not in the price statistics.
      ++brands[it->second.brand];
      if (const auto price = it->second.price) {
        min = std::min(min, double(*price));
        max = std::max(max, double(*price));
        sum += *price;
        ++values;
      }
    }
  }
  search::SearchRequest req = all("");
  // Without a filter the facets cover all live orders, as the loop above does.
  req.filter_by.reset();
  req.facet_by = "$products(brand, price)";
  auto r =
      search_snapshot(orders_->snapshot(), *orders_->schema(), req, true, nullptr, nullptr, &joins);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->facet_counts.size(), 2u);
  const auto& brand =
      r->facet_counts[0].field_name == "$products.brand" ? r->facet_counts[0] : r->facet_counts[1];
  // The two facets may come in either order, so price is whichever entry brand did not take, told
  // apart by address.
  const auto& price = &brand == &r->facet_counts[0] ? r->facet_counts[1] : r->facet_counts[0];
  EXPECT_EQ(price.field_name, "$products.price");
  std::map<std::string, std::uint64_t> got;
  for (const auto& v : brand.counts) got[v.value] = v.count;
  EXPECT_EQ(got, brands);
  for (std::size_t i = 1; i < brand.counts.size(); ++i) {
    const auto& a = brand.counts[i - 1];
    const auto& b = brand.counts[i];
    // Higher counts come first and equal counts go by value: acme 12, core 12, bolt 9 would pass.
    // The strict comparison also fails if a value is listed twice in a row with the same count.
    EXPECT_TRUE(a.count > b.count || (a.count == b.count && a.value < b.value));
  }
  ASSERT_TRUE(price.stats);
  EXPECT_EQ(price.stats->min, min);
  EXPECT_EQ(price.stats->max, max);
  EXPECT_DOUBLE_EQ(price.stats->sum, sum);
  EXPECT_EQ(price.stats->count, values);
  EXPECT_DOUBLE_EQ(price.stats->avg, sum / double(values));
}

TEST_F(Joins, IncludesAndSortValuesReadLiveProducts) {
  RequestJoins joins = joins_for("orders");
  search::SearchResponse response = order_hits();
  joins.expand_reference_includes(response, "$products(price)");
  for (const auto& h : response.hits) {
    const auto& doc = h.document().as_object();
    const Order& o = order_model_.at(std::string(doc.at("id").as_string()));
    std::vector<std::string> live;
    for (const auto& p : o.products) {
      // A product the order names twice is included once.
      if (product_model_.contains(p) && std::ranges::find(live, p) == live.end()) {
        live.push_back(p);
      }
    }
    const auto* member = doc.if_contains("products");
    // With no live product the member is left out altogether, not added as an empty array.
    if (live.empty()) {
      EXPECT_EQ(member, nullptr);
      continue;
    }
    ASSERT_NE(member, nullptr);
    std::vector<const boost::json::object*> got;
    // The shape depends on the number of documents: one is a plain object, two form an array in
    // the order the order names them.
    if (live.size() == 1) {
      got.push_back(&member->as_object());
    } else {
      for (const auto& e : member->as_array()) got.push_back(&e.as_object());
    }
    ASSERT_EQ(got.size(), live.size());
    for (std::size_t i = 0; i < live.size(); ++i) {
      // The id comes along although the entry asks only for price; brand, which was not asked for,
      // stays out.
      EXPECT_EQ(got[i]->at("id").as_string(), live[i]);
      EXPECT_FALSE(got[i]->contains("brand"));
      const auto& price = product_model_.at(live[i]).price;
      EXPECT_EQ(got[i]->contains("price"), price.has_value());
    }
  }

  // Sort values of each segment: the first key's live product price, NaN without one.
  const auto snap = orders_->snapshot();
  for (const auto& seg : snap.bundle->segments) {
    if (seg->doc_count() == 0) continue;
    Roaring cands = index::all_docs_bitmap(seg->doc_count());
    const auto values = joins.sort_values({"products", "price"}, *seg, cands, seg->doc_count());
    ASSERT_TRUE(values);
    for (std::uint32_t d = 0; d < seg->doc_count(); ++d) {
      const auto doc = seg->docs.get_document(d);
      const auto* v = doc->value_of(0);
      const auto keys = v ? reference_keys_of(*v) : std::vector<std::string>{};
      std::optional<int> want;
      // Only the first key decides. An order that names p65 and then a live, priced p3 has no sort
      // value, because the join does not move on to the second key.
      if (!keys.empty()) {
        if (auto it = product_model_.find(keys[0]); it != product_model_.end()) {
          want = it->second.price;
        }
      }
      // The whole-segment table, the one-document form and a one-candidate table agree.
      Roaring one;
      one.add(d);
      // A limit of d + 1 is just enough for the table to be read at d.
      const auto single = joins.sort_values({"products", "price"}, *seg, one, d + 1);
      ASSERT_TRUE(single);
      for (const double got :
           {(*values)[d], joins.sort_value({"products", "price"}, *seg, d), (*single)[d]}) {
        if (want) {
          EXPECT_EQ(got, *want) << doc->id;
        } else {
          // NaN is not equal to itself, so the missing value needs isnan and not a comparison.
          EXPECT_TRUE(std::isnan(got)) << doc->id;
        }
      }
    }
  }
}

// The documents an include adds count against the answer's budget as they are added (every
// hit's, the first's too) and the expansion stops at the deadline: neither waits for every hit.
TEST_F(Joins, IncludesStopAtTheAnswerBudgetAndTheDeadline) {
  RequestJoins joins = joins_for("orders");
  const auto orders = [&] { return order_hits(); };
  const auto expanded = [](const search::SearchResponse& r) {
    return std::ranges::count_if(
        r.hits, [](const auto& h) { return h.document().as_object().contains("products"); });
  };
  // What the whole expansion adds, each hit's noted on the hit.
  search::SearchResponse whole = orders();
  ASSERT_TRUE(joins.expand_reference_includes(whole, "$products(price)"));
  std::uint64_t added = 0;
  for (const auto& hit : whole.hits) {
    std::uint64_t own = 0;
    if (const auto* member = hit.document().as_object().if_contains("products")) {
      if (const auto* many = member->if_array()) {
        // Array elements are summed one by one, so the array around them is not part of
        // included_bytes.
        for (const auto& d : *many) own += search::estimated_json_bytes(d);
      } else {
        own = search::estimated_json_bytes(*member);
      }
    }
    EXPECT_EQ(hit.included_bytes, own);
    added += own;
  }
  ASSERT_GT(expanded(whole), 10);
  // The first hit must carry includes, since its size less one serves as a budget below; a size of
  // 0 would wrap to a huge budget that refuses nothing.
  ASSERT_TRUE(whole.hits.front().document().as_object().contains("products"));

  // Within a budget of exactly that, the entry repeated in other spellings is expanded once.
  search::AnswerBudget exact(added);
  search::SearchResponse repeated = orders();
  // The budget fits one expansion exactly. Were the three spellings charged separately, they would
  // need three times the added bytes and the call would be refused.
  ASSERT_TRUE(joins.expand_reference_includes(
      repeated, "$products(price), $products( price ),$products(price,price)", &exact));
  EXPECT_EQ(expanded(repeated), expanded(whole));
  EXPECT_EQ(exact.used(), 0u);  // taken by the answer's writer

  // A byte less stops there, having added only part of it.
  search::AnswerBudget short_of(added - 1);
  search::SearchResponse stopped = orders();
  const auto refused = joins.expand_reference_includes(stopped, "$products(price)", &short_of);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, search::answer_too_large(added - 1).message);
  EXPECT_GT(short_of.used(), added - 1);  // spent: the request's other searches stop too
  search::AnswerBudget tight(200);
  stopped = orders();
  ASSERT_FALSE(joins.expand_reference_includes(stopped, "$products(price)", &tight));
  // Documents added before the refusal stay in the response, so counting the expanded hits shows
  // how early the work stopped.
  EXPECT_LT(expanded(stopped), expanded(whole) / 2);

  // The first hit's includes alone pass a budget smaller than them.
  const std::uint64_t first = whole.hits.front().included_bytes;
  search::AnswerBudget under_first(first - 1);
  stopped = orders();
  ASSERT_FALSE(joins.expand_reference_includes(stopped, "$products(price)", &under_first));

  // Past the deadline nothing is added.
  search::SearchResponse late = orders();
  // The earliest possible time point has passed on any clock reading, and the null budget shows
  // that the deadline works without one.
  const auto timed_out = joins.expand_reference_includes(
      late, "$products(price)", nullptr, std::chrono::steady_clock::time_point::min());
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, ErrorKind::RequestTimeout);
  EXPECT_EQ(expanded(late), 0);
}

// A key a hit's list repeats adds its document once, where it first stands, however often it
// is repeated; a list without repeats keeps its order.
TEST_F(Joins, AKeyAListRepeatsIsIncludedOnce) {
  RequestJoins joins = joins_for("orders");
  std::vector<std::string> live;
  // The model yields ids in string order, so a sorts before b. The lists below start with b, which
  // tells list order from sorted order.
  for (const auto& [id, p] : product_model_) live.push_back(id);
  ASSERT_GE(live.size(), 2u);
  const std::string& a = live[0];
  const std::string& b = live[1];
  const auto hit_of = [](std::vector<std::string> refs) {
    search::SearchHit h;
    boost::json::array list;
    for (auto& r : refs) list.emplace_back(r);
    h.set_document(boost::json::object{{"id", "o"}, {"product_id", std::move(list)}});
    return h;
  };
  // Reads both shapes of the member, the single object and the array.
  const auto ids_in = [](const boost::json::value& member) {
    std::vector<std::string> out;
    if (const auto* one = member.if_object())
      return std::vector<std::string>{std::string(one->at("id").as_string())};
    for (const auto& d : member.as_array()) out.emplace_back(d.at("id").as_string());
    return out;
  };
  search::SearchResponse response;
  response.hits.push_back(hit_of(std::vector<std::string>(5000, a)));
  // The list becomes b, a, then 2999 more b and a final a. Keeping each key where it first stands
  // gives b, a.
  std::vector<std::string> mixed(3000, b);
  mixed.insert(mixed.begin() + 1, a);
  mixed.push_back(a);
  response.hits.push_back(hit_of(mixed));
  response.hits.push_back(hit_of({b, a}));
  response.hits.push_back(hit_of({b, a, b}));

  search::AnswerBudget budget(1 << 20);
  ASSERT_TRUE(joins.expand_reference_includes(response, "$products(*)", &budget));
  const auto member = [&](std::size_t i) { return response.hits[i].document().at("products"); };
  ASSERT_TRUE(member(0).is_object());
  // 5000 copies of one key leave one document, so the member is an object and the charge is that
  // of a single document.
  EXPECT_EQ(ids_in(member(0)), std::vector<std::string>({a}));
  EXPECT_EQ(response.hits[0].included_bytes, search::estimated_json_bytes(member(0)));
  EXPECT_EQ(ids_in(member(1)), std::vector<std::string>({b, a}));
  EXPECT_EQ(ids_in(member(2)), std::vector<std::string>({b, a}));
  EXPECT_EQ(ids_in(member(3)), std::vector<std::string>({b, a}));
}

TEST_F(Joins, RefusedOrUnknownCollectionsSelectNothing) {
  RequestJoins refused = joins_for(
      "orders", [](std::string_view written, std::string_view) { return written != "products"; });
  // A refused collection gives a selection of direction None and not an error, so the search goes
  // on with nothing selected.
  EXPECT_EQ(refused.selection({"products", "brand:=acme"})->direction,
            JoinSelection::Direction::None);
  // Refusal yields no table at all, which a caller can tell from a table of NaN values.
  EXPECT_FALSE(refused.sort_values({"products", "price"}, *orders_->current_bundle()->segments[0],
                                   Roaring{}, 0));
  const search::ReferenceFacet pair{"products", "brand"};
  EXPECT_TRUE(
      refused.facets({&pair, 1}, Roaring{}, *orders_->current_bundle()->segments[0], 10).empty());

  RequestJoins joins = joins_for("orders");
  EXPECT_EQ(joins.selection({"nosuch", "a:=1"})->direction, JoinSelection::Direction::None);
  // qty belongs to orders, so this filter does not fit the products schema and ends like an
  // unknown collection, with nothing selected.
  EXPECT_EQ(joins.selection({"products", "qty:>1"})->direction, JoinSelection::Direction::None);
}

TEST(ReferenceIncludes, ParsesNamesAndFieldLists) {
  const auto includes =
      parse_reference_includes("qty,$products(name, price ),$brands,$b-1_x(*),$c()");
  // The plain field qty and $brands, which has no parentheses, are passed over, leaving three.
  // Names may hold digits, hyphens and underscores, spaces around fields are trimmed, and $c() is
  // kept with an empty field list.
  ASSERT_EQ(includes.size(), 3u);
  EXPECT_EQ(includes[0].name, "products");
  EXPECT_EQ(includes[0].fields, (std::vector<std::string>{"name", "price"}));
  EXPECT_EQ(includes[1].name, "b-1_x");
  EXPECT_EQ(includes[1].fields, (std::vector<std::string>{"*"}));
  EXPECT_EQ(includes[2].name, "c");
  EXPECT_TRUE(includes[2].fields.empty());
  // The opening parenthesis after $a is never matched, so its list runs to the end of the text,
  // and the inner pair stays part of the field name (y).
  const auto open = parse_reference_includes("$a(x,(y)");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].fields, (std::vector<std::string>{"x", "(y)"}));
}

}  // namespace
}  // namespace halvex::collection
