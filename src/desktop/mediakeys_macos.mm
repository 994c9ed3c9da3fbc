// Media keys on macOS: the system-defined events (auxiliary control buttons)
// that a keyboard's media keys produce, posted at the HID event tap.
#import <AppKit/AppKit.h>
#import <CoreGraphics/CoreGraphics.h>

#include "desktop/mediakeys.h"

namespace pointwell::mediakeys {
namespace {

// One half of a key press: 0xA00 is the key going down, 0xB00 coming up.
Status post(uint8_t code, NSUInteger state) {
  @autoreleasepool {
    NSEvent* event = [NSEvent otherEventWithType:NSEventTypeSystemDefined
                                        location:NSMakePoint(0, 0)
                                   modifierFlags:static_cast<NSEventModifierFlags>(state)
                                       timestamp:0
                                    windowNumber:0
                                         context:nil
                                         subtype:8
                                           data1:(NSInteger)((code << 16) | state)
                                           data2:-1];
    if (!event) return Error("could not build the media key event");
    CGEventRef cg = [event CGEvent];
    if (!cg) return Error("media key event has no CGEvent");
    CGEventPost(kCGHIDEventTap, cg);
  }
  return {};
}

}  // namespace

Status press_macos(uint8_t code) {
  PW_TRY(post(code, 0xA00));
  return post(code, 0xB00);
}

}  // namespace pointwell::mediakeys
