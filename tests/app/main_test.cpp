// The pointwell-server binary as a user runs it: options, exit statuses,
// error reports, the configuration it writes and the log file.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pairing/config.h"
#include "support/server_process.h"
#include "support/test_util.h"

// The binary is driven as on Linux: its opener is xdg-open and its
// configuration lives under ~/.config. On macOS (`open`, Application
// Support) these cases do not apply as written.
#if defined(__linux__)
namespace pointwell {
namespace {

using testing::read_text;
using testing::run_server;
using testing::ServerProcess;
using testing::TempDir;
using testing::write_script;
using testing::write_text;

// A PATH whose first folder holds a recording xdg-open, so that nothing a
// test starts opens a real browser.
std::string fake_opener_path(const TempDir& home) {
  // Each call appends its arguments as one line to "opened" in the home folder, so a test can see
  // both the address and how often the opener ran.
  write_script(home / "bin/xdg-open", "echo \"$@\" >> \"$HOME/opened\"\n");
  // The fake folder comes first so that it wins the lookup; the rest of PATH stays so that other
  // programs are still found.
  return (home / "bin").string() + ":" + std::getenv("PATH");
}

TEST(Main, HelpListsVisibleOptionsInOrderAndHidesTheRest) {
  TempDir home;
  auto r = run_server({"--help"}, home.path());
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> listed = {"--name NAME",     "--port PORT", "--dry-run",           "--check",
                                           "--serve",         "--uninstall", "--allow-firewall",    "--install",
                                           "--grant-uinput",  "--doctor",    "--qr-svg TEXT",       "--pair",
                                           "--reset-trusted", "--devices",   "--forget NAME_OR_ID", "--allow-shell",
                                           "--config CONFIG", "-h,--help",   "-V,--version"};
  // Each search starts at the previous match, so an option printed too early is not found again
  // and fails the assertion. The two spaces before and the one after keep "--check" from matching
  // inside "--check-screen".
  size_t at = 0;
  for (const auto& option : listed) {
    auto pos = r.out.find("  " + option + " ", at);
    ASSERT_NE(pos, std::string::npos) << option << " missing or out of order in:\n" << r.out;
    at = pos;
  }
  // These options still work when given; the permission code, for one, runs the program with
  // --check-screen. They are only kept out of the help.
  for (const char* hidden : {"--launchd", "--check-screen", "--request-screen"})
    EXPECT_EQ(r.out.find(hidden), std::string::npos) << hidden;
  EXPECT_NE(r.out.find("Desktop companion for the Pointwell iOS app: LAN discovery, pairing, and input injection."),
            std::string::npos);
  EXPECT_NE(r.out.find("Listen port (persisted; default 1978)\n"), std::string::npos);
  EXPECT_NE(r.out.find("Alternate config file path (default: OS config dir /Pointwell/config.json)\n"),
            std::string::npos);

  auto v = run_server({"--version"}, home.path());
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "pointwell-server 0.1.0\n");
  EXPECT_EQ(run_server({"-V"}, home.path()).out, "pointwell-server 0.1.0\n");
  EXPECT_EQ(run_server({"-h"}, home.path()).out, r.out);
}

// Bad arguments must be refused before the configuration is loaded or created. The usage goes to
// stderr, leaving stdout empty for scripts that read it.
TEST(Main, UsageErrorsExitWithTwoAndTouchNothing) {
  TempDir home;
  // 65536 is one more than a 16-bit port can hold.
  const std::vector<std::vector<std::string>> bad = {
      {"--port", "65536"},                      // out of range
      {"--port", "-1"},    {"--port", "19x8"},  // not a number
      {"--port"},                               // missing value
      {"--name"},          {"--frobnicate"},    // unknown option
      {"-n", "x"},                              // no short letters besides -h and -V
      {"stray"},                                // no positional arguments
  };
  for (const auto& args : bad) {
    auto r = run_server(args, home.path());
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_NE(r.err.find("Usage: pointwell-server [OPTIONS]"), std::string::npos) << r.err;
  }
  // One check after the loop covers all the runs, because they share the same home folder.
  EXPECT_FALSE(std::filesystem::exists(home / ".config"));
}

TEST(Main, BrokenConfigurationStopsStartupWithTheChain) {
  TempDir home;
  struct Case {
    std::string text, cause;
  };
  // In the first text "n" could still begin null, so the error is placed at the second character,
  // "o". The second text is valid JSON but lacks a required field, which shows that no default
  // port is filled in.
  const Case cases[] = {
      {"not json at all", "parse error at line 1, column 2"},
      {R"({"server_id":"s","name":"n"})", "missing field `port`"},
      // Nested two million levels deep: refused, not a crash.
      {std::string(2000000, '[') + std::string(2000000, ']'), "nested more than 64 levels deep"},
  };
  for (const auto& c : cases) {
    auto path = home / "config.json";
    write_text(path, c.text);
    auto r = run_server({"--config", path.string(), "--name", "X"}, home.path());
    EXPECT_EQ(r.status, 1);
    // rfind with position 0 can match only at the start, so this is a prefix test: the message
    // must begin this way, and whatever follows the cause is left open.
    EXPECT_EQ(r.err.rfind("Error: parsing " + path.string() + "\n\nCaused by:\n    " + c.cause, 0), 0u) << r.err;
    // --name would have rewritten the file had it been loaded; a configuration that cannot be
    // parsed must stay as the user left it.
    EXPECT_EQ(read_text(path), c.text);
  }
}

TEST(Main, ConfigurationThatCannotBeWrittenFailsTheNameChange) {
  TempDir home;
  // A new configuration whose folder cannot be made.
  write_text(home / "blocker", "");
  // "blocker" is a regular file, so no folder can be made beneath it, whatever rights the test
  // runs with. The system's own wording after "Caused by:" is not compared.
  auto r = run_server({"--config", (home / "blocker/Pointwell/config.json").string()}, home.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: creating " + (home / "blocker/Pointwell").string() + "\n\nCaused by:\n", 0), 0u)
      << r.err;

  // An existing one whose temporary file cannot be written: the file is
  // left exactly as it was.
  auto path = home / "config.json";
  // This call also creates the file, giving the later comparison a valid configuration to start
  // from.
  ASSERT_TRUE(Config::load_or_create(path).ok());
  const std::string before = read_text(path);
  // A folder under the temporary file's name makes opening it for writing fail with error 21, even
  // for root. Changing permissions instead would not stop root.
  std::filesystem::create_directories(home / "config.json.tmp");
  r = run_server({"--config", path.string(), "--name", "X"}, home.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: writing " + (home / "config.json.tmp").string() +
                       "\n\nCaused by:\n    Is a directory (os error 21)\n");
  // The new text goes to the temporary file first, so a failure there never reaches the real one.
  EXPECT_EQ(read_text(path), before);
}

TEST(Main, DevicesListing) {
  TempDir home;
  auto path = home / "cfg.json";
  auto r = run_server({"--config", path.string(), "--devices"}, home.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No phone is paired with this computer.\n");

  auto c = Config::load_or_create(path);
  ASSERT_TRUE(c.ok());
  // The name is changed only in memory and no save is called here. The second run can print
  // "Studio" only because trust_device writes the whole configuration, not just the new phone.
  c->name = "Studio";
  ASSERT_TRUE(c->trust_device("id-1", "Ana's iPhone").ok());
  ASSERT_TRUE(c->trust_device("id-2", "Pixel").ok());
  r = run_server({"--config", path.string(), "--devices"}, home.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Paired with Studio:\n"
            "  Ana's iPhone   (id-1)\n"
            "  Pixel   (id-2)\n"
            "\n"
            "Unpair one with:  pointwell-server --forget \"<name>\"\n");
}

// Holds a listening socket on 0.0.0.0 so the server sees its port taken.
struct PortHolder {
  // The holder must outlive the server runs that are meant to find the port taken, since its
  // destructor releases the port.
  int fd = -1;
  uint16_t port = 0;
  PortHolder() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so sin_port is 0 and the kernel picks a free port; tests running side by side then
    // do not compete for a fixed number.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    // getsockname reads this as the size of the buffer before writing the length, so it has to be
    // set first. The call replaces the zero port in the address with the one chosen.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // The address holds the port in network byte order, while the command line needs the host's
    // number.
    port = ntohs(a.sin_port);
  }
  ~PortHolder() { ::close(fd); }
};

TEST(Main, TakenPortHandsOffToThePairingPageAndPersistsNothing) {
  TempDir home;
  PortHolder holder;
  auto path = home / "config.json";
  auto c = Config::load_or_create(path);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c->trust_device("id-1", "Ana").ok());
  // Taken after the phone was added, so that both a changed name and a cleared list would show as
  // a difference.
  const std::string before = read_text(path);

  std::string path_env = fake_opener_path(home);
  // --name and --reset-trusted would each alter the file. They are passed to show that the taken
  // port is noticed before any setting is saved.
  auto r =
      run_server({"--config", path.string(), "--port", std::to_string(holder.port), "--name", "New", "--reset-trusted"},
                 home.path(), {{"PATH", path_env}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Pointwell is already running, opening the pairing page.\n");
  // The pairing page is served one port above the listening port. Comparing the whole file also
  // shows that the browser was opened exactly once.
  EXPECT_EQ(read_text(home / "opened"), "http://127.0.0.1:" + std::to_string(holder.port + 1) + "/\n");
  EXPECT_EQ(read_text(path), before);

  // An opener that fails makes the hand-off fail with its status.
  write_script(home / "bin/xdg-open", "exit 3\n");
  // The opener's 3 appears only in the message; the server itself ends with 1, as for its other
  // run-time errors.
  r = run_server({"--config", path.string(), "--port", std::to_string(holder.port)}, home.path(), {{"PATH", path_env}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: opening the browser failed with exit status: 3\n");
}

TEST(Main, NamePortAndResetArePersistedBeforeServing) {
  TempDir home;
  // The log file is written only if this folder exists already, so it has to be made before the
  // server starts.
  std::filesystem::create_directories(home / "Library/Logs");
  auto path = home / ".config/Pointwell/config.json";
  auto c = Config::load_or_create(path);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c->trust_device("id-1", "Ana").ok());

  // No --config is given, so the server must find the file prepared above at its default place
  // under the home folder. Port 5000 has to be free on the machine running the test.
  ServerProcess server({"--name", "Desk", "--port", "5000", "--reset-trusted"}, home.path(),
                       {{"PATH", fake_opener_path(home)}});
  ASSERT_TRUE(server.started());
  // The server runs alongside the test, so each line is waited for before anything that depends on
  // it is checked.
  ASSERT_TRUE(server.wait_for("Trusted devices cleared.\n")) << server.out() << server.err();
  ASSERT_TRUE(server.wait_for("listening on 0.0.0.0:5000")) << server.out();
  // The banner comes after the settings were saved.
  EXPECT_LT(server.out().find("Trusted devices cleared."), server.out().find("  Desk, ws://"));
  // Read while the server is still running, which shows that the settings were saved on the way up
  // and not at shutdown.
  auto saved = Config::load_or_create(path);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->name, "Desk");
  EXPECT_EQ(saved->port, 5000);
  EXPECT_TRUE(saved->trusted.empty());
  // Clearing the trusted phones must not give the computer a new identity.
  EXPECT_EQ(saved->server_id, c->server_id);
  server.stop();

  // The same lines went to the log file, without colours.
  std::string logged = read_text(home / "Library/Logs/Pointwell-server.log");
  // Read after stop(), when the server no longer writes to the log.
  EXPECT_NE(logged.find(" INFO pointwell_server::server: listening on 0.0.0.0:5000"), std::string::npos) << logged;
  // 0x1b is the escape character that begins a terminal colour sequence.
  EXPECT_EQ(logged.find('\x1b'), std::string::npos);
}

TEST(Main, NoLogFolderMeansNoLogFileAndColoursFollowNoColor) {
  TempDir home;
  ServerProcess server({"--dry-run"}, home.path(), {{"NO_COLOR", ""}, {"PATH", fake_opener_path(home)}});
  ASSERT_TRUE(server.wait_for("listening on")) << server.err();
  // Colours are expected on the captured output here, whereas the log file in the test above must
  // hold none.
  EXPECT_NE(server.out().find('\x1b'), std::string::npos);
  server.stop();
  // The server must not create the folder itself, not even the part above Logs.
  EXPECT_FALSE(std::filesystem::exists(home / "Library"));
}

}  // namespace
}  // namespace pointwell
#endif  // __linux__
