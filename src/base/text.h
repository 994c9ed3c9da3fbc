// Small text helpers shared by modules that take text from outside.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pointwell {

// The length of the well-formed UTF-8 sequence at `p` (p < end), or 0 when
// there is none; then `bad` is the length of the ill-formed part to replace
// (the longest prefix of a sequence that could still have been valid, at
// least 1).
size_t utf8_sequence(const unsigned char* p, const unsigned char* end, size_t& bad);

// The characters of UTF-8 text: the bytes that do not continue a sequence.
inline size_t count_chars(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return n;
}

// The characters of UTF-8 text; each ill-formed sequence becomes U+FFFD.
std::u32string decode_utf8(std::string_view text);

// `bytes` as valid UTF-8: each ill-formed part becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// ASCII lower case; other bytes unchanged.
std::string ascii_lower(std::string_view text);

// Outside text made safe for one log line: backslashes doubled, line feed,
// carriage return and tab as `\n`, `\r`, `\t`, and every other control
// character (C0, DEL and the C1 controls U+0080 to U+009F) as `\u{1b}`, so a
// phone's text can neither start a line of its own nor drive the terminal.
// Other characters, and bytes that are not UTF-8, are kept.
std::string escape_for_log(std::string_view text);

}  // namespace pointwell
