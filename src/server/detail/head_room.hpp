// A connection's request heads on the memory ledger. The heads a connection holds (HTTP/1.1:
// the head being read and the request it became; HTTP/2: the decoded heads of its open
// streams) are bounded per connection, but that bound times the connections admitted is not:
// 256 KiB times 10,000 connections is 2.5 GiB. Each connection's first kOwnBytes are its own
// (ordinary heads are a few hundred bytes: they touch no shared state); past them a head
// counts on the ledger's account "request_heads", 64 MiB for the whole process. Heads come
// before their key, so the account has no owners.
#pragma once

#include <cstddef>

#include "common/memory_ledger.hpp"

namespace halvex::server::detail {

class HeadRoom {
 public:
  static constexpr std::size_t kOwnBytes = 16 * 1024;
  static constexpr std::size_t kAccountBytes = 64u << 20;
  static constexpr const char* kAccount = "request_heads";

  HeadRoom();

  // Whether the connection's heads may hold `bytes` in all (a shrink always may); false
  // leaves what it holds as it was. One thread at a time (the connection's).
  bool hold(std::size_t bytes) { return bytes <= kOwnBytes ? shrink() : grow(bytes - kOwnBytes); }

 private:
  bool shrink() { return hold_.bytes() == 0 || hold_.hold(0); }
  bool grow(std::size_t past_own) { return hold_.hold(past_own); }

  common::MemoryHold hold_;
};

// The account.
common::MemoryAccount& request_heads_account();

}  // namespace halvex::server::detail
