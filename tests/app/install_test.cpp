// How --install writes program paths into the unit and the autostart entry:
// any path must come back as the same single argument.
#include "app/install.h"

#include <gtest/gtest.h>

namespace pointwell::install {
namespace {

TEST(Install, QuotesProgramPathsForSystemdAndDesktopEntries) {
  struct Case {
    std::string path;
    std::string systemd;
    std::string desktop;
  };
  // The systemd form is quoted in every row, doubles % and $, and puts a backslash before a double
  // quote or a backslash. The desktop form leaves a plain path bare, and its escapes are
  // themselves escaped, since an entry's value is unescaped once before Exec's own quoting is
  // read: one backslash in the path becomes two, then four.
  const Case cases[] = {
      {"/home/ana/.local/bin/pointwell-server", R"("/home/ana/.local/bin/pointwell-server")",
       "/home/ana/.local/bin/pointwell-server"},
      {"/home/ana b/bin/pw", R"("/home/ana b/bin/pw")", R"("/home/ana b/bin/pw")"},
      {"/home/100%/pw", R"("/home/100%%/pw")", R"("/home/100%%/pw")"},
      {R"(/h/a"b/pw)", R"("/h/a\"b/pw")", R"("/h/a\\"b/pw")"},
      {R"(/h/a\b/$x/pw)", R"("/h/a\\b/$$x/pw")", R"("/h/a\\\\b/\\$x/pw")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(systemd_quote(c.path), c.systemd) << c.path;
    EXPECT_EQ(desktop_exec_quote(c.path), c.desktop) << c.path;
  }
}

TEST(Install, FilesCarryTheMarkAndRecordACopiedProgram) {
  const std::string copied = unit_text("/home/ana/.local/bin/pointwell-server", true);
  EXPECT_TRUE(copied.starts_with("# Written by pointwell-server --install"));
  EXPECT_NE(copied.find("\n# Copied program: /home/ana/.local/bin/pointwell-server\n"), std::string::npos);
  // The leading and closing newlines in the searched text pin a whole line, so extra arguments
  // would fail the test.
  EXPECT_NE(copied.find("\nExecStart=\"/home/ana/.local/bin/pointwell-server\" --serve\n"), std::string::npos);
  EXPECT_EQ(unit_text("/usr/bin/pointwell-server", false).find("Copied program"), std::string::npos);
  const std::string entry = autostart_text("/usr/bin/pointwell-server", false);
  // This path needs no quoting in a desktop entry, unlike in the unit above.
  EXPECT_NE(entry.find("\nExec=/usr/bin/pointwell-server --serve\n"), std::string::npos);
  EXPECT_EQ(entry.find("X-Pointwell-Copied-Program"), std::string::npos);
}

}  // namespace
}  // namespace pointwell::install
