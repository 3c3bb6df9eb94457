// CollectionError: the error of collection creation and schema change.
#pragma once

#include <string>

#include "common/result.hpp"

namespace halvex::collection {

struct CollectionError {
  // Unavailable: a change the server could not make durable now (its overlay store).
  enum class Kind { AlreadyExists, NotFound, Invalid, LimitReached, Unavailable };
  Kind kind;
  std::string text;  // the name (AlreadyExists, NotFound) or the complete message

  static CollectionError already_exists(std::string name) {
    return {Kind::AlreadyExists, std::move(name)};
  }
  static CollectionError not_found(std::string name) { return {Kind::NotFound, std::move(name)}; }
  static CollectionError invalid(std::string message) { return {Kind::Invalid, std::move(message)}; }
  static CollectionError limit_reached(std::string message) {
    return {Kind::LimitReached, std::move(message)};
  }
  static CollectionError unavailable(std::string message) {
    return {Kind::Unavailable, std::move(message)};
  }

  // The user-facing message ("Collection `x` already exists.", the carried message, ...).
  std::string message() const;
  // Conflict, NotFound, ServiceUnavailable or BadRequest with message().
  Error to_error() const;
  bool operator==(const CollectionError&) const = default;
};

}  // namespace halvex::collection
