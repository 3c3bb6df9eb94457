// The process's memory ledger: one named account for each place where requests leave bytes
// alive that a bound per request or per connection, times the requests or connections the
// server admits, would not keep within a small machine. An account bounds what all its holds
// keep together and what one owner's holds keep (an owner is a key, a scoped key as its
// parent), so that one key's holds never take the room the others need.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace halvex::common {

class MemoryHold;

// Any thread. Accounts live as long as the process (see ledger_account).
class MemoryAccount {
 public:
  // `bound`: the bytes all holds together may keep; `owner_bound`: what one owner's holds may
  // keep (at most `bound`; equal to it for an account whose holders have no owner).
  MemoryAccount(std::string name, std::uint64_t bound, std::uint64_t owner_bound);
  MemoryAccount(const MemoryAccount&) = delete;
  MemoryAccount& operator=(const MemoryAccount&) = delete;

  const std::string& name() const { return name_; }
  std::uint64_t bound() const;
  std::uint64_t owner_bound() const;
  std::uint64_t held() const;
  std::uint64_t held_by(std::string_view owner) const;
  // Holds refused since the start.
  std::uint64_t refused() const;

  // A hold of no bytes yet for `owner` ("": none known; such holds count as one owner).
  MemoryHold open(std::string owner = {});

  // New bounds (start-up, tests): holds past them keep what they hold and grow no further.
  // The test seam's bound, when it names this account, stays.
  void set_bounds(std::uint64_t bound, std::uint64_t owner_bound);

 private:
  friend class MemoryHold;
  // Moves one owner's hold from `from` to `to` bytes; a growth past a bound is refused, but
  // with `alone_may_pass` when the account holds nothing else.
  // With `force`, a growth is never refused.
  bool change(const std::string& owner, std::uint64_t from, std::uint64_t to, bool alone_may_pass,
              bool force = false);

  const std::string name_;
  mutable std::mutex mutex_;
  std::uint64_t bound_;
  std::uint64_t owner_bound_;
  std::uint64_t held_ = 0;
  std::uint64_t refused_ = 0;
  std::unordered_map<std::string, std::uint64_t> owners_;  // an owner is present while it holds
};

// One holder's bytes on an account, given back when it goes. Not thread-safe: one holder at a
// time (a holder shared between threads serialises its calls itself).
class MemoryHold {
 public:
  MemoryHold() = default;  // on no account: holds nothing, and every hold() succeeds
  ~MemoryHold() { release(); }
  MemoryHold(MemoryHold&& other) noexcept;
  MemoryHold& operator=(MemoryHold&& other) noexcept;

  // Holds `bytes` in all when the account's bounds allow it (true; a shrink always is);
  // false leaves the hold as it was. With `alone_may_pass`, a hold alone on the account passes
  // the bounds (something that must be held whole to be served at all).
  bool hold(std::uint64_t bytes, bool alone_may_pass = false);
  // Holds `bytes` whatever the bounds: bytes that exist already (an answer built that goes out
  // in pieces); holds made later find that much less room.
  void keep(std::uint64_t bytes);
  void release() { (void)hold(0); }
  std::uint64_t bytes() const { return bytes_; }
  // Whether the hold is on an account (and so can be refused).
  bool bounded() const { return account_ != nullptr; }

 private:
  friend class MemoryAccount;
  MemoryHold(MemoryAccount& account, std::string owner)
      : account_(&account), owner_(std::move(owner)) {}

  MemoryAccount* account_ = nullptr;
  std::string owner_;
  std::uint64_t bytes_ = 0;
};

// The ledger's account named `name`, made on its first use with these bounds; later calls
// return it as it is. Test seam: HALVEX_TEST_MEMORY_LEDGER="name=BYTES[,name=BYTES…]" sets the
// bound of the accounts it names whatever their makers ask, one owner's then half of it (all
// of it where the maker gave owners the whole bound).
MemoryAccount& ledger_account(std::string_view name, std::uint64_t bound,
                              std::uint64_t owner_bound);
// The accounts made so far, in the order they were made.
std::vector<const MemoryAccount*> ledger_accounts();

}  // namespace halvex::common
