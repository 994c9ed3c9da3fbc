// The phone's messages. Every input is read three ways:
//   - as a text message: it parses or fails with a positioned error of
//     bounded length; a message that parses is valid JSON whose tag is the
//     one `peek_message_kind` finds (when it finds one), and written back as
//     JSON it parses to the same message;
//   - as a binary message of pointer records: both readers give the same
//     records, exactly those of the input's whole 5-byte records of kind 1
//     or 2, and they encode back to those records' bytes;
//   - as strings of a server message: what the writer makes is valid JSON
//     holding the strings with their ill-formed UTF-8 replaced.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "fuzz_check.h"
#include "phone/protocol.h"

using namespace pointwell;
using json = nlohmann::json;

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

const char* const kTags[] = {"hello",    "pair_request",   "screen_watch", "click",     "button",   "move_abs",
                             "key_text", "key_combo",      "media",        "power",     "ping",     "clip_get",
                             "clip_set", "clip_set_image", "clip_watch",   "apps_list", "macro_run"};

const char* btn_name(Btn b) { return b == Btn::Left ? "l" : b == Btn::Middle ? "m" : "r"; }

template <class T>
void put(json& j, const char* name, const std::optional<T>& v) {
  if (v) j[name] = *v;
}

json step_json(const MacroStep& s) {
  return std::visit(Overload{
                        [](const step::Shortcut& m) {
                          return json{{"k", "shortcut"}, {"key", m.key}, {"mods", m.mods}};
                        },
                        [](const step::Text& m) {
                          return json{{"k", "text"}, {"text", m.text}};
                        },
                        [](const step::Delay& m) {
                          return json{{"k", "delay"}, {"ms", m.ms}};
                        },
                        [](const step::Url& m) {
                          return json{{"k", "url"}, {"url", m.url}};
                        },
                        [](const step::App& m) {
                          return json{{"k", "app"}, {"app", m.app}};
                        },
                        [](const step::Media& m) {
                          json j{{"k", "media"}, {"act", m.act}};
                          put(j, "value", m.value);
                          return j;
                        },
                        [](const step::Shell& m) {
                          return json{{"k", "shell"}, {"cmd", m.cmd}};
                        },
                    },
                    s);
}

// The message as a phone would write it: the tag, then its fields.
json client_json(const ClientMsg& msg) {
  json j = json::object();
  j["t"] = kTags[msg.index()];
  std::visit(Overload{
                 [&](const client::Hello& m) {
                   j["proto"] = m.proto;
                   j["device_id"] = m.device_id;
                   j["device_name"] = m.device_name;
                   put(j, "token", m.token);
                 },
                 [&](const client::PairRequest& m) {
                   j["pin"] = m.pin;
                   j["device_id"] = m.device_id;
                   j["device_name"] = m.device_name;
                 },
                 [&](const client::ScreenWatch& m) {
                   j["on"] = m.on;
                   put(j, "max_width", m.max_width);
                   put(j, "fps", m.fps);
                   put(j, "tiles", m.tiles);
                 },
                 [&](const client::Click& m) {
                   j["btn"] = btn_name(m.btn);
                   put(j, "id", m.id);
                 },
                 [&](const client::Button& m) {
                   j["btn"] = btn_name(m.btn);
                   j["dir"] = m.dir == Dir::Down ? "down" : "up";
                   put(j, "id", m.id);
                 },
                 [&](const client::MoveAbs& m) {
                   j["x"] = m.x;
                   j["y"] = m.y;
                   put(j, "id", m.id);
                 },
                 [&](const client::KeyText& m) {
                   j["text"] = m.text;
                   put(j, "id", m.id);
                 },
                 [&](const client::KeyCombo& m) {
                   j["mods"] = m.mods;
                   j["key"] = m.key;
                   put(j, "id", m.id);
                 },
                 [&](const client::Media& m) {
                   j["act"] = m.act;
                   put(j, "value", m.value);
                   put(j, "id", m.id);
                 },
                 [&](const client::Power& m) {
                   j["act"] = m.act;
                   put(j, "id", m.id);
                 },
                 [&](const client::Ping& m) { j["id"] = m.id; },
                 [&](const client::ClipGet& m) { j["id"] = m.id; },
                 [&](const client::ClipSet& m) {
                   j["text"] = m.text;
                   j["id"] = m.id;
                 },
                 [&](const client::ClipSetImage& m) {
                   j["png_base64"] = m.png_base64;
                   j["id"] = m.id;
                 },
                 [&](const client::ClipWatch& m) {
                   j["on"] = m.on;
                   j["id"] = m.id;
                 },
                 [&](const client::AppsList& m) { j["id"] = m.id; },
                 [&](const client::MacroRun& m) {
                   j["id"] = m.id;
                   j["name"] = m.name;
                   json steps = json::array();
                   for (const auto& s : m.steps) steps.push_back(step_json(s));
                   j["steps"] = std::move(steps);
                 },
             },
             msg);
  return j;
}

void check_text(std::string_view text) {
  auto parsed = parse_client_msg(text);
  auto kind = peek_message_kind(text);
  if (!parsed.ok()) {
    std::string err = parsed.error().render();
    // The position, and never the bulk of the message quoted back: at most
    // 200 bytes of it, beside the list of the names it could have been.
    FUZZ_CHECK(err.find(" at line ") != std::string::npos);
    FUZZ_CHECK(err.size() <= 640);
    return;
  }
  const ClientMsg& msg = *parsed;
  // Valid JSON (within the nesting bound), an object with the same tag.
  json doc = json::parse(text, nullptr, false);
  FUZZ_CHECK(!doc.is_discarded() && doc.is_object());
  FUZZ_CHECK(doc["t"] == kTags[msg.index()]);
  if (kind) FUZZ_CHECK(*kind == kTags[msg.index()]);
  // Written back, it reads the same.
  std::string written = client_json(msg).dump();
  auto again = parse_client_msg(written);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == msg);
  auto again_kind = peek_message_kind(written);
  FUZZ_CHECK(again_kind && *again_kind == kTags[msg.index()]);
}

void check_pointer(std::span<const uint8_t> bytes) {
  std::vector<PointerRecord> seen;
  for_each_pointer_record(bytes, [&](const PointerRecord& r) { seen.push_back(r); });
  FUZZ_CHECK(split_pointer(bytes) == seen);
  std::vector<uint8_t> expected, encoded;
  for (size_t i = 0; i + 5 <= bytes.size(); i += 5)
    if (bytes[i] == 1 || bytes[i] == 2) expected.insert(expected.end(), bytes.begin() + i, bytes.begin() + i + 5);
  for (const auto& r : seen) {
    FUZZ_CHECK(r.dx >= -32768 && r.dx <= 32767 && r.dy >= -32768 && r.dy <= 32767);
    auto dx = static_cast<uint16_t>(r.dx), dy = static_cast<uint16_t>(r.dy);
    encoded.insert(encoded.end(), {static_cast<uint8_t>(r.kind), uint8_t(dx & 0xff), uint8_t(dx >> 8),
                                   uint8_t(dy & 0xff), uint8_t(dy >> 8)});
  }
  FUZZ_CHECK(encoded == expected);
}

void check_writer(std::string_view raw) {
  // The input split in two at its first line feed: a code and a message.
  size_t nl = raw.find('\n');
  std::string code(raw.substr(0, nl));
  std::string text(nl == std::string_view::npos ? std::string_view() : raw.substr(nl + 1));
  std::vector<ServerMsg> msgs = {
      server_msg::Nack{raw.size(), code, text},
      server_msg::Focus{text, code},
      server_msg::Clipboard{text, std::nullopt, false},
      server_msg::Apps{{AppInfo{code, std::nullopt}, AppInfo{text, code}}},
  };
  for (const auto& m : msgs) {
    std::string out = write_server_msg(m);
    json doc = json::parse(out, nullptr, false);
    FUZZ_CHECK(!doc.is_discarded() && doc.is_object());
    std::string appended = "prefix";
    append_server_msg(appended, m);
    FUZZ_CHECK(appended == "prefix" + out);
    if (std::holds_alternative<server_msg::Nack>(m)) {
      FUZZ_CHECK(doc["t"] == "nack" && doc["id"] == raw.size());
      FUZZ_CHECK(doc["code"] == lossy_utf8(code) && doc["msg"] == lossy_utf8(text));
    } else if (std::holds_alternative<server_msg::Focus>(m)) {
      FUZZ_CHECK(doc["app"] == lossy_utf8(text) && doc["bundle"] == lossy_utf8(code));
    } else if (std::holds_alternative<server_msg::Clipboard>(m)) {
      FUZZ_CHECK(doc["text"] == lossy_utf8(text) && !doc.contains("png_base64"));
    } else {
      FUZZ_CHECK(doc["apps"].size() == 2 && doc["apps"][1]["bundle"] == lossy_utf8(code));
      FUZZ_CHECK(!doc["apps"][0].contains("bundle"));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_text(text);
  check_pointer({data, size});
  check_writer(text);
  return 0;
}
