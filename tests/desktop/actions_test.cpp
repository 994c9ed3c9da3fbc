// System actions against recording fake programs: every program an action
// runs is replaced by a script in a private folder that records its name and
// arguments and answers as the test says. A program without a fake is never
// run: the runner fails instead.
#include "desktop/actions.h"

#include <gtest/gtest.h>

#include "desktop/desktop_entry.h"
#include "support/test_util.h"

namespace pointwell {
namespace {

namespace fs = std::filesystem;

class FakePrograms {
 public:
  // Adds a fake: it records "name [arg] [arg]..." (one record per call, args
  // may hold line breaks) and then runs `body`.
  void add(const std::string& name, const std::string& body = "exit 0\n") {
    testing::write_script(dir_ / name,
                          "{ printf '%s' \"$(basename \"$0\")\"; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; "
                          "printf '\\036'; } >> '" +
                              (dir_ / "calls").string() + "'\n" + body);
  }

  // Runs the fake of the same base name; fails for a program without one.
  actions::Runner runner() const {
    return
        [dir = dir_.path()](const std::vector<std::string>& argv, const RunOptions& options) -> Result<ProcessOutput> {
          auto fake = dir / fs::path(argv.at(0)).filename();
          if (!fs::exists(fake)) return Error("no fake for " + argv[0]);
          auto redirected = argv;
          redirected[0] = fake.string();
          return run_capture(redirected, options);
        };
  }

  std::vector<std::string> calls() const {
    std::string all = testing::read_text(dir_ / "calls");
    std::vector<std::string> out;
    for (size_t start = 0, end; (end = all.find('\036', start)) != std::string::npos; start = end + 1)
      out.push_back(all.substr(start, end - start));
    return out;
  }

  fs::path path(const std::string& rel) const { return dir_ / rel; }

 private:
  testing::TempDir dir_;
};

// Media keys that fail or succeed as told, recording each press.
struct FakeKeys {
  bool works = false;
  std::vector<int> pressed;
  std::function<Status(uint8_t)> fn() {
    return [this](uint8_t k) -> Status {
      pressed.push_back(k);
      if (works) return {};
      return Error("no media keys here");
    };
  }
};

std::string error_of(const Status& s) { return s.ok() ? "ok" : s.error().render(); }
template <class T>
std::string error_of(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().render();
}

class LinuxActionsTest : public ::testing::Test {
 protected:
  SystemActions make(std::map<std::string, std::string> env = {}) {
    actions::Services s;
    s.run = fakes_.runner();
    s.press_media_key = keys_.fn();
    s.env = [env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    s.find_app =
        [dirs = std::vector<fs::path>{fakes_.path("applications")}](const std::string& name) -> Result<std::string> {
      auto e = desktop_entry::find_by_name(desktop_entry::load_from(dirs), name);
      if (!e) return Error("no application named " + actions::quote(name));
      return e->path;
    };
    return actions::linux_desktop(std::move(s));
  }

  FakePrograms fakes_;
  FakeKeys keys_;
};

TEST_F(LinuxActionsTest, VolumeIsReadAndSetOnTheDefaultSinkInTheCLocale) {
  fakes_.add("pactl", R"(echo "LC_ALL=$LC_ALL" >&2
case "$1" in
  get-sink-volume) printf 'Volume: front-left: 42598 /  65%% / -11.23 dB,   front-right: 42598 /  65%% / -11.23 dB\n        balance 0.00\n' ;;
esac
)");
  auto a = make();
  auto level = a.volume_get();
  ASSERT_TRUE(level.ok()) << error_of(level);
  EXPECT_EQ(*level, 65);
  // Out-of-range levels are clamped before they reach the sink.
  for (int64_t v : {150, -5, 42}) EXPECT_TRUE(a.volume_set(v).ok());
  EXPECT_EQ(fakes_.calls(), (std::vector<std::string>{
                                "pactl [get-sink-volume] [@DEFAULT_SINK@]",
                                "pactl [set-sink-volume] [@DEFAULT_SINK@] [100%]",
                                "pactl [set-sink-volume] [@DEFAULT_SINK@] [0%]",
                                "pactl [set-sink-volume] [@DEFAULT_SINK@] [42%]",
                            }));
}

TEST_F(LinuxActionsTest, VolumeFailures) {
  struct Case {
    std::string pactl;
    std::string error;
  } cases[] = {
      // No sink: pactl answers, but with no level in it.
      {"echo 'No sink'\n", R"(parsing volume: no volume in percent in "No sink")"},
      {"echo 'Connection failure: Connection refused' >&2; exit 1\n",
       "pactl failed: Connection failure: Connection refused"},
      {"exit 1\n", "pactl failed"},
  };
  for (const auto& c : cases) {
    fakes_.add("pactl", c.pactl);
    EXPECT_EQ(error_of(make().volume_get()), c.error) << c.pactl;
  }
  actions::Services s;
  s.run = [](const std::vector<std::string>& argv, const RunOptions& o) {
    return run_capture({"/nonexistent/pactl"}, o);
  };
  EXPECT_EQ(error_of(actions::linux_desktop(s).volume_get()),
            "spawning pactl: running /nonexistent/pactl: No such file or directory (os error 2)");
}

TEST_F(LinuxActionsTest, MuteToggleSetsTheOppositeState) {
  // Anything but exactly "Mute: yes" counts as not muted.
  const std::pair<std::string, std::string> cases[] = {
      {"Mute: no", "1"}, {"Mute: yes", "0"}, {"Mute: maybe", "1"}, {"", "1"}};
  for (const auto& [state, set] : cases) {
    FakePrograms fakes;
    fakes.add("pactl", "[ \"$1\" = get-sink-mute ] && echo '" + state + "'\nexit 0\n");
    actions::Services s;
    s.run = fakes.runner();
    EXPECT_TRUE(actions::linux_desktop(s).mute_toggle().ok());
    EXPECT_EQ(fakes.calls(), (std::vector<std::string>{"pactl [get-sink-mute] [@DEFAULT_SINK@]",
                                                       "pactl [set-sink-mute] [@DEFAULT_SINK@] [" + set + "]"}))
        << state;
  }
}

TEST_F(LinuxActionsTest, MediaKeyFirstThenThePlayer) {
  fakes_.add("playerctl");
  auto a = make();
  // Unknown names press nothing and run nothing.
  EXPECT_EQ(error_of(a.media("stop")), "unknown media action: stop");
  EXPECT_TRUE(keys_.pressed.empty());

  keys_.works = true;
  EXPECT_TRUE(a.media("play_pause").ok());
  EXPECT_TRUE(fakes_.calls().empty());

  keys_.works = false;
  for (auto act : {"play_pause", "next", "prev"}) EXPECT_TRUE(a.media(act).ok()) << act;
  EXPECT_EQ(keys_.pressed, (std::vector<int>{16, 16, 17, 18}));
  EXPECT_EQ(fakes_.calls(),
            (std::vector<std::string>{"playerctl [play-pause]", "playerctl [next]", "playerctl [previous]"}));

  fakes_.add("playerctl", "echo 'No players found' >&2; exit 1\n");
  EXPECT_EQ(error_of(a.media("next")), "no media player running");
  fakes_.add("playerctl", "echo 'Could not execute command: GDBus.Error' >&2; exit 1\n");
  EXPECT_EQ(error_of(a.media("next")), "playerctl failed: Could not execute command: GDBus.Error");
}

TEST_F(LinuxActionsTest, PowerActions) {
  fakes_.add("systemctl");
  fakes_.add("loginctl", "[ \"$1\" = show-user ] && echo c2\nexit 0\n");
  const std::string uid = std::to_string(::getuid());
  struct Case {
    std::string act;
    std::map<std::string, std::string> env;
    std::string error;
    std::vector<std::string> calls;
  } cases[] = {
      {"sleep", {}, "ok", {"systemctl [suspend]"}},
      {"restart", {}, "ok", {"systemctl [reboot]"}},
      {"shutdown", {}, "ok", {"systemctl [poweroff]"}},
      {"logoff", {{"XDG_SESSION_ID", "7"}}, "ok", {"loginctl [terminate-session] [7]"}},
      // Started outside the login session: logind names the graphical one.
      {"logoff",
       {},
       "ok",
       {"loginctl [show-user] [" + uid + "] [--property=Display] [--value]", "loginctl [terminate-session] [c2]"}},
      {"logout", {}, "unknown power action: logout", {}},
      {"lock", {{"XDG_SESSION_ID", "7"}}, "ok", {"loginctl [lock-session] [7]"}},
  };
  for (const auto& c : cases) {
    size_t before = fakes_.calls().size();
    EXPECT_EQ(error_of(make(c.env).power(c.act)), c.error) << c.act;
    auto calls = fakes_.calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + before, calls.end()), c.calls) << c.act;
  }
  fakes_.add("systemctl", "echo 'Failed to suspend system: Access denied' >&2; exit 1\n");
  EXPECT_EQ(error_of(make().power("sleep")), "systemctl suspend failed: Failed to suspend system: Access denied");
  fakes_.add("loginctl", "exit 0\n");
  EXPECT_EQ(error_of(make().power("logoff")), "no graphical login session to end");
}

TEST_F(LinuxActionsTest, OpenersGetOneArgumentThatIsNeverInterpreted) {
  fakes_.add("xdg-open");
  fakes_.add("gio");
  testing::write_text(fakes_.path("applications/org.example.Notes.desktop"),
                      "[Desktop Entry]\nType=Application\nName=Notes\nExec=notes %U\n");
  testing::write_text(fakes_.path("applications/odd.desktop"),
                      "[Desktop Entry]\nType=Application\nName=-a; touch pwned $(touch pwned)\nExec=odd\n");
  auto a = make();
  const std::string hostile = "-x://a b;touch pwned|$(touch pwned)`touch pwned`";
  EXPECT_TRUE(a.open_url(hostile).ok());
  EXPECT_TRUE(a.open_url("https://example.com/?q=1&r=2").ok());
  EXPECT_TRUE(a.open_app("notes").ok());
  EXPECT_TRUE(a.open_app("-a; touch pwned $(touch pwned)").ok());
  EXPECT_EQ(error_of(a.open_app("Nope")), R"(no application named "Nope")");
  EXPECT_EQ(fakes_.calls(), (std::vector<std::string>{
                                "xdg-open [" + hostile + "]",
                                "xdg-open [https://example.com/?q=1&r=2]",
                                "gio [launch] [" + fakes_.path("applications/org.example.Notes.desktop").string() + "]",
                                "gio [launch] [" + fakes_.path("applications/odd.desktop").string() + "]",
                            }));
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(fakes_.path("pwned")));

  fakes_.add("xdg-open", "exit 4\n");
  EXPECT_EQ(error_of(a.open_url("https://example.com")),
            R"(xdg-open ["https://example.com"] failed with exit status: 4)");
  fakes_.add("gio", "kill -9 $$\n");
  EXPECT_EQ(error_of(a.open_app("Notes")), "gio [\"launch\", \"" +
                                               fakes_.path("applications/org.example.Notes.desktop").string() +
                                               "\"] failed with signal: 9");
}

class MacActionsTest : public ::testing::Test {
 protected:
  SystemActions make() {
    actions::Services s;
    s.run = fakes_.runner();
    s.press_media_key = keys_.fn();
    return actions::macos(std::move(s));
  }
  FakePrograms fakes_;
  FakeKeys keys_;
};

TEST_F(MacActionsTest, VolumeAndMuteThroughAppleScript) {
  fakes_.add("osascript", R"sh(case "$2" in
  "output volume of (get volume settings)") echo " 42" ;;
  "output muted of (get volume settings)") echo false ;;
esac
)sh");
  auto a = make();
  auto level = a.volume_get();
  ASSERT_TRUE(level.ok()) << error_of(level);
  EXPECT_EQ(*level, 42);
  EXPECT_TRUE(a.volume_set(150).ok());
  EXPECT_TRUE(a.volume_set(-5).ok());
  EXPECT_TRUE(a.mute_toggle().ok());
  EXPECT_EQ(fakes_.calls(), (std::vector<std::string>{
                                "osascript [-e] [output volume of (get volume settings)]",
                                "osascript [-e] [set volume output volume 100]",
                                "osascript [-e] [set volume output volume 0]",
                                "osascript [-e] [output muted of (get volume settings)]",
                                "osascript [-e] [set volume output muted true]",
                            }));

  fakes_.add("osascript", "echo true\n");
  EXPECT_TRUE(a.mute_toggle().ok());
  EXPECT_EQ(fakes_.calls().back(), "osascript [-e] [set volume output muted false]");

  const std::pair<std::string, std::string> failures[] = {
      {"echo 'missing value'\n", R"(parsing volume: not an integer: "missing value")"},
      {"echo '4 2'\n", R"(parsing volume: not an integer: "4 2")"},
      {"echo 'execution error: no output device (-1728)' >&2; exit 1\n",
       "osascript failed: execution error: no output device (-1728)"},
  };
  for (const auto& [body, error] : failures) {
    fakes_.add("osascript", body);
    EXPECT_EQ(error_of(a.volume_get()), error) << body;
  }
  fakes_.add("osascript", "echo -7\n");
  EXPECT_EQ(*a.volume_get(), -7);
}

TEST_F(MacActionsTest, MediaFallsBackToSpotifyOrMusic) {
  fakes_.add("osascript", "echo no-player\n");
  auto a = make();
  EXPECT_EQ(error_of(a.media("next")), "no media player running (Spotify/Music)");
  EXPECT_EQ(keys_.pressed, std::vector<int>{17});
  EXPECT_EQ(fakes_.calls(), std::vector<std::string>{"osascript [-e] [if application \"Spotify\" is running then\n"
                                                     "    tell application \"Spotify\" to next track\n"
                                                     "else if application \"Music\" is running then\n"
                                                     "    tell application \"Music\" to next track\n"
                                                     "else\n"
                                                     "    return \"no-player\"\n"
                                                     "end if]"});
  fakes_.add("osascript", "exit 0\n");
  EXPECT_TRUE(a.media("prev").ok());
  keys_.works = true;
  EXPECT_TRUE(a.media("play_pause").ok());
  EXPECT_EQ(fakes_.calls().size(), 2u);
  EXPECT_EQ(error_of(a.media("stop")), "unknown media action: stop");
}

TEST_F(MacActionsTest, PowerAndOpeners) {
  fakes_.add("osascript");
  fakes_.add("pmset");
  fakes_.add("open");
  auto a = make();
  for (auto act : {"sleep", "logoff", "restart", "shutdown"}) EXPECT_TRUE(a.power(act).ok()) << act;
  EXPECT_EQ(error_of(a.power("logout")), "unknown power action: logout");
  EXPECT_TRUE(a.open_url("-x://y").ok());
  EXPECT_TRUE(a.open_app("-Safari; rm x").ok());
  EXPECT_EQ(fakes_.calls(), (std::vector<std::string>{
                                "pmset [sleepnow]",
                                "osascript [-e] [tell application \"System Events\" to log out]",
                                "osascript [-e] [tell application \"System Events\" to restart]",
                                "osascript [-e] [tell application \"System Events\" to shut down]",
                                "open [--] [-x://y]",
                                "open [-a] [-Safari; rm x]",
                            }));
  fakes_.add("pmset", "exit 1\n");
  EXPECT_EQ(error_of(a.power("sleep")), "pmset sleepnow failed");
  fakes_.add("open", "exit 1\n");
  EXPECT_EQ(error_of(a.open_app("Nope")), R"(open ["-a", "Nope"] failed with exit status: 1)");
}

TEST(ActionText, QuotingAndVolumeParsing) {
  EXPECT_EQ(actions::quote("a \"b\" \\ \n\x1b"), R"("a \"b\" \\ \n\u{1b}")");
  EXPECT_EQ(actions::quote_list({"-a", "x y"}), R"(["-a", "x y"])");
  EXPECT_EQ(actions::parse_pactl_volume("Volume: mono: 65536 / 100% / 0.00 dB"), 100);
  EXPECT_EQ(actions::parse_pactl_volume("Volume: front-left: 98304 / 150% / 10.57 dB"), 150);
  EXPECT_EQ(actions::parse_pactl_volume("100 %"), std::nullopt);  // no digits right before the sign
  EXPECT_EQ(actions::parse_pactl_volume(""), std::nullopt);
}

}  // namespace
}  // namespace pointwell
