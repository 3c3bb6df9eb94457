// JSON forms of SynonymItem and SynonymSet.
//
// Reading: an item is an object (id and synonyms required; root, locale, symbols_to_index
// optional, null meaning absent; unknown members skipped) or an array of exactly its five
// members; a set is an object (items required, name absent reads as "") or [name, items].
// Writing, single-object form: members in declaration order, absent ones left out. List form
// (GET /synonym_sets): each set a generic map, items then name; each item id, locale, root,
// symbols_to_index, synonyms.
#pragma once

#include "common/record_reader.hpp"
#include "common/result.hpp"
#include "synonyms/synonym_set.hpp"

namespace halvex::common {
class JsonWriter;
}

namespace halvex::synonyms {

// Whether an item's `id` must be present: a PUT body may leave it out (absent or null).
enum class ItemIdRule : bool { Required, Optional };

Status read_synonym_item(common::JsonCursor& cursor, SynonymItem& out,
                         ItemIdRule id_rule = ItemIdRule::Required);
Status read_synonym_set(common::JsonCursor& cursor, SynonymSet& out);

void write_synonym_item(common::JsonWriter& w, const SynonymItem& item);
void write_synonym_set(common::JsonWriter& w, const SynonymSet& set);
void write_synonym_set_listed(common::JsonWriter& w, const SynonymSet& set);

}  // namespace halvex::synonyms
