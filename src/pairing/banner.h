// The pairing banner printed on standard output at start-up and again
// whenever the PIN changes (a phone paired, or the attempts ran out).
#pragma once

#include "phone/server.h"

namespace pointwell {

// The address phones are told to dial: the best LAN address, or
// "127.0.0.1" when there is none.
std::string lan_ip();

// What the banner and the pairing page show about this server, read under
// the configuration lock and then the pairing lock, one at a time.
struct PairingShown {
  std::string name;
  uint16_t port = 0;
  std::string pin;
};
PairingShown pairing_shown(Shared& shared);

// Prints the banner: the server's name and address, the input path, the PIN
// and the pairing page's address. Waits up to 1.5 s for the injector to say
// which input path it took. Reads the configuration and the PIN under their
// locks and releases them before printing.
void print_pairing_banner(Shared& shared);

}  // namespace pointwell
