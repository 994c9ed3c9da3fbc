// The macOS desktop: NSWorkspace activation notifications on the main run
// loop, the frontmost and running applications, and for the polling loop
// the owner of the frontmost on-screen window from the window server.
#import <AppKit/AppKit.h>
#import <CoreGraphics/CoreGraphics.h>

#include "base/logging.h"
#include "desktop/focus.h"

namespace pointwell::focus {
namespace {

const logging::Logger& logger() {
  static const auto log = logging::get("pointwell_server::focus");
  return log;
}

std::optional<std::string> text_of(NSString* s) {
  if (!s) return std::nullopt;
  const char* utf8 = [s UTF8String];
  if (!utf8) return std::nullopt;
  return std::string(utf8);
}

std::optional<AppInfo> info_of(NSRunningApplication* app) {
  if (!app) return std::nullopt;
  return app_info(text_of(app.localizedName), text_of(app.bundleIdentifier));
}

class MacDesktop final : public Desktop {
 public:
  std::optional<std::string> observe_forever(const Broadcast<AppInfo>& tx) override {
    if (![NSThread isMainThread]) return "not on the main thread";
    Broadcast<AppInfo> sender = tx;
    NSNotificationCenter* center = [[NSWorkspace sharedWorkspace] notificationCenter];
    id observer = [center addObserverForName:@"NSWorkspaceDidActivateApplicationNotification"
                                      object:nil
                                       queue:nil
                                  usingBlock:^(NSNotification* note) {
                                    @autoreleasepool {
                                      NSDictionary* info = note.userInfo;
                                      id app = info ? [info objectForKey:@"NSWorkspaceApplicationKey"] : nil;
                                      if (auto a = info_of(app)) sender.send(*a);
                                    }
                                  }];
    logger()->info("focus observer installed (NSWorkspace activation events)");
    // A run loop with no timer or port returns from -run at once, and a
    // notification observer is neither. A repeating timer keeps it running;
    // the loop also serves the main queue, and each turn drains its own
    // autorelease pool.
    NSTimer* keep_alive = [NSTimer timerWithTimeInterval:3600 repeats:YES block:^(NSTimer*){}];
    NSRunLoop* loop = [NSRunLoop currentRunLoop];
    [loop addTimer:keep_alive forMode:NSDefaultRunLoopMode];
    for (;;) {
      @autoreleasepool {
        if (![loop runMode:NSDefaultRunLoopMode beforeDate:[NSDate distantFuture]]) break;
      }
    }
    [keep_alive invalidate];
    [center removeObserver:observer];
    return std::nullopt;
  }

  std::optional<AppInfo> frontmost() override {
    @autoreleasepool {
      return info_of([[NSWorkspace sharedWorkspace] frontmostApplication]);
    }
  }

  std::vector<RunningApp> running() override {
    @autoreleasepool {
      std::vector<RunningApp> apps;
      for (NSRunningApplication* app in [[NSWorkspace sharedWorkspace] runningApplications]) {
        apps.push_back(RunningApp{text_of(app.localizedName), text_of(app.bundleIdentifier),
                                  app.activationPolicy == NSApplicationActivationPolicyRegular});
      }
      return apps;
    }
  }

  std::optional<std::string> frontmost_window_owner() override {
    @autoreleasepool {
      CFArrayRef list = CGWindowListCopyWindowInfo(
          kCGWindowListOptionOnScreenOnly | kCGWindowListExcludeDesktopElements, kCGNullWindowID);
      if (!list) return std::nullopt;
      std::optional<std::string> owner;
      NSArray* windows = (__bridge NSArray*)list;
      for (NSDictionary* w in windows) {
        NSNumber* layer = w[(__bridge NSString*)kCGWindowLayer];
        if (layer && layer.intValue != 0) continue;  // menus, the dock, overlays
        owner = text_of(w[(__bridge NSString*)kCGWindowOwnerName]);
        if (owner && !owner->empty()) break;
      }
      CFRelease(list);
      return owner;
    }
  }

  void pause(std::chrono::milliseconds d) override {
    if (![NSThread isMainThread]) return Desktop::pause(d);
    // NSWorkspace updates its lists from the main run loop, and the main
    // queue is served by it: run it for the pause instead of sleeping.
    NSDate* until = [NSDate dateWithTimeIntervalSinceNow:static_cast<double>(d.count()) / 1000.0];
    while ([until timeIntervalSinceNow] > 0) {
      @autoreleasepool {
        if (![[NSRunLoop currentRunLoop] runMode:NSDefaultRunLoopMode beforeDate:until]) {
          // Nothing to run: sleep what is left.
          Desktop::pause(std::chrono::milliseconds(static_cast<int64_t>([until timeIntervalSinceNow] * 1000) + 1));
          break;
        }
      }
    }
  }
};

}  // namespace

std::shared_ptr<Desktop> make_macos_desktop() { return std::make_shared<MacDesktop>(); }

}  // namespace pointwell::focus
