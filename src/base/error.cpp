#include "base/error.h"

#include <cstring>
#include <system_error>

namespace pointwell {

std::string Error::render() const {
  std::string out;
  for (const auto& part : chain_) {
    if (!out.empty()) out += ": ";
    out += part;
  }
  return out;
}

std::string Error::report() const {
  std::string out = "Error: " + message() + "\n";
  if (chain_.size() > 1) {
    out += "\nCaused by:\n";
    bool numbered = chain_.size() > 2;
    for (size_t i = 1; i < chain_.size(); ++i) {
      out += "    ";
      if (numbered) out += std::to_string(i - 1) + ": ";
      out += chain_[i] + "\n";
    }
  }
  return out;
}

Error errno_error(int err) {
  return Error(std::system_category().message(err) + " (os error " + std::to_string(err) + ")");
}

Error system_error(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return errno_error(ec.value());
  return Error(ec.message());
}

}  // namespace pointwell
