/*
 * Makes the server start with the user's graphical session, and takes that back. Installing writes
 * one of two files, a systemd user unit when a user manager answers and a desktop autostart entry
 * otherwise, and copies the running program to the user's local program path when needed. Those
 * files are the only record kept: their first line marks them as written here, and a further line
 * names the program if it was copied. Both directions read these lines before they replace or
 * delete a file, so the texts written and the texts looked for must stay the same.
 */
#include "app/install.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

namespace pointwell::install {
namespace fs = std::filesystem;

namespace {

// The first line of every file we write; a file without it is not ours.
constexpr const char* kMark = "# Written by pointwell-server --install; pointwell-server --uninstall removes it.";
// Recorded when install copied the program, so uninstall removes it too.
constexpr const char* kUnitCopied = "# Copied program: ";
// A key rather than a comment line: the desktop entry format sets the X- prefix aside for
// extensions.
constexpr const char* kEntryCopied = "X-Pointwell-Copied-Program=";

// Nothing means the file could not be opened; an empty file gives an empty string.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The newline is part of the test, so a first line that merely begins with the mark does not
// count.
bool ours(const std::string& text) { return text.starts_with(std::string(kMark) + "\n"); }

// The program path recorded as copied in one of our files, if any.
std::optional<fs::path> copied_program(const std::string& text) {
  // The rest of a matching line is the path as it stands, spaces included, and the first match
  // ends the search.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    for (std::string_view prefix : {kUnitCopied, kEntryCopied})
      if (line.starts_with(prefix)) return fs::path(line.substr(prefix.size()));
  }
  return std::nullopt;
}

// Writes `text` to `path` through a temporary file beside it.
Status write_file(const fs::path& path, const std::string& text, fs::perms perms) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return Error("cannot create the folder " + path.parent_path().string() + ": " + ec.message());
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes what is still buffered, so a full disk shows up in the test below and not
    // after the rename.
    out.close();
    if (!out) {
      fs::remove(tmp, ec);
      return Error("cannot write " + path.string() + ": " + std::generic_category().message(errno ? errno : EIO));
    }
  }
  fs::permissions(tmp, perms, ec);
  // A rename within one folder replaces the old file in one step, so a reader sees the whole old
  // text or the whole new one. It also allows replacing a program that is running, since the
  // process keeps its old file.
  fs::rename(tmp, path, ec);
  if (ec) {
    // A second error code, so that the clean-up does not overwrite the reason the rename failed.
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return Error("cannot write " + path.string() + ": " + ec.message());
  }
  return {};
}

// Whether a systemd user manager answers.
bool user_manager_answers(const Environment& env) {
  // This changes nothing and needs a live manager to succeed; a systemctl that cannot be run
  // counts as no manager.
  auto out = env.run({"systemctl", "--user", "show-environment"});
  return out.ok() && out->success();
}

// Failing to run and running without success are reported apart, both with the whole command line,
// as in "systemctl --user daemon-reload failed".
Status systemctl(const Environment& env, std::vector<std::string> args) {
  args.insert(args.begin(), {"systemctl", "--user"});
  auto out = env.run(args);
  std::string shown;
  for (const auto& a : args) shown += (shown.empty() ? "" : " ") + a;
  if (!out.ok()) return std::move(out).error().context(shown);
  if (!out->success()) {
    std::string err = out->err;
    while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
    return Error(shown + " failed" + (err.empty() ? "" : ": " + err));
  }
  return {};
}

// A file of ours at `path` that is there (true), none (false), or someone
// else's (an error naming it).
Result<bool> ours_at(const fs::path& path, const char* what) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return false;
  auto text = read_file(path);
  if (!text) return Error("cannot read " + path.string());
  if (!ours(*text))
    return Error(std::string(what) + " " + path.string() +
                 " already exists and was not written by pointwell-server --install; it is left alone. Remove or "
                 "rename it, then run --install again.");
  return true;
}

}  // namespace

// Without HOME the home path stays empty, and install and uninstall refuse on that before they
// touch a file.
Environment Environment::system() {
  Environment env;
  if (const char* home = std::getenv("HOME"); home && *home) env.home = home;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as the XDG rules ask, in favour of ~/.config.
  if (xdg && *xdg && fs::path(xdg).is_absolute()) env.config_home = xdg;
  else if (!env.home.empty()) env.config_home = env.home / ".config";
  std::error_code ec;
  env.self = fs::read_symlink("/proc/self/exe", ec);
  env.run = [](const std::vector<std::string>& argv) {
    RunOptions options;
    options.timeout = std::chrono::seconds(30);
    return run_capture(argv, options);
  };
  return env;
}

// The quotes are put on without exception, so spaces need no test: /opt/50% a becomes "/opt/50%%
// a".
std::string systemd_quote(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';  // a specifier otherwise
    if (c == '$') out += '$';  // an environment variable otherwise
    out += c;
  }
  return out + "\"";
}

// The order of the two passes matters: in /opt/my app$ the dollar first gets one backslash, which
// the second pass doubles, giving "/opt/my app\\$". A lone backslash ends up as four. An empty
// argument is not plain and becomes a pair of quotes.
std::string desktop_exec_quote(const std::string& arg) {
  bool plain = !arg.empty();
  for (char c : arg)
    plain = plain && (std::isalnum(static_cast<unsigned char>(c)) ||
                      std::string_view("/._-+,:@").find(c) != std::string_view::npos);
  if (plain) return arg;
  // Inside quotes `"`, `` ` ``, `$` and `\` take a backslash; then the value
  // itself escapes every backslash once more, and `%` is doubled.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

// The record of the copy is a comment line to systemd, so it does not affect the unit. With
// Restart=on-failure a server that ends with status 0 stays down.
std::string unit_text(const fs::path& program, bool copied) {
  std::string t = std::string(kMark) + "\n";
  if (copied) t += kUnitCopied + program.string() + "\n";
  t += "[Unit]\n"
       "Description=Pointwell server: lets a paired phone drive this computer\n"
       "PartOf=graphical-session.target\n"
       "After=graphical-session.target\n"
       "\n"
       "[Service]\n"
       "ExecStart=" +
       systemd_quote(program.string()) +
       " --serve\n"
       "Restart=on-failure\n"
       "RestartSec=5\n"
       "\n"
       "[Install]\n"
       "WantedBy=graphical-session.target\n";
  return t;
}

std::string autostart_text(const fs::path& program, bool copied) {
  std::string t = std::string(kMark) + "\n";
  t += "[Desktop Entry]\n"
       "Type=Application\n"
       "Name=Pointwell Server\n"
       "Comment=Lets a paired phone drive this computer\n"
       "Exec=" +
       desktop_exec_quote(program.string()) +
       " --serve\n"
       "Terminal=false\n"
       "NoDisplay=true\n"
       "X-GNOME-Autostart-enabled=true\n";
  // The record follows the group header because a key in a desktop entry has to belong to a group.
  if (copied) t += kEntryCopied + program.string() + "\n";
  return t;
}

// Refusals over existing files come first, then the start file, the program and systemd, in that
// order. Running it again rewrites only what differs.
Result<int> install(const Environment& env, std::ostream& out) {
  if (env.home.empty() || env.config_home.empty()) return Error("cannot install: HOME is not set");
  const fs::path unit = env.unit_path();
  const fs::path entry = env.autostart_path();
  // Someone else's files are never touched; checked before anything is done.
  auto unit_ours = ours_at(unit, "the unit");
  PW_TRY(unit_ours);
  auto entry_ours = ours_at(entry, "the autostart entry");
  PW_TRY(entry_ours);

  // The program: where it runs from when that is here already or a
  // package's, else a copy in ~/.local/bin.
  std::error_code ec;
  const fs::path self = fs::weakly_canonical(env.self, ec);
  const fs::path local = env.local_program();
  // A program in /usr/bin is used where it is, while one in /usr/local/bin or a download folder is
  // copied.
  const bool packaged = self.string().starts_with("/usr/") && !self.string().starts_with("/usr/local/");
  // This compares the files themselves, so a link to the copy counts too; it is false when there
  // is no copy yet.
  const bool here = fs::equivalent(self, local, ec);
  const fs::path program = packaged ? self : local;
  // Whether one of our files records the copy in ~/.local/bin as ours.
  bool recorded = false;
  for (const auto& path : {unit, entry})
    if (auto text = read_file(path); text && ours(*text) && copied_program(*text) == local) recorded = true;
  const bool copy = !packaged && !here;
  if (copy && fs::exists(local, ec) && !recorded)
    return Error(local.string() +
                 " already exists and was not put there by pointwell-server --install; it is "
                 "left alone. Run that copy with --install, or remove it first.");
  // Running the copy itself with --install keeps an existing record, so uninstall still deletes
  // it. A program the user put there by hand has no record, gets none, and stays after uninstall.
  const bool record = copy || (here && recorded);

  const bool systemd = user_manager_answers(env);
  const fs::path file = systemd ? unit : entry;
  const std::string text = systemd ? unit_text(program, record) : autostart_text(program, record);
  const auto before = read_file(file);
  bool changed = false;
  // A missing file compares as different from any text, so it is written too.
  if (before != text) {
    // Writing the start file before the program puts the record in place early: if the run stops
    // in between, the next one finds it and may replace the copy.
    auto written = write_file(
        file, text, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    if (!written.ok()) return std::move(written).error().context("cannot install");
    out << (before ? "Updated " : "Wrote ") << file.string() << "\n";
    changed = true;
  }
  if (copy) {
    auto current = read_file(self);
    auto there = read_file(local);
    if (!current) return Error("cannot install: cannot read this program, " + self.string());
    if (there != current) {
      auto written = write_file(local, *current,
                                fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
      if (!written.ok()) {
        // Only a file this run created is taken back, so that no login tries to start a program
        // that was not copied.
        if (!before) fs::remove(file, ec);
        return std::move(written).error().context("cannot install");
      }
      out << "Copied the program to " << local.string() << "\n";
      changed = true;
    }
  }
  if (systemd) {
    // The manager must read the unit file again before it enables it. Both calls run even when no
    // file changed, so another --install turns a disabled unit back on.
    PW_TRY(systemctl(env, {"daemon-reload"}).context("cannot install"));
    PW_TRY(systemctl(env, {"enable", "--now", kUnitName}).context("cannot install"));
    out << "Enabled and started " << kUnitName << " (systemctl --user); it starts with your graphical session.\n";
  } else {
    out << "No systemd user manager answers: the desktop starts the server from " << entry.string()
        << " when you log in.\n";
  }
  if (!changed) out << "Pointwell was already installed; nothing changed.\n";
  out << "Undo with: " << program.string() << " --uninstall\n";
  return 0;
}

// Looks at both possible files, whichever kind install would choose now, and finishes with the
// program they record.
Result<int> uninstall(const Environment& env, std::ostream& out) {
  if (env.home.empty() || env.config_home.empty()) return Error("cannot uninstall: HOME is not set");
  bool removed = false;
  std::optional<fs::path> program;
  std::error_code ec;
  for (const fs::path& path : {env.unit_path(), env.autostart_path()}) {
    auto text = read_file(path);
    if (!text) continue;
    if (!ours(*text)) {
      out << "Left alone " << path.string() << ": it was not written by pointwell-server --install.\n";
      continue;
    }
    // Kept for after the loop, because the file that names the program is about to go.
    if (auto p = copied_program(*text)) program = p;
    const bool unit = path == env.unit_path();
    if (unit && user_manager_answers(env)) {
      // This comes before the removal because disabling needs the unit file to be there. A failure
      // only warns, and the removal goes on.
      auto stopped = systemctl(env, {"disable", "--now", kUnitName});
      if (!stopped.ok()) out << "Warning: " << stopped.error().render() << "\n";
    }
    if (!fs::remove(path, ec) || ec)
      return Error("cannot uninstall: cannot remove " + path.string() + ": " + ec.message());
    out << "Removed " << path.string() << "\n";
    if (unit && user_manager_answers(env)) (void)systemctl(env, {"daemon-reload"});
    removed = true;
  }
  // The program goes last, so an error on a start file leaves the program it names in place. It
  // may be the very one running: Linux lets its file be deleted meanwhile.
  if (program && fs::exists(*program, ec)) {
    if (!fs::remove(*program, ec) || ec)
      return Error("cannot uninstall: cannot remove " + program->string() + ": " + ec.message());
    out << "Removed " << program->string() << "\n";
  }
  if (!removed) {
    out << "Pointwell is not installed for this user; nothing to remove.\n";
    return 0;
  }
  out << "Your configuration and paired phones are kept; install again with pointwell-server --install.\n";
  return 0;
}

}  // namespace pointwell::install
