// The desktop portal's remote-desktop session over the session bus, with
// sd-bus: org.freedesktop.portal.RemoteDesktop for input, a ScreenCast
// source of one monitor selected on the same session, the picture on the
// PipeWire remote the portal hands out, and the portal's clipboard where it
// has one (org.freedesktop.portal.Clipboard).
//
// Each step is a request: the call names a token, and the answer comes as
// the Response signal of the request object made from it, once the user
// has answered where the portal asks. The match is made before the call, so
// no answer can come before we listen.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>

#include "base/remote_desktop_bus.h"

namespace pointwell::remote {
namespace {

using namespace bus;

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kClipboard = "org.freedesktop.portal.Clipboard";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";

// One `{sv}` entry of an options dictionary the message stands in.
template <typename T>
int option(sd_bus_message* m, const char* key, const char* type, T value) {
  int r = sd_bus_message_open_container(m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(m, "s", key);
  if (r >= 0) r = sd_bus_message_append(m, "v", type, value);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// A version property of one of the portal's interfaces; 0 when it has none.
uint32_t interface_version(sd_bus* bus, const char* iface, std::string* why = nullptr) {
  BusError err;
  uint32_t version = 0;
  int r = sd_bus_get_property_trivial(bus, kPortal, kPortalPath, iface, "version", &err.e, 'u', &version);
  if (r < 0) {
    if (why) *why = call_error(err.e, r);
    return 0;
  }
  return version;
}

// A string or object path inside a variant the message stands at.
bool read_variant_string(sd_bus_message* m, std::string& out) {
  char type = 0;
  const char* contents = nullptr;
  if (sd_bus_message_peek_type(m, &type, &contents) <= 0 || !contents ||
      (std::strcmp(contents, "s") != 0 && std::strcmp(contents, "o") != 0))
    return false;
  const char* value = nullptr;
  if (sd_bus_message_read(m, "v", contents, &value) < 0 || !value) return false;
  out = value;
  return true;
}

// What a request's Response said: 0 granted, 1 cancelled by the user, 2
// ended otherwise; its results, read by the caller.
struct Answer {
  bool came = false;
  uint32_t code = 2;
  sd_bus_message* results = nullptr;
  ~Answer() { sd_bus_message_unref(results); }
};

class PortalSession final : public bus::BusSession {
 public:
  ~PortalSession() override {
    stop_loop();
    if (bus_ && !api_.handle.empty() && ended_.empty())
      sd_bus_call_method_async(bus_, nullptr, kPortal, api_.handle.c_str(), kSession, "Close", nullptr, nullptr, "");
    if (remote_fd_ >= 0) ::close(remote_fd_);
  }

  Status start(const PortalOptions& options, PortalStart& out) {
    api_.service = kPortal;
    api_.input_path = kPortalPath;
    api_.input_iface = kRemoteDesktop;
    api_.clip_path = kPortalPath;
    api_.clip_iface = kClipboard;
    api_.mime_key = "mime_types";
    api_.owner_key = "session_is_owner";
    api_.owner = "the desktop portal";
    wait_for_answers_ = true;
    PW_TRY(open(options.timeout_ms));

    const char* unique = nullptr;
    int r = sd_bus_get_unique_name(bus_, &unique);
    if (r < 0) return Error("reading our name on the session bus: " + errno_text(r));
    // ":1.42" names its requests ".../request/1_42/TOKEN".
    sender_ = unique + 1;
    for (auto& c : sender_)
      if (c == '.') c = '_';

    std::string why;
    version_ = interface_version(bus_, kRemoteDesktop, &why);
    if (version_ == 0) return Error("the desktop portal has no remote-desktop interface: " + why);
    const uint32_t cursor_modes = available(kScreenCast, "AvailableCursorModes");
    const bool clipboard = interface_version(bus_, kClipboard) > 0;

    Answer created;
    PW_TRY(request(kRemoteDesktop, "CreateSession", options.timeout_ms, created, [&](sd_bus_message* m) {
      return option(m, "session_handle_token", "s", token("session").c_str());
    }));
    std::string handle;
    read_results(created.results, [&](const std::string& key, sd_bus_message* m) {
      return key == "session_handle" && read_variant_string(m, handle);
    });
    if (handle.empty()) return Error("the desktop portal made a session without a handle");
    api_.handle = handle;
    PW_TRY(watch_end(api_.handle, kSession, "Closed"));

    // The keyboard and the pointer; from version 2 on the answer may be
    // kept until the user takes it back, and an earlier one restored.
    Answer devices;
    PW_TRY(request(kRemoteDesktop, "SelectDevices", options.timeout_ms, devices, [&](sd_bus_message* m) {
      int r = option(m, "types", "u", uint32_t{kKeyboard | kPointer});
      if (r >= 0 && version_ >= 2) r = option(m, "persist_mode", "u", uint32_t{2});
      if (r >= 0 && version_ >= 2 && !options.restore_token.empty())
        r = option(m, "restore_token", "s", options.restore_token.c_str());
      return r;
    }));

    // One monitor, the pointer beside the picture as metadata where the
    // portal can, else drawn into it.
    Answer sources;
    const uint32_t cursor = (cursor_modes & 4) ? 4 : (cursor_modes & 2) ? 2 : 1;
    PW_TRY(request(kScreenCast, "SelectSources", options.timeout_ms, sources, [&](sd_bus_message* m) {
      int r = option(m, "types", "u", uint32_t{1});
      if (r >= 0) r = option(m, "multiple", "b", 0);
      if (r >= 0 && cursor_modes) r = option(m, "cursor_mode", "u", cursor);
      return r;
    }));

    if (clipboard) {
      // Asked for before the session starts; the answer says whether the
      // user let it be shared.
      BusError err;
      Message reply;
      r = sd_bus_call_method(bus_, kPortal, kPortalPath, kClipboard, "RequestClipboard", &err.e, &reply.m, "oa{sv}",
                             api_.handle.c_str(), 0);
      if (r < 0) logger()->warn("the portal's clipboard is not available: {}", call_error(err.e, r));
    }

    // Here the desktop may ask the user: their answer may take a while.
    Answer started;
    PW_TRY(request(kRemoteDesktop, "Start", options.answer_timeout_ms, started, [](sd_bus_message*) { return 0; },
                   ""));
    bool clipboard_enabled = false;
    read_results(started.results, [&](const std::string& key, sd_bus_message* m) {
      if (key == "devices") return sd_bus_message_read(m, "v", "u", &devices_) >= 0;
      if (key == "restore_token") return read_variant_string(m, out.restore_token);
      if (key == "clipboard_enabled") {
        int b = 0;
        if (sd_bus_message_read(m, "v", "b", &b) < 0) return false;
        clipboard_enabled = b != 0;
        return true;
      }
      if (key == "streams") return read_streams(m);
      return false;
    });
    out.devices = devices_;
    if (!node_) return Error("the desktop portal started the session without a screen stream");

    BusError err;
    Message remote;
    r = sd_bus_call_method(bus_, kPortal, kPortalPath, kScreenCast, "OpenPipeWireRemote", &err.e, &remote.m,
                           "oa{sv}", api_.handle.c_str(), 0);
    int fd = -1;
    if (r >= 0) r = sd_bus_message_read(remote.m, "h", &fd);
    if (r < 0) return Error("opening the portal's PipeWire remote: " + call_error(err.e, r));
    remote_fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (remote_fd_ < 0) return Error("opening the portal's PipeWire remote: " + errno_text(errno));
    geometry_.fd = remote_fd_;

    if (clipboard_enabled) {
      if (Status watched = watch_clipboard(); watched.ok()) clipboard_ = true;
      else logger()->warn("the portal's clipboard is not available: {}", watched.error().render());
    }
    start_loop();
    return {};
  }

  Status pointer_motion(double dx, double dy) override {
    PW_TRY(allowed(kPointer));
    return post_input("NotifyPointerMotion", [&](sd_bus_message* m) { return sd_bus_message_append(m, "dd", dx, dy); });
  }

  Status pointer_motion_absolute(double x, double y) override {
    PW_TRY(allowed(kPointer));
    return post_input("NotifyPointerMotionAbsolute",
                      [&](sd_bus_message* m) { return sd_bus_message_append(m, "udd", *node_, x, y); });
  }

  Status pointer_button(uint32_t code, bool pressed) override {
    PW_TRY(allowed(kPointer));
    return post_input("NotifyPointerButton", [&](sd_bus_message* m) {
      return sd_bus_message_append(m, "iu", static_cast<int32_t>(code), uint32_t{pressed});
    });
  }

  Status pointer_axis_discrete(Axis axis, int32_t steps) override {
    PW_TRY(allowed(kPointer));
    return post_input("NotifyPointerAxisDiscrete", [&](sd_bus_message* m) {
      return sd_bus_message_append(m, "ui", static_cast<uint32_t>(axis), steps);
    });
  }

  Status keyboard_keycode(uint32_t code, bool pressed) override {
    PW_TRY(allowed(kKeyboard));
    return post_input("NotifyKeyboardKeycode", [&](sd_bus_message* m) {
      return sd_bus_message_append(m, "iu", static_cast<int32_t>(code), uint32_t{pressed});
    });
  }

  Status keyboard_keysym(uint32_t keysym, bool pressed) override {
    PW_TRY(allowed(kKeyboard));
    return post_input("NotifyKeyboardKeysym", [&](sd_bus_message* m) {
      return sd_bus_message_append(m, "iu", static_cast<int32_t>(keysym), uint32_t{pressed});
    });
  }

  std::string description() const override {
    return "the desktop portal (org.freedesktop.portal.RemoteDesktop version " + std::to_string(version_) + ")";
  }

 private:
  static constexpr uint32_t kKeyboard = 1;
  static constexpr uint32_t kPointer = 2;

  Status allowed(uint32_t device) const {
    if (devices_ & device) return {};
    return Error(std::string("the desktop did not allow the ") + (device == kPointer ? "pointer" : "keyboard") +
                 ": turn on \"Allow remote interaction\" when it asks to share the screen (restart the server to be "
                 "asked again)");
  }

  // A bit mask property of the portal's interface `iface`; 0 without it.
  uint32_t available(const char* iface, const char* property) {
    BusError err;
    uint32_t value = 0;
    if (sd_bus_get_property_trivial(bus_, kPortal, kPortalPath, iface, property, &err.e, 'u', &value) < 0) return 0;
    return value;
  }

  std::string token(const char* what) { return "pointwell_" + std::string(what) + std::to_string(++tokens_); }

  // Calls `method` of `iface` on the session (`session` false: before there
  // is one) with options that `append` adds to the handle token, and waits
  // up to `timeout_ms` for the request's answer. Anything but a grant is an
  // error that says what happened.
  Status request(const char* iface, const char* method, int timeout_ms, Answer& answer,
                 const std::function<int(sd_bus_message*)>& append, const char* parent_window = nullptr) {
    const std::string handle_token = token("request");
    std::string path = std::string(kPortalPath) + "/request/" + sender_ + "/" + handle_token;
    sd_bus_slot* slot = nullptr;
    // The answer comes from the portal's unique name; the path is ours alone.
    int r = sd_bus_match_signal(bus_, &slot, nullptr, path.c_str(), kRequest, "Response", on_response, &answer);
    if (r < 0) return Error(std::string("asking the desktop portal (") + method + "): " + errno_text(r));
    Message call, reply;
    BusError err;
    r = sd_bus_message_new_method_call(bus_, &call.m, kPortal, kPortalPath, iface, method);
    if (r >= 0 && !api_.handle.empty()) r = sd_bus_message_append(call.m, "o", api_.handle.c_str());
    if (r >= 0 && parent_window) r = sd_bus_message_append(call.m, "s", parent_window);
    if (r >= 0) r = sd_bus_message_open_container(call.m, 'a', "{sv}");
    if (r >= 0) r = option(call.m, "handle_token", "s", handle_token.c_str());
    if (r >= 0) r = append(call.m);
    if (r >= 0) r = sd_bus_message_close_container(call.m);
    if (r >= 0) r = sd_bus_call(bus_, call.m, 0, &err.e, &reply.m);
    const char* made = nullptr;
    if (r >= 0) r = sd_bus_message_read(reply.m, "o", &made);
    if (r < 0) {
      sd_bus_slot_unref(slot);
      return Error(std::string("asking the desktop portal (") + method + "): " + call_error(err.e, r));
    }
    if (path != made) {
      // An older portal that names its requests itself: listen there. An
      // answer already sent to that name before is not missed, as the
      // signal's sender processes it after our call's reply.
      sd_bus_slot_unref(slot);
      slot = nullptr;
      path = made;
      r = sd_bus_match_signal(bus_, &slot, nullptr, path.c_str(), kRequest, "Response", on_response, &answer);
      if (r < 0) return Error(std::string("asking the desktop portal (") + method + "): " + errno_text(r));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    const bool came = process_until([&] { return answer.came; }, deadline);
    sd_bus_slot_unref(slot);
    if (!ended_.empty()) return Error(ended_);
    if (!came) {
      sd_bus_call_method_async(bus_, nullptr, kPortal, path.c_str(), kRequest, "Close", nullptr, nullptr, "");
      sd_bus_flush(bus_);
      if (!parent_window)
        return Error(std::string("the desktop portal did not answer ") + method + " within " +
                     std::to_string(timeout_ms) + " ms");
      return Error("nobody answered the desktop's question to share the screen within " +
                   std::to_string(timeout_ms / 1000) + " s");
    }
    if (answer.code == 1) return Error("the desktop's question to share the screen was declined");
    if (answer.code != 0)
      return Error(std::string("the desktop portal refused ") + method + " (answer " + std::to_string(answer.code) +
                   ")");
    return {};
  }

  static int on_response(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* answer = static_cast<Answer*>(userdata);
    if (answer->came || sd_bus_message_read(m, "u", &answer->code) < 0) return 0;
    answer->came = true;
    answer->results = sd_bus_message_ref(m);
    return 0;
  }

  // Walks an a{sv} of results: `take` reads the variant of a key it knows
  // and answers true; the others are skipped.
  static void read_results(sd_bus_message* m, const std::function<bool(const std::string&, sd_bus_message*)>& take) {
    if (!m || sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      if (sd_bus_message_read(m, "s", &key) < 0) break;
      if (!take(key, m)) sd_bus_message_skip(m, "v");
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
  }

  // The streams of Start's results, a(ua{sv}): the first one's node, place
  // and size.
  bool read_streams(sd_bus_message* m) {
    if (sd_bus_message_enter_container(m, 'v', "a(ua{sv})") <= 0) return false;
    if (sd_bus_message_enter_container(m, 'a', "(ua{sv})") > 0) {
      while (sd_bus_message_enter_container(m, 'r', "ua{sv}") > 0) {
        uint32_t node = 0;
        sd_bus_message_read(m, "u", &node);
        if (!node_) {
          node_ = node;
          read_results(m, [&](const std::string& key, sd_bus_message* v) {
            int32_t a = 0, b = 0;
            if (key != "position" && key != "size") return false;
            if (sd_bus_message_read(v, "v", "(ii)", &a, &b) < 0) return false;
            if (key == "position") geometry_.x = a, geometry_.y = b;
            else geometry_.width = a, geometry_.height = b;
            return true;
          });
        } else {
          sd_bus_message_skip(m, "a{sv}");
        }
        sd_bus_message_exit_container(m);
      }
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    return true;
  }

  std::string sender_;
  uint32_t version_ = 0;
  uint32_t devices_ = 0;
  int remote_fd_ = -1;
  unsigned tokens_ = 0;
};

}  // namespace

std::optional<PortalInfo> portal_available(std::string& text, int timeout_ms) {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_user(&bus);
  if (r < 0) {
    text = "cannot connect to the session bus: " + errno_text(r);
    return std::nullopt;
  }
  sd_bus_set_method_call_timeout(bus, static_cast<uint64_t>(timeout_ms) * 1000);
  std::string why;
  PortalInfo info;
  info.remote_desktop = interface_version(bus, kRemoteDesktop, &why);
  if (info.remote_desktop > 0) {
    info.screen_cast = interface_version(bus, kScreenCast);
    info.clipboard = interface_version(bus, kClipboard) > 0;
  }
  sd_bus_flush_close_unref(bus);
  if (info.remote_desktop == 0) {
    text = std::string(kRemoteDesktop) + " does not answer: " + why;
    return std::nullopt;
  }
  text = std::string(kRemoteDesktop) + " version " + std::to_string(info.remote_desktop);
  return info;
}

Result<PortalStart> start_portal_session(const PortalOptions& options) {
  auto s = std::make_shared<PortalSession>();
  PortalStart out;
  PW_TRY(s->start(options, out).context("starting a session through the desktop portal"));
  logger()->info("remote-desktop session started through the desktop portal node={} devices={}",
                 s->stream() ? s->stream()->node : 0, out.devices);
  out.session = std::move(s);
  return out;
}

}  // namespace pointwell::remote
