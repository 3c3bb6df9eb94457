// CurationRegistry and the per-set index that searches walk.
#include "search/curation_registry.hpp"

#include <algorithm>
#include <numeric>

#include "text/case_mapping.hpp"

namespace halvex::search {
namespace {

// Debian's Abseil keeps its own string_view type: heterogeneous lookups take it.
absl::string_view key(std::string_view s) { return absl::string_view(s.data(), s.size()); }

// Takes a decoded code point, not a byte. The range that ends at U+200A leaves out the zero width
// space U+200B, so that character stays inside a word.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point at `i` and its length in bytes; a malformed byte reads as itself, length 1.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  // The lead byte gives the length: C0 and up two bytes, E0 and up three, F0 and up four. A
  // continuation byte (80 to BF) in lead position gets 1 and is turned away below.
  const std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
  // A stray continuation byte or a sequence cut off by the end of the text gives U+FFFD with
  // length 1. That is not white space, so the byte stays in its word and the scan goes on with the
  // next byte.
  if (len == 1 || i + len > s.size()) return {0xFFFD, 1};
  // The mask keeps the payload bits of the lead byte. The thin space E2 80 89 has length 3: E2 &
  // 0F is 2, the next byte makes it 0x80, and the last one 0x2009.
  char32_t c = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (b & 0x3F);
  }
  return {c, len};
}

}  // namespace

// The pieces are views into `text`, which has to outlive them. `start` is npos between words and
// otherwise the first byte of the current one: " a  bc" gives "a" and "bc".
std::vector<std::string_view> split_white_space_runs(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto [c, len] = decode_at(text, i);
    if (is_white_space(c)) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  // A word that runs to the end of the text has no white space after it to close it in the loop.
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

// Sorts positions rather than the items, so set() still shows the stored order. The entries point
// into set_.items, which therefore must not change once this has run.
CurationSetIndex::CurationSetIndex(CurationSet set) : set_(std::move(set)) {
  std::vector<std::uint32_t> order(set_.items.size());
  std::iota(order.begin(), order.end(), 0u);
  std::ranges::stable_sort(
      order, [&](std::uint32_t a, std::uint32_t b) { return set_.items[a].id < set_.items[b].id; });
  entries_.reserve(order.size());
  for (std::uint32_t i : order) {
    const CurationItem& item = set_.items[i];
    const CurationRule& rule = item.rule;
    Entry e;
    e.item = &item;
    std::string lowered;
    if (rule.query) {
      lowered = text::to_lowercase(*rule.query);
      const auto words = split_white_space_runs(lowered);
      e.tokens.assign(words.begin(), words.end());
      // Compares the whole text, so a "*" with spaces around it does not become Any.
      if (lowered == "*") {
        e.kind = Kind::Any;
        e.tokens.clear();
      } else if (rule.match && *rule.match == "contains") {
        if (e.tokens.empty()) continue;  // a "contains" rule without words matches nothing
        e.kind = Kind::Contains;
      } else {
        // Taken when match is absent or is any text other than "contains".
        e.kind = Kind::Exact;
      }
    } else if (rule.filter_by) {
      e.kind = Kind::FilterOnly;
    } else {
      continue;  // neither query nor filter: applies to no search
    }
    // Taken after the skips above, so positions have no gaps. They grow with each entry, which
    // makes both position lists ascending, and the merge in SetCursor depends on that.
    const auto pos = static_cast<std::uint32_t>(entries_.size());
    if (e.kind == Kind::Exact) {
      // Keyed by the full lowered text and not by its words: a rule with two spaces between words
      // needs a query with the same two spaces.
      exact_[lowered].push_back(pos);
    } else {
      scanned_.push_back(pos);
    }
    entries_.push_back(std::move(e));
  }
}

// The span points into this index, so a caller has to hold its CurationSetPtr while using it.
std::span<const std::uint32_t> CurationSetIndex::exact(std::string_view lowered) const {
  auto it = exact_.find(key(lowered));
  if (it == exact_.end()) return {};
  return it->second;
}

// The returned pointer shares ownership, so the index stays usable after the set is replaced or
// removed.
CurationSetPtr CurationRegistry::find(std::string_view name) const {
  std::shared_lock lock(mutex_);
  auto it = sets_.find(key(name));
  return it == sets_.end() ? nullptr : it->second;
}

std::vector<CurationSetPtr> CurationRegistry::find_all(std::span<const std::string> names) const {
  std::vector<CurationSetPtr> out;
  out.reserve(names.size());
  // Held over the whole loop, so all names are looked up in one state of the registry.
  std::shared_lock lock(mutex_);
  for (const std::string& name : names) {
    auto it = sets_.find(key(name));
    out.push_back(it == sets_.end() ? nullptr : it->second);
  }
  return out;
}

std::vector<CurationSet> CurationRegistry::list_sorted() const {
  std::vector<CurationSetPtr> all;
  {
    // The scope ends before the sets are copied, so a writer waits just for the pointers to be
    // gathered.
    std::shared_lock lock(mutex_);
    all.reserve(sets_.size());
    for (const auto& [name, set] : sets_) all.push_back(set);
  }
  std::vector<CurationSet> out;
  out.reserve(all.size());
  for (const CurationSetPtr& s : all) out.push_back(s->set());
  std::ranges::sort(out, {}, &CurationSet::name);
  return out;
}

Status CurationRegistry::commit(const std::string& name, CurationSetPtr next, Persist persist) {
  // Called under the write mutex: the map changes only there, so it is read without the lock.
  std::vector<const CurationSet*> all;
  all.reserve(sets_.size() + 1);
  for (const auto& [n, set] : sets_) {
    // The stored version of `name` is left out here; `next` takes its place below, or nothing does
    // when the set is being removed.
    if (n != name) all.push_back(&set->set());
  }
  if (next) all.push_back(&next->set());
  std::ranges::sort(all, {}, [](const CurationSet* s) -> const std::string& { return s->name; });
  // Runs before mutex_ is taken, so searches go on while the state is being persisted. On failure
  // the map has not been touched and the old state stays in force.
  if (auto st = persist(all); !st) return st;
  std::unique_lock lock(mutex_);
  if (next) {
    sets_.insert_or_assign(name, std::move(next));
  } else {
    sets_.erase(key(name));
  }
  return {};
}

Status CurationRegistry::upsert_set(CurationSet set, Persist persist) {
  // Copied first, because the set is moved into its index on the next line.
  const std::string name = set.name;
  // Built before the write mutex is taken, so the lowering and sorting do not hold up other
  // changes.
  auto next = std::make_shared<const CurationSetIndex>(std::move(set));
  std::lock_guard write(write_mutex_);
  return commit(name, std::move(next), persist);
}

Result<bool> CurationRegistry::delete_set(std::string_view name, Persist persist) {
  std::lock_guard write(write_mutex_);
  if (!sets_.contains(key(name))) return false;
  if (auto st = commit(std::string(name), nullptr, persist); !st) return fail(st.error());
  return true;
}

Result<bool> CurationRegistry::upsert_item(std::string_view set_name, CurationItem item,
                                           Persist persist) {
  std::lock_guard write(write_mutex_);
  auto it = sets_.find(key(set_name));
  if (it == sets_.end()) return false;
  // A full copy, because searches may be walking the published index at this moment. The edit goes
  // into the copy, and commit swaps the new index in.
  CurationSet set = it->second->set();
  auto same = std::ranges::find(set.items, item.id, &CurationItem::id);
  if (same != set.items.end()) {
    *same = std::move(item);
  } else {
    set.items.push_back(std::move(item));
  }
  auto next = std::make_shared<const CurationSetIndex>(std::move(set));
  if (auto st = commit(std::string(set_name), std::move(next), persist); !st) {
    return fail(st.error());
  }
  return true;
}

Result<bool> CurationRegistry::delete_item(std::string_view set_name, std::string_view id,
                                           Persist persist) {
  std::lock_guard write(write_mutex_);
  auto it = sets_.find(key(set_name));
  if (it == sets_.end()) return false;
  CurationSet set = it->second->set();
  // Nothing erased means nothing to persist, so the stored index stays as it is.
  if (std::erase_if(set.items, [&](const CurationItem& i) { return i.id == id; }) == 0) {
    return false;
  }
  auto next = std::make_shared<const CurationSetIndex>(std::move(set));
  if (auto st = commit(std::string(set_name), std::move(next), persist); !st) {
    return fail(st.error());
  }
  return true;
}

void CurationRegistry::load(std::vector<CurationSet> sets) {
  // The same order as in commit, write mutex first and then the map's lock; the reverse order
  // could deadlock against a running change.
  std::lock_guard write(write_mutex_);
  std::unique_lock lock(mutex_);
  for (CurationSet& s : sets) {
    // A separate copy, because the arguments of the next call may be evaluated in either order and
    // one of them moves from `s`.
    std::string name = s.name;
    sets_.insert_or_assign(std::move(name), std::make_shared<const CurationSetIndex>(std::move(s)));
  }
}

}  // namespace halvex::search
