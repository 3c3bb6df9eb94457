// Rule filters against the schemas of the collections that list their sets.
#include "services/curation_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "collection/collection_registry.hpp"
#include "collection/request_joins.hpp"
#include "filter/parser.hpp"
#include "search/curation_registry.hpp"
#include "services/admin_state.hpp"
#include "services/collections_state.hpp"

namespace halvex::services {
namespace {

// False for a schema without a `curation_sets` list as well as for one whose list lacks the name;
// names match exactly, including case.
bool lists_set(const schema::Schema& schema, std::string_view set_name) {
  return schema.curation_sets &&
         std::ranges::find(*schema.curation_sets, set_name) != schema.curation_sets->end();
}

}  // namespace

// Stops at the first refusal, so later items go unchecked. The returned `item` points into the
// caller's `items`, whose storage must outlive the result.
std::optional<RefusedRuleFilter> first_refused_rule_filter(
    const CollectionsState& state, const std::string& collection,
    const std::shared_ptr<const schema::Schema>& schema,
    std::span<const search::CurationItem> items) {
  for (const search::CurationItem& item : items) {
    if (!item.filter_by) continue;
    auto parsed = filter::parse_filter(*item.filter_by, *schema);
    // A parse can succeed and still hold no filter, which leaves no joins to check. Without a
    // registry the joins go unchecked and parsing alone decides.
    if (parsed && *parsed && state.registry) {
      const collection::RequestJoins joins(state.registry, state.aliases, collection, schema, {});
      // A join refusal replaces the parsed filter, so syntax and join errors leave through the
      // same return below.
      if (auto st = joins.check_filter(**parsed); !st) parsed = std::unexpected(st.error());
    }
    if (!parsed) return RefusedRuleFilter{&item, std::move(parsed.error())};
  }
  return std::nullopt;
}

std::vector<std::shared_ptr<const schema::Schema>> schemas_listing_set(CollectionsState& state,
                                                                       std::string_view set_name) {
  std::vector<std::shared_ptr<const schema::Schema>> out;
  if (state.registry) {
    for (const auto& c : state.registry->snapshot()) {
      auto schema = c->schema();
      if (lists_set(*schema, set_name)) out.push_back(std::move(schema));
    }
  }
  // Held until the return, because the loop reads `kept_entries` in place; the registry's snapshot
  // is taken before it.
  std::lock_guard lock(state.file_mutex);
  for (const schema::PersistedCollection& kept : state.kept_entries) {
    if (!lists_set(kept.schema, set_name)) continue;
    // `prepare()` changes the schema, so it runs on a copy and the kept entry stays as it was.
    schema::Schema prepared = kept.schema;
    prepared.prepare();
    out.push_back(std::make_shared<const schema::Schema>(std::move(prepared)));
  }
  return out;
}

std::optional<collection::CollectionError> refuse_listed_rule_filters(
    const CollectionsState& state, const std::shared_ptr<const schema::Schema>& schema,
    bool quote) {
  if (!schema->curation_sets || !state.admin || !state.admin->curation_sets) return std::nullopt;
  const std::vector<search::CurationSetPtr> sets =
      state.admin->curation_sets->find_all(*schema->curation_sets);
  for (const search::CurationSetPtr& set : sets) {
    // A null entry has no items to check and so cannot cause a refusal.
    if (!set) continue;
    const auto refused = first_refused_rule_filter(state, schema->name, schema, set->set().items);
    if (!refused) continue;
    std::string message = fmt::format(
        "The `filter_by` of curation item `{}` in set `{}` does not parse for "
        "collection `{}`",
        refused->item->id, set->set().name, schema->name);
    // With `quote` the text ends "collection `c`: <parser message>", without it "collection `c`.",
    // which withholds the parser's detail about the rule.
    if (quote) {
      message += ": ";
      message += refused->error.message;
    } else {
      message += '.';
    }
    return collection::CollectionError::invalid(std::move(message));
  }
  return std::nullopt;
}

}  // namespace halvex::services
