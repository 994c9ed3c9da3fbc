// Cryptographically secure randomness for tokens, PINs and identifiers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace pointwell {

// Fills `out` from the operating system's secure generator. Aborts the
// process if the generator fails: nothing secret may be made from a weak one.
void random_bytes(std::span<uint8_t> out);

// A uniform integer in [0, bound), bound > 0, without modulo bias.
uint32_t random_below(uint32_t bound);

// A random version-4 UUID in its 36-character lower-case hyphenated form.
std::string uuid_v4();

// Lower-case hexadecimal, two characters per byte, high nibble first.
std::string to_hex(std::span<const uint8_t> bytes);

}  // namespace pointwell
