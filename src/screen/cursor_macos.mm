// The pointer for the screen streams on macOS, from CoreGraphics: where it
// is and the main display's bounds, in global points.
#import <CoreGraphics/CoreGraphics.h>

#include "screen/cursor.h"

namespace pointwell::screen {
namespace {

class MacPointerReader final : public PointerReader {
 public:
  std::optional<Point> location() override {
    CGEventRef event = CGEventCreate(nullptr);
    if (!event) return std::nullopt;
    CGPoint p = CGEventGetLocation(event);
    CFRelease(event);
    return Point{p.x, p.y};
  }

  DisplayRect main_display() override {
    CGRect r = CGDisplayBounds(CGMainDisplayID());
    return DisplayRect{r.origin.x, r.origin.y, r.size.width, r.size.height};
  }
};

}  // namespace

Result<std::unique_ptr<PointerReader>> make_macos_pointer_reader() {
  return std::unique_ptr<PointerReader>(std::make_unique<MacPointerReader>());
}

}  // namespace pointwell::screen
