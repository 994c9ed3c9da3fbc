/*
 * Checks that a server started from a translocated bundle copies itself to the Applications folder
 * in the user's home, opens the copy and ends, and that it otherwise stays as it is. make_bundle()
 * builds a bundle in a temporary folder and points the fake executable into it;
 * ensure_stable_location() then works through the callbacks of FakeMac::ops(). Folder changes
 * really happen, while programs and the exit go into a journal. A successful move ends in the
 * Exited exception; each guard or failure returns normally, and the journal's length shows how far
 * it got.
 */
#include "app/relocate.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "base/logging.h"
#include "support/test_util.h"

namespace pointwell::relocate {
namespace {

namespace fs = std::filesystem;

// Thrown by the fake exit so that the code after it does not run. In a test that expects the
// server to run on, it would escape and fail that test.
struct Exited {
  int status;
};

// A computer in a temporary folder: the executable, the home folder and
// the environment are made up; folders are really created and removed; the
// programs are recorded (ditto copies for real, so the copy can be seen).
struct FakeMac {
  // Declared before home, whose initialiser uses it: members are initialised in the order of their
  // declaration.
  testing::TempDir dir;
  fs::path executable;
  fs::path home = dir / "home";
  // Whether the environment says that this process was already started by a move.
  bool relocated = false;
  // Exit statuses the two programs report. A ditto status other than 0 also means that nothing is
  // copied.
  int ditto_status = 0, open_status = 0;
  bool cannot_remove = false;
  // Holds programs and the exit only. Creating and removing folders leaves no entry, so an empty
  // journal means that no program was run, not that the disk is unchanged.
  std::vector<std::string> journal;

  Ops ops() {
    Ops o;
    o.executable_path = [this]() -> std::optional<fs::path> {
      // An empty path plays the part of an executable that cannot be located.
      if (executable.empty()) return std::nullopt;
      return executable;
    };
    o.home = [this]() -> std::optional<fs::path> { return home; };
    o.getenv = [this](const std::string& name) -> std::optional<std::string> {
      if (name == "POINTWELL_RELOCATED" && relocated) return "1";
      return std::nullopt;
    };
    o.run = [this](const std::vector<std::string>& argv,
                   const std::map<std::string, std::optional<std::string>>& env) -> Result<ProcessOutput> {
      std::string line;
      for (const auto& a : argv) line += (line.empty() ? "" : " | ") + a;
      // Variables set for the child follow the arguments in brackets, as in "
      // [POINTWELL_RELOCATED=1]".
      for (const auto& [k, v] : env) line += " [" + k + "=" + v.value_or("") + "]";
      journal.push_back(line);
      ProcessOutput out;
      out.status = 0;
      if (argv[0] == "/usr/bin/ditto") {
        out.status = ditto_status;
        // The recursive copy merges into a folder that exists, so leftovers of an older copy would
        // survive if the code under test did not remove it first.
        if (ditto_status == 0) fs::copy(argv[1], argv[2], fs::copy_options::recursive);
      }
      if (argv[0] == "/usr/bin/open") out.status = open_status;
      return out;
    };
    o.create_directories = [](const fs::path& p) -> Status {
      std::error_code ec;
      // The overload with an error code reports failure in ec instead of throwing, so it can be
      // passed on as a Status, as the real operation would.
      fs::create_directories(p, ec);
      if (ec) return Error(ec.message());
      return {};
    };
    o.remove_all = [this](const fs::path& p) -> Status {
      // Refuses before touching anything, so the old copy stays on disk.
      if (cannot_remove) return Error("Operation not permitted");
      fs::remove_all(p);
      return {};
    };
    o.exit = [this](int status) {
      journal.push_back("exit " + std::to_string(status));
      throw Exited{status};
    };
    return o;
  }

  // A bundle with an executable inside, under `parent`.
  fs::path make_bundle(const fs::path& parent) {
    // The executable is set along with the files because the bundle is looked up from its path;
    // the returned bundle path is for the test's own comparisons.
    fs::path bundle = parent / "Pointwell Server.app";
    fs::create_directories(bundle / "Contents/MacOS");
    std::ofstream(bundle / "Contents/MacOS/pointwell-server") << "binary";
    executable = bundle / "Contents/MacOS/pointwell-server";
    return bundle;
  }
};

// Catches the log at info level in out_, so a test can also check what was reported. TearDown
// redirects the logger before that stream is destroyed.
class Relocate : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::redirect_for_testing(std::make_shared<spdlog::sinks::ostream_sink_mt>(*out_),
                                  *logging::parse_filter("info"));
  }
  void TearDown() override { logging::redirect_for_testing(nullptr); }
  std::vector<std::string> lines() { return testing::take_log_lines(*out_, "pointwell_server::relocate"); }

  std::shared_ptr<std::ostringstream> out_ = std::make_shared<std::ostringstream>();
};

TEST(RelocatePaths, BundleAndTranslocationMarker) {
  FakeMac mac;
  // The search goes upwards from the executable and stops at the first .app, so the nested case
  // gives Inner.app and not Outer.app. None of these paths exists on disk; the lookup goes by the
  // text alone.
  const struct {
    const char* exe;
    const char* bundle;  // "" for none
  } cases[] = {
      {"/Applications/Pointwell Server.app/Contents/MacOS/pointwell-server", "/Applications/Pointwell Server.app"},
      {"/usr/local/bin/pointwell-server", ""},
      {"/x/Outer.app/Contents/Helpers/Inner.app/Contents/MacOS/p", "/x/Outer.app/Contents/Helpers/Inner.app"},
      {"/x/Notes.apps/p", ""},  // the extension must be exactly "app"
      {"/a.app", "/a.app"},
      {"", ""},  // the path cannot be found
  };
  for (const auto& c : cases) {
    mac.executable = c.exe;
    auto b = bundle_path(mac.ops());
    EXPECT_EQ(b ? b->string() : "", c.bundle) << c.exe;
  }
  // The marker must be a whole folder name: AppTranslocation counts, AppTranslocationX does not.
  EXPECT_TRUE(is_translocated("/private/var/folders/x/T/AppTranslocation/1234/d/Pointwell Server.app"));
  EXPECT_FALSE(is_translocated("/private/var/folders/x/T/AppTranslocationX/1234/d/Pointwell Server.app"));
  EXPECT_FALSE(is_translocated("/Applications/Pointwell Server.app"));
}

TEST_F(Relocate, ATranslocatedBundleIsCopiedClearedOpenedAndTheProcessEnds) {
  FakeMac mac;
  fs::path bundle = mac.make_bundle(mac.dir / "var/AppTranslocation/ABCD/d");
  // An older copy is replaced.
  fs::create_directories(mac.home / "Applications/Pointwell Server.app/stale");
  const fs::path target = mac.home / "Applications/Pointwell Server.app";

  // The throw is the expected end here: once the copy has been opened, the old process must not go
  // on serving beside it.
  EXPECT_THROW(ensure_stable_location(mac.ops()), Exited);
  // The order matters. The quarantine mark comes off the copy before it is opened, since macOS may
  // translocate a quarantined app again. The variable is passed to the opened app with --env and
  // is also set for open itself; it keeps the new process from moving a second time.
  EXPECT_EQ(mac.journal,
            (std::vector<std::string>{
                "/usr/bin/ditto | " + bundle.string() + " | " + target.string(),
                "/usr/bin/xattr | -d | -r | com.apple.quarantine | " + target.string(),
                "/usr/bin/open | --env | POINTWELL_RELOCATED=1 | " + target.string() + " [POINTWELL_RELOCATED=1]",
                std::string("osascript | -e | tell application \"System Events\" to activate | -e | ") + kMovedDialog,
                "exit 0"}));
  EXPECT_TRUE(fs::exists(target / "Contents/MacOS/pointwell-server"));
  // The old copy was removed as a whole before copying, not merged with the new one.
  EXPECT_FALSE(fs::exists(target / "stale"));
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                "WARN running translocated: permissions granted here would be forgotten from=" + bundle.string(),
                "INFO relaunched from Applications target_path=" + target.string()}));
}

// Four computers, each stopped by a different condition: the variable is set although the path is
// translocated, there is no bundle, the bundle lies elsewhere, and the folder name only resembles
// the marker.
TEST_F(Relocate, NothingHappensWhenRelocatedAlreadyBareOrNotTranslocated) {
  FakeMac mac;
  mac.make_bundle(mac.dir / "var/AppTranslocation/ABCD/d");
  mac.relocated = true;
  ensure_stable_location(mac.ops());

  FakeMac bare;
  bare.executable = bare.dir / "bin/pointwell-server";
  ensure_stable_location(bare.ops());

  FakeMac settled;
  settled.make_bundle(settled.dir / "Applications");
  ensure_stable_location(settled.ops());

  FakeMac lookalike;
  lookalike.make_bundle(lookalike.dir / "var/AppTranslocationX/d");
  ensure_stable_location(lookalike.ops());

  // Reaching this line also shows that none of the four calls exited.
  for (auto* m : {&mac, &bare, &settled, &lookalike}) EXPECT_TRUE(m->journal.empty());
  EXPECT_TRUE(lines().empty());
}

// Each block fails one step on its own fresh computer. The steps after it must be skipped, and
// returning without Exited shows that the running server was kept.
TEST_F(Relocate, FailuresAreLoggedAndTheServerRunsOn) {
  {
    FakeMac mac;  // an old copy that cannot be removed
    mac.make_bundle(mac.dir / "AppTranslocation/d");
    fs::create_directories(mac.home / "Applications/Pointwell Server.app");
    mac.cannot_remove = true;
    ensure_stable_location(mac.ops());
    EXPECT_TRUE(mac.journal.empty());
    EXPECT_EQ(lines().back(), "ERROR cannot replace " + (mac.home / "Applications/Pointwell Server.app").string() +
                                  ": Operation not permitted");
  }
  {
    FakeMac mac;  // the Applications folder cannot be made (a file is in the way)
    mac.make_bundle(mac.dir / "AppTranslocation/d");
    fs::create_directories(mac.home);
    // A regular file where the folder should be makes create_directories fail for any user. Only
    // the start of the message is compared, as the rest is the system's wording.
    std::ofstream(mac.home / "Applications") << "a file";
    ensure_stable_location(mac.ops());
    EXPECT_TRUE(mac.journal.empty());
    EXPECT_EQ(lines().back().rfind("ERROR cannot create " + (mac.home / "Applications").string() + ": ", 0), 0u);
  }
  {
    FakeMac mac;
    mac.make_bundle(mac.dir / "AppTranslocation/d");
    mac.ditto_status = 1;
    ensure_stable_location(mac.ops());
    // Only ditto was run: with no complete copy there is nothing to clear or open.
    EXPECT_EQ(mac.journal.size(), 1u);
    EXPECT_EQ(lines().back(),
              "ERROR ditto failed copying to " + (mac.home / "Applications/Pointwell Server.app").string());
  }
  {
    FakeMac mac;
    mac.make_bundle(mac.dir / "AppTranslocation/d");
    // The copy itself succeeds here. Only its start fails, so the old process must stay, or no
    // server would be left running.
    mac.open_status = 1;
    ensure_stable_location(mac.ops());
    EXPECT_EQ(mac.journal.size(), 3u);  // ditto, xattr, open; no dialog, no exit
    EXPECT_EQ(lines().back(), "ERROR could not open " + (mac.home / "Applications/Pointwell Server.app").string());
  }
}

}  // namespace
}  // namespace pointwell::relocate
