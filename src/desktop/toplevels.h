// The windows a compositor lists to other programs (wlroots' foreign-toplevel
// list), kept as the list's events describe them, and what the focus
// tracker makes of them: which application is in front, which run, and when
// a change is worth telling the phones. The wlroots backend
// (focus_wlr.cpp) feeds it the compositor's events; it holds no platform
// types, so the rules are tested on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app_info.h"

namespace pointwell::focus {

// One toplevel window as its last `done` described it.
struct Toplevel {
  std::string app_id;  // empty when the window gives none
  std::string title;
  bool activated = false;
};

// The compositor's toplevel list. A window's app id, title and state arrive
// one by one and take effect together at its `done`, as the protocol has
// it; until its first `done` a window is not listed. Windows are told apart
// by an id the caller chooses (the handle's address). More than
// kMaxToplevels windows at once is no desktop: later ones are ignored.
class ToplevelList {
 public:
  static constexpr size_t kMaxToplevels = 4096;

  void app_id(uint64_t id, std::string app_id);
  void title(uint64_t id, std::string title);
  void activated(uint64_t id, bool on);
  // Applies what arrived for `id` since its last `done`.
  void done(uint64_t id);
  // The window went.
  void closed(uint64_t id);
  // Forgets every window (the compositor went away).
  void clear();

  // The app id of the window in front: the activated one; with several
  // activated (several seats) the one activated last. Nothing when none
  // is activated or the one in front gives no app id.
  std::optional<std::string> front() const;
  // The app ids of the listed windows in the order they appeared, empty
  // ones left out, repeats kept.
  std::vector<std::string> app_ids() const;
  size_t size() const;

 private:
  struct Window {
    uint64_t id;
    Toplevel pending, now;
    bool listed = false;          // had a `done`
    uint64_t activated_at = 0;    // when it last became active, in events
  };
  Window* find(uint64_t id);
  Window* find_or_add(uint64_t id);

  std::vector<Window> windows_;  // in the order they appeared
  uint64_t clock_ = 0;
};

// When the application in front is told to the phones: each time another
// application comes to the front. Another window of the application already
// in front is no change; nothing in front is not told, and the application
// that comes to the front after it is told again.
class FrontChanges {
 public:
  explicit FrontChanges(std::optional<AppInfo> now = std::nullopt) : last_(std::move(now)) {}
  // `now` is what is in front after an event; answers what to broadcast.
  std::optional<AppInfo> step(const std::optional<AppInfo>& now);
  // Whether an application was in front at the last step.
  bool showing() const { return last_.has_value(); }

 private:
  std::optional<AppInfo> last_;
};

}  // namespace pointwell::focus
