// Application desktop entries (the ".desktop" files of the freedesktop.org
// desktops): how a Linux desktop names its applications and how it starts
// them. The focus tracker names windows with them and the application
// actions launch by them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pointwell::desktop_entry {

struct Entry {
  std::string id;    // desktop file id: path under applications/ with '/' turned into '-', minus ".desktop"
  std::string path;  // the file
  std::string name;  // Name= (the unlocalised one)
  std::string exec;  // Exec= as written
  std::string startup_wm_class;
  bool no_display = false;  // NoDisplay=true or Hidden=true
};

// Application entries (Type=Application) from $XDG_DATA_HOME/applications
// (default ~/.local/share) then each of $XDG_DATA_DIRS (default
// /usr/local/share:/usr/share), subfolders included; an id found earlier hides
// later ones (a readable file of any kind takes its id). Unreadable or
// malformed files are skipped. Relative folders in
// the variables are ignored, as the base directory rules ask.
std::vector<Entry> load_all();

// The same from explicit applications folders, in order (tests). Within one
// folder files are taken in path order, so the result does not depend on the
// order the file system lists them in.
std::vector<Entry> load_from(const std::vector<std::filesystem::path>& app_dirs);

// Parses one desktop file's text. Nothing when it is not an application entry
// or is malformed: no "[Desktop Entry]" group first, no Name, invalid UTF-8.
// `id` and `path` are left empty for the caller.
std::optional<Entry> parse(std::string_view text);

// The entry a user means by an application name: exact Name, then
// case-insensitive Name, then id (with or without ".desktop"); a visible entry
// wins over a NoDisplay one (all three ways are tried on the visible entries
// before any NoDisplay entry is considered).
std::optional<Entry> find_by_name(const std::vector<Entry>& entries, std::string_view name);

// The entry for a window's WM_CLASS (class and instance): StartupWMClass,
// then an id equal to the class or instance (case-insensitive), then an id
// whose last dotted component equals either. Within each of these steps a
// visible entry wins over a NoDisplay one. Empty class and instance match
// nothing.
std::optional<Entry> find_for_window(const std::vector<Entry>& entries, std::string_view wm_class,
                                     std::string_view wm_instance);

// The entry for a Wayland window's application id (which names its desktop
// file): the id itself, then whatever `find_for_window` finds with the app id
// as both class and instance. An empty app id matches nothing.
std::optional<Entry> find_for_app_id(const std::vector<Entry>& entries, std::string_view app_id);

}  // namespace pointwell::desktop_entry
