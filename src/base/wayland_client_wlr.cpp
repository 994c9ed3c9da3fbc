#include "base/wayland_client.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <xdg-output-unstable-v1-client-protocol.h>

namespace pointwell::wl {
namespace {

using Clock = std::chrono::steady_clock;

void output_geometry(void* data, wl_output*, int32_t x, int32_t y, int32_t, int32_t, int32_t, const char*,
                     const char*, int32_t) {
  auto* o = static_cast<Output*>(data);
  // The layout position until xdg-output says otherwise.
  if (!o->xdg) {
    o->x = x;
    o->y = y;
  }
}

void output_mode(void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t) {
  auto* o = static_cast<Output*>(data);
  if (flags & WL_OUTPUT_MODE_CURRENT) {
    o->pixel_width = width;
    o->pixel_height = height;
  }
}

void output_scale(void* data, wl_output*, int32_t factor) { static_cast<Output*>(data)->scale = std::max(1, factor); }

void xdg_position(void* data, zxdg_output_v1*, int32_t x, int32_t y) {
  auto* o = static_cast<Output*>(data);
  o->x = x;
  o->y = y;
}

void xdg_size(void* data, zxdg_output_v1*, int32_t width, int32_t height) {
  auto* o = static_cast<Output*>(data);
  o->width = width;
  o->height = height;
}

void xdg_done(void*, zxdg_output_v1*) {}

void xdg_name(void* data, zxdg_output_v1*, const char* name) { static_cast<Output*>(data)->name = name ? name : ""; }

void xdg_description(void*, zxdg_output_v1*, const char*) {}

const zxdg_output_v1_listener kXdgListener = {xdg_position, xdg_size, xdg_done, xdg_name, xdg_description};

void output_done(void* data, wl_output*) {
  auto* o = static_cast<Output*>(data);
  o->done = true;
  if (!o->xdg && o->pixel_width > 0) {
    o->width = o->pixel_width / o->scale;
    o->height = o->pixel_height / o->scale;
  }
  if (o->owner) o->owner->output_changed();
}

const wl_output_listener kOutputListener = {output_geometry, output_mode, output_done, output_scale};

}  // namespace

Result<std::unique_ptr<Connection>> Connection::open(std::chrono::milliseconds timeout) {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (!name || !*name) return Error("no Wayland display (WAYLAND_DISPLAY is not set)");
  std::unique_ptr<Connection> c(new Connection());
  c->display_ = wl_display_connect(nullptr);
  if (!c->display_)
    return Error(std::string("connecting to the Wayland display ") + name + ": " + std::strerror(errno));
  static const wl_registry_listener listener = {&Connection::global, &Connection::global_remove};
  c->registry_ = wl_display_get_registry(c->display_);
  wl_registry_add_listener(c->registry_, &listener, c.get());
  // The globals, then the outputs' descriptions they bring.
  if (auto s = c->roundtrip(timeout); !s) return std::move(s).error();
  if (auto s = c->roundtrip(timeout); !s) return std::move(s).error();
  return c;
}

Connection::~Connection() {
  for (auto& o : outputs_) {
    if (o->xdg) zxdg_output_v1_destroy(o->xdg);
    if (o->output) wl_output_destroy(o->output);
  }
  if (xdg_outputs_) zxdg_output_manager_v1_destroy(xdg_outputs_);
  if (registry_) wl_registry_destroy(registry_);
  if (display_) wl_display_disconnect(display_);
}

int Connection::fd() const { return wl_display_get_fd(display_); }

void Connection::global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  auto* c = static_cast<Connection*>(data);
  c->globals_.push_back({name, interface, version});
  if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0 && !c->xdg_outputs_) {
    c->xdg_outputs_ = static_cast<zxdg_output_manager_v1*>(
        wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, std::min<uint32_t>(version, 3)));
    for (auto& o : c->outputs_) c->describe(*o);
  } else if (std::strcmp(interface, wl_output_interface.name) == 0) {
    c->add_output(name, version);
  }
}

void Connection::global_remove(void* data, wl_registry*, uint32_t name) {
  auto* c = static_cast<Connection*>(data);
  std::erase_if(c->globals_, [&](const Global& g) { return g.name == name; });
  auto it = std::find_if(c->outputs_.begin(), c->outputs_.end(), [&](auto& o) { return o->global == name; });
  if (it == c->outputs_.end()) return;
  if ((*it)->xdg) zxdg_output_v1_destroy((*it)->xdg);
  if ((*it)->output) wl_output_destroy((*it)->output);
  c->outputs_.erase(it);
  c->output_changed();
}

void Connection::add_output(uint32_t name, uint32_t version) {
  auto o = std::make_unique<Output>();
  o->global = name;
  o->output = static_cast<wl_output*>(
      wl_registry_bind(registry_, name, &wl_output_interface, std::min<uint32_t>(version, 2)));
  o->owner = this;
  wl_output_add_listener(o->output, &kOutputListener, o.get());
  describe(*o);
  outputs_.push_back(std::move(o));
}

void Connection::describe(Output& o) {
  if (!xdg_outputs_ || o.xdg) return;
  o.xdg = zxdg_output_manager_v1_get_xdg_output(xdg_outputs_, o.output);
  zxdg_output_v1_add_listener(o.xdg, &kXdgListener, &o);
}

void Connection::output_changed() {
  ++output_changes_;
  if (on_outputs) on_outputs();
}

uint32_t Connection::offered(const char* interface) const {
  for (const auto& g : globals_)
    if (g.interface == interface) return g.version;
  return 0;
}

void* Connection::bind(const wl_interface* interface, uint32_t version) const {
  for (const auto& g : globals_)
    if (g.interface == interface->name)
      return wl_registry_bind(registry_, g.name, interface, std::min(version, g.version));
  return nullptr;
}

std::vector<Output> Connection::outputs() const {
  std::vector<Output> out;
  for (const auto& o : outputs_)
    if (o->done && o->width > 0 && o->height > 0) out.push_back(*o);
  return out;
}

Connection::Box Connection::layout() const {
  auto all = outputs();
  if (all.empty()) return {};
  int32_t x0 = all[0].x, y0 = all[0].y, x1 = all[0].x + all[0].width, y1 = all[0].y + all[0].height;
  for (const auto& o : all) {
    x0 = std::min(x0, o.x);
    y0 = std::min(y0, o.y);
    x1 = std::max(x1, o.x + o.width);
    y1 = std::max(y1, o.y + o.height);
  }
  return {x0, y0, x1 - x0, y1 - y0};
}

std::string Connection::error() const {
  int code = wl_display_get_error(display_);
  if (code == 0) return {};
  const wl_interface* iface = nullptr;
  uint32_t id = 0;
  uint32_t protocol = wl_display_get_protocol_error(display_, &iface, &id);
  if (code == EPROTO)
    return "the compositor ended the connection with protocol error " + std::to_string(protocol) + " on " +
           (iface ? iface->name : "an object");
  if (code == EPIPE || code == ECONNRESET) return "the compositor closed the connection";
  return std::string("the Wayland connection failed: ") + std::strerror(code);
}

Status Connection::flush() {
  if (auto e = error(); !e.empty()) return Error(e);
  while (wl_display_flush(display_) < 0) {
    if (errno != EAGAIN) return Error(error().empty() ? "the compositor closed the connection" : error());
    pollfd p{fd(), POLLOUT, 0};
    if (::poll(&p, 1, 1000) <= 0) return Error("the compositor takes no more requests");
  }
  return {};
}

Status Connection::dispatch_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (wl_display_dispatch_pending(display_) < 0) return Error(error());
    if (done()) return {};
    if (auto s = flush(); !s) return s;
    while (wl_display_prepare_read(display_) != 0)
      if (wl_display_dispatch_pending(display_) < 0) return Error(error());
    if (done()) {
      wl_display_cancel_read(display_);
      return {};
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd(), POLLIN, 0};
    int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
    if (ready <= 0) {
      wl_display_cancel_read(display_);
      if (ready < 0 && errno == EINTR) continue;
      return Error("the compositor did not answer within " + std::to_string(timeout.count()) + " ms");
    }
    if (wl_display_read_events(display_) < 0) return Error(error().empty() ? "the compositor closed the connection" : error());
  }
}

Status Connection::roundtrip(std::chrono::milliseconds timeout) {
  bool answered = false;
  static const wl_callback_listener listener = {[](void* data, wl_callback* cb, uint32_t) {
    *static_cast<bool*>(data) = true;
    wl_callback_destroy(cb);
  }};
  wl_callback* cb = wl_display_sync(display_);
  wl_callback_add_listener(cb, &listener, &answered);
  auto s = dispatch_until([&] { return answered; }, timeout);
  // Not answered in time: the callback may still come, and must not write
  // to a variable that is gone.
  if (!answered) wl_callback_destroy(cb);
  return s;
}

Status Connection::dispatch(std::chrono::milliseconds timeout) {
  int handled = wl_display_dispatch_pending(display_);
  if (handled < 0) return Error(error());
  if (handled > 0) return {};
  if (auto s = flush(); !s) return s;
  while (wl_display_prepare_read(display_) != 0) {
    handled = wl_display_dispatch_pending(display_);
    if (handled < 0) return Error(error());
    if (handled > 0) return {};
  }
  pollfd p{fd(), POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (ready <= 0) {
    wl_display_cancel_read(display_);
    return {};
  }
  if (wl_display_read_events(display_) < 0 || wl_display_dispatch_pending(display_) < 0)
    return Error(error().empty() ? "the compositor closed the connection" : error());
  return {};
}

}  // namespace pointwell::wl
