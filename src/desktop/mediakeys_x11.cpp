// Media keys on X11: the XF86AudioPlay, XF86AudioNext and XF86AudioPrev keys
// pressed and released through XTest on a connection of our own, opened for
// each press (presses are rare and may come from several worker threads at
// once). Only keys the keymap already has are used: rebinding key codes is
// the input backend's business, and two rebinding clients would fight.
#include "base/display_x11.h"
#include <X11/XF86keysym.h>
#include <X11/extensions/XTest.h>
// Xlib's names that clash with ours.
#undef Status

#include <mutex>

#include "base/logging.h"
#include "desktop/mediakeys.h"

namespace pointwell::mediakeys {
namespace {

const logging::Logger& logger() {
  static const auto log = logging::get("pointwell_server::mediakeys::x11");
  return log;
}

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

}  // namespace

Status press_x11(const std::string& display_name, uint8_t code) {
  KeySym sym = NoSymbol;
  const char* sym_name = "";
  switch (code) {
    case kPlay:
      sym = XF86XK_AudioPlay;
      sym_name = "XF86AudioPlay";
      break;
    case kNext:
      sym = XF86XK_AudioNext;
      sym_name = "XF86AudioNext";
      break;
    case kPrevious:
      sym = XF86XK_AudioPrev;
      sym_name = "XF86AudioPrev";
      break;
    default: return Error("no X key for media key code " + std::to_string(code));
  }
  std::string why;
  std::unique_ptr<Display, DisplayCloser> display(x11::open_display(display_name, &why));
  if (!display) return Error(why);
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display.get(), &ev, &err, &major, &minor))
    return Error("the X display " + display_name + " has no XTest extension");
  KeyCode key = XKeysymToKeycode(display.get(), sym);
  if (key == 0) return Error(std::string("the keymap of the X display has no ") + sym_name + " key");
  x11::ErrorTrap trap;
  bool sent = XTestFakeKeyEvent(display.get(), key, True, CurrentTime) &&
              XTestFakeKeyEvent(display.get(), key, False, CurrentTime);
  XSync(display.get(), False);
  if (trap.count() > 0) logger()->warn("X error {} pressing the {} key", trap.last_code(), sym_name);
  if (!sent || trap.count() > 0) return Error(std::string("could not press the ") + sym_name + " key");
  return {};
}

}  // namespace pointwell::mediakeys
