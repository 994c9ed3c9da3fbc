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

#include "pairing/approval.h"
#include "base/broadcast.h"
#include "desktop/clip.h"
#include "pairing/config.h"
#include "base/error.h"
#include "input/injector.h"
#include "pairing/pairing.h"
#include "phone/protocol.h"
#include "screen/hub.h"

namespace pointwell {

namespace asio = boost::asio;

namespace clipboard {
class Pasteboard;
}
class DialogLine;

// The computer's volume, media keys and power, as the sessions use them.
// Each call blocks (it runs programs); sessions run them on the pool.
struct SystemActions {
  std::function<Result<int64_t>()> volume_get;
  std::function<Status(int64_t)> volume_set;
  std::function<Status()> mute_toggle;
  std::function<Status(const std::string&)> media;
  std::function<Status(const std::string&)> power;
  // Open an address with its scheme's handler, and an application by name
  // (actions.h).
  std::function<Status(const std::string&)> open_url;
  std::function<Status(const std::string&)> open_app;

  // Actions that say they are not available in this build.
  static SystemActions unavailable();
  // The real actions of this platform, chosen in actions.cpp; the default of
  // `Shared`.
  static SystemActions platform();
};

struct Shared {
  // Name, port and trusted phones. Every read and change takes the lock.
  std::mutex config_mutex;
  Config config;
  // The current PIN and its attempts.
  std::mutex pairing_mutex;
  PairingState pairing;
  // The injector's request queue.
  input::Sender input;
  // Frontmost-application changes.
  Broadcast<AppInfo> focus_tx{32};
  // The simulated output volume (0 to 100) used in dry-run mode.
  std::mutex volume_mutex;
  int64_t volume = 50;
  // Clipboard changes.
  Broadcast<Clip> clip_tx{16};
  // The device id of each phone just unpaired.
  Broadcast<std::string> revoked_tx{8};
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
