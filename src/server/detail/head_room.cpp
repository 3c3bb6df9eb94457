// The ledger's account of request heads.
#include "server/detail/head_room.hpp"

namespace halvex::server::detail {

common::MemoryAccount& request_heads_account() {
  static common::MemoryAccount& account =
      common::ledger_account(HeadRoom::kAccount, HeadRoom::kAccountBytes, HeadRoom::kAccountBytes);
  return account;
}

HeadRoom::HeadRoom() : hold_(request_heads_account().open()) {}

}  // namespace halvex::server::detail
