#include "desktop/desktop_entry.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "base/text.h"

namespace pointwell::desktop_entry {
namespace fs = std::filesystem;

namespace {

// Desktop files are a few kilobytes; anything far larger is not one.
constexpr std::uintmax_t kMaxFileSize = 1 << 20;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The escapes of string values: \s \n \t \r \\ (others are kept as written).
std::string unescape(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    char c = v[++i];
    switch (c) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default:
        out += '\\';
        out += c;
        break;
    }
  }
  return out;
}

bool is_true(std::string_view v) { return v == "true" || v == "1"; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::optional<std::string> read_small_file(const fs::path& p) {
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  if (ec || size > kMaxFileSize) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// The first entry, in `entries` order, that `match` accepts: visible entries
// first, then NoDisplay ones.
template <class Match>
std::optional<Entry> first_preferring_visible(const std::vector<Entry>& entries, Match match) {
  for (bool hidden : {false, true})
    for (const auto& e : entries)
      if (e.no_display == hidden && match(e)) return e;
  return std::nullopt;
}

void add_dir(const fs::path& dir, std::vector<Entry>& out, std::set<std::string>& seen) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  std::vector<fs::path> files;
  fs::recursive_directory_iterator it(
      dir, fs::directory_options::follow_directory_symlink | fs::directory_options::skip_permission_denied, ec);
  // A symlink loop would make the walk endless; desktop folders are shallow.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it.depth() > 16) {
      it.disable_recursion_pending();
      continue;
    }
    const fs::path& p = it->path();
    if (p.extension() != ".desktop") continue;
    std::error_code ec2;
    if (!fs::is_regular_file(p, ec2)) continue;
    files.push_back(p);
  }
  std::sort(files.begin(), files.end());
  for (const auto& p : files) {
    std::string rel = p.lexically_relative(dir).generic_string();
    rel.resize(rel.size() - std::string_view(".desktop").size());
    std::replace(rel.begin(), rel.end(), '/', '-');
    if (rel.empty() || seen.count(rel)) continue;
    auto text = read_small_file(p);
    if (!text) continue;
    auto entry = parse(*text);
    // The id is taken even by a file that is not an application, so that
    // a user's own non-application file still hides the system's one.
    seen.insert(rel);
    if (!entry) continue;
    entry->id = rel;
    entry->path = p.string();
    out.push_back(std::move(*entry));
  }
}

std::vector<fs::path> dirs_from_env(const char* var, std::string_view fallback) {
  const char* v = std::getenv(var);
  std::string_view list = v && *v ? std::string_view(v) : fallback;
  std::vector<fs::path> dirs;
  while (!list.empty()) {
    size_t colon = list.find(':');
    std::string_view one = list.substr(0, colon);
    if (!one.empty() && one.front() == '/') dirs.emplace_back(std::string(one));
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return dirs;
}

}  // namespace

std::optional<Entry> parse(std::string_view text) {
  if (lossy_utf8(text) != text) return std::nullopt;
  Entry e;
  bool in_main = false, seen_group = false, have_name = false, have_type = false, is_app = false;
  bool have_exec = false, have_wm = false, have_nodisplay = false, have_hidden = false;
  bool hidden = false, nodisplay = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      if (line.back() != ']') return std::nullopt;
      if (!seen_group && line != "[Desktop Entry]") return std::nullopt;
      in_main = !seen_group;
      seen_group = true;
      continue;
    }
    if (!seen_group) return std::nullopt;  // a key before any group
    if (!in_main) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq));
    std::string_view value = trim(line.substr(eq + 1));
    // A key given twice keeps its first value; localised keys (Name[de]) are
    // not the key itself.
    if (key == "Type" && !have_type) {
      have_type = true;
      is_app = value == "Application";
    } else if (key == "Name" && !have_name) {
      have_name = true;
      e.name = unescape(value);
    } else if (key == "Exec" && !have_exec) {
      have_exec = true;
      e.exec = std::string(value);
    } else if (key == "StartupWMClass" && !have_wm) {
      have_wm = true;
      e.startup_wm_class = unescape(value);
    } else if (key == "NoDisplay" && !have_nodisplay) {
      have_nodisplay = true;
      nodisplay = is_true(value);
    } else if (key == "Hidden" && !have_hidden) {
      have_hidden = true;
      hidden = is_true(value);
    }
  }
  if (!seen_group || !is_app || !have_name || e.name.empty()) return std::nullopt;
  e.no_display = nodisplay || hidden;
  return e;
}

std::vector<Entry> load_from(const std::vector<fs::path>& app_dirs) {
  std::vector<Entry> out;
  std::set<std::string> seen;
  for (const auto& d : app_dirs) add_dir(d, out, seen);
  return out;
}

std::vector<Entry> load_all() {
  std::vector<fs::path> bases;
  const char* home = std::getenv("HOME");
  std::string data_home_default = home && *home ? std::string(home) + "/.local/share" : std::string();
  for (auto& d : dirs_from_env("XDG_DATA_HOME", data_home_default)) {
    bases.push_back(d);
    break;  // a single folder, not a list
  }
  for (auto& d : dirs_from_env("XDG_DATA_DIRS", "/usr/local/share:/usr/share")) bases.push_back(d);
  std::vector<fs::path> app_dirs;
  for (auto& b : bases) app_dirs.push_back(b / "applications");
  return load_from(app_dirs);
}

std::optional<Entry> find_by_name(const std::vector<Entry>& entries, std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::string_view bare = name;
  if (bare.size() > 8 && bare.substr(bare.size() - 8) == ".desktop") bare.remove_suffix(8);
  // Every way is tried on the visible entries first, then on the hidden ones.
  for (bool hidden : {false, true}) {
    auto pick = [&](auto match) -> const Entry* {
      for (const auto& e : entries)
        if (e.no_display == hidden && match(e)) return &e;
      return nullptr;
    };
    const Entry* e = pick([&](const Entry& e) { return e.name == name; });
    if (!e) e = pick([&](const Entry& e) { return iequals(e.name, name); });
    if (!e) e = pick([&](const Entry& e) { return e.id == bare; });
    if (e) return *e;
  }
  return std::nullopt;
}

std::optional<Entry> find_for_window(const std::vector<Entry>& entries, std::string_view wm_class,
                                     std::string_view wm_instance) {
  auto either = [&](std::string_view s, auto eq) {
    return (!wm_class.empty() && eq(s, wm_class)) || (!wm_instance.empty() && eq(s, wm_instance));
  };
  auto exact = [](std::string_view a, std::string_view b) { return a == b; };
  auto icase = [](std::string_view a, std::string_view b) { return iequals(a, b); };
  auto last_component = [](std::string_view id) {
    size_t dot = id.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : id.substr(dot + 1);
  };
  if (auto e = first_preferring_visible(
          entries, [&](const Entry& e) { return !e.startup_wm_class.empty() && either(e.startup_wm_class, exact); }))
    return e;
  if (auto e = first_preferring_visible(entries, [&](const Entry& e) { return either(e.id, icase); })) return e;
  return first_preferring_visible(entries, [&](const Entry& e) {
    std::string_view last = last_component(e.id);
    return !last.empty() && either(last, icase);
  });
}

std::optional<Entry> find_for_app_id(const std::vector<Entry>& entries, std::string_view app_id) {
  if (app_id.empty()) return std::nullopt;
  if (auto e = first_preferring_visible(entries, [&](const Entry& e) { return e.id == app_id; })) return e;
  return find_for_window(entries, app_id, app_id);
}

}  // namespace pointwell::desktop_entry
