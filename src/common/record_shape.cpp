// RecordShape: a record's member table with a small open-addressing key index.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cassert>

#include "common/record_reader.hpp"

namespace halvex::common {

namespace {
// 32-bit FNV-1a over the bytes, wrapping modulo 2^32. The cast to unsigned char keeps a byte from
// 0x80 up from sign-extending into the high bits of h.
std::uint32_t hash_key(std::string_view k) {
  std::uint32_t h = 2166136261u;
  for (char c : k) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}
}  // namespace

RecordShape::RecordShape(std::string_view name, std::initializer_list<Member> members,
                         bool deny_unknown)
    : name_(name), members_(members), deny_unknown_(deny_unknown) {
  build_index();
}

// `required` decides the object form only; a name in it that is not in `keys` has no effect.
RecordShape::RecordShape(std::string_view name, std::initializer_list<std::string_view> keys,
                         std::initializer_list<std::string_view> required, bool array_required_all)
    : name_(name) {
  members_.reserve(keys.size());
  for (std::string_view k : keys) {
    bool req = false;
    for (std::string_view r : required) req = req || r == k;
    members_.push_back(Member{k, req, array_required_all});
  }
  build_index();
}

void RecordShape::build_index() {
  // The bound also keeps each member number within the int16 slots, where -1 marks a free slot.
  assert(members_.size() <= 256);
  // A power of two lets `& mask_` stand in for modulo: 5 members ask for 10 slots and get 16, mask
  // 15.
  std::size_t size = std::bit_ceil(std::max<std::size_t>(8, members_.size() * 2));
  slots_.assign(size, -1);
  mask_ = size - 1;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    std::size_t s = hash_key(members_[i].key) & mask_;
    while (slots_[s] >= 0) s = (s + 1) & mask_;
    slots_[s] = static_cast<std::int16_t>(i);
  }
}

// Probes as build_index did. The table is at most half full, so a free slot ends the search for an
// absent key; of duplicate keys the first member is found.
int RecordShape::find(std::string_view key) const {
  std::size_t s = hash_key(key) & mask_;
  while (true) {
    int m = slots_[s];
    if (m < 0) return -1;
    if (members_[static_cast<std::size_t>(m)].key == key) return m;
    s = (s + 1) & mask_;
  }
}

void RecordShape::set_required(std::string_view key, bool object_form, bool array_form) {
  int m = find(key);
  assert(m >= 0);
  if (m < 0) return;
  members_[static_cast<std::size_t>(m)].required = object_form;
  members_[static_cast<std::size_t>(m)].array_required = array_form;
}

}  // namespace halvex::common
