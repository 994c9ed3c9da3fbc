/*
 * Asks the person at the computer, through a dialog program, whether a phone may control it, and
 * turns the program's outcome into a Decision. ask cleans both names and waits for a limited time;
 * show passes the names as they are and sets no limit of its own. Both go through run_dialog,
 * which picks osascript or zenity by the settings. An empty optional means the wait limit was
 * reached, and both callers turn it into NoAnswer, so Allow comes only from a dialog that reported
 * it.
 */
#include "pairing/approval.h"

#include <cstdlib>
#include <exception>
#include <optional>
#include <vector>

#include "base/logging.h"
#include "base/process.h"

namespace pointwell::approval {
namespace {

// The static is set up on the first call, and later calls return the same logger.
const logging::Logger& logger() {
  static const auto log = logging::get("pointwell_server::approval");
  return log;
}

// Decodes one UTF-8 character at `i` and advances past it; a byte that does
// not start a well-formed sequence is U+FFFD and is passed alone.
char32_t next_char(std::string_view s, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t len = 0;
  char32_t c = 0, min = 0;
  if (b0 >= 0xc2 && b0 <= 0xdf) len = 2, c = b0 & 0x1f, min = 0x80;
  else if (b0 >= 0xe0 && b0 <= 0xef) len = 3, c = b0 & 0x0f, min = 0x800;
  else if (b0 >= 0xf0 && b0 <= 0xf4) len = 4, c = b0 & 0x07, min = 0x10000;
  // A sequence cut off by the end of the string also lands here: for E2 41 only E2 is replaced,
  // and the next call still returns the A.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return U'\uFFFD';
  }
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) {
      ++i;
      return U'\uFFFD';
    }
    c = (c << 6) | (byte(i + k) & 0x3f);
  }
  // The lead byte alone does not rule out every bad form: E0 80 80 decodes to 0, below the minimum
  // for three bytes, and ED A0 80 to the surrogate D800.
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) {
    ++i;
    return U'\uFFFD';
  }
  i += len;
  return c;
}

// Expects a code point that next_char has accepted, as it checks nothing itself. U+00E9 becomes C3
// A9: 0xc0 | 3, then 0x80 | 0x29.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Inside an AppleScript string literal only the quote and the backslash are
// special.
std::string applescript_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// zenity shows its text as Pango markup after undoing backslash escapes, so
// markup characters become entities and a backslash is doubled.
std::string zenity_escape(std::string_view s) {
  std::string out;
  // Working byte by byte leaves UTF-8 intact, since no byte of a multi-byte character is below
  // 0x80.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out;
}

// Both dialogs insert this without escaping, so it must stay free of quotes, backslashes and
// markup characters.
constexpr const char* kQuestion = "Allow it to move the pointer, type, and use the clipboard?";

// Builds one AppleScript statement over several lines; U+00AC at a line's end continues it on the
// next. The "giving up after" clause adds the "gave up" field that run_osascript looks for.
std::string osascript_script(std::string_view phone, std::string_view computer, std::chrono::seconds limit) {
  const std::string indent(12, ' ');
  std::string s;
  s += "display dialog \"" + applescript_escape(phone) + " wants to control " + applescript_escape(computer) + ".\n\n" +
       kQuestion + "\" \u00ac\n";
  s += indent + "with title \"Pointwell\" \u00ac\n";
  s += indent + "buttons {\"Deny\", \"Allow\"} \u00ac\n";
  s += indent + "default button \"Allow\" \u00ac\n";
  s += indent + "with icon note \u00ac\n";
  s += indent + "giving up after " + std::to_string(limit.count());
  return s;
}

// The outcome of running a dialog program; nothing when it was still
// running at `limit` (it has been killed).
std::optional<Decision> run_osascript(std::string_view phone, std::string_view computer, const Settings& settings,
                                      std::optional<std::chrono::milliseconds> limit) {
  RunOptions options;
  options.timeout = limit;
  options.cancel = settings.cancel;
  const auto started = std::chrono::steady_clock::now();
  auto run = run_capture({"osascript", "-e", osascript_script(phone, computer, settings.dialog_limit)}, options);
  if (!run.ok()) {
    // The error itself is not inspected: elapsed time tells a reached limit from a failed start or
    // a cancelled run. Without a limit this is never taken, so the result then always holds a
    // Decision.
    if (limit && std::chrono::steady_clock::now() - started >= *limit) return std::nullopt;
    return Decision::NoAnswer;
  }
  // The markers are ASCII, so looking for them in the raw bytes finds what a
  // decoded text would.
  const std::string& out = run->out;
  // This goes before the exit status and the button, because a dialog that closed by itself is no
  // refusal and must not become Deny.
  if (out.find("gave up:true") != std::string::npos) return Decision::NoAnswer;
  if (!run->success()) return Decision::Deny;
  return out.find("button returned:Allow") != std::string::npos ? Decision::Allow : Decision::Deny;
}

bool has_display() {
  // A variable that is set but empty counts as no display.
  for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(var);
    if (v && *v) return true;
  }
  return false;
}

std::optional<Decision> run_zenity(std::string_view phone, std::string_view computer, const Settings& settings,
                                   std::optional<std::chrono::milliseconds> limit) {
  auto program = find_on_path("zenity");
  if (!program) {
    logger()->debug("zenity is not installed; no approval dialog");
    return Decision::NoAnswer;
  }
  if (!has_display()) {
    logger()->debug("no display to show the approval dialog on");
    return Decision::NoAnswer;
  }
  // Every value is glued to its option with "=", so no name can be read as
  // an option of its own.
  std::string text = zenity_escape(phone) + " wants to control " + zenity_escape(computer) + ".\n\n" + kQuestion;
  std::vector<std::string> argv{*program,
                                "--question",
                                "--title=Pointwell",
                                "--text=" + text,
                                "--ok-label=Allow",
                                "--cancel-label=Deny",
                                "--timeout=" + std::to_string(settings.dialog_limit.count())};
  RunOptions options;
  options.timeout = limit;
  options.cancel = settings.cancel;
  const auto started = std::chrono::steady_clock::now();
  auto run = run_capture(argv, options);
  if (!run.ok()) {
    if (limit && std::chrono::steady_clock::now() - started >= *limit) return std::nullopt;
    return Decision::NoAnswer;
  }
  // zenity exits with 0 for the OK button and 5 when its own timeout ran out. Any other status, an
  // error of zenity included, is taken as Deny.
  switch (run->status) {
    case 0: return Decision::Allow;
    case 5: return Decision::NoAnswer;
    default: return Decision::Deny;
  }
}

std::optional<Decision> run_dialog(std::string_view phone, std::string_view computer, const Settings& settings,
                                   std::optional<std::chrono::milliseconds> limit) {
  if (settings.program == Program::Osascript) return run_osascript(phone, computer, settings, limit);
  return run_zenity(phone, computer, settings, limit);
}

}  // namespace

const char* to_string(Decision d) {
  switch (d) {
    case Decision::Allow: return "Allow";
    case Decision::Deny: return "Deny";
    case Decision::NoAnswer: return "NoAnswer";
  }
  return "?";
}

std::string sanitize(std::string_view name) {
  std::string out;
  size_t kept = 0;
  bool blank = true;
  // The limit counts kept characters, not bytes, and dropped ones do not use it up. Cutting
  // between whole characters keeps the output valid UTF-8.
  for (size_t i = 0; i < name.size() && kept < kMaxNameChars;) {
    char32_t c = next_char(name, i);
    // A NUL would end the program argument that carries the name.
    if (c == U'"' || c == U'\\' || c == U'\n' || c == U'\r' || c == 0) continue;
    append_utf8(out, c);
    ++kept;
    if (!is_white_space(c)) blank = false;
  }
  // Also true for an empty name or one whose characters were all dropped. An ill-formed byte
  // became U+FFFD, which is not white space, so it keeps a name from being blank.
  if (blank) return "A phone";
  return out;
}

// Unlike ask, this lets exceptions through to the caller.
Decision show(std::string_view phone, std::string_view computer, const Settings& settings) {
  return run_dialog(phone, computer, settings, std::nullopt).value_or(Decision::NoAnswer);
}

Decision ask(std::string_view phone, std::string_view computer, const Settings& settings) {
  try {
    auto answer = run_dialog(sanitize(phone), sanitize(computer), settings, settings.wait_limit);
    // A dialog that gave up by itself, or could not be shown, returns NoAnswer here; only a
    // reached wait limit goes on to the message below.
    if (answer) return *answer;
    logger()->info("nobody answered the dialog in {}s; the PIN takes over", settings.dialog_limit.count());
  } catch (const std::exception& e) {
    // Exceptions end here, so a broken dialog is reported to the caller as NoAnswer, never as
    // consent.
    logger()->warn("the approval dialog failed: {}", e.what());
  } catch (...) {
    logger()->warn("the approval dialog failed");
  }
  return Decision::NoAnswer;
}

}  // namespace pointwell::approval
