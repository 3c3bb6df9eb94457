// An answer handed out piece by piece within the unread-answer ledger.
#include "server/answer_pieces.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "server/unread_answers.hpp"

namespace halvex::server {

namespace {

class AnswerPieces final : public BodyStream, public std::enable_shared_from_this<AnswerPieces> {
 public:
  AnswerPieces(std::string body, std::unique_ptr<UnreadAnswerHold> hold, common::MemoryHold built)
      : body_(std::move(body)), hold_(std::move(hold)), built_(std::move(built)) {}
  ~AnswerPieces() override { abandon(); }

  std::optional<std::string> next() override {
    for (;;) {
      std::string piece;
      const Poll got = poll(piece, [] {});
      if (got == Poll::piece) return piece;
      if (got == Poll::end) return std::nullopt;
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return granted_ || gone_; });
    }
  }

  Poll poll(std::string& piece, std::move_only_function<void()> wake) override {
    UnreadAnswers::Granted calls;  // made once the lock is let go: they take other locks
    Poll got;
    {
      std::lock_guard lock(mutex_);
      got = poll_locked(piece, std::move(wake), calls);
    }
    for (auto& call : calls) call();
    return got;
  }

  bool may_wait() const override { return true; }

  void abandon() override {
    std::move_only_function<void()> stopped;
    {
      std::lock_guard lock(mutex_);
      if (gone_) return;
      gone_ = true;
      stopped = hold_->stop_waiting();
      std::string().swap(body_);
      built_.release();
      changed_.notify_all();
    }
    hold_->release();
    stopped = nullptr;
  }

  bool broken() const override {
    std::lock_guard lock(mutex_);
    return gone_ && sent_ < size_;
  }

 private:
  // The lock is held.
  Poll poll_locked(std::string& piece, std::move_only_function<void()> wake,
                   UnreadAnswers::Granted& calls) {
    if (gone_) return Poll::end;
    if (!waiting_) {
      // The reader asks again: the piece it took last is written.
      hold_->hold_within(0, &calls);
      if (sent_ == size_) {
        std::string().swap(body_);
        return Poll::end;
      }
      want_ = std::min<std::uint64_t>(size_ - sent_, hold_->share());
      granted_ = false;
      auto woken = [weak = weak_from_this(), wake = std::move(wake)]() mutable {
        if (auto self = weak.lock()) {
          std::lock_guard lock(self->mutex_);
          self->granted_ = true;
          self->changed_.notify_all();
        }
        if (wake) wake();
      };
      if (!hold_->wait(want_, std::move(woken))) {
        waiting_ = true;
        return Poll::not_yet;
      }
    } else if (!granted_) {
      // Polled again before the grant (a spurious wake): the wait stands. A new wake replaces
      // none: the grant calls the one given first.
      return Poll::not_yet;
    }
    waiting_ = false;
    piece = body_.substr(static_cast<std::size_t>(sent_), static_cast<std::size_t>(want_));
    sent_ += want_;
    (void)built_.hold(size_ - sent_);  // a shrink: always held
    if (sent_ == size_) std::string().swap(body_);
    return Poll::piece;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string body_;
  const std::uint64_t size_ = body_.size();
  std::uint64_t sent_ = 0;
  std::uint64_t want_ = 0;  // the piece asked for
  bool waiting_ = false;    // on the ledger, for `want_` bytes
  bool granted_ = false;    // the wait's room has come
  bool gone_ = false;
  std::unique_ptr<UnreadAnswerHold> hold_;
  common::MemoryHold built_;
};

}  // namespace

std::shared_ptr<BodyStream> answer_in_pieces(std::string body,
                                             std::unique_ptr<UnreadAnswerHold> hold,
                                             common::MemoryHold built) {
  return std::make_shared<AnswerPieces>(std::move(body), std::move(hold), std::move(built));
}

}  // namespace halvex::server
