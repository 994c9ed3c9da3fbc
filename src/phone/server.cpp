#include "phone/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/accept_retry.h"
#include "base/file.h"
#include "base/logging.h"
#include "base/peer_key.h"
#include "base/process.h"
#include "base/text.h"
#include "discovery/netiface.h"
#include "pairing/dialog_line.h"
#include "pairing/pairing_page.h"
#include "phone/session.h"

namespace pointwell::server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

logging::Logger& log() {
  static auto logger = logging::get("pointwell_server::server");
  return logger;
}

constexpr size_t kQueueCapacity = 256;
// The largest message before and after admission: hello and the pairing
// messages are tiny.
// (Once admitted, the session refuses anything over 64 KiB but a picture for
// the clipboard.)
constexpr uint64_t kHelloMessageMax = kMessageMax;
constexpr uint64_t kAdmittedMessageMax = kImageMessageMax;
// The bytes a phone's messages may hold while they wait for its session: a
// phone that sends large messages faster than they are handled is slowed
// down instead of making the server hold them all.
constexpr size_t kInboundBytes = size_t(40) << 20;
// Connections not admitted yet (from accept until the phone is admitted),
// from one address and from all. The surplus is closed at once.
constexpr int kUnadmittedPerPeer = 8;
constexpr int kUnadmittedTotal = 128;
// Hosts a phone was admitted from lately: their connections pass the total
// cap (not the one per host).
constexpr size_t kKnownAddresses = 256;
// Connections accepted over the caps, and how long they have to say hello.
constexpr size_t kLatecomers = 64;
constexpr auto kLatecomerLimit = std::chrono::seconds(2);
// How long the writer may take to hand over what the session queued before
// it ended (a final error or refusal), before the connection is cut.
constexpr auto kFlushGrace = std::chrono::seconds(2);
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
// The longest one message may take to leave. A phone that stops reading (or
// vanished without closing) holds its writes up; past this the connection is
// cut, and with it the session and whatever it holds.
constexpr auto kWriteLimit = std::chrono::seconds(25);
// How long after the WebSocket opens a phone may still be unadmitted before
// the connection is cut, whatever its session is doing: the session's own
// limits (hello, then two minutes to pair) and a margin for its goodbye.
constexpr auto kAdmitMargin = std::chrono::seconds(5);

bool ipv4_allowed(const asio::ip::address_v4& v4) {
  auto b = v4.to_bytes();
  return b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) ||
         (b[0] == 192 && b[1] == 168);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The host part of "host", "host:port", "[v6]" or "[v6]:port".
std::string_view host_of(std::string_view authority) {
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  }
  auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(':') == colon) return authority.substr(0, colon);
  return authority;
}

std::string peer_text(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// Connections not admitted yet, counted per host (`peer_key`: an IPv4
// address or an IPv6 /64) and in all, shared by both listeners.
//
// Under the caps a connection takes a place. Over them it is still accepted,
// as a latecomer: it has `kLatecomerLimit` to finish the handshake and say
// hello, and only a phone whose hello carries a valid token gets in (the
// session sends strangers away). Latecomers are bounded too; when they are
// all taken the oldest is cut to make room, so strangers who keep every
// place busy cannot keep a paired phone out, whichever address it comes from.
//
// Hosts a phone was admitted from lately are known: their connections pass
// the total cap. They are kept in a file beside the configuration, so that a
// restart does not forget them.
class Admission {
 public:
  // A connection's standing, from accept until it is admitted or ends.
  class Place {
   public:
    Place(std::shared_ptr<Admission> admission, asio::ip::address key, bool latecomer)
        : admission_(std::move(admission)), key_(std::move(key)), latecomer_(latecomer) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { release(); }

    bool latecomer() const { return latecomer_; }

    void admitted() {
      admission_->remember(key_);
      release();
    }

    // What cuts the connection when a newer latecomer needs the room; until
    // it is set, eviction is only noted (`evicted`).
    void on_evict(std::function<void()> fn) {
      std::lock_guard lock(mutex_);
      if (evicted_) asio::post(admission_->ex_, std::move(fn));
      else evict_ = std::move(fn);
    }
    bool evicted() {
      std::lock_guard lock(mutex_);
      return evicted_;
    }
    void evict() {
      std::function<void()> fn;
      {
        std::lock_guard lock(mutex_);
        evicted_ = true;
        fn = std::move(evict_);
      }
      if (fn) fn();
    }

   private:
    void release() {
      if (held_) admission_->leave(key_, latecomer_ ? this : nullptr);
      held_ = false;
    }
    std::shared_ptr<Admission> admission_;
    asio::ip::address key_;
    bool latecomer_;
    bool held_ = true;
    std::mutex mutex_;
    bool evicted_ = false;
    std::function<void()> evict_;
  };

  Admission(asio::any_io_executor ex, std::filesystem::path known_file)
      : ex_(std::move(ex)), known_file_(std::move(known_file)) {
    load_known();
  }

  // A place for a new connection from `addr`, or nothing when even the
  // latecomers' room is no use (never: the oldest latecomer gives way).
  std::shared_ptr<Place> enter(const std::shared_ptr<Admission>& self, const asio::ip::address& addr) {
    auto key = peer_key(addr);
    std::shared_ptr<Place> evicted;
    std::shared_ptr<Place> place;
    {
      std::lock_guard lock(mutex_);
      int& mine = per_peer_[key];
      bool over = mine >= kUnadmittedPerPeer || (total_ >= kUnadmittedTotal && !known_.contains(key));
      if (!over) {
        ++mine;
        ++total_;
        return std::make_shared<Place>(self, key, false);
      }
      if (mine == 0) per_peer_.erase(key);
      while (latecomers_.size() >= kLatecomers) {
        evicted = latecomers_.front().lock();
        latecomers_.pop_front();
        if (evicted) break;
      }
      place = std::make_shared<Place>(self, key, true);
      latecomers_.push_back(place);
    }
    if (evicted) {
      log()->debug("too many connections waiting for admission; the oldest latecomer gives way");
      evicted->evict();
    }
    return place;
  }

 private:
  friend class Place;

  // `latecomer` is the place given back when it was one.
  void leave(const asio::ip::address& key, const Place* latecomer) {
    std::lock_guard lock(mutex_);
    if (latecomer) {
      std::erase_if(latecomers_, [latecomer](const std::weak_ptr<Place>& w) {
        auto p = w.lock();
        return !p || p.get() == latecomer;
      });
      return;
    }
    if (auto it = per_peer_.find(key); it != per_peer_.end() && --it->second <= 0) per_peer_.erase(it);
    --total_;
  }

  void remember(const asio::ip::address& key) {
    std::vector<asio::ip::address> order;
    {
      std::lock_guard lock(mutex_);
      if (known_.contains(key)) return;
      if (known_order_.size() >= kKnownAddresses) {
        known_.erase(known_order_.front());
        known_order_.pop_front();
      }
      known_.insert(key);
      known_order_.push_back(key);
      order.assign(known_order_.begin(), known_order_.end());
    }
    save_known(order);
  }

  void load_known() {
    if (known_file_.empty()) return;
    std::ifstream in(known_file_);
    std::string line;
    while (std::getline(in, line) && known_order_.size() < kKnownAddresses) {
      error_code ec;
      auto addr = asio::ip::make_address(line, ec);
      if (ec) continue;
      auto key = peer_key(addr);
      if (known_.insert(key).second) known_order_.push_back(key);
    }
  }

  // One address per line, oldest first; written whole and renamed into
  // place, readable by the user alone.
  void save_known(const std::vector<asio::ip::address>& order) {
    if (known_file_.empty()) return;
    std::lock_guard lock(save_mutex_);
    std::string text;
    for (const auto& a : order) text += a.to_string() + "\n";
    auto tmp = known_file_;
    tmp += ".tmp";
    if (auto saved = replace_file(known_file_, tmp, text, 0600); !saved.ok())
      log()->debug("could not save the addresses phones came from: {}", saved.error().render());
  }

  asio::any_io_executor ex_;
  std::filesystem::path known_file_;
  std::mutex mutex_;
  std::mutex save_mutex_;
  std::map<asio::ip::address, int> per_peer_;
  int total_ = 0;
  std::deque<std::weak_ptr<Place>> latecomers_;
  std::set<asio::ip::address> known_;
  std::deque<asio::ip::address> known_order_;
};

using AdmissionPlace = Admission::Place;

Result<tcp::acceptor> listen_v6(asio::io_context& ioc, uint16_t port) {
  int fd = cloexec_socket(AF_INET6, SOCK_STREAM);
  if (fd < 0) return errno_error(errno).context("creating IPv6 socket");
  auto fail = [fd](const char* what) {
    int err = errno;
    ::close(fd);
    return errno_error(err).context(what);
  };
  int one = 1;
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) return fail("setting v6-only");
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail("setting reuse");
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail("setting nonblocking");
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(port);
  addr.sin6_addr = in6addr_any;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail(("binding [::]:" + std::to_string(port)).c_str());
  if (::listen(fd, 128) != 0) return fail("listening on IPv6");
  error_code ec;
  tcp::acceptor acceptor(ioc);
  acceptor.assign(tcp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    return system_error(ec).context("handing the IPv6 socket to the runtime");
  }
  return acceptor;
}

using WebSocket = websocket::stream<beast::tcp_stream>;

// Cuts the connection: every pending read and write on it ends with an
// error, so the reader, the writer and then the session end.
void cut(WebSocket& ws) {
  error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
}

// Cuts the connection when one write has taken longer than `kWriteLimit`.
// One timer serves every write: it is armed when a write starts and none is
// armed, and when it fires it looks at the write under way (if any) and waits
// again for what that one has left. A phone answered message by message thus
// costs no timer update per message.
class WriteWatch {
 public:
  explicit WriteWatch(const std::shared_ptr<WebSocket>& ws) : state_(std::make_shared<State>(ws->get_executor(), ws)) {}
  ~WriteWatch() { state_->timer.cancel(); }
  WriteWatch(const WriteWatch&) = delete;
  WriteWatch& operator=(const WriteWatch&) = delete;

  void started() {
    state_->since = asio::steady_timer::clock_type::now();
    state_->busy = true;
    if (!state_->armed) arm(state_, state_->since + kWriteLimit);
  }
  void finished() { state_->busy = false; }

 private:
  struct State {
    State(asio::any_io_executor ex, const std::shared_ptr<WebSocket>& ws) : timer(std::move(ex)), ws(ws) {}
    asio::steady_timer timer;
    std::weak_ptr<WebSocket> ws;
    asio::steady_timer::time_point since{};
    bool busy = false;
    bool armed = false;
  };

  static void arm(const std::shared_ptr<State>& state, asio::steady_timer::time_point at) {
    state->armed = true;
    state->timer.expires_at(at);
    state->timer.async_wait([state](error_code ec) {
      state->armed = false;
      if (ec || !state->busy) return;
      const auto due = state->since + kWriteLimit;
      if (asio::steady_timer::clock_type::now() < due) {
        arm(state, due);
        return;
      }
      if (auto ws = state->ws.lock()) {
        log()->debug("a write took longer than {} s; closing the connection", kWriteLimit.count());
        cut(*ws);
      }
    });
  }

  std::shared_ptr<State> state_;
};

// Sends every queued item, in order, until the queue is closed and empty or
// a send fails; then closes the WebSocket properly. A send that takes longer
// than `kWriteLimit` cuts the connection. When a send fails, the queue is
// closed (the session's further messages go nowhere instead of waiting for
// room) and the connection is cut.
asio::awaitable<void> write_loop(std::shared_ptr<WebSocket> ws, std::shared_ptr<OutQueue> out,
                                 std::shared_ptr<Signal> done) {
  std::string text;
  bool failed = false;
  WriteWatch watch(ws);
  while (auto item = co_await out->pop()) {
    error_code ec;
    watch.started();
    if (auto* msg = std::get_if<ServerMsg>(&item->item)) {
      text.clear();
      text.reserve(128);
      append_server_msg(text, *msg);
      ws->text(true);
      co_await ws->async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    } else {
      auto& bytes = std::get<1>(item->item);
      ws->binary(true);
      co_await ws->async_write(asio::buffer(*bytes), asio::redirect_error(asio::use_awaitable, ec));
    }
    watch.finished();
    if (ec) {
      failed = true;
      break;
    }
  }
  if (failed) {
    out->close(/*discard=*/true);
    cut(*ws);
  } else {
    error_code ec;
    watch.started();
    co_await ws->async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
    watch.finished();
  }
  done->notify();
}

// Hands every message to the session in arrival order, waiting while its
// queue is full, until the connection or the session ends. When the phone
// has gone, what it sent and the session has not taken yet is dropped: input
// from a phone nobody holds any more must not go on for seconds.
asio::awaitable<void> read_loop(std::shared_ptr<WebSocket> ws, std::shared_ptr<InQueue> in) {
  beast::flat_buffer buffer;
  while (true) {
    error_code ec;
    co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    Incoming item{!ws->got_text(), beast::buffers_to_string(buffer.data())};
    buffer.consume(buffer.size());
    // A picture's worth of buffer is not kept for the small messages after it.
    if (buffer.capacity() > kHelloMessageMax) buffer.shrink_to_fit();
    if (!co_await in->push(std::move(item))) break;
  }
  in->close(/*discard=*/true);
}

asio::awaitable<Status> handle_conn(tcp::socket socket, tcp::endpoint peer, std::shared_ptr<Shared> shared,
                                    std::shared_ptr<AdmissionPlace> place) {
  if (place->latecomer()) log()->debug("over the admission caps; a token is needed peer={}", peer_text(peer));
  auto ex = socket.get_executor();
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request<http::empty_body> req;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(16 * 1024);
  stream.expires_after(place->latecomer() ? std::chrono::duration_cast<std::chrono::seconds>(kLatecomerLimit)
                                          : kHandshakeTimeout);
  error_code ec;
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return system_error(ec).context("reading the WebSocket handshake");
  req = parser.release();

  auto origin = req.find(http::field::origin);
  if (origin != req.end() && !origin_allowed(origin->value(), req[http::field::host])) {
    log()->warn("rejected a browser origin peer={} origin={}", peer_text(peer), escape_for_log(origin->value()));
    http::response<http::string_body> res{http::status::forbidden, req.version()};
    res.set(http::field::content_type, "text/plain");
    res.set(http::field::connection, "close");
    res.body() = "Forbidden\n";
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    co_return Status{};
  }

  auto ws = std::make_shared<WebSocket>(std::move(stream));
  beast::get_lowest_layer(*ws).expires_never();
  websocket::stream_base::timeout timeouts{kHandshakeTimeout, websocket::stream_base::none(), false};
  ws->set_option(timeouts);
  // A message leaves as one frame: screen packets of a few hundred kilobytes
  // go out in a few large writes instead of a hundred 4 KB fragments.
  ws->auto_fragment(false);
  co_await ws->async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return system_error(ec).context("WebSocket handshake");

  auto out = std::make_shared<OutQueue>(ex, kQueueCapacity);
  auto in = std::make_shared<InQueue>(ex, kQueueCapacity, kInboundBytes,
                                      [](const Incoming& item) { return item.data.size(); });
  auto written = std::make_shared<Signal>(ex);
  asio::co_spawn(ex, write_loop(ws, out, written), asio::detached);
  // Until the phone is admitted a message is at most 64 KiB; afterwards
  // pictures for the clipboard may take up to 16 MiB. The limit is read as
  // each frame arrives, so a read already waiting gets the new one.
  ws->read_message_max(kHelloMessageMax);
  asio::co_spawn(ex, read_loop(ws, in), asio::detached);

  SessionLimits limits;
  limits.peer = peer.address();
  if (place->latecomer()) {
    // Evicted during the handshake: the handshake's own 2 s were the limit.
    if (place->evicted()) co_return Error("gave way to a newer connection");
    place->on_evict([weak = std::weak_ptr<WebSocket>(ws), ex] {
      asio::post(ex, [weak] {
        if (auto ws = weak.lock()) cut(*ws);
      });
    });
    limits.hello_timeout = kLatecomerLimit;
    limits.tokens_only = true;
  }
  // The session sends an unadmitted phone away itself, but only between
  // messages; this timer does not wait for it.
  auto admit_deadline = std::make_shared<asio::steady_timer>(ex);
  admit_deadline->expires_after(limits.hello_timeout + limits.unadmitted_limit + kAdmitMargin);
  admit_deadline->async_wait([weak = std::weak_ptr<WebSocket>(ws), peer](error_code ec) {
    if (ec) return;
    if (auto ws = weak.lock()) {
      log()->debug("not admitted in time; closing the connection peer={}", peer_text(peer));
      cut(*ws);
    }
  });
  limits.on_admitted = [ws, place, admit_deadline] {
    admit_deadline->cancel();
    ws->read_message_max(kAdmittedMessageMax);
    place->admitted();
  };
  Status result = co_await run_session(shared, out, in, limits);
  admit_deadline->cancel();

  // The session has ended: stop taking input, let the writer hand over what
  // the session queued last (a refusal or an error message) and close
  // properly, then cut the connection, which also ends the reader.
  in->close(/*discard=*/true);
  out->close();
  asio::steady_timer grace(ex, kFlushGrace);
  co_await (written->wait() || grace.async_wait(asio::use_awaitable));
  beast::get_lowest_layer(*ws).socket().close(ec);
  co_return result;
}

asio::awaitable<Status> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<Shared> shared,
                                    std::shared_ptr<Admission> admission) {
  auto& ioc = static_cast<asio::io_context&>(acceptor.get_executor().context());
  AcceptRetry retry(log(), "accepting a connection");
  while (true) {
    // A connection stays on one loop from here to its end: its messages are
    // read, handled and answered on one thread.
    asio::any_io_executor home = shared->next_loop ? asio::any_io_executor(shared->next_loop().get_executor())
                                                   : asio::any_io_executor(asio::make_strand(ioc));
    auto [ec, socket] = co_await acceptor.async_accept(home, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (co_await retry.failed(ec)) continue;
      co_return system_error(ec).context("accepting a connection");
    }
    retry.succeeded();
    error_code peer_ec;
    auto peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) continue;
    if (!peer_allowed(peer.address())) {
      log()->warn("rejected non-local peer peer={}", peer_text(peer));
      socket.close(peer_ec);
      continue;
    }
    auto place = admission->enter(admission, peer.address());
    socket.set_option(tcp::no_delay(true), peer_ec);
    auto ex = socket.get_executor();
    asio::co_spawn(ex, handle_conn(std::move(socket), peer, shared, std::move(place)),
                   [peer](std::exception_ptr e, Status result) {
                     if (e) {
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                         log()->debug("session ended: {} peer={}", ex.what(), peer_text(peer));
                       }
                       return;
                     }
                     if (!result.ok())
                       log()->debug("session ended: {} peer={}", result.error().render(), peer_text(peer));
                   });
  }
}

}  // namespace

}  // namespace pointwell::server

namespace pointwell {

Shared::Shared(Config c, input::Sender in)
    : Trust(std::move(c)),
      input(std::move(in)),
      ask_approval([](const std::string& phone, const std::string& computer, const std::atomic<bool>& cancelled) {
        approval::Settings settings;
        settings.cancel = &cancelled;
        return approval::ask(phone, computer, settings);
      }),
      dialogs(std::make_shared<DialogLine>()),
      open_pairing_page(pairing_page::open_in_browser),
      actions(SystemActions::platform()) {
  lan_ip = netiface::lan_ip;
}

}  // namespace pointwell

namespace pointwell::server {

bool peer_allowed(const asio::ip::address& addr) {
  if (addr.is_v4()) return ipv4_allowed(addr.to_v4());
  auto v6 = addr.to_v6();
  if (v6.is_v4_mapped()) return ipv4_allowed(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  if (v6.is_loopback()) return true;
  auto b = v6.to_bytes();
  uint16_t first = static_cast<uint16_t>(b[0] << 8 | b[1]);
  return (first & 0xffc0) == 0xfe80 || (first & 0xfe00) == 0xfc00;
}

bool origin_allowed(std::string_view origin, std::string_view host_header) {
  // "scheme://authority[/...]"; "null" and anything without an authority fail.
  auto scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos) return false;
  auto authority = origin.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find('/'));
  std::string origin_host = lower(host_of(authority));
  std::string host = lower(host_of(host_header));
  if (origin_host.empty() || origin_host != host) return false;
  if (host == "localhost" || host == "localhost.") return true;
  if (host.ends_with(".local") || host.ends_with(".local.")) return true;
  std::string literal = host;
  if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']')
    literal = literal.substr(1, literal.size() - 2);
  error_code ec;
  asio::ip::make_address(literal, ec);
  if (ec) return false;
  // A bracketless IPv6 literal cannot appear in a Host header.
  return host.front() == '[' || literal.find(':') == std::string::npos;
}

asio::awaitable<Status> run(std::shared_ptr<Shared> shared) {
  uint16_t port;
  {
    std::lock_guard lock(shared->config_mutex);
    port = shared->config.port;
  }
  auto& ioc = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
  tcp::acceptor v4(ioc);
  error_code ec;
  tcp::endpoint any4(tcp::v4(), port);
  v4.open(tcp::v4(), ec);
  if (!ec) v4.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) v4.bind(any4, ec);
  if (!ec) v4.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return system_error(ec).context("binding 0.0.0.0:" + std::to_string(port));
  log()->info("listening on 0.0.0.0:{}", port);

  std::filesystem::path known_file;
  {
    std::lock_guard lock(shared->config_mutex);
    if (!shared->config.path.empty())
      known_file = shared->config.path.parent_path() / (shared->config.path.stem().string() + "-known-addresses");
  }
  auto admission = std::make_shared<Admission>(ioc.get_executor(), known_file);
  auto v6 = listen_v6(ioc, port);
  if (!v6.ok()) {
    log()->warn("no IPv6 listener ({}); phones can only dial IPv4", v6.error().render());
    co_return co_await accept_loop(v4, shared, admission);
  }
  log()->info("listening on [::]:{}", port);
  // Each listener has its own accept loop, so neither can starve the other.
  // The first to fail ends both.
  auto either = co_await (accept_loop(v4, shared, admission) || accept_loop(*v6, shared, admission));
  v4.close(ec);
  v6->close(ec);
  co_return either.index() == 0 ? std::get<0>(std::move(either)) : std::get<1>(std::move(either));
}

}  // namespace pointwell::server
