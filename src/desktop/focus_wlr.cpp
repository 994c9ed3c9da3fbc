// Scaffold: replaced by the foreign-toplevel backend.
#include "desktop/focus.h"

namespace pointwell::focus {
std::shared_ptr<Desktop> make_wlr_desktop(std::string& why) {
  why = "the toplevel list is not read yet";
  return nullptr;
}
}  // namespace pointwell::focus
