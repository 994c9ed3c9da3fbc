#include "pairing/pairing_page.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <list>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/accept_retry.h"
#include "base/logging.h"
#include "base/peer_key.h"
#include "base/process.h"
#include "base/text.h"
#include "pairing/banner.h"
#include "pairing/qr.h"
#include "pairing/trust.h"

namespace pointwell::pairing_page {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

logging::Logger& log() {
  static auto logger = logging::get("pointwell_server::pairing_page");
  return logger;
}

constexpr size_t kMaxRequest = 4096;
// How long a request may take to arrive whole (a browser sends it at once),
// and how long its answer may take to leave.
constexpr auto kRequestTime = std::chrono::seconds(3);
constexpr auto kAnswerTime = std::chrono::seconds(10);
// Connections open at once, from one address and in all. A connection beyond
// either bound closes the oldest one (of its address, or of all): peers that
// send slowly or not at all cannot keep out a request that comes whole.
constexpr size_t kMaxOpenPerAddress = 16;
constexpr size_t kMaxOpen = 64;

const char* const kStyle =
    ":root{color-scheme:dark}"
    "html,body{margin:0;min-height:100%}"
    "body{min-height:100vh;display:grid;place-items:center;background:#171514;color:#F3EFEA;"
    "font:16px/1.5 -apple-system,BlinkMacSystemFont,\"Segoe UI\",system-ui,sans-serif}"
    ".card{text-align:center;padding:32px 24px}"
    ".kicker{font-size:11px;text-transform:uppercase;letter-spacing:.18em;color:#E1AD66}"
    "h1{font-size:28px;font-weight:600;margin:6px 0 2px}"
    ".sub{font-size:14px;color:rgba(243,239,234,.62);margin:0 0 20px}"
    ".qr{display:inline-block;background:#fff;padding:16px;border-radius:18px}"
    ".qr svg{display:block;width:260px;height:260px}"
    ".pin{font-size:44px;font-weight:600;letter-spacing:.22em;font-variant-numeric:tabular-nums;margin-top:18px}"
    ".paused{color:#b45309;font-weight:600;margin:10px 0 0}"
    ".addr{font-size:13px;font-family:ui-monospace,Menlo,monospace;color:rgba(243,239,234,.45)}"
    "ol{font-size:13px;max-width:330px;margin:20px auto;text-align:left}"
    ".foot{font-size:12px;color:rgba(243,239,234,.38);margin-top:18px}"
    ".paired{max-width:330px;margin:20px auto;text-align:left}"
    ".paired h2{font-size:11px;text-transform:uppercase;letter-spacing:.18em;font-weight:600}"
    ".row{display:flex;align-items:center;gap:12px;padding:8px 0;border-top:1px solid rgba(243,239,234,.08)}"
    ".row span{flex:1}"
    ".row button{background:none;color:#F3EFEA;border:1px solid rgba(243,239,234,.3);border-radius:8px;"
    "padding:3px 10px;font:inherit;font-size:13px;cursor:pointer}"
    ".row button:hover{border-color:#C95A4A;color:#E08B7C}";

const char* const kScript =
    "function forget(id, name) {\n"
    "  if (!confirm('Unpair ' + name + '? It will have to pair again to control this computer.')) return;\n"
    "  fetch('/forget', {method: 'POST', headers: {'X-Pointwell-Local': '1',\n"
    "    'Content-Type': 'application/x-www-form-urlencoded'}, body: 'id=' + encodeURIComponent(id)})\n"
    "    .finally(function () { location.reload(); });\n"
    "}\n";

Response page(Trust& trust) { return {"200 OK", render(trust)}; }

// The host part of a Host header value, lower-cased.
std::string host_part(std::string_view value) {
  std::string v = ascii_lower(value);
  if (!v.empty() && v.front() == '[') return v.substr(0, v.find(']') + 1);
  return v.substr(0, v.find(':'));
}

// The value of the first header named `name` (lower case), if any.
std::optional<std::string_view> header(std::string_view request, std::string_view name) {
  auto head_end = request.find("\r\n\r\n");
  std::string_view head = request.substr(0, head_end);
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    auto colon = line.find(':');
    if (colon != std::string_view::npos && ascii_lower(line.substr(0, colon)) == name) {
      auto value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      return value;
    }
    pos = end;
  }
  return std::nullopt;
}

// Whether an Origin header names this page: http:// and one of this
// computer's own names with the page's port.
bool own_origin(Trust& trust, std::string_view origin) {
  unsigned page_port;
  {
    std::lock_guard lock(trust.config_mutex);
    page_port = unsigned(trust.config.port) + 1;
  }
  const std::string o = ascii_lower(origin);
  const std::string port = ":" + std::to_string(page_port);
  for (const char* host : {"127.0.0.1", "localhost", "[::1]"})
    if (o == "http://" + std::string(host) + port) return true;
  return false;
}

// Whether the browser says the person at the computer asked for the page:
// typed or opened it, or pressed reload. The page's own timed refresh and a
// request made by another site do not count; a client that sends no
// Sec-Fetch headers at all (a tool, an older browser) is taken at its word.
bool asked_by_the_user(std::string_view request) {
  auto site = header(request, "sec-fetch-site");
  if (!site) return true;
  if (std::string s = ascii_lower(*site); s != "none" && s != "same-origin") return false;
  auto user = header(request, "sec-fetch-user");
  return user && *user == "?1";
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// How long the whole request is: its head and as much of the body as
// Content-Length announces (none without one; a length beyond the size limit
// stays beyond it). Nothing while the head has not ended.
std::optional<size_t> request_length(std::string_view request) {
  auto blank = request.find("\r\n\r\n");
  if (blank == std::string_view::npos) return std::nullopt;
  size_t length = 0;
  if (auto value = header(request, "content-length")) {
    for (char c : *value) {
      if (c < '0' || c > '9' || length > kMaxRequest) break;
      length = length * 10 + static_cast<size_t>(c - '0');
    }
  }
  return blank + 4 + length;
}

// Whether `request` holds a whole request (within the size limit).
bool request_complete(std::string_view request) {
  auto length = request_length(request);
  return length && request.size() >= *length;
}

// The page's open connections, oldest first. Only touched on the page's
// strand.
class OpenConnections {
 public:
  // Takes in a connection from `addr`, first closing the oldest one of that
  // address, or of all, when a bound is reached.
  void enter(const std::shared_ptr<tcp::socket>& socket, const asio::ip::address& addr) {
    size_t mine = 0;
    for (const auto& c : open_) mine += c.addr == addr;
    if (mine >= kMaxOpenPerAddress)
      cut(std::find_if(open_.begin(), open_.end(), [&](const Entry& c) { return c.addr == addr; }));
    if (open_.size() >= kMaxOpen) cut(open_.begin());
    open_.push_back({socket, addr});
  }

  void leave(const std::shared_ptr<tcp::socket>& socket) {
    std::erase_if(open_, [&](const Entry& c) { return c.socket == socket; });
  }

 private:
  struct Entry {
    std::shared_ptr<tcp::socket> socket;
    asio::ip::address addr;
  };

  void cut(std::list<Entry>::iterator it) {
    log()->debug("closed an older connection to the pairing page to make room peer={}", it->addr.to_string());
    boost::system::error_code ignored;
    it->socket->close(ignored);
    open_.erase(it);
  }

  std::list<Entry> open_;
};

asio::awaitable<void> serve_one(std::shared_ptr<tcp::socket> socket, std::shared_ptr<Trust> trust,
                                std::shared_ptr<OpenConnections> open) {
  struct Leave {
    std::shared_ptr<OpenConnections> open;
    std::shared_ptr<tcp::socket> socket;
    ~Leave() { open->leave(socket); }
  } leave{open, socket};
  // The whole request must arrive within the time limit; a peer that sends
  // nothing, or only part of it, is cut off without an answer. So is one
  // closed to make room for a newer connection.
  asio::steady_timer deadline(socket->get_executor(), kRequestTime);
  RequestReader request;
  boost::system::error_code ignored;
  while (request.wants_more()) {
    auto got = co_await (socket->async_read_some(asio::buffer(request.space(), request.space_left()),
                                                 asio::as_tuple(asio::use_awaitable)) ||
                         deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (got.index() == 1 || !socket->is_open()) {
      socket->close(ignored);
      co_return;
    }
    auto [ec, count] = std::get<0>(got);
    if (ec) break;
    request.received(count);
  }
  std::string answer = http_text(request.answer(*trust));
  deadline.expires_after(kAnswerTime);
  co_await (asio::async_write(*socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable)) ||
            deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  socket->shutdown(tcp::socket::shutdown_both, ignored);
  socket->close(ignored);
}

asio::awaitable<Status> accept_loop(tcp::acceptor acceptor, std::shared_ptr<Trust> trust) {
  auto strand = co_await asio::this_coro::executor;
  auto open = std::make_shared<OpenConnections>();
  AcceptRetry retry(log(), "accepting on the pairing page");
  while (true) {
    auto [accept_ec, accepted] = co_await acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (accept_ec) {
      if (co_await retry.failed(accept_ec)) continue;
      co_return system_error(accept_ec).context("accepting on the pairing page");
    }
    retry.succeeded();
    boost::system::error_code ec;
    auto peer = accepted.remote_endpoint(ec);
    if (ec) continue;
    auto socket = std::make_shared<tcp::socket>(std::move(accepted));
    open->enter(socket, peer_key(peer.address()));
    asio::co_spawn(strand, serve_one(std::move(socket), trust, open), asio::detached);
  }
}

}  // namespace

std::string page_url(uint16_t ws_port) { return "http://127.0.0.1:" + std::to_string(unsigned(ws_port) + 1) + "/"; }

Status open_in_browser(uint16_t ws_port) {
#ifdef __APPLE__
  const std::string opener = "/usr/bin/open";
#else
  const std::string opener = "xdg-open";
#endif
  auto run = run_capture({opener, page_url(ws_port)}, {.timeout = std::chrono::seconds(30), .capture = false});
  if (!run.ok()) return std::move(run).error().context("opening the browser");
  if (!run->success()) {
    std::string how =
        run->signal ? "signal: " + std::to_string(run->signal) : "exit status: " + std::to_string(run->status);
    return Error("opening the browser failed with " + how);
  }
  return {};
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string js_attr_escape(std::string_view text) {
  std::string js;
  js.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': js += "\\\\"; break;
      case '\'': js += "\\'"; break;
      case '\n': js += "\\n"; break;
      case '\r': js += "\\r"; break;
      default: js += c;
    }
  }
  return html_escape(js);
}

std::string qr_svg(std::string_view text) {
  auto svg = qr::svg(text);
  if (!svg.ok()) return "<p>could not build the code</p>";
  return std::move(svg).value();
}

std::string form_decode(std::string_view value) {
  std::string bytes;
  bytes.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 && hex_value(value[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return lossy_utf8(bytes);
}

std::string render(Trust& trust) {
  auto [name, port, pin, paused] = pairing_shown(trust);
  std::vector<std::pair<std::string, std::string>> phones;  // (name, id)
  {
    std::lock_guard lock(trust.config_mutex);
    for (const auto& d : trust.config.trusted) phones.emplace_back(d.name, d.device_id);
  }
  const std::string ip = trust.lan_ip();
  const std::string link = qr::pairing_url(ip, port, name, pin);
  const std::string title = html_escape(name);

  std::string status;
  if (phones.empty()) status = "No phone paired yet";
  else if (phones.size() == 1) status = "One phone paired \u00b7 scan to add another";
  else status = std::to_string(phones.size()) + " phones paired \u00b7 scan to add another";

  std::string html;
  html.reserve(8192);
  html += "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  html += "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n";
  html += "<meta http-equiv=\"refresh\" content=\"20\">\n";
  html += "<title>Pair with " + title + "</title>\n<style>" + std::string(kStyle) + "</style>\n</head>\n<body>\n";
  html += "<div class=\"card\">\n";
  html += "<div class=\"kicker\">Pointwell \u00b7 pair a phone</div>\n";
  html += "<h1>" + title + "</h1>\n";
  html += "<p class=\"sub\">" + status + "</p>\n";
  html += "<div class=\"qr\">" + qr_svg(link) + "</div>\n";
  html += "<div class=\"pin\">" + pin + "</div>\n";
  if (!paused.empty()) html += "<p class=\"paused\">" + html_escape(paused) + "</p>\n";
  html += "<div class=\"addr\">" + html_escape(ip) + ":" + std::to_string(port) + "</div>\n";
  html += "<ol>\n<li>Open Pointwell on the phone.</li>\n";
  html += "<li>Tap <b>Scan QR</b> and point it here, or pick this computer from the list and type the PIN.</li>\n";
  html += "<li>That is the last time: the phone reconnects on its own after this.</li>\n</ol>\n";
  if (!phones.empty()) {
    html += "<div class=\"paired\"><h2>Paired phones</h2>";
    for (const auto& [phone, id] : phones) {
      html += "<div class=\"row\"><span>" + html_escape(phone) + "</span>\n";
      html += "<button onclick=\"forget('" + js_attr_escape(id) + "', '" + js_attr_escape(phone) +
              "')\">Unpair</button></div>";
    }
    html += "</div>\n";
  }
  html += "<div class=\"foot\">This page is only reachable from this computer.</div>\n";
  html += "</div>\n<script>\n" + std::string(kScript) + "</script>\n</body>\n</html>\n";
  return html;
}

RequestReader::RequestReader() : buf_(kMaxRequest, '\0') {}

void RequestReader::received(size_t n) { size_ = std::min(size_ + n, buf_.size()); }

bool RequestReader::wants_more() const { return size_ < buf_.size() && !request_complete(text()); }

Response RequestReader::answer(Trust& trust) const {
  // A request cut short is refused whole: its headers (Host among them) may
  // not all have been read.
  if (auto refused = incomplete_answer(text(), size_ == buf_.size())) return *refused;
  // Bytes after the announced end are not part of the request: whether they
  // came in the same read must not change the answer.
  return handle(trust, lossy_utf8(text().substr(0, *request_length(text()))));
}

std::optional<Response> incomplete_answer(std::string_view received, bool limit_reached) {
  if (request_complete(received)) return std::nullopt;
  if (!limit_reached) return Response{"400 Bad Request", "<h1>Incomplete request</h1>"};
  if (received.find("\r\n\r\n") == std::string_view::npos)
    return Response{"431 Request Header Fields Too Large", "<h1>Request too large</h1>"};
  return Response{"413 Payload Too Large", "<h1>Request too large</h1>"};
}

Response handle(Trust& trust, std::string_view request) {
  // Only this computer's own names: a site that points its own name at
  // 127.0.0.1 must not read the PIN or unpair phones. HTTP/1.1 requires the
  // header, and every browser sends it.
  auto host = header(request, "host");
  if (!host) return {"400 Bad Request", "<h1>No Host</h1>"};
  if (std::string h = host_part(*host); h != "127.0.0.1" && h != "localhost" && h != "[::1]")
    return {"403 Forbidden", "<h1>Not from here</h1>"};

  // A browser names the page that sent a request; only the page itself may
  // (another site's form can post here, but not with this page's origin).
  if (auto origin = header(request, "origin"); origin && !own_origin(trust, *origin)) {
    log()->warn("refused a request from another origin origin={}", escape_for_log(*origin));
    return {"403 Forbidden", "<h1>Not from here</h1>"};
  }

  std::string_view first_line = request.substr(0, request.find("\r\n"));
  auto sp1 = first_line.find(' ');
  std::string_view method = first_line.substr(0, sp1);
  std::string_view path;
  if (sp1 != std::string_view::npos) {
    auto rest = first_line.substr(sp1 + 1);
    path = rest.substr(0, rest.find(' '));
  }
  if (method != "POST" || path != "/forget") {
    // Whoever sees the PIN here sits at the computer: the lockouts, which
    // keep strangers from trying PINs, would only keep that person out.
    if (asked_by_the_user(request)) {
      bool lifted;
      {
        std::lock_guard lock(trust.pairing_mutex);
        lifted = trust.pairing.clear_cooldowns();
      }
      if (lifted) log()->info("PIN cooldowns lifted: the pairing page was opened on this computer");
    }
    return page(trust);
  }

  // The header must be one of the request's headers: the same text in the
  // body (a plain form from any site can carry it) does not count.
  if (!header(request, "x-pointwell-local")) {
    log()->warn("refused a forget request with no local header");
    return {"403 Forbidden", "<h1>Not from here</h1>"};
  }

  std::string_view body;
  if (auto blank = request.find("\r\n\r\n"); blank != std::string_view::npos) body = request.substr(blank + 4);
  std::optional<std::string> id;
  while (!id) {
    auto amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    if (auto eq = pair.find('='); eq != std::string_view::npos && pair.substr(0, eq) == "id")
      id = form_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  if (!id || id->empty()) return {"400 Bad Request", "<h1>No device</h1>"};

  Result<std::optional<TrustedDevice>> removed = Error("");
  {
    std::lock_guard lock(trust.config_mutex);
    removed = trust.config.forget_device(*id);
  }
  if (!removed.ok()) {
    log()->warn("could not save the trust list: {}", removed.error().render());
    return {"500 Internal Server Error", "<h1>Could not save</h1>"};
  }
  if (!*removed) return {"404 Not Found", "<h1>No such device</h1>"};
  log()->info("unpaired from the pairing page device={}", escape_for_log((*removed)->name));
  trust.revoked_tx.send((*removed)->device_id);
  return page(trust);
}

std::string http_text(const Response& r) {
  return "HTTP/1.1 " + r.status + "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n" +
         "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body;
}

asio::awaitable<Status> serve(std::shared_ptr<Trust> trust) {
  unsigned page_port;
  {
    std::lock_guard lock(trust->config_mutex);
    page_port = unsigned(trust->config.port) + 1;
  }
  auto ex = co_await asio::this_coro::executor;
  const std::string where = "binding the pairing page on 127.0.0.1:" + std::to_string(page_port);
  if (page_port > 65535) co_return Error("no port above 65535").context(where);
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(page_port));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return system_error(ec).context(where);
  log()->info("pairing page on http://127.0.0.1:{}/", page_port);
  // The listener and its connections share one strand.
  co_return co_await asio::co_spawn(asio::make_strand(ex), accept_loop(std::move(acceptor), trust),
                                    asio::use_awaitable);
}

Result<ForgetOutcome> forget_outcome_from(std::string_view answer) {
  std::string_view status_line = answer.substr(0, answer.find("\r\n"));
  // "HTTP/1.x NNN" and, after a space, the reason.
  const bool http = status_line.size() >= 12 && status_line.starts_with("HTTP/1.") && status_line[9] >= '1' &&
                    status_line[9] <= '5' && std::isdigit(static_cast<unsigned char>(status_line[10])) &&
                    std::isdigit(static_cast<unsigned char>(status_line[11])) &&
                    (status_line.size() == 12 || status_line[12] == ' ');
  if (!http) {
    if (answer.empty()) return Error("the running server's pairing page gave no answer");
    return Error("the running server's pairing page gave no valid answer: " +
                 escape_for_log(status_line.substr(0, 80)));
  }
  const std::string_view code = status_line.substr(9, 3);
  if (code == "200") return ForgetOutcome::Done;
  if (code == "404") return ForgetOutcome::Refused;
  return Error("the running server's pairing page refused: " + escape_for_log(status_line.substr(9, 80)));
}

Result<ForgetOutcome> forget_via_running_server(uint16_t ws_port, std::string_view key) {
  const unsigned page_port = unsigned(ws_port) + 1;
  if (page_port > 65535) return ForgetOutcome::NoServer;
  asio::io_context ioc;
  tcp::socket socket(ioc);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(page_port)), ec);
  if (ec) return ForgetOutcome::NoServer;
  const std::string body = "id=" + qr::percent_encode(key);
  const std::string request = "POST /forget HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(page_port) +
                              "\r\nx-pointwell-local: 1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                              "Content-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  asio::write(socket, asio::buffer(request), ec);
  if (ec) return system_error(ec).context("asking the running server to unpair");
  // Read to the end; a read error or 5 seconds of silence end the reading.
  timeval limit{5, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answer;
  char buf[4096];
  while (true) {
    size_t n = socket.read_some(asio::buffer(buf), ec);
    if (ec) break;
    answer.append(buf, n);
  }
  return forget_outcome_from(answer);
}

}  // namespace pointwell::pairing_page
