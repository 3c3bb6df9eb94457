// Fuzz harness: a search query string, read, built into a request and run on a small segment.
#include "search/search_params.hpp"

#include <cstddef>
#include <cstdint>

#include "fuzz_segment.hpp"
#include "fuzz_support.hpp"
#include "search/request_building.hpp"
#include "search/response_json.hpp"
#include "search/search_segment.hpp"

// Carries the input through parameter reading, request building and the search itself, ending the
// run at the first stage that refuses it. A reading error must have text, and a search error must
// be a BadRequest.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvex;
  const auto text = fuzz::as_text(data, size);
  (void)search::form_decode(text);

  auto params = search::search_params_from_query(text);
  if (!params) {
    FUZZ_CHECK(!params.error().empty());
    return 0;
  }
  search::SearchRequest request = search::build_search_request(*params);
  // A refusal here is an ordinary outcome: the run ends before the request is rendered or
  // searched, with no check on the error.
  if (!search::check_param_lengths(request)) return 0;
  (void)search::request_params_json("fuzz", request);

  auto response = search::search_segment(fuzz::fuzz_segment(), fuzz::fuzz_schema(), request,
                                         nullptr, nullptr, nullptr, nullptr, nullptr);
  if (!response) {
    FUZZ_CHECK(response.error().kind == ErrorKind::BadRequest);
    return 0;
  }
  (void)search::write_search_response(std::move(*response));
  return 0;
}
