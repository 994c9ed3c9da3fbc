// Keeping a listener alive through a shortage of file descriptors or memory,
// shared by the WebSocket listeners and the pairing page.
//
// When `accept` fails because the process or the system is out of
// descriptors (or of buffers), the listener must neither end nor spin: it
// waits a little, while connections end and give theirs back, and accepts
// again. One warning is logged per shortage, not one per attempt.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/logging.h"

namespace pointwell {

// How long a listener pauses after a failed accept that may heal.
inline constexpr std::chrono::milliseconds kAcceptBackoff{100};

// Whether a failed accept may heal by itself: out of descriptors (EMFILE,
// ENFILE), of buffers or memory (ENOBUFS, ENOMEM), or a connection that was
// reset before it could be taken (ECONNABORTED, EPROTO, EPERM).
bool accept_error_transient(const boost::system::error_code& ec);

// One listener's memory of a shortage.
class AcceptRetry {
 public:
  AcceptRetry(logging::Logger logger, std::string what) : logger_(std::move(logger)), what_(std::move(what)) {}

  // After a failed accept: for a transient error, logs a warning when this
  // is the first since the last success ("{what}: {error}; accepting again
  // shortly"), waits `kAcceptBackoff` and returns true. Otherwise returns
  // false (the listener was closed or is broken).
  boost::asio::awaitable<bool> failed(const boost::system::error_code& ec);

  // After an accept that worked: the shortage, if any, is over.
  void succeeded();

 private:
  logging::Logger logger_;
  std::string what_;
  bool warned_ = false;
};

// Raises the soft limit on open file descriptors to the hard limit, so that
// a crowd of connections is met by the listeners' caps rather than by
// EMFILE. Returns the soft limit now in force (0 when it cannot be read).
unsigned long raise_descriptor_limit();

}  // namespace pointwell
