/*
 * Turns a text into what a virtual keyboard needs to type it. The text goes through text_keysyms,
 * the keysyms through plan_runs, and the keysyms of each run through keymap_text. The last two
 * agree by position alone: keysym i of a run is key code kFirstKeycode + i in the keymap and that
 * minus 8 in the taps.
 */
#include "input/text_keymap.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "base/text.h"

namespace pointwell::input::text_keymap {

// U+00E9 stays 0xe9, while U+20AC becomes 0x010020ac.
uint32_t unicode_keysym(char32_t c) {
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;
  return 0x01000000u | static_cast<uint32_t>(c);
}

Result<std::vector<uint32_t>> text_keysyms(std::string_view text, KeysymOf keysym) {
  std::u32string chars = decode_utf8(text);
  std::vector<uint32_t> syms;
  syms.reserve(chars.size());
  for (char32_t c : chars) {
    // A CR LF pair gives two Returns, since each character is handled alone.
    if (c == '\n' || c == '\r') {
      syms.push_back(kReturn);
    } else if (c == '\t') {
      syms.push_back(kTab);
    } else if (c < 0x20 || (c >= 0x7f && c < 0xa0)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(c));
      return Error(std::string("cannot type the control character U+") + buf);
    } else {
      uint32_t sym = keysym ? keysym(c) : 0;
      syms.push_back(sym != 0 ? sym : unicode_keysym(c));
    }
  }
  return syms;
}

std::vector<Run> plan_runs(const std::vector<uint32_t>& keysyms, size_t max_keys) {
  max_keys = std::clamp<size_t>(max_keys, 1, kMaxKeys);
  std::vector<Run> runs;
  std::unordered_map<uint32_t, uint32_t> key_of;  // in the current run
  for (uint32_t sym : keysyms) {
    auto key = key_of.find(sym);
    if (key == key_of.end()) {
      // With max_keys 2, the keysyms a b a c give a run with keys a, b and taps 1, 2, 1, then a
      // run with key c and tap 1.
      if (runs.empty() || runs.back().keysyms.size() == max_keys) {
        runs.emplace_back();
        // Key numbers start again in each run, so entries of the full run would tap the wrong
        // keys.
        key_of.clear();
      }
      Run& run = runs.back();
      uint32_t evdev = kFirstKeycode - 8 + static_cast<uint32_t>(run.keysyms.size());
      run.keysyms.push_back(sym);
      key = key_of.emplace(sym, evdev).first;
    }
    runs.back().taps.push_back(key->second);
  }
  return runs;
}

std::string keymap_text(const std::vector<uint32_t>& keysyms) {
  const size_t n = std::min(keysyms.size(), kMaxKeys);
  std::string out;
  out.reserve(400 + n * 80);
  // Key names have at most four characters in XKB: K9 to K255.
  out +=
      "xkb_keymap {\n"
      "xkb_keycodes \"pointwell-text\" {\n"
      "\tminimum = 8;\n"
      "\tmaximum = 255;\n";
  char line[128];
  for (size_t i = 0; i < n; ++i) {
    unsigned code = kFirstKeycode + static_cast<unsigned>(i);
    std::snprintf(line, sizeof line, "\t<K%u> = %u;\n", code, code);
    out += line;
  }
  out +=
      "};\n"
      "xkb_types \"pointwell-text\" {\n"
      "\ttype \"ONE_LEVEL\" {\n"
      "\t\tmodifiers = none;\n"
      "\t\tlevel_name[Level1] = \"Any\";\n"
      "\t};\n"
      "};\n"
      "xkb_compatibility \"pointwell-text\" {\n"
      "};\n"
      "xkb_symbols \"pointwell-text\" {\n";
  // The same bound as in the key code loop, so each symbols entry names a declared key.
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(line, sizeof line, "\tkey <K%u> { type = \"ONE_LEVEL\", symbols[Group1] = [ 0x%08x ] };\n",
                  kFirstKeycode + static_cast<unsigned>(i), keysyms[i]);
    out += line;
  }
  out +=
      "};\n"
      "};\n";
  return out;
}

}  // namespace pointwell::input::text_keymap
