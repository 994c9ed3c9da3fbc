#include "pairing/banner.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "input/injector.h"
#include "discovery/netiface.h"
#include "pairing/pairing_page.h"
#include "pairing/qr.h"

namespace pointwell {

std::string lan_ip() {
  auto addresses = netiface::lan_addresses();
  return addresses.empty() ? "127.0.0.1" : addresses.front().to_string();
}

PairingShown pairing_shown(Shared& shared) {
  PairingShown shown;
  {
    std::lock_guard lock(shared.config_mutex);
    shown.name = shared.config.name;
    shown.port = shared.config.port;
  }
  std::lock_guard lock(shared.pairing_mutex);
  shown.pin = shared.pairing.pin();
  return shown;
}

void print_pairing_banner(Shared& shared) {
  auto [name, port, pin] = pairing_shown(shared);
  std::string chosen;
  for (int waited = 0; waited <= 1500; waited += 40) {
    chosen = input::chosen_path();
    if (!chosen.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  const std::string ip = lan_ip();
  std::string text = "\n  Pointwell \u00b7 server v" POINTWELL_VERSION "\n";
  text += "  " + name + ", ws://" + ip + ":" + std::to_string(port);
  if (shared.dry_run) text += "  [dry-run: input is counted, not injected]";
  text += "\n\n";
  if (!chosen.empty()) text += "  Input goes through:  " + chosen + "\n";
  else text += "  Input:  still asking this desktop for permission, look for a dialog\n";
  if (auto degraded = input::degraded(); !degraded.empty()) text += "  \u26a0 " + degraded + "\n";
  text += "\n  Pairing PIN:  " + pin + "\n";
  text += "  Pairing page: " + pairing_page::page_url(port) + "\n\n";
  if (auto code = qr::terminal_qr(qr::pairing_url(ip, port, name, pin)); code.ok()) {
    std::string_view lines = *code;
    while (true) {
      auto nl = lines.find('\n');
      text += "  ";
      text += lines.substr(0, nl);
      text += "\n";
      if (nl == std::string_view::npos) break;
      lines.remove_prefix(nl + 1);
    }
  }
  text += "\n";
  static std::mutex print_mutex;
  std::lock_guard lock(print_mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace pointwell
