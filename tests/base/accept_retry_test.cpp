#include "base/accept_retry.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/ostream_sink.h>

namespace pointwell {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

TEST(AcceptRetry, ShortagesAreWaitedOutAndOtherErrorsEndTheListener) {
  struct Case {
    error_code ec;
    bool transient;
  };
  const Case cases[] = {
      {error_code(EMFILE, boost::system::system_category()), true},        // out of descriptors in the process
      {error_code(ENFILE, boost::system::system_category()), true},        // in the system
      {error_code(ENOBUFS, boost::system::system_category()), true},       // out of buffers
      {error_code(ECONNABORTED, boost::system::system_category()), true},  // the peer gave up first
      {asio::error::operation_aborted, false},                             // the listener was closed
      {error_code(EBADF, boost::system::system_category()), false},
      {asio::error::eof, false},  // another category
  };
  for (const auto& c : cases) EXPECT_EQ(accept_error_transient(c.ec), c.transient) << c.ec.message();
}

TEST(AcceptRetry, OneWarningPerShortage) {
  std::ostringstream lines;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
  auto logger = std::make_shared<spdlog::logger>("pointwell_server::test", sink);
  AcceptRetry retry(logger, "accepting a connection");
  asio::io_context ioc;
  const error_code emfile(EMFILE, boost::system::system_category());
  auto outcome = [&](error_code ec) {
    auto f = asio::co_spawn(ioc, retry.failed(ec), asio::use_future);
    ioc.restart();
    ioc.run();
    return f.get();
  };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(outcome(emfile));
  EXPECT_TRUE(outcome(emfile));
  EXPECT_TRUE(outcome(emfile));
  // Each retry waited before it returned.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3 * kAcceptBackoff);
  retry.succeeded();
  EXPECT_TRUE(outcome(emfile));
  EXPECT_FALSE(outcome(asio::error::operation_aborted));
  const std::string text = lines.str();
  size_t warnings = 0;
  for (size_t at = text.find("accepting a connection: Too many open files; accepting again shortly");
       at != std::string::npos; at = text.find("accepting a connection: Too many", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 2u) << text;
}

TEST(AcceptRetry, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_max, 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(raise_descriptor_limit(), static_cast<unsigned long>(before.rlim_max));
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace pointwell
