#include "qr.h"

#include <qrcodegen.hpp>

namespace pointwell::qr {
namespace {

using qrcodegen::QrCode;
using qrcodegen::QrSegment;

constexpr int kQuiet = 4;

Result<QrCode> encode(std::string_view text) {
  try {
    std::string copy(text);
    return QrCode::encodeSegments(QrSegment::makeSegments(copy.c_str()), QrCode::Ecc::MEDIUM, QrCode::MIN_VERSION,
                                  QrCode::MAX_VERSION, -1, /*boostEcl=*/false);
  } catch (const qrcodegen::data_too_long& e) {
    return Error(std::string("the text does not fit in a QR code: ") + e.what());
  } catch (const std::exception& e) {
    return Error(std::string("could not build the QR code: ") + e.what());
  }
}

// Dark module at (x, y), with the quiet zone around the code light.
bool dark(const QrCode& code, int x, int y) {
  int n = code.getSize();
  return x >= 0 && y >= 0 && x < n && y < n && code.getModule(x, y);
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string pairing_url(std::string_view host, uint16_t port, std::string_view name, std::string_view pin) {
  std::string url = "tapdesk://pair?v=1&host=";
  url += host;
  url += "&port=" + std::to_string(port) + "&name=" + percent_encode(name) + "&pin=";
  url += pin;
  return url;
}

Result<std::string> terminal_qr(std::string_view text) {
  auto code = encode(text);
  PW_TRY(code);
  const int total = code->getSize() + 2 * kQuiet;
  std::string out;
  for (int row = 0; row < total; row += 2) {
    if (row) out += '\n';
    for (int col = 0; col < total; ++col) {
      const int x = col - kQuiet, y = row - kQuiet;
      const bool top_light = !dark(*code, x, y);
      // Past the last module row the bottom half is blank.
      const bool bottom_light = row + 1 < total && !dark(*code, x, y + 1);
      if (top_light && bottom_light) out += "\u2588";
      else if (top_light) out += "\u2580";
      else if (bottom_light) out += "\u2584";
      else out += ' ';
    }
  }
  return out;
}

Result<std::string> svg(std::string_view text) {
  auto code = encode(text);
  PW_TRY(code);
  const int n = code->getSize();
  const int total = n + 2 * kQuiet;
  const int module = std::max(1, (260 + total - 1) / total);
  const int px = total * module;
  std::string path;
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      if (code->getModule(x, y))
        path += "M" + std::to_string((x + kQuiet) * module) + "," + std::to_string((y + kQuiet) * module) + "h" +
                std::to_string(module) + "v" + std::to_string(module) + "h-" + std::to_string(module) + "z";
  std::string size = std::to_string(px);
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" viewBox=\"0 0 " + size + " " + size +
         "\" width=\"" + size + "\" height=\"" + size + "\" shape-rendering=\"crispEdges\">" +
         "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>" + "<path d=\"" + path +
         "\" fill=\"#171514\" stroke=\"none\"/></svg>";
}

}  // namespace pointwell::qr
