// Fuzz harness: scoped keys, as presented (Base64 text) and as signed parameter texts.
#include "auth/scoped_key.hpp"

#include <cstddef>
#include <cstdint>

#include "auth/key_registry.hpp"
#include "common/utf8.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace halvex;

constexpr const char* kParent = "RN23GFr1s6jQ9kgSNg2O7fYcAUXU7127";

const auth::KeyRegistry& registry() {
  static auth::KeyRegistry* reg = [] {
    auto* r = new auth::KeyRegistry("bootstrap", fuzz::scratch_dir());
    auth::PersistedKey k;
    k.id = 1;
    k.value = kParent;
    k.value_prefix = k.value.substr(0, 4);
    k.actions = {"documents:search"};
    k.collections = {"*"};
    r->insert(k);
    return r;
  }();
  return *reg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);

  // The input as a presented key: any outcome but a crash.
  (void)auth::verify_scoped_key(text, registry());

  // The input as the parameters of a key signed by the parent: it verifies exactly when the
  // parameters read.
  auto params = auth::parse_scoped_key_params(text);
  if (!text.empty() && common::is_valid_utf8(text)) {
    auto verified = auth::verify_scoped_key(auth::derive_scoped_key(kParent, text), registry());
    FUZZ_CHECK(verified.has_value() == params.has_value());
    if (verified) FUZZ_CHECK(verified->params == *params);
  }
  return 0;
}
