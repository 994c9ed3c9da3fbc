#include "pairing/pairing_page.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sys/socket.h>

#include <cerrno>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "base/random.h"
#include "pairing/banner.h"
#include "pairing/qr.h"
#include "phone/server.h"
#include "support/test_util.h"

namespace pointwell {
namespace {

using pairing_page::handle;
using pairing_page::html_escape;

class PairingPage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = Config::load_or_create(dir_ / "config.json");
    ASSERT_TRUE(config.ok());
    config->name = "Studio \"Mac\" <b>";
    shared_ = std::make_shared<Shared>(std::move(config).value(), input::Sender());
    revoked_ = shared_->revoked_tx.subscribe();
  }

  void trust(const std::string& id, const std::string& name) {
    ASSERT_TRUE(shared_->config.trust_device(id, name).ok());
  }

  static std::string post(const std::string& body, const std::string& extra_headers = "X-Pointwell-Local: 1\r\n") {
    return "POST /forget HTTP/1.1\r\nHost: 127.0.0.1:1979\r\n" + extra_headers +
           "Content-Type: application/x-www-form-urlencoded\r\n\r\n" + body;
  }

  testing::TempDir dir_;
  std::shared_ptr<Shared> shared_;
  Broadcast<std::string>::Subscription revoked_;
};

TEST_F(PairingPage, RequestsAndTheirAnswers) {
  trust("abc/def", "Ana");
  trust("id-2", "%zz");
  trust("id-3", "Bob");
  struct Case {
    std::string request;
    std::string status;
    std::string body_start;  // "" for the page
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:1979\r\n\r\n", "200 OK", ""},
      {"GET /anything HTTP/1.1\r\nHost: localhost\r\n\r\n", "200 OK", ""},
      {"POST /forget?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nid=id-3", "200 OK", ""},  // a query string is another path
      // Without a Host header nothing says which site the request is for.
      {"GET /anything HTTP/1.1\r\n\r\n", "400 Bad Request", "<h1>No Host</h1>"},
      {"", "400 Bad Request", "<h1>No Host</h1>"},
      {"POST /forget HTTP/1.1\r\nx-pointwell-local: 1\r\n\r\nid=id-3", "400 Bad Request", "<h1>No Host</h1>"},
      {post("id=id-3", ""), "403 Forbidden", "<h1>Not from here</h1>"},  // no local header
      {post("id=id-3", "Origin: http://127.0.0.1:1979\r\n"), "403 Forbidden", "<h1>Not from here</h1>"},
      {post("id="), "400 Bad Request", "<h1>No device</h1>"},
      {post("name=id-3"), "400 Bad Request", "<h1>No device</h1>"},
      {post("id=nobody"), "404 Not Found", "<h1>No such device</h1>"},
      // Another site that rebinds its name to 127.0.0.1 gets nothing.
      {"GET / HTTP/1.1\r\nHost: evil.example:1979\r\n\r\n", "403 Forbidden", "<h1>Not from here</h1>"},
      {"POST /forget HTTP/1.1\r\nHost: rebind.example\r\nx-pointwell-local: 1\r\n\r\nid=id-3", "403 Forbidden",
       "<h1>Not from here</h1>"},
      {"GET / HTTP/1.1\r\nHost: LOCALHOST:1979\r\n\r\n", "200 OK", ""},
      {"GET / HTTP/1.1\r\nHost: [::1]:1979\r\n\r\n", "200 OK", ""},
      // A plain-text form from any site may carry the header's text in its
      // body: only the request's own headers count.
      {post("id=id-3\r\nx-pointwell-local: 1\r\n", "Content-Type: text/plain\r\n"), "403 Forbidden",
       "<h1>Not from here</h1>"},
      {"POST /forget HTTP/1.1\r\nHost: 127.0.0.1:1979\r\n\r\nx-pointwell-local: 1\r\nid=id-3", "403 Forbidden",
       "<h1>Not from here</h1>"},
      // A browser request from another page, with or without the header.
      {post("id=id-3", "X-Pointwell-Local: 1\r\nOrigin: http://evil.example\r\n"), "403 Forbidden",
       "<h1>Not from here</h1>"},
      {post("id=id-3", "X-Pointwell-Local: 1\r\nOrigin: null\r\n"), "403 Forbidden", "<h1>Not from here</h1>"},
      {post("id=id-3", "X-Pointwell-Local: 1\r\nOrigin: http://127.0.0.1:1978\r\n"), "403 Forbidden",
       "<h1>Not from here</h1>"},  // the WebSocket port is not the page
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:1979\r\nOrigin: https://evil.example\r\n\r\n", "403 Forbidden",
       "<h1>Not from here</h1>"},
  };
  for (const auto& c : cases) {
    auto r = handle(*shared_, c.request);
    EXPECT_EQ(r.status, c.status) << c.request;
    if (c.body_start.empty()) EXPECT_EQ(r.body.rfind("<!doctype html>", 0), 0u) << c.request;
    else EXPECT_EQ(r.body, c.body_start) << c.request;
  }
  EXPECT_EQ(shared_->config.trusted.size(), 3u);
  EXPECT_FALSE(revoked_.try_recv());
}

TEST_F(PairingPage, TheReaderAnswersTheRequestItsHeadAnnouncesHoweverItArrives) {
  struct Case {
    std::string request;
    std::string status;
    std::string still_trusted;
  };
  const std::string head = "POST /forget HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pointwell-Local: 1\r\n";
  const Case cases[] = {
      // No Content-Length, no body: what follows the head is not the
      // request's, even when it came in the same read.
      {head + "\r\nid=id-3", "400 Bad Request", "id-3 id-35"},
      // Only the announced body counts.
      {head + "Content-Length: 7\r\n\r\nid=id-35", "200 OK", "id-35"},
      {head + "Content-Length: 8\r\n\r\nid=id-35", "200 OK", "id-3"},
  };
  for (const auto& c : cases) {
    for (size_t piece : {c.request.size(), size_t(1), size_t(5)}) {
      shared_->config.trusted.clear();
      trust("id-3", "Bob");
      trust("id-35", "Carl");
      pairing_page::RequestReader reader;
      for (size_t at = 0; reader.wants_more() && at < c.request.size(); at += piece) {
        size_t n = std::min({piece, c.request.size() - at, reader.space_left()});
        std::copy_n(c.request.data() + at, n, reader.space());
        reader.received(n);
      }
      EXPECT_EQ(reader.answer(*shared_).status, c.status) << c.request << " in pieces of " << piece;
      std::string ids;
      for (const auto& d : shared_->config.trusted) ids += (ids.empty() ? "" : " ") + d.device_id;
      EXPECT_EQ(ids, c.still_trusted) << c.request << " in pieces of " << piece;
    }
  }
}

TEST_F(PairingPage, UnpairDecodesTheIdAndClosesTheSession) {
  trust("abc/def", "Ana");
  trust("id-2", "%zz");
  trust("id-3", "Bob Smith");
  struct Case {
    std::string body;
    std::string removed_id;
  };
  const Case cases[] = {
      {"id=abc%2Fdef", "abc/def"},
      {"x=1&id=%zz&id=other", "id-2"},  // a "%" without two hex digits stays as it is
      {"id=Bob+Smith", "id-3"},         // by name, "+" as a space
  };
  for (const auto& c : cases) {
    // The page's own script sends its origin along.
    auto r = handle(*shared_, post(c.body, "x-POINTWELL-local: yes\r\nOrigin: http://127.0.0.1:1979\r\n"));
    EXPECT_EQ(r.status, "200 OK") << c.body;
    auto got = revoked_.try_recv();
    ASSERT_TRUE(got && got->value) << c.body;
    EXPECT_EQ(*got->value, c.removed_id);
  }
  EXPECT_TRUE(shared_->config.trusted.empty());
  auto saved = Config::load_or_create(dir_ / "config.json");
  EXPECT_TRUE(saved->trusted.empty());

  // The removal stands even when saving fails; the answer says so.
  trust("id-4", "Dee");
  shared_->config.path = dir_ / "config.json/impossible";
  auto r = handle(*shared_, post("id=id-4"));
  EXPECT_EQ(r.status, "500 Internal Server Error");
  EXPECT_EQ(r.body, "<h1>Could not save</h1>");
}

TEST_F(PairingPage, PageShowsPinPhonesAndEscapesNames) {
  std::string page = pairing_page::render(*shared_);
  EXPECT_NE(page.find("<title>Pair with Studio &quot;Mac&quot; &lt;b&gt;</title>"), std::string::npos);
  EXPECT_NE(page.find("<p class=\"sub\">No phone paired yet</p>"), std::string::npos);
  EXPECT_NE(page.find("<div class=\"pin\">" + shared_->pairing.pin() + "</div>"), std::string::npos);
  EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"20\">"), std::string::npos);
  EXPECT_NE(page.find("<div class=\"qr\"><svg"), std::string::npos);
  EXPECT_EQ(page.find("class=\"paired\""), std::string::npos);

  trust("id-'1'", "Ana's \\ phone");
  page = pairing_page::render(*shared_);
  EXPECT_NE(page.find("<p class=\"sub\">One phone paired \u00b7 scan to add another</p>"), std::string::npos);
  trust("id-2", "<script>alert(1)</script>");
  page = pairing_page::render(*shared_);
  EXPECT_NE(page.find("<p class=\"sub\">2 phones paired \u00b7 scan to add another</p>"), std::string::npos);
  EXPECT_NE(
      page.find("<div class=\"row\"><span>Ana&#39;s \\ phone</span>\n"
                "<button onclick=\"forget('id-\\&#39;1\\&#39;', 'Ana\\&#39;s \\\\ phone')\">Unpair</button></div>"),
      std::string::npos)
      << page;
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
}

TEST_F(PairingPage, ShowingThePageToThePersonAtTheComputerEndsTheCooldowns) {
  const std::string page = "GET / HTTP/1.1\r\nHost: 127.0.0.1:1979\r\n";
  struct Case {
    std::string request;
    bool lifts;
  };
  const Case cases[] = {
      {page + "\r\n", true},  // a tool, or a browser that does not say
      {page + "Sec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-User: ?1\r\n\r\n", true},  // opened
      {page + "Sec-Fetch-Site: same-origin\r\nSec-Fetch-User: ?1\r\n\r\n", true},  // reloaded by hand
      {page + "sec-fetch-site: NONE\r\nsec-fetch-user: ?1\r\n\r\n", true},
      // The page's own refresh every 20 seconds, which goes on as long as the
      // page is open.
      {page + "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: navigate\r\n\r\n", false},
      // Another site: an image that points here, a link followed.
      {page + "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Dest: image\r\n\r\n", false},
      {page + "Sec-Fetch-Site: cross-site\r\nSec-Fetch-User: ?1\r\n\r\n", false},
      {page + "Sec-Fetch-Site: same-site\r\nSec-Fetch-User: ?1\r\n\r\n", false},
      // Not the page.
      {"GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", false},
      {"GET / HTTP/1.1\r\n\r\n", false},
      {post("id=nobody"), false},
  };
  const auto stranger = asio::ip::make_address("192.0.2.7");
  for (const auto& c : cases) {
    {
      std::lock_guard lock(shared_->pairing_mutex);
      while (shared_->pairing.verify("not a PIN", stranger).outcome == PairingState::Outcome::Wrong) {
      }
      ASSERT_GT(shared_->pairing.cooldown_left(stranger), std::chrono::seconds(0));
    }
    handle(*shared_, c.request);
    std::lock_guard lock(shared_->pairing_mutex);
    EXPECT_EQ(shared_->pairing.cooldown_left(stranger) == std::chrono::seconds(0), c.lifts) << c.request;
    shared_->pairing.clear_cooldowns();
    shared_->pairing.paired();
  }
}

TEST_F(PairingPage, WhilePinPairingPausesThePageSaysSoAndOpeningItKeepsThePause) {
  const std::string opened =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:1979\r\nSec-Fetch-Site: none\r\nSec-Fetch-User: ?1\r\n\r\n";
  const std::string text =
      "PIN pairing is paused for 1 minute after wrong guesses; approve the phone on this computer instead";
  EXPECT_EQ(handle(*shared_, opened).body.find("class=\"paused\""), std::string::npos);
  {
    std::lock_guard lock(shared_->pairing_mutex);
    while (shared_->pairing.verify("not a PIN", asio::ip::make_address("192.0.2.7")).outcome ==
           PairingState::Outcome::Wrong) {
    }
  }
  EXPECT_NE(handle(*shared_, opened).body.find(text), std::string::npos);
  EXPECT_NE(handle(*shared_, opened).body.find(text), std::string::npos)
      << "the person at the computer approves instead";
  EXPECT_NE(pairing_shown(*shared_).paused.find(text), std::string::npos);
  {
    std::lock_guard lock(shared_->pairing_mutex);
    shared_->pairing.paired();
  }
  EXPECT_EQ(handle(*shared_, opened).body.find("class=\"paused\""), std::string::npos);
  EXPECT_EQ(pairing_shown(*shared_).paused, "");

  struct Case {
    int seconds;
    const char* says;
  };
  for (const Case& c :
       {Case{1, "1 minute "}, Case{60, "1 minute "}, Case{61, "2 minutes "}, Case{86400, "1440 minutes "}})
    EXPECT_NE(pin_pause_text(std::chrono::seconds(c.seconds)).find(c.says), std::string::npos) << c.seconds;
}

// The page served for real on 127.0.0.1 (each test runs in a network
// namespace of its own).
class ServedPage : public PairingPage {
 protected:
  void SetUp() override {
    PairingPage::SetUp();
    shared_->config.port = 1978;
    asio::co_spawn(ioc_, pairing_page::serve(shared_), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  void TearDown() override {
    ioc_.stop();
    thread_.join();
  }

  // A connection to the page from `source` that reads with a time limit.
  std::unique_ptr<asio::ip::tcp::socket> dial(const char* source = "127.0.0.1") {
    for (int i = 0; i < 100; ++i) {
      auto s = std::make_unique<asio::ip::tcp::socket>(client_);
      boost::system::error_code ec;
      s->open(asio::ip::tcp::v4(), ec);
      if (!ec) s->bind({asio::ip::make_address_v4(source), 0}, ec);
      if (!ec) s->connect({asio::ip::make_address_v4("127.0.0.1"), 1979}, ec);
      if (!ec) {
        timeval limit{15, 0};
        ::setsockopt(s->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return s;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the page never listened";
    return nullptr;
  }

  struct Read {
    std::string text;
    bool closed;  // by the page, rather than the read timing out
  };

  // Everything the page sends until it closes the connection, or 15 seconds
  // pass without anything.
  static Read read_all(asio::ip::tcp::socket& s) {
    std::string got;
    char buf[4096];
    boost::system::error_code ec;
    while (!ec) got.append(buf, s.read_some(asio::buffer(buf), ec));
    return {got, ec == asio::error::eof || ec == asio::error::connection_reset};
  }

  // Whether the page has closed the connection by now (without waiting).
  static bool closed_now(asio::ip::tcp::socket& s) {
    char c;
    ssize_t n = ::recv(s.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

  // A request sent whole at once; returns the answer.
  std::string prompt(const char* source = "127.0.0.1") {
    auto s = dial(source);
    if (!s) return "";
    asio::write(*s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1:1979\r\n\r\n")));
    return read_all(*s).text;
  }

  asio::io_context ioc_{2};
  asio::io_context client_;
  std::thread thread_;
};

TEST_F(ServedPage, RequestsInPiecesAndPeersThatAreSlowOrSilent) {
  // A request that arrives in pieces is answered once it is whole.
  auto slow = dial();
  ASSERT_TRUE(slow);
  asio::write(*slow, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1:1979\r\n")));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  asio::write(*slow, asio::buffer(std::string("\r\n")));
  EXPECT_EQ(read_all(*slow).text.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);

  // Silent peers, and one that never finishes its request: one address holds
  // 16 places at most, its oldest connections make room for its newer ones.
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> silent;
  for (int i = 0; i < 20; ++i) {
    silent.push_back(dial("127.0.0.2"));
    ASSERT_TRUE(silent.back());
  }
  asio::write(*silent[4], asio::buffer(std::string("GET / HTTP/1.1\r\nHost: 127.0")));
  // Answered after all of them were taken in (the page takes them in order).
  EXPECT_EQ(prompt().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  for (size_t i = 0; i < silent.size(); ++i) EXPECT_EQ(closed_now(*silent[i]), i < 4) << i;

  // With all 64 places held, a new request closes the oldest connection of
  // all and is answered.
  for (const char* source : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    for (int i = 0; i < 16; ++i) {
      silent.push_back(dial(source));
      ASSERT_TRUE(silent.back());
    }
  }
  EXPECT_EQ(prompt().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_TRUE(closed_now(*silent[4]));
  EXPECT_FALSE(closed_now(*silent[5]));
  EXPECT_FALSE(closed_now(*silent.back()));

  // Every request has a few seconds to arrive; then its connection is cut
  // without an answer.
  for (size_t i = 0; i < silent.size(); ++i) {
    auto cut = read_all(*silent[i]);
    EXPECT_EQ(cut.text, "") << i;
    EXPECT_TRUE(cut.closed) << i;
  }

  // A head longer than the limit is refused whatever it names: the Host
  // header after a long path is never read, so the page cannot be shown.
  auto long_head = dial();
  ASSERT_TRUE(long_head);
  asio::write(*long_head, asio::buffer("GET /" + std::string(4090, 'a') + " HTTP/1.1\r\nHost: evil.example\r\n\r\n"));
  auto too_long = read_all(*long_head).text;
  EXPECT_EQ(too_long.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u) << too_long;
  EXPECT_EQ(too_long.find("<!doctype html>"), std::string::npos);  // not the page with the PIN
}

TEST(PairingPageRequests, IncompleteRequestsAreRefusedWhole) {
  const std::string long_path(4090, 'a');
  struct Case {
    std::string received;
    bool limit_reached;
    const char* status;  // nullptr: a whole request, answered as usual
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false, nullptr},
      {"POST /forget HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\nid=x", false, nullptr},
      // The head filled the limit before its end: the Host header after the
      // long path was never read.
      {("GET /" + long_path).substr(0, 4096), true, "431 Request Header Fields Too Large"},
      // The head is whole but the announced body did not fit.
      {"POST /forget HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 9999\r\n\r\nid=" + std::string(4000, 'x'), true,
       "413 Payload Too Large"},
      // The peer stopped (or the time ran out) before the end.
      {"GET / HTTP/1.1\r\nHost: 127.0", false, "400 Bad Request"},
      {"POST /forget HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nid=ab", false, "400 Bad Request"},
      {"", false, "400 Bad Request"},
  };
  for (const auto& c : cases) {
    auto r = pairing_page::incomplete_answer(c.received, c.limit_reached);
    if (!c.status) {
      EXPECT_FALSE(r) << c.received;
    } else {
      ASSERT_TRUE(r) << c.received;
      EXPECT_EQ(r->status, c.status) << c.received;
    }
  }
}

TEST(PairingPageRequests, WhatTheRunningServerAnsweredAnUnpairRequest) {
  using pairing_page::ForgetOutcome;
  struct Case {
    std::string answer;
    std::optional<ForgetOutcome> outcome;  // nothing: an error
    const char* error;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ForgetOutcome::Done, ""},
      {"HTTP/1.0 200 OK\r\n\r\n", ForgetOutcome::Done, ""},
      {"HTTP/1.1 404 Not Found\r\n\r\n<h1>No such device</h1>", ForgetOutcome::Refused, ""},
      // Saving failed, or another program answers on the port: not "no such phone".
      {"HTTP/1.1 500 Internal Server Error\r\n\r\n", std::nullopt,
       "the running server's pairing page refused: 500 Internal Server Error"},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", std::nullopt, "the running server's pairing page refused: 403 Forbidden"},
      {"", std::nullopt, "the running server's pairing page gave no answer"},
      {"SSH-2.0-OpenSSH_9.2\r\n", std::nullopt,
       "the running server's pairing page gave no valid answer: SSH-2.0-OpenSSH_9.2"},
      {"HTTP/1.1 2000 OK\r\n", std::nullopt,
       "the running server's pairing page gave no valid answer: HTTP/1.1 2000 OK"},
      {"HTTP/1.1 20", std::nullopt, "the running server's pairing page gave no valid answer: HTTP/1.1 20"},
      {"\x1b[2J", std::nullopt, "the running server's pairing page gave no valid answer: \\u{1b}[2J"},
  };
  for (const auto& c : cases) {
    auto got = pairing_page::forget_outcome_from(c.answer);
    if (c.outcome) {
      ASSERT_TRUE(got.ok()) << c.answer << ": " << got.error().render();
      EXPECT_EQ(*got, *c.outcome) << c.answer;
    } else {
      ASSERT_FALSE(got.ok()) << c.answer;
      EXPECT_EQ(got.error().render(), c.error);
    }
  }
}

TEST(HtmlEscape, EntitiesInOrder) {
  EXPECT_EQ(html_escape("a&b<c>d\"e'f&amp;"), "a&amp;b&lt;c&gt;d&quot;e&#39;f&amp;amp;");
  EXPECT_EQ(pairing_page::js_attr_escape("it's a \\ \"x\"\r\n"), "it\\&#39;s a \\\\ &quot;x&quot;\\r\\n");
  EXPECT_EQ(pairing_page::form_decode("%C3%A9t%C3%A9+%41%4g%"), "\u00e9t\u00e9 A%4g%");
  EXPECT_EQ(pairing_page::form_decode("%ff"), "\ufffd");  // invalid UTF-8 is replaced
}

TEST(Qr, PairingLinkAndDrawings) {
  EXPECT_EQ(qr::pairing_url("192.168.1.20", 1978, "Studio Mac (2)", "0042"),
            "tapdesk://pair?v=1&host=192.168.1.20&port=1978&name=Studio%20Mac%20%282%29&pin=0042");
  EXPECT_EQ(qr::percent_encode("\u00e9-._~/"), "%C3%A9-._~%2F");

  // Version 2 (25 modules) with the quiet zone: 33 columns, 17 lines, the
  // last line's bottom half blank.
  auto drawing = qr::terminal_qr("HELLO WORLD HELLO WORLD HELLO W");
  ASSERT_TRUE(drawing.ok());
  std::vector<std::string> lines;
  std::string_view rest = *drawing;
  while (true) {
    auto nl = rest.find('\n');
    lines.emplace_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  ASSERT_EQ(lines.size(), 17u);
  for (const auto& l : lines) {
    size_t chars = 0;
    for (unsigned char c : l) chars += (c & 0xC0) != 0x80;
    EXPECT_EQ(chars, 33u);
  }
  // Quiet zone: the first two lines are all ink; the last line is light on
  // top and blank below.
  std::string full, top;
  for (int i = 0; i < 33; ++i) full += "\u2588", top += "\u2580";
  EXPECT_EQ(lines[0], full);
  EXPECT_EQ(lines[16], top);
  EXPECT_EQ(drawing->back(), '\x80');  // no line feed at the end

  auto svg = qr::svg("HELLO");  // version 1
  ASSERT_TRUE(svg.ok());
  EXPECT_EQ(svg->rfind("<svg", 0), 0u);
  // 21 modules + 8 = 29 → 9 px modules, 261 px in all.
  EXPECT_NE(svg->find("width=\"261\" height=\"261\""), std::string::npos) << *svg;
  EXPECT_NE(svg->find("fill=\"#171514\""), std::string::npos);

  EXPECT_FALSE(qr::terminal_qr(std::string(5000, 'x')).ok());
  EXPECT_EQ(pairing_page::qr_svg(std::string(5000, 'x')), "<p>could not build the code</p>");
  EXPECT_TRUE(qr::svg("").ok());
}

// The symbols are pinned: a phone or a printed page made with an earlier
// build shows the very same code. "hello" and "pointwell" are texts where a
// mask chosen by any rule other than the standard's penalty would differ.
TEST(Qr, SameSymbolsAsEverBefore) {
  auto digest = [](const std::string& s) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(s.data(), s.size(), d, &len, EVP_sha256(), nullptr);
    return to_hex({d, len});
  };
  const struct {
    const char* text;
    const char* sha256;
  } cases[] = {
      {"hello", "a9c5753dd7823b54082e5414e3ada2d527628ca4a88305da66a03ebc353b47b2"},
      {"pointwell", "78a2896f68581b024e2f15b5c47a9144fc952b879703abf0d4940ed9335f8749"},
      {"tapdesk://pair?v=1&host=192.168.1.20&port=1978&name=Studio%20Mac&pin=0042",
       "7fd32f076acfa08f8868b3a3b73dd9335bc3b7eb8bd73ff74dead26300269200"},
  };
  for (const auto& c : cases) {
    auto svg = qr::svg(c.text);
    ASSERT_TRUE(svg.ok()) << c.text;
    EXPECT_EQ(digest(*svg), c.sha256) << c.text;
  }
}

}  // namespace
}  // namespace pointwell
