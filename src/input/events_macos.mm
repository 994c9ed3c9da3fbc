// The macOS input backend: the event services and the simulation facility
// with CoreGraphics events, the Accessibility trust queries, the Carbon
// keyboard layout and the user's symbolic-hotkey settings. Every decision
// about which events to post is made by the platform-neutral code
// (pointer.h, keys.h, layout.h, hotkeys.h, event_injector.h); this file only
// performs the calls.
#import <AppKit/AppKit.h>
#import <ApplicationServices/ApplicationServices.h>
#import <Carbon/Carbon.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/process.h"
#include "input/event_injector.h"

namespace pointwell::input {
namespace {

const logging::Logger& logger() {
  static const auto log = logging::get("pointwell_server::input");
  return log;
}

// An owned CoreFoundation reference.
template <class T>
struct CfRef {
  T ref = nullptr;
  explicit CfRef(T r = nullptr) : ref(r) {}
  CfRef(const CfRef&) = delete;
  CfRef& operator=(const CfRef&) = delete;
  ~CfRef() {
    if (ref) CFRelease(ref);
  }
  explicit operator bool() const { return ref != nullptr; }
};

Rect to_rect(CGRect r) { return Rect{r.origin.x, r.origin.y, r.size.width, r.size.height}; }

// A copy of the selected layout's character data, translated on whichever
// thread holds it: the text-input-source calls themselves belong to the
// main thread, `UCKeyTranslate` on a private copy does not.
class MacLayout final : public KeyLayout {
 public:
  MacLayout(std::vector<uint8_t> bytes, UInt32 keyboard_type)
      : bytes_(std::move(bytes)), keyboard_type_(keyboard_type) {}

  std::optional<std::u16string> translate(uint16_t code, bool shift) const override {
    UInt32 dead = 0;
    UniChar chars[8];
    UniCharCount length = 0;
    OSStatus status = UCKeyTranslate(reinterpret_cast<const UCKeyboardLayout*>(bytes_.data()), code,
                                     kUCKeyActionDisplay, shift ? 2 : 0, keyboard_type_, 0, &dead, 8, &length, chars);
    if (status != 0) return std::nullopt;
    return std::u16string(reinterpret_cast<const char16_t*>(chars), length);
  }

 private:
  std::vector<uint8_t> bytes_;
  UInt32 keyboard_type_;
};

// What the main thread hands back: the layout bytes and the keyboard type.
struct LayoutCopy {
  std::vector<uint8_t> bytes;
  UInt32 keyboard_type = 0;
};

// Reads the selected keyboard layout. Must run on the main thread.
std::optional<LayoutCopy> read_layout_on_main() {
  @autoreleasepool {
    TISInputSourceRef source = TISCopyCurrentKeyboardLayoutInputSource();
    if (!source) return std::nullopt;
    CfRef<TISInputSourceRef> owned(source);
    auto data = static_cast<CFDataRef>(TISGetInputSourceProperty(source, kTISPropertyUnicodeKeyLayoutData));
    if (!data || CFDataGetLength(data) <= 0) return std::nullopt;
    const UInt8* bytes = CFDataGetBytePtr(data);
    LayoutCopy copy;
    copy.bytes.assign(bytes, bytes + CFDataGetLength(data));
    copy.keyboard_type = LMGetKbdType();
    return copy;
  }
}

// Asks the main thread for the layout and waits at most two seconds: the
// main thread runs the focus observer's run loop, which serves the main
// queue; before it does (early at start-up) the answer may not come.
std::optional<LayoutCopy> layout_from_main_thread() {
  if ([NSThread isMainThread]) return read_layout_on_main();
  struct Slot {
    std::mutex mutex;
    std::optional<LayoutCopy> value;
  };
  auto slot = std::make_shared<Slot>();
  dispatch_semaphore_t done = dispatch_semaphore_create(0);
  dispatch_async(dispatch_get_main_queue(), ^{
    auto copy = read_layout_on_main();
    {
      std::lock_guard lock(slot->mutex);
      slot->value = std::move(copy);
    }
    dispatch_semaphore_signal(done);
  });
  if (dispatch_semaphore_wait(done, dispatch_time(DISPATCH_TIME_NOW, 2 * NSEC_PER_SEC)) != 0) {
    logger()->warn("the keyboard layout could not be read: the main thread did not answer within 2 s");
    return std::nullopt;
  }
  std::lock_guard lock(slot->mutex);
  return std::move(slot->value);
}

// Runs `defaults read com.apple.symbolichotkeys AppleSymbolicHotKeys` and
// returns its standard output (at most 1 MiB, within 5 seconds).
std::optional<std::string> read_symbolic_hotkeys() {
  RunOptions options;
  options.timeout = std::chrono::seconds(5);
  options.output_limit = 1 << 20;
  auto out = run_capture({"/usr/bin/defaults", "read", "com.apple.symbolichotkeys", "AppleSymbolicHotKeys"}, options);
  if (!out.ok() || !out->success()) return std::nullopt;
  // Invalid UTF-8 is harmless here: the parser looks only at ASCII.
  return std::move(out->out);
}

class MacEvents final : public EventServices {
 public:
  MacEvents(CGEventSourceRef pointer_source, CGEventSourceRef key_source)
      : pointer_source_(pointer_source), key_source_(key_source) {}
  ~MacEvents() override {
    CFRelease(pointer_source_);
    CFRelease(key_source_);
  }

  std::optional<Point> pointer_location() override {
    CfRef<CGEventRef> e(CGEventCreate(pointer_source_));
    if (!e) return std::nullopt;
    CGPoint p = CGEventGetLocation(e.ref);
    return Point{p.x, p.y};
  }

  std::optional<std::vector<Rect>> active_displays() override {
    uint32_t count = 0;
    if (CGGetActiveDisplayList(0, nullptr, &count) != kCGErrorSuccess || count == 0) return std::nullopt;
    std::vector<CGDirectDisplayID> ids(count);
    if (CGGetActiveDisplayList(count, ids.data(), nullptr) != kCGErrorSuccess) return std::nullopt;
    std::vector<Rect> rects;
    for (CGDirectDisplayID id : ids) rects.push_back(to_rect(CGDisplayBounds(id)));
    return rects;
  }

  Rect main_display() override { return to_rect(CGDisplayBounds(CGMainDisplayID())); }

  Status post_motion(MotionType type, Point at, int32_t button, int64_t dx, int64_t dy) override {
    CfRef<CGEventRef> e(CGEventCreateMouseEvent(pointer_source_, static_cast<CGEventType>(type),
                                                CGPointMake(at.x, at.y), static_cast<CGMouseButton>(button)));
    if (!e) return Error("could not create a mouse event");
    CGEventSetIntegerValueField(e.ref, kCGMouseEventDeltaX, dx);
    CGEventSetIntegerValueField(e.ref, kCGMouseEventDeltaY, dy);
    CGEventPost(kCGHIDEventTap, e.ref);
    return {};
  }

  Status post_key(uint16_t code, bool down, uint64_t flags) override {
    CfRef<CGEventRef> e(CGEventCreateKeyboardEvent(key_source_, code, down));
    if (!e) return Error("could not create a key event");
    CGEventSetFlags(e.ref, static_cast<CGEventFlags>(flags));
    CGEventPost(kCGHIDEventTap, e.ref);
    return {};
  }

  std::unique_ptr<KeyLayout> current_layout() override {
    auto copy = layout_from_main_thread();
    if (!copy) return nullptr;
    return std::make_unique<MacLayout>(std::move(copy->bytes), copy->keyboard_type);
  }

  std::optional<std::string> symbolic_hotkeys() override { return read_symbolic_hotkeys(); }

 private:
  CGEventSourceRef pointer_source_;
  CGEventSourceRef key_source_;
};

// The simulation facility: clicks with the system's double-click counting,
// line scrolling and Unicode typing, from an event source of its own.
class MacSimulator final : public Simulator {
 public:
  explicit MacSimulator(CGEventSourceRef source) : source_(source) {}
  ~MacSimulator() override { CFRelease(source_); }

  Status button(Btn btn, ButtonAction action) override {
    CGMouseButton b = btn == Btn::Left    ? kCGMouseButtonLeft
                      : btn == Btn::Right ? kCGMouseButtonRight
                                          : kCGMouseButtonCenter;
    CGEventType down = btn == Btn::Left    ? kCGEventLeftMouseDown
                       : btn == Btn::Right ? kCGEventRightMouseDown
                                           : kCGEventOtherMouseDown;
    CGEventType up = btn == Btn::Left    ? kCGEventLeftMouseUp
                     : btn == Btn::Right ? kCGEventRightMouseUp
                                         : kCGEventOtherMouseUp;
    CfRef<CGEventRef> here(CGEventCreate(source_));
    if (!here) return Error("could not read the pointer location");
    CGPoint at = CGEventGetLocation(here.ref);
    if (action != ButtonAction::Release) {
      auto now = std::chrono::steady_clock::now();
      double interval = [NSEvent doubleClickInterval];
      bool again = btn == last_btn_ && std::chrono::duration<double>(now - last_press_).count() <= interval;
      clicks_ = again ? clicks_ + 1 : 1;
      last_btn_ = btn;
      last_press_ = now;
      PW_TRY(post(down, at, b));
    }
    if (action != ButtonAction::Press) PW_TRY(post(up, at, b));
    return {};
  }

  Status scroll(int32_t lines, ScrollAxis axis) override {
    // Positive wheel values scroll up or left; ours scroll down or right.
    int32_t wheel1 = axis == ScrollAxis::Vertical ? -lines : 0;
    int32_t wheel2 = axis == ScrollAxis::Horizontal ? -lines : 0;
    CfRef<CGEventRef> e(CGEventCreateScrollWheelEvent(source_, kCGScrollEventUnitLine, 2, wheel1, wheel2));
    if (!e) return Error("could not create a scroll event");
    CGEventPost(kCGHIDEventTap, e.ref);
    return {};
  }

  Status text(const std::string& text) override {
    @autoreleasepool {
      return type_text(text);
    }
  }

 private:
  Status type_text(const std::string& text) {
    NSString* s = [[NSString alloc] initWithBytes:text.data() length:text.size() encoding:NSUTF8StringEncoding];
    if (!s) return Error("the text is not valid UTF-8");
    std::vector<UniChar> units(s.length);
    [s getCharacters:units.data() range:NSMakeRange(0, s.length)];
    // Events carry at most 20 UTF-16 units; never split a surrogate pair.
    for (size_t i = 0; i < units.size();) {
      size_t n = std::min<size_t>(20, units.size() - i);
      if (n == 20 && CFStringIsSurrogateHighCharacter(units[i + n - 1])) --n;
      for (bool down : {true, false}) {
        CfRef<CGEventRef> e(CGEventCreateKeyboardEvent(source_, 0, down));
        if (!e) return Error("could not create a key event");
        CGEventKeyboardSetUnicodeString(e.ref, n, units.data() + i);
        CGEventPost(kCGHIDEventTap, e.ref);
      }
      i += n;
    }
    return {};
  }

  Status post(CGEventType type, CGPoint at, CGMouseButton b) {
    CfRef<CGEventRef> e(CGEventCreateMouseEvent(source_, type, at, b));
    if (!e) return Error("could not create a mouse event");
    CGEventSetIntegerValueField(e.ref, kCGMouseEventClickState, clicks_);
    CGEventPost(kCGHIDEventTap, e.ref);
    return {};
  }

  CGEventSourceRef source_;
  Btn last_btn_ = Btn::Left;
  std::chrono::steady_clock::time_point last_press_{};
  int64_t clicks_ = 0;
};

}  // namespace

bool macos_accessibility_trusted() { return AXIsProcessTrusted(); }

Result<PlatformBackend> build_macos_backend() {
  bool trusted = false;
  @autoreleasepool {
    NSDictionary* options = @{(__bridge NSString*)kAXTrustedCheckOptionPrompt : @YES};
    trusted = AXIsProcessTrustedWithOptions((__bridge CFDictionaryRef)options);
  }
  if (!trusted) {
    logger()->warn(
        "Accessibility permission not granted, events will be dropped by macOS. Grant it in System Settings → "
        "Privacy & Security → Accessibility, then restart. (Or run with --dry-run.)");
  }
  CGEventSourceRef facility = CGEventSourceCreate(kCGEventSourceStateHIDSystemState);
  if (!facility) return Error("the input simulation facility failed to initialise: could not create a CGEventSource");
  auto simulator = std::make_unique<MacSimulator>(facility);
  CGEventSourceRef pointer = CGEventSourceCreate(kCGEventSourceStateHIDSystemState);
  CGEventSourceRef keys = CGEventSourceCreate(kCGEventSourceStateHIDSystemState);
  if (!pointer || !keys) {
    if (pointer) CFRelease(pointer);
    if (keys) CFRelease(keys);
    return Error("could not create a CGEventSource");
  }
  PlatformBackend built;
  built.backend = std::make_unique<EventInjector>(std::move(simulator), std::make_unique<MacEvents>(pointer, keys));
  if (AXIsProcessTrusted()) {
    built.chosen = "CoreGraphics events (Accessibility granted)";
  } else {
    built.degraded =
        "Accessibility is not granted to this server, so macOS drops every event it posts. System Settings → "
        "Privacy & Security → Accessibility.";
    built.chosen = "CoreGraphics events, but Accessibility is not granted: nothing moves";
  }
  return built;
}

}  // namespace pointwell::input
