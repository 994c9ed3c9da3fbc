#include "desktop/desktop_entry.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/test_util.h"

namespace pointwell::desktop_entry {
namespace {

using testing::TempDir;
using testing::write_text;

std::string app(const std::string& name, const std::string& extra = "") {
  return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + name + " %U\n" + extra;
}

Entry entry(std::string id, std::string name, bool hidden = false, std::string wm = "") {
  Entry e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.no_display = hidden;
  e.startup_wm_class = std::move(wm);
  return e;
}

TEST(DesktopEntry, ParsesTheMainGroupOnly) {
  auto e = parse(
      "# a comment\n"
      "[Desktop Entry]\r\n"
      "Type=Application\n"
      "Name[de]=Rechner\n"
      "Name = Calc\\sulator \n"
      "Name=Second name is ignored\n"
      "Exec=calc --new-window %U\n"
      "StartupWMClass=Calc\n"
      "\n"
      "[Desktop Action new]\n"
      "Name=New Window\n"
      "NoDisplay=true\n");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "Calc ulator");
  EXPECT_EQ(e->exec, "calc --new-window %U");
  EXPECT_EQ(e->startup_wm_class, "Calc");
  EXPECT_FALSE(e->no_display);
  EXPECT_TRUE(e->id.empty());
}

TEST(DesktopEntry, RejectsWhatIsNotAnApplication) {
  struct Case {
    const char* why;
    std::string text;
  } cases[] = {
      {"a link, not an application", "[Desktop Entry]\nType=Link\nName=Site\nURL=http://x\n"},
      {"no Type", "[Desktop Entry]\nName=Calc\n"},
      {"no Name", "[Desktop Entry]\nType=Application\nExec=calc\n"},
      {"empty Name", "[Desktop Entry]\nType=Application\nName=\n"},
      {"another group first", "[Desktop Action x]\nName=X\n[Desktop Entry]\nType=Application\nName=Calc\n"},
      {"a key before any group", "Name=Calc\n[Desktop Entry]\nType=Application\nName=Calc\n"},
      {"unterminated group header", "[Desktop Entry\nType=Application\nName=Calc\n"},
      {"invalid UTF-8", "[Desktop Entry]\nType=Application\nName=Ca\xff\xfelc\n"},
      {"empty file", ""},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse(c.text)) << c.why;
}

TEST(DesktopEntry, HiddenAndNoDisplayBothHide) {
  EXPECT_TRUE(parse(app("A", "NoDisplay=true\n"))->no_display);
  EXPECT_TRUE(parse(app("A", "Hidden=true\n"))->no_display);
  EXPECT_FALSE(parse(app("A", "NoDisplay=false\nHidden=false\n"))->no_display);
}

TEST(DesktopEntry, LoadsFoldersInOrderWithSubfolderIdsAndEarlierIdsWinning) {
  TempDir t;
  auto user = t / "user/applications", sys = t / "sys/applications";
  write_text(user / "editor.desktop", app("My Editor"));
  write_text(user / "notes.desktop", "[Desktop Entry]\nType=Link\nName=Notes link\n");
  write_text(sys / "editor.desktop", app("System Editor"));
  write_text(sys / "notes.desktop", app("Notes"));
  write_text(sys / "kde/konsole.desktop", app("Konsole"));
  write_text(sys / "broken.desktop", "not a desktop file");
  write_text(sys / "readme.txt", app("Not a desktop file name"));
  write_text(sys / "zeta.desktop", app("Zeta", "NoDisplay=true\n"));

  auto all = load_from({user, t / "missing/applications", sys});
  std::vector<std::pair<std::string, std::string>> got;
  for (auto& e : all) got.emplace_back(e.id, e.name);
  // The user's editor hides the system's; the user's non-application notes
  // file still takes the id "notes".
  std::vector<std::pair<std::string, std::string>> want = {
      {"editor", "My Editor"}, {"kde-konsole", "Konsole"}, {"zeta", "Zeta"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(all[0].path, (user / "editor.desktop").string());
  EXPECT_TRUE(all[2].no_display);
}

TEST(DesktopEntry, LoadAllReadsTheXdgFolders) {
  TempDir t;
  write_text(t / "home/applications/a.desktop", app("From Home"));
  write_text(t / "d1/applications/a.desktop", app("From D1"));
  write_text(t / "d1/applications/b.desktop", app("B1"));
  write_text(t / "d2/applications/b.desktop", app("B2"));
  write_text(t / "d2/applications/c.desktop", app("C2"));
  std::string saved_home = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
  std::string saved_dirs = std::getenv("XDG_DATA_DIRS") ? std::getenv("XDG_DATA_DIRS") : "";
  ::setenv("XDG_DATA_HOME", (t / "home").c_str(), 1);
  // A relative folder is ignored.
  ::setenv("XDG_DATA_DIRS", ("relative:" + (t / "d1").string() + ":" + (t / "d2").string()).c_str(), 1);
  auto all = load_all();
  ::setenv("XDG_DATA_HOME", saved_home.c_str(), 1);
  ::setenv("XDG_DATA_DIRS", saved_dirs.c_str(), 1);
  std::vector<std::string> names;
  for (auto& e : all) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"From Home", "B1", "C2"}));
}

TEST(DesktopEntry, FindByName) {
  std::vector<Entry> all = {
      entry("org.example.Files", "Files"), entry("files-helper", "files", true), entry("term", "Terminal", true),
      entry("xterm", "terminal"),          entry("calc", "Calculator"),
  };
  struct Case {
    const char* name;
    const char* want_id;  // nullptr: no entry
  } cases[] = {
      {"Files", "org.example.Files"},  // exact name
      {"files", "org.example.Files"},  // exact match only on a NoDisplay entry: the visible one wins
      {"FILES", "org.example.Files"},  // case-insensitive
      {"Terminal", "xterm"},           // visible case-insensitive beats hidden exact
      {"calc", "calc"},                // by id
      {"calc.desktop", "calc"},        // by id with the suffix
      {"org.example.Files.desktop", "org.example.Files"},
      {"files-helper", "files-helper"},  // only a hidden entry matches: it is still found
      {"Calc", nullptr},                 // ids are exact
      {"", nullptr},
      {"nothing", nullptr},
  };
  for (const auto& c : cases) {
    auto e = find_by_name(all, c.name);
    EXPECT_EQ(e ? e->id : std::string("(none)"), c.want_id ? c.want_id : "(none)") << c.name;
  }
}

TEST(DesktopEntry, FindForWindow) {
  std::vector<Entry> all = {
      entry("firefox", "Firefox Web Browser"),
      entry("org.gnome.Nautilus", "Files"),
      entry("code-helper", "Code helper", true, "Code"),
      entry("code", "Visual Editor", false, "Code"),
      entry("xterm", "XTerm"),
  };
  struct Case {
    const char* cls;
    const char* instance;
    const char* want_id;
  } cases[] = {
      {"Code", "code", "code"},             // StartupWMClass, visible entry first
      {"Firefox", "Navigator", "firefox"},  // id equals the class ignoring case
      {"XTerm", "xterm", "xterm"},
      {"Org.gnome.Nautilus", "x", "org.gnome.Nautilus"},
      {"Something", "nautilus", "org.gnome.Nautilus"},  // last dotted component
      {"Unknown", "unknown", nullptr},
      {"", "", nullptr},
  };
  for (const auto& c : cases) {
    auto e = find_for_window(all, c.cls, c.instance);
    EXPECT_EQ(e ? e->id : std::string("(none)"), c.want_id ? c.want_id : "(none)") << c.cls;
  }
}

TEST(DesktopEntry, FindForAppId) {
  std::vector<Entry> all = {
      entry("org.example.Term", "Terminal", false, "term"),  // claims another app id's class
      entry("term", "Term Helper", true),
      entry("term-visible", "Other Term", false, "term"),
      entry("org.gnome.Nautilus", "Files"),
      entry("firefox", "Firefox Web Browser"),
  };
  struct Case {
    const char* app_id;
    const char* want_id;
  } cases[] = {
      {"org.gnome.Nautilus", "org.gnome.Nautilus"},  // the app id names the file
      {"term", "term"},                      // its own file first, even a NoDisplay one
      {"org.example.Term", "org.example.Term"},
      {"Firefox", "firefox"},                // then as a window class: the id ignoring case
      {"nautilus", "org.gnome.Nautilus"},    // the last dotted component
      {"unknown", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto e = find_for_app_id(all, c.app_id);
    EXPECT_EQ(e ? e->id : std::string("(none)"), c.want_id ? c.want_id : "(none)") << c.app_id;
  }
}

}  // namespace
}  // namespace pointwell::desktop_entry
