// One phone's session: hello, admission by token or pairing (approval dialog
// and PIN in parallel), then the loop that serves the phone's messages and
// forwards the server's broadcasts to it.
//
// `run_session` runs on the connection's strand; the reader fills `in`, the
// writer drains `out` (both owned by the connection, see server.cpp).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async_queue.h"
#include "base/base64.h"
#include "desktop/macros.h"
#include "phone/protocol.h"
#include "phone/server.h"

namespace pointwell {

// One item from the phone: a text message or a binary message.
struct Incoming {
  bool binary = false;
  std::string data;
};

// One item for the phone: a JSON message or a binary message.
struct Outgoing {
  std::variant<ServerMsg, std::shared_ptr<const std::vector<uint8_t>>> item;
};

using InQueue = AsyncQueue<Incoming>;
using OutQueue = AsyncQueue<Outgoing>;

struct SessionLimits {
  std::chrono::milliseconds hello_timeout{10000};
  std::chrono::milliseconds input_reply{3000};
  // Called on the connection's strand once the phone is admitted (by token,
  // dialog or PIN), before `welcome` is sent: the reader then accepts the
  // larger messages only a trusted phone may send.
  std::function<void()> on_admitted;
  // A phone that is not admitted this long after hello is sent away; long
  // enough for the dialog's 45 seconds and for typing a PIN.
  std::chrono::milliseconds unadmitted_limit{120000};
  // Requests with an `id` whose answers are still to be sent (input replies,
  // work on the pool). At this many the session takes no further message
  // from the phone until one is answered, and the reader stops reading.
  size_t max_pending = 256;
  // Where the phone connects from (PIN cooldowns are kept per address).
  asio::ip::address peer = asio::ip::address_v6::loopback();
  // Only a phone whose hello carries a valid token is served; any other is
  // told the server is busy (the connection came over the admission caps).
  bool tokens_only = false;
};

// Runs a session to its end. Errors ("hello timeout", "closed before hello")
// end it; every other ending returns success.
asio::awaitable<Status> run_session(std::shared_ptr<Shared> shared, std::shared_ptr<OutQueue> out,
                                    std::shared_ptr<InQueue> in, SessionLimits limits = {});

// The capability list of `welcome`.
std::vector<std::string> welcome_caps(bool screen, bool allow_shell);

// The `clipboard` message for a clip.
server_msg::Clipboard clipboard_msg(const Clip& clip);

// A macro run's reports as messages on `out`: progress as `macro_progress`,
// the end as `ack` or `nack`.
macros::Reporter macro_reporter(std::shared_ptr<OutQueue> out);

}  // namespace pointwell
