// The ledger of answers waiting for their readers: in all and per key.
#include "server/unread_answers.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "common/allocator.hpp"

namespace halvex::server {

namespace {

// Answers of this many bytes or more (or streams that passed as many), once given back, ask for
// the quiet trim: the pages they
// held stay in the arenas of the threads that built them otherwise.
constexpr std::uint64_t kLargeAnswer = 8 << 20;

}  // namespace

UnreadAnswers::UnreadAnswers(std::uint64_t bound) : bound_(bound) {}

void UnreadAnswers::set_bound(std::uint64_t bound) {
  std::lock_guard lock(mutex_);
  bound_ = bound;
}

std::uint64_t UnreadAnswers::bound() const {
  std::lock_guard lock(mutex_);
  return bound_;
}

std::uint64_t UnreadAnswers::key_bound() const {
  std::lock_guard lock(mutex_);
  return bound_ / 2;
}

std::uint64_t UnreadAnswers::stream_share() const {
  std::lock_guard lock(mutex_);
  const std::uint64_t share =
      std::clamp<std::uint64_t>(bound_ / 16, std::uint64_t{1} << 20, std::uint64_t{8} << 20);
  // A piece past the key's half would never fit.
  return std::max<std::uint64_t>(1, std::min(share, bound_ / 2));
}

std::unique_ptr<UnreadAnswerHold> UnreadAnswers::open(Holder holder,
                                                      std::shared_ptr<AnswerFloor> floor) {
  return std::unique_ptr<UnreadAnswerHold>(
      new UnreadAnswerHold(*this, std::move(holder), std::move(floor)));
}

UnreadAnswers::Largest UnreadAnswers::largest_holder() const {
  std::lock_guard lock(mutex_);
  Largest out;
  for (const auto& [key, holds] : keys_) {
    if (holds.bytes > out.bytes) out = Largest{holds.label, holds.route, holds.bytes};
  }
  return out;
}

std::uint64_t UnreadAnswers::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::uint64_t UnreadAnswers::held_by(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = keys_.find(std::string(key));
  return it == keys_.end() ? 0 : it->second.bytes;
}

std::size_t UnreadAnswers::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

std::uint64_t UnreadAnswers::on_floor(const UnreadAnswerHold& hold, std::uint64_t bytes) {
  if (!hold.floor_) return 0;
  return std::min(bytes, hold.floor_->free_ + hold.on_floor_);
}

bool UnreadAnswers::fits(const UnreadAnswerHold& hold, std::uint64_t bytes,
                         bool alone_may_pass) const {
  if (bytes <= hold.bytes_) return true;
  // What the floor does not take is the ledger's; a hold within its floor asks nothing more.
  const std::uint64_t need = bytes - on_floor(hold, bytes);
  const std::uint64_t own = hold.bytes_ - hold.on_floor_;
  if (need <= own) return true;
  auto it = keys_.find(hold.holder_.key);
  const std::uint64_t mine = it == keys_.end() ? 0 : it->second.bytes;
  // Compared as "extra <= room" so that no sum overflows.
  const std::uint64_t half = bound_ / 2;
  const std::uint64_t others_of_key = mine - std::min(mine, own);
  const std::uint64_t others = held_ - std::min(held_, own);
  const bool key_ok = (alone_may_pass && others_of_key == 0) ||
                      (others_of_key <= half && need <= half - others_of_key);
  const bool all_ok =
      (alone_may_pass && others == 0) || (others <= bound_ && need <= bound_ - others);
  return key_ok && all_ok;
}

void UnreadAnswers::set(UnreadAnswerHold& hold, std::uint64_t bytes) {
  if (bytes == hold.bytes_) return;
  if (bytes > hold.bytes_) hold.passed_ += bytes - hold.bytes_;
  const std::uint64_t floor_now = on_floor(hold, bytes);
  const std::uint64_t own_before = hold.bytes_ - hold.on_floor_;
  const std::uint64_t own = bytes - floor_now;
  if (hold.floor_) hold.floor_->free_ = hold.floor_->free_ + hold.on_floor_ - floor_now;
  hold.on_floor_ = floor_now;
  hold.bytes_ = bytes;
  if (own == own_before) return;
  auto it = keys_.find(hold.holder_.key);
  if (it == keys_.end()) it = keys_.emplace(hold.holder_.key, KeyHolds{}).first;
  KeyHolds& key = it->second;
  key.bytes = key.bytes - std::min(key.bytes, own_before) + own;
  held_ = held_ - std::min(held_, own_before) + own;
  if (own > key.largest) {
    key.largest = own;
    key.label = hold.holder_.label;
    key.route = hold.holder_.route;
  }
  if (key.bytes == 0) keys_.erase(it);
}

void UnreadAnswers::grant_waiters(Granted& ready) {
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if (!fits(*it->hold, it->bytes, true)) {
      ++it;
      continue;
    }
    set(*it->hold, it->bytes);
    ready.push_back(std::move(it->ready));
    it = waiters_.erase(it);
  }
}

bool UnreadAnswers::hold(UnreadAnswerHold& hold, std::uint64_t bytes, Granted* granted) {
  Granted ready;
  {
    std::lock_guard lock(mutex_);
    const std::uint64_t before = hold.bytes_;
    if (bytes == before) return true;
    if (!fits(hold, bytes)) return false;
    set(hold, bytes);
    if (bytes < before && !waiters_.empty()) grant_waiters(granted ? *granted : ready);
  }
  for (auto& call : ready) call();
  return true;
}

void UnreadAnswers::force(UnreadAnswerHold& hold, std::uint64_t bytes, Granted* granted) {
  Granted ready;
  {
    std::lock_guard lock(mutex_);
    const std::uint64_t before = hold.bytes_;
    set(hold, bytes);
    if (bytes < before && !waiters_.empty()) grant_waiters(granted ? *granted : ready);
  }
  for (auto& call : ready) call();
}

bool UnreadAnswers::wait(UnreadAnswerHold& hold, std::uint64_t bytes,
                         std::move_only_function<void()>& ready) {
  std::lock_guard lock(mutex_);
  if (fits(hold, bytes, true)) {
    set(hold, bytes);
    return true;
  }
  waiters_.push_back(Waiter{&hold, bytes, std::move(ready)});
  return false;
}

std::uint64_t UnreadAnswers::grow(UnreadAnswerHold& hold, std::uint64_t least, std::uint64_t most) {
  std::lock_guard lock(mutex_);
  auto it = keys_.find(hold.holder_.key);
  const std::uint64_t mine = it == keys_.end() ? 0 : it->second.bytes;
  const std::uint64_t half = bound_ / 2;
  const std::uint64_t own = hold.bytes_ - hold.on_floor_;
  const std::uint64_t others_of_key = mine - std::min(mine, own);
  const std::uint64_t others = held_ - std::min(held_, own);
  const std::uint64_t floor = hold.floor_ ? hold.floor_->free_ + hold.on_floor_ : 0;
  const std::uint64_t ledger_room =
      std::min(half - std::min(half, others_of_key), bound_ - std::min(bound_, others));
  const std::uint64_t room = ledger_room > UINT64_MAX - floor ? UINT64_MAX : ledger_room + floor;
  // A hold that a wait granted may already hold `least`.
  if (room < least && hold.bytes_ < least) return 0;
  set(hold, std::max(hold.bytes_, std::min(most, room)));
  return hold.bytes_;
}

std::move_only_function<void()> UnreadAnswers::stop_waiting(UnreadAnswerHold& hold) {
  std::lock_guard lock(mutex_);
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->hold != &hold) continue;
    auto call = std::move(it->ready);
    waiters_.erase(it);
    return call;
  }
  return nullptr;
}

void UnreadAnswers::release(UnreadAnswerHold& hold) {
  Granted ready;
  Granted stopped;  // dropped once the mutex is let go: they may hold what comes back here
  std::uint64_t given = 0;
  std::uint64_t passed = 0;
  {
    std::lock_guard lock(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (it->hold != &hold) {
        ++it;
        continue;
      }
      stopped.push_back(std::move(it->ready));
      it = waiters_.erase(it);
    }
    given = hold.bytes_;
    passed = std::exchange(hold.passed_, 0);
    set(hold, 0);
    if (given > 0 && !waiters_.empty()) grant_waiters(ready);
  }
  for (auto& call : ready) call();
  stopped.clear();
  // A stream that held little at a time may still have passed much through the arenas.
  if (std::max(given, passed) >= kLargeAnswer) {
    common::release_free_memory_when_quiet(std::chrono::seconds(1));
  }
}

std::uint64_t UnreadAnswers::bytes_of(const UnreadAnswerHold& hold) const {
  std::lock_guard lock(mutex_);
  return hold.bytes_;
}

UnreadAnswerHold::~UnreadAnswerHold() { owner_->release(*this); }

UnreadAnswers& unread_answers() {
  static UnreadAnswers* const ledger = new UnreadAnswers(std::uint64_t{512} << 20);
  return *ledger;  // never destroyed: holds may outlive statics
}

}  // namespace halvex::server
