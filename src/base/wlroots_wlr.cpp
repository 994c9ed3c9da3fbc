#include "base/wayland_client.h"
#include "base/wlroots.h"

namespace pointwell::wlroots {

std::optional<Offer> probe(std::string& why, int timeout_ms) {
  auto connection = wl::Connection::open(std::chrono::milliseconds(timeout_ms));
  if (!connection) {
    why = connection.error().render();
    return std::nullopt;
  }
  const auto& c = **connection;
  Offer offer;
  offer.virtual_pointer = c.offered("zwlr_virtual_pointer_manager_v1");
  offer.virtual_keyboard = c.offered("zwp_virtual_keyboard_manager_v1");
  offer.screencopy = c.offered("zwlr_screencopy_manager_v1");
  offer.data_control = c.offered("zwlr_data_control_manager_v1");
  offer.foreign_toplevel = c.offered("zwlr_foreign_toplevel_manager_v1");
  why = offer.text();
  return offer;
}

}  // namespace pointwell::wlroots
