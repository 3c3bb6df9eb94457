// Daily log files with a bounded, lossy queue drained by one writer thread.
#include "common/log_daily_file.hpp"

#include <fmt/format.h>
#include <spdlog/details/file_helper.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

namespace halvex::log {
namespace {

// Writes log records to one file per UTC day while keeping file writes off the logging threads. A
// record is formatted and tagged with its day number by the caller, then put in a bounded queue. A
// detached writer thread swaps the whole queue out and writes it with the lock released. The
// output object and the thread share ownership of the state, so it lives until both are done with
// it. The mutex covers the queue, the flags and the drop count; the file belongs to the writer
// once that thread starts.
std::int64_t utc_day(common::SystemTime time) {
  return std::chrono::floor<std::chrono::days>(time.time_since_epoch()).count();
}

// Takes days since 1970-01-01: 20484 gives `halvex.log.2026-01-31`.
std::string file_name_for_day(std::int64_t day) {
  std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{day}}};
  return fmt::format("halvex.log.{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

std::string path_in(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return (std::filesystem::path(dir) / name).string();
}

std::error_code create_dir(const std::string& dir) {
  std::error_code ec;
  if (dir.empty()) return ec;
  std::filesystem::create_directories(dir, ec);
  // Catches a path that exists but is not a directory. is_directory() can set `ec` itself, and the
  // last test keeps that error from being overwritten.
  if (!ec && !std::filesystem::is_directory(dir, ec) && !ec) {
    ec = std::make_error_code(std::errc::not_a_directory);
  }
  return ec;
}

// The day comes from the record's time, not from when the writer gets to it, so a backlog at
// midnight still splits at the right line.
struct Line {
  std::string text;
  std::int64_t day;
};

}  // namespace

struct DailyFileOutput::State {
  std::string dir;
  std::size_t capacity;

  std::mutex mu;
  std::condition_variable wake;  // writer: work or stop
  std::condition_variable idle;  // shutdown: writer finished
  std::deque<Line> queue;
  bool stopping = false;
  bool finished = false;
  std::uint64_t dropped = 0;

  // Writer-thread only.
  spdlog::details::file_helper file;
  std::int64_t file_day = 0;
  std::int64_t failed_day = -1;  // a day whose file could not be opened (reported once)

  bool open_day(std::int64_t day, std::string& error) {
    std::string path = path_in(dir, file_name_for_day(day));
    try {
      // `false` means do not truncate, so a restart on the same day appends.
      file.open(path, false);
      file_day = day;
      return true;
    } catch (const std::exception& e) {
      error = fmt::format("Failed to open log file `{}`: {}", path, e.what());
      return false;
    }
  }

  void write_line(const Line& line) {
    // Days only move forward. Once the file for day 20485 is open, a late line from 20484 goes
    // into it rather than reopening the older file.
    if (line.day > file_day && line.day != failed_day) {
      std::string error;
      if (!open_day(line.day, error)) {
        // Keep appending to the previous day's file rather than lose lines.
        failed_day = line.day;
        std::fprintf(stderr, "%s\n", error.c_str());
      }
    }
    spdlog::memory_buf_t buf;
    buf.append(line.text.data(), line.text.data() + line.text.size());
    buf.push_back('\n');
    try {
      file.write(buf);
    } catch (const std::exception&) {
      // A full disk must not take the process down; the line is lost for the file only.
    }
  }

  void run() {
    std::deque<Line> batch;
    std::unique_lock lock(mu);
    while (true) {
      // The predicate covers spurious wakeups and notifications sent while the writer was busy
      // with a batch.
      wake.wait(lock, [&] { return stopping || !queue.empty(); });
      // `batch` is empty here, so the swap frees the full capacity at once, and producers can
      // queue again during the disk writes.
      batch.swap(queue);
      bool stop = stopping;
      lock.unlock();
      for (const Line& line : batch) write_line(line);
      batch.clear();
      try {
        // One flush per batch, not per line.
        file.flush();
      } catch (const std::exception&) {
      }
      lock.lock();
      // `stop` was read together with the swap. If stopping is set later, during the writes, the
      // loop runs once more and picks up lines queued before it.
      if (stop && queue.empty()) break;
    }
    // Closed before `finished` is set, so when shutdown() sees the flag the file is complete.
    file.close();
    finished = true;
    idle.notify_all();
  }
};

std::string daily_file_name(common::SystemTime time) { return file_name_for_day(utc_day(time)); }

// Directory and first file are opened on the caller's thread, so failures come back as a Result;
// the writer starts only after both succeed.
Result<std::shared_ptr<DailyFileOutput>> DailyFileOutput::open(std::string dir,
                                                               std::size_t capacity) {
  if (std::error_code ec = create_dir(dir)) {
    return fail(Error{ErrorKind::Io,
                      fmt::format("Failed to create log directory `{}`: {}", dir, ec.message()),
                      ec.value()});
  }
  auto state = std::make_shared<State>();
  state->dir = std::move(dir);
  state->capacity = capacity;
  std::int64_t today = utc_day(common::system_now());
  std::string error;
  if (!state->open_day(today, error)) {
    // The directory may have vanished in between: create it again and retry once.
    if (std::error_code ec = create_dir(state->dir)) {
      return fail(
          Error{ErrorKind::Io,
                fmt::format("Failed to create log directory `{}`: {}", state->dir, ec.message()),
                ec.value()});
    }
    if (!state->open_day(today, error)) return fail(ErrorKind::Io, error);
  }
  // The lambda copies the shared pointer, and must do so before the next line moves `state` away.
  std::thread([state] { state->run(); }).detach();
  return std::shared_ptr<DailyFileOutput>(new DailyFileOutput(std::move(state)));
}

DailyFileOutput::DailyFileOutput(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Can block for up to the default timeout of one second while the writer drains the queue.
DailyFileOutput::~DailyFileOutput() { shutdown(); }

void DailyFileOutput::write(const Record& record) {
  // Formatted before locking, to keep the critical section short.
  Line line{format_line(record, false), utc_day(record.time)};
  {
    std::lock_guard lock(state_->mu);
    // The limit counts only waiting lines, not the batch being written. A capacity of 0 drops
    // every line.
    if (state_->stopping || state_->queue.size() >= state_->capacity) {
      ++state_->dropped;
      return;
    }
    state_->queue.push_back(std::move(line));
  }
  state_->wake.notify_one();
}

void DailyFileOutput::shutdown(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->wake.notify_one();
  // The thread is detached and owns its state, so giving up after the timeout is safe.
  state_->idle.wait_for(lock, timeout, [&] { return state_->finished; });
}

std::uint64_t DailyFileOutput::dropped() const {
  std::lock_guard lock(state_->mu);
  return state_->dropped;
}

}  // namespace halvex::log
