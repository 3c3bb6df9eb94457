// In-memory log capture for tests.
#include "common/log_capture.hpp"

#include <mutex>

#include "common/log_pipeline.hpp"

namespace halvex::log {

// Records events in memory through a pipeline whose only output is a sink shared with the
// LogCapture object. Its write() copies the borrowed record into owned strings and appends it
// under a mutex, which the reading and clearing methods also take. The constructor keeps the
// pipeline it replaced, and the destructor installs that one again.
struct LogCapture::Sink final : Output {
  mutable std::mutex mu;
  std::vector<CapturedEvent> events;

  void write(const Record& r) override {
    CapturedEvent e{r.level, std::string(r.target), std::string(r.message), {}};
    for (const Field& f : r.fields) {
      std::string value = f.value.type() == Value::Type::String ? std::string(f.value.as_string())
                                                                : f.value.render();
      e.fields.emplace_back(std::string(f.name), std::move(value));
    }
    // Locked only after the copy is built, so logging threads contend just for the append.
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
};

// With duplicate names the first field wins.
std::string CapturedEvent::field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (n == name) return v;
  }
  return {};
}

LogCapture::LogCapture(std::string_view directives) : sink_(std::make_shared<Sink>()) {
  auto pipeline = std::make_shared<Pipeline>();
  // Bad directives are dropped without notice.
  std::vector<DirectiveError> ignored;
  pipeline->filter = Filter::parse_lenient(directives, ignored);
  pipeline->outputs.push_back(sink_);
  previous_ = install_pipeline(std::move(pipeline));
}

// previous_ may be null, which turns logging off again.
LogCapture::~LogCapture() { install_pipeline(std::static_pointer_cast<const Pipeline>(previous_)); }

std::vector<CapturedEvent> LogCapture::events() const {
  std::lock_guard lock(sink_->mu);
  return sink_->events;
}

std::vector<CapturedEvent> LogCapture::find(std::string_view message) const {
  std::vector<CapturedEvent> out;
  std::lock_guard lock(sink_->mu);
  for (const auto& e : sink_->events) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(sink_->mu);
  sink_->events.clear();
}

}  // namespace halvex::log
