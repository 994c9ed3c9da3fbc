/*
 * Examines whether this computer can serve a phone and prints one line per finding, with advice
 * where there is something to do. examine() runs the checks in report order and collects their
 * Findings; run() prints them through render() and returns exit_status(). The desktop checks each
 * ask desktop_session::choose() for the path and then try the matching backend, falling through to
 * the X11 one when no other branch applies. The network checks depend on each other: the
 * configuration gives the port, the port's owner tells whether a server already runs, and that
 * decides whether the mDNS check must publish a record of its own.
 */
#include "app/doctor.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>

#include "app/desktop_session.h"
#include "base/process.h"
#include "discovery/discovery.h"
#include "discovery/localnet.h"
#include "discovery/mdns.h"
#include "discovery/netiface.h"
#include "input/event_injector.h"
#include "pairing/config.h"
#include "screen/capture.h"
#include "screen/hub.h"
#include "base/remote_desktop.h"
#include "desktop/clipboard.h"
#include "desktop/focus.h"

namespace pointwell::doctor {

// Fails and Blocks share the [FAIL] mark, but the closing sentence follows exit_status(), which
// counts Blocks alone. A report can therefore show a [FAIL] line, such as a missing clipboard, and
// still end by saying that the computer can serve a phone.
std::string render(const std::vector<Finding>& findings) {
  std::string out;
  for (const auto& f : findings) {
    const char* mark = f.verdict == Verdict::Works ? "[ ok ] " : f.verdict == Verdict::Limited ? "[warn] " : "[FAIL] ";
    out += mark + f.topic + ": " + f.text;
    if (!f.todo.empty()) out += " -> " + f.todo;
    out += "\n";
  }
  out += exit_status(findings) == 0 ? "This computer can serve a phone.\n"
                                    : "This computer cannot serve a phone yet: fix the [FAIL] lines marked above.\n";
  return out;
}

// Gives 1 as soon as one finding is Blocks, otherwise 0, also for an empty list. A new check
// should use Blocks only for what stops the server from being useful at all, because this value
// becomes the result of run().
int exit_status(const std::vector<Finding>& findings) {
  for (const auto& f : findings)
    if (f.verdict == Verdict::Blocks) return 1;
  return 0;
}

// Finds the inode of the first listening socket on `port` in the text of /proc/net/tcp or tcp6,
// whatever local address it is bound to. The inode is the link to the owning process, which these
// tables do not name.
std::optional<uint64_t> listening_inode(std::string_view text, uint16_t port) {
  std::istringstream lines{std::string(text)};
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout;
    uint64_t inode = 0;
    // The queue pair and the timer pair each contain a colon but no space, so each is read as one
    // word and the inode is the tenth field. A line that is too short or has no number there is
    // skipped.
    if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    auto colon = local.rfind(':');
    if (colon == std::string::npos || state != "0A") continue;  // 0A: LISTEN
    // The port is hexadecimal after the last colon: "0100007F:1F90" gives 1F90, which is 8080. The
    // tcp6 table writes its longer address without colons, so the same split serves both.
    unsigned long p = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
    if (p == port) return inode;
  }
  return std::nullopt;
}

namespace {

// Copies until end of file instead of asking for the size first, which matters for /proc, where
// files report a size of 0. A file that cannot be opened gives an empty string, not an error.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The process holding the socket with this inode: its program name and id.
std::optional<std::pair<std::string, pid_t>> socket_owner(uint64_t inode) {
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = proc.path().filename();
    // Only the numeric directories are processes; this test also guarantees that std::stol below
    // gets nothing but digits.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    // Another user's fd directory normally cannot be opened. The error code then leaves the loop
    // with nothing to visit, and the search goes on with the next process; if no process matches,
    // the caller gets no owner.
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      if (std::filesystem::read_symlink(fd.path(), link_ec).string() != wanted) continue;
      std::string cmdline = read_text(proc.path() / "cmdline");
      // The arguments in cmdline are separated by NUL bytes, so the cut at the first one leaves
      // the program: "/usr/bin/pointwell-server", NUL, "--port" becomes "pointwell-server" once
      // the folder is removed.
      std::string program = cmdline.substr(0, cmdline.find('\0'));
      program = std::filesystem::path(program).filename();
      // Used only when cmdline names nothing. Linux cuts comm to 15 characters, one fewer than
      // "pointwell-server" has, so taking comm first would keep port_use() from recognising the
      // server. The erase removes the newline that ends comm.
      if (program.empty()) program = read_text(proc.path() / "comm"), program.erase(program.find_last_not_of('\n') + 1);
      return std::pair{program, static_cast<pid_t>(std::stol(pid))};
    }
  }
  return std::nullopt;
}

}  // namespace

// Goes from port to inode to process. The answer starts as Other with no owner and is refined only
// when a process is found, so an empty owner means that the port is taken but its holder could not
// be named.
PortUse port_use(uint16_t port) {
  if (netiface::port_is_free(port)) return {};
  PortUse use{PortUse::Kind::Other, ""};
  // A socket listening on IPv6 appears only in the second table, even when it takes IPv4
  // connections too. The second is also read when the first gave an inode without a visible owner.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto inode = listening_inode(read_text(table), port);
    if (!inode || *inode == 0) continue;
    if (auto owner = socket_owner(*inode)) {
      use.owner = owner->first + " (pid " + std::to_string(owner->second) + ")";
      if (owner->first == "pointwell-server") use.kind = PortUse::Kind::Server;
      break;
    }
  }
  return use;
}

namespace {

// Paths with a remote-desktop interface of their own are reported with the sentence choose() made.
// What remains is told apart by kind(): plain X11, Wayland reached only through XWayland, or no
// session. The last is Fails and not Blocks, so this line alone does not change the exit status.
Finding session_finding() {
  using desktop_session::Kind;
  if (auto choice = desktop_session::choose();
      choice.path == desktop_session::Path::GnomeRemote || choice.path == desktop_session::Path::Portal ||
      choice.path == desktop_session::Path::Wlroots)
    return {"session", Verdict::Works, choice.text, ""};
  switch (desktop_session::kind()) {
    case Kind::X11:
      return {"session", Verdict::Works,
              std::string("X11 (DISPLAY=") + (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "") + ")", ""};
    case Kind::Wayland: return {"session", Verdict::Limited, "Wayland. " + desktop_session::wayland_warning(), ""};
    case Kind::NoSession: break;
  }
  return {"session", Verdict::Fails, "none: no graphical session here (neither DISPLAY nor WAYLAND_DISPLAY is set)",
          "run pointwell-server from your desktop session, or let it start with the session: pointwell-server "
          "--install"};
}

// The GNOME and portal answers rest on the probe alone, and no input is sent. The wlroots branch
// builds the real backend, because one that lacks a device is still built and tells so only in
// `degraded`. X11, XWayland and no session all reach the XTest part.
Finding input_finding() {
  const auto path = desktop_session::choose().path;
  if (path == desktop_session::Path::GnomeRemote)
    return {"input", Verdict::Works, "GNOME's remote-desktop interface: the pointer and keyboard are real", ""};
  if (path == desktop_session::Path::Portal)
    return {"input", Verdict::Works,
            "the desktop portal's remote-desktop interface: the pointer and keyboard are real once allowed",
            "when the desktop asks to share the screen, turn on \"Allow remote interaction\""};
#if defined(POINTWELL_HAVE_WLR)
  if (path == desktop_session::Path::Wlroots) {
    auto built = input::build_wlr_backend();
    // Tested before the plain success below, since a degraded backend is a success too and would
    // otherwise be reported as fully working.
    if (built && !built->degraded.empty())
      return {"input", Verdict::Limited, built->chosen + ": " + built->degraded,
              "use a compositor that offers both the virtual pointer and the virtual keyboard"};
    if (built) return {"input", Verdict::Works, built->chosen + ": the pointer and keyboard are real", ""};
    return {"input", Verdict::Blocks,
            "NOT available (" + built.error().render() + "): the phone's input would only be counted (dry run)",
            "check that the compositor still offers its virtual pointer and keyboard"};
  }
#endif
#if defined(POINTWELL_HAVE_X11)
  std::string text;
  // `text` has two meanings: the display's name on success, the reason on failure.
  if (input::x11_injection_available(text)) {
    if (desktop_session::kind() == desktop_session::Kind::Wayland)
      return {"input", Verdict::Limited, "XTest on the X display " + text + " (XWayland) reaches only X11 windows",
              "log in to an X11 (Xorg) session for full control"};
    return {"input", Verdict::Works, "XTest on the X display " + text + ": the pointer and keyboard are real", ""};
  }
  std::string todo = "start it from your desktop session, where DISPLAY names the running X server";
  // The advice is chosen by searching the reason for "XTest" and "cannot open". Rewording those
  // messages where they are made would silently bring back the general advice.
  if (text.find("XTest") != std::string::npos) todo = "enable the XTEST extension of the X server";
  else if (text.find("cannot open") != std::string::npos)
    todo = "check that DISPLAY names a running X server this user may use (XAUTHORITY)";
  return {"input", Verdict::Blocks, "NOT available (" + text + "): the phone's input would only be counted (dry run)",
          todo};
#else
  return {"input", Verdict::Blocks, "no input backend in this build: input would only be counted (dry run)", ""};
#endif
}

#if defined(POINTWELL_HAVE_DBUS)
// On GNOME Wayland one remote-desktop session of the doctor's own serves the
// capture and clipboard looks (GNOME asks nothing).
const Result<std::shared_ptr<remote::Session>>& gnome_session() {
  // Started on the first call and kept for the whole run, a failure included, so the capture and
  // clipboard checks see the same result and nothing is retried. The object is never deleted,
  // which keeps the returned reference valid and runs no session destructor at exit.
  static const auto* session = new Result<std::shared_ptr<remote::Session>>(remote::start_mutter_session());
  return *session;
}
#endif

// One frame from a capturer of `services`, or why not.
[[maybe_unused]] Result<screen::RawFrame> one_frame(const screen::ScreenServices& services) {
  auto made = services.make_capturer();
  if (!made) return Error(made.error());
  return (*made)->frame();
}

// Takes a real frame where that disturbs nobody, since a backend that can be created may still
// deliver no picture. Failures here are Fails and not Blocks: a phone can still be served without
// a picture. A build without D-Bus or PipeWire skips the GNOME and portal branches and tries the
// default capturer.
Finding capture_finding() {
#if defined(POINTWELL_HAVE_WLR)
  if (desktop_session::choose().path == desktop_session::Path::Wlroots) {
    auto frame = one_frame(screen::ScreenServices::wlroots());
    if (frame.ok())
      return {"screen capture", Verdict::Works,
              "a frame taken with the compositor's screencopy, " + std::to_string(frame->width) + "x" +
                  std::to_string(frame->height),
              ""};
    return {"screen capture", Verdict::Fails, "screencopy gave no frame (" + frame.error().render() + ")",
            "phones get no picture of the screen"};
  }
#endif
#if defined(POINTWELL_HAVE_DBUS) && defined(POINTWELL_HAVE_PIPEWIRE)
  const auto path = desktop_session::choose().path;
  // A session of the doctor's own would make the desktop ask the user.
  if (path == desktop_session::Path::Portal)
    return {"screen capture", Verdict::Works,
            "the desktop portal's screen-cast stream (not taken here: the desktop would ask to share the screen)",
            ""};
  if (path == desktop_session::Path::GnomeRemote) {
    const auto& session = gnome_session();
    if (!session)
      return {"screen capture", Verdict::Fails, "NOT available (" + session.error().render() + ")",
              "phones get no picture of the screen; check that GNOME's screen-cast interface is running"};
    auto frame = one_frame(screen::ScreenServices::from_session(*session));
    if (frame.ok())
      return {"screen capture", Verdict::Works,
              "a frame taken from GNOME's screen-cast stream, " + std::to_string(frame->width) + "x" +
                  std::to_string(frame->height),
              ""};
    return {"screen capture", Verdict::Fails, "GNOME's screen-cast stream gave no frame (" + frame.error().render() + ")",
            "phones get no picture of the screen; check that PipeWire and WirePlumber run in the session"};
  }
#endif
  auto capturer = screen::make_capturer();
  if (capturer.ok()) {
    // On the XWayland path a frame can succeed and still lack the windows of native Wayland
    // programs, hence the suffix added to the size.
    auto frame = (*capturer)->frame();
    if (frame.ok())
      return {"screen capture", Verdict::Works,
              "a frame taken, " + std::to_string(frame->width) + "x" + std::to_string(frame->height) +
                  (desktop_session::kind() == desktop_session::Kind::Wayland ? " (X11 windows only)" : ""),
              ""};
    return {"screen capture", Verdict::Fails, "the display did not give a frame (" + frame.error().render() + ")",
            "phones get no picture of the screen; check that the X server is running"};
  }
  return {"screen capture", Verdict::Fails, "NOT available (" + capturer.error().render() + ")",
          "phones get no picture of the screen; run the server in your desktop session"};
}

// What a clipboard holds, as a finding says it.
[[maybe_unused]] const char* held(const clipboard::Contents& c) {
  return c.concealed ? "concealed" : c.text ? "text" : c.images.empty() ? "empty" : "an image";
}

// Reads the clipboard once, through the backend that belongs to the path, and changes nothing.
Finding clipboard_finding() {
#if defined(POINTWELL_HAVE_WLR)
  if (desktop_session::choose().path == desktop_session::Path::Wlroots) {
    auto pb = clipboard::make_wlr_pasteboard();
    if (!pb)
      return {"clipboard", Verdict::Fails, "NOT available: the compositor offers no data-control",
              "phones can neither read nor set the clipboard"};
    auto contents = pb->contents();
    return {"clipboard", Verdict::Works,
            std::string("shared through the compositor's data-control (") + held(contents) + " now)",
            ""};
  }
#endif
#if defined(POINTWELL_HAVE_DBUS)
  const auto path = desktop_session::choose().path;
  std::string portal_text;
  if (path == desktop_session::Path::Portal) {
    auto portal = remote::portal_available(portal_text);
    // A portal without clipboard support is no final answer: control passes the GNOME branch,
    // which does not apply, and reaches the X11 clipboard below, if the build has it.
    if (portal && portal->clipboard)
      return {"clipboard", Verdict::Works, "shared through the desktop portal's clipboard once allowed", ""};
  }
  if (path == desktop_session::Path::GnomeRemote) {
    const auto& session = gnome_session();
    if (!session)
      return {"clipboard", Verdict::Fails, "NOT available (" + session.error().render() + ")",
              "phones can neither read nor set the clipboard"};
    bool ours = false;
    // Only the offered types are counted; the content itself is not fetched. Three types give "3
    // types on offer now", none gives "empty now".
    auto types = (*session)->selection_types(&ours);
    return {"clipboard", Verdict::Works,
            "shared through GNOME's remote-desktop session (" +
                (types.empty() ? std::string("empty") : std::to_string(types.size()) + " types on offer") + " now)",
            ""};
  }
#endif
#if defined(POINTWELL_HAVE_X11)
  auto pb = clipboard::make_x11_pasteboard();
  if (!pb)
    return {"clipboard", Verdict::Fails, "NOT available: no X display with the XFIXES extension",
            "run the server in your desktop session"};
  auto contents = pb->contents();
  return {"clipboard", Verdict::Works,
          std::string("the CLIPBOARD selection can be read (") + held(contents) + " now)",
          ""};
#else
  return {"clipboard", Verdict::Fails, "no clipboard backend in this build", ""};
#endif
}

// Tells not only whether a backend exists but also what it sees at this moment. No active window
// counts as Works on wlroots, where the compositor's list did answer, but as Limited on X11, where
// the same result can also mean that no window manager runs.
Finding focus_finding() {
  const auto path = desktop_session::choose().path;
#if defined(POINTWELL_HAVE_WLR)
  if (path == desktop_session::Path::Wlroots) {
    std::string why;
    auto desktop = focus::make_wlr_desktop(why);
    if (!desktop)
      return {"frontmost application", Verdict::Limited, "not known: " + why, "phones are sent none"};
    if (auto app = desktop->frontmost())
      return {"frontmost application", Verdict::Works, "\"" + app->name + "\" is in front (the compositor's list)", ""};
    return {"frontmost application", Verdict::Works, "the compositor's toplevel list; no window is active now", ""};
  }
#endif
  if (path == desktop_session::Path::GnomeRemote || path == desktop_session::Path::Portal) {
    const std::string desktop = path == desktop_session::Path::GnomeRemote ? "GNOME" : "this desktop";
    // This first value is the reason shown by builds without D-Bus; otherwise make_atspi_desktop()
    // gets the string by reference for its own reason.
    std::string why = "this build has no session bus client";
#if defined(POINTWELL_HAVE_DBUS)
    if (focus::make_atspi_desktop(why))
      return {"frontmost application", Verdict::Limited,
              desktop + " tells no other program which application is in front; the accessibility bus names it "
                        "for the applications that take part in accessibility (GTK's, and others with it on)",
              ""};
#endif
    return {"frontmost application", Verdict::Limited,
            desktop + " tells no other program which application is in front: phones are sent none (" + why + ")",
            ""};
  }
#if defined(POINTWELL_HAVE_X11)
  auto desktop = focus::make_x11_desktop();
  if (!desktop)
    return {"frontmost application", Verdict::Fails, "NOT available: no X display",
            "run the server in your desktop session"};
  if (auto app = desktop->frontmost())
    return {"frontmost application", Verdict::Works, "\"" + app->name + "\" is in front", ""};
  return {"frontmost application", Verdict::Limited, "none can be told now (no window is active, or no window manager)",
          "phones show no application name until a window manager marks a window active"};
#else
  return {"frontmost application", Verdict::Fails, "no backend in this build", ""};
#endif
}

// A missing zenity is only Limited because pairing with the PIN does not need it.
Finding dialog_finding() {
  if (auto zenity = find_on_path("zenity"))
    return {"approval dialog", Verdict::Works, "zenity (" + *zenity + ") asks you to allow a new phone", ""};
  return {"approval dialog", Verdict::Limited, "zenity is not installed: new phones pair with the PIN only",
          "install zenity (Debian package zenity) to allow phones with one click"};
}

// Makes one finding per helper program, in table order. A missing one is Limited, since it costs
// one feature and not the whole server.
std::vector<Finding> program_findings() {
  // `used_for` has to read well in two sentences: "/usr/bin/pactl: volume and mute" when the
  // program is found, and "not found on PATH: no volume and mute" when it is not.
  struct Program {
    const char* name;
    const char* used_for;
    const char* package;
  };
  static const Program programs[] = {
      {"pactl", "volume and mute", "pulseaudio-utils"},
      {"playerctl", "play, pause and track keys sent to media players", "playerctl"},
      {"systemctl", "sleep, restart and shut down", "systemd"},
      {"loginctl", "lock the screen and log out", "systemd"},
      {"xdg-open", "opening addresses and the pairing page", "xdg-utils"},
      {"gio", "starting applications", "libglib2.0-bin"},
  };
  std::vector<Finding> out;
  for (const auto& p : programs) {
    if (auto path = find_on_path(p.name)) out.push_back({p.name, Verdict::Works, *path + ": " + p.used_for, ""});
    else
      out.push_back({p.name, Verdict::Limited, std::string("not found on PATH: no ") + p.used_for,
                     std::string("install it (Debian package ") + p.package + ")"});
  }
  return out;
}

// A port held by a running Pointwell server counts as Works, so the doctor can be run beside it.
// Only a foreign holder is Blocks; its name is empty when port_use() found no process, as happens
// with another user's program.
Finding port_finding(uint16_t port, PortUse use) {
  const std::string p = "port " + std::to_string(port);
  switch (use.kind) {
    case PortUse::Kind::Free: return {"port", Verdict::Works, p + " is free for the server", ""};
    case PortUse::Kind::Server:
      return {"port", Verdict::Works, p + " is used by a running Pointwell server, " + use.owner, ""};
    case PortUse::Kind::Other: break;
  }
  return {"port", Verdict::Blocks,
          p + " is used by something else: " + (use.owner.empty() ? "a program this user cannot see" : use.owner),
          "stop that program, or give the server another port with --port"};
}

Finding address_finding(const std::vector<netiface::Ipv4>& addresses) {
  if (addresses.empty())
    return {"LAN addresses", Verdict::Blocks, "none: no network interface a phone could reach is up",
            "connect this computer to the same network (Wi-Fi) as the phone"};
  std::string list;
  for (const auto& a : addresses) list += (list.empty() ? "" : ", ") + a.to_string();
  return {"LAN addresses", Verdict::Works, "a phone on this network can reach " + list, ""};
}

// Looks for this computer's own service on the network. With a server running, that server's
// advertisement is the one sought; otherwise a temporary record is published for the length of the
// check. `port` must be the one that was examined for `server_running`, because the instance name
// is made from it.
Finding mdns_finding(const Config& config, uint16_t port, bool server_running, bool has_address) {
  if (!has_address)
    return {"mDNS", Verdict::Fails, "not checked: there is no address to advertise",
            "connect to the phone's network first"};
  const std::string instance = discovery::instance_name(config.name, port);
  std::unique_ptr<mdns::Responder> own;
  if (!server_running) {
    // No server advertises yet: publish the record for the check alone.
    char host[256] = "";
    ::gethostname(host, sizeof host - 1);
    discovery::Identity who{config.name, port, config.server_id};
    auto advert = discovery::make_advert(who, discovery::host_label(std::string(host)));
    auto record = advert.info(discovery::advertised_addresses());
    auto responder = mdns::make_responder();
    // Both results are tested together, and the record's error is reported first when both failed.
    if (!record.ok() || !responder.ok())
      return {"mDNS", Verdict::Fails,
              "the record could not be published (" +
                  (record.ok() ? responder.error().render() : record.error().render()) + ")",
              "phones will not find the server by name; use the QR code or the address"};
    if (auto s = (*responder)->register_service(*record); !s.ok())
      return {"mDNS", Verdict::Fails, "the record could not be published (" + s.error().render() + ")",
              "phones will not find the server by name; use the QR code or the address"};
    // Moves the responder out of this block; left in the local variable, it would be destroyed
    // before the browse below begins.
    own = std::move(*responder);
  }
  auto services = localnet::Services::system();
  services.timing.browse = std::chrono::seconds(8);
  bool browsed = true;
  // A copy of the original factory, taken before the member is replaced. The wrapper calls this
  // copy; calling the member would make it call itself.
  auto make = services.make_browser;
  // can_see_itself() returns only true or false, so the wrapper notes on the side whether a
  // browser could be made at all. That separates a network that cannot be browsed from a record
  // that is not seen, which need different advice.
  services.make_browser = [&browsed, make] {
    auto made = make();
    if (!made.ok()) browsed = false;
    return made;
  };
  bool seen = localnet::can_see_itself(instance, discovery::kServiceType, services);
  // Withdraws the temporary record before any of the results below returns. A failed shutdown is
  // ignored, because it says nothing about whether the record was seen.
  if (own) (void)own->shutdown();
  if (!browsed)
    return {"mDNS", Verdict::Fails, "the self-check could not browse the network",
            "phones may not find the server by name; use the QR code or the address"};
  if (seen) return {"mDNS", Verdict::Works, "the self-check sees \"" + instance + "\" on the network", ""};
  return {"mDNS", Verdict::Fails,
          "the self-check cannot see \"" + instance + "\": phones will not find it by name either",
          "let multicast DNS through the firewall (UDP port 5353); the QR code and the address still work"};
}

}  // namespace

// The configuration is read before the port is examined, because it supplies the default port and
// the name used for mDNS, yet its finding is held back and added last. Changing the order of the
// calls changes the order of the report.
std::vector<Finding> examine(const std::optional<std::filesystem::path>& config_path,
                             const std::optional<uint16_t>& port_arg) {
  std::vector<Finding> out;
  out.push_back(session_finding());
  out.push_back(input_finding());
  out.push_back(capture_finding());
  out.push_back(clipboard_finding());
  out.push_back(focus_finding());
  out.push_back(dialog_finding());
  for (auto& f : program_findings()) out.push_back(std::move(f));

  // The configuration as the server would read it; never created here.
  Config config;
  // Stands in when there is no file or it cannot be parsed, so the port and mDNS checks still run
  // with a usable name. A parsed file replaces the whole object, this name included.
  config.name = computer_name();
  std::filesystem::path path = config_path ? *config_path : user_config_dir() / "Pointwell" / "config.json";
  Finding conf{"configuration", Verdict::Works, "", ""};
  std::error_code ec;
  // With neither a given path nor a user folder, `path` above is only a relative
  // "Pointwell/config.json"; this test keeps it from being looked up in the current folder.
  if (config_path || !user_config_dir().empty()) {
    if (std::filesystem::exists(path, ec)) {
      auto parsed = Config::parse(read_text(path));
      if (parsed.ok()) {
        config = *parsed;
        const size_t n = config.trusted.size();
        conf.text = path.string() + ", " +
                    (n == 0 ? "no phone paired yet" : std::to_string(n) + (n == 1 ? " phone" : " phones") + " paired");
        if (n == 0) conf.todo = "pair a phone: start the server and scan the QR code";
      } else {
        conf = {"configuration", Verdict::Blocks, path.string() + " cannot be read (" + parsed.error().render() + ")",
                "fix the file or move it away (a new one is made, and phones must pair again)"};
      }
    } else {
      conf.text = path.string() + " does not exist yet (the first start creates it), no phone paired";
    }
  } else {
    conf = {"configuration", Verdict::Blocks, "no configuration folder (HOME is not set)", "set HOME"};
  }

  // An explicit port wins over the configured one, as an argument of 9000 does whatever the file
  // says.
  const uint16_t port = port_arg.value_or(config.port);
  // Looked up once and used twice, so the port line and the mDNS check agree on whether a server
  // is running.
  const PortUse use = port_use(port);
  out.push_back(port_finding(port, use));
  const auto addresses = netiface::lan_addresses();
  out.push_back(address_finding(addresses));
  out.push_back(mdns_finding(config, port, use.kind == PortUse::Kind::Server, !addresses.empty()));
  out.push_back(std::move(conf));
  return out;
}

// Prints the whole report to standard output in one piece and flushes it before returning, so it
// is complete even if the caller ends the process straight away.
int run(const std::optional<std::filesystem::path>& config_path, const std::optional<uint16_t>& port) {
  auto findings = examine(config_path, port);
  std::cout << render(findings) << std::flush;
  return exit_status(findings);
}

}  // namespace pointwell::doctor
