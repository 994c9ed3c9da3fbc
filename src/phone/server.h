// The phone-facing WebSocket server: listeners on every IPv4 and IPv6
// address, the local-network admission rule, the handshake, and per
// connection a reader, a writer and the session between them.
//
// `Shared` is the server-wide state built once at start-up and shared by
// every session, the pairing page and the banner.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/broadcast.h"
#include "base/error.h"
#include "desktop/actions.h"
#include "desktop/clip.h"
#include "input/injector.h"
#include "pairing/approval.h"
#include "pairing/trust.h"
#include "phone/protocol.h"
#include "screen/hub.h"

namespace pointwell {

namespace asio = boost::asio;

namespace clipboard {
class Pasteboard;
}
class DialogLine;

// The configuration, the PIN and the revocation broadcast come from `Trust`.
struct Shared : Trust {
  // The injector's request queue.
  input::Sender input;
  // Frontmost-application changes.
  Broadcast<AppInfo> focus_tx{32};
  // The simulated output volume (0 to 100) used in dry-run mode.
  std::mutex volume_mutex;
  int64_t volume = 50;
  // Clipboard changes.
  Broadcast<Clip> clip_tx{16};
  bool dry_run = false;
  bool allow_shell = false;
  // The pool for blocking work (child processes, dialogs, probes). Never
  // run such work on the runtime's worker threads.
  asio::thread_pool* blocking = nullptr;
  // Prints the pairing banner again (after a pairing or a lockout).
  std::function<void()> print_banner;
  // Asks the user at the computer whether a phone may pair (blocking; run on
  // the pool). Given the phone's and the computer's names, and a flag that
  // turns true when the phone has gone (the dialog is then ended).
  std::function<approval::Decision(const std::string&, const std::string&, const std::atomic<bool>&)> ask_approval;
  // The phones waiting for the approval dialog: one dialog at a time.
  std::shared_ptr<DialogLine> dialogs;
  // Opens the pairing page in the browser for a WebSocket port (blocking).
  std::function<Status(uint16_t)> open_pairing_page;
  // Volume, media keys and power outside dry-run mode.
  SystemActions actions = SystemActions::unavailable();
  // Screen streaming: capture threads on demand, packets for every watcher.
  std::shared_ptr<screen::Hub> hub = screen::Hub::create();
  // The clipboard the sessions read and write; none (nothing to read, writes
  // refused) until start-up or a test sets it.
  std::shared_ptr<clipboard::Pasteboard> pasteboard;
  // The frontmost application now, and the running applications; both block
  // (sessions run them on the pool). Unset: nothing in front, no list.
  std::function<std::optional<AppInfo>()> frontmost;
  std::function<Result<std::vector<AppInfo>>()> running_apps;
  // The event loop a new connection lives on (the runtime's loops in turn).
  // Unset: the listener's own loop, each connection on a strand of it.
  std::function<asio::io_context&()> next_loop;

  // The default services are the real ones.
  Shared(Config c, input::Sender in);
};

namespace server {

// Whether a peer may connect: private IPv4 ranges (10/8, 127/8, 169.254/16,
// 172.16/12, 192.168/16), IPv6 loopback, link-local (fe80::/10) and unique
// local (fc00::/7), and IPv4-mapped addresses judged as IPv4.
bool peer_allowed(const asio::ip::address& addr);

// Whether a browser page may open a session: a request without an Origin
// header always may (the phone sends none); with one, its host must equal the
// Host header's host, and that host must be an IP address literal,
// "localhost" or a name ending in ".local" (a final dot allowed).
bool origin_allowed(std::string_view origin, std::string_view host_header);

// Runs the WebSocket server on the configured port until a bind or accept
// error stops it; returns that error ("binding 0.0.0.0:{port}: ...").
asio::awaitable<Status> run(std::shared_ptr<Shared> shared);

}  // namespace server
}  // namespace pointwell
