/*
 * Queues turns and works through them with a single job on the pool. `enqueue` starts that job
 * only when none is running, and the job ends when it finds the line empty. The mutex guards the
 * line, the running flag and the page time, but is not held while a dialog is up.
 */
#include "pairing/dialog_line.h"

#include <exception>

#include <boost/asio/post.hpp>

namespace pointwell {

void DialogLine::Turn::cancel() {
  // Set before the removal: if `drain` has already taken the turn, the flag is what stops or ends
  // its dialog.
  cancelled_.store(true);
  if (auto line = line_.lock()) line->remove(this);
}

std::shared_ptr<DialogLine::Turn> DialogLine::enqueue(boost::asio::thread_pool& pool, Ask ask, std::string phone,
                                                      std::string computer, Done done) {
  auto turn = std::make_shared<Turn>();
  // Weak, because the line owns its waiting turns and a strong pointer back would form a cycle.
  turn->line_ = weak_from_this();
  turn->ask_ = std::move(ask);
  turn->phone_ = std::move(phone);
  turn->computer_ = std::move(computer);
  turn->done_ = std::move(done);
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    line_.push_back(turn);
    start = !showing_;
    showing_ = true;
  }
  // The job holds the line alive until it is drained. This needs the line to be owned by a
  // `shared_ptr`.
  if (start) boost::asio::post(pool, [self = shared_from_this()] { self->drain(); });
  return turn;
}

size_t DialogLine::waiting() const {
  std::lock_guard lock(mutex_);
  return line_.size();
}

bool DialogLine::page_due(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  // A refused call leaves the time unchanged: after an opening at 0 s, 59 s is refused and 60 s
  // allowed.
  if (page_opened_ && now - *page_opened_ < kPageInterval) return false;
  page_opened_ = now;
  return true;
}

void DialogLine::remove(const Turn* turn) {
  std::shared_ptr<Turn> gone;  // released outside the lock
  std::lock_guard lock(mutex_);
  for (auto it = line_.begin(); it != line_.end(); ++it) {
    if (it->get() == turn) {
      gone = std::move(*it);
      line_.erase(it);
      break;
    }
  }
}

// Runs on one pool thread until the line is empty.
void DialogLine::drain() {
  while (true) {
    std::shared_ptr<Turn> turn;
    {
      std::lock_guard lock(mutex_);
      if (line_.empty()) {
        // Cleared under the same lock that saw the line empty; otherwise a turn added in between
        // would find the flag set and never be shown.
        showing_ = false;
        return;
      }
      turn = std::move(line_.front());
      line_.pop_front();
    }
    if (turn->cancelled_) continue;
    std::optional<approval::Decision> decision;
    std::string failure;
    try {
      decision = turn->ask_(turn->phone_, turn->computer_, turn->cancelled_);
    } catch (const std::exception& e) {
      failure = std::string("the job crashed: ") + e.what();
    } catch (...) {
      failure = "the job crashed";
    }
    if (turn->done_) turn->done_(decision, std::move(failure));
  }
}

}  // namespace pointwell
