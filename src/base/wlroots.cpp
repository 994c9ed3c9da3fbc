#include "base/wlroots.h"

namespace pointwell::wlroots {

std::string Offer::text() const {
  std::string out;
  auto one = [&](const char* name, uint32_t version) {
    if (!out.empty()) out += ", ";
    out += version ? std::string(name) + " v" + std::to_string(version) : std::string("no ") + name;
  };
  one("virtual pointer", virtual_pointer);
  one("virtual keyboard", virtual_keyboard);
  one("screencopy", screencopy);
  one("data-control", data_control);
  one("foreign-toplevel", foreign_toplevel);
  return out;
}

}  // namespace pointwell::wlroots
