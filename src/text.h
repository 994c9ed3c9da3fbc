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

// `bytes` as valid UTF-8: each ill-formed part becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// ASCII lower case; other bytes unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace pointwell
