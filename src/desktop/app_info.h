// One running or frontmost application, as the focus tracker reports it and
// as the phone is told of it (`focus`, `apps`, `welcome`).
#pragma once

#include <optional>
#include <string>

namespace pointwell {

struct AppInfo {
  std::string name;
  std::optional<std::string> bundle;  // left out when absent
  bool operator==(const AppInfo&) const = default;
};

}  // namespace pointwell
