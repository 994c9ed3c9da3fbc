/*
 * Turns bytes from OpenSSL's RAND_bytes into bounded integers, hex text and UUIDs. The integer and
 * UUID helpers draw through random_bytes, so a failing generator ends the process before either
 * can return a value.
 */
#include "base/random.h"

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace pointwell {

void random_bytes(std::span<uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    std::fputs("the secure random generator failed\n", stderr);
    std::abort();
  }
}

uint32_t random_below(uint32_t bound) {
  // Reject the top slice that would make some results likelier than others.
  const uint32_t limit = std::numeric_limits<uint32_t>::max() - std::numeric_limits<uint32_t>::max() % bound;
  while (true) {
    std::array<uint8_t, 4> b{};
    random_bytes(b);
    uint32_t v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    // With bound 10 the limit is 4294967290: the six values from there up are redrawn, which
    // leaves ten equally likely results.
    if (v < limit) return v % bound;
  }
}

std::string to_hex(std::span<const uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string uuid_v4() {
  std::array<uint8_t, 16> b{};
  random_bytes(b);
  // Sets the version nibble to 4 and the variant bits to 10: 0xff becomes 0x4f here and 0xbf
  // below.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  std::string hex = to_hex(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace pointwell
