// What the server trusts and shows for pairing: its configuration (name,
// port, the trusted phones) and the current PIN, each behind its own lock,
// and the broadcast of the phones just unpaired.
//
// The server's shared state is a `Trust`; the banner and the pairing page
// read and change it through this name alone, so they need nothing else of
// the server.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "base/broadcast.h"
#include "pairing/config.h"
#include "pairing/pairing.h"

namespace pointwell {

struct Trust {
  explicit Trust(Config c) : config(std::move(c)) {}

  // Name, port and trusted phones. Every read and change takes the lock.
  std::mutex config_mutex;
  Config config;
  // The current PIN and its attempts. Never held together with the
  // configuration lock.
  std::mutex pairing_mutex;
  PairingState pairing;
  // The device id of each phone just unpaired.
  Broadcast<std::string> revoked_tx{8};
  // The address phones are told to dial, asked each time it is shown (the
  // best LAN address in the server); "127.0.0.1" unless set.
  std::function<std::string()> lan_ip = [] { return std::string("127.0.0.1"); };
};

}  // namespace pointwell
