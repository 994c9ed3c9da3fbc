// The local pairing page: a small web page on 127.0.0.1 at the WebSocket port
// plus one that shows the pairing QR code, the PIN and the paired phones,
// each with a button to unpair it. One request per connection, one answer,
// then the connection is closed. A request has 3 seconds to arrive whole;
// at 16 connections from one address, or 64 in all, a new one closes the
// oldest, so that slow or silent peers cannot keep the page from answering.
//
// `forget_via_running_server` is the client side of its unpair request, used
// by `--forget` to reach a server that is already running.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace pointwell {
struct Trust;
}

namespace pointwell::pairing_page {

// The page's address for a given WebSocket port: "http://127.0.0.1:{port+1}/".
std::string page_url(uint16_t ws_port);

// Opens the page in the default browser (/usr/bin/open on macOS, xdg-open
// elsewhere) and waits for the opener. Errors: "opening the browser: ..." when
// it cannot be started, "opening the browser failed with exit status: N".
Status open_in_browser(uint16_t ws_port);

// Serves the page until accepting fails. Errors: "binding the pairing page on
// 127.0.0.1:{page port}: ...", or the accept error.
boost::asio::awaitable<Status> serve(std::shared_ptr<Trust> trust);

struct Response {
  std::string status;  // "200 OK", "403 Forbidden", ...
  std::string body;
};

// The answer to a request that did not arrive whole (`received` is what
// came): "431 Request Header Fields Too Large" when its head did not fit the
// 4 KiB limit (`limit_reached`), "413 Payload Too Large" when its body did
// not, "400 Bad Request" when the peer stopped sending before its end or the
// time ran out. Nothing for a whole request.
std::optional<Response> incomplete_answer(std::string_view received, bool limit_reached);

// A request as it arrives on a connection, in pieces, up to the 4 KiB limit:
// the connection reads into `space()` until `wants_more()` is false (or the
// peer stops, or the time runs out), then sends `answer`.
class RequestReader {
 public:
  RequestReader();
  // Where the next bytes go: the room left below the limit.
  char* space() { return buf_.data() + size_; }
  size_t space_left() const { return buf_.size() - size_; }
  // `n` bytes (at most `space_left()`) were received into `space()`.
  void received(size_t n);
  // Whether to read on: the request is not whole and the limit not reached.
  bool wants_more() const;
  // What came so far.
  std::string_view text() const { return {buf_.data(), size_}; }
  // The answer to what came: `incomplete_answer` for a request cut short,
  // else `handle` of the request (its text as valid UTF-8) up to the end its
  // head announces: the head and Content-Length bytes of body, no body
  // without one. Bytes after that are ignored, however they arrived.
  Response answer(Trust& trust) const;

 private:
  std::string buf_;
  size_t size_ = 0;
};

// Answers one request (its raw text): the page, or the unpair request
// "POST /forget" with the local header and a form body "id=...". A request
// without a Host header is refused with 400, one naming a Host other than
// 127.0.0.1, localhost or [::1] with 403. Showing the page to the person at
// the computer (not to its own timed refresh, nor to another site's request,
// as far as the browser tells) ends the PIN cooldowns.
Response handle(Trust& trust, std::string_view request);

// The whole HTTP answer for a response.
std::string http_text(const Response& response);

// The page for the current configuration and PIN.
std::string render(Trust& trust);

// "&", "<", ">", '"' and "'" as HTML entities.
std::string html_escape(std::string_view text);

// The text escaped for a single-quoted JavaScript string (backslashes,
// apostrophes, line breaks), then for HTML.
std::string js_attr_escape(std::string_view text);

// The QR code of `text` as SVG markup, or "<p>could not build the code</p>".
std::string qr_svg(std::string_view text);

// Decodes a form value: "+" is a space, "%XX" a byte, a "%" without two hex
// digits stays; invalid UTF-8 is replaced.
std::string form_decode(std::string_view value);

enum class ForgetOutcome { NoServer, Done, Refused };

// What the page's answer to an unpair request says: 200 done, 404 no such
// phone. Any other status fails with "the running server's pairing page
// refused: {status}", an empty answer with "... gave no answer", one that is
// not HTTP with "... gave no valid answer: {its first line}".
Result<ForgetOutcome> forget_outcome_from(std::string_view answer);

// Asks the server running on `ws_port` to unpair `key` through its page.
Result<ForgetOutcome> forget_via_running_server(uint16_t ws_port, std::string_view key);

}  // namespace pointwell::pairing_page
