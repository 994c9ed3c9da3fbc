// One state of the clipboard as the server passes it around: what the
// clipboard watcher broadcasts and what `clip_get` answers with.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pointwell {

struct Clip {
  // Plain text; absent when there is none or it is empty.
  std::optional<std::string> text;
  // A PNG image at most 1400 pixels wide; shared because every watching
  // session gets a copy of the clip.
  std::shared_ptr<const std::vector<uint8_t>> png;
  // The clipboard holds something marked secret or transient; `text` and
  // `png` are then both absent.
  bool concealed = false;
};

}  // namespace pointwell
