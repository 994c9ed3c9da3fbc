// The local pairing page: a small web page on 127.0.0.1 at the WebSocket port
// plus one that shows the PIN, its QR code and the paired phones.
#pragma once

#include <cstdint>
#include <string>

#include "error.h"

namespace pointwell::pairing_page {

// The page's address for a given WebSocket port: "http://127.0.0.1:{port+1}/".
std::string page_url(uint16_t ws_port);

// Opens the page in the default browser (/usr/bin/open on macOS, xdg-open
// elsewhere) and waits for the opener. Errors: "opening the browser: ..." when
// it cannot be started, "opening the browser failed with exit status: N".
Status open_in_browser(uint16_t ws_port);

}  // namespace pointwell::pairing_page
