#include "desktop/mediakeys.h"

#include <cstdlib>

namespace pointwell::mediakeys {

Status press(uint8_t code) {
#if defined(__APPLE__)
  return press_macos(code);
#elif defined(POINTWELL_HAVE_X11)
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return Error("no X display (DISPLAY is not set)");
  return press_x11(display, code);
#else
  (void)code;
  return Error("media keys are not available on this platform");
#endif
}

}  // namespace pointwell::mediakeys
