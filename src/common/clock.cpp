// Wall and steady time behind a replaceable clock.
#include "common/clock.hpp"

#include <atomic>

namespace halvex::common {
namespace {

// nullptr: the real clocks (one relaxed load on the hot path).
std::atomic<const Clock*> g_clock{nullptr};

}  // namespace

SystemTime system_now() {
  // Acquire pairs with the release half of the exchange in ScopedClockOverride: a thread that sees
  // the pointer also sees the clock as it was set up before.
  const Clock* c = g_clock.load(std::memory_order_acquire);
  return c ? c->system_now() : std::chrono::system_clock::now();
}

SteadyTime steady_now() {
  const Clock* c = g_clock.load(std::memory_order_acquire);
  return c ? c->steady_now() : std::chrono::steady_clock::now();
}

std::int64_t unix_seconds() {
  // Floor rounds down before the epoch too: -0.5 s gives -1, where a plain cast would give 0.
  return std::chrono::floor<std::chrono::seconds>(system_now().time_since_epoch()).count();
}

std::int64_t unix_millis() {
  return std::chrono::floor<std::chrono::milliseconds>(system_now().time_since_epoch()).count();
}

// Steady time starts at one hour whatever `start` is, so going back by less than that stays
// positive.
ManualClock::ManualClock(SystemTime start) : system_(start), steady_(std::chrono::hours(1)) {}

SystemTime ManualClock::system_now() const {
  std::lock_guard lock(mu_);
  return system_;
}

SteadyTime ManualClock::steady_now() const {
  std::lock_guard lock(mu_);
  return steady_;
}

// One lock moves both times together, but a caller reading them in two calls may still see an
// advance in between.
void ManualClock::advance(std::chrono::nanoseconds step) {
  std::lock_guard lock(mu_);
  system_ += std::chrono::duration_cast<SystemTime::duration>(step);
  steady_ += std::chrono::duration_cast<SteadyTime::duration>(step);
}

void ManualClock::set_system(SystemTime time) {
  std::lock_guard lock(mu_);
  system_ = time;
}

// Keeps the pointer it replaces, possibly null, for the destructor to restore; nested overrides
// must therefore end in reverse order.
ScopedClockOverride::ScopedClockOverride(const Clock& clock)
    : previous_(g_clock.exchange(&clock, std::memory_order_acq_rel)) {}

ScopedClockOverride::~ScopedClockOverride() { g_clock.store(previous_, std::memory_order_release); }

}  // namespace halvex::common
