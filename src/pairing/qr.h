// The pairing link and its QR code, drawn for the terminal (half blocks) and
// for the pairing page (SVG).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pointwell::qr {

// Percent-encodes every byte that is not an ASCII letter, digit or one of
// "-._~" as "%XX" with upper-case hex.
std::string percent_encode(std::string_view text);

// "tapdesk://pair?v=1&host={host}&port={port}&name={name}&pin={pin}", the
// name percent-encoded.
std::string pairing_url(std::string_view host, uint16_t port, std::string_view name, std::string_view pin);

// The QR code of `text` (level M, smallest version, modes chosen by the
// encoder) drawn with half blocks: a quiet zone of 4 modules, one column per
// module, one line per two module rows; light modules are ink. Lines are
// joined with "\n" (none at the end). Fails when the text is too long for any
// version.
Result<std::string> terminal_qr(std::string_view text);

// The same code as an SVG image: quiet zone 4, square modules of
// ceil(260 / (modules + 8)) pixels, #171514 on #ffffff. Fails like
// `terminal_qr`.
Result<std::string> svg(std::string_view text);

}  // namespace pointwell::qr
