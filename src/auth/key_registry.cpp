// KeyRegistry and keys.json.
#include "auth/key_registry.hpp"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "common/siphash.hpp"
#include "persistence/registry_file.hpp"

namespace halvex::auth {

namespace {

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
// continues from done until the buffer is full. On an error the buffer may be partly filled and
// must not be used.
Status fill_random(std::uint8_t* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = ::getrandom(out + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno, "getrandom: "));
    }
    done += static_cast<std::size_t>(got);
  }
  return {};
}

// CRYPTO_memcmp takes one length for both sides, so the sizes are compared first. Its time does
// not depend on where the contents differ.
bool equal_constant_time(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// 32 random bytes become 64 lower-case hexadecimal digits. A failure of the random source is
// passed on, so no weaker value is ever returned.
Result<std::string> generate_key_value() {
  std::uint8_t bytes[32];
  if (auto st = fill_random(bytes, sizeof bytes); !st) return fail(st.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

Status save_keys(const std::filesystem::path& data_dir, std::span<const PersistedKey> keys) {
  return persistence::save_registry_file(data_dir, persistence::kKeysFile, keys_file_text(keys));
}

// Keyed with k0 and k1, so the bucket of a value cannot be worked out without them.
std::size_t KeyValueHash::operator()(const std::string& s) const {
  return static_cast<std::size_t>(common::siphash13(s, k0, k1));
}

bool KeyValueEq::operator()(const std::string& a, const std::string& b) const {
  return equal_constant_time(a, b);
}

KeyRegistry::KeyRegistry(std::string bootstrap_key, std::filesystem::path data_dir)
    : bootstrap_key_(std::move(bootstrap_key)), data_dir_(std::move(data_dir)) {
  // Each rd() gives 32 bits, so two are joined for each 64-bit half of the hash key. The map is
  // replaced while still empty because its hasher is fixed at construction.
  std::random_device rd;
  KeyValueHash hash{(std::uint64_t{rd()} << 32) | rd(), (std::uint64_t{rd()} << 32) | rd()};
  by_value_ = decltype(by_value_)(16, hash, KeyValueEq{});
}

// An empty bootstrap key matches nothing, not even an empty presented one.
bool KeyRegistry::is_bootstrap_key(std::string_view presented) const {
  return !bootstrap_key_.empty() && !presented.empty() &&
         equal_constant_time(presented, bootstrap_key_);
}

// Takes one record out of all three indexes; the caller holds mu_ exclusively. The by_id_ entry
// goes only if it still points to this value, so an id that now belongs to another value is kept.
// The record in by_value_ is erased last, as key refers into it.
void KeyRegistry::erase_value_locked(const std::string& value) {
  auto it = by_value_.find(value);
  if (it == by_value_.end()) return;
  const PersistedKey& key = it->second;
  if (auto id = by_id_.find(key.id); id != by_id_.end() && equal_constant_time(id->second, value)) {
    by_id_.erase(id);
  }
  by_prefix_.erase({key.value_prefix, key.id});
  by_value_.erase(it);
}

// Clears both possible clashes first, the same value and the same id, since emplace would silently
// keep the old entry. If id 7 holds A and arrives with B, A leaves every index before B enters.
void KeyRegistry::insert_locked(const PersistedKey& key) {
  erase_value_locked(key.value);
  if (auto it = by_id_.find(key.id); it != by_id_.end()) {
    std::string old = std::move(it->second);
    by_id_.erase(it);
    erase_value_locked(old);
  }
  by_value_.emplace(key.value, key);
  by_id_.emplace(key.id, key.value);
  // find_by_prefix accepts only four characters, so a prefix of another length is not indexed.
  if (key.value_prefix.size() == 4) by_prefix_.emplace(key.value_prefix, key.id);
}

void KeyRegistry::insert(const PersistedKey& key) {
  std::unique_lock lock(mu_);
  insert_locked(key);
}

std::optional<PersistedKey> KeyRegistry::find_by_value(std::string_view value) const {
  if (value.empty()) return std::nullopt;
  std::string key(value);
  std::shared_lock lock(mu_);
  auto it = by_value_.find(key);
  if (it == by_value_.end()) return std::nullopt;
  return it->second.clone();
}

std::optional<PersistedKey> KeyRegistry::find_by_prefix(std::string_view prefix) const {
  if (prefix.size() != 4) return std::nullopt;
  std::shared_lock lock(mu_);
  // The pairs are ordered by prefix, then id, and 0 is the lowest id, so this lands on the
  // smallest id with the prefix: of ("ab12", 5) and ("ab12", 9) it finds 5. lower_bound may also
  // land on a later prefix, hence the comparison below.
  auto it = by_prefix_.lower_bound({std::string(prefix), 0});
  if (it == by_prefix_.end() || it->first != prefix) return std::nullopt;
  auto value = by_id_.find(it->second);
  if (value == by_id_.end()) return std::nullopt;
  auto rec = by_value_.find(value->second);
  if (rec == by_value_.end()) return std::nullopt;
  return rec->second.clone();
}

std::optional<PersistedKey> KeyRegistry::get_by_id(std::uint64_t id) const {
  std::shared_lock lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  auto rec = by_value_.find(it->second);
  if (rec == by_value_.end()) return std::nullopt;
  return rec->second.clone();
}

bool KeyRegistry::remove_by_id(std::uint64_t id) {
  std::unique_lock lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return false;
  // Moved out before the erase, which destroys the stored string; erase_value_locked still needs
  // it to find the record.
  std::string value = std::move(it->second);
  by_id_.erase(it);
  erase_value_locked(value);
  return true;
}

std::vector<PersistedKey> KeyRegistry::all_keys() const {
  std::vector<PersistedKey> out;
  {
    std::shared_lock lock(mu_);
    out.reserve(by_value_.size());
    for (const auto& [value, key] : by_value_) out.push_back(key.clone());
  }
  // The map's order depends on the random hash key. Sorting by id gives callers, and the file
  // persist_locked writes, a stable order.
  std::sort(out.begin(), out.end(),
            [](const PersistedKey& a, const PersistedKey& b) { return a.id < b.id; });
  return out;
}

std::size_t KeyRegistry::size() const {
  std::shared_lock lock(mu_);
  return by_value_.size();
}

// The lock meant is persist_mu_, not mu_: all_keys takes mu_ itself, so calling this with mu_ held
// exclusively would deadlock.
Status KeyRegistry::persist_locked() {
  auto keys = all_keys();
  return save_keys(data_dir_, keys);
}

Result<PersistedKey> KeyRegistry::create(const CreateKeyRequest& request) {
  std::lock_guard persist(persist_mu_);
  auto value = generate_key_value();
  if (!value) return fail(value.error());
  // Creations are serialised by persist_mu_, so a plain read and store suffice. The last id
  // is never given, so ids never wrap onto a stored key.
  const std::uint64_t id = next_id_.load();
  if (id == UINT64_MAX) return fail(ErrorKind::Internal, "No key ids left");
  // Advanced before anything can fail below, so an id whose creation fails is skipped and not
  // given again.
  next_id_.store(id + 1);
  PersistedKey key;
  key.id = id;
  key.value = std::move(*value);
  key.value_prefix = key.value.substr(0, 4);
  key.description = request.description;
  key.actions = request.actions;
  key.collections = request.collections;
  key.expires_at = request.expires_at;
  key.autodelete = request.autodelete;
  // Has to come before persist_locked, which writes what the registry holds in memory.
  insert(key);
  if (auto st = persist_locked(); !st) {
    remove_by_id(key.id);  // a key the client never learns of must not stay usable
    return fail(st.error());
  }
  return key;
}

Result<bool> KeyRegistry::remove(std::uint64_t id) {
  std::lock_guard persist(persist_mu_);
  // The copy is taken before the removal, as it is needed to put the key back if the write fails.
  // An unknown id gives false, not an error, and writes nothing.
  auto removed = get_by_id(id);
  if (!removed || !remove_by_id(id)) return false;
  if (auto st = persist_locked(); !st) {
    insert(*removed);  // the file still holds it: keep memory and file in step
    return fail(st.error());
  }
  return true;
}

// Parsed records collect in staged without holding mu_. Existing entries are not cleared: a loaded
// record replaces one with the same id or value and leaves the rest.
Status KeyRegistry::load() {
  std::vector<PersistedKey> staged;
  auto loaded = persistence::load_registry_file(
      data_dir_, persistence::kKeysFile,
      [&](common::JsonCursor& c) -> Status {
        PersistedKey key;
        if (auto st = read_persisted_key(c, key); !st) return st;
        staged.push_back(std::move(key));
        return {};
      },
      [&] {
        // One exclusive lock covers the whole batch, so readers never see part of it. That is why
        // insert_locked is used: insert would lock mu_ a second time.
        std::unique_lock lock(mu_);
        std::uint64_t max_id = 0;
        for (const PersistedKey& key : staged) {
          insert_locked(key);
          max_id = std::max(max_id, key.id);
        }
        // Stored ids 3 and 9 make the next one 10. A stored UINT64_MAX is kept as it is, since
        // adding 1 would wrap to 0; create then reports that no ids are left.
        if (!staged.empty()) next_id_.store(max_id == UINT64_MAX ? max_id : max_id + 1);
      });
  if (!loaded) return fail(loaded.error());
  return {};
}

}  // namespace halvex::auth
