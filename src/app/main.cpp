// pointwell-server: the process entry point. Installs logging, parses the
// command line, runs at most one one-shot command, and otherwise loads the
// configuration and starts serving.
#if defined(__linux__)
#include <malloc.h>
#endif
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include <atomic>
#include <chrono>
#include <thread>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app/desktop_session.h"
#include "app/doctor.h"
#include "app/install.h"
#include "app/permission.h"
#include "app/relocate.h"
#include "base/accept_retry.h"
#include "base/error.h"
#include "base/logging.h"
#include "base/process.h"
#include "base/remote_desktop.h"
#include "desktop/clipboard.h"
#include "desktop/focus.h"
#include "input/remote_injector.h"
#include "screen/hub.h"
#include "discovery/discovery.h"
#include "discovery/netiface.h"
#include "input/event_injector.h"
#include "input/injector.h"
#include "pairing/banner.h"
#include "pairing/config.h"
#include "pairing/pairing_page.h"
#include "phone/runtime.h"
#include "phone/server.h"
#include "screen/capture.h"
#include "screen/mac_capture.h"

namespace pointwell {
namespace {

constexpr const char* kAbout =
    "Desktop companion for the Pointwell iOS app: LAN discovery, pairing, and input injection.";

struct Args {
  std::optional<std::string> name;
  std::optional<uint16_t> port;
  bool dry_run = false;
  bool launchd = false;
  bool check = false;
  bool check_screen = false;
  bool request_screen = false;
  bool serve = false;
  bool uninstall = false;
  bool allow_firewall = false;
  bool install = false;
  bool grant_uinput = false;
  bool doctor = false;
  std::optional<std::string> qr_svg;
  bool pair = false;
  bool reset_trusted = false;
  bool devices = false;
  std::optional<std::string> forget;
  bool allow_shell = false;
  std::optional<std::filesystem::path> config;
};

std::string usage_error(const CLI::App*, const CLI::Error& e) {
  return std::string("error: ") + e.what() +
         "\n\nUsage: pointwell-server [OPTIONS]\n\nFor more information, try '--help'.\n";
}

// Parses the command line. Returns the exit status when the process should
// end here (help, version, or a usage error).
std::optional<int> parse_args(int argc, char** argv, Args& args) {
  CLI::App app(kAbout, "pointwell-server");
  // Help and version come last in the listing; they are added at the end.
  app.set_help_flag();
  app.failure_message(usage_error);
  app.get_formatter()->column_width(34);

  std::string name, qr_text, forget_key, config_path;
  int64_t port = 0;
  auto* name_opt =
      app.add_option("--name", name, "Display name advertised on the network (persisted)")->type_name("NAME");
  auto* port_opt = app.add_option("--port", port, "Listen port (persisted; default 1978)")
                       ->type_name("PORT")
                       ->check(CLI::Validator(
                           [](std::string& text) -> std::string {
                             int64_t v = -1;
                             if (!CLI::detail::lexical_cast(text, v) || v < 0 || v > 65535)
                               return text + " is not an integer from 0 to 65535";
                             return {};
                           },
                           ""));
  app.add_flag("--dry-run", args.dry_run, "Count input events instead of injecting them (no permissions needed)");
  app.add_flag("--launchd", args.launchd,
               "Set only by the LaunchAgent plist. Marks this process as one launchd will resurrect, which is what "
               "lets it restart itself when a permission arrives. Never pass it by hand: with nothing behind it, "
               "exiting is not restarting")
      ->group("");
  app.add_flag("--check", args.check, "Report the Accessibility permission status and exit");
  app.add_flag("--check-screen", args.check_screen,
               "Exit 0 if this app holds Screen Recording, 1 if not. The system answers a process's screen-capture "
               "question once for the life of that process, so the permission watcher starts a fresh copy of this "
               "program whenever it needs a fresh answer")
      ->group("");
  app.add_flag("--request-screen", args.request_screen,
               "Ask macOS for Screen Recording and exit. Asking registers the application in the Screen Recording "
               "list and must come from a process whose main thread is free, which the server's main thread never "
               "is")
      ->group("");
  app.add_flag("--serve", args.serve,
               "Always serve, never fall back to showing the pairing page. The login agent passes this: without it, "
               "a relaunch that races the previous instance would open a browser tab and exit instead of serving");
  app.add_flag("--uninstall", args.uninstall, "Remove Pointwell from this computer (Windows)");
  app.add_flag("--allow-firewall", args.allow_firewall,
               "Add the inbound firewall rule and exit. Run elevated by the installer; not meant to be typed");
  app.add_flag("--install", args.install, "Install into this user's own account and start with the session (Linux)");
  app.add_flag("--grant-uinput", args.grant_uinput,
               "Write the udev rule that lets this user create a virtual input device, and exit. Asks for sudo once; "
               "nothing else here ever needs root");
  app.add_flag("--doctor", args.doctor,
               "Report what this computer can and cannot do, and exit. The one command to run when the phone "
               "connects but nothing happens");
  auto* qr_opt = app.add_option("--qr-svg", qr_text,
                                "Print a QR code for any text, as SVG, and exit. Used to build the download page's "
                                "\"get the app\" code")
                     ->type_name("TEXT");
  app.add_flag("--pair", args.pair, "Show the pairing page (QR + PIN) for a server already running");
  app.add_flag("--reset-trusted", args.reset_trusted, "Forget all paired devices");
  app.add_flag("--devices", args.devices, "List the phones paired with this computer, and exit");
  auto* forget_opt = app.add_option("--forget", forget_key,
                                    "Unpair one phone, by the name shown in --devices or its id. Works while the "
                                    "server is running: it is told, so the phone drops now rather than the next time "
                                    "it happens to reconnect")
                         ->type_name("NAME_OR_ID");
  app.add_flag("--allow-shell", args.allow_shell,
               "Let macros run shell commands (off by default: any paired phone could then execute arbitrary "
               "commands on this computer)");
  auto* config_opt = app.add_option("--config", config_path,
                                    "Alternate config file path (default: OS config dir /Pointwell/config.json)")
                         ->type_name("CONFIG");
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", "pointwell-server " POINTWELL_VERSION, "Print version");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::CallForVersion&) {
    std::cout << "pointwell-server " POINTWELL_VERSION "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << usage_error(&app, e);
    return 2;
  }
  if (name_opt->count()) args.name = name;
  if (port_opt->count()) args.port = static_cast<uint16_t>(port);
  if (qr_opt->count()) args.qr_svg = qr_text;
  if (forget_opt->count()) args.forget = forget_key;
  if (config_opt->count()) args.config = std::filesystem::path(config_path);
  return std::nullopt;
}

// "--devices": the paired phones, or a line saying there are none.
void print_devices(const Config& config) {
  if (config.trusted.empty()) {
    std::cout << "No phone is paired with this computer.\n";
    return;
  }
  std::cout << "Paired with " << config.name << ":\n";
  for (const auto& d : config.trusted) std::cout << "  " << d.name << "   (" << d.device_id << ")\n";
  std::cout << "\nUnpair one with:  pointwell-server --forget \"<name>\"\n";
}

// "--check-screen" and "--request-screen": whether this process may capture
// the screen. Exit status 0 when it may, 1 when not.
int check_screen(bool request, logging::Logger& log) {
  const bool granted = request ? screen::request_screen_recording() : screen::screen_recording_granted();
  if (request) log->info("screen recording asked for from a fresh process granted={}", granted);
  else log->info("screen recording checked from a fresh process granted={}", granted);
  std::cerr << (granted ? "screen recording: granted\n" : "screen recording: not granted\n") << std::flush;
  logging::flush();
  return granted ? 0 : 1;
}

// "--forget": through the running server when one answers (so the phone is
// disconnected now), else in the file.
Result<int> forget(Config& config, const std::string& key) {
  auto asked = pairing_page::forget_via_running_server(config.port, key);
  PW_TRY(asked);
  switch (*asked) {
    case pairing_page::ForgetOutcome::Done:
      std::cout << "Unpaired " << key << ". It has been disconnected.\n";
      return 0;
    case pairing_page::ForgetOutcome::Refused:
      std::cout << "No phone called " << key << " is paired. Try --devices.\n";
      return 0;
    case pairing_page::ForgetOutcome::NoServer: break;
  }
  auto removed = config.forget_device(key);
  PW_TRY(removed);
  if (!*removed) std::cout << "No phone called " << key << " is paired. Try --devices.\n";
  else std::cout << "Unpaired " << (*removed)->name << ".\n";
  return 0;
}

#if defined(POINTWELL_HAVE_DBUS)
// The desktop portal's session, restored from the last start's answer when
// the portal can; the answer for the next start is kept in the
// configuration. Nothing when the portal refused (logged).
std::shared_ptr<remote::Session> start_portal(Config& config, logging::Logger& log) {
  remote::PortalOptions options;
  options.restore_token = config.portal_restore_token;
  if (options.restore_token.empty())
    log->info("desktop: asking the desktop portal for a session; where the computer asks to share the screen, "
              "answer with \"Allow remote interaction\" on");
  auto started = remote::start_portal_session(options);
  if (!started) {
    log->error("desktop portal session unavailable ({}); input goes through XWayland", started.error().render());
    return nullptr;
  }
  if (started->restore_token != config.portal_restore_token) {
    config.portal_restore_token = started->restore_token;
    if (auto saved = config.save(); !saved)
      log->warn("the desktop's answer is not kept for the next start: {}", saved.error().render());
  }
  if ((started->devices & 3) != 3)
    log->warn("the desktop allowed only the screen picture: phones cannot move the pointer or type; restart the "
              "server and turn on \"Allow remote interaction\" when asked");
  return started->session;
}
#endif

// Runs the process; returns its exit status or the error that ends it.
Result<int> run(int argc, char** argv, logging::Logger& log) {
  Args args;
  if (auto status = parse_args(argc, argv, args)) return *status;

  if (args.launchd) ::setenv("POINTWELL_LAUNCHD", "1", 1);
#if defined(__APPLE__)
  // A refused capture starts the Screen Recording watch and asks the user.
  screen::set_permission_flow(
      {[] { permission::macos::watch_screen_recording(); }, [] { permission::macos::ask_screen_recording(); }});
#endif

  // One-shot commands that need no configuration.
  if (args.check_screen) return check_screen(false, log);
  if (args.request_screen) return check_screen(true, log);
  if (args.check) {
    auto session = desktop_session::choose();
    if (session.path == desktop_session::Path::GnomeRemote || session.path == desktop_session::Path::Portal ||
        session.path == desktop_session::Path::Wlroots)
      std::cout << session.text << ": real injection available\n";
    else
      std::cout << input::check_report(desktop_session::wayland_warning());
    return 0;
  }
  if (args.qr_svg) {
    std::cout << pairing_page::qr_svg(*args.qr_svg) << "\n";
    return 0;
  }
#if defined(__linux__)
  // Linux gives these their meaning; elsewhere they start the server as if
  // absent.
  if (args.doctor) return doctor::run(args.config, args.port);
  if (args.install) return install::install(install::Environment::system(), std::cout);
  if (args.uninstall) return install::uninstall(install::Environment::system(), std::cout);
#endif

  auto loaded = Config::load_or_create(args.config);
  PW_TRY(loaded);
  Config config = std::move(loaded).value();

  if (args.pair) {
    PW_TRY(pairing_page::open_in_browser(args.port.value_or(config.port)));
    return 0;
  }
  if (args.devices) {
    print_devices(config);
    return 0;
  }
  if (args.forget) return forget(config, *args.forget);

  const uint16_t port = args.port.value_or(config.port);

  // Another program holds the port, most likely a copy of this one: show its
  // pairing page instead of starting a second server.
  if (!args.serve && !netiface::port_is_free(port)) {
    std::cout << "Pointwell is already running, opening the pairing page.\n" << std::flush;
    PW_TRY(pairing_page::open_in_browser(port));
    return 0;
  }

  if (args.name) {
    config.name = *args.name;
    PW_TRY(config.save());
  }
  if (args.port) {
    config.port = *args.port;
    PW_TRY(config.save());
  }
  if (args.reset_trusted) {
    config.trusted.clear();
    PW_TRY(config.save());
    std::cout << "Trusted devices cleared.\n" << std::flush;
  }

#if defined(__APPLE__)
  // A copy run from a download's temporary location moves itself to
  // ~/Applications and ends here.
  relocate::ensure_stable_location();
#endif
  // Many connections at once should meet the listeners' own limits, not the
  // process's descriptor limit.
  log->debug("open file limit {}", raise_descriptor_limit());

  // The way to the desktop: on GNOME Wayland a remote-desktop session,
  // which input (and the screen) share for the server's whole run.
  auto session_choice = desktop_session::choose();
  log->info("desktop: {}", session_choice.text);
  std::shared_ptr<remote::Session> remote_session;
#if defined(POINTWELL_HAVE_DBUS)
  if (session_choice.path == desktop_session::Path::GnomeRemote && !args.dry_run) {
    auto started = remote::start_mutter_session();
    if (started) remote_session = std::move(started).value();
    else
      log->error("GNOME remote-desktop session unavailable ({}); input goes through XWayland",
                 started.error().render());
  }
  if (session_choice.path == desktop_session::Path::Portal && !args.dry_run) {
    if (auto started = start_portal(config, log)) remote_session = std::move(started);
  }
#endif
  // A wlroots compositor is driven through its own protocols, each service
  // on a connection of its own.
  const bool on_wlroots = session_choice.path == desktop_session::Path::Wlroots;
  auto injector = [&] {
#if defined(POINTWELL_HAVE_WLR)
    if (on_wlroots && !args.dry_run)
      return input::spawn_with([] { return input::make_backend(false, [] { return input::build_wlr_backend(); }); });
#endif
#if defined(POINTWELL_HAVE_DBUS)
    if (remote_session)
      return input::spawn_with([remote_session] {
        return input::make_backend(false, [remote_session] { return input::build_remote_backend(remote_session); });
      });
#endif
    return input::spawn(args.dry_run, desktop_session::wayland_warning());
  }();
  PW_TRY(injector);

  auto shared = std::make_shared<Shared>(std::move(config), std::move(injector).value());
  shared->dry_run = args.dry_run;
#if defined(POINTWELL_HAVE_PIPEWIRE)
  // On GNOME Wayland the picture is the session's screen-cast stream.
  if (remote_session) shared->hub = screen::Hub::create(screen::ScreenServices::from_session(remote_session));
#endif
#if defined(POINTWELL_HAVE_WLR)
  if (on_wlroots) shared->hub = screen::Hub::create(screen::ScreenServices::wlroots());
#endif
  // The clipboard and the desktop: every clipboard change goes out on the
  // clip channel from here on.
  shared->pasteboard =
      remote_session && remote_session->has_clipboard() ? clipboard::make_remote_pasteboard(remote_session)
                                                        : clipboard::system_pasteboard();
#if defined(POINTWELL_HAVE_WLR)
  if (on_wlroots) {
    shared->pasteboard = clipboard::make_wlr_pasteboard();
    if (!shared->pasteboard) {
      log->warn("clipboard: the compositor shares none (no data-control); phones see an empty one");
      shared->pasteboard = clipboard::headless_pasteboard();
    }
  }
#endif
  PW_TRY(clipboard::spawn_watcher(shared->pasteboard, shared->clip_tx));
  // GNOME and KDE tell no other program which application is in front
  // (XWayland would name only X11 windows): the accessibility bus does for
  // the applications that take part, else phones are sent none.
  std::shared_ptr<focus::Desktop> wayland_focus;
  std::string no_focus;
#if defined(POINTWELL_HAVE_DBUS)
  if (remote_session) wayland_focus = focus::make_atspi_desktop(no_focus);
#endif
#if defined(POINTWELL_HAVE_WLR)
  if (on_wlroots) wayland_focus = focus::make_wlr_desktop(no_focus);
#endif
  const bool own_desktop = remote_session || on_wlroots;
  if (wayland_focus) shared->frontmost = [wayland_focus] { return wayland_focus->frontmost(); };
  else if (own_desktop) shared->frontmost = [] { return std::optional<AppInfo>{}; };
  else shared->frontmost = [] { return focus::frontmost(); };
  if (on_wlroots && wayland_focus)
    shared->running_apps = [wayland_focus] { return focus::running_list(wayland_focus->running()); };
  else shared->running_apps = [] { return focus::running_apps(); };
#if defined(__APPLE__)
  // Without Accessibility nothing moves: ask, watch, and restart once granted.
  permission::macos::ensure();
#endif

  // Phones find the server by its mDNS record; without one it is no use.
  {
    discovery::Identity advertised;
    {
      std::lock_guard lock(shared->config_mutex);
      advertised = {shared->config.name, shared->config.port, shared->config.server_id};
    }
    PW_TRY(discovery::advertise(advertised));
  }

  shared->allow_shell = args.allow_shell;
  // Blocking work (dialogs, child processes, probes) never runs on the
  // runtime's worker threads.
  asio::thread_pool blocking(16);
  shared->blocking = &blocking;
  const BannerInput banner_input{shared->dry_run, input::chosen_path, input::degraded};
  shared->print_banner = [weak = std::weak_ptr<Shared>(shared), banner_input] {
    if (auto s = weak.lock()) print_pairing_banner(*s, banner_input);
  };

  if (args.allow_shell) log->warn("shell steps in macros are ENABLED, any paired device can run commands");
  print_pairing_banner(*shared, banner_input);

  if (!args.serve) {
    uint16_t page_port;
    {
      std::lock_guard lock(shared->config_mutex);
      page_port = shared->config.port;
    }
    std::thread([page_port, log] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      auto opened = pairing_page::open_in_browser(page_port);
      if (!opened.ok()) log->info("could not open the pairing page ({}); the QR is above", opened.error().render());
    }).detach();
  }

  // The runtime: one event loop and thread per core it may use; each
  // connection lives on one of them. It lives until the process ends: `exit`
  // runs on one of its threads and must not take it down.
  static Runtime& runtime = *new Runtime(Runtime::usable_cores());
  shared->next_loop = []() -> asio::io_context& { return runtime.next(); };
  asio::io_context& ioc = runtime.main();
  asio::co_spawn(ioc, pairing_page::serve(shared), [log](std::exception_ptr e, Status result) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        log->warn("pairing page unavailable: {}", ex.what());
      }
    } else if (!result.ok()) {
      log->warn("pairing page unavailable: {}", result.error().render());
    }
  });
  asio::co_spawn(ioc, server::run(shared), [log](std::exception_ptr e, Status result) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        log->error("server stopped: {}", ex.what());
      }
    } else if (!result.ok()) {
      log->error("server stopped: {}", result.error().render());
    }
  });
  // Interrupted or terminated: stop the runtime, write out the log and end
  // through `exit`, so that what is registered with it runs (in sanitizer
  // builds, the leak check, which then decides the exit status).
  // The runtime's threads park instead of ending: a thread ending while
  // `exit` runs would free OpenSSL's per-thread state while OpenSSL's own
  // exit handler frees it too (a double free). `exit` waits (at most 2 s)
  // until every other loop has stopped.
  runtime.park_on_stop();
  static asio::signal_set& stop_signals = *new asio::signal_set(ioc, SIGINT, SIGTERM);
  // The screen's threads end first: one still closing its display while
  // the exit takes the process's shared state apart can crash it.
  stop_signals.async_wait([hub = shared->hub](const boost::system::error_code& ec, int) {
    if (ec) return;
    if (hub) hub->stop_for_exit(std::chrono::milliseconds(1500));
    runtime.stop();
    runtime.wait_stopped(std::chrono::seconds(2));
    logging::flush();
    std::fflush(stdout);
    std::exit(0);
  });
  runtime.start();
  if (on_wlroots) {
    if (!wayland_focus) {
      log->info("frontmost application: not known here ({})", no_focus);
    } else if (auto stopped = wayland_focus->observe_forever(shared->focus_tx)) {
      log->warn("the frontmost application is not known from here on: {}", *stopped);
    }
    for (;;) ::pause();
  }
  if (remote_session) {
    const char* desktop = session_choice.path == desktop_session::Path::GnomeRemote ? "GNOME" : "this desktop";
    if (wayland_focus) {
      log->info("frontmost application: {} tells no other program which application is in front; the "
                "accessibility bus names it for the applications that take part",
                desktop);
      if (auto stopped = wayland_focus->observe_forever(shared->focus_tx))
        log->warn("the frontmost application is not known from here on: {}", *stopped);
    } else {
      log->info("frontmost application: {} tells no other program which application is in front ({})", desktop,
                no_focus);
    }
    for (;;) ::pause();
  }
  // The main thread belongs to the frontmost-application observer from here
  // on; the runtime and everything else live as long as the process.
  focus::run_on_main_thread(shared->focus_tx);
}

}  // namespace
}  // namespace pointwell

#if defined(__SANITIZE_ADDRESS__)
// The leak check runs at `exit`, while the runtime's threads are still
// alive; OpenSSL keeps a little state per thread that only a thread's own
// end gives back. That is not a leak of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }
#endif

int main(int argc, char** argv) {
  using namespace pointwell;
#if defined(__GLIBC__)
  // Blocks of a megabyte or more (a picture for the clipboard, a large
  // message) are mapped on their own and given back to the system when
  // freed. By default glibc raises this threshold after such a block is
  // freed, and the next pictures then stay in the heap for good.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
  const char* home = std::getenv("HOME");
  auto guard = logging::init(home ? home : "");
  auto log = logging::get("pointwell_server");
  auto result = run(argc, argv, log);
  logging::flush();
  if (!result.ok()) {
    std::cerr << result.error().report() << std::flush;
    return 1;
  }
  return *result;
}
