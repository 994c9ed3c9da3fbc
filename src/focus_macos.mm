// The macOS desktop: NSWorkspace activation notifications on the main run
// loop, the frontmost and running applications, and for the polling loop
// the owner of the frontmost on-screen window from the window server.
#import <AppKit/AppKit.h>
#import <CoreGraphics/CoreGraphics.h>

#include "focus.h"
#include "logging.h"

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
    [[NSRunLoop currentRunLoop] run];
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
      CFArrayRef list = CGWindowListCopyWindowInfo(kCGWindowListOptionOnScreenOnly | kCGWindowListExcludeDesktopElements,
                                                   kCGNullWindowID);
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
};

}  // namespace

std::shared_ptr<Desktop> make_macos_desktop() { return std::make_shared<MacDesktop>(); }

}  // namespace pointwell::focus
