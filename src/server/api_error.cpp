// ApiError rendering and the shared {"message": ...} body.
#include "server/api_error.hpp"

#include "common/json_write.hpp"
#include "common/log.hpp"

namespace halvex::server {

namespace {

// Turns module errors into HTTP error responses. An Error is first mapped to an ApiError kind, and
// one table then fixes that kind's status, code text and log level, so the three cannot drift
// apart. Rendering logs the event and builds the JSON body, which the plain message responses
// share without logging.
struct KindInfo {
  int status;
  std::string_view code;
  bool error_level;
};

// The switch has no default, so a compiler that checks enum switches can point out a new kind
// without a row here.
KindInfo info(ApiError::Kind kind) {
  switch (kind) {
    case ApiError::NotFound:
      return {404, "not_found", false};
    case ApiError::BadRequest:
      return {400, "bad_request", false};
    case ApiError::Conflict:
      return {409, "conflict", false};
    case ApiError::Unauthorized:
      return {401, "unauthorized", false};
    case ApiError::Forbidden:
      return {403, "forbidden", false};
    case ApiError::Internal:
      return {500, "internal", true};
    case ApiError::ServiceUnavailable:
      return {503, "service_unavailable", true};
    case ApiError::RequestTimeout:
      return {408, "request_timeout", false};
    case ApiError::TooManyRequests:
      return {429, "too_many_requests", false};
    case ApiError::InsufficientStorage:
      return {507, "insufficient_storage", true};
  }
  // Reached only by a value outside the listed kinds, which is then answered as an internal error.
  return {500, "internal", true};
}

}  // namespace

ApiError ApiError::from(const Error& error) {
  Kind kind = Internal;
  switch (error.kind) {
    case ErrorKind::BadRequest:
      kind = BadRequest;
      break;
    case ErrorKind::NotFound:
      kind = NotFound;
      break;
    case ErrorKind::Conflict:
      kind = Conflict;
      break;
    case ErrorKind::Unauthorized:
      kind = Unauthorized;
      break;
    case ErrorKind::Forbidden:
      kind = Forbidden;
      break;
    case ErrorKind::ServiceUnavailable:
      kind = ServiceUnavailable;
      break;
    case ErrorKind::RequestTimeout:
      kind = RequestTimeout;
      break;
    case ErrorKind::TooManyRequests:
      kind = TooManyRequests;
      break;
    case ErrorKind::InsufficientStorage:
      kind = InsufficientStorage;
      break;
    // An ErrorKind without its own case ends here as a 500, so a new one needs a case to get
    // another status.
    default:
      kind = Internal;
  }
  return ApiError(kind, error.message);
}

int ApiError::status_of(Kind kind) { return info(kind).status; }
std::string_view ApiError::code_text(Kind kind) { return info(kind).code; }

Response ApiError::into_response() const {
  KindInfo i = info(kind_);
  // The code text goes to the log alone; the client gets the status and the message.
  log::event(i.error_level ? log::Level::Error : log::Level::Debug, "halvex::server::error",
             "HTTP error", {{"status", i.status}, {"error_type", i.code}, {"message", message_}});
  return Response::json(message_body(message_), i.status);
}

std::string message_body(std::string_view message) {
  common::JsonWriter w;
  w.begin_object();
  w.member_string("message", message);
  w.end_object();
  return w.take();
}

Response message_response(int status, std::string_view message) {
  return Response::json(message_body(message), status);
}

}  // namespace halvex::server
