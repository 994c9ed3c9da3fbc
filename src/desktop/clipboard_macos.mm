// The macOS clipboard: the general NSPasteboard. Content marked concealed or
// transient (the nspasteboard.org markers password managers use) is only
// reported as such. TIFF images, which the image decoder does not read, are
// turned into PNG here by AppKit.
#import <AppKit/AppKit.h>

#include <mutex>

#include "desktop/clipboard.h"

namespace pointwell::clipboard {
namespace {

std::vector<uint8_t> bytes_of(NSData* data) {
  auto* p = static_cast<const uint8_t*>(data.bytes);
  return std::vector<uint8_t>(p, p + data.length);
}

// NSPasteboard is not safe to use from two threads at once, and the
// watcher and the pool for blocking work both reach it: every call holds
// this lock.
std::mutex pasteboard_mutex;

class MacPasteboard final : public Pasteboard {
 public:
  uint64_t change_count() override {
    std::lock_guard lock(pasteboard_mutex);
    @autoreleasepool {
      return static_cast<uint64_t>([[NSPasteboard generalPasteboard] changeCount]);
    }
  }

  Contents contents() override {
    std::lock_guard lock(pasteboard_mutex);
    @autoreleasepool {
      NSPasteboard* pb = [NSPasteboard generalPasteboard];
      Contents c;
      for (NSString* type in [pb types]) {
        if ([type isEqualToString:@"org.nspasteboard.ConcealedType"] ||
            [type isEqualToString:@"org.nspasteboard.TransientType"]) {
          c.concealed = true;
          return c;
        }
      }
      NSString* text = [pb stringForType:NSPasteboardTypeString];
      if (text) {
        NSData* utf8 = [text dataUsingEncoding:NSUTF8StringEncoding];
        if (utf8) {
          auto b = bytes_of(utf8);
          c.text = std::string(b.begin(), b.end());
        }
      }
      NSData* png = [pb dataForType:NSPasteboardTypePNG];
      if (png.length > 0) {
        c.images.push_back(bytes_of(png));
        return c;
      }
      // Only when there is no PNG: most copies carry both, and converting
      // a large TIFF costs more than the rest of the read.
      NSData* tiff = [pb dataForType:NSPasteboardTypeTIFF];
      if (tiff.length > 0) {
        NSBitmapImageRep* rep = [NSBitmapImageRep imageRepWithData:tiff];
        NSData* converted = rep ? [rep representationUsingType:NSBitmapImageFileTypePNG properties:@{}] : nil;
        if (converted.length > 0) c.images.push_back(bytes_of(converted));
      }
      return c;
    }
  }

  bool set_text(const std::string& text) override {
    std::lock_guard lock(pasteboard_mutex);
    @autoreleasepool {
      NSPasteboard* pb = [NSPasteboard generalPasteboard];
      [pb clearContents];
      NSData* data = [NSData dataWithBytes:text.data() length:text.size()];
      NSString* s = [[NSString alloc] initWithData:data encoding:NSUTF8StringEncoding];
      if (!s) return false;
      return [pb setString:s forType:NSPasteboardTypeString];
    }
  }

  bool set_png(std::vector<uint8_t> png) override {
    std::lock_guard lock(pasteboard_mutex);
    @autoreleasepool {
      NSPasteboard* pb = [NSPasteboard generalPasteboard];
      [pb clearContents];
      NSData* data = [NSData dataWithBytes:png.data() length:png.size()];
      return [pb setData:data forType:NSPasteboardTypePNG];
    }
  }
};

}  // namespace

std::shared_ptr<Pasteboard> make_macos_pasteboard() { return std::make_shared<MacPasteboard>(); }

}  // namespace pointwell::clipboard
