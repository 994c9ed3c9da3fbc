// The pairing banner printed on standard output at start-up and again
// whenever the PIN changes (a phone paired, or the attempts ran out).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "pairing/trust.h"

namespace pointwell {

// What the banner and the pairing page show about this server, read under
// the configuration lock and then the pairing lock, one at a time.
struct PairingShown {
  std::string name;
  uint16_t port = 0;
  std::string pin;
  // While PIN pairing is paused after wrong guesses, what the user is told
  // instead; empty otherwise.
  std::string paused;
};
PairingShown pairing_shown(Trust& trust);

// "PIN pairing is paused for N minutes after wrong guesses; approve the
// phone on this computer instead", N rounded up.
std::string pin_pause_text(std::chrono::seconds left);

// What the banner says of input; in the server, the injector's texts
// (input/injector.h).
struct BannerInput {
  bool dry_run = false;
  // What input goes through; empty while the backend is still being chosen.
  std::function<std::string()> chosen_path;
  // Why input will not work or reaches less than expected; empty when it
  // works.
  std::function<std::string()> degraded;
};

// Prints the banner: the server's name and address, the input path, the PIN
// and the pairing page's address. Waits up to 1.5 s for the input path to be
// chosen. Reads the configuration and the PIN under their locks and releases
// them before printing.
void print_pairing_banner(Trust& trust, const BannerInput& input);

}  // namespace pointwell
