/*
 * Sorts accept errors into those worth another try and those that end a listener, paces the tries
 * with a timer, and raises the descriptor limit so that shortages come later. A listener awaits
 * the failure call after each error and reports each success, which arms the warning again.
 */
#include "base/accept_retry.h"

#include <limits.h>
#include <sys/resource.h>

#include <cerrno>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pointwell {

namespace asio = boost::asio;

bool accept_error_transient(const boost::system::error_code& ec) {
  // Errno values mean something only in this category; other categories number their errors on
  // their own.
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM: return true;
    default: return false;
  }
}

asio::awaitable<bool> AcceptRetry::failed(const boost::system::error_code& ec) {
  if (!accept_error_transient(ec)) co_return false;
  if (!warned_) {
    warned_ = true;
    logger_->warn("{}: {}; accepting again shortly", what_, ec.message());
  }
  asio::steady_timer pause(co_await asio::this_coro::executor, kAcceptBackoff);
  boost::system::error_code ignored;
  // The error is redirected so that a cancelled timer does not throw.
  co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  co_return true;
}

void AcceptRetry::succeeded() { warned_ = false; }

unsigned long raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
#ifdef __APPLE__
    // macOS refuses a soft limit above OPEN_MAX even when the hard one is
    // unlimited.
    if (raised.rlim_cur > OPEN_MAX) raised.rlim_cur = OPEN_MAX;
#endif
    // If raising fails, `lim` keeps the old values, which are still in force.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return static_cast<unsigned long>(lim.rlim_cur);
}

}  // namespace pointwell
