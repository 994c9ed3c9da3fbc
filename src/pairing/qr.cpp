#include "pairing/qr.h"

#include <qrencode.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

namespace pointwell::qr {
namespace {

constexpr int kQuiet = 4;

// A finished symbol: `size` × `size` modules, true for dark.
struct Code {
  int size = 0;
  std::vector<bool> modules;
  bool at(int x, int y) const { return modules[static_cast<size_t>(y) * size + x]; }
};

// The encoder picks the smallest version for level M; the data goes in one
// segment whose mode is the narrowest that holds every character (numeric,
// then alphanumeric, then bytes), and the mask is chosen here by the
// standard's penalty rules, so a text always gives the same symbol.
bool all_numeric(std::string_view t) {
  return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool all_alphanumeric(std::string_view t) {
  static constexpr std::string_view set = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";
  return std::all_of(t.begin(), t.end(), [](char c) { return set.find(c) != std::string_view::npos; });
}

bool mask_bit(int mask, int x, int y) {
  switch (mask) {
    case 0: return (x + y) % 2 == 0;
    case 1: return y % 2 == 0;
    case 2: return x % 3 == 0;
    case 3: return (x + y) % 3 == 0;
    case 4: return (x / 3 + y / 2) % 2 == 0;
    case 5: return x * y % 2 + x * y % 3 == 0;
    case 6: return (x * y % 2 + x * y % 3) % 2 == 0;
    default: return ((x + y) % 2 + x * y % 3) % 2 == 0;
  }
}

// The 15 format bits for level M and `mask`, BCH-protected and masked.
int format_bits(int mask) {
  const int data = mask;  // level M is 00
  int rem = data;
  for (int i = 0; i < 10; ++i) rem = (rem << 1) ^ ((rem >> 9) * 0x537);
  return (data << 10 | rem) ^ 0x5412;
}

// The places of the format bits: bit i of both copies.
template <class F>
void each_format_module(int size, F&& f) {
  for (int i = 0; i <= 5; ++i) f(8, i, i);
  f(8, 7, 6);
  f(8, 8, 7);
  f(7, 8, 8);
  for (int i = 9; i < 15; ++i) f(14 - i, 8, i);
  for (int i = 0; i < 8; ++i) f(size - 1 - i, 8, i);
  for (int i = 8; i < 15; ++i) f(8, size - 15 + i, i);
}

void add_history(int size, int run, std::array<int, 7>& history) {
  if (history[0] == 0) run += size;  // the light border before the first run
  std::copy_backward(history.begin(), history.end() - 1, history.end());
  history[0] = run;
}

int count_finder_like(const std::array<int, 7>& h) {
  const int n = h[1];
  const bool core = n > 0 && h[2] == n && h[3] == n * 3 && h[4] == n && h[5] == n;
  return (core && h[0] >= n * 4 && h[6] >= n ? 1 : 0) + (core && h[6] >= n * 4 && h[0] >= n ? 1 : 0);
}

// The penalty of a finished symbol: runs of five or more, 2×2 blocks,
// finder-like patterns (with the light border counted) and the dark balance.
long penalty(const Code& c) {
  const int n = c.size;
  long result = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (int a = 0; a < n; ++a) {
      bool color = false;
      int run = 0;
      std::array<int, 7> history{};
      for (int b = 0; b < n; ++b) {
        const bool m = pass == 0 ? c.at(b, a) : c.at(a, b);
        if (m == color) {
          ++run;
          if (run == 5) result += 3;
          else if (run > 5) ++result;
        } else {
          add_history(n, run, history);
          if (!color) result += count_finder_like(history) * 40;
          color = m;
          run = 1;
        }
      }
      if (color) {
        add_history(n, run, history);
        run = 0;
      }
      add_history(n, run + n, history);
      result += count_finder_like(history) * 40;
    }
  }
  for (int y = 0; y + 1 < n; ++y)
    for (int x = 0; x + 1 < n; ++x) {
      const bool m = c.at(x, y);
      if (m == c.at(x + 1, y) && m == c.at(x, y + 1) && m == c.at(x + 1, y + 1)) result += 3;
    }
  const long dark = std::count(c.modules.begin(), c.modules.end(), true);
  const long total = static_cast<long>(n) * n;
  const long k = (std::labs(dark * 20 - total * 10) + total - 1) / total - 1;
  return result + k * 10;
}

struct QrFree {
  void operator()(QRcode* c) const { QRcode_free(c); }
  void operator()(QRinput* i) const { QRinput_free(i); }
};

Result<Code> encode(std::string_view text) {
  std::unique_ptr<QRinput, QrFree> input(QRinput_new2(0, QR_ECLEVEL_M));
  if (!input) return Error("could not build the QR code: out of memory");
  if (!text.empty()) {
    const QRencodeMode mode = all_numeric(text) ? QR_MODE_NUM : all_alphanumeric(text) ? QR_MODE_AN : QR_MODE_8;
    if (QRinput_append(input.get(), mode, static_cast<int>(text.size()),
                       reinterpret_cast<const unsigned char*>(text.data())) != 0)
      return Error("could not build the QR code: the text was refused");
  }
  std::unique_ptr<QRcode, QrFree> symbol(QRcode_encodeInput(input.get()));
  if (!symbol) {
    if (errno == ERANGE) return Error("the text does not fit in a QR code");
    return Error("could not build the QR code: the encoder failed");
  }
  const int n = symbol->width;
  auto raw = [&](int x, int y) { return symbol->data[static_cast<size_t>(y) * n + x]; };
  // Undo the encoder's mask (read from its format bits) on the data and
  // error-correction modules, then try each mask on them.
  int bits = 0;
  for (int i = 0; i <= 5; ++i) bits |= (raw(8, i) & 1) << i;
  bits |= (raw(8, 7) & 1) << 6;
  bits |= (raw(8, 8) & 1) << 7;
  bits |= (raw(7, 8) & 1) << 8;
  for (int i = 9; i < 15; ++i) bits |= (raw(14 - i, 8) & 1) << i;
  const int used = ((bits ^ 0x5412) >> 10) & 7;
  Code base{n, std::vector<bool>(static_cast<size_t>(n) * n)};
  std::vector<bool> is_data(static_cast<size_t>(n) * n);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      const unsigned char m = raw(x, y);
      const size_t i = static_cast<size_t>(y) * n + x;
      is_data[i] = (m & 0x80) == 0;
      base.modules[i] = (m & 1) != 0;
      if (is_data[i] && mask_bit(used, x, y)) base.modules[i] = !base.modules[i];
    }
  Code best;
  long best_penalty = 0;
  for (int mask = 0; mask < 8; ++mask) {
    Code c = base;
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        const size_t i = static_cast<size_t>(y) * n + x;
        if (is_data[i] && mask_bit(mask, x, y)) c.modules[i] = !c.modules[i];
      }
    const int f = format_bits(mask);
    each_format_module(n, [&](int x, int y, int bit) { c.modules[static_cast<size_t>(y) * n + x] = (f >> bit) & 1; });
    c.modules[static_cast<size_t>(n - 8) * n + 8] = true;  // the dark module
    const long p = penalty(c);
    if (mask == 0 || p < best_penalty) {
      best = std::move(c);
      best_penalty = p;
    }
  }
  return best;
}

// Dark module at (x, y), with the quiet zone around the code light.
bool dark(const Code& code, int x, int y) {
  return x >= 0 && y >= 0 && x < code.size && y < code.size && code.at(x, y);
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
  const int total = code->size + 2 * kQuiet;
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
  const int n = code->size;
  const int total = n + 2 * kQuiet;
  const int module = std::max(1, (260 + total - 1) / total);
  const int px = total * module;
  std::string path;
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      if (code->at(x, y))
        path += "M" + std::to_string((x + kQuiet) * module) + "," + std::to_string((y + kQuiet) * module) + "h" +
                std::to_string(module) + "v" + std::to_string(module) + "h-" + std::to_string(module) + "z";
  std::string size = std::to_string(px);
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" viewBox=\"0 0 " + size + " " + size +
         "\" width=\"" + size + "\" height=\"" + size + "\" shape-rendering=\"crispEdges\">" +
         "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>" + "<path d=\"" + path +
         "\" fill=\"#171514\" stroke=\"none\"/></svg>";
}

}  // namespace pointwell::qr
