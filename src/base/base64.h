// Standard base64 (RFC 4648 section 4), as the clipboard messages carry
// pictures: the session decodes what a phone sends and encodes what it sends
// back.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pointwell {

// A lenient standard base64 decoder: white space and "=" are skipped
// anywhere; any other character outside the alphabet fails with
// "invalid base64"; leftover bits at the end are dropped.
Result<std::vector<uint8_t>> decode_base64(std::string_view text);

// Standard base64 with padding.
std::string encode_base64(std::span<const uint8_t> bytes);

}  // namespace pointwell
