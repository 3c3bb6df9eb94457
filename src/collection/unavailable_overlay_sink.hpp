// UnavailableOverlaySink: the sink of a realtime collection whose overlay store could not be
// opened: it takes nothing and reports the failure, so writes are refused, not acknowledged
// and then lost.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collection/overlay_sink.hpp"

namespace halvex::collection {

class UnavailableOverlaySink final : public OverlaySink {
 public:
  explicit UnavailableOverlaySink(std::string reason) : reason_(std::move(reason)) {}

  bool write(std::vector<std::shared_ptr<const schema::TypedDocument>>, std::vector<std::string>,
             std::shared_ptr<const schema::Schema>) override {
    return true;
  }
  bool purge(std::vector<std::string>) override { return true; }
  std::optional<std::string> commit_failure() const override { return reason_; }

 private:
  std::string reason_;
};

}  // namespace halvex::collection
