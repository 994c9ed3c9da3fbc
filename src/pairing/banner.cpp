/*
 * Copies the server's name, port, PIN and pause text out of the shared state, then lays them out
 * as one block of text for the terminal. Neither lock on that state is held while the banner waits
 * for the input path, builds the QR code or prints.
 */
#include "pairing/banner.h"

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <thread>

#include "pairing/pairing_page.h"
#include "pairing/qr.h"

namespace pointwell {

PairingShown pairing_shown(Trust& trust) {
  // The inner block releases the configuration lock before the pairing lock is taken, so this
  // function never holds both and sets no lock order.
  PairingShown shown;
  {
    std::lock_guard lock(trust.config_mutex);
    shown.name = trust.config.name;
    shown.port = trust.config.port;
  }
  std::lock_guard lock(trust.pairing_mutex);
  shown.pin = trust.pairing.pin();
  if (auto left = trust.pairing.paused_for(); left.count() > 0) shown.paused = pin_pause_text(left);
  return shown;
}

std::string pin_pause_text(std::chrono::seconds left) {
  // Adding 59 rounds up: 61 s gives 120 / 60 = 2 minutes. The lower bound of 1 keeps a zero from
  // reading as "0 minutes".
  const long long minutes = std::max<long long>(1, (left.count() + 59) / 60);
  return "PIN pairing is paused for " + std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes") +
         " after wrong guesses; approve the phone on this computer instead";
}

void print_pairing_banner(Trust& trust, const BannerInput& input) {
  auto [name, port, pin, paused] = pairing_shown(trust);
  std::string chosen;
  // Polls at 0, 40, ... 1480 ms, then goes on with an empty path, which prints the "still asking"
  // line below.
  for (int waited = 0; input.chosen_path && waited <= 1500; waited += 40) {
    chosen = input.chosen_path();
    if (!chosen.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  const std::string ip = trust.lan_ip();
  std::string text = "\n  Pointwell \u00b7 server v" POINTWELL_VERSION "\n";
  text += "  " + name + ", ws://" + ip + ":" + std::to_string(port);
  if (input.dry_run) text += "  [dry-run: input is counted, not injected]";
  text += "\n\n";
  if (!chosen.empty()) text += "  Input goes through:  " + chosen + "\n";
  else text += "  Input:  still asking this desktop for permission, look for a dialog\n";
  if (auto degraded = input.degraded ? input.degraded() : std::string(); !degraded.empty())
    text += "  \u26a0 " + degraded + "\n";
  text += "\n  Pairing PIN:  " + pin + "\n";
  if (!paused.empty()) text += "  \u26a0 " + paused + "\n";
  text += "  Pairing page: " + pairing_page::page_url(port) + "\n\n";
  if (auto code = qr::terminal_qr(qr::pairing_url(ip, port, name, pin)); code.ok()) {
    std::string_view lines = *code;
    while (true) {
      auto nl = lines.find('\n');
      text += "  ";
      text += lines.substr(0, nl);
      text += "\n";
      // Must leave before `remove_prefix`: `npos + 1` wraps to 0, and the loop would repeat the
      // last line forever.
      if (nl == std::string_view::npos) break;
      lines.remove_prefix(nl + 1);
    }
  }
  text += "\n";
  // Shared by concurrent calls, so that two banners do not mix on standard output.
  static std::mutex print_mutex;
  std::lock_guard lock(print_mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace pointwell
