// Error values used everywhere inside the server.
//
// An `Error` carries a message and a chain of causes, outermost first. Each
// layer that passes an error up adds its own context with `context(...)`, so a
// failure reads "parsing /home/u/.config/Pointwell/config.json: missing field
// `port` at line 5 column 1". `Result<T>` holds either a value or an `Error`;
// `Result<void>` holds nothing or an `Error`.
#pragma once

#include <cassert>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace pointwell {

class Error {
 public:
  explicit Error(std::string message) : chain_{std::move(message)} {}

  // The outermost message.
  const std::string& message() const { return chain_.front(); }
  // Everything below the outermost message, outermost first; empty for a leaf.
  std::vector<std::string> causes() const { return {chain_.begin() + 1, chain_.end()}; }
  // The whole chain, outermost first.
  const std::vector<std::string>& chain() const { return chain_; }

  // Wraps this error under `what` (which becomes the new outermost message).
  Error context(std::string what) && {
    chain_.insert(chain_.begin(), std::move(what));
    return std::move(*this);
  }
  Error context(std::string what) const& { return Error(*this).context(std::move(what)); }

  // One line: the message followed by each cause, joined by ": ".
  std::string render() const;

  // The multi-line report printed when `main` fails:
  //   Error: <message>
  //
  //   Caused by:
  //       <cause>
  // (numbered "0: ", "1: ", ... when there is more than one cause).
  std::string report() const;

 private:
  std::vector<std::string> chain_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  Error&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

  // Adds context to an error; a value passes through unchanged.
  Result context(std::string what) && {
    if (!ok()) return std::get<1>(std::move(v_)).context(std::move(what));
    return std::move(*this);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const& {
    assert(!ok_);
    return error_;
  }
  Error&& error() && {
    assert(!ok_);
    return std::move(error_);
  }

  Result context(std::string what) && {
    if (!ok_) return std::move(error_).context(std::move(what));
    return {};
  }

 private:
  Error error_{""};
  bool ok_ = true;
};

using Status = Result<void>;

// The error for a failed system call or library call that reports errno.
Error errno_error(int err);
// "{what}: <strerror>" style error from a std::error_code, message only.
Error system_error(const std::error_code& ec);

}  // namespace pointwell

// Returns the error of `expr` (a Result) from the enclosing function.
#define PW_TRY(expr)                                                    \
  do {                                                                  \
    auto&& pw_try_result_ = (expr);                                     \
    if (!pw_try_result_.ok()) return std::move(pw_try_result_).error(); \
  } while (0)
