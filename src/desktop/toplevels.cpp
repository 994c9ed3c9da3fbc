#include "desktop/toplevels.h"

#include <algorithm>

namespace pointwell::focus {

ToplevelList::Window* ToplevelList::find(uint64_t id) {
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](const Window& w) { return w.id == id; });
  return it == windows_.end() ? nullptr : &*it;
}

ToplevelList::Window* ToplevelList::find_or_add(uint64_t id) {
  if (auto* w = find(id)) return w;
  if (windows_.size() >= kMaxToplevels) return nullptr;
  windows_.push_back(Window{id, {}, {}});
  return &windows_.back();
}

void ToplevelList::app_id(uint64_t id, std::string app_id) {
  if (auto* w = find_or_add(id)) w->pending.app_id = std::move(app_id);
}

void ToplevelList::title(uint64_t id, std::string title) {
  if (auto* w = find_or_add(id)) w->pending.title = std::move(title);
}

void ToplevelList::activated(uint64_t id, bool on) {
  if (auto* w = find_or_add(id)) w->pending.activated = on;
}

void ToplevelList::done(uint64_t id) {
  auto* w = find_or_add(id);
  if (!w) return;
  ++clock_;
  if (w->pending.activated && (!w->listed || !w->now.activated)) w->activated_at = clock_;
  w->now = w->pending;
  w->listed = true;
}

void ToplevelList::closed(uint64_t id) {
  std::erase_if(windows_, [&](const Window& w) { return w.id == id; });
}

void ToplevelList::clear() { windows_.clear(); }

std::optional<std::string> ToplevelList::front() const {
  const Window* best = nullptr;
  for (const auto& w : windows_)
    if (w.listed && w.now.activated && (!best || w.activated_at > best->activated_at)) best = &w;
  if (!best || best->now.app_id.empty()) return std::nullopt;
  return best->now.app_id;
}

std::vector<std::string> ToplevelList::app_ids() const {
  std::vector<std::string> out;
  for (const auto& w : windows_)
    if (w.listed && !w.now.app_id.empty()) out.push_back(w.now.app_id);
  return out;
}

size_t ToplevelList::size() const {
  return std::count_if(windows_.begin(), windows_.end(), [](const Window& w) { return w.listed; });
}

std::optional<AppInfo> FrontChanges::step(const std::optional<AppInfo>& now) {
  const bool changed = now && now != last_;
  last_ = now;
  return changed ? now : std::nullopt;
}

}  // namespace pointwell::focus
