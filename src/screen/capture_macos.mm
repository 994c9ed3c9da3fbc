// Screen capture on macOS: the ScreenCaptureKit calls behind `CaptureKit`.
// This file only converts types; the limits, the one-slot hand-over and the
// permission flow are in mac_capture.cpp.
#import <CoreGraphics/CoreGraphics.h>
#import <Foundation/Foundation.h>
#import <ScreenCaptureKit/ScreenCaptureKit.h>

#include <pthread.h>

#include <thread>

#include "screen/mac_capture.h"

namespace pointwell::screen {
namespace {

// An Objective-C object kept alive by a shared handle.
std::shared_ptr<void> hold(id object) {
  if (!object) return nullptr;
  return std::shared_ptr<void>((__bridge_retained void*)object, [](void* p) { CFRelease(p); });
}

std::string text_of(NSError* error) {
  const char* utf8 = error.localizedDescription.UTF8String;
  return utf8 ? utf8 : "unknown error";
}

// A copy of the image's bytes, as the system laid them out.
Result<RawFrame> copy_image(CGImageRef image) {
  CGDataProviderRef provider = CGImageGetDataProvider(image);
  if (!provider) return Error("captured image has no data");
  CFDataRef data = CGDataProviderCopyData(provider);
  if (!data) return Error("could not read the captured image");
  RawFrame frame;
  const UInt8* bytes = CFDataGetBytePtr(data);
  frame.pixels.assign(bytes, bytes + CFDataGetLength(data));
  CFRelease(data);
  frame.width = static_cast<uint32_t>(CGImageGetWidth(image));
  frame.height = static_cast<uint32_t>(CGImageGetHeight(image));
  frame.stride = CGImageGetBytesPerRow(image);
  return frame;
}

class ScreenCaptureKit final : public CaptureKit {
 public:
  void shareable_content(bool make_filter, std::function<void(Result<ShareableContent>)> done) override {
    [SCShareableContent getShareableContentWithCompletionHandler:^(SCShareableContent* content, NSError* error) {
      @autoreleasepool {
        if (error) return done(Error(text_of(error)));
        if (!content) return done(Error("no content and no error"));
        ShareableContent out;
        for (SCDisplay* display in content.displays)
          out.displays.push_back(
              DisplayInfo{static_cast<int64_t>(display.width), static_cast<int64_t>(display.height)});
        if (make_filter && content.displays.count > 0) {
          out.first_filter = hold([[SCContentFilter alloc] initWithDisplay:content.displays.firstObject
                                                          excludingWindows:@[]]);
        }
        done(std::move(out));
      }
    }];
  }

  std::shared_ptr<void> configuration(int64_t width, int64_t height) override {
    @autoreleasepool {
      SCStreamConfiguration* config = [[SCStreamConfiguration alloc] init];
      config.width = static_cast<size_t>(width);
      config.height = static_cast<size_t>(height);
      // The JPEG stream paints its own arrow, and a pointer drawn into the
      // image would change a tile with every move.
      config.showsCursor = NO;
      return hold(config);
    }
  }

  void screenshot(const std::shared_ptr<void>& filter, const std::shared_ptr<void>& configuration,
                  std::function<void(Result<RawFrame>)> done) override {
    @autoreleasepool {
      SCContentFilter* f = (__bridge SCContentFilter*)filter.get();
      SCStreamConfiguration* c = (__bridge SCStreamConfiguration*)configuration.get();
      [SCScreenshotManager captureImageWithFilter:f
                                    configuration:c
                                completionHandler:^(CGImageRef image, NSError* error) {
                                  @autoreleasepool {
                                    if (error) return done(Error(text_of(error)));
                                    if (!image) return done(Error("capture returned no image"));
                                    done(copy_image(image));
                                  }
                                }];
    }
  }
};

}  // namespace

MacServices macos_capture_services() {
  MacServices s;
  static auto kit = std::make_shared<ScreenCaptureKit>();
  s.kit = kit;
  PermissionFlow flow = permission_flow();
  s.watch_permission = std::move(flow.watch);
  s.start_thread = [](const std::string& name, std::function<void()> body) {
    try {
      std::thread([name, body = std::move(body)] {
        pthread_setname_np(name.c_str());
        body();
      }).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  };
  s.ask_permission = std::move(flow.ask);
  return s;
}

}  // namespace pointwell::screen
