#include "input/hotkeys.h"

#include <charconv>
#include <string>
#include <vector>

namespace pointwell::hotkeys {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// A whole decimal integer: an optional sign, then digits only.
std::optional<int64_t> whole_integer(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  if (s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

std::optional<Binding> parse_binding(std::string_view settings, int id) {
  const std::string head = std::to_string(id) + " =";
  auto lines = split_lines(settings);
  size_t at = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    while (!l.empty() && is_space(l.front())) l.remove_prefix(1);
    if (l.starts_with(head)) {
      at = i;
      break;
    }
  }
  if (at == lines.size()) return std::nullopt;

  bool disabled = false;
  std::vector<int64_t> numbers;
  for (size_t i = at + 1; i < lines.size() && i <= at + 14 && numbers.size() < 3; ++i) {
    std::string_view l = trim(lines[i]);
    if (l.size() >= 7 && l.starts_with("enabled") && l.find('0') != std::string_view::npos) disabled = true;
    while (!l.empty() && l.back() == ',') l.remove_suffix(1);
    if (auto n = whole_integer(l)) numbers.push_back(*n);
  }
  if (disabled || numbers.size() < 3 || numbers[1] < 0 || numbers[1] > 0xffff) return std::nullopt;
  return Binding{static_cast<uint16_t>(numbers[1]), static_cast<uint64_t>(numbers[2]) & 0x1E0000};
}

std::optional<Binding> read_binding(input::EventServices& events, int id) {
  auto text = events.symbolic_hotkeys();
  if (!text) return std::nullopt;
  return parse_binding(*text, id);
}

}  // namespace pointwell::hotkeys
