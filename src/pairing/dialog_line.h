// The line of phones waiting for the approval dialog.
//
// Strangers who say hello each want a dialog; the computer shows one at a
// time, in the order they came, on a single thread of the pool for blocking
// work, so a crowd of strangers can neither cover the screen with dialogs
// nor take the pool from the paired phones. A phone that leaves gives up
// its place; when its dialog is on screen, the dialog is ended.
//
// It also keeps the pairing page from being opened once per stranger when
// nobody can answer the dialogs.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "pairing/approval.h"

namespace pointwell {

class DialogLine : public std::enable_shared_from_this<DialogLine> {
 public:
  // Shows the dialog for a phone and a computer and blocks for the answer;
  // returns soon after `cancelled` turns true.
  using Ask = std::function<approval::Decision(const std::string& phone, const std::string& computer,
                                               const std::atomic<bool>& cancelled)>;
  // Called on the pool with the answer, or with nothing and a description
  // when asking threw.
  using Done = std::function<void(std::optional<approval::Decision>, std::string failure)>;

  // The pairing page is opened at most this often for unanswered dialogs.
  static constexpr std::chrono::seconds kPageInterval{60};

  // One phone's place in the line.
  class Turn {
   public:
    // The phone has gone, or was admitted another way: a dialog still
    // waiting is dropped (`done` is never called), one on screen is ended
    // (its answer, `NoAnswer`, still goes to `done`).
    void cancel();

   private:
    friend class DialogLine;
    std::weak_ptr<DialogLine> line_;
    std::atomic<bool> cancelled_{false};
    Ask ask_;
    std::string phone_;
    std::string computer_;
    Done done_;
  };

  // Puts a phone in line; its dialog is shown once those before it are
  // answered. Keep the turn while waiting and cancel it on leaving.
  std::shared_ptr<Turn> enqueue(boost::asio::thread_pool& pool, Ask ask, std::string phone, std::string computer,
                                Done done);

  // Phones waiting for their dialog (not counting the one on screen).
  size_t waiting() const;

  // True at most once per `kPageInterval`: whether an unanswered dialog may
  // open the pairing page now.
  bool page_due(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  void drain();
  void remove(const Turn* turn);

  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<Turn>> line_;
  bool showing_ = false;
  std::optional<std::chrono::steady_clock::time_point> page_opened_;
};

}  // namespace pointwell
