// The macOS clipboard: the general NSPasteboard. Content marked concealed or
// transient (the nspasteboard.org markers password managers use) is only
// reported as such. TIFF images, which the image decoder does not read, are
// turned into PNG here by AppKit.
#import <AppKit/AppKit.h>

#include "clipboard.h"

namespace pointwell::clipboard {
namespace {

std::vector<uint8_t> bytes_of(NSData* data) {
  auto* p = static_cast<const uint8_t*>(data.bytes);
  return std::vector<uint8_t>(p, p + data.length);
}

class MacPasteboard final : public Pasteboard {
 public:
  uint64_t change_count() override {
    @autoreleasepool {
      return static_cast<uint64_t>([[NSPasteboard generalPasteboard] changeCount]);
    }
  }

  Contents contents() override {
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
      if (png.length > 0) c.images.push_back(bytes_of(png));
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
    @autoreleasepool {
      NSPasteboard* pb = [NSPasteboard generalPasteboard];
      [pb clearContents];
      NSData* data = [NSData dataWithBytes:text.data() length:text.size()];
      NSString* s = [[NSString alloc] initWithData:data encoding:NSUTF8StringEncoding];
      if (!s) return false;
      BOOL ok = [pb setString:s forType:NSPasteboardTypeString];
#if !__has_feature(objc_arc)
      [s release];
#endif
      return ok;
    }
  }

  bool set_png(std::vector<uint8_t> png) override {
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
