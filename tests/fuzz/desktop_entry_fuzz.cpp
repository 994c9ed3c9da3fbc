// Desktop entries. Any text parses to an application entry or to nothing;
// an entry has a name and holds valid UTF-8; written back as a desktop file
// (its string values escaped) it parses to the same entry; and the lookups
// by name and by window class find it among others.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "desktop/desktop_entry.h"
#include "fuzz_check.h"

using namespace pointwell;
using desktop_entry::Entry;

namespace {

// A string value as a desktop file writes it: the escapes the reader
// knows, and "\s" for white space at either end, which the reader trims.
std::string escape(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    bool edge = i == 0 || i + 1 == v.size();
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case ' ': out += edge ? "\\s" : " "; break;
      default: out += c;
    }
  }
  return out;
}

bool same(const Entry& a, const Entry& b) {
  return a.name == b.name && a.exec == b.exec && a.startup_wm_class == b.startup_wm_class &&
         a.no_display == b.no_display;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entry = desktop_entry::parse(text);
  if (!entry) return 0;
  FUZZ_CHECK(!entry->name.empty());
  FUZZ_CHECK(entry->id.empty() && entry->path.empty());
  for (const std::string* s : {&entry->name, &entry->exec, &entry->startup_wm_class}) FUZZ_CHECK(lossy_utf8(*s) == *s);

  // Exec is kept as written (its own quoting is the launcher's), so it can
  // hold no line break and no white space at its ends.
  std::string file = "[Desktop Entry]\nType=Application\nName=" + escape(entry->name) + "\n";
  if (!entry->exec.empty()) file += "Exec=" + entry->exec + "\n";
  if (!entry->startup_wm_class.empty()) file += "StartupWMClass=" + escape(entry->startup_wm_class) + "\n";
  if (entry->no_display) file += "NoDisplay=true\n";
  auto again = desktop_entry::parse(file);
  FUZZ_CHECK(again && same(*entry, *again));

  Entry mine = *entry;
  mine.id = "org.example.Fuzzed";
  Entry other;
  other.id = "";  // no name the lookup by id could take for it
  other.name = entry->name + "x";
  const std::vector<Entry> entries = {other, mine};
  auto by_name = desktop_entry::find_by_name(entries, mine.name);
  FUZZ_CHECK(by_name && by_name->id == mine.id);
  if (!mine.startup_wm_class.empty()) {
    auto by_class = desktop_entry::find_for_window(entries, mine.startup_wm_class, "");
    FUZZ_CHECK(by_class && by_class->id == mine.id);
  }
  auto by_id = desktop_entry::find_for_app_id(entries, mine.id);
  FUZZ_CHECK(by_id && by_id->id == mine.id);
  return 0;
}
