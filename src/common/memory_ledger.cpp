// The memory ledger's accounts and holds, and the process's table of accounts.
#include "common/memory_ledger.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <optional>
#include <tuple>
#include <utility>

namespace halvex::common {

namespace {

// The bound HALVEX_TEST_MEMORY_LEDGER gives the account `name`, if any.
std::optional<std::uint64_t> seam_bound(std::string_view name) {
  // Read once, on first use; later changes to the variable have no effect.
  static const std::string spec = [] {
    const char* v = std::getenv("HALVEX_TEST_MEMORY_LEDGER");
    return std::string(v != nullptr ? v : "");
  }();
  std::string_view rest = spec;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos || item.substr(0, eq) != name) continue;
    const std::string_view digits = item.substr(eq + 1);
    std::uint64_t bytes = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bytes);
    // The digits must be a whole number that fits 64 bits, otherwise the item is skipped and the
    // search goes on: "a=5x,a=7" gives account a the bound 7.
    if (ec == std::errc() && end == digits.data() + digits.size()) return bytes;
  }
  return std::nullopt;
}

// The bounds an account gets: the seam's, when it names the account.
std::pair<std::uint64_t, std::uint64_t> effective_bounds(std::string_view name, std::uint64_t bound,
                                                         std::uint64_t owner_bound) {
  // Clamped first, so that equality with `bound` below means owners may use the whole account.
  // With a seam of 1000, bounds of 500 and 100 become 1000 and 500, while 500 and 500 become 1000
  // and 1000.
  owner_bound = std::min(owner_bound, bound);
  if (const auto seam = seam_bound(name)) {
    return {*seam, owner_bound == bound ? *seam : *seam / 2};
  }
  return {bound, owner_bound};
}

// The mutex guards the list of accounts; each account guards its own figures with its own mutex.
struct Ledger {
  std::mutex mutex;
  std::deque<MemoryAccount> accounts;  // never moved: references stay valid
};

Ledger& ledger() {
  static Ledger* const instance = new Ledger;  // never destroyed: holds may outlive exit's order
  return *instance;
}

}  // namespace

MemoryAccount::MemoryAccount(std::string name, std::uint64_t bound, std::uint64_t owner_bound)
    : name_(std::move(name)) {
  // Uses name_, because the parameter has already been moved from.
  std::tie(bound_, owner_bound_) = effective_bounds(name_, bound, owner_bound);
}

std::uint64_t MemoryAccount::bound() const {
  std::lock_guard lock(mutex_);
  return bound_;
}

std::uint64_t MemoryAccount::owner_bound() const {
  std::lock_guard lock(mutex_);
  return owner_bound_;
}

std::uint64_t MemoryAccount::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::uint64_t MemoryAccount::held_by(std::string_view owner) const {
  std::lock_guard lock(mutex_);
  const auto it = owners_.find(std::string(owner));
  return it == owners_.end() ? 0 : it->second;
}

std::uint64_t MemoryAccount::refused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

MemoryHold MemoryAccount::open(std::string owner) { return MemoryHold(*this, std::move(owner)); }

void MemoryAccount::set_bounds(std::uint64_t bound, std::uint64_t owner_bound) {
  // Worked out before locking, as it needs only the name, which is const.
  const auto [b, o] = effective_bounds(name_, bound, owner_bound);
  std::lock_guard lock(mutex_);
  bound_ = b;
  owner_bound_ = o;
}

// The check and the update happen under one lock, so two holds growing at once cannot both take
// the last free bytes. A refusal changes nothing but the counter.
bool MemoryAccount::change(const std::string& owner, std::uint64_t from, std::uint64_t to,
                           bool alone_may_pass, bool force) {
  std::lock_guard lock(mutex_);
  if (to > from) {
    const std::uint64_t more = to - from;
    const auto it = owners_.find(owner);
    const std::uint64_t mine = it == owners_.end() ? 0 : it->second;
    // When the account's total equals this hold's current bytes, no other hold has any.
    const bool alone = alone_may_pass && held_ == from;
    // Comparing with the room left avoids a sum that could wrap. With a bound of 100 and 70 held,
    // 30 more passes and 31 is refused. The total may exceed the bound after keep() or
    // set_bounds(); the min then makes the room 0 instead of letting the subtraction wrap.
    if (!alone && !force &&
        (more > bound_ - std::min(bound_, held_) ||
         more > owner_bound_ - std::min(owner_bound_, mine))) {
      ++refused_;
      return false;
    }
    held_ += more;
    if (it == owners_.end()) {
      owners_.emplace(owner, more);
    } else {
      it->second += more;
    }
    return true;
  }
  // Shrinking is never refused. The min keeps both totals from wrapping below zero.
  const std::uint64_t less = from - to;
  held_ -= std::min(held_, less);
  if (const auto it = owners_.find(owner); it != owners_.end()) {
    it->second -= std::min(it->second, less);
    // Dropping owners at zero keeps the map from growing with every owner ever seen.
    if (it->second == 0) owners_.erase(it);
  }
  return true;
}

// The source is left with no account and no bytes, so its destructor gives nothing back a second
// time.
MemoryHold::MemoryHold(MemoryHold&& other) noexcept
    : account_(std::exchange(other.account_, nullptr)),
      owner_(std::move(other.owner_)),
      bytes_(std::exchange(other.bytes_, 0)) {}

MemoryHold& MemoryHold::operator=(MemoryHold&& other) noexcept {
  if (this != &other) {
    // The old bytes must be returned before the account and owner are overwritten, or they would
    // stay counted.
    release();
    account_ = std::exchange(other.account_, nullptr);
    owner_ = std::move(other.owner_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool MemoryHold::hold(std::uint64_t bytes, bool alone_may_pass) {
  if (bytes == bytes_) return true;
  // bytes_ changes only once the account has agreed, since it is the `from` of the next change and
  // must match what the account has counted.
  if (account_ != nullptr && !account_->change(owner_, bytes_, bytes, alone_may_pass)) {
    return false;
  }
  bytes_ = bytes;
  return true;
}

void MemoryHold::keep(std::uint64_t bytes) {
  if (bytes == bytes_) return;
  if (account_ != nullptr) (void)account_->change(owner_, bytes_, bytes, false, true);
  bytes_ = bytes;
}

MemoryAccount& ledger_account(std::string_view name, std::uint64_t bound,
                              std::uint64_t owner_bound) {
  Ledger& l = ledger();
  // Held across both the search and the creation, so two threads asking for a new name get the
  // same account.
  std::lock_guard lock(l.mutex);
  for (MemoryAccount& a : l.accounts) {
    if (a.name() == name) return a;
  }
  return l.accounts.emplace_back(std::string(name), bound, owner_bound);
}

std::vector<const MemoryAccount*> ledger_accounts() {
  Ledger& l = ledger();
  std::lock_guard lock(l.mutex);
  std::vector<const MemoryAccount*> out;
  out.reserve(l.accounts.size());
  // The pointers stay usable after the lock is gone, because accounts are neither moved nor
  // removed.
  for (const MemoryAccount& a : l.accounts) out.push_back(&a);
  return out;
}

}  // namespace halvex::common
