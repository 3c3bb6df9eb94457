// Running a function once on every thread that runs an io_context.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>

namespace halvex::server::detail {

// Runs `fn` once on each of the `workers` threads running `io`: every posted task waits until
// all have started, so no thread takes two. Tasks not started within `wait` (a worker busy
// with a request) and the ones waiting for them do nothing. Returns the number of threads that
// ran `fn`, once every task has ended or given up (at most 2 × `wait`).
std::size_t run_on_each_worker(boost::asio::io_context& io, std::size_t workers, void (*fn)(),
                               std::chrono::milliseconds wait);

}  // namespace halvex::server::detail
