// Scaffold: replaced by the screencopy capture backend.
#include "screen/hub.h"

namespace pointwell::screen {
ScreenServices ScreenServices::wlroots() {
  ScreenServices s = platform();
  s.make_capturer = []() -> Result<std::unique_ptr<Capturer>> { return Error("screencopy is not built yet"); };
  return s;
}
}  // namespace pointwell::screen
